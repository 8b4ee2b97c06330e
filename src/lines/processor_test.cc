/*
 * Drives the line processor end to end through a fixture: StatsD, carbon and Wavefront text goes
 * in, and the tests check what reaches a fake metric client, the counters and the log. Most tests
 * run no loops. They set the clock by hand, run an aggregation pass and then a push, and that
 * order matters because a push sends only what has already been written. Two tests start the real
 * loops and rely on Close to flush and wait before anything is read. Small protobuf helpers build
 * or split the wire bytes, so framing can be checked apart from the generated parser.
 */
#include "lines/processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/timeunit/duration_text.h"
#include "core/instrument/testing/capturing_logger.h"
#include "core/instrument/testing/capturing_reporter.h"
#include "delivery/metricencoding/encoder.h"
#include "delivery/testing/fakes.h"
#include "lines/aggregation.h"
#include "lines/series_encoder.h"
#include "prompb/remote.pb.h"

namespace quorv::lines {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using namespace std::string_literals;

// 2024-01-01T00:00:00Z plus 1 ms: window 0 of its minute.
constexpr int64_t kT0 = 1704067200001;

// Gives byte strings a printable form, so a failed comparison shows which byte differs. Iterating
// as unsigned char matters: a plain char of 0x80 or more may be negative and would not format as
// two hex digits.
std::string Hex(std::string_view b) {
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Takes the bits of the double and stores them lowest byte first, the protobuf order for 64-bit
// fields. For 1.0 the bits are 0x3FF0000000000000, so the result is six zero bytes, then F0 and
// 3F.
std::string Fixed64(double v) {
  std::string out(8, '\0');
  const auto bits = std::bit_cast<uint64_t>(v);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(bits >> (8 * i));
  return out;
}

// Protobuf base-128 encoding, low seven bits first, with the high bit set on every byte but the
// last. For 300 the loop emits 0x2C | 0x80 = AC and leaves 300 >> 7 = 2, so the result is AC 02.
// Zero skips the loop and still yields one byte.
std::string Varint(uint64_t x) {
  std::string out;
  while (x >= 0x80) {
    out += static_cast<char>((x & 0x7F) | 0x80);
    x >>= 7;
  }
  out += static_cast<char>(x);
  return out;
}

// Splits a write request into its framed series.
std::vector<std::string> SplitSeries(std::string_view req) {
  // Each returned string is the body alone, without the leading 0x0A and the length. The input has
  // to be an uncompressed request, as the pass-through encoder leaves it; an empty one gives an
  // empty list.
  std::vector<std::string> out;
  size_t i = 0;
  while (i < req.size()) {
    EXPECT_EQ(req[i], '\x0A');
    ++i;
    uint64_t len = 0;
    // Reads the length as a varint, each byte adding seven higher bits, until one has its high bit
    // clear. AC 02 gives 0x2C + (2 << 7) = 300.
    for (int shift = 0;; shift += 7) {
      auto b = static_cast<unsigned char>(req[i++]);
      len |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    out.emplace_back(req.substr(i, len));
    i += len;
  }
  return out;
}

// Collects labels by name for lookups. A repeated name would keep its last value and wire order is
// lost, so label order is checked only by the test that compares raw bytes.
std::map<std::string, std::string> LabelsOf(const quorvprometheus::TimeSeries& ts) {
  std::map<std::string, std::string> out;
  for (const auto& l : ts.labels()) out[l.name()] = l.value();
  return out;
}

// A processor over a recording client, a pass-through encoder (payloads are the write requests themselves), an
// inline send executor and a clock the test moves.
struct Harness {
  // Fills in every required option, lets the test change them, then builds the processor. A
  // refused set of options leaves processor null and the message in error, so tests that expect
  // failure inspect those two instead of calling Send.
  explicit Harness(ParserConfig c, const std::function<void(ProcessorOptions&)>& customize = nullptr)
      : cfg(std::move(c)) {
    auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter}, std::chrono::hours(1));
    scope = root;
    // Stored before the processor is built, because the destructor calls it even when construction
    // was refused.
    close_scope = closer;
    ProcessorOptions o;
    o.metrics_client = client;
    o.parser_config = &cfg;
    // Captures the fixture's address, so the fixture has to stay where it was built. The value is
    // loaded at each call, so a test changes the time seen by the next sample or pass by assigning
    // now_ms.
    o.now = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    o.source = std::string(SourceFor(cfg.type));
    o.scope = scope;
    // A separate child scope puts the aggregation window metrics under the "ext." name prefix,
    // which the window tests look for.
    o.extended_scope = scope.SubScope("ext");
    o.logger = log::Logger(log_core);
    o.encoder = delivery::metricencoding::NewNoopEncoder();
    // Send tasks run within the call that submits them, so a test can read the client's payloads
    // straight after a push without waiting.
    o.send_executor = &executor;
    // Runs last, so a test can override or clear anything set above, including required options.
    if (customize) customize(o);
    auto p = Processor::New(std::move(o));
    if (!p) {
      error = p.error().Message();
      return;
    }
    processor = std::move(*p);
  }
  // The processor goes first, while the scope, client, executor and clock it uses still exist;
  // only then is the scope closed.
  ~Harness() {
    processor.reset();
    (void)close_scope();
  }

  static std::string_view SourceFor(ParserType t) {
    switch (t) {
      case ParserType::kStatsD: return "statsd";
      case ParserType::kDogStatsD: return "dogstatsd";
      case ParserType::kTaggedStatsD: return "tagged_statsd";
      case ParserType::kCarbon: return "carbon";
      case ParserType::kWavefront: return "wavefront";
    }
    return "";
  }

  // A fatal assertion returns only from this helper, so after a failure the calling test carries
  // on with its next line.
  void Send(std::string_view data) { ASSERT_FALSE(processor->Send(data)); }
  // Every series sent so far, in order, decoded.
  std::vector<quorvprometheus::TimeSeries> Series() const {
    // Parses payloads as plain write requests, which holds only with the pass-through encoder. A
    // test that installs a real compressor has to look at the payloads directly.
    std::vector<quorvprometheus::TimeSeries> out;
    for (const auto& s : client->SentPayloads()) {
      quorvprometheus::WriteRequest req;
      EXPECT_TRUE(req.ParseFromString(s.data));
      for (const auto& ts : req.timeseries()) out.push_back(ts);
    }
    return out;
  }
  // Returns the same series undecoded, for tests that care about exact bytes or field order.
  std::vector<std::string> RawSeries() const {
    std::vector<std::string> out;
    for (const auto& s : client->SentPayloads()) {
      for (auto& r : SplitSeries(s.data)) out.push_back(std::move(r));
    }
    return out;
  }
  int64_t Counter(std::string_view name, const instrument::scope::Tags& tags = {}) const {
    auto s = scope.SubScope("graphite_processor");
    return (tags.empty() ? s : s.Tagged(tags)).Counter(name).Value();
  }
  // The counter advances by samples, not by sends: one failed request holding three samples adds 3
  // to the "error" result.
  int64_t WriteResult(const std::string& type) const {
    return scope.SubScope("graphite_processor")
        .SubScope("gateway_write")
        .Tagged({{"result_type", type}})
        .Counter("result")
        .Value();
  }
  // The pass writes the kind's aggregates into the pending request and the push sends it. In the
  // reverse order the aggregates would stay behind until the next push. Series written earlier,
  // such as those of another kind's pass, go out in the same request.
  void PassAndPush(AggKind kind) {
    processor->AggregationPass(kind);
    processor->PushPass();
  }

  ParserConfig cfg;
  std::shared_ptr<instrument::testing::CapturingReporter> reporter =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope;
  instrument::scope::Closer close_scope;
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  std::shared_ptr<delivery::testing::FakeMetrics> client = std::make_shared<delivery::testing::FakeMetrics>();
  delivery::InlineExecutor executor;
  // Atomic because the clock is also read from the processor's own threads in the tests that call
  // Start.
  std::atomic<int64_t> now_ms{kT0};
  std::unique_ptr<Processor> processor;
  std::string error;
};

// Pins the exact wire form of one aggregated counter: the sample first, then the labels in name
// order, then the trailing type fields. A parser accepts fields in any order, so only a byte
// comparison notices a change of layout.
TEST(ProcessorTest, AggregatedCounterSeriesBytes) {
  Harness h(StatsDParserConfig(false));
  h.Send("app.requests:1|c");
  h.now_ms = kT0 + 60000;
  h.PassAndPush(AggKind::kCounter);
  auto raw = h.RawSeries();
  ASSERT_EQ(raw.size(), 1u);
  // The sample carries the time of the aggregation pass, 60 s after the line arrived, not the
  // arrival time.
  const uint64_t t = kT0 + 60000;
  // One byte, eight value bytes, one byte and a six-byte varint timestamp make 16 bytes, so the
  // length written before the sample is 0x10.
  const std::string sample = "\x09" + Fixed64(1.0) + "\x10" + Varint(t);
  std::string expected = "\x12" + Varint(sample.size()) + sample;
  for (auto [n, v] : std::vector<std::pair<std::string, std::string>>{
           {"__g0__", "app"}, {"__g1__", "requests"}, {"__mx_source__", "statsd"}}) {
    // Name and value each carry a length, and the pair is framed again as a whole. For "__g0__"
    // and "app" the inner part is 1 + 1 + 6 + 1 + 1 + 3 = 13 bytes.
    std::string label = "\x0A" + Varint(n.size()) + n + "\x12" + Varint(v.size()) + v;
    expected += "\x0A" + Varint(label.size()) + label;
  }
  // The s suffix is required: the literal contains a zero byte, and appended as a C string it
  // would stop after its second byte.
  expected += "\xC8\x3E\x00\xE0\x3E\x01\xE8\x3E\x01"s;
  EXPECT_EQ(Hex(raw[0]), Hex(expected));
  EXPECT_EQ(h.client->SentPayloads()[0].encoding, ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  EXPECT_EQ(h.Counter("sample_success"), 1);
  EXPECT_EQ(h.Counter("sample_values_processed"), 1);
  EXPECT_EQ(h.Counter("series_processed"), 1);
  EXPECT_EQ(h.WriteResult("success"), 1);
}

// The mode has to end every series whichever path wrote it, so each case produces three kinds:
// aggregated number, raw number and histogram. The first two modes share one tail and only the
// legacy mode differs.
TEST(ProcessorTest, DogStatsDSeriesEndWithTheSanitisationMode) {
  struct Case {
    config::DogStatsDSanitizeMode::Value mode;
    std::string tail;
  };
  for (const Case& c : {Case{config::DogStatsDSanitizeMode::kPrometheus, "\x80\x3F\x01"},
                        Case{config::DogStatsDSanitizeMode::kDogStatsD, "\x80\x3F\x01"},
                        Case{config::DogStatsDSanitizeMode::kLegacy, "\x80\x3F\x02"}}) {
    ParserConfig cfg = DogStatsDParserConfig();
    cfg.dogstatsd_sanitize_mode.value = c.mode;
    Harness h(cfg);
    // An aggregated gauge, a raw counter with its own timestamp and an aggregated timer histogram.
    h.Send("g:3|g\nc:2|c|T1704067100\nt:5|ms");
    // No push here: the gauge joins the raw counter already in the request, and the histogram step
    // below sends all three together.
    h.processor->AggregationPass(AggKind::kGauge);
    h.PassAndPush(AggKind::kTimerHistogram);
    auto raw = h.RawSeries();
    ASSERT_EQ(raw.size(), 3u) << static_cast<int>(c.mode);
    for (const auto& s : raw) {
      EXPECT_TRUE(s.ends_with(c.tail)) << static_cast<int>(c.mode) << ": " << Hex(s);
    }
  }
}

// The encoding announced to the client has to match the compressor in use, or the receiver could
// not unpack the body. The line carries its own timestamp, so it is written during Send and needs
// no aggregation pass.
TEST(ProcessorTest, PayloadEncodingFollowsTheCompressor) {
  struct Case {
    config::CompressionFormat format;
    ::metricsingester::MetricsEncoding encoding;
  };
  for (const Case& c :
       {Case{delivery::metricencoding::kCompressionZSTD,
             ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING},
        Case{delivery::metricencoding::kCompressionSnappy,
             ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING}}) {
    Harness h(CarbonParserConfig(false), [&](ProcessorOptions& o) {
      o.encoder = *delivery::metricencoding::SimpleEncoder(c.format);
    });
    h.Send("a.b 1 1704067100");
    h.processor->PushPass();
    auto sent = h.client->SentPayloads();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].encoding, c.encoding);
    EXPECT_FALSE(sent[0].data.empty());
    // The send gets the full send timeout, not what is left of any caller's.
    ASSERT_TRUE(sent[0].time_left.has_value());
    // The send timeout is 30 s, so this bound leaves 5 s for compression and scheduling on a slow
    // machine.
    EXPECT_GT(*sent[0].time_left, 25s);
  }
}

