#pragma once

#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "traces/convert/decorator.h"
#include "wire/otlp/trace.h"
#include "wire/slimspan/slim_span.h"

// OTLP spans to slim-span batches: one batch per resource entry of a trace request.
namespace quorv::traces::convert {

using wire::slimspan::Batch;
using NotifyDropSpanFn = std::function<void()>;

class Converter {
 public:
  virtual ~Converter() = default;
  // The spans of td.resource_spans[resource_spans_idx] (a valid index) as one batch, also when every span was
  // dropped. A span whose trace or span identifier is all zeros is dropped, and notify_drop_span runs once for it
  // on the calling thread. ctx is not read. Safe for concurrent calls.
  virtual std::shared_ptr<const Batch> Convert(const core::Context& ctx,
                                               const wire::otlp::ExportTraceServiceRequest& td,
                                               size_t resource_spans_idx,
                                               const NotifyDropSpanFn& notify_drop_span) const = 0;
};

// The bounds of "span-delay": 0 to 900 ms by 100 ms, 1 s to 9.5 s by 500 ms, 10 s to 60 s by 5 s, 5 min to 55 min
// by 5 min.
Result<instrument::scope::Buckets> CreateSpanDelayBuckets();

class DefaultConverter final : public Converter {
 public:
  // Registers "span-delay" and "tag_conversion_problem_total" on scope.
  static Result<std::unique_ptr<DefaultConverter>> New(log::Logger logger,
                                                       std::shared_ptr<const SpansDecorator> decorator,
                                                       const instrument::scope::Scope& scope);

  std::shared_ptr<const Batch> Convert(const core::Context& ctx, const wire::otlp::ExportTraceServiceRequest& td,
                                       size_t resource_spans_idx,
                                       const NotifyDropSpanFn& notify_drop_span) const override;

  // The wall clock read once per Convert (for tests).
  void SetNowFn(std::function<std::chrono::system_clock::time_point()> now) { now_ = std::move(now); }

 private:
  DefaultConverter(log::Logger logger, std::shared_ptr<const SpansDecorator> decorator,
                   instrument::scope::Histogram span_delay, instrument::scope::Counter problems)
      : logger_(std::move(logger)),
        spans_decorator_(std::move(decorator)),
        span_delay_duration_(std::move(span_delay)),
        tag_conversion_problems_(std::move(problems)) {}

  log::Logger logger_;
  std::shared_ptr<const SpansDecorator> spans_decorator_;
  instrument::scope::Histogram span_delay_duration_;
  instrument::scope::Counter tag_conversion_problems_;
  std::function<std::chrono::system_clock::time_point()> now_ = [] { return std::chrono::system_clock::now(); };
};

}  // namespace quorv::traces::convert
