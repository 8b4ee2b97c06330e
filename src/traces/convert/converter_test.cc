/*
 * Feeds hand-built OTLP requests to the default converter and compares the resulting batches field
 * by field. The clock is fixed and the metrics go to a capturing reporter, so delays and problem
 * counts can be checked exactly. Most tests build a request from one valid span, change the part
 * under test and convert resource 0. The bucket bounds are tested on their own, without the
 * fixture.
 */
#include "traces/convert/converter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::traces::convert {
namespace {

using wire::otlp::AnyValue;
using wire::otlp::Attributes;
using wire::otlp::ExportTraceServiceRequest;
using wire::otlp::KeyValue;
using wire::slimspan::BoolTag;
using wire::slimspan::NumericTag;
using wire::slimspan::SlimSpan;
using wire::slimspan::StringTag;

// The smallest span the converter keeps: both identifiers are non-zero as long as n is. It lasts
// 1500 - 1000 = 500 ns, and n tells spans apart when the order matters.
wire::otlp::Span ValidSpan(uint8_t n = 1) {
  wire::otlp::Span s;
  s.trace_id.fill(0xAB);
  s.span_id.fill(n);
  s.name = "op";
  s.start_time_unix_nano = 1000;
  s.end_time_unix_nano = 1500;
  return s;
}

// One resource with a single scope that holds all the spans; tests that need more scopes or
// resources add them afterwards.
ExportTraceServiceRequest RequestOf(Attributes resource, std::vector<wire::otlp::Span> spans) {
  ExportTraceServiceRequest td;
  auto& rs = td.resource_spans.emplace_back();
  rs.resource.attributes = std::move(resource);
  rs.scope_spans.emplace_back().spans = std::move(spans);
  return td;
}

// Holds the converter and the scope its metrics are registered on. Tests that need default labels
// call Build again, which replaces both.
class ConverterTest : public ::testing::Test {
 protected:
  void SetUp() override { Build({}); }
  // Does the set-up in a void method rather than the constructor because ASSERT_TRUE returns from
  // the function it stands in, which a constructor does not allow.
  void Build(std::map<std::string, std::string> defaults) {
    auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter_}, instrument::scope::Duration::zero());
    scope_ = root;
    closer_ = closer;
    auto c =
        DefaultConverter::New(log::Logger{}, std::make_shared<DefaultLabelsDecorator>(log::Logger{}, defaults), scope_);
    ASSERT_TRUE(c.has_value());
    converter_ = std::move(*c);
    // The clock stands at 5000 ns after the epoch, close to the small start times of ValidSpan, so
    // delays stay small and exact.
    converter_->SetNowFn([] { return std::chrono::system_clock::time_point(std::chrono::nanoseconds(5000)); });
  }
  void TearDown() override { (void)closer_(); }

  // Always converts the first resource and counts drop notices only if the caller passes a
  // counter.
  std::shared_ptr<const Batch> Convert(const ExportTraceServiceRequest& td, int* dropped = nullptr) {
    return converter_->Convert({}, td, 0, [dropped] {
      if (dropped) ++*dropped;
    });
  }
  // For tests about a single span's attributes. EXPECT_EQ does not stop the test, so an empty
  // batch is answered with a blank span instead of an index past the end.
  SlimSpan OneSpan(Attributes span_attrs, Attributes resource = {}) {
    wire::otlp::Span s = ValidSpan();
    s.attributes = std::move(span_attrs);
    auto b = Convert(RequestOf(std::move(resource), {s}));
    EXPECT_EQ(b->spans.size(), 1U);
    return b->spans.empty() ? SlimSpan{} : b->spans[0];
  }
  // Grows over all conversions since the last Build, so a test with several conversions must
  // compare differences.
  int64_t Problems() const { return scope_.Counter("tag_conversion_problem_total").Value(); }

  std::shared_ptr<instrument::testing::CapturingReporter> reporter_ =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope_;
  instrument::scope::Closer closer_;
  std::unique_ptr<DefaultConverter> converter_;
};

