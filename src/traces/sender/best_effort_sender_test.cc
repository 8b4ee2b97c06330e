/*
 * Tests the best-effort sender, and how its settings are resolved, compared and held. The sender
 * tests share a fixture whose fake ingest holds each call until the test finishes it, so a test
 * decides how long workers stay busy and when the queue fills. Calls are handled on a loop thread,
 * so tests wait for a call or a counter before they check results. The sender's own waits use a
 * stepping clock unless a test passes the real one, while call deadlines run in real time.
 */
#include "traces/sender/best_effort_sender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/instrument/testing/capturing_logger.h"
#include "core/instrument/testing/capturing_reporter.h"
#include "traces/sender/config_source.h"
#include "traces/sender/testing/fakes.h"

namespace quorv::traces::sender {
namespace {

using testing::Eventually;
using testing::HeldIngest;
using testing::LoopThread;
using testing::SteppingClock;

// The tag named id tells batches apart, and IDOf reads it back. An empty tag adds nothing, and
// IDOf then gives an empty string.
BatchPtr BatchOf(size_t spans, std::string tag = "") {
  auto b = std::make_shared<Batch>();
  b->spans.resize(spans);
  if (!tag.empty()) b->tags.push_back(wire::slimspan::StringTag("id", tag));
  return b;
}

std::string IDOf(const BatchPtr& b) { return b->tags.empty() ? "" : b->tags[0].string_value(); }

TEST(ResolveTest, BackendValuesOrDefaults) {
  struct Case {
    const char* name;
    SpanBatchSenderConfig cfg;
    ResolvedParams want;
  };
  float nan = std::numeric_limits<float>::quiet_NaN();
  // Config values come in this order: deadline in seconds, queue length, workers, gzip, message
  // size, retries. Zero, negative and NaN values fall back to the defaults. 0.0004 s doesn't: it
  // is positive, so it is kept and cut from 0.4 ms to 0 ms.
  const std::vector<Case> cases = {
      {"nothing from the backend", {}, {std::chrono::seconds(10), 1000, 1000, 4194304}},
      {"all set", {2.5F, 2, 3, false, 100, 0}, {std::chrono::milliseconds(2500), 2, 3, 100}},
      {"deadline below a millisecond",
       {0.0004F, 0, 0, false, 0, 0},
       {std::chrono::milliseconds(0), 1000, 1000, 4194304}},
      {"negative and NaN", {nan, -1, -5, true, -7, 3}, {std::chrono::seconds(10), 1000, 1000, 4194304}},
      {"negative deadline", {-1.0F, 1, 1, false, 1, 0}, {std::chrono::seconds(10), 1, 1, 1}},
  };
  for (const Case& c : cases) {
    ResolvedParams got = Resolve(c.cfg);
    EXPECT_EQ(got.send_timeout, c.want.send_timeout) << c.name;
    EXPECT_EQ(got.max_queue_length, c.want.max_queue_length) << c.name;
    EXPECT_EQ(got.worker_pool_size, c.want.worker_pool_size) << c.name;
    EXPECT_EQ(got.send_message_max_size_bytes, c.want.send_message_max_size_bytes) << c.name;
  }
}

TEST(SameParamsTest, EveryFieldCountsAndNaNNeverEquals) {
  SpanBatchSenderConfig base{1.5F, 2, 3, false, 4, 5};
  EXPECT_TRUE(SameParams(base, base));
  // Edits one field of a copy of base, so a false result can come from that field alone.
  auto changed = [&](auto edit) {
    SpanBatchSenderConfig c = base;
    edit(c);
    return SameParams(base, c);
  };
  EXPECT_FALSE(changed([](auto& c) { c.use_gzip_compression = true; }));
  EXPECT_FALSE(changed([](auto& c) { c.send_max_retries = 9; }));
  EXPECT_FALSE(changed([](auto& c) { c.client_deadline_seconds = 1.25F; }));
  SpanBatchSenderConfig n{std::numeric_limits<float>::quiet_NaN(), 0, 0, false, 0, 0};
  EXPECT_FALSE(SameParams(n, n));
}

TEST(ConfigSourceTest, HoldsTheReferenceAndReadsNullAsZero) {
  ConfigSource source;
  EXPECT_EQ(source.Get(), SpanBatchSenderConfig{});
  auto cfg = std::make_shared<const SpanBatchSenderConfig>(SpanBatchSenderConfig{2.5F, 7, 0, false, 0, 0});
  source.Set(cfg);
  EXPECT_EQ(source.Get(), *cfg);
  wire::slimspan::CollectorConfig without;
  // Follows a non-zero config, so reading zero afterwards proves that missing settings replace the
  // old ones.
  source.SetFromConfig(&without);
  EXPECT_EQ(source.Get(), SpanBatchSenderConfig{});
  wire::slimspan::CollectorConfig with;
  with.span_batch_sender_config = SpanBatchSenderConfig{0, 3, 0, false, 0, 0};
  source.SetFromConfig(&with);
  EXPECT_EQ(source.Get().max_queue_length, 3);
  source.SetFromConfig(nullptr);
  EXPECT_EQ(source.Get(), SpanBatchSenderConfig{});
}

// Connects a sender to fakes for backend, clock, log and metrics. Each test keeps its sender as a
// local, so the sender is destroyed before the members here.
class BestEffortTest : public ::testing::Test {
 protected:
  BestEffortTest() {
    auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter_}, instrument::scope::Duration::zero());
    scope_ = root;
    closer_ = closer;
  }
  ~BestEffortTest() override { (void)closer_(); }

