#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/configuration.h"
#include "core/config/dynamic_config_provider.h"
#include "delivery/clients/metrics.h"
#include "delivery/promremote/client.h"
#include "prompb/remote.pb.h"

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

// Keeps a copy of every payload a fake is given.
class SentLog {
 public:
  Sent Record(clients::MetricsEncoding encoding, std::span<const uint8_t> data, const Context& ctx) {
    Sent s{encoding, std::string(reinterpret_cast<const char*>(data.data()), data.size()), ctx.Remaining()};
    std::lock_guard lock(mu_);
    sent_.push_back(s);
    return s;
  }
  std::vector<Sent> SentPayloads() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Sent> sent_;
};

// A metric client that keeps every payload and answers through fail (no error when unset). Set fail before use.
class FakeMetrics final : public clients::Metrics, public SentLog {
 public:
  std::function<Error(const Sent&)> fail;
  // When set, each call waits for its context to end and fails with its error: a receiver that never answers.
  std::atomic<bool> hang{false};

  Error Ingest(const Context& ctx, const clients::MetricsPayload& p) override {
    Sent s = Record(p.encoding, p.data, ctx);
    if (hang) {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return ctx.Err();
    }
    return fail ? fail(s) : Error();
  }
  Error IngestWithDeadline(const Context& ctx, std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                           std::span<const clients::MetricsPayload> payloads) override {
    for (const auto& p : payloads) {
      if (Error err = Ingest(ctx, p)) return err;
    }
    return {};
  }
};

// A remote-write client that keeps every write and answers with a status (a WriteError outside 2xx).
class FakeRemoteClient final : public promremote::Client, public SentLog {
 public:
  std::atomic<int> status = 200;

  Result<promremote::WriteResult> WriteEncoded(const Context& ctx, std::span<const uint8_t> encoded,
                                               promremote::MetricsEncoding encoding) override {
    Record(encoding, encoded, ctx);
    const int code = status;
    if (code >= 200 && code <= 299) return promremote::WriteResult{code};
    return Fail(Error(std::make_shared<promremote::WriteError>(fmt::format("status {}", code), Error(), code)));
  }
};

// The payloads, snappy-decompressed and decoded as write requests; a payload that does not decode fails the test.
std::vector<quorvprometheus::WriteRequest> DecodeSnappyRequests(const std::vector<Sent>& sent);

}  // namespace quorv::delivery::testing