TEST_F(ConverterTest, SpanFields) {
  // The id byte 7 and the parent byte 3 differ, so mixing up the two fields would show.
  wire::otlp::Span s = ValidSpan(7);
  s.parent_span_id.fill(3);
  s.kind = wire::otlp::SpanKind::kClient;
  s.status = {"went wrong", wire::otlp::StatusCode::kError};
  // Given out of key order to show that span tags come back sorted.
  s.attributes = {{"b", AnyValue::Int(2)}, {"a", AnyValue::String("x")}};
  auto b = Convert(RequestOf({{"service.name", AnyValue::String("svc-r")}}, {s}));
  ASSERT_EQ(b->spans.size(), 1U);
  const SlimSpan& got = b->spans[0];
  EXPECT_EQ(got.trace_id, std::string(16, '\xAB'));
  EXPECT_EQ(got.span_id, std::string(8, '\x07'));
  EXPECT_EQ(got.parent_span_id, std::string(8, '\x03'));
  EXPECT_EQ(got.svc, "svc-r");
  EXPECT_EQ(got.op, "op");
  EXPECT_EQ(got.start_time_nanos, 1000);
  EXPECT_EQ(got.duration_nanos, 500);
  EXPECT_EQ(got.sampling_priority, -1);
  EXPECT_EQ(got.status, wire::slimspan::STATUS_ERROR);
  EXPECT_EQ(got.status_message, "went wrong");
  EXPECT_EQ(got.span_kind, wire::slimspan::SPAN_KIND_CLIENT);
  EXPECT_EQ(got.tags, (std::vector<Tag>{StringTag("a", "x"), NumericTag("b", 2)}));
  // The converter never sets this field or the size below, so both keep their defaults.
  EXPECT_TRUE(got.process_tags.empty());
  EXPECT_EQ(got.official_size, 0U);
  // The delay from the clock read once, in nanoseconds as durations.
  EXPECT_EQ(reporter_->HistogramValues("span-delay"), std::vector<double>{4000e-9});
}

TEST_F(ConverterTest, ZeroIdentifiersDropTheSpanButNotTheBatch) {
  wire::otlp::Span no_trace = ValidSpan();
  no_trace.trace_id.fill(0);
  wire::otlp::Span no_span = ValidSpan();
  no_span.span_id.fill(0);
  wire::otlp::Span root = ValidSpan(2);  // zero parent: a root span
  int dropped = 0;
  // The valid span sits between the two bad ones, so a drop must not end the loop. One span lacks
  // only its trace id and the other only its span id, as either is enough for a drop.
  auto b = Convert(RequestOf({{"k", AnyValue::String("v")}}, {no_trace, root, no_span}), &dropped);
  EXPECT_EQ(dropped, 2);
  ASSERT_EQ(b->spans.size(), 1U);
  EXPECT_EQ(b->spans[0].parent_span_id, "");
  // Dropped spans record no delay.
  EXPECT_EQ(reporter_->HistogramValues("span-delay").size(), 1U);

  dropped = 0;
  // A batch without spans still comes back and still carries the resource's tags.
  auto empty = Convert(RequestOf({{"k", AnyValue::String("v")}}, {no_trace}), &dropped);
  EXPECT_EQ(dropped, 1);
  EXPECT_TRUE(empty->spans.empty());
  EXPECT_EQ(empty->tags, std::vector<Tag>{StringTag("k", "v")});
}

TEST_F(ConverterTest, ResourceTagsAndCoreRules) {
  struct Case {
    const char* name;
    Attributes attrs;
    std::vector<Tag> want;
    int64_t problems;
  };
  // The wanted tags are listed by key, then by text. "peer.port" accepts only a string, so the
  // integer 80 gives no tag and one problem. Of the six kinds tried, array, key-value list, bytes
  // and unset yield nothing, which makes 4 problems.
  const std::vector<Case> cases = {
      {"string port", {{"peer.port", AnyValue::String("80")}}, {StringTag("port", "80")}, 0},
      {"int port is no tag", {{"peer.port", AnyValue::Int(80)}}, {}, 1},
      {"both host names",
       {{"host.name", AnyValue::String("h1")}, {"peer.hostname", AnyValue::String("h2")}},
       {StringTag("hostname", "h1"), StringTag("hostname", "h2")},
       0},
      {"peer service and ip",
       {{"peer.service", AnyValue::String("s")}, {"peer.ip", AnyValue::String("1.2.3.4")}},
       {StringTag("ip", "1.2.3.4"), StringTag("service.name", "s")},
       0},
      {"kinds",
       {{"d", AnyValue::Double(1.5)},
        {"b", AnyValue::Bool(false)},
        {"arr", AnyValue::Array({AnyValue::Int(1)})},
        {"kv", AnyValue::Kvlist({})},
        {"raw", AnyValue::Bytes("x")},
        {"none", AnyValue{}}},
       {BoolTag("b", false), NumericTag("d", 1.5)},
       4},
      {"a later key replaces", {{"k", AnyValue::String("1")}, {"k", AnyValue::String("2")}}, {StringTag("k", "2")}, 0},
  };
  for (const Case& c : cases) {
    // One converter serves all the cases, so only the growth of the counter belongs to this one.
    int64_t before = Problems();
    auto b = Convert(RequestOf(c.attrs, {}));
    std::vector<Tag> got = b->tags;
    // Tags of one key have no fixed order.
    std::stable_sort(got.begin(), got.end(), [](const Tag& x, const Tag& y) {
      // The text as second key puts the two "hostname" tags in a known order, h1 before h2.
      return std::tie(x.key, x.string_value()) < std::tie(y.key, y.string_value());
    });
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(Problems() - before, c.problems) << c.name;
  }
}

