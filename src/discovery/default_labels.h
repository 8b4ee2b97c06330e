#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// The collector's default labels, added to every discovered target that lacks them.
namespace quorv::discovery {

// `labels.file` (a JSON object of names to texts, booleans or numbers; "" for none) joined with
// `labels.defaults`. Booleans become "true"/"false", numbers their shortest decimal text without exponent.
// Errors: "unable to read default labels file", "unable to unmarshal default labels file", "unable to parse label
// as a string: key=%s, value=%v", "duplicated default label defined in the file and configuration: labelName=%s".
Result<std::map<std::string, std::string>> getDefaultLabels(const std::map<std::string, std::string>& defaults,
                                                            std::string_view file);

}  // namespace quorv::discovery
