#pragma once

#include <absl/functional/any_invocable.h>

#include <cstdint>
#include <span>

#include "base/errors/error.h"
#include "base/proto/payload_pool.h"
#include "delivery/appender/forwarder.h"
#include "delivery/metricencoding/encoder.h"

namespace quorv::delivery::appender {

// The payload cut: a series buffer that reaches this many bytes is sent.
inline constexpr size_t kMaxPayloadBytes = proto::MaxWriteRequestMessage;  // 786,432

// A pooled copy of payload bytes, for a send on another task.
proto::PayloadBytes CopyToPool(proto::Pool& pool, std::span<const uint8_t> bytes);

struct SendOutcome {
  Error err;
  bool compression_failed = false;
};

using SendOutcomeDone = absl::AnyInvocable<void(SendOutcome) &&>;

// The body of a send task: compresses the copy, gives the copy back to the pool at once and hands the compressed
// bytes to the forwarder. The thread is held only for the compression: the forwarder's answer comes to done, on the
// forwarder's thread or on the caller's before this returns, and the compressed bytes go back to their pool right
// before it. A send whose ctx has ended fails with its error before anything is compressed.
void CompressAndForwardAsync(const Context& ctx, metricencoding::Encoder& compressor, Forwarder& forwarder,
                             proto::Pool& pool, proto::PayloadBytes copy, int64_t num_series, SendOutcomeDone done);

// The end of a send once compression has run: a failed compression is the outcome, else the compressed bytes go
// to the forwarder, as in CompressAndForwardAsync.
void ForwardCompressedAsync(const Context& ctx, const metricencoding::Encoder& compressor, Forwarder& forwarder,
                            Result<metricencoding::EncodedResult> encoded, int64_t num_series, SendOutcomeDone done);

}  // namespace quorv::delivery::appender
