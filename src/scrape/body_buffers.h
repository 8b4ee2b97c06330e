#pragma once

#include <zlib.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

// Pools of what a scrape pass needs only while it runs: body buffers and gzip decompressors. Pooled rather than
// kept per loop, so memory follows the scrapes in flight, not the number of targets.
namespace quorv::scrape {

class BodyBufferPool {
 public:
  // Buffers that grew past max_retained_capacity are freed instead of kept.
  explicit BodyBufferPool(size_t max_buffers = 256, size_t max_retained_capacity = 8 << 20)
      : max_buffers_(max_buffers), max_retained_capacity_(max_retained_capacity) {}

  std::unique_ptr<std::string> Get();
  void Put(std::unique_ptr<std::string> buf);

 private:
  const size_t max_buffers_;
  const size_t max_retained_capacity_;
  std::mutex mu_;
  std::vector<std::unique_ptr<std::string>> free_;
};

// A reusable gzip decompressor.
class GzipReader {
 public:
  GzipReader();
  ~GzipReader();
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Decompresses every gzip member of in into out (emptied first). Fails with "failed to decompress payload"
  // and the cause for a bad header or a damaged stream, and with too_large set once out would pass max_size.
  Error Decompress(std::string_view in, std::string& out, size_t max_size, bool* too_large);

 private:
  void ResetMember();
  // The trailer of the member that inflate has just finished, against the CRC of its output.
  Error CheckTrailer(uint32_t crc) const;

  z_stream zs_{};
};

class GzipReaderPool {
 public:
  std::unique_ptr<GzipReader> Get();
  void Put(std::unique_ptr<GzipReader> r);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<GzipReader>> free_;
};

}  // namespace quorv::scrape