  // Zero fields in cfg pick the defaults, so a test sets just what it is about: {0, 2, 1, false,
  // 0, 0} means a queue of 2 and one worker.
  std::unique_ptr<BestEffortSpanBatchSender> Make(SpanBatchSenderConfig cfg, bool gzip = false, std::string format = "",
                                                  std::shared_ptr<const SenderClock> clock = nullptr) {
    config::SpansCompressionConfiguration compression{gzip, config::SpansCompressionFormat(std::move(format))};
    return std::make_unique<BestEffortSpanBatchSender>(cfg, ingest_.Fn(), compression, scope_, logger_,
                                                       SenderEnv{loop_.executor(), clock ? clock : clock_});
  }
  int64_t Count(std::string_view name) const { return scope_.Counter(name).Value(); }
  std::vector<instrument::testing::LoggedEntry> Logged() const { return log_core_->Entries(); }

  std::shared_ptr<instrument::testing::CapturingReporter> reporter_ =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope_;
  instrument::scope::Closer closer_;
  std::shared_ptr<instrument::testing::CapturingCore> log_core_ =
      std::make_shared<instrument::testing::CapturingCore>();
  log::Logger logger_{log_core_};
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  HeldIngest ingest_;
  // Declared last and so destroyed first, while the ingest, clock and logger still exist.
  LoopThread loop_;
};

// Batch sizes differ so that the totals show where each batch went: 1+2+3+4 makes 10 incoming, b's
// 2 are dropped, a and c make 4 sent, and d's 4 fail.
TEST_F(BestEffortTest, FullQueueDropsTheOldestBatch) {
  auto s = Make({0, 2, 1, false, 0, 0});
  s->Start();
  s->EnqueueBatch({}, BatchOf(1, "a"));  // taken by the only worker
  ASSERT_TRUE(ingest_.WaitForCalls(1));
  s->EnqueueBatch({}, BatchOf(2, "b"));
  s->EnqueueBatch({}, BatchOf(3, "c"));
  s->EnqueueBatch({}, BatchOf(4, "d"));  // the queue holds b and c: b goes
  EXPECT_EQ(Count("dropped_count"), 1);
  EXPECT_EQ(Count("spans_dropped_count"), 2);
  EXPECT_EQ(Count("spans_incoming_count"), 10);
  EXPECT_EQ(scope_.Tagged({{"format", "slimspan"}}).Counter("span_batch_incoming_count").Value(), 4);
  EXPECT_EQ(s->QueueLength(), 2U);

  // The worker then takes the rest in queue order.
  ingest_.Finish(0);
  ASSERT_TRUE(ingest_.WaitForCalls(2));
  EXPECT_EQ(IDOf(ingest_.Get(1).batch), "c");
  ingest_.Finish(1);
  ASSERT_TRUE(ingest_.WaitForCalls(3));
  EXPECT_EQ(IDOf(ingest_.Get(2).batch), "d");
  ingest_.Finish(2, errors::New("backend unreachable"));
  ASSERT_TRUE(Eventually([&] { return Count("send_error_count") == 1; }));
  // Needs no wait of its own: SendEnded counts a success before it starts the next call, and the
  // third call has been seen.
  EXPECT_EQ(Count("send_success_count"), 2);
  EXPECT_EQ(Count("spans_send_success_count"), 4);
  EXPECT_EQ(Count("spans_send_error_count"), 4);
}

