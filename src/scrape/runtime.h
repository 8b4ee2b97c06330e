#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "base/pool/typed_pool.h"
#include "core/compress/gzip.h"
#include "scrape/body_buffers.h"
#include "scrape/fetch_runtime.h"

// What every loop of a manager shares: the threads its scrapes run on, the fetch runtime, and the pools of
// read-ahead readers, decompressors and parse stacks.
namespace quorv::scrape {

// The workers a runtime has when its options do not say: one for every 16 cores, from 1 to 16.
size_t DefaultWorkerThreads();

// The step of the grid that loops start their scrapes on, at most a hundredth of their interval.
inline constexpr std::chrono::nanoseconds kStartSlot = std::chrono::milliseconds(25);

struct ScrapeRuntimeOptions {
  size_t worker_threads = 0;  // 0: DefaultWorkerThreads()
  // How long a parse runs before it lets the other tasks of its worker go first (0: at every buffer).
  std::chrono::nanoseconds parse_slice = BodyStream::kSlice;
  // A loop's first scrape waits past its offset to the next multiple of this step (0: it starts at its offset).
  std::chrono::nanoseconds start_slot = kStartSlot;
  FetchRuntimeOptions fetch{.thread_name = "quorv-scrape"};
};

class ScrapeRuntime {
 public:
  explicit ScrapeRuntime(ScrapeRuntimeOptions options = {});
  ~ScrapeRuntime();  // waits for the work in flight

  // A worker's event loop. Each worker thread runs one of its own: what a scrape posts to itself, its timer's expiry
  // and its next wait stay on the thread that runs it, where a pool shared by all workers would wake another thread
  // for each of them. What is given to one executor runs on one thread, one handler after the other, as a strand
  // would run it; and unlike a strand over a type-erased executor, wrapping it in one allocates nothing.
  using Executor = boost::asio::io_context::executor_type;
  // A different worker's at each call, in turn.
  Executor executor();
  FetchRuntime& fetch() { return *fetch_; }
  const std::shared_ptr<FetchRuntime>& fetch_ptr() const { return fetch_; }
  pool::TypedPool<std::unique_ptr<ReadAhead>>& readaheads() { return readaheads_; }
  pool::TypedPool<std::unique_ptr<compress::GzipInflater>>& gzip() { return gzip_; }
  FiberStackPool& stacks() { return stacks_; }
  std::chrono::nanoseconds parse_slice() const { return parse_slice_; }
  std::chrono::nanoseconds start_slot() const { return start_slot_; }
  // The parsers' read buffers, lent for the parse alone: their memory follows the parses running, not the scrapes
  // waiting for an answer. One a parser grew for a long line goes back to its size when it is returned.
  static constexpr size_t kParseScratchSize = 24576;
  std::unique_ptr<std::vector<char>> GetParseScratch() { return parse_scratch_.Get(); }
  void PutParseScratch(std::unique_ptr<std::vector<char>> scratch);

 private:
  struct Worker {
    boost::asio::io_context io{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread;
  };

  const std::chrono::nanoseconds parse_slice_;
  const std::chrono::nanoseconds start_slot_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<size_t> next_worker_{0};
  std::shared_ptr<FetchRuntime> fetch_;
  pool::TypedPool<std::unique_ptr<ReadAhead>> readaheads_{[] { return std::make_unique<ReadAhead>(); }, 256};
  pool::TypedPool<std::unique_ptr<compress::GzipInflater>> gzip_{
      [] { return std::make_unique<compress::GzipInflater>(); }, 256};
  FiberStackPool stacks_;
  pool::TypedPool<std::unique_ptr<std::vector<char>>> parse_scratch_{
      [] { return std::make_unique<std::vector<char>>(kParseScratchSize); }, 256};
};

}  // namespace quorv::scrape
