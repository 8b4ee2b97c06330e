/*
 * Sends requests through a real router to the Pushgateway routes, with a recording client in place
 * of the backend, and checks the response, the payloads, the counters and the log. A Fixture
 * registers the routes on a router and scope of its own, so its counts and payloads start from
 * nothing: the tables that send pushes build one per case, while a test that sends several
 * requests through one Fixture sees them add up. The last two tests need no Fixture, as they check
 * the registration's options and the base64 decoder directly.
 */
#include "endpoints/push/pushgateway.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/bytes/testing/deflate.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"
#include "endpoints/push/testing/recording_metrics.h"

namespace quorv::endpoints::push {
namespace {

using Labels = std::map<std::string, std::string>;
using testing::Gunzip;
using testing::MakeRequest;
using testing::RecordingMetrics;

// The members are all built before the constructor body runs, which needs the client, the scope,
// the log core and the router in place to register the routes.
struct Fixture {
  std::shared_ptr<RecordingMetrics> client = std::make_shared<RecordingMetrics>();
  delivery::testing::TestScope scope;
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  http::Router router;

  // Zero leaves the limit on inflated bodies at the handler's default. The provider's three
  // seconds are the push timeout, against which JobAndGroupingLabels checks time_left.
  explicit Fixture(size_t max_decoded = 0) {
    auto r = RegisterRoutesForPushgateway({
        .router = &router,
        .instrument_opts = scope.Options().SetLogger(log::Logger(log_core)),
        .metrics_client = client,
        .config = delivery::testing::Provider(false, std::chrono::seconds(3)),
        .max_decoded_body_bytes = max_decoded,
    });
    // An ASSERT returns from the function and cannot be used in a constructor, so a failed
    // registration is only reported here and the test goes on.
    EXPECT_TRUE(r) << r.error().Message();
  }
  // The defaults make an uncompressed push without a Content-Type, so a test names only what it
  // varies.
  http::Response Send(std::string_view method, std::string_view target, std::string body = "up 1\n",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    return testing::Serve(router, MakeRequest(method, target, std::move(body), std::move(headers)));
  }
  // Tags are part of a counter's identity. Only invalid_push_total has a reason, so for the other
  // counters the tag must be left out, not set to an empty value; otherwise a different counter
  // would be read, at zero.
  int64_t Count(std::string_view name, bool base64, std::string_view reason = {}) const {
    instrument::scope::Tags tags{{"job_base64_encoded", base64 ? "true" : "false"}};
    if (!reason.empty()) tags["reason"] = std::string(reason);
    return scope.scope.SubScope("pushgateway_handler").Tagged(tags).Counter(name).Value();
  }
};

TEST(Pushgateway, JobAndGroupingLabels) {
  struct Case {
    std::string method, target;
    Labels want;
  };
  // The job of the path wins over a grouping label named job, and a later pair replaces an earlier
  // one of the same name. A slash alone after the job adds no labels, but after a name it gives
  // that name an empty value: a/1/a/2/b/ ends as a=2 and b="".
  const Case cases[] = {
      {"PUT", "/pushgateway/metrics/job/batch/instance/host1", {{"job", "batch"}, {"instance", "host1"}}},
      {"POST", "/pushgateway/metrics/job/batch/job/other", {{"job", "batch"}}},
      {"POST", "/pushgateway/metrics/job/batch/", {{"job", "batch"}}},
      {"PUT", "/pushgateway/metrics/job/batch", {{"job", "batch"}}},
      {"PUT", "/pushgateway/metrics/job/batch/a/1/a/2/b/", {{"job", "batch"}, {"a", "2"}, {"b", ""}}},
      // aG9zdDE is "host1", with or without its padding; L3Zhci9sb2c is "/var/log".
      {"PUT", "/pushgateway/metrics/job/batch/instance@base64/aG9zdDE=", {{"job", "batch"}, {"instance", "host1"}}},
      {"PUT", "/pushgateway/metrics/job/batch/instance@base64/aG9zdDE", {{"job", "batch"}, {"instance", "host1"}}},
      {"PUT",
       "/pushgateway/metrics/job@base64/L3Zhci9sb2c/path@base64/L3Zhci9sb2c",
       {{"job", "/var/log"}, {"path", "/var/log"}}},
      {"POST", "/pushgateway/metrics/job@base64/=", {{"job", ""}}},
      {"POST", "/pushgateway/metrics/job@base64/YmF0Y2g", {{"job", "batch"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Fixture f;
    http::Response resp = f.Send(c.method, c.target);
    EXPECT_EQ(resp.status(), 202) << resp.body();
    EXPECT_EQ(resp.body(), "");
    const auto sent = f.client->Payloads();
    // Stops the case here when nothing was sent, since the lines below index the first payload.
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].metadata);
    // The whole map is compared, so a label too many fails as well as one missing.
    EXPECT_EQ(sent[0].metadata->common_labels, c.want);
    EXPECT_EQ(sent[0].encoding, 5);
    // The push went in as plain text, yet the client receives gzip, so the data is inflated before
    // it is compared.
    EXPECT_EQ(Gunzip(sent[0].data), "up 1\n");
    ASSERT_TRUE(sent[0].time_left);
    // Only an upper bound can be checked: some of the three seconds has passed by the time the
    // client is called.
    EXPECT_LE(*sent[0].time_left, std::chrono::seconds(3));
  }
}

TEST(Pushgateway, MalformedURLs) {
  struct Case {
    std::string target;
    // Written as it stands inside the JSON body, where each quote of the message is escaped with a
    // backslash.
    std::string want;  // the JSON error's message
    std::string labels_logged;
  };
  // Components are counted after the leading slash. "/instance" has one, and "/instance/host1/"
  // has three because its last slash adds an empty one, so both are odd. "@base64" alone leaves an
  // empty name once the suffix is taken off. In "aG+zdDE" the '+' at byte 2 belongs to standard
  // base64; the URL-safe alphabet has '-' there. That message names the label without its suffix.
  const Case cases[] = {
      {"/pushgateway/metrics/job/batch/instance", R"(odd number of components in label string \"/instance\")",
       "/instance"},
      {"/pushgateway/metrics/job/batch/instance/host1/",
       R"(odd number of components in label string \"/instance/host1/\")", "/instance/host1/"},
      {"/pushgateway/metrics/job/batch/__name/x", R"(improper label name \"__name\")", "/__name/x"},
      {"/pushgateway/metrics/job/batch/1abc/x", R"(improper label name \"1abc\")", "/1abc/x"},
      {"/pushgateway/metrics/job/batch/@base64/x", R"(improper label name \"\")", "/@base64/x"},
      {"/pushgateway/metrics/job/batch/a-b/x", R"(improper label name \"a-b\")", "/a-b/x"},
      {"/pushgateway/metrics/job/batch/instance@base64/aG+zdDE",
       R"(invalid base64 encoding for label instance=\"aG+zdDE\": illegal base64 data at input byte 2)",
       "/instance@base64/aG+zdDE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Fixture f;
    http::Response resp = f.Send("PUT", c.target);
    EXPECT_EQ(resp.status(), 400);
    EXPECT_EQ(resp.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(resp.body(), R"({"error":")" + c.want + R"("})");
    EXPECT_TRUE(f.client->Payloads().empty());
    EXPECT_EQ(f.Count("invalid_push_total", false, "malformed_url"), 1);
    // push_total counts the attempt whatever comes of it, so a malformed push raises both
    // counters.
    EXPECT_EQ(f.Count("push_total", false), 1);
    const auto entries = f.log_core->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "failed to parse URL");
    EXPECT_EQ(entries[0].Field("labels"), c.labels_logged);
  }
}

// A malformed label is answered in JSON, but a job that does not decode is answered in plain text
// that ends in a newline, and it is logged under a message of its own. Both count under the reason
// "malformed_url".
TEST(Pushgateway, BadBase64JobIsAPlainText400) {
  Fixture f;
  http::Response resp = f.Send("POST", "/pushgateway/metrics/job@base64/a+b/instance/x");
  EXPECT_EQ(resp.status(), 400);
  EXPECT_EQ(resp.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.headers().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(resp.body(), "invalid base64 encoding in job name \"a+b\": illegal base64 data at input byte 1\n");
  EXPECT_EQ(f.Count("invalid_push_total", true, "malformed_url"), 1);
  EXPECT_EQ(f.Count("push_total", true), 1);
  // The two families count apart: a push with an encoded job leaves the plain family's counter at
  // zero.
  EXPECT_EQ(f.Count("push_total", false), 0);
  const auto entries = f.log_core->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kWarn);
  EXPECT_EQ(entries[0].message, "invalid base64 encoding in job name");
  EXPECT_EQ(entries[0].Field("job"), "a+b");
  EXPECT_TRUE(f.client->Payloads().empty());
}

TEST(Pushgateway, DeleteIsRefused) {
  // One fixture takes all four requests, two of each family, hence the counts of two below.
  Fixture f;
  for (std::string_view target : {"/pushgateway/metrics/job/batch", "/pushgateway/metrics/job/batch/a/b",
                                  "/pushgateway/metrics/job@base64/YQ", "/pushgateway/metrics/job@base64/YQ/a/b"}) {
    http::Response resp = f.Send("DELETE", target);
    EXPECT_EQ(resp.status(), 400) << target;
    EXPECT_EQ(resp.body(), R"({"error":"delete is unsupported"})");
  }
  EXPECT_EQ(f.Count("invalid_delete_total", false), 2);
  EXPECT_EQ(f.Count("invalid_delete_total", true), 2);
  // A refused DELETE is not counted as a push.
  EXPECT_EQ(f.Count("push_total", false), 0);
  EXPECT_TRUE(f.client->Payloads().empty());
}

TEST(Pushgateway, EncodingFromTheMediaType) {
  struct Case {
    std::string content_type;
    int want;
  };
  // Encoding 10 needs the media type and both parameters to match. The order of the parameters,
  // the case of the type and of the parameter names, and quotes around a value make no difference,
  // but the case of the proto value does. Everything else, a parameter without a value included,
  // falls back to 5 and is not refused.
  const Case cases[] = {
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited", 10},
      {"application/vnd.google.protobuf; encoding=delimited; proto=io.prometheus.client.MetricFamily", 10},
      {"Application/Vnd.Google.Protobuf;PROTO=\"io.prometheus.client.MetricFamily\";Encoding=delimited", 10},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text", 5},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.metricfamily; encoding=delimited", 5},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily", 5},
      {"text/plain; version=0.0.4", 5},
      {"", 5},
      {"application/vnd.google.protobuf; proto", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Fixture f;
    // The body "x" is accepted under each of these types: the endpoint passes the bytes on and
    // does not parse them as metrics.
    EXPECT_EQ(f.Send("PUT", "/pushgateway/metrics/job/j", "x", {{"Content-Type", c.content_type}}).status(), 202);
    ASSERT_EQ(f.client->Payloads().size(), 1u);
    EXPECT_EQ(f.client->Payloads()[0].encoding, c.want);
  }
}

TEST(Pushgateway, PushTimeInBothTimestampsAndBodyHandling) {
  Fixture f(1000);
  // The push time is in whole milliseconds, so the lower bound is cut down to one too. Otherwise a
  // push at 12.9 ms, recorded as 12, would seem to come before a start taken at 12.7.
  const auto before = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const std::string gzipped = bytes::testing::Gzip("up 1\n");
  ASSERT_EQ(f.Send("POST", "/pushgateway/metrics/job/j", gzipped, {{"Content-Encoding", "gzip"}}).status(), 202);
  ASSERT_EQ(f.Send("POST", "/pushgateway/metrics/job/j", gzipped, {{"Content-Encoding", "GZip"}}).status(), 202);
  const auto after = std::chrono::system_clock::now();
  const auto sent = f.client->Payloads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].data, gzipped) << "an exact gzip body goes byte for byte";
  EXPECT_EQ(Gunzip(sent[1].data), "up 1\n") << "another spelling is inflated and compressed once";
  for (const auto& s : sent) {
    const auto& md = *s.metadata;
    ASSERT_TRUE(md.unset_timestamp_default);
    EXPECT_EQ(md.unset_timestamp_default->nanos % 1'000'000, 0);
    // Both forms of the default timestamp must name the same instant: 5 seconds and 250,000,000
    // nanos have to match 5250 milliseconds.
    EXPECT_EQ(md.unset_timestamp_default->seconds * 1000 + md.unset_timestamp_default->nanos / 1'000'000,
              static_cast<int64_t>(md.default_unix_timestamp_millis));
    const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(md.default_unix_timestamp_millis));
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
  }

