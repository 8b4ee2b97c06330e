#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/cache/testing/fake_clock.h"
#include "base/metrics/testing/fake_scope.h"
#include "base/proto/buffer.h"
#include "base/testutil/eventually.h"
#include "core/instrument/testing/capturing_logger.h"
#include "retry/buffer.h"
#include "retry/commitlog/files.h"
#include "retry/commitlog/testing/fixtures.h"
#include "retry/testing/fake_metrics_client.h"

namespace quorv::retry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeMetricsClient;
using testutil::Eventually;

constexpr auto kZstd = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING;
constexpr auto kSnappy = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

int CountMessages(const instrument::testing::CapturingCore& logs, std::string_view msg) {
  int n = 0;
  for (const auto& e : logs.Entries()) n += e.message == msg ? 1 : 0;
  return n;
}

class RetryBufferTest : public ::testing::Test {
 protected:
  MetricsBufferOptions Options() {
    return {.clock = clock_.Fn(),
            .directory = dir_.path(),
            .logger = log::Logger(logs_),
            .max_size_in_bytes = 1 << 20,
            .scope = scope_,
            .default_ttl = seconds(90),
            .max_batches_per_second = 0,
            .error_callback = [](const Error&) { return true; },
            .disable_reader = false,
            .flush_interval = milliseconds(5)};
  }

  std::unique_ptr<MetricsRetryBuffer> OpenBuffer(MetricsBufferOptions opts) {
    auto b = NewMetricsRetryBuffer(std::move(opts));
    EXPECT_TRUE(b) << b.error().Message();
    if (!b) return nullptr;
    auto w = (*b)->GetWriter();
    EXPECT_TRUE(w);
    writer_ = *w;
    EXPECT_FALSE((*b)->Open(tenant_, meta_));
    return std::move(*b);
  }

  Error Write(std::string_view data, MetricsEncoding enc = kZstd, std::chrono::nanoseconds ttl = std::chrono::hours(1),
              bool meta = false, std::chrono::nanoseconds age = {}) {
    return writer_->Write(NewBufferRecord(clock_.Now() - age, ttl, enc, Bytes(data), meta));
  }

  // Moves the buffer's clock on in small steps (a rotation every hundred) until cond holds.
  template <class Cond>
  bool AdvanceUntil(Cond&& cond) {
    return Eventually([&] {
      if (cond()) return true;
      clock_.Advance(milliseconds(20));
      return false;
    });
  }

  std::string File(int64_t index) const { return commitlog::CommitLogFilePath(dir_.path(), index); }
  bool Exists(int64_t index) const { return std::filesystem::exists(File(index)); }
  int64_t Counter(const std::string& name) const { return scope_->CounterValue(name); }
  double Gauge(const std::string& name) const { return scope_->GaugeValue(name); }

  commitlog::testing::TempDir dir_;
  cache::testing::FakeClock clock_;
  std::shared_ptr<metrics::testing::FakeScope> scope_ = std::make_shared<metrics::testing::FakeScope>();
  std::shared_ptr<instrument::testing::CapturingCore> logs_ = std::make_shared<instrument::testing::CapturingCore>();
  std::shared_ptr<FakeMetricsClient> tenant_ = std::make_shared<FakeMetricsClient>(clock_.Fn());
  std::shared_ptr<FakeMetricsClient> meta_ = std::make_shared<FakeMetricsClient>(clock_.Fn());
  std::shared_ptr<MetricsBufferWriter> writer_;
};

TEST_F(RetryBufferTest, OptionsAreCheckedInOrderBeforeTheDiskIsTouched) {
  struct Case {
    std::function<void(MetricsBufferOptions&)> change;
    const char* want;
  };
  const Case cases[] = {
      {[](auto& o) {
         o.directory.clear();
         o.clock = nullptr;
       },
       "directory not set"},
      {[](auto& o) { o.error_callback = nullptr; }, "error callback not set"},
      {[](auto& o) { o.clock = nullptr; }, "time source not set"},
      {[](auto& o) { o.max_size_in_bytes = 0; }, "max error buffer size not set"},
      {[](auto& o) { o.scope = nullptr; }, "metrics scope not set"},
      {[](auto& o) { o.default_ttl = seconds(0); }, "default ttl for retry buffer must be > 0"},
      {[](auto& o) { o.default_ttl = seconds(-1); }, "default ttl for retry buffer must be > 0"},
  };
  std::filesystem::create_directories(commitlog::CommitLogsDir(dir_.path()));
  const std::string left = File(3);
  commitlog::testing::WriteFile(left, Bytes("left over"));
  for (const Case& c : cases) {
    MetricsBufferOptions o = Options();
    c.change(o);
    auto b = NewMetricsRetryBuffer(o);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Message(), c.want);
  }
  EXPECT_TRUE(std::filesystem::exists(left));
}