TEST(ProcessorTest, AggregationOfSumsLastValuesAndTimers) {
  Harness h(StatsDParserConfig(false));
  // Sampled counters add count times their value; a gauge keeps its last value; timers are observed with the
  // sample count as weight.
  h.Send("c:2|c|@0.1\nc:1|c\ng:1|g\ng:5|g\nt:320|ms|@0.1\nt:10|ms");
  h.now_ms = kT0 + 60000;
  h.processor->AggregationPass(AggKind::kCounter);
  h.processor->AggregationPass(AggKind::kGauge);
  h.PassAndPush(AggKind::kTimerHistogram);
  auto series = h.Series();
  ASSERT_EQ(series.size(), 3u);
  std::map<std::string, quorvprometheus::TimeSeries> by_name;
  // Keyed by the first name part, so the checks below don't depend on the order in which the kinds
  // were written.
  for (const auto& s : series) by_name[LabelsOf(s)["__g0__"]] = s;
  ASSERT_EQ(by_name["c"].samples_size(), 1);
  // A rate of 0.1 makes one sample stand for ten: 2 * 10 from the first line plus 1 from the
  // second gives 21.
  EXPECT_EQ(by_name["c"].samples(0).value(), 21);
  EXPECT_EQ(by_name["c"].samples(0).timestamp(), kT0 + 60000);
  EXPECT_EQ(by_name["c"].mx_type(), 1);
  ASSERT_EQ(by_name["g"].samples_size(), 1);
  EXPECT_EQ(by_name["g"].samples(0).value(), 5);
  EXPECT_EQ(by_name["g"].mx_type(), 0);
  const auto& t = by_name["t"];
  ASSERT_EQ(t.histograms_size(), 1);
  // The 320 ms line weighs 10 and the 10 ms line weighs 1, so the count is 11 and the sum is 320 *
  // 10 + 10 = 3210.
  EXPECT_EQ(t.histograms(0).count_int(), 11u);
  EXPECT_EQ(t.histograms(0).sum(), 3210);
  EXPECT_EQ(t.histograms(0).schema(), kTimerHistogramSchema);
  EXPECT_EQ(t.histograms(0).reset_hint(), quorvprometheus::Histogram::GAUGE);
  EXPECT_EQ(t.histograms(0).timestamp(), kT0 + 60000);
  EXPECT_EQ(t.exponential_histogram_version(), 1);
  EXPECT_EQ(t.canonical_metric_type(), 6);
  EXPECT_EQ(t.source(), 1);
  EXPECT_EQ(h.Counter("sample_success"), 6);
  EXPECT_EQ(h.Counter("series_processed"), 3);
  // Writing an aggregate doesn't remove it. It stays in the map, ready for the next interval,
  // until it has been idle long enough to expire.
  EXPECT_EQ(h.processor->AggregateCount(AggKind::kCounter), 1u);
}

