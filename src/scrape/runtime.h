#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>

#include "scrape/body_buffers.h"
#include "scrape/fetch_runtime.h"

// What every loop of a manager shares: the threads its scrapes run on, the fetch runtime, and the pools of
// buffers and decompressors.
namespace quorv::scrape {

// The decompressed body a scrape may hold. Generous on purpose: it only exists so that one target cannot
// exhaust the process's memory.
inline constexpr size_t kDefaultMaxBodySize = size_t{512} << 20;

struct ScrapeRuntimeOptions {
  size_t worker_threads = 0;  // 0: a quarter of the cores, from 2 to 16
  size_t max_body_size = kDefaultMaxBodySize;
  FetchRuntimeOptions fetch;
};

class ScrapeRuntime {
 public:
  explicit ScrapeRuntime(ScrapeRuntimeOptions options = {});
  ~ScrapeRuntime();  // waits for the work in flight

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }
  FetchRuntime& fetch() { return *fetch_; }
  const std::shared_ptr<FetchRuntime>& fetch_ptr() const { return fetch_; }
  BodyBufferPool& buffers() { return buffers_; }
  GzipReaderPool& gzip() { return gzip_; }
  size_t max_body_size() const { return max_body_size_; }

 private:
  boost::asio::thread_pool pool_;
  std::shared_ptr<FetchRuntime> fetch_;
  BodyBufferPool buffers_;
  GzipReaderPool gzip_;
  size_t max_body_size_;
};

}  // namespace quorv::scrape
