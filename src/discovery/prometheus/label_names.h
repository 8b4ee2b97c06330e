#pragma once

#include <string_view>

#include "base/errors/error.h"

namespace quorv::discovery::prometheus {

// The classic label-name rule, [a-zA-Z_][a-zA-Z0-9_]*: what remote-write receivers and the scrape engine accept.
bool IsLegacyLabelName(std::string_view name);

// "%q is not a valid label name" unless name passes IsLegacyLabelName.
Result<void> CheckLabelName(std::string_view name);
// "%q is not a valid label value" unless value is valid UTF-8.
Result<void> CheckLabelValue(std::string_view value);

}  // namespace quorv::discovery::prometheus
