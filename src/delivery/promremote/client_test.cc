#include "delivery/promremote/client.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <thread>

#include "base/labels/labels.h"
#include "delivery/appender/series_encoder.h"
#include "delivery/testing/recording_server.h"
#include "prompb/remote.pb.h"

namespace quorv::delivery::promremote {
namespace {

using std::chrono::milliseconds;

Config BaseConfig(std::string url) {
  Config c;
  c.write_url = std::move(url);
  c.http_client_timeout = std::chrono::seconds(5);
  c.user_agent = "quorvcollector/test-rev";
  return c;
}

std::shared_ptr<Client> MustClient(Config c) {
  auto client = NewClient(std::move(c));
  EXPECT_TRUE(client) << client.error().Message();
  return *client;
}

// A snappy-compressed write request of two series.
std::string SnappyBody() {
  appender::ProtoV1Encoder enc;
  EXPECT_TRUE(
      enc.Add(0, model::MetricType::kGauge, labels::Labels::FromStrings("__name__", "up", "job", "a"), 1000, 1));
  EXPECT_TRUE(enc.Add(0, model::MetricType::kCounter, labels::Labels::FromStrings("__name__", "reqs_total", "job", "a"),
                      1000, 7));
  auto raw = enc.SeriesBuffer().RawBytes();
  std::string out;
  snappy::Compress(reinterpret_cast<const char*>(raw.data()), raw.size(), &out);
  return out;
}

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string HeaderNamed(const http::Request& r, std::string_view exact_name) {
  for (const auto& [k, v] : r.headers.fields()) {
    if (k == exact_name) return v;
  }
  return "<absent>";
}

TEST(RemoteWriteClientTest, PostsTheWriteRequest) {
  testing::RecordingServer server;
  auto client = MustClient(BaseConfig(server.URL()));
  const std::string body = SnappyBody();
  auto res = client->WriteEncoded(Context(), Bytes(body),
                                  ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_TRUE(res) << res.error().Message();
  EXPECT_EQ(res->status_code, 204);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/v1/write");
  EXPECT_EQ(HeaderNamed(r, "Content-Type"), "application/x-protobuf");
  EXPECT_EQ(HeaderNamed(r, "Content-Encoding"), "snappy");
  EXPECT_EQ(HeaderNamed(r, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(HeaderNamed(r, "User-Agent"), "quorvcollector/test-rev");
  EXPECT_EQ(HeaderNamed(r, "X-Prometheus-Remote-Write-Version"), "0.1.0");
  EXPECT_EQ(HeaderNamed(r, "X-Quorvant-Metrics-Encoding"), "12");
  EXPECT_FALSE(r.headers.Has("Expect"));

  std::string plain;
  ASSERT_TRUE(snappy::Uncompress(r.body.data(), r.body.size(), &plain));
  quorvprometheus::WriteRequest wr;
  ASSERT_TRUE(wr.ParseFromString(plain));
  ASSERT_EQ(wr.timeseries_size(), 2);
  EXPECT_EQ(wr.timeseries(0).labels(0).value(), "up");
  EXPECT_EQ(wr.timeseries(1).samples(0).value(), 7);
  EXPECT_EQ(wr.timeseries(1).type(), quorvprometheus::COUNTER);
}

TEST(RemoteWriteClientTest, EncodingsAndHeaders) {
  testing::RecordingServer server;
  Config c = BaseConfig(server.URL());
  c.headers = {{"content-type", "text/plain"}, {"x-scope-orgid", "tenant-1"}, {"AUTHORIZATION", "Bearer t"}};
  auto client = MustClient(c);

  struct Case {
    MetricsEncoding encoding;
    std::string want_value;
    std::string want_content_encoding;
  } cases[] = {
      {::metricsingester::LEGACY_PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING, "1", "snappy"},
      {::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING, "12", "snappy"},
      {::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING, "13", "zstd"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(client->WriteEncoded(Context(), Bytes("x"), tc.encoding));
    auto r = server.Requests().back();
    EXPECT_EQ(HeaderNamed(r, "X-Quorvant-Metrics-Encoding"), tc.want_value);
    EXPECT_EQ(HeaderNamed(r, "Content-Encoding"), tc.want_content_encoding);
    EXPECT_EQ(HeaderNamed(r, "Content-Type"), "application/x-protobuf");
    EXPECT_EQ(r.headers.Values("Content-Type").size(), 1u);
    EXPECT_EQ(HeaderNamed(r, "X-Scope-Orgid"), "tenant-1");
    EXPECT_EQ(HeaderNamed(r, "Authorization"), "Bearer t");
  }

  auto bad = client->WriteEncoded(Context(), Bytes("x"), ::metricsingester::PROMETHEUS_TEXT_GZIP_METRICS_ENCODING);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported metrics encoding");
  EXPECT_EQ(WriteErrorStatus(bad.error()), 0);
  EXPECT_EQ(server.Requests().size(), 3u);  // nothing sent
}

TEST(RemoteWriteClientTest, StatusHandling) {
  testing::RecordingServer server;
  auto client = MustClient(BaseConfig(server.URL()));
  struct Case {
    int status;
    std::string body;
    std::string want_error;  // empty: success
  } cases[] = {
      {200, "ignored", ""},
      {204, "", ""},
      {400, "out of order sample", "expected HTTP 2XX status code: actual=400, body=out of order sample"},
      {503, "", "expected HTTP 2XX status code: actual=503, body="},
      {302, "", "expected HTTP 2XX status code: actual=302, body="},
  };
  for (const auto& tc : cases) {
    server.SetRespond([&](const http::Request&, http::Response& resp) {
      resp.SetStatus(tc.status);
      resp.Write(tc.body);
    });
    auto res = client->WriteEncoded(Context(), Bytes("x"),
                                    ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
    if (tc.want_error.empty()) {
      ASSERT_TRUE(res) << res.error().Message();
      EXPECT_EQ(res->status_code, tc.status);
    } else {
      ASSERT_FALSE(res) << tc.status;
      EXPECT_EQ(res.error().Message(), tc.want_error);
      EXPECT_EQ(WriteErrorStatus(res.error()), tc.status);
    }
  }

  // A huge error answer is cut for the message.
  server.SetRespond([](const http::Request&, http::Response& resp) {
    resp.SetStatus(500);
    resp.Write(std::string(1 << 20, 'e'));
  });
  auto big = client->WriteEncoded(Context(), Bytes("x"),
                                  ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_FALSE(big);
  EXPECT_LT(big.error().Message().size(), CurlHTTPClient::kMaxErrorBody + 100);
  EXPECT_TRUE(big.error().Message().ends_with("eee..."));
}

TEST(RemoteWriteClientTest, TransportFailuresHaveNoStatus) {
  // A port that was just free: nothing listens there.
  std::string dead_url;
  {
    testing::RecordingServer gone;
    dead_url = gone.URL();
  }
  auto refused = MustClient(BaseConfig(dead_url))
                     ->WriteEncoded(Context(), Bytes("x"),
                                    ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_FALSE(refused);
  EXPECT_EQ(WriteErrorStatus(refused.error()), 0);
  EXPECT_TRUE(refused.error().Message().starts_with("Post \"" + dead_url + "\": ")) << refused.error().Message();

  testing::RecordingServer slow(
      [](const http::Request&, http::Response&) { std::this_thread::sleep_for(milliseconds(400)); });
  Config c = BaseConfig(slow.URL());
  c.http_client_timeout = milliseconds(100);
  auto timed_out = MustClient(c)->WriteEncoded(
      Context(), Bytes("x"), ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(WriteErrorStatus(timed_out.error()), 0);

  // The caller's deadline is the tighter bound here.
  auto client = MustClient(BaseConfig(slow.URL()));
  auto start = std::chrono::steady_clock::now();
  auto expired = client->WriteEncoded(Context().WithTimeout(milliseconds(100)), Bytes("x"),
                                      ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_FALSE(expired);
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(350));
  EXPECT_TRUE(errors::Is(expired.error(), ErrDeadlineExceeded())) << expired.error().Message();
  EXPECT_EQ(WriteErrorStatus(expired.error()), 0);

  auto malformed = MustClient(BaseConfig("http://[::1"))
                       ->WriteEncoded(Context(), Bytes("x"),
                                      ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(WriteErrorStatus(malformed.error()), 0);
  EXPECT_TRUE(malformed.error().Message().starts_with("parse \"http://[::1\": ")) << malformed.error().Message();

  auto other_scheme = MustClient(BaseConfig("file:///etc/passwd"))
                          ->WriteEncoded(Context(), Bytes("x"),
                                         ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_FALSE(other_scheme);
  EXPECT_EQ(WriteErrorStatus(other_scheme.error()), 0);
}

TEST(RemoteWriteClientTest, ConfigurationChecks) {
  struct Case {
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.http_client_timeout = {}; }, "http client timeout should be greater than 0: 0"},
      {[](Config& c) { c.http_client_timeout = -milliseconds(1); },
       "http client timeout should be greater than 0: -1000000"},
      {[](Config& c) { c.write_url.clear(); }, "remote write URL should not be blank"},
      {[](Config& c) { c.user_agent.clear(); }, "User-Agent should not be blank"},
      {[](Config& c) {
         c.headers = {{"X-Evil", "a\r\nHost: other"}};
       },
       "invalid value of remote write header \"X-Evil\": it holds a line break or NUL"},
      {[](Config& c) {
         c.headers = {{"Bad Name", "v"}};
       },
       "invalid remote write header name \"Bad Name\""},
  };
  for (const auto& tc : cases) {
    Config c = BaseConfig("http://127.0.0.1:1/write");
    tc.change(c);
    auto client = NewClient(c);
    ASSERT_FALSE(client) << tc.want;
    EXPECT_EQ(client.error().Message(), tc.want);
    EXPECT_NE(errors::ErrStackTrace(client.error()), nullptr);
  }
}

TEST(RemoteWriteClientTest, HeaderNamesAndRedaction) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-SCOPE-ORGID"), "X-Scope-Orgid");
  EXPECT_EQ(CanonicalHeaderKey("a--b"), "A--B");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  EXPECT_EQ(RedactURL("https://user:secret@host:9090/api?x=1"), "https://user:xxxxx@host:9090/api?x=1");
  EXPECT_EQ(RedactURL("https://user@host/api"), "https://user@host/api");
  EXPECT_EQ(RedactURL("http://host/a@b"), "http://host/a@b");
}

}  // namespace
}  // namespace quorv::delivery::promremote
