#include "scrape/runtime.h"

#include <algorithm>
#include <string>

#include "core/os/thread_name.h"

namespace quorv::scrape {
namespace {

size_t Threads(size_t wanted) {
  if (wanted > 0) return wanted;
  // A scrape's work between its waits is short; a few workers kept busy cost less than many that are woken for each
  // task, and leave the cores to the rest of the node.
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 4, 2, 16);
}

}  // namespace

ScrapeRuntime::ScrapeRuntime(ScrapeRuntimeOptions options) : fetch_(std::make_shared<FetchRuntime>(options.fetch)) {
  const size_t n = Threads(options.worker_threads);
  workers_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    auto w = std::make_unique<Worker>();
    w->thread = std::thread([io = &w->io, name = "scrape-" + std::to_string(i)] {
      os::SetThreadName(name);
      io->run();
    });
    workers_.push_back(std::move(w));
  }
}

ScrapeRuntime::~ScrapeRuntime() {
  for (auto& w : workers_) w->io.stop();
  for (auto& w : workers_) w->thread.join();
  // The handlers left in the queues go while the fetch runtime and the pools they may give things back to are there.
  workers_.clear();
}

ScrapeRuntime::Executor ScrapeRuntime::executor() {
  // In turn, so that the loops of a job spread evenly over the workers, and the few loops of a small job do not
  // share one.
  const size_t i = next_worker_.fetch_add(1, std::memory_order_relaxed) % workers_.size();
  return workers_[i]->io.get_executor();
}

void ScrapeRuntime::PutParseScratch(std::unique_ptr<std::vector<char>> scratch) {
  if (scratch->size() > 4 * kParseScratchSize) {
    scratch->resize(kParseScratchSize);
    scratch->shrink_to_fit();
  }
  parse_scratch_.Put(std::move(scratch));
}

}  // namespace quorv::scrape