// 60 attributes with 30 distinct keys take the map past 16 entries, so the first round builds its
// index at "k16" and the second round has to find every key through it.
TEST_F(ConverterTest, LongAttributeListsKeepTheLaterValueOfAKey) {
  Attributes attrs;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 30; ++i) {
      // The two-digit padding makes text order equal number order; unpadded, "k10" would sort
      // before "k2" and the loop below would compare the wrong tags.
      attrs.push_back({fmt::format("k{:02}", i), AnyValue::Int(round * 100 + i)});
    }
  }
  SlimSpan s = OneSpan(attrs);
  ASSERT_EQ(s.tags.size(), 30U);
  // Round 1 writes 100 + i, so key "k05" must end as 105, not the 5 of round 0.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(s.tags[size_t(i)], NumericTag(fmt::format("k{:02}", i), 100 + i));
}

TEST_F(ConverterTest, SpanTagsServiceNameAndPriority) {
  // Span attributes go through the rules too; "peer.service" names no service.
  SlimSpan s = OneSpan({{"peer.service", AnyValue::String("peer")}, {"arr", AnyValue::Array({})}},
                       {{"service.name", AnyValue::String("from-resource")}});
  EXPECT_EQ(s.svc, "from-resource");
  EXPECT_EQ(s.tags, std::vector<Tag>{StringTag("service.name", "peer")});
  EXPECT_EQ(Problems(), 1);

  // An empty name on the span counts as none and falls back to the resource.
  EXPECT_EQ(OneSpan({{"service.name", AnyValue::String("")}}, {{"service.name", AnyValue::String("r")}}).svc, "r");
  EXPECT_EQ(OneSpan({{"service.name", AnyValue::String("own")}}, {{"service.name", AnyValue::String("r")}}).svc, "own");
  // The resource's tag is called "service.name" after the rule, but the lookup goes by the
  // attribute's own key and finds nothing.
  EXPECT_EQ(OneSpan({}, {{"peer.service", AnyValue::String("p")}}).svc, "");
  // An integer under this key does become a tag, yet only a string can name the service.
  EXPECT_EQ(OneSpan({}, {{"service.name", AnyValue::Int(3)}}).svc, "");

  EXPECT_EQ(OneSpan({{"sampling.priority", AnyValue::Int(2)}}).sampling_priority, 2);
  // A double is not converted, not even a whole one, so the default of -1 stands.
  EXPECT_EQ(OneSpan({{"sampling.priority", AnyValue::Double(1.0)}}).sampling_priority, -1);
  // Only the low 32 bits survive: hexadecimal 1'0000'0005 becomes 5.
  EXPECT_EQ(OneSpan({{"sampling.priority", AnyValue::Int(0x1'0000'0005)}}).sampling_priority, 5);
  EXPECT_EQ(OneSpan({{"sampling.priority", AnyValue::Int(-3)}}).sampling_priority, -3);

  // Repeated keys: the tag list keeps the later value, the service name and priority take the first.
  SlimSpan rep = OneSpan({{"service.name", AnyValue::String("first")},
                          {"sampling.priority", AnyValue::Int(1)},
                          {"service.name", AnyValue::String("second")},
                          {"sampling.priority", AnyValue::Int(9)}});
  EXPECT_EQ(rep.svc, "first");
  EXPECT_EQ(rep.sampling_priority, 1);
  EXPECT_EQ(rep.tags, (std::vector<Tag>{NumericTag("sampling.priority", 9), StringTag("service.name", "second")}));
}