TEST_F(RetryBufferTest, ConstructionEmptiesTheDirectoryAndARunStartsAtFileZero) {
  std::filesystem::create_directories(commitlog::CommitLogsDir(dir_.path()));
  commitlog::testing::WriteFile(File(7), Bytes("an earlier run"));
  auto b = NewMetricsRetryBuffer(Options());
  ASSERT_TRUE(b);
  EXPECT_FALSE(std::filesystem::exists(commitlog::CommitLogsDir(dir_.path())));
  ASSERT_FALSE((*b)->Open(tenant_, meta_));
  EXPECT_TRUE(Exists(0));
  EXPECT_TRUE(Exists(1));
  EXPECT_FALSE(Exists(7));
  EXPECT_EQ(CountMessages(*logs_, "writing commit log files"), 1);
  // The spool holds tenants' payloads: only the collector's user may list or read it.
  const auto mode = [](const std::string& path) {
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  EXPECT_EQ(mode(commitlog::CommitLogsDir(dir_.path())), perms::owner_all);
  EXPECT_EQ(mode(File(0)), perms::owner_read | perms::owner_write);
  EXPECT_EQ(mode(File(1)), perms::owner_read | perms::owner_write);
  ASSERT_FALSE((*b)->Close());
}

TEST_F(RetryBufferTest, ADiskFailureStopsTheSpoolAndTheProcessGoesOn) {
  // The callback is wired as the metrics backend wires it: the failure stops the buffer and counts as handled.
  std::atomic<MetricsRetryBuffer*> holder{nullptr};
  std::atomic<int> failures{0};
  MetricsBufferOptions o = Options();
  o.disable_reader = true;
  o.error_callback = [&](const Error& err) {
    ++failures;
    if (MetricsRetryBuffer* b = holder.load()) b->Stop(err);
    return true;
  };
  auto b = OpenBuffer(o);
  ASSERT_TRUE(b);
  holder = b.get();
  ASSERT_FALSE(Write("before the failure"));
  EXPECT_EQ(Gauge("retry_buffer_stopped"), 0);

  // The directory turns into a file: the next file of a rotation cannot be created (even for root, who ignores
  // permission bits).
  const std::string logs = commitlog::CommitLogsDir(dir_.path());
  std::filesystem::rename(logs, dir_.path() + "/moved");
  commitlog::testing::WriteFile(logs, Bytes("not a directory"));
  ASSERT_TRUE(AdvanceUntil([&] { return Gauge("retry_buffer_stopped") == 1; }));
  EXPECT_GE(failures.load(), 1);
  EXPECT_GE(CountMessages(*logs_, "stopping ingestion buffering due to a fatal error"), 1);

  // The stopped spool refuses records without failing their senders, and counts them as dropped.
  const int64_t dropped = Counter("retry_buffer_dropped_count");
  ASSERT_FALSE(Write("after the failure"));
  EXPECT_EQ(Counter("retry_buffer_dropped_count"), dropped + 1);
  (void)b->Close();
  holder = nullptr;
}

TEST_F(RetryBufferTest, RecordsAreReplayedThroughTheirDestinationsClientAndTheFileDeleted) {
  auto b = OpenBuffer(Options());
  const auto sent_at = clock_.Now();
  ASSERT_FALSE(Write("tenant-1", kZstd, std::chrono::hours(1)));
  ASSERT_FALSE(Write("meta-1", kSnappy, seconds(0), true));  // no time-to-live of its own: the default
  ASSERT_TRUE(AdvanceUntil([&] { return tenant_->NumCalls() == 1 && meta_->NumCalls() == 1; }));

  const auto t = tenant_->Calls()[0];
  EXPECT_EQ(t.data, "tenant-1");
  EXPECT_EQ(t.encoding, kZstd);
  EXPECT_EQ(t.first_send_time, sent_at);
  EXPECT_EQ(t.ttl, std::chrono::hours(1));
  EXPECT_TRUE(t.has_deadline);
  EXPECT_GT(t.deadline_in, std::chrono::nanoseconds(0));
  EXPECT_LE(t.deadline_in, std::chrono::hours(1));
  const auto m = meta_->Calls()[0];
  EXPECT_EQ(m.data, "meta-1");
  EXPECT_EQ(m.encoding, kSnappy);
  EXPECT_EQ(m.ttl, seconds(90));

  // The first file of a run holds no null record: one pass finds both, and the file goes.
  ASSERT_TRUE(AdvanceUntil([&] { return !Exists(0); }));
  ASSERT_TRUE(AdvanceUntil([&] { return Gauge("retry_buffer_length") == 0 && Gauge("retry_buffer_bytes") == 0; }));

  // Later files start with a null record, so every pass over them comes up one short and all five run: each
  // live entry must still go out exactly once.
  for (const char* d : {"tenant-2", "tenant-3", "tenant-4"}) ASSERT_FALSE(Write(d));
  ASSERT_TRUE(AdvanceUntil([&] { return !Exists(1); }));
  std::vector<std::string> sent;
  for (const auto& c : tenant_->Calls()) sent.push_back(c.data);
  EXPECT_EQ(sent, (std::vector<std::string>{"tenant-1", "tenant-2", "tenant-3", "tenant-4"}));
  EXPECT_EQ(meta_->NumCalls(), 1U);
  EXPECT_EQ(Counter("retry_buffer.resent_batches"), 5);
  EXPECT_EQ(Counter("retry_buffer.timedout_batches"), 0);
  EXPECT_EQ(Counter("retry_buffer.invalid_batches"), 0);
  EXPECT_EQ(CountMessages(*logs_, "processing retry log file finished"), 1 + 5);

  // Ticks without writes rotate nothing: the current file stays.
  const auto until = clock_.Now() + seconds(10);
  ASSERT_TRUE(AdvanceUntil([&] { return clock_.Now() >= until; }));
  EXPECT_TRUE(Exists(2));
  EXPECT_EQ(tenant_->NumCalls(), 4U);
  ASSERT_FALSE(b->Close());
}

TEST_F(RetryBufferTest, ExpiredAndUnknownEntriesAreCountedAndNotSent) {
  auto b = OpenBuffer(Options());
  ASSERT_FALSE(Write("too old", kZstd, seconds(90), false, seconds(100)));
  ASSERT_FALSE(Write("unnamed", static_cast<MetricsEncoding>(7)));
  ASSERT_FALSE(Write("alive"));
  ASSERT_TRUE(AdvanceUntil([&] { return !Exists(0); }));
  ASSERT_EQ(tenant_->NumCalls(), 1U);
  EXPECT_EQ(tenant_->Calls()[0].data, "alive");
  EXPECT_EQ(Counter("retry_buffer.timedout_batches"), 1);
  EXPECT_EQ(Counter("retry_buffer.invalid_batches"), 1);
  EXPECT_EQ(Counter("retry_buffer.resent_batches"), 1);
  ASSERT_FALSE(b->Close());
}

TEST_F(RetryBufferTest, FullOrStoppedBufferDropsRecordsWithoutError) {
  MetricsBufferOptions o = Options();
  o.max_size_in_bytes = 1000;
  o.disable_reader = true;
  auto b = OpenBuffer(o);
  EXPECT_EQ(Gauge("retry_buffer_max_size"), 1000);
  EXPECT_EQ(Gauge("retry_buffer_stopped"), 0);
  ASSERT_FALSE(Write(std::string(600, 'a')));
  ASSERT_FALSE(Write(std::string(400, 'b')));  // 1,000 is not below the limit
  EXPECT_EQ(Counter("retry_buffer_dropped_count"), 1);
  ASSERT_FALSE(Write(std::string(399, 'c')));
  EXPECT_EQ(Counter("retry_buffer_dropped_count"), 1);
  const auto size = std::filesystem::file_size(File(0));

  b->Stop(errors::New("disk on fire"));
  EXPECT_EQ(Gauge("retry_buffer_stopped"), 1);
  // Refused records are lost: they are counted as dropped, like those beyond the size limit.
  ASSERT_FALSE(Write("after stop"));
  ASSERT_FALSE(Write(std::string(2000, 'd')));
  EXPECT_EQ(Counter("retry_buffer_dropped_count"), 3);
  EXPECT_EQ(std::filesystem::file_size(File(0)), size);
  EXPECT_EQ(CountMessages(*logs_, "stopping ingestion buffering due to a fatal error"), 1);

  // A second open only resets the gauges.
  ASSERT_FALSE(b->Open(tenant_, meta_));
  EXPECT_EQ(Gauge("retry_buffer_stopped"), 0);
  ASSERT_FALSE(b->Close());
  EXPECT_EQ(CountMessages(*logs_, "starting retry buffer consumers"), 0);
}

TEST_F(RetryBufferTest, MetadataIsReplayedWithItsPayloadAndCountsTowardsTheLimit) {
  MetricsBufferOptions o = Options();
  o.max_size_in_bytes = 1000;
  auto b = OpenBuffer(o);
  wire::metricsingesterpb::MetricsPayload_Metadata pushed;
  pushed.common_labels = {{"job", "replay/job"}, {"instance", std::string(300, 'i')}};
  pushed.default_unix_timestamp_millis = 1704067200005;
  proto::Buffer md;
  pushed.MarshalTo(md);
  ASSERT_GT(md.Len(), 300U);
  const std::string data(600, 'p');
  auto record = [&](std::string_view d) {
    return NewBufferRecord(clock_.Now(), std::chrono::hours(1), kZstd, Bytes(d), false, md.Bytes());
  };
  ASSERT_FALSE(writer_->Write(record(data)));
  // The data alone would fit beside the first record; with its metadata it does not.
  ASSERT_FALSE(writer_->Write(record(std::string(100, 'q'))));
  EXPECT_EQ(Counter("retry_buffer_dropped_count"), 1);

  ASSERT_TRUE(AdvanceUntil([&] { return tenant_->NumCalls() == 1; }));
  const auto c = tenant_->Calls()[0];
  EXPECT_EQ(c.data, data);
  EXPECT_EQ(c.metadata, pushed);
  ASSERT_TRUE(AdvanceUntil([&] { return Gauge("retry_buffer_bytes") == 0 && !Exists(0); }));
  ASSERT_FALSE(b->Close());
}

TEST_F(RetryBufferTest, SecondOpenStartsNothing) {
  auto b = OpenBuffer(Options());
  ASSERT_FALSE(b->Open(tenant_, meta_));
  EXPECT_EQ(CountMessages(*logs_, "starting retry buffer consumers"), 1);
  ASSERT_FALSE(b->Close());
  ASSERT_FALSE(b->Close());
}

TEST_F(RetryBufferTest, ReplayKeepsToTheRate) {
  MetricsBufferOptions o = Options();
  o.max_batches_per_second = 1;
  auto b = OpenBuffer(o);
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(Write("entry-" + std::to_string(i)));
  ASSERT_TRUE(AdvanceUntil([&] { return tenant_->NumCalls() == 30; }));
  const auto calls = tenant_->Calls();
  // The limiter has been idle since the buffer opened: its slack lets the first eleven through at once, and the
  // other nineteen take a slot a second apart each. Sleepers wake a little late on a clock that moves this fast,
  // so only the whole span is held to the rate.
  EXPECT_GE(calls.back().at - calls[10].at, seconds(16));
  ASSERT_FALSE(b->Close());
}

TEST_F(RetryBufferTest, CloseEndsConsumersThatWaitOnTheirContext) {
  auto blocked = std::make_shared<FakeMetricsClient>(clock_.Fn(), [](const core::Context& ctx) {
    while (!ctx.Done()) std::this_thread::sleep_for(milliseconds(1));
    return ctx.Err();
  });
  tenant_ = blocked;
  auto b = OpenBuffer(Options());
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Write("pending"));
  ASSERT_TRUE(AdvanceUntil([&] { return blocked->NumCalls() == 1; }));
  ASSERT_FALSE(b->Close());
  EXPECT_EQ(blocked->NumCalls(), 1U);
  const Error after = Write("after close");
  EXPECT_NE(after.Message().find("commit log is closed"), std::string::npos) << after.Message();
}

TEST_F(RetryBufferTest, CloseStopsWaitingForAStuckConsumer) {
  auto release = std::make_shared<absl::Notification>();
  auto stuck = std::make_shared<FakeMetricsClient>(clock_.Fn(), [release](const core::Context&) {
    release->WaitForNotification();
    return Error{};
  });
  tenant_ = stuck;
  auto b = OpenBuffer(Options());
  ASSERT_FALSE(Write("stuck"));
  ASSERT_TRUE(AdvanceUntil([&] { return stuck->NumCalls() == 1; }));
  ASSERT_FALSE(b->Close());  // gives up on the consumer after its bounded wait
  b.reset();
  release->Notify();
  // The consumer finishes on its own; with the deletion queue gone it removes the file itself.
  EXPECT_TRUE(Eventually([&] { return !Exists(0); }));
}

}  // namespace
}  // namespace quorv::retry
