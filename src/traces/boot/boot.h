#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/config/spans_config.h"
#include "core/env/env.h"
#include "core/instrument/pair/options.h"
#include "core/log/logger.h"
#include "delivery/grpc/client_conn.h"
#include "traces/boot/span_consumer.h"
#include "traces/sender/config_source.h"
#include "traces/sync/tag_rules.h"

// The entry of the trace pipeline: the span-handler client, the converter, the receivers with their senders and
// the backend sync, started from the `spans` section.
namespace quorv::traces::boot {

struct BootOpts {
  config::SpansConfiguration spans_configuration;
  log::Logger logger;
  instrument::pair::Options instrument_options;
  env::Env env;
  // The backend connection pool (backend mode); owned and closed by the core.
  delivery::grpc::ClientConnInterface* grpc_conn = nullptr;
  std::chrono::nanoseconds max_gatherer_interval_jitter{0};  // read by nothing here
  std::string kubernetes_node_name;                          // read by nothing here
  std::map<std::string, std::string> default_labels;
  DisableSpanCollectionFn disable_span_collection_func;
  std::shared_ptr<sender::ConfigSource> span_batch_sender_config_source;
  std::shared_ptr<sync::TagRulesSource> tag_rules_source;
  // Where the senders start their calls and handle their ends.
  boost::asio::any_io_executor executor;
};

struct BootResult {
  // Run first to last by Close: the span-handler client's, one per started receiver (OTLP, Jaeger, Zipkin), the
  // backend sync's cancellation.
  std::vector<std::function<void()>> closers;
  std::string otel_grpc_address;  // empty unless the OTLP receiver listens on gRPC
  std::string otel_http_address;  // empty unless the OTLP receiver listens on HTTP

  void Close();
};

// Starts the pipeline. A receiver that cannot be built or started fails boot with "unable to create opentelemetry
// span collector", "unable to create jaeger span collector" or "unable to create zipkin span collector" and the
// cause; what was already started keeps running. A converter or compression setting that cannot be used, and a
// span-handler client that cannot be made, end the process.
Result<BootResult> Boot(BootOpts opts);

}  // namespace quorv::traces::boot
