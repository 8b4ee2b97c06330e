#include "delivery/appender/coalescer.h"

#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>
#include <snappy.h>
#include <zstd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "base/labels/labels.h"
#include "base/testutil/eventually.h"
#include "delivery/appender/appender.h"
#include "delivery/appender/series_encoder.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"

namespace quorv::delivery::appender {
namespace {

using namespace std::chrono_literals;
using model::ExposureFormat;
using testutil::Eventually;

struct Fixture {
  std::atomic<bool> release{false};  // first, so that it outlives the threads that read it
  testing::TestScope ts;
  std::shared_ptr<testing::FakeMetrics> client = std::make_shared<testing::FakeMetrics>();
  std::shared_ptr<Executor> executor = std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{2});
  config::CompressionFormat format = metricencoding::kCompressionSnappy;

  Options Opts() {
    Options o;
    o.instrument_opts = ts.Options();
    o.metrics_client = client;
    o.config_provider = testing::Provider(false);
    o.encoder = *metricencoding::SimpleEncoder(format);
    o.pool = proto::NewPool();
    o.executor = executor;
    return o;
  }
  // The options of a coalescer made directly over this fixture's client, on its executor unless given one; a test
  // sets the rest.
  SendCoalescer::Options Direct(std::shared_ptr<Executor> on = nullptr) {
    return SendCoalescer::Options{.compressor = Opts().encoder,
                                  .forwarder = NewGatewayForwarder(client, testing::Provider(false), ts.Options()),
                                  .pool = proto::NewPool(),
                                  .executor = on ? std::move(on) : executor};
  }
  // Every send waits for release: a backend slow to answer.
  void HoldAnswers() {
    client->fail = [this](const testing::Sent&) {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return Error();
    };
  }
  std::shared_ptr<SendCoalescer> Coalescer(std::chrono::nanoseconds linger) {
    auto c = NewSendCoalescer(Opts(), linger);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  std::shared_ptr<model::OptimizedAppender> Appender(std::shared_ptr<SendCoalescer> c) {
    auto a = NewAppender(ScrapeAppenderOptions{Opts(), nullptr, std::move(c)});
    EXPECT_TRUE(a) << a.error().Message();
    return *a;
  }
};

model::Metadata Gauge() {
  model::Metadata md;
  md.Type = model::MetricType::kGauge;
  return md;
}

labels::Labels Series(std::string_view name) { return labels::Labels::FromStrings("__name__", std::string(name)); }

// Series bytes of n series of `each` bytes (at least 6, below 128): one label whose name fills the rest.
std::string Messages(size_t n, size_t each) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    for (size_t len : {each - 2, each - 4, each - 6}) {
      out += '\x0a';
      out += static_cast<char>(len);
    }
    out += std::string(each - 6, static_cast<char>('a' + i % 26));
  }
  return out;
}

// The same as a series buffer, as an appender hands it over.
proto::RepeatedMessageBuilder Payload(size_t n, size_t each) {
  const std::string bytes = Messages(n, each);
  proto::RepeatedMessageBuilder b(1);
  for (size_t i = 0; i < n; ++i) EXPECT_TRUE(b.AddMessage(std::string_view(bytes).substr(i * each + 2, each - 2)));
  return b;
}

// Waits for the outcome a Submit hands to its done.
struct Outcome {
  std::promise<SendOutcome> promise;
  std::future<SendOutcome> future = promise.get_future();
  SendCoalescer::Done Done() {
    return [this](SendOutcome out) { promise.set_value(std::move(out)); };
  }
  SendOutcome Get() { return future.get(); }
};

TEST(SendCoalescerTest, PayloadsOfSeveralAppendersShareOneRequest) {
  Fixture f;
  auto coalescer = f.Coalescer(10s);  // only Close ends the wait
  auto a = f.Appender(coalescer);
  auto b = f.Appender(coalescer);
  ASSERT_FALSE(a->Add(ExposureFormat::kPrometheusText, Gauge(), Series("from_a"), 1000, 1));
  ASSERT_FALSE(b->Add(ExposureFormat::kPrometheusText, Gauge(), Series("from_b"), 1000, 2));
  ASSERT_FALSE(b->Add(ExposureFormat::kPrometheusText, Gauge(), Series("from_b_too"), 1000, 3));

  std::promise<Error> flushed_a, flushed_b;
  a->FlushAsync([&](Error err) { flushed_a.set_value(std::move(err)); });
  b->FlushAsync([&](Error err) { flushed_b.set_value(std::move(err)); });
  auto fa = flushed_a.get_future();
  EXPECT_EQ(fa.wait_for(50ms), std::future_status::timeout);  // the batch is still open
  EXPECT_TRUE(f.client->SentPayloads().empty());

  coalescer->Close();
  EXPECT_FALSE(fa.get());
  EXPECT_FALSE(flushed_b.get_future().get());
  auto requests = testing::DecodeSnappyRequests(f.client->SentPayloads());
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].timeseries_size(), 3);
  EXPECT_EQ(requests[0].timeseries(0).labels(0).value(), "from_a");
  EXPECT_EQ(requests[0].timeseries(1).labels(0).value(), "from_b");
  EXPECT_EQ(requests[0].timeseries(2).labels(0).value(), "from_b_too");
  EXPECT_EQ(f.ts.Count("gateway_write.success"), 3);

  // Once closed, each payload goes out on its own at once.
  ASSERT_FALSE(a->Add(ExposureFormat::kPrometheusText, Gauge(), Series("late"), 2000, 1));
  EXPECT_FALSE(a->FlushAndWait());
  EXPECT_EQ(f.client->SentPayloads().size(), 2u);
}

