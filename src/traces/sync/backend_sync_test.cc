#include "traces/sync/backend_sync.h"

#include <gtest/gtest.h>

#include "core/handlers/testing/fake_clock.h"
#include "core/instrument/testing/capturing_logger.h"
#include "delivery/testing/fake_backend.h"
#include "traces/spanhandler/choice.h"
#include "traces/spanhandler/testing/fake_span_handler.h"

namespace quorv::traces::sync {
namespace {

using handlers::testing::FakeClock;
using instrument::testing::CapturingCore;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A span handler that the test answers: each call waits until the test completes it.
class ScriptedSync {
 public:
  SyncCollectorFn Fn() {
    return [this](const core::Context& ctx, const slimspan::SyncCollectorRequest& request,
                  const spanhandler::CallOptions& options, spanhandler::Done<slimspan::SyncCollectorResponse> done) {
      requests.push_back(request);
      contexts.push_back(ctx);
      pending.push_back(std::move(done));
    };
  }
  void Succeed(slimspan::SyncCollectorResponse r = {}) { Complete(std::move(r)); }
  void Fail() { Complete(quorv::Fail(errors::New("rpc error: code = Unavailable desc = down"))); }
  void Complete(Result<slimspan::SyncCollectorResponse> r) {
    ASSERT_FALSE(pending.empty());
    auto done = std::move(pending.front());
    pending.erase(pending.begin());
    std::move(done)(std::move(r));
  }
  size_t calls() const { return requests.size(); }

  std::vector<slimspan::SyncCollectorRequest> requests;
  std::vector<core::Context> contexts;
  std::vector<spanhandler::Done<slimspan::SyncCollectorResponse>> pending;
};

class RecordingHandler final : public ConfigHandler {
 public:
  Error Receive(const slimspan::CollectorConfig* cfg) override {
    received.push_back(cfg ? std::optional(*cfg) : std::nullopt);
    return fail ? errors::New("cannot apply") : Error{};
  }
  std::vector<std::optional<slimspan::CollectorConfig>> received;
  bool fail = false;
};

struct Loop {
  explicit Loop(double random) {
    EXPECT_FALSE(
        StartSyncLoop(ctx, sync.Fn(), handler, log::Logger(core),
                      {.clock = clock, .random = [random] { return random; }, .on_stop = [this] { ++stops; }}));
  }
  // Ends the loop as a collector's shutdown does: the context goes, and a call in flight ends with it.
  ~Loop() {
    ctx.Cancel();
    while (!sync.pending.empty()) sync.Fail();
  }

  // Fires the newest wait and returns its length.
  std::chrono::nanoseconds FireLast() {
    const size_t i = clock->size() - 1;
    auto d = clock->delay(i);
    clock->Fire(i);
    return d;
  }

