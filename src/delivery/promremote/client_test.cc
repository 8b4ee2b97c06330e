#include "delivery/promremote/client.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <future>
#include <mutex>
#include <thread>

#include "base/labels/labels.h"
#include "delivery/appender/forwarder.h"
#include "delivery/appender/series_encoder.h"
#include "delivery/metricencoding/encoder.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/raw_receiver.h"
#include "delivery/testing/recording_server.h"
#include "delivery/testing/scope.h"
#include "prompb/remote.pb.h"

namespace quorv::delivery::promremote {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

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

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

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
    resp.SetStatus(413);
    resp.Write(std::string(1 << 20, 'e'));
  });
  auto big = client->WriteEncoded(Context(), Bytes("x"),
                                  ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_FALSE(big);
  EXPECT_LT(big.error().Message().size(), CurlHTTPClient::kMaxErrorBody + 100);
  EXPECT_TRUE(big.error().Message().ends_with("eee..."));
}

// Bodies on both sides of the sizes where the transport changes how it sends them (with the head, in one buffer,
// in several), one after the other on the same kept connection and handle, a retry among them: each request is
// exactly the head it should be and the body it was given, and nothing of one request stays in the next.
TEST(RemoteWriteClientTest, RequestsAreSentByteForByte) {
  testing::RawReceiver receiver({204, 204, 503});
  Config c = BaseConfig(receiver.URL());
  c.headers = {{"x-scope-orgid", "tenant-1"}};
  c.min_backoff = milliseconds(1);
  auto client = MustClient(c);

  std::vector<std::string> bodies;
  for (size_t size :
       {size_t(10), size_t(65535), size_t(65537), size_t(74123), size_t(1) << 20, (size_t(3) << 20) + 5, size_t(100)}) {
    std::string b(size, '\0');
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<char>((i * 131 + size) % 251);
    bodies.push_back(std::move(b));
  }
  for (const auto& b : bodies) {
    auto res = client->WriteEncoded(Context(), Bytes(b),
                                    ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
    ASSERT_TRUE(res) << res.error().Message();
  }

  auto head = [&](size_t size, std::string_view retry) {
    return fmt::format(
        "POST /api/v1/write HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: */*\r\nX-Scope-Orgid: tenant-1\r\n"
        "Content-Type: application/x-protobuf\r\nContent-Length: {}\r\nUser-Agent: quorvcollector/test-rev\r\n"
        "X-Prometheus-Remote-Write-Version: 0.1.0\r\nX-Quorvant-Metrics-Encoding: 12\r\nContent-Encoding: snappy\r\n"
        "{}\r\n",
        receiver.Port(), size, retry);
  };
  auto reqs = receiver.Requests();
  ASSERT_EQ(reqs.size(), bodies.size() + 1);  // the third body went twice
  for (size_t i = 0, b = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(i);
    const bool retry = i == 3;
    if (retry) b = 2;
    EXPECT_EQ(reqs[i].head, head(bodies[b].size(), retry ? "Retry-Attempt: 1\r\n" : ""));
    EXPECT_TRUE(reqs[i].body == bodies[b]) << "body of " << bodies[b].size() << " bytes differs";
    ++b;
  }
}

TEST(RemoteWriteClientTest, TransportFailuresHaveNoStatus) {
  // A port that was just free: nothing listens there.
  std::string dead_url;
  {
    testing::RecordingServer gone;
    dead_url = gone.URL();
  }
  // Retried until the context ends; the last failure is the result.
  auto refused = MustClient(BaseConfig(dead_url))
                     ->WriteEncoded(Context().WithTimeout(milliseconds(300)), Bytes("x"),
                                    ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
  ASSERT_FALSE(refused);
  EXPECT_EQ(WriteErrorStatus(refused.error()), 0);
  EXPECT_TRUE(refused.error().Message().starts_with("Post \"" + dead_url + "\": ")) << refused.error().Message();

  testing::RecordingServer slow(
      [](const http::Request&, http::Response&) { std::this_thread::sleep_for(milliseconds(400)); });
  Config c = BaseConfig(slow.URL());
  c.http_client_timeout = milliseconds(100);
  auto timed_out =
      MustClient(c)->WriteEncoded(Context().WithTimeout(milliseconds(500)), Bytes("x"),
                                  ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING);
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

constexpr auto kSnappy = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;

struct Answer {
  int status = 204;
  std::string retry_after;               // the Retry-After header, when not empty
  milliseconds delay = milliseconds(0);  // before the answer
};

// Answers its requests from a script, the i-th request with the i-th answer, and with the last answer once the
// script has run out.
class ScriptedReceiver {
 public:
  explicit ScriptedReceiver(std::vector<Answer> script) : script_(std::move(script)) {}

  std::string URL() const { return server_.URL(); }
  std::vector<http::Request> Requests() const { return server_.Requests(); }

 private:
  void Respond(http::Response& resp) {
    const size_t i = std::min(next_.fetch_add(1), script_.size() - 1);
    const Answer& a = script_[i];
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    resp.SetStatus(a.status);
    if (!a.retry_after.empty()) resp.headers().Set("Retry-After", a.retry_after);
    if (a.status >= 300) resp.Write("busy");
  }

  const std::vector<Answer> script_;
  std::atomic<size_t> next_{0};
  testing::RecordingServer server_{[this](const http::Request&, http::Response& resp) { Respond(resp); }};
};

std::string RetryAttempt(const http::Request& r) {
  return r.headers.Has("Retry-Attempt") ? std::string(r.headers.Get("Retry-Attempt")) : "<absent>";
}

TEST(RemoteWriteRetryTest, RetriesWhatTheReceiverMayRecoverFrom) {
  struct Case {
    std::string name;
    std::vector<Answer> script;
    int want_status;  // of the result: 2xx delivered, else the status of the final failure
    size_t want_requests;
    std::string want_errors_tag;  // the "prom_remote_push.errors" counted once, empty when delivered
    std::chrono::nanoseconds client_timeout = seconds(5);
  } cases[] = {
      {"503 twice, then delivered", {{503}, {503}, {200}}, 200, 3, ""},
      {"429, then delivered", {{429}, {204}}, 204, 2, ""},
      // The client gives up on the slow answer after its own time limit: a failure without a status.
      {"transport failure, then delivered", {{200, "", milliseconds(2500)}, {200}}, 200, 2, "", seconds(1)},
      {"400 is not retried", {{400}}, 400, 1, "bad_request"},
      {"a 5xx, then a status not to retry", {{500}, {404}}, 404, 2, "bad_request"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedReceiver receiver(tc.script);
    Config cfg = BaseConfig(receiver.URL());
    cfg.http_client_timeout = tc.client_timeout;
    testing::TestScope ts;
    auto fwd = appender::NewPromRemoteForwarder(MustClient(cfg), testing::Provider(), ts.Options(), false);

    Error err = fwd->SendPayload(Context(), 4, metricencoding::kCompressionSnappy, Bytes("payload"));
    auto reqs = receiver.Requests();
    ASSERT_EQ(reqs.size(), tc.want_requests);
    // Each try carries the same payload; the retries say which they are.
    for (size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].body, "payload");
      EXPECT_EQ(RetryAttempt(reqs[i]), i == 0 ? "<absent>" : std::to_string(i));
    }
    EXPECT_EQ(ts.Count("prom_remote_push.retries"), static_cast<int64_t>(tc.want_requests - 1));
    for (std::string tag : {"bad_request", "server_error", "unknown_error"}) {
      EXPECT_EQ(ts.Count("prom_remote_push.errors", {{"error", tag}}), tag == tc.want_errors_tag ? 1 : 0) << tag;
    }
    if (tc.want_errors_tag.empty()) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(ts.Count("prom_remote_push.success"), 1);
      EXPECT_EQ(ts.Count("prom_remote_write.success"), 4);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(WriteErrorStatus(err), tc.want_status);
      EXPECT_EQ(err.Message(), fmt::format("expected HTTP 2XX status code: actual={}, body=busy", tc.want_status));
      EXPECT_EQ(ts.Count("prom_remote_push.success"), 0);
    }
  }
}

// An HTTP date of the given time, as a Retry-After may carry it.
std::string HTTPDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST(RemoteWriteRetryTest, RetryAfterTakesThePlaceOfTheWait) {
  struct Case {
    std::string name;
    std::string retry_after;
    milliseconds at_least;
  } cases[] = {
      {"seconds", "1", milliseconds(1000)},
      // A date names whole seconds: three from now is more than two, and the answer may take a while on a busy
      // machine.
      {"HTTP date", HTTPDate(std::chrono::system_clock::now() + seconds(3)), milliseconds(900)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedReceiver receiver(std::vector<Answer>{{429, tc.retry_after}, {204}});
    auto client = MustClient(BaseConfig(receiver.URL()));
    const auto start = steady_clock::now();
    auto res = client->WriteEncoded(Context(), Bytes("x"), kSnappy);
    ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ(res->status_code, 204);
    EXPECT_EQ(receiver.Requests().size(), 2u);
    EXPECT_GE(steady_clock::now() - start, tc.at_least);
  }
}

TEST(RemoteWriteRetryTest, TheContextEndsTheRetriesWithTheLastFailure) {
  ScriptedReceiver receiver(std::vector<Answer>{{503}});
  auto client = MustClient(BaseConfig(receiver.URL()));
  auto res = client->WriteEncoded(Context().WithTimeout(seconds(2)), Bytes("x"), kSnappy);
  ASSERT_FALSE(res);
  EXPECT_EQ(WriteErrorStatus(res.error()), 503);
  EXPECT_EQ(res.error().Message(), "expected HTTP 2XX status code: actual=503, body=busy");
  EXPECT_GE(receiver.Requests().size(), 2u);

  // A wait longer than what is left of the context is not begun.
  ScriptedReceiver patient(std::vector<Answer>{{503, "3600"}});
  auto other = MustClient(BaseConfig(patient.URL()));
  auto gave_up = other->WriteEncoded(Context().WithTimeout(seconds(60)), Bytes("x"), kSnappy);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(WriteErrorStatus(gave_up.error()), 503);
  EXPECT_EQ(patient.Requests().size(), 1u);
}

TEST(RemoteWriteRetryTest, CancelAndCloseEndAWaitAtOnce) {
  for (bool close : {false, true}) {
    SCOPED_TRACE(close ? "close" : "cancel");
    ScriptedReceiver receiver(std::vector<Answer>{{503, "3600"}});
    auto client = MustClient(BaseConfig(receiver.URL()));
    Context ctx = Context().WithCancel();
    std::promise<Result<WriteResult>> result;
    testing::TestScope ts;
    auto retries = ts.scope.Counter("retries");
    client->WriteEncodedAsync(
        ctx, Bytes("x"), kSnappy, [&result](Result<WriteResult> r) { result.set_value(std::move(r)); }, retries);
    // Counted as the wait begins.
    const auto deadline = steady_clock::now() + seconds(30);
    while (retries.Value() == 0 && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(retries.Value(), 1);
    close ? client->Close() : ctx.Cancel();
    // The wait asked for is an hour; this bound only keeps a broken build from hanging.
    auto done = result.get_future();
    ASSERT_EQ(done.wait_for(seconds(30)), std::future_status::ready);
    auto res = done.get();
    ASSERT_FALSE(res);
    EXPECT_EQ(WriteErrorStatus(res.error()), 503);
    EXPECT_EQ(receiver.Requests().size(), 1u);
    if (close) {
      // A closed client sends nothing more.
      auto after = client->WriteEncoded(Context(), Bytes("x"), kSnappy);
      ASSERT_FALSE(after);
      EXPECT_EQ(WriteErrorStatus(after.error()), 0);
      EXPECT_EQ(receiver.Requests().size(), 1u);
    }
  }
}

TEST(RemoteWriteRetryTest, WritesHoldNoThreadWhileTheReceiverIsSlow) {
  // The receiver answers only once both writes have reached it, which they can only do if the first one to be
  // started does not wait for its answer before the second is started.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  bool alone = false;  // a request was answered before the other one came
  testing::RecordingServer server([&](const http::Request&, http::Response&) {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    if (!cv.wait_for(lock, seconds(30), [&] { return arrived >= 2; })) alone = true;
  });
  auto client = MustClient(BaseConfig(server.URL()));
  std::promise<Result<WriteResult>> first, second;
  client->WriteEncodedAsync(Context(), Bytes("a"), kSnappy, [&](Result<WriteResult> r) { first.set_value(r); });
  client->WriteEncodedAsync(Context(), Bytes("b"), kSnappy, [&](Result<WriteResult> r) { second.set_value(r); });
  auto a = first.get_future().get();
  auto b = second.get_future().get();
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  std::lock_guard lock(mu);
  EXPECT_FALSE(alone);
}

}  // namespace
}  // namespace quorv::delivery::promremote