// The status code decides when it is OK or error, and the "error" attribute is consulted
// otherwise. The last two cases set the two against each other, and the code wins both times. The
// numbers 7 and 42 stand for values outside the known ones.
TEST_F(ConverterTest, StatusAndKind) {
  using wire::otlp::StatusCode;
  struct Case {
    StatusCode code;
    std::optional<AnyValue> error_attr;
    wire::slimspan::Status want;
  };
  const std::vector<Case> cases = {
      {StatusCode::kUnset, std::nullopt, wire::slimspan::STATUS_UNSET},
      {StatusCode::kOk, std::nullopt, wire::slimspan::STATUS_OK},
      {StatusCode::kError, std::nullopt, wire::slimspan::STATUS_ERROR},
      {StatusCode(7), std::nullopt, wire::slimspan::STATUS_UNSET},
      {StatusCode::kUnset, AnyValue::String("true"), wire::slimspan::STATUS_ERROR},
      {StatusCode::kUnset, AnyValue::Bool(true), wire::slimspan::STATUS_ERROR},
      {StatusCode::kUnset, AnyValue::String("True"), wire::slimspan::STATUS_OK},
      {StatusCode::kUnset, AnyValue::String("false"), wire::slimspan::STATUS_OK},
      {StatusCode::kUnset, AnyValue::Bool(false), wire::slimspan::STATUS_OK},
      {StatusCode::kUnset, AnyValue::Int(1), wire::slimspan::STATUS_OK},
      {StatusCode::kOk, AnyValue::String("true"), wire::slimspan::STATUS_OK},
      {StatusCode::kError, AnyValue::Bool(false), wire::slimspan::STATUS_ERROR},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    wire::otlp::Span s = ValidSpan();
    s.status.code = cases[i].code;
    // Without a value the attribute is left out entirely, which is not the same as a false one:
    // absent gives unset, false gives OK.
    if (cases[i].error_attr) s.attributes.push_back({"error", *cases[i].error_attr});
    auto b = Convert(RequestOf({}, {s}));
    EXPECT_EQ(b->spans.at(0).status, cases[i].want) << "case " << i;
  }

  using K = wire::otlp::SpanKind;
  const std::vector<std::pair<K, wire::slimspan::SpanKind>> kinds = {
      {K::kServer, wire::slimspan::SPAN_KIND_SERVER},     {K::kClient, wire::slimspan::SPAN_KIND_CLIENT},
      {K::kProducer, wire::slimspan::SPAN_KIND_PRODUCER}, {K::kConsumer, wire::slimspan::SPAN_KIND_CONSUMER},
      {K::kInternal, wire::slimspan::SPAN_KIND_UNKNOWN},  {K::kUnspecified, wire::slimspan::SPAN_KIND_UNKNOWN},
      {K(42), wire::slimspan::SPAN_KIND_UNKNOWN},
  };
  for (const auto& [in, want] : kinds) {
    wire::otlp::Span s = ValidSpan();
    s.kind = in;
    EXPECT_EQ(Convert(RequestOf({}, {s}))->spans.at(0).span_kind, want) << int(in);
  }
}

TEST_F(ConverterTest, NegativeDurationIsZero) {
  wire::otlp::Span s = ValidSpan();
  // The end lies before the start of 1000.
  s.end_time_unix_nano = 10;
  EXPECT_EQ(Convert(RequestOf({}, {s}))->spans.at(0).duration_nanos, 0);
}

