#pragma once

#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/errors/error.h"

namespace quorv::compress {

// A fixed number of zstd compression contexts for concurrent use: at most that many compressions run at once.
// Each context keeps an output buffer that grows to the largest frame it has made and stays, so a warm compression
// allocates nothing.
class ZstdContexts {
 public:
  struct Settings {
    int level = 3;
    int window_log = 20;
    size_t count = 2;
  };
  struct Slot {
    ZSTD_CCtx* cctx = nullptr;
    std::vector<uint8_t> buf;
  };
  static constexpr size_t kInitialSlotBuffer = 32768;

  static Result<std::unique_ptr<ZstdContexts>> New(Settings settings);
  ~ZstdContexts();
  ZstdContexts(const ZstdContexts&) = delete;
  ZstdContexts& operator=(const ZstdContexts&) = delete;

  // A free context, waiting for one when all are taken; *waited is set to the wait then, and left alone otherwise.
  Slot* Take(std::chrono::nanoseconds* waited);
  void Put(Slot* slot);
  // One frame of src, in the slot's buffer until the slot's next use.
  Result<std::span<const uint8_t>> Compress(Slot* slot, std::span<const uint8_t> src);

  size_t size() const { return slots_.size(); }
  // Callers waiting in Take now.
  size_t Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  ZstdContexts() = default;

  std::vector<std::unique_ptr<Slot>> slots_;  // every slot, for the destructor
  std::mutex mu_;
  std::condition_variable slot_free_;
  std::vector<Slot*> free_;
  size_t waiting_ = 0;
};

}  // namespace quorv::compress
