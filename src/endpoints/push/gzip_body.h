#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/http/request.h"
#include "core/http/response.h"

namespace quorv::endpoints::push {

// Why a body could not become a gzip stream, and the status that answers it: 413 for a body that expands past the
// limit, 500 for anything else.
struct BodyFailure {
  Error error;
  int status = 500;
};

// The request body as one gzip stream, the form in which text bodies travel to the backend: a view of the request's
// own body or of out, where the stream is written.
// - "Content-Encoding" (its first value, blanks around it removed) exactly "gzip": the body as it came, unexamined;
// - "gzip" in any other letter case, or "x-gzip": inflated and compressed again, so the payload inflates once to the
//   text;
// - "deflate" in any letter case: a zlib stream, inflated and compressed;
// - anything else, or none: the body compressed as it came.
// Inflating and compressing run together piece by piece; past max_decoded_bytes of inflated text they stop with
// 413. out may then hold a part of a stream.
std::expected<std::string_view, BodyFailure> GzipRequestBody(const http::Request& request, std::string& out,
                                                             size_t max_decoded_bytes);

// The JSON error answer of a failure, with its status.
void WriteBodyFailure(http::Response& response, const BodyFailure& failure);

// A pooled buffer for one compressed body: taken empty with room for 8 KiB, given back on destruction. Buffers that
// grew large are let go instead of kept, so idle buffers stay small.
class PooledBuffer {
 public:
  PooledBuffer();
  ~PooledBuffer();
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  std::string& operator*() { return buf_; }
  std::string* operator->() { return &buf_; }

 private:
  std::string buf_;
};

}  // namespace quorv::endpoints::push
