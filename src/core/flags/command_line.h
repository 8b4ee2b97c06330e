#pragma once

#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "core/env/env.h"
#include "core/flags/flag_set.h"

namespace quorv::flags {

// The collector's command line, as read.
struct CollectorFlags {
  std::string config_file;  // -f
  bool version = false;     // -version
  bool winsvc = false;      // -winsvc
  bool update_golden_files = false;
};

// The flag set of the collector binary: -f, -version, -winsvc and -update-golden-files.
class CommandLine {
 public:
  // program: the name the usage heading shows (argv[0]). lookup: the environment, for the golden-files default.
  // output: where parse errors and the usage text go (standard error); it must outlive this object.
  CommandLine(std::string program, const env::EnvVarLoaderFn& lookup, std::ostream& output);

  // Parses the arguments (without the program name). nullopt: carry on. Otherwise the process ends with the
  // returned code, the parser's text already written: 0 after -h or -help, 2 after a parse error.
  std::optional<int> Parse(std::span<const std::string> args);

  const CollectorFlags& flags() const { return flags_; }
  // The usage text, as shown when -f is missing.
  void PrintUsage() const { flag_set_.Usage(); }
  const FlagSet& flag_set() const { return flag_set_; }

 private:
  FlagSet flag_set_;
  const std::string* config_file_ = nullptr;
  const bool* version_ = nullptr;
  const bool* winsvc_ = nullptr;
  const bool* update_golden_files_ = nullptr;
  CollectorFlags flags_;
};

}  // namespace quorv::flags
