#pragma once

#include <chrono>
#include <memory>

#include "core/compress/snappy.h"
#include "core/compress/zstd.h"
#include "core/config/backend_config.h"
#include "core/log/logger.h"
#include "delivery/metricencoding/encoder.h"
#include "delivery/metricencoding/encoder_metrics.h"

namespace quorv::delivery::metricencoding {

// Snappy in the block format (not the framed stream), by the core's compressor. The worst-case output is taken from the
// pool as scratch, so the only bytes that leave are the exact-size copy.
class SnappyEncoder final : public Encoder {
 public:
  explicit SnappyEncoder(EncoderMetrics metrics) : metrics_(std::move(metrics)) {}
  config::CompressionFormat CompressionFormat() const override { return kCompressionSnappy; }
  // Fails only for a source whose worst-case output passes the block format's 4 GiB limit.
  Result<EncodedResult> EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) override;
  // By the memory's recompressor, which writes again the elements of the run's last source.
  Result<EncodedResult> EncodeRepeatingUsingPool(std::span<const uint8_t> src, proto::Pool& pool,
                                                 compress::SnappyRecompressor& memory) override;
  // Reads the pieces in place: nothing is gathered but the blocks that span two pieces, inside snappy.
  Result<EncodedResult> EncodePiecesUsingPool(std::span<const std::span<const uint8_t>> pieces,
                                              proto::Pool& pool) override;
  // Blocks join under one length: the bytes differ from those of the sources compressed at once, what they decode
  // to does not.
  bool Joinable() const override { return true; }
  Result<EncodedResult> JoinUsingPool(std::span<const std::span<const uint8_t>> outputs, proto::Pool& pool) override;
  void Close() {}

 private:
  // Compresses n source bytes by compress(dst), which writes into dst and returns the compressed length.
  template <class Compress>
  Result<EncodedResult> Encode(uint64_t n, proto::Pool& pool, Compress&& compress);

  EncoderMetrics metrics_;
};

// A pooled, exact-size copy of the source.
class NoopEncoder final : public Encoder {
 public:
  config::CompressionFormat CompressionFormat() const override { return kCompressionNone; }
  Result<EncodedResult> EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) override;
};

// zstd with at most `concurrency` compressions at once, on the core's contexts (core/compress/zstd.h): a warm call
// allocates only its result.
class ZstdEncoder final : public Encoder {
 public:
  struct Settings {
    config::ZSTDEncoderLevel level = config::ZSTDEncoderLevel::kDefault;
    int64_t concurrency = config::ZSTDConfig::kDefaultConcurrency;
  };
  static constexpr size_t kInitialSlotBuffer = compress::ZstdContexts::kInitialSlotBuffer;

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
  using Slot = compress::ZstdContexts::Slot;

  ZstdEncoder(EncoderMetrics metrics) : metrics_(std::move(metrics)) {}
  Slot* TakeSlot(std::chrono::nanoseconds* waited) { return contexts_->Take(waited); }
  void PutSlot(Slot* slot) { contexts_->Put(slot); }

  EncoderMetrics metrics_;
  int library_level_ = 3;
  int window_log_ = 20;
  size_t slot_count_ = 0;
  std::unique_ptr<compress::ZstdContexts> contexts_;
};

}  // namespace quorv::delivery::metricencoding