TEST(ProcessorTest, WideTimerHistogramsLoseResolution) {
  Harness h(StatsDParserConfig(false));
  std::string lines;
  // Values run from 37 to 74,000, about eleven doublings, which is too wide for the starting
  // schema within the bucket limit. The histogram then merges buckets by lowering its schema, and
  // the count below shows that no observation is lost.
  for (int i = 1; i <= 2000; ++i) lines += fmt::format("t:{}|ms\n", i * 37);
  h.Send(lines);
  h.PassAndPush(AggKind::kTimerHistogram);
  auto series = h.Series();
  ASSERT_EQ(series.size(), 1u);
  const auto& hist = series[0].histograms(0);
  EXPECT_LT(hist.schema(), kTimerHistogramSchema);
  EXPECT_EQ(hist.count_int(), 2000u);
  int64_t buckets = 0;
  // Span lengths cover the encoded buckets and leave out the gaps between spans, so their sum is
  // the number of buckets sent.
  for (const auto& s : hist.positive_spans()) buckets += s.length();
  EXPECT_LE(buckets, 160);
}

TEST(ProcessorTest, SamplesNotAggregatedAreWrittenAtOnce) {
  ParserConfig cfg = DogStatsDParserConfig();
  // Timers not aggregated (type "none" on a DogStatsD section) are written raw, unscaled by their rate; a counter
  // with its own timestamp is written raw, scaled.
  Harness h(cfg, [](ProcessorOptions& o) {
    o.aggregation.timers.aggregation_type.value = config::GraphiteTimerAggType::kNone;
  });
  h.Send("t:320|ms|@0.1\nc:2|c|@0.5|T1704067100");
  h.processor->PushPass();
  auto series = h.Series();
  ASSERT_EQ(series.size(), 2u);
  // The rate of 0.1 is ignored for a raw timer, whereas the counter below becomes 2 / 0.5 = 4. The
  // timer has no time of its own and takes the clock's; the counter's seconds become milliseconds.
  EXPECT_EQ(series[0].samples(0).value(), 320);
  EXPECT_EQ(series[0].samples(0).timestamp(), kT0);
  EXPECT_EQ(series[0].mx_type(), 2);
  EXPECT_EQ(series[1].samples(0).value(), 4);
  EXPECT_EQ(series[1].samples(0).timestamp(), 1704067100000);
  EXPECT_EQ(h.processor->AggregateCount(AggKind::kCounter), 0u);
}

