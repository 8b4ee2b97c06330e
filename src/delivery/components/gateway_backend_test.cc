/*
 * Drives the gateway poller through scripted answers and, in the last test, over a real connection
 * to a local test server. A fixture hands the poller a client whose answers and call times live in
 * shared state, and two callbacks that record the configurations they get. Both records are
 * written on other threads while the test runs, so each has its own mutex. A test builds the
 * options, starts the backend, waits for a number of calls or a first configuration, closes the
 * backend and then checks the records. Closing comes before the checks because it waits for the
 * poller, after which the counts no longer move.
 */
#include "delivery/components/gateway_backend.h"

#include <gtest/gtest.h>

#include <deque>

#include "core/config/configuration.h"
#include "delivery/components/grpc_client_conn_pool.h"
#include "delivery/testing/scope.h"
#include "delivery/testing/snappy_grpc_server.h"

namespace quorv::delivery::components {
namespace {

using ::gateway::GetConfigurationResponse;

// Answers each call with the next scripted result (the last one again once the script is done), and counts calls.
class ScriptedClient final : public clients::gateway::Client {
 public:
  // Shared by the fixture and the client, because the backend owns the client and the test still
  // reads the calls after handing it over.
  struct State {
    absl::Mutex mu;
    std::deque<Result<GetConfigurationResponse>> script ABSL_GUARDED_BY(mu);
    int calls ABSL_GUARDED_BY(mu) = 0;
    std::vector<std::chrono::steady_clock::time_point> at ABSL_GUARDED_BY(mu);
  };
  explicit ScriptedClient(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Result<GetConfigurationResponse> GetConfiguration(const Context&) override {
    absl::MutexLock lock(&s_->mu);
    ++s_->calls;
    s_->at.push_back(std::chrono::steady_clock::now());
    // With no script the call still succeeds, with an answer that has no field set; tests that
    // only count or time calls need no script.
    if (s_->script.empty()) return GetConfigurationResponse();
    // A copy, since the last entry stays in the queue and is given again. A script of A, B yields
    // A, B, B, B and so on.
    auto r = s_->script.front();
    if (s_->script.size() > 1) s_->script.pop_front();
    return r;
  }

 private:
  std::shared_ptr<State> s_;
};

GetConfigurationResponse WithTimeout(int64_t seconds) {
  GetConfigurationResponse r;
  r.mutable_metric_push_timeout()->set_seconds(seconds);
  return r;
}

// A failed fetch as a gRPC client reports it: a status in the error, no response.
Result<GetConfigurationResponse> Unavailable() {
  return Fail(grpc::StatusError(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, "down")));
}

// Must be declared before the backend in a test: the callbacks hold a pointer to it, and locals
// are destroyed in reverse order, so the backend goes first.
struct Fixture {
  testing::TestScope scope;
  config::Configuration cfg;
  env::Env env;
  std::shared_ptr<ScriptedClient::State> state = std::make_shared<ScriptedClient::State>();
  absl::Mutex mu;
  std::vector<config::DynamicConfiguration> seen ABSL_GUARDED_BY(mu);
  std::vector<std::string> order ABSL_GUARDED_BY(mu);

