#include "retry/commitlog/engine.h"

#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/ident/identifier.h"
#include "base/testutil/eventually.h"
#include "core/instrument/scope/scope.h"
#include "retry/commitlog/files.h"
#include "retry/commitlog/reader.h"
#include "retry/commitlog/testing/fixtures.h"

namespace quorv::retry::commitlog {
namespace {

using testing::TempDir;
using testutil::Eventually;

Options TestOptions(const std::string& dir) {
  return NewOptions()
      .SetFilesystemOptions(NewFilesystemOptions().SetFilePathPrefix(dir))
      .SetFailureStrategy(FailureStrategy::kCallback)
      .SetFailureCallback([](const Error&) { return true; })
      .SetFlushInterval(Duration::zero());
}

Bytes Str(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Error WriteOne(CommitLog& log, int64_t ts, std::string_view payload = "payload") {
  const ident::BytesID id("tenant");
  return log.Write({.UniqueIndex = 100, .ID = &id}, {.TimestampNanos = ts, .Value = 60}, timeunit::Second,
                   Str(payload));
}

std::vector<int64_t> Timestamps(const Options& opts, const std::string& path) {
  Reader r(NewReaderOptions(opts, true));
  std::vector<int64_t> out;
  if (!r.Open(path)) return out;
  while (auto e = r.Read()) out.push_back(e->Datapoint.TimestampNanos);
  return out;
}

TEST(CommitLogTest, WritesBehindLandInTheActiveFileInOrder) {
  TempDir dir;
  const Options opts = TestOptions(dir.path());
  auto log = CommitLog::New(opts);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  auto active = (*log)->ActiveLogs();
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2U);
  EXPECT_EQ((*active)[0].Index, 0);
  EXPECT_EQ((*active)[1].Index, 1);
  // Both files hold their log info on disk from the start.
  EXPECT_EQ(testing::ReadFile((*active)[1].FilePath).size(), 20U);
  for (int64_t ts = 1; ts <= 50; ++ts) ASSERT_FALSE(WriteOne(**log, ts));
  ASSERT_FALSE((*log)->Close());
  std::vector<int64_t> want;
  for (int64_t ts = 1; ts <= 50; ++ts) want.push_back(ts);
  EXPECT_EQ(Timestamps(opts, (*active)[0].FilePath), want);
  EXPECT_FALSE((*log)->Close());
  EXPECT_EQ(WriteOne(**log, 1).Message(), "commit log is closed");
  EXPECT_EQ((*log)->ActiveLogs().error().Message(), "commit log is closed");
}

TEST(CommitLogTest, WriteWaitReturnsOnceItsChunkIsWritten) {
  TempDir dir;
  // No flush task and a 64-byte buffer: the record that does not fit goes out at once, completing its own wait.
  const Options opts = TestOptions(dir.path()).SetStrategy(Strategy::kWriteWait).SetFlushSize(64);
  auto log = CommitLog::New(opts);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  ASSERT_FALSE(WriteOne(**log, 7, std::string(100, 'x')));
  auto active = (*log)->ActiveLogs();
  ASSERT_TRUE(active);
  EXPECT_EQ(Timestamps(opts, (*active)[0].FilePath), std::vector<int64_t>{7});
  ASSERT_FALSE((*log)->Close());
}

TEST(CommitLogTest, WriteWaitIsCompletedByTheFlushTask) {
  TempDir dir;
  const Options opts =
      TestOptions(dir.path()).SetStrategy(Strategy::kWriteWait).SetFlushInterval(std::chrono::milliseconds(5));
  auto log = CommitLog::New(opts);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  ASSERT_FALSE(WriteOne(**log, 1));
  ASSERT_FALSE(WriteOne(**log, 2));
  auto active = (*log)->ActiveLogs();
  ASSERT_TRUE(active);
  // Returned writes are on disk while the log is still open.
  EXPECT_EQ(Timestamps(opts, (*active)[0].FilePath), (std::vector<int64_t>{1, 2}));
  ASSERT_FALSE((*log)->Close());
}

TEST(CommitLogTest, CloseReleasesWaitingWriters) {
  TempDir dir;
  auto [scope, closer] = instrument::scope::NewRootScope({}, std::chrono::hours(1));
  const Options opts = TestOptions(dir.path())
                           .SetStrategy(Strategy::kWriteWait)
                           .SetInstrumentOptions(instrument::NewOptions().SetMetricsScope(scope));
  auto log = CommitLog::New(opts);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  Error got = errors::New("not returned");
  std::thread writer([&] { got = WriteOne(**log, 3); });
  // Written into the buffer by the writer thread, and waiting for a flush that only the close will bring.
  const auto success = scope.SubScope("commitlog").Counter("writes.success");
  ASSERT_TRUE(Eventually([&] { return success.Value() == 1; }));
  auto active = (*log)->ActiveLogs();
  ASSERT_TRUE(active);
  ASSERT_FALSE((*log)->Close());
  writer.join();
  EXPECT_FALSE(got) << got.Message();
  EXPECT_EQ(Timestamps(opts, (*active)[0].FilePath), std::vector<int64_t>{3});
}

TEST(CommitLogTest, WriteWaitNeverReturnsBeforeItsOwnBytesAreInTheFile) {
  TempDir dir;
  auto [scope, closer] = instrument::scope::NewRootScope({}, std::chrono::hours(1));
  // No flush task and a 128-byte buffer: the second record does not fit behind the first, so taking it flushes
  // the first one's chunk, while its own bytes stay buffered.
  const Options opts = TestOptions(dir.path())
                           .SetStrategy(Strategy::kWriteWait)
                           .SetFlushSize(128)
                           .SetInstrumentOptions(instrument::NewOptions().SetMetricsScope(scope));
  auto log = CommitLog::New(opts);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  auto active = (*log)->ActiveLogs();
  ASSERT_TRUE(active);
  const std::string path = (*active)[0].FilePath;
  const auto success = scope.SubScope("commitlog").Counter("writes.success");

  Error first_err = errors::New("not returned");
  std::thread first([&] { first_err = WriteOne(**log, 1, "small"); });
  ASSERT_TRUE(Eventually([&] { return success.Value() == 1; }));

  std::atomic<bool> second_returned{false};
  Error second_err = errors::New("not returned");
  std::vector<int64_t> on_disk_at_return;
  std::thread second([&] {
    second_err = WriteOne(**log, 2, std::string(80, 'y'));
    on_disk_at_return = Timestamps(opts, path);
    second_returned = true;
  });
  first.join();
  EXPECT_FALSE(first_err) << first_err.Message();
  EXPECT_EQ(Timestamps(opts, path), std::vector<int64_t>{1});
  // Only a flush of its own bytes may release the second writer: here the close brings it.
  (void)Eventually([&] { return second_returned.load(); }, std::chrono::milliseconds(300));
  ASSERT_FALSE((*log)->Close());
  second.join();
  EXPECT_FALSE(second_err) << second_err.Message();
  EXPECT_EQ(on_disk_at_return, (std::vector<int64_t>{1, 2}));
}

TEST(CommitLogTest, RotationsSwapToTheFileOpenedAhead) {
  TempDir dir;
  const Options opts = TestOptions(dir.path());
  auto log = CommitLog::New(opts);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  ASSERT_FALSE(WriteOne(**log, 1));
  auto first = (*log)->RotateLogs();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Index, 1);
  auto active = (*log)->ActiveLogs();
  ASSERT_TRUE(active);
  EXPECT_EQ((*active)[0].Index, 1);
  EXPECT_EQ((*active)[1].Index, 2);
  EXPECT_EQ((*active)[1].FilePath, CommitLogFilePath(dir.path(), 2));
  ASSERT_FALSE(WriteOne(**log, 2));
  auto second = (*log)->RotateLogs();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->Index, 2);
  ASSERT_FALSE(WriteOne(**log, 3));
  ASSERT_FALSE((*log)->Close());
  // Each write is in the file that was primary when it came.
  EXPECT_EQ(Timestamps(opts, CommitLogFilePath(dir.path(), 0)), std::vector<int64_t>{1});
  EXPECT_EQ(Timestamps(opts, CommitLogFilePath(dir.path(), 1)), std::vector<int64_t>{2});
  EXPECT_EQ(Timestamps(opts, CommitLogFilePath(dir.path(), 2)), std::vector<int64_t>{3});
  EXPECT_TRUE(Timestamps(opts, CommitLogFilePath(dir.path(), 3)).empty());
}

