#include "scrape/body_buffers.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

namespace quorv::scrape {
namespace {

// What the reader gets with Take, up to the first empty answer.
std::string TakeAll(ReadAhead& ra, bool* ended) {
  std::string out;
  for (;;) {
    std::string_view piece = ra.Take(ended);
    if (piece.empty()) return out;
    out.append(piece);
  }
}

TEST(ReadAheadTest, KeepsTheOrderAndPausesWhenBothBuffersAreFull) {
  http::Client client;
  http::Transfer t;
  ReadAhead ra;
  ra.Begin(&client, &t);
  const std::string piece(10000, 'a');
  std::string sent;
  size_t taken = 0;
  // Pieces of 10,000 bytes fill a 32 KiB buffer with three; the fourth goes into the second buffer.
  for (char c = 'a';; ++c) {
    const std::string p(10000, c);
    const size_t r = ra.OnData(p);
    if (r == http::BodyConsumer::kPause) break;
    ASSERT_EQ(r, p.size());
    sent += p;
    ++taken;
  }
  EXPECT_EQ(taken, 6u);
  // A reader holding a buffer frees the other one it held before: the paused piece can then be taken.
  bool ended = true;
  std::string got(ra.Take(&ended));
  EXPECT_FALSE(ended);
  EXPECT_EQ(got, sent.substr(0, 30000));
  EXPECT_EQ(ra.OnData(std::string(10000, 'x')), http::BodyConsumer::kPause);
  got += ra.Take(&ended);
  EXPECT_EQ(ra.OnData(std::string(10000, 'x')), 10000u);
  sent += std::string(10000, 'x');
  ra.OnEnd();
  got += TakeAll(ra, &ended);
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, sent);
}

TEST(ReadAheadTest, AWaitingReaderGetsAPartFilledBuffer) {
  http::Client client;
  http::Transfer t;
  ReadAhead ra;
  ra.Begin(&client, &t);
  const uint64_t before = ra.events();
  ASSERT_EQ(ra.OnData("up 1\n"), 5u);
  EXPECT_NE(ra.events(), before);
  bool ended = true;
  EXPECT_EQ(ra.Take(&ended), "up 1\n");
  // The client goes on in the other buffer.
  ASSERT_EQ(ra.OnData("a 2\n"), 4u);
  EXPECT_EQ(TakeAll(ra, &ended), "a 2\n");
  EXPECT_FALSE(ended);
  // An outsized piece still goes through whole.
  const std::string big(100000, 'b');
  ASSERT_EQ(ra.OnData(big), big.size());
  EXPECT_EQ(TakeAll(ra, &ended), big);
  // Begin makes it ready for the next exchange.
  ra.OnEnd();
  ra.Begin(&client, &t);
  EXPECT_TRUE(TakeAll(ra, &ended).empty());
  EXPECT_FALSE(ended);
  EXPECT_FALSE(ra.head());
}

// A waiting reader is woken for a full buffer or the end, not for the head alone.
TEST(ReadAheadTest, TheHeadAloneWakesNobody) {
  http::Client client;
  http::Transfer t;
  t.status = 200;
  ReadAhead ra;
  ra.Begin(&client, &t);
  boost::asio::io_context io;
  int wakes = 0;
  auto wait = [&] {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await ra.Changed(ra.events());
          ++wakes;
        },
        boost::asio::detached);
    io.restart();
    io.poll();
  };
  auto settle = [&] {
    io.restart();
    io.poll();
  };
  wait();
  EXPECT_TRUE(ra.OnHead(t));
  EXPECT_TRUE(ra.head());
  settle();
  EXPECT_EQ(wakes, 0);
  const std::string full(ReadAhead::kBufferSize, 'b');
  ASSERT_EQ(ra.OnData(full), full.size());
  settle();
  EXPECT_EQ(wakes, 1);
  bool ended = true;
  EXPECT_EQ(TakeAll(ra, &ended), full);
  EXPECT_FALSE(ended);

  wait();
  ra.OnEnd();
  settle();
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(TakeAll(ra, &ended).empty());
  EXPECT_TRUE(ended);
}

// The client's thread wakes a reader that waits on an executor of its own: the reader goes on there, never on the
// client's thread, whether it had to wait or the event had come before it asked.
TEST(ReadAheadTest, AWaiterGoesOnOnItsOwnExecutor) {
  http::Client client;
  http::Transfer t;
  ReadAhead ra;
  ra.Begin(&client, &t);
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread worker([&] { io.run(); });
  auto resumed_on = [&](uint64_t seen, auto event) {
    std::promise<std::thread::id> resumed;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await ra.Changed(seen);
          resumed.set_value(std::this_thread::get_id());
        },
        boost::asio::detached);
    std::thread client_side(event);
    const std::thread::id on = resumed.get_future().get();
    client_side.join();
    return on;
  };
  // Seen before the event: the reader waits (or finds it has come), either way it is woken after the event.
  EXPECT_EQ(resumed_on(ra.events(), [&] { ra.OnData(std::string(ReadAhead::kBufferSize, 'a')); }), worker.get_id());
  const uint64_t before_end = ra.events();
  ra.OnEnd();
  EXPECT_EQ(resumed_on(before_end, [] {}), worker.get_id());
  guard.reset();
  worker.join();
}

// A parse on a fiber that keeps finding more of the body gives its worker up once its slice has run, and only then:
// with no slice at every buffer, with a slice far longer than the read not at all. Either way it reads it all.
TEST(BodyStreamTest, AParseGivesUpItsWorkerWhenItsSliceHasRun) {
  for (const bool every_buffer : {true, false}) {
    SCOPED_TRACE(every_buffer ? "no slice" : "a long slice");
    http::Client client;
    http::Transfer t;
    ReadAhead ra;
    ra.Begin(&client, &t);
    std::string sent;
    for (char c = 'a'; c < 'a' + 6; ++c) {
      const std::string p(10000, c);
      ASSERT_EQ(ra.OnData(p), p.size());
      sent += p;
    }
    ra.OnEnd();
    FiberStackPool stacks;
    std::string got;
    std::optional<BodyStream> stream;
    ParseFiber fiber(stacks, [&] {
      char buf[4096];
      while (auto n = stream->Read(buf)) got.append(buf, *n);
    });
    stream.emplace(ra, nullptr, &fiber, [] { return Error(); });
    // The long slice is an hour, so that a loaded machine pausing the test cannot make it run out.
    stream->set_slice(every_buffer ? std::chrono::nanoseconds::zero() : std::chrono::hours(1));
    int yields = 0;
    while (!fiber.Resume()) {
      // The body has all come, so the fiber only ever stops to let others go first.
      ASSERT_TRUE(stream->TakeYield());
      ++yields;
    }
    EXPECT_FALSE(stream->TakeYield());
    // Before the first buffer, the second, and the look that finds the end.
    EXPECT_EQ(yields, every_buffer ? 3 : 0);
    EXPECT_EQ(got, sent);
  }
}

}  // namespace
}  // namespace quorv::scrape
