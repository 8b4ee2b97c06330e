#pragma once

#include <cstddef>

#include "base/errors/error.h"

namespace quorv::scrape {

// A body that grew past the engine's limit, raw or decompressed: a parser error, so that the scrape fails and is
// counted as one.
Error NewBodyTooLargeError(size_t limit);

// Whether err is (or wraps) an exposition syntax error, the body-size refusal included.
bool IsParserError(const Error& err);

}  // namespace quorv::scrape
