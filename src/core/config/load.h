#pragma once

#include <istream>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/config/configuration.h"
#include "core/config/expand.h"

namespace quorv::config {

// Appended to a load failure caused by an unset variable without a default.
inline constexpr std::string_view kUnsetVariableTip =
    "\n\tTip: If you are using regex capture group references in relabel rule config, escape them by adding an "
    "additional '$' to the expression.\n\tSee Quorvant documentation for more information.";

// Reads the file at path into cfg (see ReadConfiguration) and returns its text exactly as read, unexpanded.
// A read failure leaves cfg untouched.
Result<std::string> LoadConfigurationFromFile(Configuration& cfg, const std::string& path,
                                              const EnvLookup& lookup = ProcessEnvLookup);

// Decodes a configuration file's bytes into cfg, in these steps:
//  1. parse the first YAML document strictly ("couldn't decode source: %v": syntax errors, repeated keys);
//  2. write it back out as YAML (comments and quoting are gone);
//  3. expand environment references in that text ("couldn't expand environment: %v");
//  4. parse the result ("couldn't decode merged YAML: %v"); an empty document leaves cfg untouched;
//  5. write it out once more and decode that strictly into cfg (unknown keys and wrong shapes fail with the
//     decoder's message, whose line numbers count lines of the re-written text).
// An unset variable without a default gets kUnsetVariableTip after its message.
Result<void> ReadConfiguration(Configuration& cfg, std::string_view bytes, const EnvLookup& lookup = ProcessEnvLookup);
Result<void> ReadConfiguration(Configuration& cfg, std::istream& in, const EnvLookup& lookup = ProcessEnvLookup);

}  // namespace quorv::config