  // Valid options without a connection. Jitter is off unless asked for, as the first fetch would
  // otherwise come only after about 30 s.
  GatewayOptions Options(std::chrono::nanoseconds interval, bool disable_jitter = true) {
    instrument::pair::Options iopts;
    iopts.default_options = scope.Options();
    iopts.extended_options = scope.Options();
    return GatewayOptions{
        .collector_id = uuid::New(),
        .config = &cfg,
        .env = &env,
        .instrument_opts = iopts,
        .config_refresh_interval = interval,
        .disable_jitter = disable_jitter,
        .callbacks_for_new_config = {[this](const config::DynamicConfiguration& c) {
                                       // Callbacks run while the test thread may be looking at the
                                       // same vectors. A test must not hold this mutex while it
                                       // closes the backend, since Close waits for a poller that
                                       // may be waiting here.
                                       absl::MutexLock lock(&mu);
                                       seen.push_back(c);
                                       order.push_back("first");
                                     },
                                     [this](const config::DynamicConfiguration&) {
                                       absl::MutexLock lock(&mu);
                                       order.push_back("second");
                                     }},
    };
  }
  std::unique_ptr<GatewayBackend> New(GatewayOptions o) {
    auto b = NewGatewayBackendWithClient(std::move(o), std::make_unique<ScriptedClient>(state));
    EXPECT_TRUE(b) << b.error().Message();
    return b ? std::move(*b) : nullptr;
  }
  void Script(std::vector<Result<GetConfigurationResponse>> rs) {
    absl::MutexLock lock(&state->mu);
    state->script.assign(rs.begin(), rs.end());
  }
  // Reads the counter from the same scope that Options passes to the backend, so the name must
  // match the backend's exactly.
  int64_t Count(std::string_view name) { return scope.scope.SubScope("collector_info").Counter(name).Value(); }
  int Calls() {
    absl::MutexLock lock(&state->mu);
    return state->calls;
  }
  // Waits (at most 10 s) until the client has seen n calls.
  bool WaitCalls(int n) {
    // Calls takes and releases the lock for each look, so the client can record calls during the
    // sleeps. 2000 rounds of 5 ms give the 10 s.
    for (int i = 0; i < 2000 && Calls() < n; ++i) absl::SleepFor(absl::Milliseconds(5));
    return Calls() >= n;
  }
};

TEST(GatewayBackendTest, ValidatesOptions) {
  Fixture f;
  struct Case {
    const char* want;
    std::function<void(GatewayOptions&)> change;
  };
  const std::vector<Case> cases = {
      {"collector ID is required", [](GatewayOptions& o) { o.collector_id = uuid::UUID(); }},
      {"config is required", [](GatewayOptions& o) { o.config = nullptr; }},
      {"env is required", [](GatewayOptions& o) { o.env = nullptr; }},
      {"config refresh interval must be positive",
       [](GatewayOptions& o) { o.config_refresh_interval = std::chrono::seconds(-1); }},
  };
  // Each case spoils one field of otherwise valid options, so the message can come only from the
  // check of that field.
  for (const auto& c : cases) {
    GatewayOptions o = f.Options(std::chrono::seconds(1));
    c.change(o);
    auto b = NewGatewayBackend(o);
    ASSERT_FALSE(b) << c.want;
    EXPECT_EQ(b.error().Message(), c.want);
  }
  // Zero is the default interval; a gateway type without a connection cannot be built, "noop" needs none.
  f.cfg.backend.type = "gateway";
  // The error about the connection also shows that the zero interval got through validation.
  auto b = NewGatewayBackend(f.Options(std::chrono::nanoseconds(0)));
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Message(), "gateway connection is required");
  f.cfg.backend.type = "noop";
  EXPECT_TRUE(NewGatewayBackend(f.Options(std::chrono::nanoseconds(0))));
}

TEST(GatewayBackendTest, CallsBackOnlyOnChangeAndKeepsConfigurationThroughErrors) {
  Fixture f;
  // First answer equals the defaults: still applied. Then an error, the same answer again, a change, the change.
  f.Script({GetConfigurationResponse(), Unavailable(), GetConfigurationResponse(), WithTimeout(42), Unavailable(),
            WithTimeout(42)});
  auto b = f.New(f.Options(std::chrono::milliseconds(5)));
  b->Start();
  // Eight calls play all six entries and repeat the last one at least twice, so an unchanged
  // answer at the end is covered too.
  ASSERT_TRUE(f.WaitCalls(8));
  b->Close();
  // Taken after Close, when the number is final; the success count below depends on it.
  const int calls = f.Calls();

  absl::MutexLock lock(&f.mu);
  ASSERT_EQ(f.seen.size(), 2u);
  // The first answer sets no time-out, so the default of 15 s applies.
  EXPECT_EQ(f.seen[0].metrics_push_timeout, std::chrono::seconds(15));
  EXPECT_EQ(f.seen[1].metrics_push_timeout, std::chrono::seconds(42));
  // Two changes times two callbacks: for each change they run in the order of the list.
  EXPECT_EQ(f.order, (std::vector<std::string>{"first", "second", "first", "second"}));
  // Both failures lie before the last entry, which alone repeats, so the number is 2 however many
  // calls were made. All other calls succeeded.
  EXPECT_EQ(f.Count("get_dynamic_config_failed"), 2);
  EXPECT_EQ(f.Count("get_dynamic_config_succeeded"), calls - 2);
  // Close has stopped the poller.
  EXPECT_EQ(f.Calls(), calls);
}

TEST(GatewayBackendTest, FirstFetchAtOnceWithoutJitterThenAtTheInterval) {
  Fixture f;
  const auto interval = std::chrono::milliseconds(100);
  auto b = f.New(f.Options(interval));
  const auto start = std::chrono::steady_clock::now();
  b->Start();
  ASSERT_TRUE(f.WaitCalls(3));
  b->Close();
  std::vector<std::chrono::steady_clock::time_point> at;
  {
    absl::MutexLock lock(&f.state->mu);
    at = f.state->at;
  }
  // Ticks never come early; the first fetch does not wait for one.
  EXPECT_LT(at[0] - start, interval);
  // The tolerance of 1 ms leaves room for the time between a tick and the moment the client notes
  // it: at least 99 ms here, 199 ms below.
  EXPECT_GE(at[1] - at[0], interval - std::chrono::milliseconds(1));
  // Measured from the start, so a second call that came late does not shorten the span being
  // checked.
  EXPECT_GE(at[2] - start, 2 * interval - std::chrono::milliseconds(1));
}

TEST(GatewayBackendTest, JitterDelaysTheFirstFetchAndCloseEndsTheWait) {
  Fixture f;
  // With an interval of 1 ms, 200 ms without a call can only come from the first delay. That delay
  // is 30 s plus 3 s per unit of the draw, so it would take a draw between -10 and about -9.93 to
  // end it sooner.
  auto b = f.New(f.Options(std::chrono::milliseconds(1), /*disable_jitter=*/false));
  b->Start();
  absl::SleepFor(absl::Milliseconds(200));
  EXPECT_EQ(f.Calls(), 0);
  b->Close();  // returns without waiting out the delay
  EXPECT_EQ(f.Calls(), 0);

  // Close without Start, and twice, return at once; Start after Close starts nothing.
  auto idle = f.New(f.Options(std::chrono::milliseconds(1)));
  idle->Close();
  idle->Close();
  idle->Start();
  absl::SleepFor(absl::Milliseconds(50));
  // Both backends count into the same state, so 0 covers the closed poller as well as the idle
  // one.
  EXPECT_EQ(f.Calls(), 0);
}

TEST(GatewayBackendTest, NoopBackendAppliesTheStaticDefaults) {
  Fixture f;
  f.cfg.backend.type = "noop";
  // Set before the backend is built, because the configuration is copied at construction.
  f.cfg.dynamic = config::DynamicConfiguration{.metrics_push_timeout = std::chrono::seconds(9)};
  // The long interval leaves just the first fetch within the test.
  auto b = NewGatewayBackend(f.Options(std::chrono::seconds(60)));
  ASSERT_TRUE(b);
  (*b)->Start();
  for (int i = 0; i < 2000; ++i) {
    {
      // The inner block releases the lock before the sleep; otherwise the callback could not
      // record what the loop waits for.
      absl::MutexLock lock(&f.mu);
      if (!f.seen.empty()) break;
    }
    absl::SleepFor(absl::Milliseconds(5));
  }
  (*b)->Close();
  absl::MutexLock lock(&f.mu);
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].metrics_push_timeout, std::chrono::seconds(9));
}

