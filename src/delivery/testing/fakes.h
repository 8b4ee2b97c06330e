#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/configuration.h"
#include "core/config/dynamic_config_provider.h"
#include "delivery/clients/metrics.h"
#include "delivery/promremote/client.h"

namespace quorv::delivery::testing {

// A configuration provider with the staleness switch and push timeout a test needs.
inline std::shared_ptr<config::DynamicConfigProvider> Provider(
    bool staleness_markers = false, std::chrono::nanoseconds push_timeout = std::chrono::seconds(15)) {
  config::Configuration cfg;
  cfg.scrape.enable_staleness_marker = staleness_markers;
  config::DynamicConfiguration dyn = config::DefaultDynamicConfiguration();
  dyn.metrics_push_timeout = push_timeout;
  cfg.dynamic = dyn;
  return std::make_shared<config::DynamicConfigProvider>(cfg, labels::Labels());
}

struct Sent {
  clients::MetricsEncoding encoding;
  std::string data;
  std::optional<std::chrono::nanoseconds> time_left;  // of the call's context
};

// A metric client that keeps a copy of every payload and answers through fail (no error when unset).
class FakeMetrics final : public clients::Metrics {
 public:
  std::function<Error(const Sent&)> fail;

  Error Ingest(const Context& ctx, const clients::MetricsPayload& p) override {
    Sent s{p.encoding, std::string(reinterpret_cast<const char*>(p.data.data()), p.data.size()), ctx.Remaining()};
    std::function<Error(const Sent&)> f;
    {
      std::lock_guard lock(mu_);
      sent_.push_back(s);
      f = fail;
    }
    return f ? f(s) : Error();
  }
  Error IngestWithDeadline(const Context& ctx, std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                           std::span<const clients::MetricsPayload> payloads) override {
    for (const auto& p : payloads) {
      if (Error err = Ingest(ctx, p)) return err;
    }
    return {};
  }
  std::vector<Sent> SentPayloads() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// A remote-write client that keeps every write and answers with a status (a WriteError outside 2xx).
class FakeRemoteClient final : public promremote::Client {
 public:
  int status = 200;

  Result<promremote::WriteResult> WriteEncoded(const Context& ctx, std::span<const uint8_t> encoded,
                                               promremote::MetricsEncoding encoding) override {
    std::lock_guard lock(mu_);
    sent_.push_back(
        {encoding, std::string(reinterpret_cast<const char*>(encoded.data()), encoded.size()), ctx.Remaining()});
    if (status >= 200 && status <= 299) return promremote::WriteResult{status};
    return Fail(Error(std::make_shared<promremote::WriteError>(fmt::format("status {}", status), Error(), status)));
  }
  std::vector<Sent> SentPayloads() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace quorv::delivery::testing
