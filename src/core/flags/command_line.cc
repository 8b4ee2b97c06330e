/*
 * Defines the collector's four flags on one flag set and copies their values into a plain struct
 * once parsing succeeds. The constructor keeps pointers to the values inside the set; Parse fills
 * those values and then takes the snapshot. Until a parse has succeeded, flags() therefore shows
 * the struct's own defaults, not those of the flag set.
 */
#include "core/flags/command_line.h"

#include <cstdio>
#include <cstdlib>

#include "core/flags/golden_files.h"

namespace quorv::flags {

namespace {

// The names below are fixed and distinct, so a failure is a defect of this file.
template <class T>
const T* Must(Result<const T*> r) {
  if (!r) {
    std::fprintf(stderr, "collector flags: %s\n", r.error().Message().c_str());
    std::abort();
  }
  return *r;
}

}  // namespace

CommandLine::CommandLine(std::string program, const env::EnvVarLoaderFn& lookup, std::ostream& output)
    : flag_set_(std::move(program), output) {
  config_file_ = Must(flag_set_.String("f", "", "configuration file"));
  version_ = Must(flag_set_.Bool("version", false, "prints the version and exists"));
  winsvc_ = Must(flag_set_.Bool("winsvc", false, "true if running the collector as a Windows service"));
  update_golden_files_ = Must(RegisterUpdateGoldenFilesFlag(flag_set_, lookup));
}

std::optional<int> CommandLine::Parse(std::span<const std::string> args) {
  // Returning here leaves flags_ as it was, even if flags before the bad one were already stored
  // in the set.
  if (auto r = flag_set_.Parse(args); !r) return ExitCodeFor(r.error());
  flags_ = {*config_file_, *version_, *winsvc_, *update_golden_files_};
  return std::nullopt;
}

}  // namespace quorv::flags
