/*
 * Checks the build lines, the structured entry and the build reporter against one fixed BuildInfo,
 * so the expected texts can be written out in full. The first tests catch the output in a vector
 * or a capturing core. The reporter tests go through NewBuildReporter, first for the lifecycle and
 * its error texts, then with a capturing reporter behind a real root scope. An Error converts to
 * true when it holds a failure, hence ASSERT_FALSE around calls that must succeed.
 */
#include "core/instrument/build_reporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <thread>

#include "base/testutil/eventually.h"
#include "core/instrument/build_info.h"
#include "core/instrument/testing/capturing_logger.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::instrument {
namespace {

BuildInfo TestInfo() { return BuildInfo{"v1.2.3", "abcdef012345", "main", "2024-01-02T03:04:05Z", "1704164645"}; }

TEST(BuildInfoTest, LinesHaveTheLabelsAndOneValueColumn) {
  std::vector<std::string> lines;
  LogBuildInfoWithLogger([&](std::string_view l) { lines.emplace_back(l); }, TestInfo());
  ASSERT_EQ(lines.size(), 6u);
  // Labels are padded to 20 characters: "Compiler:" is 9 and takes 11 spaces, "Build TimeUnix:" is
  // 15 and takes 5. The line feed is part of the text handed to the printer.
  EXPECT_EQ(lines[0], "Compiler:           " + std::string(RuntimeVersion()) + "\n");
  EXPECT_EQ(lines[1], "Build Version:      v1.2.3\n");
  EXPECT_EQ(lines[2], "Build Revision:     abcdef012345\n");
  EXPECT_EQ(lines[3], "Build Branch:       main\n");
  EXPECT_EQ(lines[4], "Build Date:         2024-01-02T03:04:05Z\n");
  EXPECT_EQ(lines[5], "Build TimeUnix:     1704164645\n");
  EXPECT_TRUE(RuntimeVersion().starts_with("g++ ") || RuntimeVersion().starts_with("clang++ ")) << RuntimeVersion();
}

TEST(BuildInfoTest, StructuredEntry) {
  auto core = std::make_shared<testing::CapturingCore>();
  LogBuildInfoWithStructuredLogger(log::Logger(core), TestInfo());
  auto entries = core->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kInfo);
  EXPECT_EQ(entries[0].message, "build info");
  std::vector<std::pair<std::string, std::string>> want = {{"compiler_version", std::string(RuntimeVersion())},
                                                           {"build_version", "v1.2.3"},
                                                           {"build_revision", "abcdef012345"},
                                                           {"build_branch", "main"},
                                                           {"build_date", "2024-01-02T03:04:05Z"},
                                                           {"build_time_unix", "1704164645"}};
  // Compares vectors, so the order of the fields counts as well as their values.
  EXPECT_EQ(entries[0].fields, want);
}

TEST(BuildInfoTest, StampedSwitchIsOff) {
  EXPECT_FALSE(LogBuildInfo());  // the stamped switch is "false"
}

TEST(BuildReporterTest, StartStopTexts) {
  Options opts = NewOptions();
  auto r = NewBuildReporter(opts, TestInfo());
  // Stop before any Start must fail and leave the reporter able to start.
  Error stop = r->Stop();
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop.Message(), "reporter not started");
  ASSERT_FALSE(r->Start());
  Error again = r->Start();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Message(), "reporter already started");
  ASSERT_FALSE(r->Stop());
  ASSERT_FALSE(r->Start());  // a stopped build reporter starts again
  ASSERT_FALSE(r->Stop());

  struct Case {
    std::string time;
    std::string message;
  };
  // One case for each way the build time is refused: nothing to parse, text after the digits, and
  // a well-formed number below zero.
  for (const Case& c : std::vector<Case>{{"", "parsing build time \"\": invalid syntax"},
                                         {"12x", "parsing build time \"12x\": invalid syntax"},
                                         {"-1", "reporter build time must be non-negative"}}) {
    BuildInfo info = TestInfo();
    info.build_time_unix = c.time;
    // The reporter is a temporary that is gone after this statement; the returned Error is kept
    // for the checks below.
    Error err = NewBuildReporter(opts, info)->Start();
    ASSERT_TRUE(err) << c.time;
    EXPECT_EQ(err.Message(), c.message);
  }
}

TEST(BuildReporterTest, GaugesAndTags) {
  auto reporter = std::make_shared<testing::CapturingReporter>();
  auto [root, closer] = scope::NewRootScope({.reporter = reporter}, std::chrono::milliseconds(1));
  // The custom tags hold one key that the reporter sets itself, "branch", and one that is new,
  // "team", to cover both replacing and adding.
  Options opts = NewOptions()
                     .SetMetricsScope(root)
                     .SetReportInterval(std::chrono::milliseconds(2))
                     .SetCustomBuildTags({{"branch", "release"}, {"team", "obs"}});
  auto r = NewBuildReporter(opts, TestInfo());
  ASSERT_FALSE(r->Start());
  // At least one report, however late the first tick comes.
  EXPECT_TRUE(testutil::Eventually([&] {
    // The three gauges come from one tagged scope, so the tags of the first serve to look up any
    // of them.
    auto allocated = reporter->Allocated();
    return !allocated.empty() && !reporter->GaugeReports("build-information", allocated[0].tags).empty();
  }));
  // The reporter stops before the root scope is closed, and the captured values are read only
  // after both.
  ASSERT_FALSE(r->Stop());
  EXPECT_FALSE(closer());

  auto allocated = reporter->Allocated();
  ASSERT_EQ(allocated.size(), 3u);
  scope::Tags tags = allocated[0].tags;
  EXPECT_EQ(tags.at("branch"), "release");  // the custom tag wins
  EXPECT_EQ(tags.at("team"), "obs");
  EXPECT_EQ(tags.at("revision"), "abcdef012345");
  EXPECT_EQ(tags.at("build-date"), "2024-01-02T03:04:05Z");
  EXPECT_EQ(tags.at("build-version"), "v1.2.3");
  EXPECT_EQ(tags.at("compiler-version"), RuntimeVersion());
  // The text form of a UUID is 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(tags.at("instance-nonce").size(), 36u);
  // Six built-in tags and "team"; the custom "branch" replaces a value and adds no key.
  EXPECT_EQ(tags.size(), 7u);

  auto info = reporter->GaugeReports("build-information", tags);
  ASSERT_FALSE(info.empty());
  for (double v : info) EXPECT_EQ(v, 1);
  auto age = reporter->GaugeReports("build-age", tags);
  ASSERT_FALSE(age.empty());
  // Seconds since the build time in TestInfo, times 1e9 to match the gauge's nanoseconds. The
  // tolerance of 5e9 is five seconds, which covers the time the test takes and the whole seconds
  // of std::time.
  double expected_age = (static_cast<double>(std::time(nullptr)) - 1704164645.0) * 1e9;
  EXPECT_NEAR(age.back(), expected_age, 5e9);
  auto start = reporter->GaugeReports("start-time-unix", tags);
  // Only Start updates this gauge, not the periodic Report, so a single value is captured however
  // many ticks ran.
  ASSERT_EQ(start.size(), 1u);
  EXPECT_NEAR(start[0], static_cast<double>(std::time(nullptr)), 5);
  // The reporter casts to whole seconds before it converts to double, so no fraction may appear.
  EXPECT_EQ(start[0], std::floor(start[0]));
}

}  // namespace
}  // namespace quorv::instrument
