/*
 * Drives appenders built by NewAppender against a fake metric client or a recording HTTP server
 * and checks what comes out: payloads, counters, log entries and errors. Fixture supplies one
 * valid set of options, and a test changes just what its scenario needs. Captured payloads are
 * uncompressed and parsed again, so the assertions look at the series themselves and not at bytes.
 * Series padded to a computed length put a buffer exactly at the size limit or one byte under it.
 */
#include "delivery/appender/appender.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <atomic>
#include <thread>

#include "base/labels/labels.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/appender/send.h"
#include "delivery/appender/series_encoder.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/recording_server.h"
#include "delivery/testing/scope.h"
#include "legacyprompb/remote.pb.h"
#include "prompb/remote.pb.h"

namespace quorv::delivery::appender {
namespace {

using model::ExposureFormat;

// A compressor that refuses every payload.
class BrokenEncoder final : public metricencoding::Encoder {
 public:
  // Names a format that construction accepts, even in legacy mode, so the failure shows up at the
  // first payload and not in NewAppender.
  config::CompressionFormat CompressionFormat() const override { return metricencoding::kCompressionSnappy; }
  Result<metricencoding::EncodedResult> EncodeUsingPool(std::span<const uint8_t>, proto::Pool&) override {
    return Fail(errors::New("compressor broke"));
  }
};

// Owns the collaborators an appender reports to, so a test can read them after the appender has
// used them. The log core and the client are shared with the options, which lets a test change
// client->fail between two scrapes of the same appender.
struct Fixture {
  testing::TestScope ts;
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  std::shared_ptr<testing::FakeMetrics> client = std::make_shared<testing::FakeMetrics>();

  // Options that pass validation as they stand. Each call gives a new pool, encoder and executor
  // but the same scope, log core and client, so two appenders built from one fixture are counted
  // and logged together.
  Options Opts(bool staleness = false) {
    Options o;
    o.instrument_opts = ts.Options().SetLogger(log::Logger(log_core));
    o.metrics_client = client;
    o.config_provider = testing::Provider(staleness);
    o.encoder = *metricencoding::SimpleEncoder(metricencoding::kCompressionSnappy);
    o.pool = proto::NewPool();
    // Several tests read SentPayloads right after an Add, which works because this executor has
    // finished the send by the time Add returns. A test that needs a real hand-over between
    // threads replaces it.
    o.executor = std::make_shared<InlineExecutor>();
    // PaddingFor encodes its probe with the same 30 seconds; the two must change together or the
    // computed sizes no longer fit.
    o.scrape_interval = std::chrono::seconds(30);
    return o;
  }
  std::shared_ptr<model::OptimizedAppender> Make(Options o) {
    auto a = NewAppender(std::move(o));
    EXPECT_TRUE(a) << a.error().Message();
    return *a;
  }
  // Decodes all payloads sent so far, in sending order, so an index here matches the same index in
  // SentPayloads.
  std::vector<quorvprometheus::WriteRequest> Requests() {
    return testing::DecodeSnappyRequests(client->SentPayloads());
  }
};

model::Metadata Md(std::string_view type) {
  model::Metadata md;
  md.Type = model::MetricTypeFromText(type);
  return md;
}

// A value length that makes one series of `name` take exactly `bytes` bytes in the series buffer.
size_t PaddingFor(size_t bytes) {
  // Tries each length in the last 64 below the target, which leaves room for the names, the type,
  // the sample and the length prefixes; bytes must therefore be well above 64. Near 786432 bytes
  // the length prefixes keep their width, so one more character makes the series one byte longer
  // and an exact fit can be found.
  for (size_t v = bytes - 64; v < bytes; ++v) {
    ProtoV1Encoder probe;
    probe.SetScrapeInterval(wire::Duration{30, 0});
    // The probe must match the real series field by field. Timestamp 1 takes one varint byte, as
    // do the timestamps 1 to 4 the tests use with padded series; a timestamp of 128 or more would
    // make the series longer than computed. The fixture's staleness flag has to stay off for the
    // same reason.
    EXPECT_TRUE(probe.Add(0, model::MetricType::kGauge,
                          labels::Labels::FromStrings("__name__", "big", "pad", std::string(v, 'p')), 1, 1));
    if (probe.Size() == bytes) return v;
  }
  ADD_FAILURE() << "no padding gives " << bytes;
  return 0;
}

// Has the same labels as the probe in PaddingFor, so a length found there holds for this series.
labels::Labels Padded(size_t value_len) {
  return labels::Labels::FromStrings("__name__", "big", "pad", std::string(value_len, 'p'));
}

TEST(AppenderTest, OneScrapeIsOnePayloadAtTheFlush) {
  Fixture f;
  auto app = f.Make(f.Opts(/*staleness=*/true));
  auto ls = labels::Labels::FromStrings("__name__", "up", "__address__", "10.0.0.1:80", "job", "api");
  ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), ls, 1000, 1));
  ASSERT_FALSE(app->Add(ExposureFormat::kOpenMetrics, Md("unknown"), ls, 1000, 2));
  // Two small series stay far below the size limit, so nothing may leave before the flush.
  EXPECT_TRUE(f.client->SentPayloads().empty());
  EXPECT_FALSE(app->FlushAndWait());

  auto sent = f.client->SentPayloads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].encoding, ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  auto req = f.Requests()[0];
  ASSERT_EQ(req.timeseries_size(), 2);
  const auto& a = req.timeseries(0);
  EXPECT_EQ(a.labels_size(), 2);  // the address stays behind
  EXPECT_EQ(a.type(), quorvprometheus::GAUGE);
  EXPECT_TRUE(a.staleness_markers_enabled());
  EXPECT_EQ(a.scrape_interval().seconds(), 30);
  EXPECT_EQ(req.timeseries(1).source(), quorvprometheus::OPEN_METRICS);

  EXPECT_EQ(f.ts.Count("scrape.add"), 2);
  EXPECT_EQ(f.ts.Count("scrape.sample-success"), 2);
  // Counts the "unknown" sample alone; that sample is still sent as the second series.
  EXPECT_EQ(f.ts.Count("scrape.sample-no-metric-type-total"), 1);
  // The write counter goes by series: one payload with two series adds 2.
  EXPECT_EQ(f.ts.Count("gateway_write.success"), 2);

  // Nothing held and nothing running: no send.
  EXPECT_FALSE(app->FlushAndWait());
  EXPECT_EQ(f.client->SentPayloads().size(), 1u);
}