// Asking for no timer aggregation has no effect with this dialect: the sample still lands in the
// histogram map and the timer loop stays active, last in the list.
TEST(ProcessorTest, TaggedStatsDAlwaysAggregatesTimersAsHistograms) {
  Harness h(TaggedStatsDParserConfig(), [](ProcessorOptions& o) {
    o.aggregation.timers.aggregation_type.value = config::GraphiteTimerAggType::kNone;
  });
  h.Send("t:5|ms");
  EXPECT_EQ(h.processor->AggregateCount(AggKind::kTimerHistogram), 1u);
  ASSERT_EQ(h.processor->AggregationLoops().size(), 3u);
  EXPECT_EQ(h.processor->AggregationLoops()[2].kind, AggKind::kTimerHistogram);
}

TEST(ProcessorTest, TDigestTimers) {
  Harness h(StatsDParserConfig(false), [](ProcessorOptions& o) {
    o.aggregation.timers.aggregation_type.value = config::GraphiteTimerAggType::kTDigest;
  });
  h.Send("t:1|ms\nt:2|ms|@0.5\nt:3|ms");
  h.now_ms = kT0 + 60000;
  h.PassAndPush(AggKind::kTimerTDigest);
  auto series = h.Series();
  ASSERT_EQ(series.size(), 1u);
  const auto& s = series[0];
  EXPECT_EQ(s.mx_type(), 3);
  EXPECT_EQ(s.type(), 0);
  ASSERT_EQ(s.tdigests_size(), 1);
  EXPECT_EQ(s.tdigests(0).timestamp(), kT0 + 60000);
  // Centroids may merge several samples, so only the total weight is fixed: 1 + 1 / 0.5 + 1 = 4.
  double weight = 0;
  for (const auto& c : s.tdigests(0).centroids()) weight += c.weight();
  EXPECT_EQ(weight, 4);
  // Expiry forgets a digest without writing anything.
  h.now_ms = kT0 + 60000 + 121000;
  // The clock is now 121 s past the last write, beyond the 120 s idle limit. Unlike the other
  // kinds, a digest leaves no staleness marker, so the series count stays at 1.
  h.PassAndPush(AggKind::kTimerTDigest);
  EXPECT_EQ(h.Series().size(), 1u);
  EXPECT_EQ(h.processor->AggregateCount(AggKind::kTimerTDigest), 0u);
}

