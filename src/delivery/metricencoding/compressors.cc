/*
 * Turns payload bytes into pooled results by snappy, by zstd or by a plain copy. Snappy and zstd
 * compress into reusable memory, copy what came out into an array from the caller's pool, and give
 * the working memory back before they return. An EncodedResult remembers its pool and returns the
 * array there once, when it is closed, overwritten or destroyed. Sizes and latency are recorded
 * only after a compression has succeeded.
 */
#include "delivery/metricencoding/compressors.h"

#include <cstring>
#include <limits>

namespace quorv::delivery::metricencoding {
namespace {

using Clock = std::chrono::steady_clock;

// The payload pool hands out arrays of the wanted length; fills them from a source.
proto::PayloadBytes PooledCopy(proto::Pool& pool, std::span<const uint8_t> src) {
  proto::PayloadBytes out = pool.PayloadBytesPoolGet(static_cast<int64_t>(src.size()));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!src.empty()) std::memcpy(out.Value().data(), src.data(), src.size());
  return out;
}

}  // namespace

// Gives back the bytes held so far before taking over those of o, and leaves o with none, so that
// its destructor returns nothing. The move constructor comes through here too; has_bytes_ is still
// false then, so its Close does nothing.
EncodedResult& EncodedResult::operator=(EncodedResult&& o) noexcept {
  if (this != &o) {
    Close();
    owner_pool_ = o.owner_pool_;
    payload_bytes_ = std::move(o.payload_bytes_);
    has_bytes_ = o.has_bytes_;
    o.owner_pool_ = nullptr;
    o.has_bytes_ = false;
  }
  return *this;
}

void EncodedResult::Close() {
  if (!has_bytes_) return;
  has_bytes_ = false;
  if (owner_pool_ != nullptr) owner_pool_->PayloadBytesPoolPut(std::move(payload_bytes_));
  // Without an owner pool the bytes were not handed on, so this assignment is what lets go of
  // them.
  payload_bytes_ = proto::PayloadBytes();
}

Result<EncodedResult> Encoder::EncodePiecesUsingPool(std::span<const std::span<const uint8_t>> pieces,
                                                     proto::Pool& pool) {
  // One piece is already contiguous, so it skips the gathering copy.
  if (pieces.size() == 1) return EncodeUsingPool(pieces[0], pool);
  size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  proto::PayloadBytes whole = pool.PayloadBytesPoolGet(static_cast<int64_t>(n));
  uint8_t* at = whole.Value().data();
  for (const auto& p : pieces) {
    if (p.empty()) continue;
    std::memcpy(at, p.data(), p.size());
    at += p.size();
  }
  auto out = EncodeUsingPool(whole.Value(), pool);
  // Given back on failure as well. The encoders here copy their output, so out does not refer to
  // these bytes.
  pool.PayloadBytesPoolPut(std::move(whole));
  return out;
}

Result<EncodedResult> Encoder::JoinUsingPool(std::span<const std::span<const uint8_t>>, proto::Pool&) {
  return Fail(errors::New("the compressor's outputs cannot be joined"));
}

template <class Compress>
Result<EncodedResult> SnappyEncoder::Encode(uint64_t n, proto::Pool& pool, Compress&& compress) {
  auto start = Clock::now();
  const uint64_t worst = compress::SnappyMaxCompressedLength(n);
  // The test is on the worst case, not on n: a bound of 4294967295 passes and 4294967296 does not,
  // however well the source would compress. Nothing has been taken from the pool yet, so this
  // return has nothing to give back.
  if (worst > std::numeric_limits<uint32_t>::max()) {
    return Fail(errors::Errorf("cannot snappy-encode a payload of {} bytes: the block format takes at most 4 GiB", n));
  }
  // The worst case is only scratch: what leaves is the exact-size copy, so that a request in flight holds a bucket
  // of its own size rather than one of the source's.
  proto::PayloadBytes scratch = pool.PayloadBytesPoolGet(static_cast<int64_t>(worst));
  const size_t encoded_len = compress(scratch.Value());
  // Copied before the scratch goes back to the pool, where another call may take it and overwrite
  // it.
  proto::PayloadBytes out = PooledCopy(pool, std::span<const uint8_t>(scratch.Value().data(), encoded_len));
  metrics_.raw_bytes.Inc(static_cast<int64_t>(n));
  metrics_.compressed_bytes.Inc(static_cast<int64_t>(encoded_len));
  pool.PayloadBytesPoolPut(std::move(scratch));
  metrics_.total_latency.RecordDuration(Clock::now() - start);
  return EncodedResult(&pool, std::move(out));
}

