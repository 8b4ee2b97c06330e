#pragma once

#include <cstddef>

#include "base/errors/error.h"

namespace quorv::scrape {

// A body that grew past the engine's limit, decompressed or not: the scrape fails as if the body did not parse.
Error NewBodyTooLargeError(size_t limit);

// Whether err is (or wraps) an exposition syntax error, the body-size refusal included.
bool IsParserError(const Error& err);

}  // namespace quorv::scrape
