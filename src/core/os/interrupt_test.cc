#include "core/os/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "core/env/testing/recording_core.h"

namespace quorv::os {
namespace {

using namespace std::chrono_literals;
using env::testing::NewRecordingLogger;

void WaitForEntry(const env::testing::RecordingCore& core, std::string_view message) {
  while (core.Find(message).empty()) std::this_thread::yield();
}

// The signal tests run in this order in one process: the subscription they make lasts for its whole life.
TEST(InterruptChannelTest, FirstSignalIsDeliveredNTimesThenAbsorbed) {
  auto ch = NewInterruptChannel(3);
  ASSERT_TRUE(ch.has_value()) << ch.error().Message();
  ASSERT_EQ(::raise(SIGTERM), 0);  // the subscription is in force on return, so this cannot end the process
  for (int i = 0; i < 3; ++i) {
    auto err = (*ch)->Receive();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "terminated");
    EXPECT_NE(errors::As<InterruptError>(*err), nullptr);
  }

  // A later signal is absorbed: the process lives on, and a channel that has had its interrupt gets no more.
  // (Every signal raised here is also taken by a listener, so none is left in flight for the next test.)
  auto second = NewInterruptChannel(1);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(::raise(SIGINT), 0);
  auto err = (*second)->Receive();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "interrupt");
  EXPECT_EQ((*ch)->TryReceive(), std::nullopt);
}

TEST(WaitForInterruptTest, SubscribesWhenNoChannelIsGiven) {
  auto rec = NewRecordingLogger();
  auto interrupted = std::make_shared<SignalChannel>(0);
  std::thread waiter([&] { WaitForInterrupt(rec.logger, {nullptr, interrupted}); });
  WaitForEntry(*rec.core, "registered new interrupt handler");
  ASSERT_EQ(::raise(SIGINT), 0);
  waiter.join();
  const auto warns = rec.core->Find("interrupt");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::kWarn);
  EXPECT_EQ(warns[0].fields.at("error"), "interrupt");
  EXPECT_TRUE(interrupted->closed());
}

TEST(WaitForInterruptTest, UsesTheGivenChannelAndHandOver) {
  auto rec = NewRecordingLogger();
  auto ch = std::make_shared<ErrorChannel>(0);
  auto interrupted = std::make_shared<SignalChannel>(0);
  std::thread host([&] { EXPECT_TRUE(ch->Send(errors::New("service is stopping"))); });
  WaitForInterrupt(rec.logger, {ch, interrupted});
  host.join();  // the rendezvous send returned: the wait took the error
  const auto entries = rec.core->Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].level, log::Level::kDebug);
  EXPECT_EQ(entries[0].message, "using registered interrupt handler");
  EXPECT_EQ(entries[1].level, log::Level::kWarn);
  EXPECT_EQ(entries[1].message, "interrupt");
  EXPECT_EQ(entries[1].fields.at("error"), "service is stopping");
  EXPECT_TRUE(interrupted->closed());
}

TEST(WaitForInterruptTest, ClosedChannelEndsTheWaitWithoutError) {
  auto rec = NewRecordingLogger();
  auto ch = std::make_shared<ErrorChannel>(0);
  ch->Close();
  WaitForInterrupt(rec.logger, {ch, nullptr});
  const auto warns = rec.core->Find("interrupt");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_FALSE(warns[0].Has("error"));
}

}  // namespace
}  // namespace quorv::os
