/*
 * Runs the replay worker over commit-log files written to a temporary directory and checks what it
 * sends, counts and queues for deletion. The fixture wires one worker to fake tenant and meta
 * clients, a fake clock, captured logs and a deletion queue, and shares these with the worker's
 * config, which is how a test sees the effects. Each test calls the worker's pass methods directly
 * and never its Start, so the work is done when the call returns and nothing has to be waited for.
 */
#include "retry/replay_consumer.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/cache/testing/fake_clock.h"
#include "base/metrics/testing/fake_scope.h"
#include "base/proto/buffer.h"
#include "core/instrument/testing/capturing_logger.h"
#include "retry/buffer_record.h"
#include "retry/commitlog/engine.h"
#include "retry/commitlog/testing/fixtures.h"
#include "retry/testing/fake_metrics_client.h"

namespace quorv::retry {
namespace {

using std::chrono::seconds;

// Borrows the characters without copying, so the string behind the view must live as long as the
// span is read.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

class ReplayConsumerTest : public ::testing::Test {
 protected:
  // The body runs after the member initializers, so the queues, fakes and directory declared
  // further down exist by the time the config takes them.
  ReplayConsumerTest() {
    opts_ = commitlog::NewOptions()
                .SetFilesystemOptions(commitlog::NewFilesystemOptions().SetFilePathPrefix(dir_.path()))
                .SetFlushInterval(std::chrono::nanoseconds(0));
    // There is no rate limiter, and no test here advances the clock, so replay is not held to a
    // rate.
    worker_ = std::make_shared<CommitFileWorker>(CommitFileWorker::Config{
        .file_work = work_,
        .clock = clock_.Fn(),
        .logger = log::Logger(logs_),
        .delete_files = deletes_,
        .metrics_client = tenant_,
        .meta_metrics_client = meta_,
        .create_reader = [this](const std::string& path) -> Result<std::unique_ptr<commitlog::Reader>> {
          auto r = std::make_unique<commitlog::Reader>(commitlog::NewReaderOptions(opts_, true));
          // The failure to open comes back as the pass's error; the test with the missing file
          // depends on it.
          if (auto opened = r->Open(path); !opened) return Fail(opened.error());
          return r;
        },
        .scope = scope_,
        .rate_limiter = nullptr,
    });
  }

  // A closed file holding the records, as a rotation leaves it.
  std::string WriteFile(const std::vector<BufferRecord>& records) {
    auto log = commitlog::CommitLog::New(opts_);
    EXPECT_TRUE(log);
    EXPECT_FALSE((*log)->Open());
    for (const auto& r : records) {
      // The null record goes in without an annotation, as a rotation writes it.
      EXPECT_FALSE(&r == &NullRecord() ? (*log)->Write(r.Series(), r.Datapoint(), timeunit::Second, std::nullopt)
                                       : WriteBufferRecord(**log, r));
    }
    // The path is read while the log is still open, from the first active log, the same entry a
    // rotation takes as the file to retire.
    auto active = (*log)->ActiveLogs();
    EXPECT_TRUE(active);
    EXPECT_FALSE((*log)->Close());
    return (*active)[0].FilePath;
  }

  // Ten seconds old with ninety to live, so eighty are left: enough age to show that it is
  // subtracted, and far from expiry.
  BufferRecord Live(std::string_view data, bool meta = false,
                    std::optional<std::span<const uint8_t>> metadata = std::nullopt) {
    return NewBufferRecord(clock_.Now() - seconds(10), seconds(90),
                           ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING, Bytes(data), meta,
                           metadata);
  }

  // Comparing the whole list also catches a record sent twice or out of order.
  std::vector<std::string> Sent(const testing::FakeMetricsClient& c) {
    std::vector<std::string> out;
    for (const auto& call : c.Calls()) out.push_back(call.data);
    return out;
  }