// Four payloads of one batch go out as one request at the close; the format's own decoder reads it.
void CheckOneRequestOfFourPayloads(config::CompressionFormat format) {
  Fixture f;
  f.format = format;
  auto coalescer = f.Coalescer(10s);
  ProtoV1Encoder expected;  // the same writer, settings and series as the appenders
  std::vector<std::shared_ptr<model::OptimizedAppender>> apps;
  int64_t total = 0;
  for (const int series : {900, 40, 1500, 1}) {
    auto app = f.Appender(coalescer);
    for (int i = 0; i < series; ++i, ++total) {
      const auto ls = labels::Labels::FromStrings("__name__", "node_cpu_seconds_total", "cpu", std::to_string(i % 64),
                                                  "mode", i % 3 == 0 ? "idle" : "user", "instance",
                                                  "host-" + std::to_string(total % 97) + ":9100");
      ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Gauge(), ls, 1700000000000 + total, total * 0.5));
      ASSERT_TRUE(expected.Add(0, model::MetricType::kGauge, ls, 1700000000000 + total, total * 0.5));
    }
    app->FlushAsync([](Error err) { EXPECT_FALSE(err); });
    apps.push_back(std::move(app));
  }
  ASSERT_GT(expected.Size(), size_t{3} * 65536);
  coalescer->Close();
  auto sent = f.client->SentPayloads();
  ASSERT_EQ(sent.size(), 1u);
  const auto raw = expected.SeriesBuffer().RawBytes();
  const std::string want(reinterpret_cast<const char*>(raw.data()), raw.size());
  std::string got;
  if (format == metricencoding::kCompressionSnappy) {
    ASSERT_TRUE(snappy::Uncompress(sent[0].data.data(), sent[0].data.size(), &got));
  } else {
    got.resize(want.size() + 1);
    const size_t n = ZSTD_decompress(got.data(), got.size(), sent[0].data.data(), sent[0].data.size());
    ASSERT_FALSE(ZSTD_isError(n)) << ZSTD_getErrorName(n);
    got.resize(n);
  }
  EXPECT_TRUE(got == want);
  EXPECT_EQ(f.ts.Count("gateway_write.success"), total);
}

// The request decodes to the payloads laid end to end, also where a 64 KiB block of the compressor spans two
// payloads: snappy payloads are compressed one by one as they come and joined, zstd ones are compressed together.
TEST(SendCoalescerTest, TheRequestDecodesToThePayloadsLaidEndToEnd) {
  for (const auto format : {metricencoding::kCompressionSnappy, metricencoding::kCompressionZSTD}) {
    SCOPED_TRACE(format == metricencoding::kCompressionSnappy ? "snappy" : "zstd");
    CheckOneRequestOfFourPayloads(format);
  }
}