  core::Context ctx;
  ScriptedSync sync;
  std::shared_ptr<RecordingHandler> handler = std::make_shared<RecordingHandler>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<CapturingCore> core = std::make_shared<CapturingCore>();
  int stops = 0;
};

TEST(SyncLoopTest, WaitsGrowWithFailuresAndComeBackAfterASuccess) {
  // The result of the first sync, made at start, does not matter; then syncs 2, 3 and 4 fail and 5 succeeds.
  struct Step {
    bool succeed;
    double lo, hi;  // seconds: the wait after this sync lies in [lo, hi]
  };
  const std::vector<Step> steps = {{false, 7.5, 22.5}, {false, 15, 45},   {false, 30, 90},
                                   {false, 60, 180},   {true, 7.5, 22.5}, {false, 15, 45}};
  for (double random : {0.0, 0.5, 0.999999999}) {
    Loop loop(random);
    ASSERT_EQ(loop.sync.calls(), 1u) << "the first sync is made at once";
    for (size_t i = 0; i < steps.size(); ++i) {
      if (steps[i].succeed) {
        loop.sync.Succeed();
      } else {
        loop.sync.Fail();
      }
      ASSERT_EQ(loop.clock->size(), i + 1);
      const double wait = std::chrono::duration<double>(loop.FireLast()).count();
      EXPECT_GE(wait, steps[i].lo) << "step " << i << " random " << random;
      EXPECT_LE(wait, steps[i].hi) << "step " << i << " random " << random;
      if (random == 0.0) {
        EXPECT_DOUBLE_EQ(wait, steps[i].lo) << "step " << i;
      }
      ASSERT_EQ(loop.sync.calls(), i + 2);
    }
  }
}

TEST(SyncLoopTest, FailuresKeepWaitingAtTheCap) {
  Loop loop(0.5);
  for (int i = 0; i < 8; ++i) {
    loop.sync.Fail();
    loop.FireLast();
  }
  loop.sync.Fail();
  EXPECT_EQ(loop.clock->delay(loop.clock->size() - 1), seconds(120));
  // Each sync is an empty request with no call options of its own and no deadline.
  for (const auto& r : loop.sync.requests) EXPECT_EQ(r.Size(), 0u);
  for (const auto& c : loop.sync.contexts) EXPECT_FALSE(c.Deadline());
}

TEST(SyncLoopTest, CancelEndsTheLoopWithoutAFurtherCall) {
  // While waiting: the wait is stopped and a late firing of its timer makes no call.
  {
    Loop loop(0.5);
    loop.sync.Succeed();
    ASSERT_EQ(loop.clock->size(), 1u);
    loop.ctx.Cancel();
    EXPECT_TRUE(loop.clock->stopped(0));
    EXPECT_EQ(loop.stops, 1);
    loop.clock->Fire(0);
    EXPECT_EQ(loop.sync.calls(), 1u);
  }
  // While a call is in flight: the call sees the cancellation, and its end starts no wait.
  {
    Loop loop(0.5);
    loop.sync.Succeed();
    loop.FireLast();
    ASSERT_EQ(loop.sync.calls(), 2u);
    loop.ctx.Cancel();
    EXPECT_TRUE(loop.sync.contexts.back().Cancelled());
    EXPECT_EQ(loop.stops, 0);
    loop.sync.Fail();
    EXPECT_EQ(loop.clock->size(), 1u);
    EXPECT_EQ(loop.stops, 1);
  }
  // Already cancelled at start: nothing is called.
  {
    core::Context ctx;
    ctx.Cancel();
    ScriptedSync sync;
    auto handler = std::make_shared<RecordingHandler>();
    auto clock = std::make_shared<FakeClock>();
    int stops = 0;
    ASSERT_FALSE(StartSyncLoop(ctx, sync.Fn(), handler, log::Nop(), {.clock = clock, .on_stop = [&] { ++stops; }}));
    EXPECT_EQ(sync.calls(), 0u);
    EXPECT_EQ(stops, 1);
    // Without a clock nothing starts.
    Error err = StartSyncLoop(core::Context(), sync.Fn(), handler, log::Nop(), {});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "sync loop: no clock");
  }
}

TEST(PerformSyncTest, HandsTheConfigurationOverAndLogsTheOutcome) {
  auto core = std::make_shared<CapturingCore>();
  log::Logger logger(core);
  ScriptedSync sync;
  RecordingHandler handler;
  std::vector<Error> results;
  auto run = [&](Result<slimspan::SyncCollectorResponse> answer) {
    PerformSync(core::Context(), sync.Fn(), handler, logger, [&](Error e) { results.push_back(std::move(e)); });
    sync.Complete(std::move(answer));
  };

  slimspan::CollectorConfig cfg{.allow_all_tags = true};
  run(slimspan::SyncCollectorResponse{cfg});
  run(slimspan::SyncCollectorResponse{});
  run(Fail(errors::New("rpc error: code = Unavailable desc = down")));
  handler.fail = true;
  run(slimspan::SyncCollectorResponse{cfg});

  ASSERT_EQ(results.size(), 4u);
  EXPECT_FALSE(results[0]);
  EXPECT_FALSE(results[1]);
  ASSERT_TRUE(results[2]);
  EXPECT_EQ(results[2].Message(), "rpc error: code = Unavailable desc = down");
  ASSERT_TRUE(results[3]);
  ASSERT_EQ(handler.received.size(), 3u);  // the failed call reaches no handler
  EXPECT_EQ(handler.received[0], cfg);
  EXPECT_EQ(handler.received[1], std::nullopt);

  auto entries = core->Entries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].level, log::Level::kDebug);
  EXPECT_EQ(entries[0].message, "spanhandler sync");
  EXPECT_EQ(entries[0].Field("request"), "");
  EXPECT_EQ(entries[0].Field("response"), "collector_config:<allow_all_tags:true > ");
  EXPECT_EQ(entries[1].message, "spanhandler sync");
  EXPECT_EQ(entries[2].level, log::Level::kError);
  EXPECT_EQ(entries[2].message, "failed to sync collector with backend");
  EXPECT_EQ(entries[2].Field("error"), "rpc error: code = Unavailable desc = down");
  EXPECT_EQ(entries[3].level, log::Level::kError);
  EXPECT_EQ(entries[3].message, "failed to process collector config from backend");
  EXPECT_EQ(entries[3].Field("error"), "cannot apply");
}

