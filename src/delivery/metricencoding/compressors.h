#pragma once

#include <zstd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "core/config/backend_config.h"
#include "core/log/logger.h"
#include "delivery/metricencoding/encoder.h"
#include "delivery/metricencoding/encoder_metrics.h"

namespace quorv::delivery::metricencoding {

// Snappy in the block format (not the framed stream). The worst-case output is taken from the pool as scratch,
// so the only bytes that leave are the exact-size copy.
class SnappyEncoder final : public Encoder {
 public:
  explicit SnappyEncoder(EncoderMetrics metrics) : metrics_(std::move(metrics)) {}
  config::CompressionFormat CompressionFormat() const override { return kCompressionSnappy; }
  // Fails only for a source whose worst-case output passes the block format's 4 GiB limit.
  Result<EncodedResult> EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) override;
  void Close() {}

 private:
  EncoderMetrics metrics_;
};

// A pooled, exact-size copy of the source.
class NoopEncoder final : public Encoder {
 public:
  config::CompressionFormat CompressionFormat() const override { return kCompressionNone; }
  Result<EncodedResult> EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) override;
};

// zstd with at most `concurrency` compressions at once. Each slot keeps a compression context and an output
// buffer that grows to the largest frame it has made and stays, so a warm call allocates only its result.
class ZstdEncoder final : public Encoder {
 public:
  struct Settings {
    config::ZSTDEncoderLevel level = config::ZSTDEncoderLevel::kDefault;
    int64_t concurrency = config::ZSTDConfig::kDefaultConcurrency;
  };
  static constexpr size_t kInitialSlotBuffer = 32768;

  // The window is 128 KiB at the fastest level and 1 MiB at every other; a concurrency below 1 counts as 2.
  static Result<std::unique_ptr<ZstdEncoder>> New(Settings settings, EncoderMetrics metrics);
  ~ZstdEncoder() override;

  config::CompressionFormat CompressionFormat() const override { return kCompressionZSTD; }
  Result<EncodedResult> EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) override;

  int WindowLog() const { return window_log_; }
  int LibraryLevel() const { return library_level_; }
  size_t Slots() const { return slot_count_; }

 private:
  friend class ZstdEncoderTestPeer;
  struct Slot {
    ZSTD_CCtx* cctx = nullptr;
    std::vector<uint8_t> buf;
  };

  ZstdEncoder(EncoderMetrics metrics) : metrics_(std::move(metrics)) {}
  Slot* TakeSlot(std::chrono::nanoseconds* waited);
  void PutSlot(Slot* slot);

  EncoderMetrics metrics_;
  int library_level_ = 3;
  int window_log_ = 20;
  size_t slot_count_ = 0;
  std::vector<std::unique_ptr<Slot>> slots_;  // every slot, for the destructor
  std::mutex mu_;
  std::condition_variable slot_free_;
  std::vector<Slot*> free_;
  size_t waiting_ = 0;  // callers waiting for a slot
};

}  // namespace quorv::delivery::metricencoding