// A target's scrapes repeat their layout, and each payload of a scrape is compressed from what the one in its place
// held the scrape before. Whatever changes between scrapes (the values and times, a series more or less, a scrape
// of two payloads), every request decodes to the very series of its scrape.
TEST(SendCoalescerTest, RepeatedScrapesOfATargetDecodeToTheirOwnSeries) {
  Fixture f;
  auto coalescer = f.Coalescer(1ms);
  auto app = f.Appender(coalescer);
  // (series, value step) of each scrape; 9000 series take two payloads.
  const std::vector<std::pair<int, double>> scrapes = {{3000, 1}, {3000, 7}, {3000, 0.25}, {2999, 3},
                                                       {2999, 1}, {9000, 2}, {9000, 5},    {3000, 1}};
  size_t seen = 0;
  for (size_t s = 0; s < scrapes.size(); ++s) {
    SCOPED_TRACE(s);
    const auto [series, step] = scrapes[s];
    ProtoV1Encoder expected;
    const int64_t time = 1700000000000 + static_cast<int64_t>(s) * 15000;
    for (int i = 0; i < series; ++i) {
      const auto ls = labels::Labels::FromStrings("__name__", "node_network_receive_bytes_total", "device",
                                                  "eth" + std::to_string(i), "instance", "host-7:9100", "job", "node",
                                                  "pod", "checkout-7f9c-" + std::to_string(i % 40));
      const double v = 1000.0 * i + step * static_cast<double>(s);
      ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Gauge(), ls, time, v));
      ASSERT_TRUE(expected.Add(0, model::MetricType::kGauge, ls, time, v));
    }
    ASSERT_FALSE(app->FlushAndWait());
    const auto sent = f.client->SentPayloads();
    std::vector<std::string> got;
    for (const auto& req : testing::DecodeSnappyRequests({sent.begin() + seen, sent.end()})) {
      for (const auto& ts : req.timeseries()) got.push_back(ts.SerializeAsString());
    }
    seen = sent.size();
    quorvprometheus::WriteRequest want;
    const auto raw = expected.SeriesBuffer().RawBytes();
    ASSERT_TRUE(want.ParseFromArray(raw.data(), static_cast<int>(raw.size())));
    ASSERT_EQ(got.size(), static_cast<size_t>(want.timeseries_size()));
    std::vector<std::string> want_series;
    for (const auto& ts : want.timeseries()) want_series.push_back(ts.SerializeAsString());
    std::sort(got.begin(), got.end());
    std::sort(want_series.begin(), want_series.end());
    EXPECT_TRUE(got == want_series);
  }
}

TEST(SendCoalescerTest, AppendersHoldNoSeriesBufferBetweenScrapes) {
  Fixture f;
  auto coalescer = f.Coalescer(1ms);
  auto a = f.Appender(coalescer);
  const std::string long_value(10000, 'v');
  ASSERT_FALSE(a->Add(ExposureFormat::kPrometheusText, Gauge(),
                      labels::Labels::FromStrings("__name__", "m", "v", long_value), 1000, 1));
  EXPECT_FALSE(a->FlushAndWait());
  // The buffer that held the scrape is back for lending, ready for whichever scrape comes next.
  proto::RepeatedMessageBuilder lent = coalescer->LendBuffer();
  EXPECT_GE(lent.Capacity(), long_value.size());
  EXPECT_EQ(lent.Size(), 0u);
  coalescer->ReturnBuffer(std::move(lent));
  auto b = f.Appender(coalescer);
  ASSERT_FALSE(b->Add(ExposureFormat::kPrometheusText, Gauge(), Series("next"), 2000, 1));
  EXPECT_FALSE(b->FlushAndWait());
  auto requests = testing::DecodeSnappyRequests(f.client->SentPayloads());
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_EQ(requests[1].timeseries_size(), 1);  // nothing of the earlier scrape comes along
  EXPECT_EQ(requests[1].timeseries(0).labels(0).value(), "next");
}

TEST(SendCoalescerTest, TheLingerEndsTheWait) {
  Fixture f;
  auto coalescer = f.Coalescer(20ms);
  auto a = f.Appender(coalescer);
  ASSERT_FALSE(a->Add(ExposureFormat::kPrometheusText, Gauge(), Series("up"), 1000, 1));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(a->FlushAndWait());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  EXPECT_EQ(f.client->SentPayloads().size(), 1u);
  EXPECT_FALSE(a->FlushAndWait());  // nothing held: no request
  EXPECT_EQ(f.client->SentPayloads().size(), 1u);
}

TEST(SendCoalescerTest, AFailedRequestIsReportedToEveryPayloadItCarried) {
  Fixture f;
  f.client->fail = [](const testing::Sent&) { return errors::Plain("backend unavailable"); };
  auto coalescer = f.Coalescer(10s);
  auto a = f.Appender(coalescer);
  auto b = f.Appender(coalescer);
  ASSERT_FALSE(a->Add(ExposureFormat::kPrometheusText, Gauge(), Series("x"), 1000, 1));
  ASSERT_FALSE(b->Add(ExposureFormat::kPrometheusText, Gauge(), Series("y"), 1000, 1));
  std::promise<Error> fa, fb;
  a->FlushAsync([&](Error err) { fa.set_value(std::move(err)); });
  b->FlushAsync([&](Error err) { fb.set_value(std::move(err)); });
  coalescer->Close();
  Error ea = fa.get_future().get(), eb = fb.get_future().get();
  ASSERT_TRUE(ea);
  ASSERT_TRUE(eb);
  EXPECT_EQ(ea.Message(), "backend unavailable");
  EXPECT_EQ(eb.Message(), "backend unavailable");
  EXPECT_EQ(f.client->SentPayloads().size(), 1u);
  f.client->fail = nullptr;
  EXPECT_FALSE(a->FlushAndWait());  // reported once
}

