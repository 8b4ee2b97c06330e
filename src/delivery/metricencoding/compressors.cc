#include "delivery/metricencoding/compressors.h"

#include <snappy.h>

#include <cstring>
#include <limits>

namespace quorv::delivery::metricencoding {
namespace {

using Clock = std::chrono::steady_clock;

// The payload pool hands out arrays of the wanted length; fills them from a source.
proto::PayloadBytes PooledCopy(proto::Pool& pool, std::span<const uint8_t> src) {
  proto::PayloadBytes out = pool.PayloadBytesPoolGet(static_cast<int64_t>(src.size()));
  if (!src.empty()) std::memcpy(out.Value().data(), src.data(), src.size());
  return out;
}

}  // namespace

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
  payload_bytes_ = proto::PayloadBytes();
}

Result<EncodedResult> SnappyEncoder::EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) {
  auto start = Clock::now();
  const uint64_t n = src.size();
  const uint64_t worst = n + n / 6 + 32;
  if (worst > std::numeric_limits<uint32_t>::max()) {
    return Fail(errors::Errorf("cannot snappy-encode a payload of {} bytes: the block format takes at most 4 GiB", n));
  }
  proto::PayloadBytes scratch = pool.PayloadBytesPoolGet(static_cast<int64_t>(worst));
  size_t encoded_len = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(src.data()), n, reinterpret_cast<char*>(scratch.Value().data()),
                      &encoded_len);
  proto::PayloadBytes out = PooledCopy(pool, std::span<const uint8_t>(scratch.Value().data(), encoded_len));
  metrics_.raw_bytes.Inc(static_cast<int64_t>(n));
  metrics_.compressed_bytes.Inc(static_cast<int64_t>(encoded_len));
  pool.PayloadBytesPoolPut(std::move(scratch));
  metrics_.total_latency.RecordDuration(Clock::now() - start);
  return EncodedResult(&pool, std::move(out));
}

Result<EncodedResult> NoopEncoder::EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) {
  return EncodedResult(&pool, PooledCopy(pool, src));
}

Result<std::unique_ptr<ZstdEncoder>> ZstdEncoder::New(Settings settings, EncoderMetrics metrics) {
  std::unique_ptr<ZstdEncoder> enc(new ZstdEncoder(std::move(metrics)));
  enc->library_level_ = config::ZSTDLibraryLevel(settings.level);
  enc->window_log_ = settings.level == config::ZSTDEncoderLevel::kFastest ? 17 : 20;  // 128 KiB or 1 MiB
  enc->slot_count_ = settings.concurrency < 1 ? 2 : static_cast<size_t>(settings.concurrency);
  for (size_t i = 0; i < enc->slot_count_; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->cctx = ZSTD_createCCtx();
    if (slot->cctx == nullptr) return Fail(errors::New("cannot create zstd encoder: out of memory"));
    for (auto [param, value] :
         {std::pair{ZSTD_c_compressionLevel, enc->library_level_}, std::pair{ZSTD_c_windowLog, enc->window_log_}}) {
      size_t rc = ZSTD_CCtx_setParameter(slot->cctx, param, value);
      if (ZSTD_isError(rc)) {
        ZSTD_freeCCtx(slot->cctx);
        return Fail(errors::Errorf("cannot create zstd encoder: {}", ZSTD_getErrorName(rc)));
      }
    }
    slot->buf.reserve(kInitialSlotBuffer);
    enc->free_.push_back(slot.get());
    enc->slots_.push_back(std::move(slot));
  }
  return enc;
}

ZstdEncoder::~ZstdEncoder() {
  for (auto& s : slots_) ZSTD_freeCCtx(s->cctx);
}

ZstdEncoder::Slot* ZstdEncoder::TakeSlot(std::chrono::nanoseconds* waited) {
  std::unique_lock lock(mu_);
  if (free_.empty()) {
    auto wait_start = Clock::now();
    ++waiting_;
    slot_free_.wait(lock, [&] { return !free_.empty(); });
    --waiting_;
    *waited = Clock::now() - wait_start;
  }
  Slot* s = free_.back();
  free_.pop_back();
  return s;
}

void ZstdEncoder::PutSlot(Slot* slot) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(slot);
  }
  slot_free_.notify_one();
}

Result<EncodedResult> ZstdEncoder::EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) {
  auto start = Clock::now();
  std::chrono::nanoseconds waited{-1};
  Slot* slot = TakeSlot(&waited);
  // The slot's buffer keeps whatever capacity it grew to; resize within it touches no allocator.
  size_t bound = ZSTD_compressBound(src.size());
  if (slot->buf.size() < bound) slot->buf.resize(bound);
  size_t n = ZSTD_compress2(slot->cctx, slot->buf.data(), slot->buf.size(), src.data(), src.size());
  if (ZSTD_isError(n)) {
    // A frame within the compress bound cannot fail short of a broken context; reset it for the next call.
    Error err = errors::Errorf("zstd compression failed: {}", ZSTD_getErrorName(n));
    ZSTD_CCtx_reset(slot->cctx, ZSTD_reset_session_only);
    PutSlot(slot);
    return Fail(err);
  }
  proto::PayloadBytes out = PooledCopy(pool, std::span<const uint8_t>(slot->buf.data(), n));
  metrics_.raw_bytes.Inc(static_cast<int64_t>(src.size()));
  metrics_.compressed_bytes.Inc(static_cast<int64_t>(n));
  PutSlot(slot);
  metrics_.total_latency.RecordDuration(Clock::now() - start);
  if (waited.count() >= 0) metrics_.blocked_latency.RecordDuration(waited);
  return EncodedResult(&pool, std::move(out));
}

}  // namespace quorv::delivery::metricencoding
