#pragma once

#include <cstddef>

#include "base/errors/error.h"

namespace quorv::scrape {

// Whether err is (or wraps) an exposition syntax error.
bool IsParserError(const Error& err);

}  // namespace quorv::scrape
