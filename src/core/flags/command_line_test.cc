/*
 * Checks the collector's command line from outside: the exact usage text, the values read, the
 * exit codes and the golden-files default taken from the environment. Each case builds its own
 * CommandLine over a string stream and a fake environment, so no state carries over and all that
 * is printed can be compared.
 */
#include "core/flags/command_line.h"

#include <gtest/gtest.h>

#include <sstream>

namespace quorv::flags {
namespace {

// An unset variable and any other name both give an empty string, so the code under test cannot
// tell unset from empty.
env::EnvVarLoaderFn GoldenEnv(std::optional<std::string> value) {
  return [value](std::string_view name) { return name == "UPDATE_GOLDEN_FILES" && value ? *value : std::string(); };
}

// The flags stand in lexical order, not in the order the constructor defines them. The %s is a
// marker that Usage replaces; it is never passed to a formatter.
constexpr std::string_view kUsage =
    "Usage of quorvcollector:\n"
    "  -f string\n"
    "    \tconfiguration file\n"
    "  -update-golden-files\n"
    "    \tupdates golden files containing expected outputs output of tests. Defaults to true if environment "
    "variable UPDATE_GOLDEN_FILES=1%s\n"
    "  -version\n"
    "    \tprints the version and exists\n"
    "  -winsvc\n"
    "    \ttrue if running the collector as a Windows service\n";

std::string Usage(bool golden_default) {
  std::string u(kUsage);
  // With true the line ends in "=1 (default true)"; with false the marker simply vanishes, because
  // a default equal to the zero value is not printed.
  u.replace(u.find("%s"), 2, golden_default ? " (default true)" : "");
  return u;
}

TEST(CommandLineTest, UsageText) {
  for (bool golden : {false, true}) {
    std::ostringstream out;
    CommandLine cl("quorvcollector", GoldenEnv(golden ? "1" : ""), out);
    cl.PrintUsage();
    EXPECT_EQ(out.str(), Usage(golden));
  }
}

TEST(CommandLineTest, ReadsTheCollectorFlags) {
  std::ostringstream out;
  CommandLine cl("quorvcollector", GoldenEnv(std::nullopt), out);
  // The false value must be joined with "=": a switch does not take the next argument, so a
  // separate "false" would end the flags.
  const std::vector<std::string> args = {"-f", "/etc/collector.yaml", "-winsvc", "-version=false",
                                         "-update-golden-files"};
  EXPECT_EQ(cl.Parse(args), std::nullopt);
  EXPECT_EQ(cl.flags().config_file, "/etc/collector.yaml");
  EXPECT_TRUE(cl.flags().winsvc);
  EXPECT_FALSE(cl.flags().version);
  EXPECT_TRUE(cl.flags().update_golden_files);
  EXPECT_EQ(out.str(), "");
}

TEST(CommandLineTest, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    std::optional<int> code;
    std::string output_prefix;
  };
  // A bare -version does not end the process here: Parse gives nullopt and the caller acts on the
  // flag.
  const Case cases[] = {
      {{"-version"}, std::nullopt, ""},
      {{"-h"}, 0, "Usage of quorvcollector:\n"},
      {{"-help"}, 0, "Usage of quorvcollector:\n"},
      {{"-config", "x"}, 2, "flag provided but not defined: -config\nUsage of quorvcollector:\n"},
      {{"-f"}, 2, "flag needs an argument: -f\nUsage of quorvcollector:\n"},
      {{"-winsvc=yes"}, 2, "invalid boolean value \"yes\" for -winsvc: parse error\nUsage of quorvcollector:\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    CommandLine cl("quorvcollector", GoldenEnv(std::nullopt), out);
    EXPECT_EQ(cl.Parse(c.args), c.code) << c.args[0];
    EXPECT_TRUE(out.str().starts_with(c.output_prefix)) << out.str();
    if (c.code) {
      // Help requests and parse errors alike must close with the whole usage text.
      EXPECT_TRUE(out.str().ends_with(Usage(false))) << out.str();
    }
  }
}

TEST(CommandLineTest, GoldenFilesDefaultOnlyForExactlyOne) {
  struct Case {
    std::optional<std::string> env;
    bool want;
  };
  // Only the exact text "1" turns the default on; there is no boolean parsing or trimming of the
  // variable.
  const Case cases[] = {{std::nullopt, false}, {"true", false}, {"11", false}, {" 1", false}, {"1", true}};
  for (const auto& c : cases) {
    std::ostringstream out;
    CommandLine cl("quorvcollector", GoldenEnv(c.env), out);
    ASSERT_EQ(cl.Parse({}), std::nullopt);
    EXPECT_EQ(cl.flags().update_golden_files, c.want) << c.env.value_or("<unset>");
  }
  std::ostringstream out;
  CommandLine cl("quorvcollector", GoldenEnv("1"), out);
  // The environment sets just the default, so an explicit =false wins over it.
  const std::vector<std::string> args = {"-update-golden-files=false"};
  ASSERT_EQ(cl.Parse(args), std::nullopt);
  EXPECT_FALSE(cl.flags().update_golden_files);
}

}  // namespace
}  // namespace quorv::flags
