/*
 * Hands out a fixed set of reusable zstd contexts to concurrent callers. New builds the slots; a
 * caller takes one, compresses into that slot's buffer, reads the frame there and only then puts
 * the slot back, since the next user overwrites it. The mutex covers the free list and the waiting
 * count but not compression, so a slot must belong to one caller between Take and Put.
 */
#include "core/compress/zstd.h"

namespace quorv::compress {

Result<std::unique_ptr<ZstdContexts>> ZstdContexts::New(Settings settings) {
  std::unique_ptr<ZstdContexts> z(new ZstdContexts());
  for (size_t i = 0; i < settings.count; ++i) {
    auto slot = std::make_unique<Slot>();
    slot->cctx = ZSTD_createCCtx();
    if (slot->cctx == nullptr) return Fail(errors::New("cannot create zstd encoder: out of memory"));
    for (auto [param, value] :
         {std::pair{ZSTD_c_compressionLevel, settings.level}, std::pair{ZSTD_c_windowLog, settings.window_log}}) {
      size_t rc = ZSTD_CCtx_setParameter(slot->cctx, param, value);
      if (ZSTD_isError(rc)) {
        // This slot has not reached slots_ yet, so the destructor of z would miss its context; it
        // frees only those of earlier rounds.
        ZSTD_freeCCtx(slot->cctx);
        return Fail(errors::Errorf("cannot create zstd encoder: {}", ZSTD_getErrorName(rc)));
      }
    }
    slot->buf.reserve(kInitialSlotBuffer);
    z->free_.push_back(slot.get());
    z->slots_.push_back(std::move(slot));
  }
  return z;
}

ZstdContexts::~ZstdContexts() {
  for (auto& s : slots_) ZSTD_freeCCtx(s->cctx);
}

ZstdContexts::Slot* ZstdContexts::Take(std::chrono::nanoseconds* waited) {
  std::unique_lock lock(mu_);
  if (free_.empty()) {
    auto wait_start = std::chrono::steady_clock::now();
    ++waiting_;
    // The predicate is rechecked under the lock because another caller may take the returned slot
    // before the woken one runs.
    slot_free_.wait(lock, [&] { return !free_.empty(); });
    --waiting_;
    *waited = std::chrono::steady_clock::now() - wait_start;
  }
  Slot* s = free_.back();
  free_.pop_back();
  return s;
}

void ZstdContexts::Put(Slot* slot) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(slot);
  }
  slot_free_.notify_one();
}

Result<std::span<const uint8_t>> ZstdContexts::Compress(Slot* slot, std::span<const uint8_t> src) {
  // The slot's buffer keeps whatever capacity it grew to; resize within it touches no allocator.
  size_t bound = ZSTD_compressBound(src.size());
  if (slot->buf.size() < bound) slot->buf.resize(bound);
  size_t n = ZSTD_compress2(slot->cctx, slot->buf.data(), slot->buf.size(), src.data(), src.size());
  if (ZSTD_isError(n)) {
    // A frame within the compress bound cannot fail short of a broken context; reset it for the next call.
    Error err = errors::Errorf("zstd compression failed: {}", ZSTD_getErrorName(n));
    ZSTD_CCtx_reset(slot->cctx, ZSTD_reset_session_only);
    return Fail(err);
  }
  return std::span<const uint8_t>(slot->buf.data(), n);
}

}  // namespace quorv::compress
