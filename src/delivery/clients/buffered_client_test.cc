/*
 * Tests the batching client against a wrapped client that records each call and can hold or fail
 * it. The recorder does not implement the asynchronous interface, so sends take the path that
 * posts blocking calls to the client's own pool. Several tests queue payloads before Start, which
 * makes the chunks independent of thread timing, and use a ten-minute batch timeout to keep the
 * timer out of play. An Error tests true when set, so ASSERT_FALSE around Ingest means that the
 * payload was accepted.
 */
#include "delivery/clients/buffered_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/instrument/testing/capturing_logger.h"
#include "core/instrument/testing/capturing_reporter.h"

namespace quorv::delivery::clients {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr auto kSnappy = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;

// The payload only views data, so the string must outlive the Ingest call; a temporary in the same
// expression does.
MetricsPayload Payload(const std::string& data) {
  return MetricsPayload{.encoding = kSnappy, .data = {reinterpret_cast<const uint8_t*>(data.data()), data.size()}};
}

// Keeps every call's payloads; a call may be held until released, and may fail.
class RecordingClient final : public Metrics {
 public:
  // Holds copies, because the views passed to a call are valid only while its send lasts.
  // time_left and at are taken on entry, before any hold.
  struct Call {
    std::vector<std::string> data;
    std::vector<std::map<std::string, std::string>> labels;
    std::chrono::nanoseconds ttl;
    std::optional<std::chrono::nanoseconds> time_left;
    Clock::time_point at;
  };
  // Set it before the client starts: sending threads read it, and tests write it without the lock.
  Error fail;

  Error Ingest(const Context& ctx, const MetricsPayload& p) override {
    return IngestWithDeadline(ctx, std::chrono::system_clock::now(), {}, std::span(&p, 1));
  }
  Error IngestWithDeadline(const Context& ctx, std::chrono::system_clock::time_point, std::chrono::nanoseconds ttl,
                           std::span<const MetricsPayload> payloads) override {
    Call c{.ttl = ttl, .time_left = ctx.Remaining(), .at = Clock::now()};
    for (const auto& p : payloads) {
      c.data.emplace_back(p.data.begin(), p.data.end());
      c.labels.push_back(p.metadata ? p.metadata->common_labels : std::map<std::string, std::string>{});
    }
    // The call is recorded before it can be held, so Calls() counts sends that have begun, not
    // sends that have finished.
    absl::MutexLock l(&mu_);
    calls_.push_back(std::move(c));
    ++in_flight_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    // Await gives up mu_ while it waits, so other calls can enter and the test can still read the
    // counts. The unary plus turns the lambda into the function pointer that absl::Condition
    // takes.
    mu_.Await(absl::Condition(
        +[](bool* held) { return !*held; }, &held_));
    --in_flight_;
    return fail;
  }

