#include "core/os/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace quorv::os {
namespace {

using namespace std::chrono_literals;

void WaitUntilQueued(const Channel<int>& ch, size_t n) {
  while (ch.size() < n) std::this_thread::yield();
}

TEST(ChannelTest, RendezvousSendReturnsOnlyOnceTaken) {
  Channel<int> ch(0);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  WaitUntilQueued(ch, 1);
  // The value is on offer but nobody took it: the sender must still be waiting.
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.size(), 0u);
}

TEST(ChannelTest, RendezvousTrySendNeedsAWaitingReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));  // nobody waits
  std::optional<int> got;
  std::thread receiver([&] { got = ch.Receive(); });
  while (!ch.TrySend(2)) std::this_thread::yield();
  receiver.join();
  EXPECT_EQ(got, 2);
}

TEST(ChannelTest, RendezvousSendFailsWhenClosedBeforeTaken) {
  Channel<int> ch(0);
  std::atomic<int> result{-1};
  std::thread sender([&] { result = ch.Send(1) ? 1 : 0; });
  WaitUntilQueued(ch, 1);
  ch.Close();
  sender.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch.Receive(), std::nullopt);  // the withdrawn value is not delivered
  EXPECT_FALSE(ch.Send(2));
}

TEST(ChannelTest, BoundedQueuesUpToCapacityThenWaits) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  EXPECT_FALSE(ch.TrySend(3));
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(3));
    sent = true;
  });
  EXPECT_EQ(ch.Receive(), 1);
  sender.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
}

TEST(ChannelTest, CloseKeepsQueuedValuesAndWakesEveryone) {
  Channel<int> ch(3);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.TryReceive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);

  Channel<int> empty(0);
  std::vector<std::thread> receivers;
  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) {
    receivers.emplace_back([&] {
      EXPECT_EQ(empty.Receive(), std::nullopt);
      ++woken;
    });
  }
  empty.Close();
  for (auto& t : receivers) t.join();
  EXPECT_EQ(woken.load(), 3);
}

TEST(ChannelTest, ReceiveForTimesOut) {
  Channel<int> ch(1);
  EXPECT_EQ(ch.ReceiveFor(5ms), std::nullopt);
  ASSERT_TRUE(ch.Send(4));
  EXPECT_EQ(ch.ReceiveFor(5ms), 4);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

// An interrupt ends a wait in progress, or, sent before any receiver waits, the next wait; it is used up by the
// receive it ends, and a value that is there goes first.
TEST(ChannelTest, InterruptEndsOneWaitWithoutAValue) {
  Channel<int> ch(1);
  std::optional<int> got = 1;
  std::thread receiver([&] { got = ch.Receive(); });
  std::this_thread::sleep_for(20ms);
  ch.Interrupt();
  receiver.join();
  EXPECT_EQ(got, std::nullopt);

  ch.Interrupt();  // nobody waits: the next receive returns at once, long before its time-out
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.ReceiveFor(60s), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
  EXPECT_EQ(ch.ReceiveFor(10ms), std::nullopt);  // used up: this one waited for its time-out

  ASSERT_TRUE(ch.Send(4));
  ch.Interrupt();
  EXPECT_EQ(ch.Receive(), 4);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_FALSE(ch.closed());
}

TEST(ChannelTest, MoveOnlyValues) {
  Channel<std::unique_ptr<int>> ch(1);
  ASSERT_TRUE(ch.Send(std::make_unique<int>(9)));
  auto got = ch.Receive();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, 9);
}

// Many senders and receivers: every value arrives exactly once, whatever the capacity.
TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  for (size_t capacity : {0u, 1u, 8u}) {
    Channel<int> ch(capacity);
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
    std::vector<std::thread> threads;
    std::vector<std::vector<int>> got(kConsumers);
    for (int c = 0; c < kConsumers; ++c) {
      threads.emplace_back([&, c] {
        while (auto v = ch.Receive()) got[c].push_back(*v);
      });
    }
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(ch.Send(p * kPerProducer + i));
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : threads) t.join();
    std::vector<int> all;
    for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    std::vector<int> want(kProducers * kPerProducer);
    std::iota(want.begin(), want.end(), 0);
    EXPECT_EQ(all, want) << "capacity " << capacity;
  }
}

}  // namespace
}  // namespace quorv::os
