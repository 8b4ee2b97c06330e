#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace quorv::config {

// Looks an environment variable up by name: its value when set (possibly empty), nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnvLookup(std::string_view name);

// The size of the read and write windows of the expansion: no substituted value and no braced reference may be
// longer than this.
inline constexpr size_t kExpandWindow = 4096;

// Expands environment references in text, left to right:
//   "$$" gives "$"; "$name" (a letter or "_", then letters, digits and "_"); "${name}" and "${name:default}", the
//   reference ending at the first "}" and the default running from the first ":" to it; a default of exactly ""
//   (two double quotes) means the empty text. A set variable wins over any default, even when empty.
//   A "$" before anything else, or at the end, stays; a "${" that is never closed is kept as written.
// Substituted text is not scanned again. Fails with "default is empty for %q (use \"\" for empty string)" for an
// unset variable without a usable default, "transform: short destination buffer" for a value longer than the
// window and "transform: short source buffer" for a reference (or the unclosed rest after "${") that does not
// fit in the window.
Result<std::string> ExpandEnv(std::string_view text, const EnvLookup& lookup);

}  // namespace quorv::config
