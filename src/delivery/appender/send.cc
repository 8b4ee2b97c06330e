/*
 * Takes one payload through a send: its bytes are copied into a pooled buffer, compressed from
 * there and handed to the forwarder, whose answer goes on to done. Failures that come before the
 * forwarder call done directly, and only a failed compression sets the flag in the outcome.
 */
#include "delivery/appender/send.h"

#include <cstring>

namespace quorv::delivery::appender {

proto::PayloadBytes CopyToPool(proto::Pool& pool, std::span<const uint8_t> bytes) {
  proto::PayloadBytes copy = pool.PayloadBytesPoolGet(static_cast<int64_t>(bytes.size()));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(copy.Value().data(), bytes.data(), bytes.size());
  return copy;
}

void CompressAndForwardAsync(const Context& ctx, metricencoding::Encoder& compressor, Forwarder& forwarder,
                             proto::Pool& pool, proto::PayloadBytes copy, int64_t num_series, SendOutcomeDone done) {
  if (Error err = ctx.Err()) {
    pool.PayloadBytesPoolPut(std::move(copy));
    std::move(done)({err, false});
    return;
  }
  auto encoded = compressor.EncodeUsingPool(copy.Value(), pool);
  // Given back before the result is looked at, so a failed compression returns it too.
  pool.PayloadBytesPoolPut(std::move(copy));
  ForwardCompressedAsync(ctx, compressor, forwarder, std::move(encoded), num_series, std::move(done));
}

void ForwardCompressedAsync(const Context& ctx, const metricencoding::Encoder& compressor, Forwarder& forwarder,
                            Result<metricencoding::EncodedResult> encoded, int64_t num_series, SendOutcomeDone done) {
  if (!encoded) {
    std::move(done)({encoded.error(), true});
    return;
  }
  // The bytes stay where they are until the answer, however long the request and its retries take.
  auto held = std::make_unique<metricencoding::EncodedResult>(std::move(*encoded));
  // Taken before held moves into the callback; moving the unique_ptr leaves the result itself in
  // place.
  const std::span<const uint8_t> bytes = held->Encoded();
  forwarder.SendPayloadAsync(ctx, num_series, compressor.CompressionFormat(), bytes,
                             [held = std::move(held), done = std::move(done)](Error err) mutable {
                               held->Close();
                               std::move(done)({std::move(err), false});
                             });
}

}  // namespace quorv::delivery::appender
