#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <vector>

#include "base/pool/typed_pool.h"
#include "core/compress/gzip.h"
#include "scrape/body_buffers.h"
#include "scrape/fetch_runtime.h"

// What every loop of a manager shares: the threads its scrapes run on, the fetch runtime, and the pools of
// read-ahead readers, decompressors and parse stacks.
namespace quorv::scrape {

struct ScrapeRuntimeOptions {
  size_t worker_threads = 0;  // 0: a quarter of the cores, from 2 to 16
  FetchRuntimeOptions fetch{.thread_name = "quorv-scrape"};
};

class ScrapeRuntime {
 public:
  explicit ScrapeRuntime(ScrapeRuntimeOptions options = {});
  ~ScrapeRuntime();  // waits for the work in flight

  boost::asio::any_io_executor executor() { return pool_.get_executor(); }
  FetchRuntime& fetch() { return *fetch_; }
  const std::shared_ptr<FetchRuntime>& fetch_ptr() const { return fetch_; }
  pool::TypedPool<std::unique_ptr<ReadAhead>>& readaheads() { return readaheads_; }
  pool::TypedPool<std::unique_ptr<compress::GzipInflater>>& gzip() { return gzip_; }
  FiberStackPool& stacks() { return stacks_; }
  // The parsers' read buffers, lent for the parse alone: their memory follows the parses running, not the scrapes
  // waiting for an answer. One a parser grew for a long line goes back to its size when it is returned.
  static constexpr size_t kParseScratchSize = 24576;
  std::unique_ptr<std::vector<char>> GetParseScratch() { return parse_scratch_.Get(); }
  void PutParseScratch(std::unique_ptr<std::vector<char>> scratch);

 private:
  boost::asio::thread_pool pool_;
  std::shared_ptr<FetchRuntime> fetch_;
  pool::TypedPool<std::unique_ptr<ReadAhead>> readaheads_{[] { return std::make_unique<ReadAhead>(); }, 256};
  pool::TypedPool<std::unique_ptr<compress::GzipInflater>> gzip_{
      [] { return std::make_unique<compress::GzipInflater>(); }, 256};
  FiberStackPool stacks_;
  pool::TypedPool<std::unique_ptr<std::vector<char>>> parse_scratch_{
      [] { return std::make_unique<std::vector<char>>(kParseScratchSize); }, 256};
};

}  // namespace quorv::scrape
