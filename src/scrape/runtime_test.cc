#include "scrape/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quorv::scrape {
namespace {

namespace asio = boost::asio;

// The thread that runs what is posted to ex.
std::thread::id ThreadOf(const ScrapeRuntime::Executor& ex) {
  std::thread::id id;
  std::latch ran(1);
  asio::post(ex, [&] {
    id = std::this_thread::get_id();
    ran.count_down();
  });
  ran.wait();
  return id;
}

// A loop takes the executor of the next worker and counts on it to run its handlers one at a time, as a strand
// would: each executor is one thread, and the executors handed out in turn cover every worker.
TEST(ScrapeRuntimeTest, ExecutorsGoToTheWorkersInTurnAndEachIsOneThread) {
  ScrapeRuntime rt({.worker_threads = 3});
  std::vector<ScrapeRuntime::Executor> executors;
  for (int i = 0; i < 6; ++i) executors.push_back(rt.executor());

  std::set<std::thread::id> first_round;
  for (int i = 0; i < 3; ++i) first_round.insert(ThreadOf(executors[i]));
  EXPECT_EQ(first_round.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ThreadOf(executors[i + 3]), ThreadOf(executors[i])) << i;

  // Handlers posted from several threads at once to one executor never overlap and all run on its thread.
  const std::thread::id worker = ThreadOf(executors[0]);
  std::mutex mu;
  int running = 0, overlaps = 0, ran = 0, elsewhere = 0;
  std::latch done(4 * 500);
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        asio::post(executors[0], [&] {
          {
            std::lock_guard lock(mu);
            if (++running > 1) ++overlaps;
            if (std::this_thread::get_id() != worker) ++elsewhere;
          }
          std::this_thread::yield();
          {
            std::lock_guard lock(mu);
            --running;
            ++ran;
          }
          done.count_down();
        });
      }
    });
  }
  for (auto& t : posters) t.join();
  done.wait();
  EXPECT_EQ(ran, 2000);
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(elsewhere, 0);
}

// The workers are named, so that top -H and perf tell them apart from the fetch thread.
TEST(ScrapeRuntimeTest, WorkersAreNamed) {
  ScrapeRuntime rt({.worker_threads = 2});
  for (int i = 0; i < 2; ++i) {
    char name[16] = {};
    std::latch ran(1);
    asio::post(rt.executor(), [&] {
      pthread_getname_np(pthread_self(), name, sizeof name);
      ran.count_down();
    });
    ran.wait();
    EXPECT_EQ(std::string(name), "scrape-" + std::to_string(i));
  }
}

}  // namespace
}  // namespace quorv::scrape
