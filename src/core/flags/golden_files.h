#pragma once

#include <string_view>

#include "base/errors/error.h"
#include "core/env/env.h"
#include "core/flags/flag_set.h"

namespace quorv::flags {

inline constexpr std::string_view kUpdateGoldenFilesFlag = "update-golden-files";
inline constexpr std::string_view kUpdateGoldenFilesUsage =
    "updates golden files containing expected outputs output of tests. Defaults to true if environment variable "
    "UPDATE_GOLDEN_FILES=1";

// Registers the switch that test suites read to rewrite their expected outputs; on by default exactly when
// UPDATE_GOLDEN_FILES is "1". The collector itself only accepts it and lists it in its usage text.
Result<const bool*> RegisterUpdateGoldenFilesFlag(FlagSet& flag_set, const env::EnvVarLoaderFn& lookup);

}  // namespace quorv::flags