// A batch holds the appender for its whole run of adds: adds from another thread wait for its end, and every
// series of both arrives.
TEST(AppenderTest, ABatchKeepsOtherThreadsOutUntilItEnds) {
  Fixture f;
  auto app = f.Make(f.Opts());
  auto ls = labels::Labels::FromStrings("__name__", "up", "job", "api");
  // Atomic because this thread reads it while the other may be writing it.
  std::atomic<bool> other_done{false};
  app->BeginBatch();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), ls, i, 1));
  std::thread other([&] {
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), ls, i, 2));
    other_done = true;
  });
  // Gives the other thread time to reach its first Add and block there; its flag must still be
  // false afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_done);
  // Adds inside the batch, on its own thread, go on without waiting for the lock it holds.
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), ls, i, 1));
  app->EndBatch();
  // Joined before the flush, so that the other thread's 100 series are in the buffer or already
  // sent when the payloads are counted.
  other.join();
  EXPECT_TRUE(other_done);
  EXPECT_FALSE(app->FlushAndWait());
  int ones = 0, twos = 0;
  for (const auto& req : f.Requests()) {
    // The value tells the writers apart: 1 comes from the batch, 100 adds before the wait and 100
    // after it, and 2 from the other thread.
    for (const auto& ts : req.timeseries()) (ts.samples(0).value() == 1 ? ones : twos)++;
  }
  EXPECT_EQ(ones, 200);
  EXPECT_EQ(twos, 100);
}