TEST(SendCoalescerTest, BatchesNeverPassTheLimit) {
  Fixture f;
  auto opts = f.Direct();
  opts.linger = 10s;
  opts.max_bytes = 100;
  SendCoalescer c(std::move(opts));
  Outcome o1, o2, o3, o4, o5, o6;
  c.Submit(Payload(3, 10), o1.Done());
  c.Submit(Payload(3, 10), o2.Done());  // 60 bytes: one batch, with room for a third of these
  c.Submit(Payload(5, 10), o3.Done());  // 110 would pass 100: the first batch goes, this one opens the next
  EXPECT_FALSE(o1.Get().err);
  EXPECT_FALSE(o2.Get().err);
  c.Submit(Payload(12, 10), o4.Done());  // at the limit on its own: sent at once, the open batch waits
  EXPECT_FALSE(o4.Get().err);
  EXPECT_EQ(o3.future.wait_for(20ms), std::future_status::timeout);
  // 90 bytes: another 40 would not fit, so the batch goes at once, with no linger and no next payload.
  c.Submit(Payload(4, 10), o5.Done());
  EXPECT_FALSE(o3.Get().err);
  EXPECT_FALSE(o5.Get().err);
  c.Submit(Payload(6, 10), o6.Done());  // on its own as well: a second one would make 120
  EXPECT_FALSE(o6.Get().err);
  c.Close();

  auto sent = f.client->SentPayloads();
  ASSERT_EQ(sent.size(), 4u);
  auto requests = testing::DecodeSnappyRequests(sent);
  EXPECT_EQ(requests[0].timeseries_size(), 6);
  EXPECT_EQ(requests[1].timeseries_size(), 12);
  EXPECT_EQ(requests[2].timeseries_size(), 9);
  EXPECT_EQ(requests[3].timeseries_size(), 6);
  EXPECT_EQ(f.ts.Count("gateway_write.success"), 33);
}

TEST(SendCoalescerTest, ManyAppendersOnManyThreadsLoseNothing) {
  Fixture f;
  auto coalescer = f.Coalescer(2ms);
  constexpr int kAppenders = 8, kScrapes = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kAppenders; ++i) {
    threads.emplace_back([&, i] {
      auto app = f.Appender(coalescer);
      for (int s = 0; s < kScrapes; ++s) {
        for (int k = 0; k < 3; ++k) {
          ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Gauge(),
                                labels::Labels::FromStrings("__name__", "m", "a", std::to_string(i)), s, k));
        }
        ASSERT_FALSE(app->FlushAndWait());
      }
    });
  }
  for (auto& t : threads) t.join();
  coalescer->Close();
  size_t series = 0;
  for (const auto& r : testing::DecodeSnappyRequests(f.client->SentPayloads())) series += r.timeseries_size();
  EXPECT_EQ(series, static_cast<size_t>(kAppenders * kScrapes * 3));
  EXPECT_EQ(f.ts.Count("gateway_write.success"), kAppenders * kScrapes * 3);
}

TEST(SendCoalescerTest, ACancelledRequestFailsItsPayloadsAndCountsNothing) {
  for (const bool by_close : {true, false}) {
    SCOPED_TRACE(by_close ? "Close past its drain time" : "Cancel");
    Fixture f;
    f.client->hang = true;
    auto opts = f.Direct(std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{1}));
    opts.linger = 10s;
    opts.max_bytes = 60;
    opts.drain_timeout = 20ms;
    SendCoalescer c(std::move(opts));
    // Two payloads fill a batch, which the third pushes out; the third waits behind it, as the one request
    // allowed is taken. No linger runs out in between, however slow the machine.
    Outcome first, second, third;
    c.Submit(Payload(3, 10), first.Done());
    c.Submit(Payload(3, 10), second.Done());
    c.Submit(Payload(1, 10), third.Done());
    ASSERT_TRUE(Eventually([&] { return !f.client->SentPayloads().empty(); }));  // the request is in flight
    if (by_close) {
      c.Close();  // returns only once every request has ended
    } else {
      c.Cancel();
    }
    for (Outcome* o : {&first, &second}) {
      const SendOutcome out = o->Get();
      ASSERT_TRUE(out.err);
      EXPECT_EQ(out.err.Message(), "context canceled");
      EXPECT_FALSE(out.compression_failed);
    }
    // Later payloads fail the same way without a request.
    Outcome late;
    c.Submit(Payload(3, 10), late.Done());
    EXPECT_EQ(late.Get().err.Message(), "context canceled");
    c.Close();
    EXPECT_EQ(third.Get().err.Message(), "context canceled");  // never sent
    EXPECT_EQ(f.client->SentPayloads().size(), 1u);
    EXPECT_EQ(f.ts.Count("gateway_write.success"), 0);
  }
}

