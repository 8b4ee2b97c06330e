#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/log/logger.h"

// The build's identity: logged at start and on request, exported by the build reporter.
namespace quorv::instrument {

// The build variables, as stamped into the binary (build_vars.h); tests make their own.
struct BuildInfo {
  std::string version;
  std::string revision;
  std::string branch;
  std::string build_date;
  std::string build_time_unix;
};
BuildInfo CurrentBuildInfo();

// The compiler and standard library the program was built with, e.g. "g++ 12.2.0 libstdc++ 20220819".
std::string_view RuntimeVersion();

// The key of the runtime version among the build tags, and the field of the structured "build info" entry.
inline constexpr std::string_view kRuntimeVersionTag = "compiler-version";
inline constexpr std::string_view kRuntimeVersionField = "compiler_version";

// Writes one formatted line (a plain line logger).
using LinePrinter = std::function<void(std::string_view line)>;

// A line logger on out that starts each line with the local date and time ("2006/01/02 15:04:05 ") and ends it
// with a line feed when the text has none.
LinePrinter StandardLinePrinter(std::FILE* out);

// Six lines: the compiler, then "Build Version:", "Build Revision:", "Build Branch:", "Build Date:" and
// "Build TimeUnix:", with the values in one column.
void LogBuildInfoWithLogger(const LinePrinter& print, const BuildInfo& info = CurrentBuildInfo());

// One Info entry "build info" with the compiler and the build fields.
void LogBuildInfoWithStructuredLogger(const log::Logger& logger, const BuildInfo& info = CurrentBuildInfo());

// The start-time logging switch: when LogBuildInfoAtStartup is true, the build lines are written once (to
// standard output when LogBuildInfoToStdout is set, else to standard error). A switch that does not read as a
// boolean fails with "invalid LogBuildInfoAtStartup value: ...", which the entry treats as fatal.
Error LogBuildInfo();

}  // namespace quorv::instrument
