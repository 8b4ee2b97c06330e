/*
 * Runs the forwarder against a local HTTP server that records each decompressed body, and checks
 * routing, batching, counters, drops and configuration. Sending is asynchronous, so the tests poll
 * the recorded requests and the counters instead of reading them once. A gate in the server holds
 * requests back, which lets tests fill the slots and queues in a known order. Small batches leave
 * only after the batch time-out, so most waits last about half a second or more.
 */
#include "endpoints/datadog/forwarder.h"

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/testutil/eventually.h"
#include "core/http/testing/test_server.h"
#include "delivery/testing/scope.h"
#include "endpoints/datadog/testing/body.h"

namespace quorv::endpoints::datadog {
namespace {

using testutil::Eventually;

// An upstream intake that keeps every request, decompressed, and answers with a chosen status.
class FakeUpstream {
 public:
  struct Got {
    std::string path;
    std::string content_type;
    std::string content_encoding;
    std::string body;  // decompressed
  };

  // A request waits at the gate before it is recorded, so Count() leaves out those still held. The
  // status is read after the gate, at the time of the answer.
  FakeUpstream()
      : server_([this](http::Request& req, http::Response& resp) {
          {
            absl::MutexLock lock(&mu_);
            mu_.Await(absl::Condition(
                +[](bool* open) { return *open; }, &open_));
          }
          // Depends on the frame header carrying the content size, which sizes the output buffer.
          std::string out(ZSTD_getFrameContentSize(req.body.data(), req.body.size()), '\0');
          size_t n = ZSTD_decompress(out.data(), out.size(), req.body.data(), req.body.size());
          // A body that fails to decompress is recorded as empty, so the comparison in the test
          // fails instead of the handler.
          out.resize(ZSTD_isError(n) ? 0 : n);
          absl::MutexLock lock(&mu_);
          got_.push_back({req.path, std::string(req.headers.Get("Content-Type")),
                          std::string(req.headers.Get("Content-Encoding")), std::move(out)});
          resp.SetStatus(status_);
          resp.Write("upstream says no");
        }) {}

  std::string URL() const { return "http://" + server_.address(); }
  void SetStatus(int s) {
    absl::MutexLock lock(&mu_);
    status_ = s;
  }
  // While closed, requests wait before they are answered.
  void SetOpen(bool open) {
    absl::MutexLock lock(&mu_);
    open_ = open;
  }
  std::vector<Got> Requests() {
    absl::MutexLock lock(&mu_);
    return got_;
  }
  size_t Count() { return Requests().size(); }

 private:
  absl::Mutex mu_;
  std::vector<Got> got_ ABSL_GUARDED_BY(mu_);
  int status_ ABSL_GUARDED_BY(mu_) = 202;
  bool open_ ABSL_GUARDED_BY(mu_) = true;
  // Declared last so that the mutex, gate and status exist before the server can call the handler,
  // and so that it is destroyed before them.
  http::testing::TestServer server_;
};

// The member order matters: fwd is destroyed first, and its destructor still flushes to the
// upstream and raises counters in the scope.
struct Fixture {
  delivery::testing::TestScope ts;
  FakeUpstream upstream;
  std::unique_ptr<Forwarder> fwd;