// With one worker and a queue of 1, a goes out and b fills the queue. c is then given up without
// pushing b out, so dropped stays 0 although all three count as incoming.
TEST_F(BestEffortTest, CancelledCallerAbandonsABatchOnlyWhenTheQueueIsFull) {
  auto s = Make({0, 1, 1, false, 0, 0});
  s->Start();
  core::Context cancelled;
  cancelled.Cancel();
  s->EnqueueBatch(cancelled, BatchOf(1, "a"));  // room: taken
  ASSERT_TRUE(ingest_.WaitForCalls(1));
  s->EnqueueBatch(cancelled, BatchOf(1, "b"));  // room in the queue: queued
  s->EnqueueBatch(cancelled, BatchOf(1, "c"));  // full: abandoned, b stays
  EXPECT_EQ(Count("dropped_count"), 0);
  EXPECT_EQ(Count("spans_incoming_count"), 3);
  ingest_.Finish(0);
  ASSERT_TRUE(ingest_.WaitForCalls(2));
  EXPECT_EQ(IDOf(ingest_.Get(1).batch), "b");
  ingest_.Finish(1);
}

TEST_F(BestEffortTest, EachCallHasItsDeadlineAndOptions) {
  auto s = Make({2.5F, 0, 0, false, 1234, 0}, true, "gzip_best_compression");
  s->Start();
  s->EnqueueBatch({}, BatchOf(1));
  ASSERT_TRUE(ingest_.WaitForCalls(1));
  HeldIngest::Call call = ingest_.Get(0);
  ASSERT_TRUE(call.ctx.Remaining().has_value());
  EXPECT_LE(*call.ctx.Remaining(), std::chrono::milliseconds(2500));
  EXPECT_GT(*call.ctx.Remaining(), std::chrono::milliseconds(1500));
  EXPECT_FALSE(call.ctx.Cancelled());  // a fresh context, not the caller's
  EXPECT_EQ(call.options.max_send_message_size_bytes, 1234);
  EXPECT_TRUE(call.options.gzip);
  ingest_.Finish(0);

  auto entries = Logged();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].message, "created BestEffortSpanBatchSender");
  EXPECT_EQ(entries[0].Field("compressionConfig"), R"({"enabled":true,"format":"gzip_best_compression"})");
}

// 0.4 ms becomes a timeout of 0, so the context has expired when the call arrives. The call is
// made all the same.
TEST_F(BestEffortTest, DeadlineBelowAMillisecondHasPassedAtTheCall) {
  auto s = Make({0.0004F, 0, 0, false, 0, 0});
  s->Start();
  s->EnqueueBatch({}, BatchOf(1));
  ASSERT_TRUE(ingest_.WaitForCalls(1));
  EXPECT_TRUE(errors::Is(ingest_.Get(0).ctx.Err(), core::ErrDeadlineExceeded()));
  ingest_.Finish(0, core::ErrDeadlineExceeded());
  ASSERT_TRUE(Eventually([&] { return Count("send_error_count") == 1; }));
  EXPECT_EQ(Count("client_deadline_exceeded_count"), 1);
}

