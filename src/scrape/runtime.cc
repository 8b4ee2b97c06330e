#include "scrape/runtime.h"

#include <algorithm>
#include <string>

#include "core/os/thread_name.h"

namespace quorv::scrape {

size_t DefaultWorkerThreads() {
  // A scrape's work between its waits is short, and a worker that finds the next task waiting costs far less than
  // one woken for it: on 5,000 small targets one worker takes a sixth less CPU than three. Every transfer runs on the
  // one fetch thread, and one worker takes about 600,000 samples a second (their payloads' snappy compression
  // included), so there is one for every 16 cores; a long parse gives its worker up every few milliseconds, so
  // that a large target does not hold back the scrapes that share it.
  return std::clamp<size_t>(std::thread::hardware_concurrency() / 16, 1, 16);
}

ScrapeRuntime::ScrapeRuntime(ScrapeRuntimeOptions options)
    : parse_slice_(options.parse_slice),
      start_slot_(options.start_slot),
      fetch_(std::make_shared<FetchRuntime>(options.fetch)) {
  const size_t n = options.worker_threads > 0 ? options.worker_threads : DefaultWorkerThreads();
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
