/*
 * Drives a BufferedAppender over a fake metrics client and checks when buffered series leave, how
 * they are split into payloads, and what becomes of them on stop, failure or cancellation. Each
 * test builds its own Fixture, adjusts its options and adds series through a builder taken from
 * the appender. Results are then read back from the payloads the client recorded, the scope's
 * counters and the captured log. Tests that never call Start rely on Stop to flush, which keeps
 * their payload counts exact.
 */
#include "delivery/appender/buffered_appender.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/labels/labels.h"
#include "base/testutil/eventually.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/appender/send.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"
#include "prompb/remote.pb.h"

namespace quorv::delivery::appender {
namespace {

using std::chrono::milliseconds;
using testutil::Eventually;

struct Fixture {
  testing::TestScope ts;
  // Shared with the logger that Opts builds, so a test can read back what the appender logged.
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  std::shared_ptr<testing::FakeMetrics> client = std::make_shared<testing::FakeMetrics>();
  // Four threads let sends overlap, so payloads may reach the client in any order.
  std::shared_ptr<ThreadPoolExecutor> executor = std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{4});

  // A complete set of options that New accepts; tests then change single fields. Encoder and pool
  // are new on each call, while client, executor, log and scope are the fixture's own, so counters
  // add up over all appenders made from one fixture.
  Options Opts() {
    Options o;
    o.instrument_opts = ts.Options().SetLogger(log::Logger(log_core));
    o.metrics_client = client;
    o.config_provider = testing::Provider();
    o.encoder = *metricencoding::SimpleEncoder(metricencoding::kCompressionSnappy);
    o.pool = proto::NewPool();
    o.executor = executor;
    return o;
  }
  std::shared_ptr<BufferedAppender> Make(Options o) {
    auto a = BufferedAppender::New(std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    return *a;
  }
  // Every sent payload, decompressed and decoded.
  std::vector<quorvprometheus::WriteRequest> Requests() {
    auto reqs = testing::DecodeSnappyRequests(client->SentPayloads());
    // The bound is checked on the decoded request, so it concerns the size before compression.
    // Every test that reads its payloads through here checks it as well.
    for (const auto& r : reqs) EXPECT_LE(r.ByteSizeLong(), kMaxPayloadBytes);
    return reqs;
  }
};

MetricTypeWithSource Gauge() {
  MetricTypeWithSource t;
  t.source = quorvprometheus::SIGNALFX;
  t.prom_type = quorvprometheus::GAUGE;
  return t;
}

// Adds n series of about `value_size` bytes each.
void Fill(SeriesBuilder& b, int n, size_t value_size = 10, int first = 0) {
  std::string v(value_size, 'v');
  for (int i = first; i < first + n; ++i) {
    // An empty error means the series was accepted. The index goes into both the label i and the
    // timestamp, which lets a test tell which series arrived. A failed ASSERT leaves only this
    // function, not the calling test.
    ASSERT_FALSE(b.AddFloatSeries(Gauge(), labels::Labels::FromStrings("__name__", "m", "i", std::to_string(i), "v", v),
                                  i, 1.5));
  }
}

TEST(BufferedAppenderTest, SmallSubmissionWaitsForTheBatchTimeout) {
  Fixture f;
  auto o = f.Opts();
  o.batch_timeout = milliseconds(300);
  // Zero stands for nothing sent yet. Atomic because the hook below may run on an executor thread
  // while the test polls.
  std::atomic<std::chrono::steady_clock::rep> sent_at{0};
  f.client->fail = [&](const testing::Sent&) {
    sent_at = std::chrono::steady_clock::now().time_since_epoch().count();
    return Error();
  };
  auto app = f.Make(o);
  app->Start();
  // Taken before the submission, so a slow machine can only lengthen the measured gap, never
  // shorten it.
  const auto start = std::chrono::steady_clock::now();
  {
    auto b = app->SeriesBuilder();
    Fill(*b, 3);
    b->SubmitAndClose();
  }
  ASSERT_TRUE(Eventually([&] { return sent_at.load() != 0; }));
  // Sent no earlier than the timeout after the submission, however late it came.
  EXPECT_GE(std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(sent_at.load())) - start,
            milliseconds(299));

  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].timeseries_size(), 3);
  const auto& ts = reqs[0].timeseries(2);
  // Labels lie in the order __name__, i, v, so index 1 is i, and the third series carries "2".
  EXPECT_EQ(ts.labels(1).value(), "2");
  EXPECT_EQ(ts.source(), quorvprometheus::SIGNALFX);
  EXPECT_FALSE(ts.staleness_markers_enabled());
  EXPECT_FALSE(ts.has_scrape_interval());
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueues_total"), 1);
  // One submission carried three series: the first counter counts submissions, this one series.
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueued_series_total"), 3);

  // An idle timer expiry sends nothing (a longer sleep only sees more of them).
  std::this_thread::sleep_for(milliseconds(400));
  EXPECT_EQ(f.client->SentPayloads().size(), 1u);
  app->Stop();
  // A second Stop must return without harm.
  app->Stop();
}

