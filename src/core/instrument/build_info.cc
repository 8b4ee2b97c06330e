/*
 * Reports which build is running, as aligned text lines or as one structured log entry. The values
 * come from the build variables, and the compiler and library names are fixed by the preprocessor.
 * The startup entry point parses a switch, then picks the output stream and prints through a line
 * printer.
 */
#include "core/instrument/build_info.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "base/strconv/parse.h"
#include "core/instrument/build_vars.h"

namespace quorv::instrument {

BuildInfo CurrentBuildInfo() {
  return BuildInfo{std::string(Version), std::string(Revision), std::string(Branch), std::string(BuildDate),
                   std::string(BuildTimeUnix)};
}

std::string_view RuntimeVersion() {
#if defined(__clang__)
#define QUORV_COMPILER "clang++ " __clang_version__
#elif defined(__GNUC__)
#define QUORV_COMPILER "g++ " __VERSION__
#else
#define QUORV_COMPILER "c++"
#endif
#if defined(__GLIBCXX__)
#define QUORV_STDLIB_STR2(x) #x
// Two steps are needed: # does not expand its operand, so a single macro would give the text
// __GLIBCXX__ and not its value.
#define QUORV_STDLIB_STR(x) QUORV_STDLIB_STR2(x)
  static constexpr std::string_view kVersion = QUORV_COMPILER " libstdc++ " QUORV_STDLIB_STR(__GLIBCXX__);
#elif defined(_LIBCPP_VERSION)
  static constexpr std::string_view kVersion = QUORV_COMPILER " libc++";
#else
  static constexpr std::string_view kVersion = QUORV_COMPILER;
#endif
  return kVersion;
}

// The returned printer keeps the stream pointer without owning it, so the stream must stay open as
// long as the printer is used.
LinePrinter StandardLinePrinter(std::FILE* out) {
  return [out](std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::string text = fmt::format("{:%Y/%m/%d %H:%M:%S} {}", local, line);
    // A line that brings its own newline, like those printed below, does not get a second one.
    if (text.empty() || text.back() != '\n') text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  };
}

void LogBuildInfoWithLogger(const LinePrinter& print, const BuildInfo& info) {
  print(fmt::format("Compiler:           {}\n", RuntimeVersion()));
  print(fmt::format("Build Version:      {}\n", info.version));
  print(fmt::format("Build Revision:     {}\n", info.revision));
  print(fmt::format("Build Branch:       {}\n", info.branch));
  print(fmt::format("Build Date:         {}\n", info.build_date));
  print(fmt::format("Build TimeUnix:     {}\n", info.build_time_unix));
}

void LogBuildInfoWithStructuredLogger(const log::Logger& logger, const BuildInfo& info) {
  logger.Info("build info",
              {log::String(kRuntimeVersionField, RuntimeVersion()), log::String("build_version", info.version),
               log::String("build_revision", info.revision), log::String("build_branch", info.branch),
               log::String("build_date", info.build_date), log::String("build_time_unix", info.build_time_unix)});
}

Error LogBuildInfo() {
  const std::optional<bool> on = strconv::ParseBool(LogBuildInfoAtStartup);
  // A value that does not parse is an error, while a valid false returns the empty error, which
  // means success with nothing printed.
  if (!on)
    return errors::Errorf("invalid LogBuildInfoAtStartup value: parsing \"{}\": invalid syntax", LogBuildInfoAtStartup);
  if (!*on) return {};
  // Only emptiness counts here: any text, even "false", selects stdout.
  LogBuildInfoWithLogger(StandardLinePrinter(LogBuildInfoToStdout.empty() ? stderr : stdout));
  return {};
}

}  // namespace quorv::instrument