  void Hold() {
    absl::MutexLock l(&mu_);
    held_ = true;
  }
  // Lets every held call go at once, and later calls pass straight through.
  void Release() {
    absl::MutexLock l(&mu_);
    held_ = false;
  }
  std::vector<Call> Calls() const {
    absl::MutexLock l(&mu_);
    return calls_;
  }
  int InFlight() const {
    absl::MutexLock l(&mu_);
    return in_flight_;
  }
  int MaxInFlight() const {
    absl::MutexLock l(&mu_);
    return max_in_flight_;
  }
  // Polls until at least n calls have begun. The timeout only turns a hang into a failure, so
  // callers that need an exact number check it afterwards.
  bool WaitCalls(size_t n, std::chrono::seconds timeout = seconds(20)) const {
    auto deadline = Clock::now() + timeout;
    while (Calls().size() < n) {
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

 private:
  mutable absl::Mutex mu_;
  std::vector<Call> calls_;
  bool held_ = false;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// client is declared last and so destroyed first: its destructor stops it while the fixture's
// recorder, logger and scope still exist.
struct Fixture {
  explicit Fixture(BufferedMetricsClientOptions o) {
    auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter}, instrument::scope::Duration::zero());
    scope = root;
    client = NewBufferedMetricsClient(wrapped, log::Logger(log_core), scope, std::move(o));
  }
  int64_t Counter(const std::string& name) const { return scope.Counter(name).Value(); }
  // Gives one total per call, so a call carrying two 60-byte payloads yields 120.
  std::vector<size_t> ChunkSizes() const {
    std::vector<size_t> out;
    for (const auto& c : wrapped->Calls()) {
      size_t bytes = 0;
      for (const auto& d : c.data) bytes += d.size();
      out.push_back(bytes);
    }
    // Chunks are sent concurrently: the order they arrive in is not theirs.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<instrument::testing::CapturingReporter> reporter =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope;
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  std::shared_ptr<RecordingClient> wrapped = std::make_shared<RecordingClient>();
  std::shared_ptr<BufferedMetricsClient> client;
};

// 100 KiB stays under the default 128 KiB and the next 30 KiB brings it to 130 KiB, so the size
// signal has to cause the send: the timer is ten minutes away and WaitCalls gives up after 20 s.
TEST(BufferedMetricsClientTest, CrossingTheRequestSizeSendsAtOnceInOneChunk) {
  Fixture f({.batch_timeout = std::chrono::minutes(10)});
  f.client->Start();
  std::string big(100 * 1024, 'a'), small(30 * 1024, 'b');
  ASSERT_FALSE(f.client->Ingest(Context(), Payload(big)));
  ASSERT_FALSE(f.client->Ingest(Context(), Payload(small)));
  ASSERT_TRUE(f.wrapped->WaitCalls(1));
  auto calls = f.wrapped->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data, (std::vector<std::string>{big, small}));
  // Each send is a first send with the wrapped client's own time-to-live, bounded by the ingest timeout.
  EXPECT_EQ(calls[0].ttl, std::chrono::nanoseconds(0));
  ASSERT_TRUE(calls[0].time_left);
  EXPECT_LE(*calls[0].time_left, seconds(20));
  // The deadline starts when the send is prepared, so a little of the 20 s is already gone; the
  // low bound of 10 s leaves slack for a slow machine.
  EXPECT_GT(*calls[0].time_left, seconds(10));
  f.client->Stop();
  // Read after Stop, because a recorded call may not have run its completion yet, and that is what
  // brings the byte count down.
  EXPECT_EQ(f.Counter("buffered_client_flushes_total"), 1);
  EXPECT_EQ(f.Counter("buffered_client_payloads_added_total"), 2);
  EXPECT_EQ(f.client->BytesInflight(), 0);
}

TEST(BufferedMetricsClientTest, ASmallBatchWaitsForTheBatchTimeout) {
  Fixture f({.batch_timeout = milliseconds(200)});
  f.client->Start();
  auto handed = Clock::now();
  ASSERT_FALSE(f.client->Ingest(Context(), Payload(std::string(10 * 1024, 'x'))));
  ASSERT_TRUE(f.wrapped->WaitCalls(1));
  auto calls = f.wrapped->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data.size(), 1u);
  // handed is taken before Ingest, so the batch starts no earlier than that. A flush may come 10
  // ms early, which makes 190 ms the least wait; there is no upper bound, as a loaded machine can
  // be late.
  EXPECT_GE(calls[0].at - handed, milliseconds(200) - BufferedMetricsClient::kBatchTimeoutTolerance);
  f.client->Stop();
}

TEST(BufferedMetricsClientTest, StopSendsWhatIsQueuedInChunks) {
  Fixture f({.batch_timeout = std::chrono::minutes(10), .max_request_size = 100});
  std::string s60(60, 'a'), s30(30, 'b');
  // Queued before the queue task runs: the chunks are cut from the whole queue.
  for (const std::string* s : {&s60, &s60, &s60, &s30}) ASSERT_FALSE(f.client->Ingest(Context(), Payload(*s)));
  f.client->Start();
  f.client->Stop();
  // 60 + 60 = 120 reaches the limit of 100 and closes the first chunk; 60 + 30 = 90 is the
  // remainder.
  EXPECT_EQ(f.ChunkSizes(), (std::vector<size_t>{90, 120}));
  EXPECT_EQ(f.Counter("buffered_client_flushes_total"), 2);
  // Handed over after Stop: taken and never sent.
  EXPECT_FALSE(f.client->Ingest(Context(), Payload(s30)));
  EXPECT_EQ(f.wrapped->Calls().size(), 2u);
}

TEST(BufferedMetricsClientTest, ALargePayloadEndsAChunkOfSmallerOnes) {
  Fixture f({.batch_timeout = std::chrono::minutes(10), .max_request_size = 100});
  std::string s10(10, 'a'), s500(500, 'b');
  for (const std::string* s : {&s10, &s10, &s500, &s10}) ASSERT_FALSE(f.client->Ingest(Context(), Payload(*s)));
  f.client->Start();
  f.client->Stop();
  // 10 + 10 + 500 = 520 closes the first chunk only once the large payload is in, and the last 10
  // bytes go alone.
  EXPECT_EQ(f.ChunkSizes(), (std::vector<size_t>{10, 520}));
}

TEST(BufferedMetricsClientTest, TheByteLimitRefusesOnceReached) {
  // The client is not started, so no bytes leave the count: 0 and then 8 are below 10 and admit
  // the 8 and 5 byte payloads, and 13 refuses the next one.
  Fixture f({.max_buffer_size = 10});
  std::string s8(8, 'a'), s5(5, 'b'), s1(1, 'c');
  EXPECT_FALSE(f.client->Ingest(Context(), Payload(s8)));
  // Below the limit before adding: taken, though it crosses it.
  EXPECT_FALSE(f.client->Ingest(Context(), Payload(s5)));
  Error refused = f.client->Ingest(Context(), Payload(s1));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "request dropped, buffer over limit of 10 bytes");
  EXPECT_EQ(f.Counter("buffered_client_payloads_added_total"), 3);
  EXPECT_EQ(f.Counter("buffered_client_buffer_full_drops_total"), 1);
  EXPECT_EQ(f.client->BytesInflight(), 13);