TEST_F(BestEffortTest, FailuresAreLoggedEachButTheirTextOnceAMinute) {
  auto s = Make({0, 0, 1, false, 0, 0});
  s->Start();
  for (int i = 0; i < 3; ++i) {
    if (i == 2) clock_->Advance(std::chrono::minutes(1));
    s->EnqueueBatch({}, BatchOf(1));
    ASSERT_TRUE(ingest_.WaitForCalls(size_t(i) + 1));
    ingest_.Finish(size_t(i), errors::New("span handler said no"));
    // The error counter rises after the limiter was asked, so waiting for it makes sure the clock
    // moves only once the earlier failure has used the limiter.
    ASSERT_TRUE(Eventually([&] { return Count("send_error_count") == i + 1; }));
  }
  int failed = 0;
  int texts = 0;
  for (const auto& e : Logged()) {
    if (e.message == "failed to send span batch") ++failed;
    if (e.message == "span handler said no") ++texts;
  }
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(texts, 2);  // the first at once, then one after the minute
  EXPECT_EQ(Count("client_deadline_exceeded_count"), 0);
}

TEST_F(BestEffortTest, RecordsTheRequestSizeBeforeTheCall) {
  auto s = Make({});
  s->Start();
  BatchPtr b = BatchOf(2, "x");
  s->EnqueueBatch({}, b);
  ASSERT_TRUE(ingest_.WaitForCalls(1));
  wire::slimspan::IngestSpanBatchRequest req;
  req.batch = b;
  // The size is recorded before ingest is called, so having seen the call is enough.
  EXPECT_EQ(reporter_->HistogramValues("spanhandler_ingestbatch_msg_size"), std::vector<double>{double(req.Size())});
  ingest_.Finish(0);
}

TEST_F(BestEffortTest, CloseDrainsTheQueueThroughTheWorkers) {
  // Real time: the drain must outlast the calls, which end as soon as the test gets to them.
  auto s = Make({0, 10, 1, false, 0, 0}, false, "", SystemSenderClock());
  s->Start();
  for (int i = 0; i < 3; ++i) s->EnqueueBatch({}, BatchOf(1));
  // Close blocks until the queue is empty, and with one worker the queue moves only when a call
  // ends. It therefore runs on its own thread while the test finishes the calls.
  std::thread closer([&] { s->Close(); });
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(ingest_.WaitForCalls(i + 1));
    ingest_.Finish(i);
  }
  closer.join();
  // Exact without waiting: a worker counts its success before it lowers running, and Close waits
  // for running to reach 0.
  EXPECT_EQ(Count("send_success_count"), 3);
  for (const auto& e : Logged()) EXPECT_NE(e.message, "span batch workers didn't stop within timeout period");
}

// One call is held and two batches stay queued, so the drain and the wait for workers both time
// out.
TEST_F(BestEffortTest, CloseGivesUpOnStuckCalls) {
  auto s = Make({0, 10, 1, false, 0, 0});
  s->Start();
  for (int i = 0; i < 3; ++i) s->EnqueueBatch({}, BatchOf(1));
  ASSERT_TRUE(ingest_.WaitForCalls(1));
  s->Close();  // the stepping clock lets both waits run out at once
  auto entries = Logged();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "span batch workers didn't stop within timeout period");
  EXPECT_EQ(entries.back().Field("error"), "timeout waiting for span batch workers to terminate");
  // The late call still ends, and its worker takes what is left.
  ingest_.Finish(0);
  // Closing doesn't clear the queue, and SendEnded looks there before it checks the closed flag,
  // so both leftover batches go out.
  ASSERT_TRUE(ingest_.WaitForCalls(2));
  ingest_.Finish(1);
  ASSERT_TRUE(ingest_.WaitForCalls(3));
  ingest_.Finish(2);
  ASSERT_TRUE(Eventually([&] { return Count("send_success_count") == 3; }));
}

}  // namespace
}  // namespace quorv::traces::sender
