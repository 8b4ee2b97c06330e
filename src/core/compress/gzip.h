#pragma once

#include <zlib.h>

#include <cstddef>
#include <span>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::compress {

// Inflates one gzip body (all of its members) as it arrives, piece by piece; reused from body to body.
class GzipInflater {
 public:
  GzipInflater();
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Starts a new body.
  void Reset();
  // Inflates from *in, which it advances past the bytes it used, into out, and returns the bytes written: 0 when
  // *in ran out first. Fails with "failed to decompress payload" and the cause for a bad header or damaged data;
  // the failure stays, every later call returns it.
  Result<size_t> Inflate(std::string_view* in, std::span<char> out);
  // The body has ended: fails ("unexpected EOF", or "EOF" for a body without any byte) unless it ended right after
  // a whole member.
  Error Finish() const;

 private:
  z_stream zs_{};
  bool in_member_ = false;  // a member has started and not ended yet
  bool any_member_ = false;
  Error err_;
};

}  // namespace quorv::compress