TEST(GatewayBackendTest, DurationWithJitter) {
  using std::chrono::seconds;
  struct Case {
    double draw;
    std::chrono::nanoseconds want;
  };
  // One unit of the draw is a tenth of 30 s, so 3 s. A draw of -10 gives exactly 0, which is kept,
  // while -10.5 gives -1.5 s and falls back to 30 s. The last case adds 370,370,367.369 ns and
  // loses the fraction.
  const std::vector<Case> cases = {
      {0, seconds(30)},
      {1, seconds(33)},
      {-1, seconds(27)},
      {-10, seconds(0)},
      {-10.5, seconds(30)},  // negative: the duration itself
      {0.123456789123, std::chrono::nanoseconds(30'370'370'367)},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationWithJitter(seconds(30), c.draw), c.want) << c.draw;
  // The process's first delay is drawn once.
  EXPECT_EQ(FetchConfigurationJitter(), FetchConfigurationJitter());
  // The draw is random, so besides being constant only its sign can be checked.
  EXPECT_GE(FetchConfigurationJitter(), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace quorv::delivery::components

namespace quorv::delivery::components {
namespace {

TEST(GatewayBackendTest, PollsTheGatewayOverTheConnection) {
  ::gateway::GetConfigurationResponse answer;
  answer.mutable_metric_push_timeout()->set_seconds(21);
  answer.set_disable_span_collection(true);
  // The handler reads the answer by reference from the server's side; the answer is complete
  // before the server exists and does not change afterwards.
  testing::SnappyGRPCServer gw(
      [&answer](const testing::SnappyCall&) { return testing::SnappyReply{.message = answer.SerializeAsString()}; });
  Fixture f;
  f.cfg.backend.type = "local";
  f.env.api_token = "t0k";
  instrument::pair::Options iopts;
  iopts.default_options = f.scope.Options();
  iopts.extended_options = f.scope.Options();
  // The local options take the server's address without a domain or port check and use plaintext.
  // The token set above comes back as a header below.
  auto copts = LocalGRPCOptions(f.cfg.backend, f.env, iopts, std::nullopt, gw.Address());
  ASSERT_TRUE(copts) << copts.error().Message();
  auto conn = clients::gateway::SnappyUnaryConn::New(*copts);
  ASSERT_TRUE(conn) << conn.error().Message();
  GatewayOptions o = f.Options(std::chrono::milliseconds(20));
  o.conn = std::move(*conn);
  auto b = NewGatewayBackend(std::move(o));
  ASSERT_TRUE(b) << b.error().Message();
  (*b)->Start();
  for (int i = 0; i < 2000 && gw.Calls().size() < 3; ++i) absl::SleepFor(absl::Milliseconds(5));
  (*b)->Close();

  auto calls = gw.Calls();
  ASSERT_GE(calls.size(), 3u);
  // Gives a marker for a missing header, so a failed check prints it instead of reading past the
  // end of the map.
  auto header = [&](const char* k) {
    auto it = calls[0].headers.find(k);
    return it == calls[0].headers.end() ? std::string("<none>") : it->second;
  };
  EXPECT_EQ(calls[0].method, "/gateway.Gateway/GetConfiguration");
  EXPECT_EQ(header("quorvant-collector-destination"), "tenant");
  EXPECT_EQ(header("api-token"), "t0k");
  EXPECT_EQ(header("grpc-encoding"), "snappy");
  absl::MutexLock lock(&f.mu);
  ASSERT_EQ(f.seen.size(), 1u);  // the same answer every time
  EXPECT_EQ(f.seen[0].metrics_push_timeout, std::chrono::seconds(21));
  EXPECT_TRUE(f.seen[0].disable_span_collection);
}

}  // namespace
}  // namespace quorv::delivery::components
