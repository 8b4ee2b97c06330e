#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/errors/error.h"
#include "base/proto/payload_pool.h"
#include "core/config/dynamic_config_provider.h"
#include "core/instrument/options.h"
#include "delivery/clients/metrics.h"
#include "delivery/executor.h"
#include "delivery/metricencoding/encoder.h"
#include "delivery/promremote/client.h"

namespace quorv::delivery::appender {

// What the scrape appenders and the buffered appender are built from.
struct Options {
  std::optional<instrument::Options> instrument_opts;  // logger and metrics scope; required
  // Exactly one of the two: the remote-write client for a Prometheus remote-write backend, else the metric client.
  std::shared_ptr<promremote::Client> prom_client;
  std::shared_ptr<clients::Metrics> metrics_client;
  std::shared_ptr<const config::ConfigurationProvider> config_provider;  // staleness switch, push timeout
  uint64_t debug_sample_metric_every = 0;     // every nth sample of the process is logged at Debug; 0: none
  int64_t max_builder_buffer_size = 0;        // buffered appender: a builder submits at this size (0: 128 KiB)
  int64_t max_inflight_requests = 0;          // buffered appender: concurrent sends (0: 100)
  std::chrono::nanoseconds batch_timeout{0};  // buffered appender: longest wait of a series (0: 1 s)
  std::shared_ptr<metricencoding::Encoder> encoder;
  bool use_legacy_proto = false;                // the legacy series form, for a remote-write backend only
  std::chrono::nanoseconds scrape_interval{0};  // written into every float series when not 0
  std::shared_ptr<proto::Pool> pool;            // payload copies and compressed payloads
  std::shared_ptr<Executor> executor;           // runs the send tasks

  // The first missing or contradictory field, as an error with a stack trace.
  Result<void> Validate() const;
};

}  // namespace quorv::delivery::appender