TEST(ProcessorTest, IdleAggregatesExpireWithOneStalenessMarker) {
  Harness h(StatsDParserConfig(false));
  h.Send("c:1|c\ng:2|g\nt:3|ms");
  const int64_t sent_at = kT0 + 60000;
  // Sets the clock, runs three kinds and pushes once. Samples sent afterwards also arrive at this
  // time, since the clock stays there until the next call.
  auto pass_all = [&](int64_t at) {
    h.now_ms = at;
    h.processor->AggregationPass(AggKind::kCounter);
    h.processor->AggregationPass(AggKind::kGauge);
    h.PassAndPush(AggKind::kTimerHistogram);
  };
  pass_all(sent_at);
  EXPECT_EQ(h.Series().size(), 3u);
  // No sample in the next interval: nothing is written, nothing expires yet.
  pass_all(sent_at + 60000);
  EXPECT_EQ(h.Series().size(), 3u);
  // Exactly 120 s after the last write still counts as alive; the limit is passed only one
  // millisecond later, in the next step.
  pass_all(sent_at + 120000);
  EXPECT_EQ(h.Series().size(), 3u);
  // More than 120 s after the last send: one marker each, one interval after that send.
  pass_all(sent_at + 120001);
  auto series = h.Series();
  ASSERT_EQ(series.size(), 6u);
  for (size_t i = 3; i < 6; ++i) {
    const auto& s = series[i];
    if (s.histograms_size() == 1) {
      // Compared as bits because a NaN never equals itself and a staleness marker is one
      // particular NaN. A histogram carries it in its sum, with a count of zero.
      EXPECT_EQ(std::bit_cast<uint64_t>(s.histograms(0).sum()), kStaleNaNBits);
      EXPECT_EQ(s.histograms(0).timestamp(), sent_at + 60000);
      EXPECT_EQ(s.histograms(0).count_int(), 0u);
    } else {
      ASSERT_EQ(s.samples_size(), 1);
      EXPECT_EQ(std::bit_cast<uint64_t>(s.samples(0).value()), kStaleNaNBits);
      EXPECT_EQ(s.samples(0).timestamp(), sent_at + 60000);
    }
  }
  for (AggKind k : {AggKind::kCounter, AggKind::kGauge, AggKind::kTimerHistogram}) {
    EXPECT_EQ(h.processor->AggregateCount(k), 0u);
  }
  // Gone for good: the next pass writes nothing, and a new sample starts afresh.
  pass_all(sent_at + 300000);
  EXPECT_EQ(h.Series().size(), 6u);
  h.Send("c:7|c");
  pass_all(sent_at + 360000);
  series = h.Series();
  ASSERT_EQ(series.size(), 7u);
  // The value is 7, not 1 + 7: the expired counter left nothing behind for the new one to build
  // on.
  EXPECT_EQ(series[6].samples(0).value(), 7);
}

