/*
 * Turns each incoming trace request into batches for one receiver's sender. The kill switch is
 * asked first. If it is off, the resources are converted one by one in request order, and each
 * batch that results is queued and then counted. A resource that yields no batch is counted and
 * passed over, so it does not hold up those after it.
 */
#include "traces/boot/span_consumer.h"

namespace quorv::traces::boot {

// The counters are made from default_scope_, so that field must stay declared ahead of them:
// members are initialised in declaration order, whatever the order of this list.
ConvertingSpanConsumer::ConvertingSpanConsumer(std::shared_ptr<sender::Sender> sender,
                                               convert::NotifyDropSpanFn notify_drop_span,
                                               std::shared_ptr<const convert::Converter> converter,
                                               DisableSpanCollectionFn disable_span_collection,
                                               const instrument::pair::Options& opts)
    : span_batch_sender_(std::move(sender)),
      notify_drop_span_(std::move(notify_drop_span)),
      logger_(opts.default_options.Logger().With({log::String("component", "converting_span_consumer")})),
      converter_(std::move(converter)),
      default_scope_(opts.default_options.MetricsScope()),
      extended_scope_(opts.extended_options.MetricsScope()),
      disable_span_collection_(std::move(disable_span_collection)),
      consumed_batches_(default_scope_.Counter("consumed_span_batches_total")),
      consumed_bytes_(default_scope_.Counter("consumed_span_batches_uncompressed_estimated_bytes")),
      consumed_spans_(default_scope_.Counter("consumed_spans_total")),
      dropped_spans_(default_scope_.Counter("dropped_spans_total")),
      dropped_batches_(default_scope_.Counter("dropped_span_batches_total")) {}

Error ConvertingSpanConsumer::ConsumeTraces(const core::Context& ctx, const wire::otlp::ExportTraceServiceRequest& td) {
  bool disabled = disable_span_collection_ && disable_span_collection_();
  // exchange returns the previous value in one atomic step, so of several concurrent requests that
  // see the same change only one logs it. The field starts as false, so a first request with
  // collection enabled logs nothing.
  if (last_disable_span_collection_value_.exchange(disabled) != disabled) {
    logger_.Warn("Span collection state changed", {log::String("state", disabled ? "DISABLED" : "ENABLED")});
  }
  if (disabled) return {};
  for (size_t i = 0; i < td.resource_spans.size(); ++i) {
    auto spans = int64_t(td.resource_spans[i].SpanCount());
    std::shared_ptr<const convert::Batch> batch = converter_->Convert(ctx, td, i, notify_drop_span_);
    // The spans of such a resource enter neither span counter; only the batch counter shows the
    // loss.
    if (!batch) {
      dropped_batches_.Inc();
      continue;
    }
    auto converted = int64_t(batch->spans.size());
    size_t size = batch->Size();
    span_batch_sender_->EnqueueBatch(ctx, batch);
    consumed_batches_.Inc();
    consumed_bytes_.Inc(int64_t(size));
    consumed_spans_.Inc(converted);
    // With 3 spans of which 2 were dropped in conversion, consumed grows by 1 and dropped by 2.
    dropped_spans_.Inc(spans - converted);
  }
  return {};
}

}  // namespace quorv::traces::boot