TEST(BufferedAppenderTest, AFullBufferIsSentAtOnceInBoundedPayloads) {
  Fixture f;
  auto o = f.Opts();
  // Long enough to keep the timer out of the way, so that the payload awaited below comes from a
  // full buffer.
  o.batch_timeout = std::chrono::seconds(30);
  auto app = f.Make(o);
  app->Start();
  {
    auto b = app->SeriesBuilder();
    Fill(*b, 2000, 500);  // about 1 MiB, submitted in 128 KiB pieces
    b->SubmitAndClose();
  }
  ASSERT_TRUE(Eventually([&] { return !f.client->SentPayloads().empty(); }));
  // 2000 series of over 500 bytes make more than 1,000,000 bytes; divided by 131,072 that is about
  // 7.6, hence at least 8 submissions.
  EXPECT_GE(f.ts.Count("buffered_appender_enqueues_total"), 8);
  app->Stop();

  // Payloads travel in parallel; within each the series keep their order, and together nothing is lost.
  std::vector<int> seen;
  for (const auto& r : f.Requests()) {
    for (int i = 0; i < r.timeseries_size(); ++i) {
      int idx = std::stoi(r.timeseries(i).labels(1).value());
      // The first series of a payload has no neighbour to compare with: seen.back() would belong
      // to another payload, or seen would be empty.
      if (i > 0) {
        EXPECT_EQ(idx, seen.back() + 1);
      }
      seen.push_back(idx);
    }
  }
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 2000u);
  // With exactly 2000 entries, each equal to its sorted position, nothing is missing and nothing
  // was sent twice.
  for (int i = 0; i < 2000; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_GE(f.client->SentPayloads().size(), 2u);
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueued_series_total"), 2000);
}

TEST(BufferedAppenderTest, StopSendsTheRestInThreePayloads) {
  Fixture f;
  auto app = f.Make(f.Opts());  // never started: Stop flushes by itself
  auto b = app->SeriesBuilder();
  Fill(*b, 4096, 490);  // 2 MiB
  b->SubmitAndClose();
  // A closed builder refuses further series with an error.
  EXPECT_TRUE(b->AddFloatSeries(Gauge(), labels::Labels::FromStrings("__name__", "late"), 1, 1));
  b.reset();
  app->Stop();
  auto reqs = f.Requests();
  EXPECT_EQ(reqs.size(), 3u);
  int total = 0;
  for (const auto& r : reqs) total += r.timeseries_size();
  EXPECT_EQ(total, 4096);

  // After Stop, submissions are counted and dropped.
  int64_t enqueues = f.ts.Count("buffered_appender_enqueues_total");
  auto late = app->SeriesBuilder();
  Fill(*late, 1);
  late->SubmitAndClose();
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueues_total"), enqueues + 1);
  EXPECT_EQ(f.client->SentPayloads().size(), 3u);
}

TEST(BufferedAppenderTest, InflightLimitRunsSendsOneAfterAnother) {
  Fixture f;
  std::atomic<int> running{0}, most{0};
  f.client->fail = [&](const testing::Sent&) {
    int now = ++running;
    int prev = most.load();
    // Raises the peak to now unless another thread has already stored more. A failed exchange
    // reloads prev: with now at 2 and a peak of 3 just stored, prev becomes 3 and the loop ends.
    while (now > prev && !most.compare_exchange_weak(prev, now)) {
    }
    // Holds each send open long enough for a parallel one to be seen; instant sends could miss
    // each other even without a limit.
    std::this_thread::sleep_for(milliseconds(20));
    --running;
    return Error();
  };
  auto o = f.Opts();
  // The executor has four threads, so only this limit keeps the sends apart.
  o.max_inflight_requests = 1;
  auto app = f.Make(o);
  auto b = app->SeriesBuilder();
  Fill(*b, 4096, 490);
  b->SubmitAndClose();
  b.reset();
  app->Stop();
  EXPECT_EQ(f.client->SentPayloads().size(), 3u);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(f.ts.Count("buffered_appender_inflight_request_limit_hit"), 3);
}

