#pragma once

#include <cstddef>
#include <span>

#include "base/errors/error.h"

namespace quorv::textparse {

// A response body read piece by piece, for parsers that stream it instead of being handed it whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;

  // Reads at most dst.size() bytes into dst and returns how many. Once the body is exhausted it fails with ErrEOF()
  // (parser_error.h), directly or as the root cause; any other failure is a read failure, which ends the parse with
  // that error as its root cause. A count of 0 without a failure means "nothing yet": the parser asks again.
  virtual Result<size_t> Read(std::span<char> dst) = 0;
};

}  // namespace quorv::textparse