// Follows the buffer across the limit of 786432 bytes: 786431 bytes stay until the flush, 786432
// go at once, and an oversized series takes a small one along. That makes three requests, of one,
// one and two series.
TEST(AppenderTest, ThePayloadIsCutAt768KiB) {
  Fixture f;
  auto app = f.Make(f.Opts());
  const size_t just_below = PaddingFor(kMaxPayloadBytes - 1);
  const size_t at_limit = PaddingFor(kMaxPayloadBytes);

  ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), Padded(just_below), 1, 1));
  EXPECT_TRUE(f.client->SentPayloads().empty());
  EXPECT_FALSE(app->FlushAndWait());
  EXPECT_EQ(f.client->SentPayloads().size(), 1u);

  // Reaching the limit sends at once, that series included; the next series starts a new buffer.
  ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), Padded(at_limit), 2, 1));
  EXPECT_EQ(f.client->SentPayloads().size(), 2u);
  ASSERT_FALSE(
      app->Add(ExposureFormat::kPrometheusText, Md("gauge"), labels::Labels::FromStrings("__name__", "s"), 3, 1));
  // A series larger than the limit goes at once with what was held before it.
  ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), Padded(at_limit + 1000), 4, 1));
  EXPECT_EQ(f.client->SentPayloads().size(), 3u);
  // The oversized Add left the buffer empty, so this flush adds no request and the count stays at
  // three.
  EXPECT_FALSE(app->FlushAndWait());
  auto reqs = f.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].timeseries_size(), 1);
  EXPECT_EQ(reqs[2].timeseries_size(), 2);
  // Timestamp 3 is the small series, which shows that series keep the order of their adds within a
  // payload.
  EXPECT_EQ(reqs[2].timeseries(0).samples(0).timestamp(), 3);
}

TEST(AppenderTest, FlushJoinsTheFailedSendsOfTheScrape) {
  Fixture f;
  int calls = 0;
  // Numbers the failures in the order of the sends, so the joined message shows both which sends
  // failed and how they were ordered.
  f.client->fail = [&](const testing::Sent&) { return errors::Plain(fmt::format("send {} failed", ++calls)); };
  auto app = f.Make(f.Opts());
  const size_t at_limit = PaddingFor(kMaxPayloadBytes);
  // This series fills the buffer and is sent from within Add. The send fails, yet Add reports no
  // error; the failure is kept for the flush.
  ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), Padded(at_limit), 1, 1));
  ASSERT_FALSE(
      app->Add(ExposureFormat::kPrometheusText, Md("gauge"), labels::Labels::FromStrings("__name__", "s"), 2, 1));
  // Sends the small series as the second payload, then returns both failures, one message per
  // line.
  Error err = app->FlushAndWait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "send 1 failed\nsend 2 failed");
  EXPECT_NE(errors::ErrStackTrace(err), nullptr);

  // A single failure comes back as itself, its status code readable.
  f.client->fail = [](const testing::Sent&) { return errors::WithStatusCode(14, "unavailable"); };
  ASSERT_FALSE(
      app->Add(ExposureFormat::kPrometheusText, Md("gauge"), labels::Labels::FromStrings("__name__", "s"), 3, 1));
  err = app->FlushAndWait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unavailable");
  EXPECT_EQ(errors::StatusCode(err), 14);

  f.client->fail = nullptr;
  ASSERT_FALSE(
      app->Add(ExposureFormat::kPrometheusText, Md("gauge"), labels::Labels::FromStrings("__name__", "s"), 4, 1));
  EXPECT_FALSE(app->FlushAndWait());  // each failure is reported once
}

TEST(AppenderTest, AFailedCompressionIsReportedByTheFlush) {
  Fixture f;
  auto o = f.Opts();
  o.encoder = std::make_shared<BrokenEncoder>();
  // Compression now runs on a pool thread, so the flush sees the error only by waiting for that
  // task to end.
  o.executor = std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{2});
  auto app = f.Make(o);
  ASSERT_FALSE(
      app->Add(ExposureFormat::kPrometheusText, Md("gauge"), labels::Labels::FromStrings("__name__", "s"), 1, 1));
  Error err = app->FlushAndWait();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "compressor broke");
  EXPECT_EQ(f.ts.Count("scrape.payload-drop", {{"reason", "compression_error"}}), 1);
  // Compression comes before forwarding, so a payload that fails there never reaches the client.
  EXPECT_TRUE(f.client->SentPayloads().empty());
}

