#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/errors/error.h"
#include "base/proto/payload_pool.h"
#include "core/compress/snappy.h"
#include "core/config/backend_config.h"
#include "core/instrument/options.h"

// Payload compressors: turn the bytes of one write request into compressed bytes held in the pooled payload
// buckets, and say which compression they used, so that the sender can name the payload's encoding.
namespace quorv::delivery::metricencoding {

using config::CompressionFormat;

inline constexpr CompressionFormat kCompressionZSTD{CompressionFormat::kZSTD};
inline constexpr CompressionFormat kCompressionSnappy{CompressionFormat::kSnappy};
// The pass-through copy; no configuration word reads as it.
inline constexpr CompressionFormat kCompressionNone{static_cast<CompressionFormat::Value>(3)};

// Compressed bytes and the pool they go back to. Move-only: Close (or the destructor) returns the bytes once.
class EncodedResult {
 public:
  EncodedResult() = default;
  EncodedResult(proto::Pool* owner_pool, proto::PayloadBytes payload_bytes)
      : owner_pool_(owner_pool), payload_bytes_(std::move(payload_bytes)), has_bytes_(true) {}
  EncodedResult(EncodedResult&& o) noexcept { *this = std::move(o); }
  EncodedResult& operator=(EncodedResult&& o) noexcept;
  ~EncodedResult() { Close(); }

  // The compressed bytes; empty when there are none.
  std::span<const uint8_t> Encoded() const { return has_bytes_ ? payload_bytes_.Value() : std::span<const uint8_t>(); }
  // Gives the bytes back to their pool when there is one; later calls do nothing.
  void Close();

 private:
  proto::Pool* owner_pool_ = nullptr;
  proto::PayloadBytes payload_bytes_;
  bool has_bytes_ = false;
};

// A payload compressor, shared by every appender and line processor of the process and safe for concurrent use.
class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual config::CompressionFormat CompressionFormat() const = 0;
  // Compresses src into bytes from pool. The pool must outlive the result.
  virtual Result<EncodedResult> EncodeUsingPool(std::span<const uint8_t> src, proto::Pool& pool) = 0;
  // The same for a source held in pieces, as if they were laid end to end: the bytes are those EncodeUsingPool gives
  // for their concatenation. This one gathers the pieces into a pooled copy first; a compressor that can read them
  // where they lie does so.
  virtual Result<EncodedResult> EncodePiecesUsingPool(std::span<const std::span<const uint8_t>> pieces,
                                                      proto::Pool& pool);
  // EncodeUsingPool for one source of a run whose sources each repeat the layout of the one before (a target's
  // payloads, scrape after scrape), with the run's own memory: a compressor that can make use of the likeness keeps
  // there what it needs. The bytes may differ from those of EncodeUsingPool; what they decode to does not. The
  // memory is the caller's, used by one call at a time.
  virtual Result<EncodedResult> EncodeRepeatingUsingPool(std::span<const uint8_t> src, proto::Pool& pool,
                                                         compress::SnappyRecompressor& memory) {
    (void)memory;
    return EncodeUsingPool(src, pool);
  }
  // Whether outputs of EncodeUsingPool made apart can be joined into one that decodes to their sources laid end to
  // end (JoinUsingPool), so that each piece of a request can be compressed on its own, as soon as it is there.
  virtual bool Joinable() const { return false; }
  // That join of outputs of EncodeUsingPool, in order, in bytes from pool; fails for a compressor that is not
  // Joinable.
  virtual Result<EncodedResult> JoinUsingPool(std::span<const std::span<const uint8_t>> outputs, proto::Pool& pool);
};

// The compressor of the `backend` section: snappy, or zstd with its level and concurrency. Fails for a negative
// zstd concurrency ("zstd concurrency must be positive") and for any other format ("unsupported compression
// format: %s").
Result<std::shared_ptr<Encoder>> EncoderForConfig(const instrument::Options& opts,
                                                  const config::BackendConfiguration& backend);

// EncoderForConfig over a backend section that holds only this format (zstd with its default level and
// concurrency). Without options, the measurements go nowhere.
Result<std::shared_ptr<Encoder>> SimpleEncoder(config::CompressionFormat format,
                                               const instrument::Options* opts = nullptr);

// The process-wide compressor of the start-up: the pass-through one when the configuration asks for it
// (tenant_metrics_noop_encoder); snappy for a Prometheus remote-write backend, which takes nothing else (with a
// warning when another format is configured); else EncoderForConfig of the section.
Result<std::shared_ptr<Encoder>> PayloadEncoderForBackend(const instrument::Options& opts,
                                                          const config::BackendConfiguration& backend);

// The pass-through compressor (format 3): an exact-size pooled copy, measuring nothing.
std::shared_ptr<Encoder> NewNoopEncoder();

}  // namespace quorv::delivery::metricencoding
