#include "scrape/runtime.h"

#include <algorithm>
#include <thread>

namespace quorv::scrape {
namespace {

size_t Threads(size_t wanted) {
  if (wanted > 0) return wanted;
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 16);
}

}  // namespace

ScrapeRuntime::ScrapeRuntime(ScrapeRuntimeOptions options)
    : pool_(Threads(options.worker_threads)),
      fetch_(std::make_shared<FetchRuntime>(options.fetch)),
      max_body_size_(options.max_body_size) {}

ScrapeRuntime::~ScrapeRuntime() {
  pool_.stop();
  pool_.join();
}

}  // namespace quorv::scrape