TEST(AppenderTest, OverlongLabelsAreCountedAndStillWritten) {
  Fixture f;
  auto app = f.Make(f.Opts());
  std::string long_value(65536, 'x');
  // Makes the start of the value recognizable: the logged part must be "start" followed by 27 x,
  // 32 characters in all.
  long_value.replace(0, 5, "start");
  auto ls = labels::Labels::FromStrings("__name__", "m", "__meta_long", std::string(70000, 'm'), "v", long_value,
                                        std::string(65536, 'n'), "short");
  ASSERT_FALSE(app->Add(ExposureFormat::kPrometheusText, Md("gauge"), ls, 1, 1));
  ASSERT_FALSE(app->FlushAndWait());
  // Two values are overlong, yet the count is 1: the 70000 characters of __meta_long are not
  // counted, and that label is not sent either.
  EXPECT_EQ(f.ts.Count("scrape.sample-drop", {{"reason", "label_value_too_long"}}), 1);
  EXPECT_EQ(f.ts.Count("scrape.sample-drop", {{"reason", "label_name_too_long"}}), 1);
  bool logged = false;
  for (const auto& e : f.log_core->Entries()) {
    if (e.message == "sample label value too long") {
      EXPECT_EQ(e.Field("partialName"), long_value.substr(0, 32));
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  auto req = f.Requests()[0];
  ASSERT_EQ(req.timeseries(0).labels_size(), 3);
  // Labels are sorted by name, so index 0 is __name__, index 1 the name made of n, and index 2 is
  // v, whose value arrives uncut.
  EXPECT_EQ(req.timeseries(0).labels(2).value(), long_value);
}

TEST(AppenderTest, DebugSamplingCountsAcrossAppenders) {
  Fixture f;
  auto counter = std::make_shared<DebugSampleCounter>(0);
  auto o = f.Opts();
  // Samples alternate between the two appenders, 125 each. With the shared counter the hits are
  // samples 0, 100 and 200 of the whole run; with a counter each, both appenders would log their
  // own samples 0 and 100, four entries in all.
  o.debug_sample_metric_every = 100;
  auto a = NewAppender(ScrapeAppenderOptions{o, counter});
  auto b = NewAppender(ScrapeAppenderOptions{o, counter});
  ASSERT_TRUE(a && b);
  auto ls = labels::Labels::FromStrings("__name__", "m");
  for (int i = 0; i < 250; ++i) {
    // The sample's index is also its timestamp in milliseconds, which lets the log entries be
    // matched to samples below.
    ASSERT_FALSE(((i % 2) ? *b : *a)->Add(ExposureFormat::kPrometheusText, Md("counter"), ls, i, i));
  }
  std::vector<std::chrono::system_clock::time_point> times;
  for (const auto& e : f.log_core->Entries()) {
    if (e.message == "send series") {
      EXPECT_EQ(e.Field("labels"), "{__name__=\"m\"}");
      EXPECT_EQ(e.Field("type"), "counter");
      times.push_back(e.Time("timestamp").value_or(std::chrono::system_clock::time_point{}));
    }
  }
  // Samples 0, 100 and 200, each stamped with its own time.
  using std::chrono::milliseconds;
  const std::chrono::system_clock::time_point epoch;
  EXPECT_EQ(times, (std::vector{epoch, epoch + milliseconds(100), epoch + milliseconds(200)}));
}

// Sends one integer and one float histogram; each call passes one of the two pointers and leaves
// the other null, and the populated count field in the request shows which kind was written.
TEST(AppenderTest, NativeHistograms) {
  Fixture f;
  auto app = f.Make(f.Opts());
  model::histogram::Histogram h;
  h.schema = 1;
  h.count = 3;
  h.sum = 2;
  // One span at offset 0 covers two buckets. Integer buckets are stored as deltas, so {1, 1} means
  // 1 and 1 + 1 = 2 observations, which add up to the count of 3.
  h.positive_spans = {{0, 2}};
  h.positive_buckets = {1, 1};
  ASSERT_FALSE(app->AddHistogram(ExposureFormat::kPrometheusText, Md("histogram"),
                                 labels::Labels::FromStrings("__name__", "h"), 5, &h, nullptr));
  model::histogram::FloatHistogram fh;
  fh.count = 1.5;
  ASSERT_FALSE(app->AddHistogram(ExposureFormat::kOpenMetrics, Md("histogram"),
                                 labels::Labels::FromStrings("__name__", "fh"), 6, nullptr, &fh));
  ASSERT_FALSE(app->FlushAndWait());
  auto req = f.Requests()[0];
  ASSERT_EQ(req.timeseries_size(), 2);
  EXPECT_EQ(req.timeseries(0).histograms(0).count_int(), 3u);
  EXPECT_EQ(req.timeseries(1).histograms(0).count_float(), 1.5);
  // Histogram series carry no scrape interval, although the options set one and float series do
  // carry it.
  EXPECT_FALSE(req.timeseries(0).has_scrape_interval());
  EXPECT_EQ(f.ts.Count("scrape.add"), 2);
  EXPECT_EQ(f.ts.Count("scrape.sample-success"), 2);
}

TEST(AppenderTest, LegacyAppenderOverTheRemoteWriteClient) {
  Fixture f;
  testing::RecordingServer server;
  promremote::Config c;
  c.write_url = server.URL();
  c.http_client_timeout = std::chrono::seconds(5);
  c.user_agent = "quorvcollector/test";
  auto o = f.Opts(/*staleness=*/true);
  // Cleared because options with both clients are refused.
  o.metrics_client = nullptr;
  o.prom_client = *promremote::NewClient(c);
  o.use_legacy_proto = true;
  auto app = f.Make(o);

  model::histogram::Histogram h;
  Error refused = app->AddHistogram(ExposureFormat::kPrometheusText, Md("histogram"),
                                    labels::Labels::FromStrings("__name__", "h"), 1, &h, nullptr);
  // The refusal comes from the call itself and leaves nothing in the buffer, so the request below
  // holds just the counter series.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "legacy appender does not support native histograms");
  ASSERT_FALSE(app->Add(ExposureFormat::kOpenMetrics, Md("counter"),
                        labels::Labels::FromStrings("__mx_source__", "x", "__name__", "c", "job", "j"), 7, 3));
  ASSERT_FALSE(app->FlushAndWait());

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers.Get("X-Quorvant-Metrics-Encoding"), "1");
  std::string plain;
  ASSERT_TRUE(snappy::Uncompress(reqs[0].body.data(), reqs[0].body.size(), &plain));
  mxprometheus::WriteRequest wr;
  ASSERT_TRUE(wr.ParseFromString(plain));
  ASSERT_EQ(wr.timeseries_size(), 1);
  // __name__ and job remain; __mx_source__ is not sent as a label.
  EXPECT_EQ(wr.timeseries(0).labels_size(), 2);
  EXPECT_EQ(wr.timeseries(0).type(), mxprometheus::COUNTER);
  EXPECT_EQ(wr.timeseries(0).source(), mxprometheus::OPEN_METRICS);
  EXPECT_TRUE(wr.timeseries(0).staleness_markers_enabled());
  EXPECT_EQ(f.ts.Count("prom_remote_push.success"), 1);
  EXPECT_EQ(f.ts.Count("prom_remote_write.success"), 1);
}

// Each case takes fresh valid options and changes them until exactly one rule is broken, then
// compares the whole message.
TEST(AppenderTest, Construction) {
  Fixture f;
  struct Case {
    std::function<void(Options&)> change;
    std::string want;
  } cases[] = {
      {[](Options& o) { o.prom_client = std::make_shared<testing::FakeRemoteClient>(); },
       "cannot set both a Prometheus remote write client and a metrics client"},
      {[](Options& o) { o.use_legacy_proto = true; },
       "legacy proto format is only supported when using Prometheus remote write"},
      {[](Options& o) {
         // The client is swapped as well, because legacy mode with a metric client would fail with
         // the previous case's message before the ZSTD encoder mattered.
         o.metrics_client = nullptr;
         o.prom_client = std::make_shared<testing::FakeRemoteClient>();
         o.use_legacy_proto = true;
         o.encoder = *metricencoding::SimpleEncoder(metricencoding::kCompressionZSTD);
       },
       "only snappy compression is supported for remote writes"},
      {[](Options& o) { o.pool = nullptr; }, "pool is required"},
  };
  for (const auto& c : cases) {
    auto o = f.Opts();
    c.change(o);
    auto a = NewAppender(o);
    ASSERT_FALSE(a) << c.want;
    EXPECT_EQ(a.error().Message(), c.want);
    // Construction errors must carry a stack trace, whichever check produced them.
    EXPECT_NE(errors::ErrStackTrace(a.error()), nullptr);
  }
}

}  // namespace
}  // namespace quorv::delivery::appender