TEST(CommitLogTest, RetiredFileHoldsEveryEarlierWriteOnceWaitedFor) {
  TempDir dir;
  // Records that span chunks of a 64-byte buffer, the tail of each left buffered until the flush task takes it:
  // every returned write must be in the retired file by the time the wait for it returns.
  const Options opts = TestOptions(dir.path())
                           .SetStrategy(Strategy::kWriteWait)
                           .SetFlushSize(64)
                           .SetFlushInterval(std::chrono::milliseconds(5));
  auto log = CommitLog::New(opts);
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  ASSERT_FALSE(WriteOne(**log, 1, std::string(40, 'a')));
  std::thread second([&] { EXPECT_FALSE(WriteOne(**log, 2, std::string(40, 'b'))); });
  second.join();
  ASSERT_TRUE((*log)->RotateLogs());
  ASSERT_FALSE((*log)->WaitForRetiredFile());
  EXPECT_EQ(Timestamps(opts, CommitLogFilePath(dir.path(), 0)), (std::vector<int64_t>{1, 2}));
  ASSERT_FALSE((*log)->Close());
  EXPECT_EQ((*log)->WaitForRetiredFile().Message(), "commit log is closed");
}

// A file whose writes wait for the test's go-ahead, or fail.
struct GateState {
  absl::Notification entered;
  absl::Notification go;
  std::atomic<bool> gated{false};
  Error write_err;
};