TEST(SendCoalescerTest, CloseLetsARequestInFlightFinishWithinItsDrainTime) {
  Fixture f;
  f.HoldAnswers();
  auto opts = f.Direct();
  opts.linger = 1ms;
  opts.drain_timeout = std::chrono::hours(1);
  SendCoalescer c(std::move(opts));
  Outcome slow;
  c.Submit(Payload(3, 10), slow.Done());
  ASSERT_TRUE(Eventually([&] { return !f.client->SentPayloads().empty(); }));
  std::thread answer([&] {
    std::this_thread::sleep_for(20ms);
    f.release = true;
  });
  c.Close();
  // Close came back only once the request had its answer.
  EXPECT_EQ(slow.future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(f.ts.Count("gateway_write.success"), 3);
  answer.join();
  EXPECT_FALSE(slow.Get().err);
}

TEST(SendCoalescerTest, DestroyingItWaitsForRequestsSentAfterTheClose) {
  Fixture f;
  auto c = std::make_unique<SendCoalescer>(f.Direct());
  c->Close();
  absl::Notification done;
  c->Submit(Payload(3, 10), [&](SendOutcome out) {
    EXPECT_FALSE(out.err);
    done.Notify();
    // Widens the window in which a destructor that does not wait frees the coalescer before the request's end
    // reaches it (the sanitizer build reports the use).
    std::this_thread::sleep_for(20ms);
  });
  done.WaitForNotification();
  c.reset();
  EXPECT_EQ(f.ts.Count("gateway_write.success"), 3);
}

TEST(SendCoalescerTest, SubmitNeverWaitsForBusySendsAndBoundsWhatItHolds) {
  Fixture f;
  f.HoldAnswers();
  auto opts = f.Direct(std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{1}));
  opts.linger = 10s;
  opts.max_bytes = 30;
  opts.max_queued_bytes = 100;
  SendCoalescer c(std::move(opts));
  // Each payload is a request of its own; one runs at a time, the others wait their turn without holding Submit.
  Outcome o1, o2, o3, refused;
  c.Submit(Payload(3, 10), o1.Done());
  c.Submit(Payload(4, 10), o2.Done());
  c.Submit(Payload(3, 10), o3.Done());
  // 100 bytes are held: one more would pass the bound and is refused at once.
  c.Submit(Payload(3, 10), refused.Done());
  ASSERT_EQ(refused.future.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(refused.Get().err.Message(), "send queue is full");
  ASSERT_TRUE(Eventually([&] { return !f.client->SentPayloads().empty(); }));
  EXPECT_EQ(f.client->SentPayloads().size(), 1u);  // the one thread is taken: the others wait
  f.release = true;
  for (Outcome* o : {&o1, &o2, &o3}) EXPECT_FALSE(o->Get().err);
  c.Close();
  auto requests = testing::DecodeSnappyRequests(f.client->SentPayloads());
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].timeseries_size(), 3);
  EXPECT_EQ(requests[1].timeseries_size(), 4);
  EXPECT_EQ(requests[2].timeseries_size(), 3);
  EXPECT_EQ(f.ts.Count("gateway_write.success"), 10);
}

// A snappy payload is compressed as it is submitted: its series buffer is back for lending while its request is
// still waiting for an answer.
TEST(SendCoalescerTest, APayloadsBufferIsLentAgainBeforeItsRequestEnds) {
  Fixture f;
  f.HoldAnswers();
  auto opts = f.Direct();
  opts.linger = 1ms;
  SendCoalescer c(std::move(opts));
  Outcome o;
  c.Submit(Payload(100, 50), o.Done());
  ASSERT_TRUE(Eventually([&] { return !f.client->SentPayloads().empty(); }));
  EXPECT_GE(c.LendBuffer().Capacity(), 5000u);
  f.release = true;
  EXPECT_FALSE(o.Get().err);
  c.Close();
  EXPECT_EQ(testing::DecodeSnappyRequests(f.client->SentPayloads()).at(0).timeseries_size(), 100);
}

}  // namespace
}  // namespace quorv::delivery::appender