TEST(BufferedAppenderTest, BuildersSubmitAtTheirLimitAndEmptyOnesNothing) {
  Fixture f;
  auto o = f.Opts();
  o.max_builder_buffer_size = 1000;
  auto app = f.Make(o);
  auto b = app->SeriesBuilder();
  // The twelfth series passes the limit (12 x 90 = 1080); the other eight, about 720 bytes, stay
  // in the builder until SubmitAndClose.
  Fill(*b, 20, 40);  // about 90 bytes each: one submission on the way past 1000 bytes
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueues_total"), 1);
  b->SubmitAndClose();
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueues_total"), 2);
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueued_series_total"), 20);
  b.reset();

  auto empty = app->SeriesBuilder();
  empty->SubmitAndClose();
  empty.reset();
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueues_total"), 2);

  // A builder dropped without SubmitAndClose gives its series up.
  {
    auto abandoned = app->SeriesBuilder();
    Fill(*abandoned, 3);
  }
  app->Stop();
  // Read after Stop, so a late flush of the three abandoned series would show here as 23.
  EXPECT_EQ(f.ts.Count("buffered_appender_enqueued_series_total"), 20);
}

TEST(BufferedAppenderTest, FailuresAreLoggedAndCounted) {
  Fixture f;
  f.client->fail = [](const testing::Sent&) { return errors::WithStatusCode(14, "unavailable"); };
  auto app = f.Make(f.Opts());
  auto b = app->SeriesBuilder();
  Fill(*b, 2);
  b->SubmitAndClose();
  b.reset();
  app->Stop();
  // Counted per failed payload, not per series: two series, one error.
  EXPECT_EQ(f.ts.Count("buffered_appender_flush_errors"), 1);
  bool logged = false;
  for (const auto& e : f.log_core->Entries()) {
    if (e.message == "error sending metrics" && e.Field("error") == "unavailable") logged = true;
  }
  EXPECT_TRUE(logged);
}

TEST(BufferedAppenderTest, StopCancelsSendsThatOutliveTheDrainTime) {
  Fixture f;
  // The send is recorded but gets no answer, so it is still running when Stop is called.
  f.client->hang = true;
  auto app = f.Make(f.Opts());
  app->Start();
  {
    auto b = app->SeriesBuilder();
    Fill(*b, 3);
    b->SubmitAndClose();
  }
  app->Stop();  // the push timeout is far longer than the drain time: the send is cancelled, not waited for
  ASSERT_EQ(f.client->SentPayloads().size(), 1u);
  EXPECT_EQ(f.ts.Count("buffered_appender_flush_errors"), 1);
  EXPECT_EQ(f.ts.Count("gateway_write.success"), 0);
  bool cancelled = false;
  for (const auto& e : f.log_core->Entries()) {
    if (e.message == "error sending metrics" && e.Field("error") == "context canceled") cancelled = true;
  }
  EXPECT_TRUE(cancelled);
}

TEST(BufferedAppenderTest, Construction) {
  Fixture f;
  auto o = f.Opts();
  o.use_legacy_proto = true;
  o.metrics_client = nullptr;
  // With a remote write client in place of the metrics client, the legacy format passes the
  // general option check, which leaves the buffered appender's own refusal to be seen.
  o.prom_client = std::make_shared<testing::FakeRemoteClient>();
  auto legacy = BufferedAppender::New(o);
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().Message(), "cannot use legacy proto format with buffered appender");

  // Each case spoils one field of a valid set, so the message names the rule that was broken.
  struct Case {
    std::function<void(Options&)> change;
    std::string want;
  } cases[] = {
      {[](Options& o) { o.instrument_opts.reset(); }, "instrument options are required"},
      {[](Options& o) { o.use_legacy_proto = true; },
       "legacy proto format is only supported when using Prometheus remote write"},
      {[](Options& o) { o.metrics_client = nullptr; },
       "either a Prometheus remote write client or a metrics client must be set"},
      {[](Options& o) { o.prom_client = std::make_shared<testing::FakeRemoteClient>(); },
       "cannot set both a Prometheus remote write client and a metrics client"},
      {[](Options& o) { o.config_provider = nullptr; }, "config provider is required"},
      {[](Options& o) { o.encoder = nullptr; }, "encoder is required"},
      {[](Options& o) { o.pool = nullptr; }, "pool is required"},
      {[](Options& o) { o.executor = nullptr; }, "executor is required"},
  };
  for (const auto& c : cases) {
    // Fresh options for each case, so that one change does not carry over into the next.
    auto opts = f.Opts();
    c.change(opts);
    auto a = BufferedAppender::New(opts);
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().Message(), c.want);
    EXPECT_NE(errors::ErrStackTrace(a.error()), nullptr);
  }
}

}  // namespace
}  // namespace quorv::delivery::appender
