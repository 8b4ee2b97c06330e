#pragma once

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <cstddef>
#include <latch>
#include <string>
#include <string_view>

// Thread names, so that top -H, perf and a debugger show what each thread of the process is for.
namespace quorv::os {

// Names the calling thread. The kernel keeps 15 bytes: longer names are cut.
inline void SetThreadName(std::string_view name) {
  std::string n(name.substr(0, 15));
  pthread_setname_np(pthread_self(), n.c_str());
}

// Names the n threads of an Asio thread pool "<prefix>-0" to "<prefix>-<n-1>". One task goes to each thread: every
// task waits until all n are running, so no thread can take two. Call it before the pool has other work.
template <class Pool>
void NameThreads(Pool& pool, size_t n, std::string_view prefix) {
  std::latch running(static_cast<std::ptrdiff_t>(n));
  std::latch named(static_cast<std::ptrdiff_t>(n));
  for (size_t i = 0; i < n; ++i) {
    boost::asio::post(pool, [&, i] {
      running.arrive_and_wait();
      SetThreadName(std::string(prefix) + "-" + std::to_string(i));
      named.count_down();
    });
  }
  named.wait();
}

}  // namespace quorv::os
