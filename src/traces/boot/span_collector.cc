/*
 * Starts one receiver with a batch sender of its own behind it. Received spans enter through
 * ReceiverConsumer and go on to a ConvertingSpanConsumer, which holds the converter and the
 * sender; the sender delivers batches through the given ingest function. The sender is started
 * before the receiver, and the returned closer stops them the other way round.
 */
#include "traces/boot/span_collector.h"

#include <absl/synchronization/mutex.h>
#include <fmt/format.h>

#include "core/handlers/clock.h"
#include "core/instrument/build_vars.h"
#include "traces/sender/dynamic_sender.h"

namespace quorv::traces::boot {
namespace {

// Receivers are created and started one at a time.
ABSL_CONST_INIT absl::Mutex global_mtx(absl::kConstInit);

// The host of every receiver: no extensions, no factories, and fatal reports ignored.
class NopHost final : public receivers::Host {
 public:
  void ReportFatalError(const Error&) override {}
};

// One static host serves all receivers, so the pointer given to Start stays valid after StartOn
// returns.
NopHost& TheNopHost() {
  static NopHost host;
  return host;
}

// The receivers' side of a converting consumer.
class ReceiverConsumer final : public receivers::TracesConsumer {
 public:
  explicit ReceiverConsumer(std::unique_ptr<ConvertingSpanConsumer> c) : consumer_(std::move(c)) {}
  Error ConsumeTraces(wire::otlp::ExportTraceServiceRequest& td) override {
    // Receivers hand over no context of their own: the batches are queued at once, nothing waits.
    return consumer_->ConsumeTraces(core::Context(), td);
  }

 private:
  std::unique_ptr<ConvertingSpanConsumer> consumer_;
};

}  // namespace

std::shared_ptr<receivers::TracesConsumer> SpanCollector::NewTraceConsumer(
    std::shared_ptr<sender::Sender> sender, std::shared_ptr<const convert::Converter> converter,
    DisableSpanCollectionFn disable_span_collection, const instrument::pair::Options& instrument_opts) const {
  // Captures a copy of the counter rather than this, because the consumer outlives the collector,
  // which Boot makes as a local.
  convert::NotifyDropSpanFn notify = [counter = drop_span_total_] { counter.Inc(); };
  return std::make_shared<ReceiverConsumer>(std::make_unique<ConvertingSpanConsumer>(
      std::move(sender), std::move(notify), std::move(converter), std::move(disable_span_collection), instrument_opts));
}

// The setup must hold both a config and a factory, as they are dereferenced unchecked. On success
// the closer owns the receiver and the sender, so the caller has to keep it and run it to stop
// them.
Result<std::function<void()>> SpanCollector::StartOn(
    sender::IngestSpanBatchFn ingest, const receivers::inbound::ReceiverSetup& setup,
    std::shared_ptr<const sender::ConfigReader> config_reader, std::shared_ptr<const convert::Converter> converter,
    const instrument::pair::Options& instrument_opts, DisableSpanCollectionFn disable_span_collection,
    const config::SpansCompressionConfiguration& compression, const boost::asio::any_io_executor& executor) {
  logger_.Info(fmt::format("Starting Span Collector: '{}'", setup.config->String()));
  // The sender reports through the default options alone, while the consumer below gets the whole
  // pair.
  instrument::scope::Scope scope =
      instrument_opts.default_options.MetricsScope().Tagged({{"component", "best_effort_span_batch_sender"}});
  std::shared_ptr<sender::DynamicSender> span_sender = sender::DynamicSender::New({
      .config_reader = std::move(config_reader),
      .ingest = std::move(ingest),
      .compression = compression,
      .scope = scope,
      .logger = instrument_opts.default_options.Logger(),
      .env = {.executor = executor},
      .ticker = handlers::NewAsioClock(executor),
  });
  // Started before the receiver exists, so that the first spans to arrive find a running sender.
  span_sender->Start();

  receivers::ReceiverSettings settings;
  settings.id = {setup.pipeline_id.name, setup.pipeline_id.signal};
  settings.logger = logger_;
  settings.build_info = {"quorvcollector", "Quorvant Collector", std::string(instrument::Version)};
  auto consumer =
      NewTraceConsumer(span_sender, std::move(converter), std::move(disable_span_collection), instrument_opts);

  std::shared_ptr<receivers::TracesReceiver> receiver;
  {
    // Held over creation and start together, so that two receivers cannot interleave these steps.
    // The closer does not take it.
    absl::MutexLock lock(&global_mtx);
    auto created = setup.factory->CreateTracesReceiver(settings, *setup.config, std::move(consumer));
    if (!created) return Fail(created.error());
    receiver = std::move(*created);
    if (Error err = receiver->Start(&TheNopHost())) return Fail(err);
  }
  // A local copy lets the closer log without capturing this, as the collector may be gone by then.
  log::Logger logger = logger_;
  return std::function<void()>([receiver, span_sender, logger] {
    // The receiver goes first, so that it has stopped taking in spans when the sender is closed.
    // The closer has no result to return, so a failed shutdown is logged as fatal.
    if (Error err = receiver->Shutdown()) logger.Fatal("failed to shut down span receiver", {log::Err(err)});
    span_sender->Close();
  });
}

}  // namespace quorv::traces::boot