  explicit Fixture(ForwarderConfig cfg = {}) {
    // A test that sets its own endpoint keeps it; the fixture's upstream then gets no requests.
    if (cfg.endpoint.empty()) cfg.endpoint = upstream.URL();
    auto f = Forwarder::New(ts.scope, log::Nop(), cfg);
    EXPECT_TRUE(f) << f.error().Message();
    fwd = std::move(*f);
  }
  // One request's entries through a builder of the kind.
  void Send(bool sketches, const std::vector<std::string>& entries) {
    PayloadBuilder* b = sketches ? fwd->GetSketchPayloadBuilder() : fwd->GetMetricsPayloadBuilder();
    for (const auto& e : entries) b->AddRaw(std::span(reinterpret_cast<const uint8_t*>(e.data()), e.size()));
    b->Finish();
  }
  int64_t Count(std::string_view name) const { return ts.Count(name); }
};

// The body expected for these entries: each one as a length-delimited field 1, back to back. "s1"
// takes 4 bytes: tag, length and two characters.
std::string Framed(const std::vector<std::string>& entries) {
  std::string out;
  for (const auto& e : entries) out += endpoints::testing::Field(1, e);
  return out;
}

// Three requests are finished but only two are enqueued, as the empty one stops at its builder.
// The entry counter reaches 3 because it adds the sketch to the two series.
TEST(ForwarderTest, SeriesAndSketchesTravelApartAsZstdProtobuf) {
  Fixture f;
  f.Send(false, {"s1", "s2"});
  f.Send(true, {"k1"});
  f.Send(false, {});  // nothing to hand over
  ASSERT_TRUE(Eventually([&] { return f.upstream.Count() == 2; }));
  for (const auto& got : f.upstream.Requests()) {
    EXPECT_EQ(got.content_type, "application/x-protobuf");
    EXPECT_EQ(got.content_encoding, "zstd");
    if (got.path == "/api/v2/series") {
      EXPECT_EQ(got.body, Framed({"s1", "s2"}));
    } else {
      EXPECT_EQ(got.path, "/api/v1/sketches");
      EXPECT_EQ(got.body, Framed({"k1"}));
    }
  }
  EXPECT_EQ(f.Count("forwarder_worker_enqueues_total"), 2);
  EXPECT_EQ(f.Count("forwarder_worker_enqueued_series_total"), 3);
  // Polled, because the upstream records a request before the forwarder has handled its answer.
  EXPECT_TRUE(Eventually([&] { return f.Count("forwarder_worker_batches_flushed") == 2; }));
}

// The 1200 KiB arrive in one submission, so the queue is past 512 KiB and is flushed without
// waiting for the time-out. Neither 300 + 600 nor 600 + 300 KiB fits in one body, hence three
// requests.
TEST(ForwarderTest, EntriesAboveTheBatchSizeTravelAlone) {
  ForwarderConfig cfg;
  cfg.num_workers = 1;
  Fixture f(cfg);
  const std::string a(300 * 1024, 'a'), b(600 * 1024, 'b'), c(300 * 1024, 'c');
  f.Send(false, {a, b, c});
  ASSERT_TRUE(Eventually([&] { return f.upstream.Count() == 3; }));
  std::vector<std::string> bodies;
  for (const auto& got : f.upstream.Requests()) bodies.push_back(got.body);
  std::vector<std::string> want = {Framed({a}), Framed({b}), Framed({c})};
  // The posts are in flight together and may arrive in any order, so both sides are sorted.
  std::sort(bodies.begin(), bodies.end());
  std::sort(want.begin(), want.end());
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing bodies of hundreds of KiB.
  EXPECT_TRUE(bodies == want) << "each entry in a request of its own";
}

// Of the seven statuses only 200 and 202 count as flushed; other 2xx answers are errors too, so
// the run ends with five errors and two flushes.
TEST(ForwarderTest, OnlyOKAndAcceptedCountAsFlushed) {
  ForwarderConfig cfg;
  cfg.num_workers = 1;
  Fixture f(cfg);
  int64_t errors = 0;
  for (int status : {200, 202, 201, 204, 301, 400, 500}) {
    f.upstream.SetStatus(status);
    size_t before = f.upstream.Count();
    f.Send(false, {"x"});
    ASSERT_TRUE(Eventually([&] { return f.upstream.Count() == before + 1; }));
    if (status != 200 && status != 202) ++errors;
    // Each request has one outcome, so the two counters add up to the number of requests. Waiting
    // for that sum ensures the answer was handled before the next status is set.
    ASSERT_TRUE(Eventually([&] {
      return f.Count("forwarder_worker_flush_errors") + f.Count("forwarder_worker_batches_flushed") ==
             static_cast<int64_t>(before + 1);
    }));
    EXPECT_EQ(f.Count("forwarder_worker_flush_errors"), errors) << status;
  }
}

// The first forwarder's post is held at the closed gate past its 100 ms limit. The second one
// posts to a local port where no server is expected; it has a scope of its own, so its error count
// starts at 0.
TEST(ForwarderTest, TimeoutAndUnreachableUpstreamAreFlushErrors) {
  ForwarderConfig cfg;
  cfg.num_workers = 1;
  cfg.timeout = std::chrono::milliseconds(100);
  Fixture f(cfg);
  f.upstream.SetOpen(false);
  f.Send(false, {"slow"});
  EXPECT_TRUE(Eventually([&] { return f.Count("forwarder_worker_flush_errors") == 1; }));
  // Opens the gate so the handler held there can finish.
  f.upstream.SetOpen(true);

  ForwarderConfig gone;
  gone.endpoint = "http://127.0.0.1:1";
  gone.num_workers = 1;
  Fixture g(gone);
  g.Send(true, {"k"});
  EXPECT_TRUE(Eventually([&] { return g.Count("forwarder_worker_flush_errors") == 1; }));
}

// The metric for the in-flight limit is raised after a batch has left the queue and before the
// wait for a slot. With one slot each send raises it, so its value tells how many batches the loop
// has taken.
TEST(ForwarderTest, FullQueueDropsWholeBatches) {
  ForwarderConfig cfg;
  cfg.num_workers = 1;
  cfg.max_inflight_requests_per_worker = 1;
  cfg.max_worker_queue_size_bytes = 100;
  Fixture f(cfg);
  f.upstream.SetOpen(false);
  f.Send(false, {"first"});  // taken by the only slot, and held there
  ASSERT_TRUE(Eventually([&] { return f.Count("forwarder_worker_inflight_request_limit_hit") == 1; }));
  f.Send(false, {"second"});  // flushed by the loop, which then waits for the slot
  // At 2 the loop is stuck waiting for the slot and the queue is empty, so the next two
  // submissions meet a known state.
  ASSERT_TRUE(Eventually([&] { return f.Count("forwarder_worker_inflight_request_limit_hit") == 2; }));
  const std::string big(150, 'b');
  // Framed, this entry takes 153 bytes (one tag byte, two for the length, 150 of data), which puts
  // the queue past its cap of 100 for the next submission.
  f.Send(false, {big});  // the queue is below its cap: taken whatever its size
  f.Send(false, {"dropped"});
  // "dropped" counts with its framing: 7 characters plus tag and length make 9 bytes.
  EXPECT_EQ(f.Count("forwarder_worker_bytes_dropped"), static_cast<int64_t>(Framed({"dropped"}).size()));
  EXPECT_EQ(f.Count("forwarder_worker_enqueues_total"), 4);
  f.upstream.SetOpen(true);
  ASSERT_TRUE(Eventually([&] { return f.upstream.Count() == 3; }));
  std::vector<std::string> bodies;
  for (const auto& got : f.upstream.Requests()) bodies.push_back(got.body);
  // No sorting is needed: a single slot means a post starts only after the previous one was
  // answered.
  EXPECT_EQ(bodies, (std::vector<std::string>{Framed({"first"}), Framed({"second"}), Framed({big})}));
}

TEST(ForwarderTest, ProxyOfTheEnvironmentIsNotTaken) {
  // A proxy that would refuse every connection: a request that went there would fail.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  {
    // The fixture is built after the variables are set, and the inner scope destroys the forwarder
    // before they are unset.
    Fixture f;
    f.Send(false, {"direct"});
    EXPECT_TRUE(Eventually([&] { return f.upstream.Count() == 1; }));
    EXPECT_EQ(f.Count("forwarder_worker_flush_errors"), 0);
  }
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
}

// The path is appended to the endpoint without joining slashes: "/" followed by "/api/v2/series"
// gives "//api/v2/series".
TEST(ForwarderTest, SlashAtTheEndOfTheEndpointIsKept) {
  // Declared before the fixture so that it outlives the forwarder that posts to it.
  FakeUpstream up;
  ForwarderConfig cfg;
  cfg.endpoint = up.URL() + "/";
  Fixture f(cfg);
  f.Send(false, {"x"});
  ASSERT_TRUE(Eventually([&] { return up.Count() == 1; }));
  EXPECT_EQ(up.Requests()[0].path, "//api/v2/series");
}

TEST(ForwarderConfigTest, Validate) {
  struct Case {
    ForwarderConfig cfg;
    std::string error;
  };
  // Builds a config that is valid except for the one change set makes, so the endpoint check,
  // which comes first, does not hide the expected error.
  auto with = [](auto set) {
    ForwarderConfig c;
    c.endpoint = "http://x";
    set(c);
    return c;
  };
  const std::vector<Case> cases = {
      {ForwarderConfig{}, "datadog forwarder endpoint not set"},
      {with([](ForwarderConfig& c) { c.num_workers = -1; }), "workersPerEndpoint must not be negative"},
      {with([](ForwarderConfig& c) { c.max_worker_queue_size_bytes = -1; }),
       "workerMaxQueueSizeBytes must not be negative"},
      {with([](ForwarderConfig& c) { c.max_inflight_requests_per_worker = -1; }),
       "workerMaxInflightRequests must not be negative"},
      {with([](ForwarderConfig& c) { c.timeout = std::chrono::seconds(-1); }), "timeout must not be negative"},
  };
  for (const auto& c : cases) {
    auto r = c.cfg.Validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Zeros are valid and stay in the config; the defaults appear only through the accessors, such
  // as 8 << 20 = 8,388,608 bytes for the queue.
  ForwarderConfig d = with([](ForwarderConfig&) {});
  EXPECT_TRUE(d.Validate());
  EXPECT_EQ(d.NumWorkers(), 2);
  EXPECT_EQ(d.MaxInflightRequests(), 10);
  EXPECT_EQ(d.MaxWorkerQueueSizeBytes(), size_t{8} << 20);
  EXPECT_EQ(d.Timeout(), std::chrono::seconds(2));
}

}  // namespace
}  // namespace quorv::endpoints::datadog
