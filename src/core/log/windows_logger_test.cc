/*
 * Checks the event-log core against in-memory sinks and event logs. The fixture builds a JSON
 * logger and derives the event-log logger from it, so that an empty out shows that the old core
 * got no entries, while events and errs show what was reported and what failed. The fatal case
 * runs in a child process and passes its event back through a file.
 */
#include "core/log/windows_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log/build.h"
#include "core/log/testing/log_test_util.h"

namespace quorv::log {
namespace {

using testing::ManualClock;
using testing::ScopedTimeZone;

constexpr int64_t kT = 1700000000123456789;  // 2023-11-14T22:13:20.123Z

// json keeps the original core, which writes to out; logger shares its level but writes to events,
// with failures going to errs. The clock stands at kT, so expected texts can be exact.
struct Fixture {
  std::shared_ptr<MemorySink> out = std::make_shared<MemorySink>();
  std::shared_ptr<MemorySink> errs = std::make_shared<MemorySink>();
  std::shared_ptr<MemoryEventLog> events = std::make_shared<MemoryEventLog>("quorvcollector");
  Logger json;
  Logger logger;
  LoggerConfig config;

  explicit Fixture(std::string level = "") {
    Configuration cfg;
    cfg.level = std::move(level);
    cfg.fields = {{"cluster", "c1"}};
    BuildOptions options;
    options.stdout_sink = out;
    options.clock = std::make_shared<ManualClock>(kT);
    auto built = BuildLoggerAndReturnConfig(cfg, options);
    json = built->logger;
    // Kept for its level, which a test changes after both loggers are built.
    config = built->config;
    logger = *NewEventLogLogger(json, events, errs);
  }
};

TEST(WindowsLoggerTest, EventTypeAndIdentifierPerLevel) {
  struct Case {
    Level level;
    EventType type;
    uint32_t id;
  };
  const Case cases[] = {
      {Level::kDebug, EventType::kInformation, 0}, {Level::kInfo, EventType::kInformation, 1},
      {Level::kWarn, EventType::kWarning, 2},      {Level::kError, EventType::kError, 3},
      {Level::kDPanic, EventType::kError, 4},      {Level::kPanic, EventType::kError, 5},
      {Level::kFatal, EventType::kError, 6},
  };
  // The lowest level, so that Check lets all the cases through.
  Fixture f("debug");
  for (const auto& c : cases) {
    EXPECT_EQ(EventTypeForLevel(c.level), c.type);
    EXPECT_EQ(EventIDForLevel(c.level), c.id);
    // Through the core as a logger would, including the fatal entry, which is reported before the exit.
    Entry entry{c.level, testing::At(kT), "", "m"};
    ASSERT_TRUE(f.logger.core()->Check(entry));
    // Writing to the core directly only reports the entry, so the fatal case does not end the test
    // process.
    f.logger.core()->Write(entry, {}, {});
  }
  auto events = f.events->Events();
  ASSERT_EQ(events.size(), 7u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].type, cases[i].type);
    EXPECT_EQ(events[i].id, cases[i].id);
  }
  EXPECT_TRUE(f.out->Contents().empty());
}

TEST(WindowsLoggerTest, EventTextInConsoleLayout) {
  // The expected texts end their times in Z, which needs a zone without an offset.
  ScopedTimeZone utc("UTC");
  Fixture f;
  Logger svc = f.logger.Named("service").With({String("component", "host")});
  // Fields given to With come before those of the call in the event's JSON.
  svc.Info("starting service quorvcollector", {Duration("took", std::chrono::milliseconds(1500))});
  f.logger.Warn("no fields");
  auto events = f.events->Events();
  ASSERT_EQ(events.size(), 2u);
  // The logging section's initial fields belong to the JSON output only.
  EXPECT_EQ(events[0].text,
            "2023-11-14T22:13:20.123Z\tINFO\tservice\tstarting service quorvcollector\t"
            "{\"component\":\"host\",\"took\":\"1.5s\"}\r\n");
  EXPECT_EQ(events[1].text, "2023-11-14T22:13:20.123Z\tWARN\tno fields\r\n");
  EXPECT_TRUE(f.out->Contents().empty());
}

TEST(WindowsLoggerTest, OldCoreLevelDecidesAlsoAfterChange) {
  Fixture f("warn");
  f.logger.Info("hidden");
  f.logger.Debug("hidden");
  EXPECT_TRUE(f.events->Events().empty());
  // Set on the config of the JSON logger, yet it takes effect in the event-log logger, which asks
  // the old core for each entry.
  f.config.level.Set(Level::kDebug);
  f.logger.Debug("visible");
  auto events = f.events->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].id, 0u);
  EXPECT_EQ(events[0].type, EventType::kInformation);
  EXPECT_NE(events[0].text.find("\tDEBUG\tvisible\r\n"), std::string::npos);
  EXPECT_TRUE(f.out->Contents().empty());
}

TEST(WindowsLoggerTest, FailedReportGoesToErrorOutput) {
  Fixture f;
  // Makes reports fail; the message must turn up in errs after the words write error.
  f.events->SetFailure("The handle is invalid.");
  f.logger.Error("lost");
  EXPECT_NE(f.errs->Contents().find(" write error: The handle is invalid.\n"), std::string::npos) << f.errs->Contents();
  Entry entry{Level::kError, testing::At(kT), "", "m"};
  // The cast gives access to Report, which returns the error that Write would only print.
  auto core = std::dynamic_pointer_cast<WindowsLogger>(f.logger.core());
  ASSERT_TRUE(core);
  auto r = core->Report(entry, {}, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(errors::ErrStackTrace(r.error()), nullptr);
}

TEST(WindowsLoggerTest, OptionsAreChecked) {
  // With both members missing, the core is named, as it is checked first.
  EXPECT_EQ(WindowsLogger::New({}).error().Message(), "core is required");
  Fixture f;
  WindowsLoggerOptions options;
  options.core = f.json.core();
  EXPECT_EQ(WindowsLogger::New(options).error().Message(), "event log is required");
}

// Reports events to a file, so a child process's events outlive it.
class FileEventLog final : public EventLog {
 public:
  explicit FileEventLog(std::string path) : path_(std::move(path)) {}
  Result<void> Report(EventType type, uint32_t id, std::string_view text) override {
    // The temporary stream is closed at the end of the statement, so the text has left the
    // process's buffers before Report returns and an exit straight after loses nothing.
    std::ofstream(path_, std::ios::app) << static_cast<int>(type) << ' ' << id << ' ' << text;
    return {};
  }
  Result<void> Close() override { return {}; }

 private:
  std::string path_;
};

TEST(WindowsLoggerTest, FatalIsReportedBeforeTheProcessEnds) {
  std::string path = (std::filesystem::temp_directory_path() / ("quorv_events_" + std::to_string(::getpid()))).string();
  // Reports append, so a file left under the same name would put old text before the expected
  // start.
  std::filesystem::remove(path);
  // The block runs in a child process, whose memory the parent cannot see; hence the file instead
  // of a MemoryEventLog.
  EXPECT_EXIT(
      {
        Fixture f;
        auto logger = NewEventLogLogger(f.json, std::make_shared<FileEventLog>(path));
        logger->Fatal("cannot start Collector");
      },
      ::testing::ExitedWithCode(1), "");
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The event type's number, then the identifier: 1 for kError and 6 for Fatal, in the order
  // FileEventLog writes them.
  EXPECT_TRUE(ss.str().starts_with("1 6 ")) << ss.str();
  EXPECT_TRUE(ss.str().ends_with("\tFATAL\tcannot start Collector\r\n")) << ss.str();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorv::log