// Events and links treat the same kinds of attributes differently. The event keeps both "z" tags
// and takes the integer "peer.port", while the link's tags are renamed by rule, sorted and counted
// when unusable.
TEST_F(ConverterTest, EventsAndLinks) {
  wire::otlp::Span s = ValidSpan();
  wire::otlp::Event e;
  e.time_unix_nano = 77;
  e.name = "ev";
  e.dropped_attributes_count = 4;
  // Plain conversion in list order: repeats kept, no rules, unusable kinds left out uncounted.
  e.attributes = {{"z", AnyValue::Int(1)},
                  {"peer.port", AnyValue::Int(8)},
                  {"z", AnyValue::Bool(true)},
                  {"arr", AnyValue::Array({})}};
  s.events.push_back(e);
  wire::otlp::Link zero;  // identifiers all zero: kept
  zero.trace_state = "ts";
  zero.dropped_attributes_count = 2;
  zero.attributes = {{"peer.ip", AnyValue::String("ip")}, {"b", AnyValue::String("1")}, {"x", AnyValue::Bytes("")}};
  s.links.push_back(zero);
  auto b = Convert(RequestOf({}, {s}));
  const SlimSpan& got = b->spans.at(0);
  ASSERT_EQ(got.events.size(), 1U);
  EXPECT_EQ(got.events[0].timestamp_nanos, 77U);
  EXPECT_EQ(got.events[0].name, "ev");
  EXPECT_EQ(got.events[0].dropped_tags_count, 4U);
  EXPECT_EQ(got.events[0].tags, (std::vector<Tag>{NumericTag("z", 1), NumericTag("peer.port", 8), BoolTag("z", true)}));
  ASSERT_EQ(got.links.size(), 1U);
  EXPECT_EQ(got.links[0].linked_trace_id, std::string(16, '\0'));
  EXPECT_EQ(got.links[0].linked_span_id, std::string(8, '\0'));
  EXPECT_EQ(got.links[0].trace_state, "ts");
  EXPECT_EQ(got.links[0].dropped_tags_count, 2U);
  // "peer.ip" has become "ip", and the bytes value "x" is gone.
  EXPECT_EQ(got.links[0].tags, (std::vector<Tag>{StringTag("b", "1"), StringTag("ip", "ip")}));
  EXPECT_EQ(Problems(), 1);  // the link's bytes value; the event's array is not counted
}

TEST_F(ConverterTest, DefaultLabelsJoinUnlessATagHasTheKey) {
  // "hostname" is also produced by the resource below, from "host.name". The comparison must
  // therefore go by the finished tag's key, not the attribute's, and the label gives way to
  // "node-7".
  Build({{"hostname", "from-default"}, {"cluster", "c1"}, {"a", "first"}});
  auto b = Convert(RequestOf({{"host.name", AnyValue::String("node-7")}, {"zone", AnyValue::String("z")}}, {}));
  // The added labels stand among the resource's tags in key order, so sorting took place after
  // they joined.
  EXPECT_EQ(b->tags, (std::vector<Tag>{StringTag("a", "first"), StringTag("cluster", "c1"),
                                       StringTag("hostname", "node-7"), StringTag("zone", "z")}));
}

// Spans 1, 2 and 3 are spread over two scopes of resource 0, and span 9 belongs to resource 1.
// Each call must flatten its own resource's scopes in order and leave the other's spans and tags
// out.
TEST_F(ConverterTest, EveryScopeInOrderAndOnlyTheIndexedResource) {
  ExportTraceServiceRequest td = RequestOf({{"r", AnyValue::String("0")}}, {ValidSpan(1)});
  td.resource_spans[0].scope_spans.emplace_back().spans = {ValidSpan(2), ValidSpan(3)};
  td.resource_spans.push_back(RequestOf({{"r", AnyValue::String("1")}}, {ValidSpan(9)}).resource_spans[0]);
  // A null callback is allowed; the converter tests it before each use.
  auto first = converter_->Convert({}, td, 0, nullptr);
  ASSERT_EQ(first->spans.size(), 3U);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(first->spans[i].span_id, std::string(8, char(i + 1)));
  auto second = converter_->Convert({}, td, 1, nullptr);
  ASSERT_EQ(second->spans.size(), 1U);
  EXPECT_EQ(second->tags, std::vector<Tag>{StringTag("r", "1")});
}

// Checks the first and last bound of each run, at indexes 0 and 9, 10 and 27, 28 and 38, 39 and
// 49, so a wrong count or width in one run shows up there or in the total.
TEST(SpanDelayBucketsTest, FourRuns) {
  auto b = CreateSpanDelayBuckets();
  ASSERT_TRUE(b.has_value());
  auto d = b->AsDurations();
  ASSERT_EQ(d.size(), 50U);
  using namespace std::chrono;
  EXPECT_EQ(d[0], nanoseconds(0));
  EXPECT_EQ(d[9], milliseconds(900));
  EXPECT_EQ(d[10], seconds(1));
  EXPECT_EQ(d[27], milliseconds(9500));
  EXPECT_EQ(d[28], seconds(10));
  EXPECT_EQ(d[38], seconds(60));
  EXPECT_EQ(d[39], minutes(5));
  EXPECT_EQ(d[49], minutes(55));
}

}  // namespace
}  // namespace quorv::traces::convert
