#pragma once

#include <functional>
#include <memory>

#include "base/errors/error.h"
#include "core/config/spans_config.h"
#include "core/instrument/pair/options.h"
#include "core/log/logger.h"
#include "traces/boot/span_consumer.h"
#include "traces/receivers/inbound.h"
#include "traces/sender/best_effort_sender.h"
#include "traces/sender/config_source.h"

namespace quorv::traces::boot {

// One per started receiver: builds the receiver's sender and consumer, and creates and starts the receiver.
class SpanCollector {
 public:
  SpanCollector(log::Logger logger, instrument::scope::Counter drop_span_total)
      : logger_(std::move(logger)), drop_span_total_(std::move(drop_span_total)) {}

  // The closer shuts the receiver down (a failure ends the process) and then closes its sender.
  Result<std::function<void()>> StartOn(
      sender::IngestSpanBatchFn ingest, const receivers::inbound::ReceiverSetup& setup,
      std::shared_ptr<const sender::ConfigReader> config_reader, std::shared_ptr<const convert::Converter> converter,
      const instrument::pair::Options& instrument_opts, DisableSpanCollectionFn disable_span_collection,
      const config::SpansCompressionConfiguration& compression, const boost::asio::any_io_executor& executor);

  // The consumer a receiver feeds: conversion into sender.
  std::shared_ptr<receivers::TracesConsumer> NewTraceConsumer(std::shared_ptr<sender::Sender> sender,
                                                              std::shared_ptr<const convert::Converter> converter,
                                                              DisableSpanCollectionFn disable_span_collection,
                                                              const instrument::pair::Options& instrument_opts) const;

 private:
  log::Logger logger_;
  instrument::scope::Counter drop_span_total_;
};

}  // namespace quorv::traces::boot