TEST(DynamicConfigHandlerTest, StoresRulesSwitchAndSenderSettings) {
  auto rules = NewTagRulesSource();
  auto senders = std::make_shared<sender::ConfigSource>(std::make_shared<slimspan::SpanBatchSenderConfig>());
  DynamicConfigHandler handler(rules, senders);
  EXPECT_EQ(rules->Get(), TagRules{});
  EXPECT_TRUE(rules->EnableBinReceiver());

  const std::vector<slimspan::TagRule> two = {{"k8s.pod.name", "pod", slimspan::STRING},
                                              {"http.status_code", "status", slimspan::NUMBER}};
  const slimspan::SpanBatchSenderConfig settings{.client_deadline_seconds = 2.5, .max_queue_length = 2};
  slimspan::CollectorConfig full{.tag_rules = {{"top", "level", slimspan::BOOLEAN}},
                                 .kubernetes = slimspan::SpanDecoratorConfig{.enabled = true, .tag_rules = two},
                                 .span_batch_sender_config = settings,
                                 .bin_receiver = slimspan::BinaryReceiverConfig{.enabled = false}};
  ASSERT_FALSE(handler.Receive(&full));
  EXPECT_EQ(rules->Get(), (TagRules{{true, two}}));
  EXPECT_FALSE(rules->EnableBinReceiver());
  EXPECT_EQ(senders->Get(), settings);

  // An answer without a configuration keeps the rules and the switch; the sender settings become absent.
  ASSERT_FALSE(handler.Receive(nullptr));
  EXPECT_EQ(rules->Get(), (TagRules{{true, two}}));
  EXPECT_FALSE(rules->EnableBinReceiver());
  EXPECT_EQ(senders->Get(), slimspan::SpanBatchSenderConfig{});

  // Rules present but disabled are dropped; an absent binary-receiver block turns the switch on.
  slimspan::CollectorConfig disabled{.kubernetes = slimspan::SpanDecoratorConfig{.enabled = false, .tag_rules = two},
                                     .span_batch_sender_config = settings};
  ASSERT_FALSE(handler.Receive(&full));
  ASSERT_FALSE(handler.Receive(&disabled));
  EXPECT_EQ(rules->Get(), TagRules{});
  EXPECT_TRUE(rules->EnableBinReceiver());
  EXPECT_EQ(senders->Get(), settings);
}

// The loop over the log-only span handler: every answer is an empty configuration, so the rules are off, the
// switch is on and the sender settings are absent after each sync.
TEST(SyncLoopTest, LogOnlyModeLeavesEverythingAtItsDefault) {
  delivery::testing::KeepGRPCInitialised();
  auto chosen = spanhandler::NewSpanHandlerClient(log::Nop(), {}, {}, nullptr, "", true,
                                                  spanhandler::ClientChoiceSettings{.log_only_address = "127.0.0.1:0"});
  auto rules = NewTagRulesSource();
  slimspan::CollectorConfig before{.kubernetes = slimspan::SpanDecoratorConfig{.enabled = true, .tag_rules = {{}}},
                                   .span_batch_sender_config = slimspan::SpanBatchSenderConfig{.worker_pool_size = 3},
                                   .bin_receiver = slimspan::BinaryReceiverConfig{}};
  rules->Set(&before);
  auto senders = std::make_shared<sender::ConfigSource>();
  senders->SetFromConfig(&before);
  auto handler = std::make_shared<DynamicConfigHandler>(rules, senders);

  core::Context ctx;
  auto clock = std::make_shared<FakeClock>();
  absl::Mutex mu;
  bool stopped = false;
  ASSERT_FALSE(StartSyncLoop(ctx, SyncCollectorOf(chosen.client), handler, log::Nop(), {.clock = clock, .on_stop = [&] {
                                                                                          absl::MutexLock l(&mu);
                                                                                          stopped = true;
                                                                                        }}));
  // The first sync's answer arrives on a gRPC thread; its end starts the first wait.
  const absl::Time limit = absl::Now() + absl::Seconds(10);
  while (clock->size() == 0 && absl::Now() < limit) absl::SleepFor(absl::Milliseconds(5));
  ASSERT_EQ(clock->size(), 1u);
  EXPECT_EQ(rules->Get(), TagRules{});
  EXPECT_TRUE(rules->EnableBinReceiver());
  EXPECT_EQ(senders->Get(), slimspan::SpanBatchSenderConfig{});
  ctx.Cancel();
  // The wait may be registered with the clock an instant before the loop holds it, so the stop can come from the
  // gRPC thread rather than from the cancellation itself.
  absl::MutexLock l(&mu);
  mu.AwaitWithDeadline(absl::Condition(
                           +[](bool* b) { return *b; }, &stopped),
                       absl::Now() + absl::Seconds(10));
  EXPECT_TRUE(stopped);
  chosen.closer();
}

}  // namespace
}  // namespace quorv::traces::sync
