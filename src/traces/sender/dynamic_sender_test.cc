/*
 * Drives DynamicSender by hand: a fake ticker holds the scheduled checks until Tick fires one, and
 * a held ingest keeps sends open until the test finishes them. Parameters go in through source_,
 * and the results are read mainly from the swap counter and from Current(). Each test calls Close,
 * which also joins the threads of retired senders.
 */
#include "traces/sender/dynamic_sender.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/handlers/testing/fake_clock.h"
#include "core/instrument/testing/capturing_reporter.h"
#include "traces/sender/testing/fakes.h"

namespace quorv::traces::sender {
namespace {

using testing::HeldIngest;
using testing::LoopThread;
using testing::SteppingClock;

class DynamicSenderTest : public ::testing::Test {
 protected:
  DynamicSenderTest() {
    auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter_}, instrument::scope::Duration::zero());
    scope_ = root;
    closer_ = closer;
    sender_ =
        DynamicSender::New({source_, ingest_.Fn(), {}, scope_, log::Logger{}, {loop_.executor(), clock_}, ticker_});
  }
  ~DynamicSenderTest() override { (void)closer_(); }

  int64_t Swaps() const { return scope_.Counter("dynamic_sender_swap_count").Value(); }
  // Runs the check that is due: the last timer set.
  void Tick() { ticker_->Fire(ticker_->size() - 1); }

  std::shared_ptr<instrument::testing::CapturingReporter> reporter_ =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope_;
  instrument::scope::Closer closer_;
  std::shared_ptr<ConfigSource> source_ = std::make_shared<ConfigSource>();
  std::shared_ptr<handlers::testing::FakeClock> ticker_ = std::make_shared<handlers::testing::FakeClock>();
  std::shared_ptr<SteppingClock> clock_ = std::make_shared<SteppingClock>();
  HeldIngest ingest_;
  LoopThread loop_;
  // Declared last so that it is destroyed first, while ingest_ and loop_, which its sends use,
  // still exist.
  std::shared_ptr<DynamicSender> sender_;
};

TEST_F(DynamicSenderTest, FirstCheckSwapsThenOnlyChangesDo) {
  sender_->Start();
  EXPECT_EQ(Swaps(), 1);
  ASSERT_EQ(ticker_->size(), 1U);
  EXPECT_EQ(ticker_->delay(0), std::chrono::seconds(1));
  auto first = sender_->Current();

  Tick();  // nothing changed, yet a second sender
  EXPECT_EQ(Swaps(), 2);
  EXPECT_NE(sender_->Current(), first);
  // The first check recorded the parameters, so these two compare equal and build nothing.
  Tick();
  Tick();
  EXPECT_EQ(Swaps(), 2);

  // Only the gzip flag differs from the empty parameters. SameParams compares it though Resolve
  // doesn't read it, so the count goes from 2 to 3.
  source_->Set(std::make_shared<const SpanBatchSenderConfig>(SpanBatchSenderConfig{0, 0, 0, true, 0, 0}));
  Tick();  // a change that alters nothing still builds a sender
  EXPECT_EQ(Swaps(), 3);
  source_->Set(std::make_shared<const SpanBatchSenderConfig>(SpanBatchSenderConfig{0, 5, 2, true, 0, 0}));
  Tick();
  EXPECT_EQ(Swaps(), 4);
  EXPECT_EQ(sender_->Current()->params().max_queue_length, 5);
  EXPECT_EQ(sender_->Current()->params().worker_pool_size, 2);
  sender_->Close();
}

TEST_F(DynamicSenderTest, NaNDeadlineSwapsEveryCheckWithTheDefault) {
  source_->Set(std::make_shared<const SpanBatchSenderConfig>(
      SpanBatchSenderConfig{std::numeric_limits<float>::quiet_NaN(), 0, 0, false, 0, 0}));
  sender_->Start();
  // Start builds one sender and the first check another; the next two build because NaN is unequal
  // even to itself: 1 + 3 = 4.
  for (int i = 0; i < 3; ++i) Tick();
  EXPECT_EQ(Swaps(), 4);
  EXPECT_EQ(sender_->Current()->params().send_timeout, std::chrono::seconds(10));
  sender_->Close();
}

TEST_F(DynamicSenderTest, BatchesGoToTheNewSenderWhileTheOldOneDrains) {
  source_->Set(std::make_shared<const SpanBatchSenderConfig>(SpanBatchSenderConfig{0, 10, 1, false, 0, 0}));
  sender_->Start();
  sender_->EnqueueBatch({}, std::make_shared<Batch>());
  ASSERT_TRUE(ingest_.WaitForCalls(1));
  auto old = sender_->Current();
  Tick();
  ASSERT_NE(sender_->Current(), old);
  sender_->EnqueueBatch({}, std::make_shared<Batch>());
  // The new sender calls while the old one's call is still open.
  ASSERT_TRUE(ingest_.WaitForCalls(2));
  ingest_.Finish(0);
  ingest_.Finish(1);
  // Both senders count in scope_, so one success from each gives 2.
  ASSERT_TRUE(testing::Eventually([&] { return scope_.Counter("send_success_count").Value() == 2; }));
  sender_->Close();
}

TEST_F(DynamicSenderTest, CloseEndsTheChecks) {
  sender_->Start();
  sender_->Close();
  EXPECT_TRUE(ticker_->stopped(0));
  // Check finds done_ set and returns before it reads the parameters or schedules again, so the
  // count stays at the 1 from Start.
  Tick();  // a timer already on its way does nothing
  EXPECT_EQ(Swaps(), 1);
}

}  // namespace
}  // namespace quorv::traces::sender
