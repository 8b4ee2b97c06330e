#pragma once

#include <atomic>
#include <functional>
#include <memory>

#include "core/context.h"
#include "core/instrument/pair/options.h"
#include "core/log/logger.h"
#include "traces/convert/converter.h"
#include "traces/sender/sender.h"
#include "wire/otlp/trace.h"

namespace quorv::traces::boot {

// The kill switch: true while span collection is disabled; read anew at every request.
using DisableSpanCollectionFn = std::function<bool()>;

// What one receiver feeds: each resource of a request becomes one batch for the receiver's sender, unless the kill
// switch is set, when the request is accepted and dropped.
class ConvertingSpanConsumer {
 public:
  ConvertingSpanConsumer(std::shared_ptr<sender::Sender> sender, convert::NotifyDropSpanFn notify_drop_span,
                         std::shared_ptr<const convert::Converter> converter,
                         DisableSpanCollectionFn disable_span_collection, const instrument::pair::Options& opts);

  // Never fails: conversion has no failure and queuing never refuses.
  Error ConsumeTraces(const core::Context& ctx, const wire::otlp::ExportTraceServiceRequest& td);
  // The consumer changes the data it is given.
  static constexpr bool kMutatesData = true;

 private:
  std::shared_ptr<sender::Sender> span_batch_sender_;
  convert::NotifyDropSpanFn notify_drop_span_;
  log::Logger logger_;
  std::shared_ptr<const convert::Converter> converter_;
  instrument::scope::Scope default_scope_;
  instrument::scope::Scope extended_scope_;
  std::atomic<bool> last_disable_span_collection_value_{false};
  DisableSpanCollectionFn disable_span_collection_;

  instrument::scope::Counter consumed_batches_;
  instrument::scope::Counter consumed_bytes_;
  instrument::scope::Counter consumed_spans_;
  instrument::scope::Counter dropped_spans_;
  instrument::scope::Counter dropped_batches_;
};

}  // namespace quorv::traces::boot
