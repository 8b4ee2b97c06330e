/*
 * Moves a fake clock by hand to check when callers of the limiter are let through, and that
 * cancelling ends a wait. The blocking calls run in a thread of their own, while the test thread
 * advances the clock or cancels.
 */
#include "retry/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/cache/testing/fake_clock.h"
#include "base/testutil/eventually.h"

namespace quorv::retry {
namespace {

using cache::testing::FakeClock;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::Eventually;

TEST(RateLimiterTest, IdleSpellLetsTheSlackThroughThenSpacesSlots) {
  FakeClock clock;
  RateLimiter limiter(1, clock.Fn());
  const core::Context ctx;
  clock.Advance(seconds(60));
  // Ten slots of slack and the current one pass with the clock standing still.
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(limiter.Take(ctx)) << i;

  std::atomic<int> taken{0};
  std::thread t([&] {
    for (int i = 0; i < 2; ++i) {
      if (limiter.Take(ctx)) ++taken;
    }
  });
  clock.Advance(milliseconds(500));
  // Longer in real time than the 100 ms between two looks at the clock, so a sleeper has seen the
  // new time.
  std::this_thread::sleep_for(milliseconds(150));
  EXPECT_EQ(taken.load(), 0);  // its slot is a whole second after the last
  clock.Advance(milliseconds(500));
  ASSERT_TRUE(Eventually([&] { return taken.load() == 1; }));
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return taken.load() == 2; }));
  t.join();
}

TEST(RateLimiterTest, CancelledContextEndsTheWait) {
  FakeClock clock;
  RateLimiter limiter(1, clock.Fn());
  const core::Context ctx;
  // Takes the present slot, so the next one lies a second ahead on a clock that never moves.
  ASSERT_TRUE(limiter.Take(ctx));
  std::atomic<bool> done{false};
  // Needs no atomic, since it is read only after the join.
  bool result = true;
  std::thread t([&] {
    result = limiter.Take(ctx);
    done = true;
  });
  ctx.Cancel();
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  t.join();
  EXPECT_FALSE(result);
}

}  // namespace
}  // namespace quorv::retry
