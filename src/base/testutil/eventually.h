#pragma once

#include <chrono>
#include <thread>

namespace quorv::testutil {

// Polls cond until it holds or `limit` has passed, and returns whether it held. The limit only ends a test that
// hangs: a loaded machine (under a sanitizer, too) must never reach it, so keep it far above any real wait.
template <class Cond>
bool Eventually(Cond&& cond, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace quorv::testutil
