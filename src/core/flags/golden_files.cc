/*
 * Adds the golden-files switch; the environment is read once, at registration, so later changes to
 * it have no effect.
 */
#include "core/flags/golden_files.h"

namespace quorv::flags {

Result<const bool*> RegisterUpdateGoldenFilesFlag(FlagSet& flag_set, const env::EnvVarLoaderFn& lookup) {
  return flag_set.Bool(std::string(kUpdateGoldenFilesFlag), lookup("UPDATE_GOLDEN_FILES") == "1",
                       std::string(kUpdateGoldenFilesUsage));
}

}  // namespace quorv::flags
