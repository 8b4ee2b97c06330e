#include "scrape/runtime.h"

#include <algorithm>
#include <thread>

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

ScrapeRuntime::ScrapeRuntime(ScrapeRuntimeOptions options)
    : pool_(Threads(options.worker_threads)), fetch_(std::make_shared<FetchRuntime>(options.fetch)) {
  os::NameThreads(pool_, Threads(options.worker_threads), "scrape");
}

ScrapeRuntime::~ScrapeRuntime() {
  pool_.stop();
  pool_.join();
}

void ScrapeRuntime::PutParseScratch(std::unique_ptr<std::vector<char>> scratch) {
  if (scratch->size() > 4 * kParseScratchSize) {
    scratch->resize(kParseScratchSize);
    scratch->shrink_to_fit();
  }
  parse_scratch_.Put(std::move(scratch));
}

}  // namespace quorv::scrape
