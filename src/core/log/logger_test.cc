/*
 * Checks loggers from configuration to final text: most tests build one over a MemorySink with a
 * ManualClock, so whole output lines can be compared byte for byte. Build is the usual way in and
 * returns the logger, its resolved config and the sink. Tests that write real files take their
 * names from TempPath and remove the file first, because file sinks append. Code that ends its
 * process runs in a death-test child, which the parent judges by exit code.
 */
#include "core/log/logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/log/build.h"
#include "core/log/default_logger.h"
#include "core/log/io_core.h"
#include "core/log/testing/log_test_util.h"

namespace quorv::log {
namespace {

using testing::ManualClock;
using testing::ScopedTimeZone;

constexpr int64_t kT = 1700000000500000000;  // 2023-11-14T22:13:20.5Z

// What Build hands back. config.level shares its value with the logger, so a test can Set it after
// the build and see the logger change.
struct Built {
  Logger logger;
  LoggerConfig config;
  std::shared_ptr<MemorySink> out;
};

// Replaces standard output with memory and starts the clock at `at`, in nanoseconds since the Unix
// epoch. A file named in cfg is still opened for real.
Built Build(Configuration cfg, int64_t at = kT) {
  auto out = std::make_shared<MemorySink>();
  BuildOptions options;
  options.stdout_sink = out;
  options.clock = std::make_shared<ManualClock>(at);
  auto built = BuildLoggerAndReturnConfig(cfg, options);
  // The streamed operand is evaluated only when the expectation fails, so error() is not asked of
  // a good result.
  EXPECT_TRUE(built.has_value()) << built.error().Message();
  return {built->logger, built->config, out};
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One directory per test process, removed when the process ends.
struct TempDir {
  // The process id keeps test processes that run side by side out of each other's files.
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("quorv_log_test_" + std::to_string(::getpid()));
  // A directory that already exists is not an error here.
  TempDir() { std::filesystem::create_directories(path); }
  ~TempDir() {
    // With ec, file system errors are stored instead of thrown; an exception leaving a destructor
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string TempPath(const std::string& name) {
  // Made on the first call, so a run that asks for no path creates no directory, and removed with
  // the other statics at normal exit.
  static TempDir dir;
  return (dir.path / name).string();
}

TEST(BuildLoggerTest, DefaultsToJSONAtInfoOnStdout) {
  // Times are written in the local zone, so the expected text holds only with the zone pinned.
  ScopedTimeZone utc("UTC");
  Built b = Build({});
  // Below the default Info. The whole output is compared next, which also proves that this entry
  // left nothing behind.
  b.logger.Debug("hidden");
  b.logger.Info("hello", {String("k", "v")});
  EXPECT_EQ(b.out->Contents(), R"({"level":"info","ts":"2023-11-14T22:13:20.5Z","msg":"hello","k":"v"})"
                               "\n");
  EXPECT_EQ(b.config.level.Get(), Level::kInfo);
  EXPECT_EQ(b.config.output_paths, std::vector<std::string>{"stdout"});
  EXPECT_EQ(b.config.error_output_paths, std::vector<std::string>{"stdout"});
  EXPECT_EQ(b.config.encoding, "json");
  EXPECT_TRUE(b.config.disable_caller);
  EXPECT_TRUE(b.config.disable_stacktrace);
  EXPECT_FALSE(b.config.development);
  ASSERT_TRUE(b.config.sampling.has_value());
  EXPECT_EQ(b.config.sampling->initial, 100u);
  EXPECT_EQ(b.config.sampling->thereafter, 100u);
}

TEST(BuildLoggerTest, KeyOrderInitialThenLoggerThenEntryFields) {
  ScopedTimeZone utc("UTC");
  Configuration cfg;
  // Given as zone, app, nested, but expected sorted by key: app, nested, zone. The keys inside
  // nested are sorted too, x before y.
  cfg.fields = {{"zone", "eu"}, {"app", "collector"}, {"nested", nlohmann::json::parse(R"({"y":2,"x":[true]})")}};
  // 1000 ns is one microsecond, which turns .5 into .500001 in the expected time.
  Built b = Build(cfg, kT + 1000);
  // The second Named joins its name with a dot, and the two With calls keep their call order:
  // component, then n, both after the configured fields.
  Logger child = b.logger.Named("server").Named("scrape").With({String("component", "scraper")}).With({Int("n", 1)});
  child.Warn("started", {Bool("ok", true)});
  EXPECT_EQ(b.out->Contents(),
            R"({"level":"warn","ts":"2023-11-14T22:13:20.500001Z","logger":"server.scrape","msg":"started",)"
            R"("app":"collector","nested":{"x":[true],"y":2},"zone":"eu","component":"scraper","n":1,"ok":true})"
            "\n");
}

TEST(BuildLoggerTest, ChildrenOfOneParentKeepTheirOwnFields) {
  ScopedTimeZone utc("UTC");
  Built b = Build({}, kT);
  Logger pool = b.logger.With({String("job", "api")});
  Logger a = pool.With({String("target", "a")});
  Logger c = pool.With({String("target", "c")}).With({Int("try", 2)});
  // The grandchild logs before its ancestors, so context lists are first put together in another
  // order than the loggers were made. The second entry of a uses the list already built, and no
  // line may pick up a sibling's target.
  c.Info("c");
  a.Info("a");
  pool.Info("pool");
  a.Info("a again");
  EXPECT_EQ(b.out->Contents(),
            R"({"level":"info","ts":"2023-11-14T22:13:20.5Z","msg":"c","job":"api","target":"c","try":2})"
            "\n"
            R"({"level":"info","ts":"2023-11-14T22:13:20.5Z","msg":"a","job":"api","target":"a"})"
            "\n"
            R"({"level":"info","ts":"2023-11-14T22:13:20.5Z","msg":"pool","job":"api"})"
            "\n"
            R"({"level":"info","ts":"2023-11-14T22:13:20.5Z","msg":"a again","job":"api","target":"a"})"
            "\n");
}

TEST(BuildLoggerTest, TimesInTheLocalZone) {
  // A zone 5 hours 30 minutes east of UTC (POSIX offsets count westwards).
  ScopedTimeZone tz("XST-5:30");
  // Two seconds on is 22:13:22.5 UTC; adding 5:30 gives 27:43:22.5, which is 03:43:22.5 on the
  // next day.
  Built b = Build({}, kT + 2000000000);
  b.logger.Info("m");
  EXPECT_EQ(b.out->Contents(), R"({"level":"info","ts":"2023-11-15T03:43:22.5+05:30","msg":"m"})"
                               "\n");
}

TEST(BuildLoggerTest, EpochTimeEncoder) {
  Configuration cfg;
  // Epoch seconds do not depend on the zone, so none is pinned: kT divided by 1e9 is 1700000000.5,
  // written as a number and not as a string.
  cfg.encoder_config.time_encoder = "epoch";
  Built b = Build(cfg);
  b.logger.Info("m");
  EXPECT_EQ(b.out->Contents(), R"({"level":"info","ts":1700000000.5,"msg":"m"})"
                               "\n");
}

TEST(BuildLoggerTest, LevelWords) {
  struct Case {
    const char* word;
    Level want;
  };
  const Case cases[] = {
      {"", Level::kInfo},         {"debug", Level::kDebug},  {"INFO", Level::kInfo},
      {"WARN", Level::kWarn},     {"warning", Level::kWarn}, {"Error", Level::kError},
      {"dpanic", Level::kDPanic}, {"PANIC", Level::kPanic},  {"fatal", Level::kFatal},
  };
  // Each word goes through ParseLevel alone and then through a whole build, so the two cannot
  // drift apart.
  for (const auto& c : cases) {
    auto level = ParseLevel(c.word);
    ASSERT_TRUE(level.has_value()) << c.word;
    EXPECT_EQ(*level, c.want) << c.word;
    Configuration cfg;
    cfg.level = c.word;
    EXPECT_EQ(Build(cfg).config.level.Get(), c.want) << c.word;
  }
  // The rejected text is quoted with its quote and newline escaped, which keeps the message on one
  // line.
  EXPECT_EQ(ParseLevel("tr\"ace\n").error().Message(), "unrecognized level: \"tr\\\"ace\\n\"");
}

TEST(BuildLoggerTest, BadLevelBuildsNothing) {
  Configuration cfg;
  cfg.level = "verbose";
  auto built = BuildLoggerAndReturnConfig(cfg);
  ASSERT_FALSE(built.has_value());
  // The word appears twice: bare from the build step, then quoted in the message of ParseLevel.
  EXPECT_EQ(built.error().Message(), "unable to parse log level verbose: unrecognized level: \"verbose\"");
  auto logger = BuildLogger(cfg);
  ASSERT_FALSE(logger.has_value());
  EXPECT_EQ(logger.error().Message(), "unable to parse log level verbose: unrecognized level: \"verbose\"");
  // The error must also carry a stack trace, which the comparison of its text would not show.
  EXPECT_NE(errors::ErrStackTrace(logger.error()), nullptr);
}

TEST(BuildLoggerTest, LevelFromConfigAndAtRunTime) {
  Configuration cfg;
  cfg.level = "WARN";
  Built b = Build(cfg);
  // Derived before the level changes, to show that Set reaches loggers that already exist.
  Logger named = b.logger.Named("x");
  named.Info("dropped");
  named.Warn("kept");
  EXPECT_EQ(b.out->Lines().size(), 1u);
  EXPECT_FALSE(named.Enabled(Level::kDebug));
  b.config.level.Set(Level::kDebug);  // what the log-level endpoint does
  EXPECT_TRUE(named.Enabled(Level::kDebug));
  named.Debug("now kept");
  EXPECT_EQ(b.out->Lines().size(), 2u);
}

TEST(BuildLoggerTest, ErrorFieldsAndVerboseForm) {
  Built b = Build({});
  // The five errors cover the cases: Errorf records a trace, Plain has none, NoTrace hides one,
  // WithMessage adds one, and an empty Error writes no field at all.
  Error traced = errors::Errorf("boom {}", 1);
  Error plain = errors::Plain("quiet");
  Error wrapped = errors::WithMessage(plain, "ctx");  // gains a trace
  b.logger.Error("a", {Err(traced)});
  b.logger.Error("b", {Err(plain)});
  b.logger.Error("c", {Err(errors::NoTrace(traced))});
  b.logger.Error("d", {Err(wrapped, "cause")});
  b.logger.Error("e", {Err(Error())});
  auto lines = b.out->Lines();
  ASSERT_EQ(lines.size(), 5u);
  auto a = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(a["error"], "boom 1");
  ASSERT_TRUE(a.contains("errorVerbose"));
  EXPECT_EQ(a["errorVerbose"], traced.Verbose());
  EXPECT_NE(a["errorVerbose"], "boom 1");
  // Parsing loses the order of keys, so the raw line is searched to show that errorVerbose
  // directly follows error.
  EXPECT_TRUE(lines[0].find(R"("error":"boom 1","errorVerbose":")") != std::string::npos);
  auto bj = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(bj["error"], "quiet");
  EXPECT_FALSE(bj.contains("errorVerbose"));
  auto c = nlohmann::json::parse(lines[2]);
  EXPECT_EQ(c["error"], "boom 1");
  EXPECT_FALSE(c.contains("errorVerbose"));
  auto d = nlohmann::json::parse(lines[3]);
  // The verbose key is built from the field's own key: cause gives causeVerbose.
  EXPECT_EQ(d["cause"], "ctx: quiet");
  EXPECT_EQ(d["causeVerbose"], wrapped.Verbose());
  EXPECT_FALSE(nlohmann::json::parse(lines[4]).contains("error"));
}

TEST(BuildLoggerTest, FileGetsEntriesToo) {
  std::string path = TempPath("append.log");
  std::filesystem::remove(path);
  // With the mask cleared, the file shows the mode it was created with; a mask of 022 would turn
  // 0666 into 0644. The mask belongs to the whole process, so it is put back right after the
  // build.
  mode_t old_mask = ::umask(0);
  Configuration cfg;
  cfg.file = path;
  Built b = Build(cfg);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666);
  EXPECT_EQ(b.config.output_paths, (std::vector<std::string>{"stdout", path}));
  EXPECT_EQ(b.config.error_output_paths, (std::vector<std::string>{"stdout", path}));
  b.logger.Info("first");
  b.logger.Sync();
  // Both outputs must hold the same bytes.
  EXPECT_EQ(ReadFile(path), b.out->Contents());

  // A second logger appends.
  Built again = Build(cfg);
  again.logger.Info("second");
  std::string text = ReadFile(path);
  EXPECT_NE(text.find("\"msg\":\"first\""), std::string::npos);
  EXPECT_NE(text.find("\"msg\":\"second\""), std::string::npos);
  // One newline per entry: the second build neither cut the file short nor added text of its own.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
}

TEST(BuildLoggerTest, UnopenableFileFails) {
  Configuration cfg;
  // Opening creates a missing file but not a missing directory, so this fails with ENOENT.
  cfg.file = "/nonexistent-dir-quorv/x.log";
  auto built = BuildLoggerAndReturnConfig(cfg);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().Message(), "open /nonexistent-dir-quorv/x.log: No such file or directory");
}

TEST(SinkTest, PathsAndFileURLs) {
  std::string path = TempPath("url.log");
  std::filesystem::remove(path);
  // Both URLs name one file, which is opened twice, so a single Write leaves two lines. Append
  // mode puts the second after the first instead of over it.
  auto sink = OpenSinks({"file://" + path, "file://localhost" + path});
  ASSERT_TRUE(sink.has_value()) << sink.error().Message();
  ASSERT_TRUE((*sink)->Write("line\n").has_value());
  EXPECT_EQ(ReadFile(path), "line\nline\n");
  EXPECT_EQ(OpenSinks({"file://server/share/x.log"}).error().Message(),
            "file URLs must be absolute and local: file://server/share/x.log");
  // A single path gives the sink itself without a MultiSink around it, and standard output has one
  // sink per process, so the pointers are equal.
  EXPECT_EQ(OpenSinks({"stdout"}).value(), StdoutSink());
}

TEST(IOCoreTest, FailedWritesAreReportedNotFatal) {
  auto out = std::make_shared<MemorySink>();
  // A sink of its own for errors, since the report could not be read from the output that is
  // failing.
  auto errs = std::make_shared<MemorySink>();
  out->SetFailing(true);
  IOCoreOptions options;
  options.out = out;
  options.error_out = errs;
  auto core = IOCore::New(options);
  ASSERT_TRUE(core.has_value());
  Logger logger(*core);
  logger.Info("lost");
  std::string report = errs->Contents();
  EXPECT_TRUE(report.ends_with(" write error: write memory: sink is failing\n")) << report;
  EXPECT_EQ(report.find(' '), report.rfind(" write error:")) << report;  // one time stamp before it
  EXPECT_FALSE(IOCore::New(IOCoreOptions{}).has_value());
}

TEST(SinkTest, ClosedPipeIsAnErrorNotASignal) {
  // In a child process: standard output becomes a pipe nobody reads. The process's standard output sink tells a
  // pipe from a file when it is made, so the child must not inherit one that an earlier test made while standard
  // output was a file: it runs this test in a process of its own.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Closing the only read end makes the first write fail with EPIPE; the second fails from the
  // state the sink remembers. The child exits with 0 when both fail as expected, 2 when no pipe
  // could be made and 3 otherwise.
  EXPECT_EXIT(
      {
        int fds[2];
        if (::pipe(fds) != 0) std::_Exit(2);
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        auto first = StdoutSink()->Write("x\n");
        auto second = StdoutSink()->Write("y\n");
        bool ok = !first && !second && first.error().Message() == "write /dev/stdout: Broken pipe";
        std::_Exit(ok ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
  // The flag is global to the process, so later tests need the old style back.
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(LoggerTest, FatalWritesFlushesAndExits) {
  std::string path = TempPath("fatal.log");
  std::filesystem::remove(path);
  Configuration cfg;
  cfg.file = path;
  // The logger is built inside the child, whose memory is lost when it ends; the file is what the
  // parent can still read.
  EXPECT_EXIT(
      {
        auto logger = BuildLogger(cfg);
        if (!logger) std::_Exit(2);
        logger->Fatal("cannot start Collector", {String("error", "bad")});
      },
      ::testing::ExitedWithCode(1), "");
  std::string text = ReadFile(path);
  // parse throws on text after the first value, so this also shows that exactly one entry was
  // written.
  auto line = nlohmann::json::parse(text);
  EXPECT_EQ(line["level"], "fatal");
  EXPECT_EQ(line["msg"], "cannot start Collector");
  EXPECT_EQ(line["error"], "bad");
}

TEST(LoggerTest, ConcurrentWritersNeverInterleave) {
  std::string path = TempPath("concurrent.log");
  std::filesystem::remove(path);
  LoggerConfig cfg;
  // All threads log the same message at the same level, so default sampling would count them
  // together and drop most of the 16000 entries.
  cfg.sampling.reset();  // every entry must arrive
  cfg.output_paths = {path};
  cfg.error_output_paths = {path};
  auto logger = NewLogger(cfg);
  ASSERT_TRUE(logger.has_value()) << logger.error().Message();
  constexpr int kThreads = 8, kPerThread = 2000;
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Logger mine = logger->With({Int("thread", t)});
      for (int i = 0; i < kPerThread; ++i) mine.Info("entry", {Int("i", i), String("payload", payload)});
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(path);
  std::string line;
  // next[t] is the i expected from thread t. Lines of different threads may alternate freely; only
  // the order within a thread is fixed.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    int t = j["thread"];
    EXPECT_EQ(j["i"], next[t]++);  // each thread's entries arrive whole and in order
    ++count;
  }
  EXPECT_EQ(count, kThreads * kPerThread);
}

TEST(DefaultLoggerTest, OneJSONLoggerAtInfo) {
  const Logger& a = DefaultLogger();
  // The same object must come back on each call, not an equal copy.
  EXPECT_EQ(&a, &DefaultLogger());
  EXPECT_TRUE(a.Enabled(Level::kInfo));
  EXPECT_FALSE(a.Enabled(Level::kDebug));
  ::testing::internal::CaptureStdout();
  // Durations are written in seconds: 250 ms becomes 0.25.
  a.Info("from the default logger", {Duration("d", std::chrono::milliseconds(250))});
  std::string text = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(text.starts_with(R"({"level":"info","ts":)")) << text;
  EXPECT_TRUE(text.ends_with(R"(,"msg":"from the default logger","d":0.25})"
                             "\n"))
      << text;
  // The default logger writes ts as a number, unlike a logger built from an empty Configuration,
  // which writes text.
  EXPECT_TRUE(nlohmann::json::parse(text)["ts"].is_number_float()) << text;
}

}  // namespace
}  // namespace quorv::log