  // A list stops at its first refusal: what came before stays queued, what comes after is not taken.
  Fixture g({.max_buffer_size = 10});
  std::string s10(10, 'x');
  MetricsPayload list[] = {Payload(s10), Payload(s1), Payload(s1)};
  Error err = g.client->IngestWithDeadline(Context(), std::chrono::system_clock::now(), seconds(0), list);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "request dropped, buffer over limit of 10 bytes");
  // The first payload fills the limit exactly and 10 >= 10 refuses the second. The third is not
  // attempted, so two are counted rather than three.
  EXPECT_EQ(g.Counter("buffered_client_payloads_added_total"), 2);
  g.client->Start();
  g.client->Stop();
  EXPECT_EQ(g.ChunkSizes(), (std::vector<size_t>{10}));
  // Sent to completion: room again.
  EXPECT_EQ(g.client->BytesInflight(), 0);
}

TEST(BufferedMetricsClientTest, PayloadsAreCopiedWithTheirMetadata) {
  Fixture f({.batch_timeout = std::chrono::minutes(10)});
  std::string data = "original";
  wire::metricsingesterpb::MetricsPayload_Metadata meta;
  meta.common_labels = {{"job", "push"}};
  MetricsPayload p = Payload(data);
  p.metadata = &meta;
  ASSERT_FALSE(f.client->Ingest(Context(), p));
  // Both sources change after Ingest and before Start, so the send is bound to come later. The new
  // text is as long as the old, so a queue that kept views would deliver it instead.
  data.assign("reused!!");
  meta.common_labels.clear();
  f.client->Start();
  f.client->Stop();
  auto calls = f.wrapped->Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].data[0], "original");
  EXPECT_EQ(calls[0].labels[0], (std::map<std::string, std::string>{{"job", "push"}}));
}

TEST(BufferedMetricsClientTest, SendsInFlightAreBounded) {
  // Every payload reaches the request size by itself, so five payloads make five sends however the
  // queue thread happens to take them.
  Fixture f({.max_concurrent_requests = 2, .batch_timeout = std::chrono::minutes(10), .max_request_size = 10});
  f.wrapped->Hold();
  f.client->Start();
  std::string s10(10, 'a');
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(f.client->Ingest(Context(), Payload(s10)));
  ASSERT_TRUE(f.wrapped->WaitCalls(2));
  // The third send waits for a token while two are held.
  std::this_thread::sleep_for(milliseconds(50));
  // A send that should not happen gives no event to wait for, hence the short sleep before
  // counting.
  EXPECT_EQ(f.wrapped->Calls().size(), 2u);
  // Must precede Stop, which waits for the held sends to end.
  f.wrapped->Release();
  f.client->Stop();
  EXPECT_EQ(f.wrapped->Calls().size(), 5u);
  // Exactly two, since the first two calls were held at the same time.
  EXPECT_EQ(f.wrapped->MaxInFlight(), 2);
}

TEST(BufferedMetricsClientTest, AFailedSendIsLoggedAndCountedOnce) {
  Fixture f({.batch_timeout = std::chrono::minutes(10)});
  f.wrapped->fail = errors::New("backend down");
  // Seven one-byte payloads stay far below the request size, so the flush on Stop sends them as
  // one chunk, and its failure counts once, not seven times.
  for (int i = 0; i < 7; ++i) ASSERT_FALSE(f.client->Ingest(Context(), Payload("p")));
  f.client->Start();
  f.client->Stop();
  ASSERT_EQ(f.wrapped->Calls().size(), 1u);
  EXPECT_EQ(f.wrapped->Calls()[0].data.size(), 7u);
  EXPECT_EQ(f.Counter("buffered_client_flush_errors_total"), 1);
  int logged = 0;
  for (const auto& e : f.log_core->Entries()) {
    // Skips unrelated entries, so other log output cannot disturb the count.
    if (e.message != "buffered metrics client flush failed") continue;
    ++logged;
    EXPECT_EQ(e.Field("error"), "backend down");
  }
  EXPECT_EQ(logged, 1);
}

}  // namespace
}  // namespace quorv::delivery::clients
