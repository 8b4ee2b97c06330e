/*
 * Checks that setters leave their receiver alone and that the guard variable decides which clock
 * NewOptions installs. Most cases pass a map in place of the environment; the last one changes the
 * real environment of the process.
 */
#include "base/timeunit/clock_options.h"

#include <gtest/gtest.h>

#include <map>

namespace quorv::timeunit {
namespace {

using namespace std::chrono_literals;

// The lambda holds its own copy of the map, so it stays usable after the argument is gone.
auto Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ClockOptionsTest, SettersReturnCopies) {
  Options base = NewOptions(Env({}));
  EXPECT_EQ(base.MaxPositiveSkew(), 0ns);
  EXPECT_EQ(base.MaxNegativeSkew(), 0ns);
  Options changed = base.SetMaxPositiveSkew(2s).SetMaxNegativeSkew(3s).SetNowFn(
      [] { return std::chrono::system_clock::time_point(5s); });
  EXPECT_EQ(base.MaxPositiveSkew(), 0ns);
  EXPECT_EQ(changed.MaxPositiveSkew(), 2s);
  EXPECT_EQ(changed.MaxNegativeSkew(), 3s);
  EXPECT_EQ(changed.NowFn()(), std::chrono::system_clock::time_point(5s));
  EXPECT_GT(base.NowFn()().time_since_epoch(), 0s);
}

TEST(ClockOptionsTest, SystemClockUnlessTheGuardReadsAsTrue) {
  for (const char* v : {"false", "yes", "0", "", "TRue"}) {
    SCOPED_TRACE(v);
    // The clock is called as well as built, since a wrongly chosen guard would show only at the
    // call.
    auto now = NewOptions(Env({{"PANIC_ON_DEFAULT_CLOCK", v}})).NowFn()();
    EXPECT_GT(now.time_since_epoch(), 0s);
  }
}

TEST(ClockOptionsDeathTest, GuardedDefaultClockEndsTheProcess) {
  for (const char* v : {"1", "t", "T", "TRUE", "true", "True"}) {
    SCOPED_TRACE(v);
    auto fn = NewOptions(Env({{"PANIC_ON_DEFAULT_CLOCK", v}})).NowFn();
    // EXPECT_DEATH runs the call in a child process, so the loop goes on after each abort.
    EXPECT_DEATH(fn(), "default clock used with PANIC_ON_DEFAULT_CLOCK=true");
  }
}

TEST(ClockOptionsDeathTest, ReadsTheProcessEnvironmentOnEveryCall) {
  ::unsetenv("PANIC_ON_DEFAULT_CLOCK");
  auto plain = NewOptions().NowFn();
  ::setenv("PANIC_ON_DEFAULT_CLOCK", "true", 1);
  // Built while the variable is set and called after it is cleared: the choice made at
  // construction must hold.
  auto guarded = NewOptions().NowFn();
  ::unsetenv("PANIC_ON_DEFAULT_CLOCK");
  EXPECT_GT(plain().time_since_epoch(), 0s);
  EXPECT_DEATH(guarded(), "default clock used with PANIC_ON_DEFAULT_CLOCK=true");
}

}  // namespace
}  // namespace quorv::timeunit