class GateFile final : public File {
 public:
  explicit GateFile(GateState* s) : s_(s) {}
  Error Write(Bytes) override {
    if (s_->gated.load()) {
      if (!s_->entered.HasBeenNotified()) s_->entered.Notify();
      s_->go.WaitForNotification();
    }
    return s_->write_err;
  }
  Error Sync() override { return {}; }
  Error Close() override { return {}; }

 private:
  GateState* s_;
};

WriterFactory GateWriters(GateState* s) {
  return [s](FlushFn fn, const Options& o) {
    return std::make_unique<Writer>(std::move(fn), o, [s](const std::string&, mode_t) -> Result<std::unique_ptr<File>> {
      return std::make_unique<GateFile>(s);
    });
  };
}

TEST(CommitLogTest, BacklogBoundRefusesWritesBeyondIt) {
  TempDir dir;
  GateState gate;
  const Options opts = TestOptions(dir.path()).SetBacklogQueueSize(1).SetBacklogQueueChannelSize(1).SetFlushSize(16);
  auto log = CommitLog::New(opts, GateWriters(&gate));
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  gate.gated = true;
  // The first write is taken and held inside its chunk write: it still counts as queued.
  ASSERT_FALSE(WriteOne(**log, 1));
  gate.entered.WaitForNotification();
  EXPECT_EQ(WriteOne(**log, 2).Message(), "commit log queue is full");
  EXPECT_EQ((*log)->QueueLength(), 1);
  gate.go.Notify();
  ASSERT_TRUE(Eventually([&] { return (*log)->QueueLength() == 0; }));
  EXPECT_FALSE(WriteOne(**log, 3));
  ASSERT_FALSE((*log)->Close());
}

TEST(CommitLogTest, FlushFailureReachesWaitingWritersAndIsCounted) {
  TempDir dir;
  GateState gate;
  auto [scope, closer] = instrument::scope::NewRootScope({}, std::chrono::hours(1));
  std::atomic<int> failures{0};
  const Options opts = TestOptions(dir.path())
                           .SetStrategy(Strategy::kWriteWait)
                           .SetFlushSize(16)
                           .SetInstrumentOptions(instrument::NewOptions().SetMetricsScope(scope))
                           .SetFailureCallback([&](const Error&) {
                             ++failures;
                             return true;
                           });
  auto log = CommitLog::New(opts, GateWriters(&gate));
  ASSERT_TRUE(log);
  ASSERT_FALSE((*log)->Open());
  gate.write_err = errors::New("disk full");
  EXPECT_EQ(WriteOne(**log, 1).Message(), "disk full");
  // The failed file refuses what follows, and the refusal reaches its writer at once: it neither waits for a
  // flush that cannot come nor hears of a later flush's success.
  EXPECT_EQ(WriteOne(**log, 2).Message(), "disk full");
  const auto metrics = scope.SubScope("commitlog");
  EXPECT_EQ(metrics.Counter("writes.flush-errors").Value(), 1);
  EXPECT_GE(metrics.Counter("writes.errors").Value(), 1);
  EXPECT_GE(failures.load(), 1);
  (void)(*log)->Close();
}

TEST(CommitLogTest, InvalidOptionsAreRefused) {
  auto log = CommitLog::New(NewOptions().SetReadConcurrency(0));
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().Message(), "invalid commit log options: read concurrency must be a positive integer");
  CallbackResult r{.eventType = EventType::kWrite};
  EXPECT_EQ(ActiveLogsCallbackResult(r).error().Message(), "wrong event type: expected 2 but got 0");
  EXPECT_EQ(RotateLogsResult(r).error().Message(), "wrong event type: expected 3 but got 0");
}

}  // namespace
}  // namespace quorv::retry::commitlog