// Full requests are sent while the lines are still being parsed, and PushPass sends only the
// remainder. The series take more than 2,000,000 bytes together and two requests hold at most
// 1,572,864, so at least three are expected.
TEST(ProcessorTest, RequestsAreCutBeforeTheBound) {
  Harness h(CarbonParserConfig(false));
  // Raw carbon series of about 1 KiB each.
  const std::string pad(1000, 'x');
  std::string lines;
  const int n = 2000;
  for (int i = 0; i < n; ++i) lines += fmt::format("m{}.{} {} 1704067100\n", i, pad, i);
  h.Send(lines);
  h.processor->PushPass();
  auto sent = h.client->SentPayloads();
  ASSERT_GE(sent.size(), 3u);
  size_t series = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_LE(sent[i].data.size(), proto::MaxWriteRequestMessage);
    auto parts = SplitSeries(sent[i].data);
    series += parts.size();
    if (i + 1 < sent.size()) {
      // Cut only when the next series would not have fitted.
      const size_t next = SplitSeries(sent[i + 1].data)[0].size();
      // SplitSeries strips the framing, which for a series of about 1 KiB is one byte plus a
      // two-byte length. Three of the 8 bytes put that back and the other five are tolerance.
      EXPECT_GT(sent[i].data.size() + next + 8, proto::MaxWriteRequestMessage);
    }
  }
  EXPECT_EQ(series, static_cast<size_t>(n));
  EXPECT_EQ(h.Counter("series_processed"), n);
}

// An empty request is never sent, and an aggregated sample doesn't count as written until a pass
// has run, which is why sample_success is still 0.
TEST(ProcessorTest, PushPassWithNothingWrittenSendsNothing) {
  Harness h(StatsDParserConfig(false));
  h.processor->PushPass();
  h.Send("c:1|c");
  h.processor->PushPass();  // aggregated: nothing written yet
  EXPECT_TRUE(h.client->SentPayloads().empty());
  EXPECT_EQ(h.Counter("sample_success"), 0);
  EXPECT_EQ(h.processor->PushInterval(), 1s);
}

TEST(ProcessorTest, FailedSendsCountTheirSamples) {
  Harness h(CarbonParserConfig(false));
  // The hook makes the fake client refuse every send. All three lines share one request, so a
  // single failure has to be counted as three samples and logged as a warning carrying the
  // client's error.
  h.client->fail = [](const delivery::testing::Sent&) { return errors::New("backend down"); };
  h.Send("a 1 1704067100\nb 2 1704067100\nc 3 1704067100");
  h.processor->PushPass();
  EXPECT_EQ(h.WriteResult("error"), 3);
  EXPECT_EQ(h.WriteResult("success"), 0);
  bool warned = false;
  for (const auto& e : h.log_core->Entries()) {
    if (e.message == "unable to send metrics") {
      warned = true;
      EXPECT_THAT(e.Field("error"), HasSubstr("backend down"));
    }
  }
  EXPECT_TRUE(warned);
}

// This dialect aggregates nothing, so there are no aggregation loops and a push alone is enough. A
// line without a timestamp takes the clock's time, and one with seconds is converted to
// milliseconds.
TEST(ProcessorTest, WavefrontWritesEverySampleAtOnce) {
  Harness h(WavefrontParserConfig("regular"));
  h.Send("cpu.load 1.5 source=web1\nmem.used 3 1704067100 source=web1");
  h.processor->PushPass();
  auto series = h.Series();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].samples(0).timestamp(), kT0);
  EXPECT_EQ(series[1].samples(0).timestamp(), 1704067100000);
  EXPECT_EQ(series[0].source(), 2);
  EXPECT_EQ(LabelsOf(series[0])["__mx_source__"], "wavefront");
  EXPECT_TRUE(h.processor->AggregationLoops().empty());
}

// The StatsD dialects share number 1, and an empty source falls back to it as well.
TEST(ProcessorTest, SourceNumbers) {
  for (auto [source, number] : std::vector<std::pair<std::string, int>>{
           {"carbon", 3}, {"wavefront", 2}, {"tagged_statsd", 1}, {"statsd", 1}, {"dogstatsd", 1}, {"", 1}}) {
    EXPECT_EQ(SourceNumber(source), number) << source;
  }
}

TEST(ProcessorTest, DropRuleOnTheSourceLabel) {
  Harness h(StatsDParserConfig(false), [](ProcessorOptions& o) {
    // The rule matches a label that the processor adds itself, not one found in the line, so rules
    // have to be applied after the source label is in place.
    o.drop_rules.push_back({.label = "__mx_source__", .value = "statsd"});
  });
  h.Send("c:1|c|T1");
  // The pass runs before the push so that a sample wrongly kept in the counter map would also
  // surface as a payload.
  h.processor->AggregationPass(AggKind::kCounter);
  h.processor->PushPass();
  EXPECT_TRUE(h.client->SentPayloads().empty());
  EXPECT_EQ(h.Counter("sample_dropped"), 1);
}

