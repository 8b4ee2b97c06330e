#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::compress {

// Writes one gzip stream (RFC 1952) piece by piece, appending the compressed bytes to a caller's buffer; reused from
// stream to stream, so a warm deflater allocates nothing of its own.
class GzipDeflater {
 public:
  // level as zlib takes it: Z_DEFAULT_COMPRESSION, or 0 (stored) to 9 (best).
  explicit GzipDeflater(int level = Z_DEFAULT_COMPRESSION);
  ~GzipDeflater();
  GzipDeflater(const GzipDeflater&) = delete;
  GzipDeflater& operator=(const GzipDeflater&) = delete;

  // Starts a new stream; forgets a failure.
  void Reset();
  // Compresses in onto out.
  Error Write(std::string_view in, std::string& out);
  // Ends the stream: the last compressed bytes and the trailer onto out. Reset before the next stream.
  Error Finish(std::string& out);

 private:
  Error Deflate(std::string_view in, int flush, std::string& out);

  z_stream zs_{};
  bool ready_ = false;  // the zlib stream was set up
  Error err_;
};

}  // namespace quorv::compress