Result<EncodedResult> SnappyEncoder::EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) {
  return Encode(src.size(), pool, [&](std::span<uint8_t> dst) { return compress::SnappyCompress(src, dst); });
}

Result<EncodedResult> SnappyEncoder::EncodeRepeatingUsingPool(std::span<const uint8_t> src, proto::Pool& pool,
                                                              compress::SnappyRecompressor& memory) {
  // Only the compress step differs, so the size limit, the exact-size copy and the metrics are
  // those of a plain encode.
  return Encode(src.size(), pool, [&](std::span<uint8_t> dst) { return memory.Compress(src, dst); });
}

Result<EncodedResult> SnappyEncoder::EncodePiecesUsingPool(std::span<const std::span<const uint8_t>> pieces,
                                                           proto::Pool& pool) {
  // The limit applies to the sum: pieces that are small one by one can still be refused together.
  uint64_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return Encode(n, pool, [&](std::span<uint8_t> dst) { return compress::SnappyCompress(pieces, dst); });
}

Result<EncodedResult> SnappyEncoder::JoinUsingPool(std::span<const std::span<const uint8_t>> outputs,
                                                   proto::Pool& pool) {
  proto::PayloadBytes out = pool.PayloadBytesPoolGet(static_cast<int64_t>(compress::SnappyJoinedLength(outputs)));
  const size_t n = compress::SnappyJoin(outputs, out.Value());
  // A snappy block starts with its length and so is never empty, which leaves 0 free to mean
  // failure.
  if (n == 0) {
    pool.PayloadBytesPoolPut(std::move(out));
    return Fail(errors::New("cannot join snappy blocks: one is not a block, or they hold more than 4 GiB"));
  }
  // Cuts the array to the bytes written, without the second copy that Encode makes.
  out.SetLen(n);
  return EncodedResult(&pool, std::move(out));
}

Result<EncodedResult> NoopEncoder::EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) {
  // Copies although nothing changes, because the result must own bytes that it can give to the
  // pool and that do not depend on src.
  return EncodedResult(&pool, PooledCopy(pool, src));
}

Result<std::unique_ptr<ZstdEncoder>> ZstdEncoder::New(Settings settings, EncoderMetrics metrics) {
  // The constructor is private, so make_unique cannot call it.
  std::unique_ptr<ZstdEncoder> enc(new ZstdEncoder(std::move(metrics)));
  enc->library_level_ = config::ZSTDLibraryLevel(settings.level);
  enc->window_log_ = settings.level == config::ZSTDEncoderLevel::kFastest ? 17 : 20;  // 128 KiB or 1 MiB
  // 0 and -3 both give two slots, and 5 gives five.
  enc->slot_count_ = settings.concurrency < 1 ? 2 : static_cast<size_t>(settings.concurrency);
  auto contexts = compress::ZstdContexts::New(
      {.level = enc->library_level_, .window_log = enc->window_log_, .count = enc->slot_count_});
  if (!contexts) return Fail(contexts.error());
  enc->contexts_ = std::move(*contexts);
  return enc;
}

ZstdEncoder::~ZstdEncoder() = default;

Result<EncodedResult> ZstdEncoder::EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) {
  // Started before the slot is taken, so the total latency includes any wait for one.
  auto start = Clock::now();
  // Starts negative to mean that no wait was reported. Blocked latency is recorded only if
  // TakeSlot stores zero or more here.
  std::chrono::nanoseconds waited{-1};
  Slot* slot = TakeSlot(&waited);
  auto frame = contexts_->Compress(slot, src);
  if (!frame) {
    // The slot must go back on this path too, or each failure would lower the number of
    // compressions that can run at once.
    PutSlot(slot);
    return Fail(frame.error());
  }
  const size_t n = frame->size();
  // Copied while the slot is still held, since after PutSlot another thread may take it and
  // compress with it.
  proto::PayloadBytes out = PooledCopy(pool, *frame);
  metrics_.raw_bytes.Inc(static_cast<int64_t>(src.size()));
  metrics_.compressed_bytes.Inc(static_cast<int64_t>(n));
  PutSlot(slot);
  metrics_.total_latency.RecordDuration(Clock::now() - start);
  if (waited.count() >= 0) metrics_.blocked_latency.RecordDuration(waited);
  return EncodedResult(&pool, std::move(out));
}

}  // namespace quorv::delivery::metricencoding