// Each case spoils otherwise valid options and expects New to refuse them with a message naming
// the problem. Matching by substring leaves room for added context around it.
TEST(ProcessorTest, ConstructionErrors) {
  struct Case {
    std::string name;
    std::function<void(ProcessorOptions&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"client", [](ProcessorOptions& o) { o.metrics_client = nullptr; }, "gateway client not set"},
      {"logger", [](ProcessorOptions& o) { o.logger.reset(); }, "logger not provided"},
      {"scope", [](ProcessorOptions& o) { o.scope.reset(); }, "metrics scope not provided"},
      {"clock", [](ProcessorOptions& o) { o.now = nullptr; }, "time source not set"},
      {"parser", [](ProcessorOptions& o) { o.parser_config = nullptr; }, "parser configuration is not set"},
      {"encoder", [](ProcessorOptions& o) { o.encoder = nullptr; }, "encoder is not set"},
      {"counter interval",
       [](ProcessorOptions& o) {
         o.aggregation.interval = 60s;
         o.aggregation.counters.interval = 30s;
       },
       "counter aggregation interval value is different from global aggregation interval: 30s, expected to match "
       "1m0s"},
      {"gauge before counter",
       [](ProcessorOptions& o) {
         // Counter and gauge both disagree with the global interval here, and the expected message
         // names the gauge, which fixes the order of the checks.
         o.aggregation.interval = 60s;
         o.aggregation.counters.interval = 30s;
         o.aggregation.gauges.interval = 10s;
       },
       "gauge aggregation interval value is different from global aggregation interval: 10s, expected to match 1m0s"},
      {"timer interval",
       [](ProcessorOptions& o) {
         o.aggregation.interval = 60s;
         o.aggregation.timers.interval = 1500ms;
       },
       "timer aggregation interval value is different from global aggregation interval: 1.5s, expected to match "
       "1m0s"},
      {"tdigest compression",
       [](ProcessorOptions& o) {
         o.aggregation.timers.aggregation_type.value = config::GraphiteTimerAggType::kTDigest;
         o.aggregation.timers.sketch_compression = 10;
       },
       "compression must be between 20.000000 and 1000.000000"},
      {"prefix", [](ProcessorOptions& o) { o.prefix = "1app"; }, "prefix"},
  };
  for (const Case& c : cases) {
    Harness h(StatsDParserConfig(false), c.edit);
    EXPECT_EQ(h.processor, nullptr) << c.name;
    EXPECT_THAT(h.error, HasSubstr(c.error)) << c.name;
  }
}