  commitlog::testing::TempDir dir_;
  commitlog::Options opts_;
  // Must stay above the clients, whose initializers call clock_.Fn(): members are built in order
  // of declaration.
  cache::testing::FakeClock clock_;
  std::shared_ptr<metrics::testing::FakeScope> scope_ = std::make_shared<metrics::testing::FakeScope>();
  std::shared_ptr<instrument::testing::CapturingCore> logs_ = std::make_shared<instrument::testing::CapturingCore>();
  std::shared_ptr<testing::FakeMetricsClient> tenant_ = std::make_shared<testing::FakeMetricsClient>(clock_.Fn());
  std::shared_ptr<testing::FakeMetricsClient> meta_ = std::make_shared<testing::FakeMetricsClient>(clock_.Fn());
  // Needed by the config only; no test puts a file in it.
  std::shared_ptr<FileQueue> work_ = std::make_shared<FileQueue>(100);
  std::shared_ptr<FileQueue> deletes_ = std::make_shared<FileQueue>(100);
  // Declared last and so destroyed first, before the directory, options and clock that its
  // callbacks use.
  std::shared_ptr<CommitFileWorker> worker_;
};

// The batch count is three for four records because a rotation writes its null record past the
// size tracker.
TEST_F(ReplayConsumerTest, NullRecordMakesEveryPassRunAndEachEntryGoesOnce) {
  const std::string path = WriteFile({NullRecord(), Live("a"), Live("b", true), Live("c")});
  ASSERT_FALSE(worker_->ProcessUntilFinished(core::Context(), {.filename = path, .size = 3, .batch_count = 3}));
  EXPECT_EQ(Sent(*tenant_), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(Sent(*meta_), (std::vector<std::string>{"b"}));
  for (const auto& c : tenant_->Calls()) {
    // Ten seconds of its ninety are gone.
    EXPECT_EQ(c.ttl, seconds(90));
    // The time to live is passed on whole while the deadline carries the rest, 90 - 10 = 80
    // seconds, with five seconds of room below.
    EXPECT_GT(c.deadline_in, seconds(75));
    EXPECT_LE(c.deadline_in, seconds(80));
  }
  // Both destinations share this counter: two tenant sends and one meta send.
  EXPECT_EQ(scope_->CounterValue("retry_buffer.resent_batches"), 3);
  EXPECT_EQ(scope_->CounterValue("retry_buffer.timedout_batches"), 0);
  auto deleted = deletes_->TryReceive();
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->filename, path);
}

// Starting at 2 skips a and b and sends c, yet the count is 3: it is a position in the file, not a
// number of sends.
TEST_F(ReplayConsumerTest, ALaterPassReplaysOnlyWhatTheFirstDidNotReach) {
  const std::string path = WriteFile({Live("a"), Live("b"), Live("c")});
  auto p = worker_->HandleCommitFile(core::Context(), path, 2);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.count, 3);
  EXPECT_EQ(Sent(*tenant_), std::vector<std::string>{"c"});
}

// Each of the five passes ends after sixteen failed reads in a row, so the invalid counter reaches
// 5 * 16 = 80, while a and b are sent only once.
TEST_F(ReplayConsumerTest, DamagedTailIsCountedAndTheGoodEntriesStillGo) {
  const std::string path = WriteFile({Live("a"), Live("b")});
  auto bytes = commitlog::testing::ReadFile(path);
  // A chunk whose header checksum does not match, and some bytes of nothing at all.
  auto bad = commitlog::testing::Chunk(Bytes("garbage record"));
  // Flipping all bits changes the byte whatever its value was.
  bad[4] ^= 0xff;
  bytes.insert(bytes.end(), bad.begin(), bad.end());
  bytes.insert(bytes.end(), 40, 0x7f);
  commitlog::testing::WriteFile(path, bytes);

  (void)worker_->ProcessUntilFinished(core::Context(), {.filename = path, .size = 2, .batch_count = 2});
  EXPECT_EQ(Sent(*tenant_), (std::vector<std::string>{"a", "b"}));
  // The reader stays stuck on the bad header: each pass gives up after its bound, and the file still goes.
  EXPECT_EQ(scope_->CounterValue("retry_buffer.invalid_batches"), kMaxPassesPerFile * kMaxConsecutiveReadFailures);
  EXPECT_TRUE(deletes_->TryReceive());
}

// Nothing creates this path, so every pass fails at the reader. The file is queued all the same,
// which lets the size tracked for it be released.
TEST_F(ReplayConsumerTest, FileThatCannotBeOpenedIsTriedFiveTimesThenDeleted) {
  const std::string path = dir_.path() + "/commitlogs/commitlog-0-9.db";
  EXPECT_TRUE(worker_->ProcessUntilFinished(core::Context(), {.filename = path, .size = 1, .batch_count = 1}));
  int warned = 0;
  for (const auto& e : logs_->Entries()) warned += e.message == "failed to handle retry log file" ? 1 : 0;
  EXPECT_EQ(warned, kMaxPassesPerFile);
  EXPECT_TRUE(deletes_->TryReceive());
}

// The deletion queue is not tied to the context here and stays open. In the running buffer, ending
// the context closes both queues.
TEST_F(ReplayConsumerTest, EndedContextStopsThePassAndTheFileIsStillQueued) {
  const std::string path = WriteFile({Live("a"), Live("b")});
  const core::Context ctx;
  ctx.Cancel();
  (void)worker_->ProcessUntilFinished(ctx, {.filename = path, .size = 2, .batch_count = 2});
  EXPECT_EQ(tenant_->NumCalls(), 0U);
  EXPECT_TRUE(deletes_->TryReceive());
}

TEST_F(ReplayConsumerTest, EntriesAreResentWithTheMetadataTheyWereFirstSentWith) {
  wire::metricsingesterpb::MetricsPayload_Metadata pushed;
  pushed.common_labels = {{"job", "replay/job"}, {"instance", "i1"}};
  // The same instant in two forms: 1704067200 seconds and 5,000,000 nanoseconds are 1704067200005
  // milliseconds.
  pushed.unset_timestamp_default = wire::Timestamp{.seconds = 1704067200, .nanos = 5000000};
  pushed.default_unix_timestamp_millis = 1704067200005;
  proto::Buffer pushed_bytes;
  pushed.MarshalTo(pushed_bytes);
  // Framed well but no metadata message: field 1 claims more bytes than follow.
  const std::string broken = "\x0a\x09";

  const std::string path = WriteFile({Live("pushed", false, pushed_bytes.Bytes()), Live("plain"),
                                      Live("broken", false, Bytes(broken)), Live("empty", true, Bytes(""))});
  ASSERT_FALSE(worker_->ProcessUntilFinished(core::Context(), {.filename = path, .size = 4, .batch_count = 4}));

  const auto tenant = tenant_->Calls();
  ASSERT_EQ(tenant.size(), 2U);
  EXPECT_EQ(tenant[0].data, "pushed");
  EXPECT_EQ(tenant[0].metadata, pushed);
  EXPECT_EQ(tenant[1].data, "plain");
  EXPECT_FALSE(tenant[1].metadata);
  const auto meta = meta_->Calls();
  ASSERT_EQ(meta.size(), 1U);
  EXPECT_EQ(meta[0].data, "empty");
  // Present but empty, as it was sent: not the same as none.
  EXPECT_EQ(meta[0].metadata, wire::metricsingesterpb::MetricsPayload_Metadata{});
  // The record with undecodable metadata is counted here instead of being sent without it, so four
  // records give one invalid and three resent.
  EXPECT_EQ(scope_->CounterValue("retry_buffer.invalid_batches"), 1);
  EXPECT_EQ(scope_->CounterValue("retry_buffer.resent_batches"), 3);
}

}  // namespace
}  // namespace quorv::retry
