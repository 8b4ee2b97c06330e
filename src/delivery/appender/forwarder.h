#pragma once

#include <absl/functional/any_invocable.h>

#include <cstdint>
#include <memory>
#include <span>

#include "base/errors/error.h"
#include "core/config/backend_config.h"
#include "core/config/dynamic_config_provider.h"
#include "core/instrument/options.h"
#include "delivery/clients/metrics.h"
#include "delivery/promremote/client.h"

namespace quorv::delivery::appender {

// The last step of an appender: delivers one compressed payload of remote-write series within the current push
// timeout and ctx (whose cancellation ends the send). Shared by every appender and safe for concurrent use; the
// bytes are not kept after the call.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual Error SendPayload(const Context& ctx, int64_t num_series, config::CompressionFormat format,
                            std::span<const uint8_t> payload) = 0;

  using SendDone = absl::AnyInvocable<void(Error) &&>;
  // SendPayload without holding the caller's thread while the backend answers: done runs once with its result,
  // on a thread of the client or on the caller's before this returns. The payload must stay valid until then.
  virtual void SendPayloadAsync(const Context& ctx, int64_t num_series, config::CompressionFormat format,
                                std::span<const uint8_t> payload, SendDone done) {
    std::move(done)(SendPayload(ctx, num_series, format, payload));
  }
  // Whether SendPayloadAsync returns without waiting for anything, so that any thread may call it, a scrape worker
  // too.
  virtual bool Asynchronous() const { return false; }
};

// The payload encoding of a compression: zstd 13, anything else 12.
clients::MetricsEncoding EncodingForCompression(config::CompressionFormat format);

// Wraps each payload for the metric client; counts "gateway_write.success" (series of accepted payloads).
std::shared_ptr<Forwarder> NewGatewayForwarder(std::shared_ptr<clients::Metrics> client,
                                               std::shared_ptr<const config::ConfigurationProvider> config_provider,
                                               const instrument::Options& opts);

// Posts each payload to the remote-write endpoint; in legacy mode only snappy payloads, as encoding 1. Measures
// "prom_remote_push.latency", "prom_remote_push.success", "prom_remote_write.success" and
// "prom_remote_push.errors" by "error" ("bad_request", "server_error", "unknown_error") of the payloads finally
// dropped, and "prom_remote_push.retries", every retry of a request.
std::shared_ptr<Forwarder> NewPromRemoteForwarder(std::shared_ptr<promremote::Client> client,
                                                  std::shared_ptr<const config::ConfigurationProvider> config_provider,
                                                  const instrument::Options& opts, bool use_legacy_proto);

}  // namespace quorv::delivery::appender