// Carbon runs no aggregation loop by default, and giving its gauges an interval turns on that loop
// alone. StatsD runs three loops at 60 s by default; a global interval of 30 s moves them, and
// timer type "none" removes the timer loop.
TEST(ProcessorTest, LoopsAndIntervals) {
  struct Case {
    ParserConfig cfg;
    std::function<void(ProcessorOptions&)> edit;
    std::vector<std::pair<AggKind, std::chrono::nanoseconds>> loops;
  };
  const std::vector<Case> cases = {
      {StatsDParserConfig(false), nullptr,
       {{AggKind::kCounter, 60s}, {AggKind::kGauge, 60s}, {AggKind::kTimerHistogram, 60s}}},
      {CarbonParserConfig(false), nullptr, {}},
      {CarbonParserConfig(false), [](ProcessorOptions& o) { o.aggregation.gauges.interval = 10s; },
       {{AggKind::kGauge, 10s}}},
      {StatsDParserConfig(false),
       [](ProcessorOptions& o) {
         o.aggregation.interval = 30s;
         o.aggregation.timers.aggregation_type.value = config::GraphiteTimerAggType::kNone;
       },
       {{AggKind::kCounter, 30s}, {AggKind::kGauge, 30s}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    Harness h(cases[i].cfg, cases[i].edit);
    ASSERT_NE(h.processor, nullptr) << h.error;
    // Loop has no equality operator, so the entries are copied into pairs. The comparison is
    // ordered, which also checks the counter, gauge, timer sequence.
    std::vector<std::pair<AggKind, std::chrono::nanoseconds>> got;
    for (const auto& l : h.processor->AggregationLoops()) got.emplace_back(l.kind, l.interval);
    EXPECT_EQ(got, cases[i].loops) << i;
  }
}

TEST(ProcessorTest, UpdateWindowMetrics) {
  Harness h(StatsDParserConfig(false));
  // One counter updated in every 5-s window of a minute, one in a single window.
  const int64_t minute = 1704067200000;
  // The clock steps through 0, 5, up to 55 s, plus 1 ms to land inside each window. The second
  // counter is sent only at w = 3, the window from 15 s to 20 s.
  for (int w = 0; w < 12; ++w) {
    h.now_ms = minute + w * 5000 + 1;
    h.Send(w == 3 ? "every:1|c\nonce:1|c" : "every:1|c");
  }
  h.now_ms = minute + 60000;
  h.processor->AggregationPass(AggKind::kCounter);
  const instrument::scope::Tags tags = {{"datapoint_type", "float"}, {"aggregation_interval", "1m0s"}};
  // The resolution is the interval divided by the number of windows updated: 60 / 12 = 5 for the
  // steady counter and 60 / 1 = 60 for the single update.
  EXPECT_THAT(h.reporter->HistogramValues("ext.graphite_processor_aggs_by_update_resolution", tags),
              ::testing::UnorderedElementsAre(5.0, 60.0));
  auto window = [&](int i) {
    auto t = tags;
    t["window_start"] = timeunit::DurationText(i * kUpdateWindow);
    t["window_end"] = timeunit::DurationText((i + 1) * kUpdateWindow);
    return h.scope.SubScope("ext").Tagged(t).Counter("graphite_processor_agg_updates_by_window").Value();
  };
  EXPECT_EQ(window(0), 1);
  // Each aggregate adds one to a window it was updated in, so this window counts both counters and
  // the others checked here count one.
  EXPECT_EQ(window(3), 2);
  EXPECT_EQ(window(11), 1);  // 55s to 1m0s
}

// A 10 s interval has just two 5 s windows. Twelve sends spread over a minute, with no pass
// between them, must not report windows past the interval, and the aggregate still adds only 1 to
// the window from 5 s to 10 s.
TEST(ProcessorTest, ShortIntervalsCountOnlyTheirWindows) {
  Harness h(StatsDParserConfig(false), [](ProcessorOptions& o) { o.aggregation.interval = 10s; });
  const int64_t minute = 1704067200000;
  for (int w = 0; w < 12; ++w) {
    h.now_ms = minute + w * 5000 + 1;
    h.Send("every:1|c");
  }
  h.processor->AggregationPass(AggKind::kCounter);
  const instrument::scope::Tags tags = {{"datapoint_type", "float"}, {"aggregation_interval", "10s"}};
  for (const auto& k : h.reporter->Allocated()) {
    // The name is tested first, so the tag lookup is made only for the metric that carries that
    // tag.
    if (k.name != "ext.graphite_processor_agg_updates_by_window" || k.tags.at("datapoint_type") != "float") continue;
    EXPECT_THAT(k.tags.at("window_start"), ::testing::AnyOf("0s", "5s"));
  }
  auto t = tags;
  t["window_start"] = "5s";
  t["window_end"] = "10s";
  EXPECT_EQ(h.scope.SubScope("ext").Tagged(t).Counter("graphite_processor_agg_updates_by_window").Value(), 1);
}

TEST(ProcessorTest, CloseRunsTheLastPassesThenPushesAndAwaitsTheSends) {
  auto client = std::make_shared<delivery::testing::FakeMetrics>();
  std::atomic<int> delivered{0};
  // The delay makes waiting observable: if Close returned without awaiting the send, delivered
  // would still be 0. The counter and client are declared before the harness, so they outlive the
  // send threads that use them.
  client->fail = [&](const delivery::testing::Sent&) {
    std::this_thread::sleep_for(50ms);
    ++delivered;
    return Error();
  };
  Harness h(StatsDParserConfig(false), [&](ProcessorOptions& o) {
    o.metrics_client = client;
    o.send_executor = nullptr;  // the processor's own send threads
    // An hour keeps the push loop from firing during the test, so the only push is the last one
    // made by Close.
    o.push_interval = std::chrono::hours(1);
  });
  ASSERT_FALSE(h.processor->Start());
  h.Send("c:1|c\ng:2|g\nt:3|ms\nraw:4|c|@1");
  h.processor->Close();
  // Every aggregate went out in the last push, and the send was awaited.
  EXPECT_EQ(delivered.load(), 1);
  // Parsed by hand because this test replaced the client, and the harness's Series reads its own
  // unused one.
  quorvprometheus::WriteRequest req;
  ASSERT_EQ(client->SentPayloads().size(), 1u);
  ASSERT_TRUE(req.ParseFromString(client->SentPayloads()[0].data));
  EXPECT_EQ(req.timeseries_size(), 4);
  h.processor->Close();  // once only
}

// Four threads send 500 lines each while the loops run. Each line has its own name and timestamp,
// so it becomes one raw series and any loss shows in the total of 2000.
TEST(ProcessorTest, ConcurrentBatchesLoseNothing) {
  Harness h(CarbonParserConfig(false), [](ProcessorOptions& o) { o.send_executor = nullptr; });
  ASSERT_FALSE(h.processor->Start());
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) h.Send(fmt::format("s{}.m{} {} 1704067100", t, i, i));
    });
  }
  for (auto& s : senders) s.join();
  // Close has to come before the count: it pushes what is still pending and waits for sends on the
  // processor's own threads. Pushes may have split the series over several requests, and Series
  // adds them up.
  h.processor->Close();
  EXPECT_EQ(h.Series().size(), 2000u);
}

}  // namespace
}  // namespace quorv::lines