  // Past the limit of inflated text: 413, nothing sent.
  http::Response resp = f.Send("POST", "/pushgateway/metrics/job/j", bytes::testing::Gzip(std::string(5000, 'a')),
                               {{"Content-Encoding", "GZIP"}});
  // The 5000 bytes of text exceed the fixture's limit of 1000. The spelling "GZIP" takes the path
  // that inflates the body, as "GZip" did above, and so meets the limit.
  EXPECT_EQ(resp.status(), 413);
  EXPECT_EQ(resp.body(), R"({"error":"decompressed body exceeds the limit of 1000 bytes"})");
  f.client->fail = [] { return errors::New("request dropped, buffer over limit of 10 bytes"); };
  resp = f.Send("POST", "/pushgateway/metrics/job/j");
  EXPECT_EQ(resp.status(), 500);
  EXPECT_EQ(resp.body(), R"({"error":"request dropped, buffer over limit of 10 bytes"})");
  // The client records a payload before it answers with its failure, so the count is the two
  // accepted pushes and the failed one. The push over the limit never reached it.
  EXPECT_EQ(f.client->Payloads().size(), 3u);
  // All four requests count, the 413 and the 500 among them.
  EXPECT_EQ(f.Count("push_total", false), 4);
}

TEST(Pushgateway, OptionsValidation) {
  delivery::testing::TestScope scope;
  http::Router router;
  auto client = std::make_shared<RecordingMetrics>();
  auto provider = delivery::testing::Provider();
  struct Case {
    PushgatewayOptions options;
    std::string want;
  };
  // Each row leaves out exactly one field, so the message can only come from that field.
  const Case cases[] = {
      {{.router = &router, .instrument_opts = scope.Options(), .config = provider}, "must provide metrics client"},
      {{.router = &router, .metrics_client = client, .config = provider}, "must provide instrument opts"},
      {{.router = &router, .instrument_opts = scope.Options(), .metrics_client = client},
       "must provide dynamic config provider"},
      {{.instrument_opts = scope.Options(), .metrics_client = client, .config = provider}, "must provide http router"},
  };
  for (const Case& c : cases) {
    auto r = RegisterRoutesForPushgateway(c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

// A last group of two characters gives one byte and one of three gives two, so the padding carries
// no information and may be missing.
TEST(DecodeBase64, URLSafeWithOrWithoutPadding) {
  EXPECT_EQ(DecodeBase64(""), "");
  EXPECT_EQ(DecodeBase64("="), "");
  EXPECT_EQ(DecodeBase64("YQ=="), "a");
  EXPECT_EQ(DecodeBase64("YQ"), "a");
  EXPECT_EQ(DecodeBase64("YWI"), "ab");
  // The characters '_', '-' and '8' are the values 63, 62 and 60. Their 18 bits make the bytes
  // 0xff and 0xef, with two zero bits left over.
  EXPECT_EQ(DecodeBase64("_-8"), "\xff\xef");
  for (std::string_view bad : {"Y", "YWJjZ", "a/b", "a+b", "Y Q", "Y=Q"}) EXPECT_FALSE(DecodeBase64(bad)) << bad;
  // The message names the first byte that is not URL-safe base64, counting from the start of the text as sent.
  struct Bad {
    std::string_view text;
    size_t offset;
  };
  // A single leftover character holds six bits, too few for a byte, and the error names its
  // position: "YWJjZ==" without its padding is one full group and a 'Z' at 4. Only '=' at the very
  // end is dropped, so in "YWJ=Q=" the one at 3 remains and is the bad byte.
  for (const Bad& b : std::initializer_list<Bad>{
           {"Y", 0}, {"YWJjZ==", 4}, {"a/b", 1}, {"Y Q", 1}, {"YWJ=Q=", 3}, {"YWJ==Q", 3}, {"YQ!=", 2}}) {
    auto got = DecodeBase64(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().Message(), fmt::format("illegal base64 data at input byte {}", b.offset)) << b.text;
  }
}

}  // namespace
}  // namespace quorv::endpoints::push
