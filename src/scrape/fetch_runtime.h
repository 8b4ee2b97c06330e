#pragma once

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/errors/error.h"

// Runs every scrape request of a manager on one libcurl multi handle, driven by a thread of its own with
// curl_multi_poll. Loops hand it a prepared transfer and are called back when the transfer has ended; the
// thread only moves bytes (headers and the raw body into the transfer's buffer), all parsing happens on the
// loops' own executors.
namespace quorv::scrape {

// One HTTP exchange. A scrape loop owns one and reuses its easy handle, header list and buffers from scrape to
// scrape, so a steady scrape allocates nothing for the request.
class Transfer {
 public:
  Transfer();
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  CURL* easy() const { return easy_; }
  // Counts the starts of this transfer.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Request side, set before each start.
  std::string* body = nullptr;        // receives the raw response body of a 200 answer
  size_t max_body_size = 0;           // a larger raw body fails the transfer (too_large)
  size_t max_discard_size = 1 << 20;  // bytes of a non-200 answer read before the connection is dropped

  // Response side, filled by the runtime's thread.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string content_type;
  std::string content_encoding;
  bool too_large = false;
  bool canceled = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Clears the response side for a new exchange.
  void ResetResponse();

  // Replaces the request headers with the given lines ("Name: value" each) unless they are the ones already set.
  void SetHeaders(const std::vector<std::string>& lines);

 private:
  friend class FetchRuntime;
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);

  CURL* easy_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::vector<std::string> header_lines_;
  size_t discarded_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> cancel_generation_{0};  // the exchange a cancellation was asked for
  std::function<void()> done_;
};

struct FetchRuntimeOptions {
  long max_host_connections = 1000;
  long max_connections = 20000;  // connections kept in the cache, idle ones included
};

class FetchRuntime {
 public:
  explicit FetchRuntime(FetchRuntimeOptions options = {});
  ~FetchRuntime();  // cancels what is in flight and ends the thread
  FetchRuntime(const FetchRuntime&) = delete;
  FetchRuntime& operator=(const FetchRuntime&) = delete;

  // Starts the prepared transfer; done runs on the runtime's thread once it has ended (also when it was
  // cancelled). The transfer must stay alive and untouched until then. Safe from any thread.
  void Start(Transfer* t, std::function<void()> done);
  // Ends a started transfer early with canceled set; does nothing once it has ended. generation is the value of
  // t->generation() after its Start, so that a late cancellation never hits the transfer's next exchange. Safe
  // from any thread.
  void Cancel(Transfer* t, uint64_t generation);

  // Transfers running now (for tests).
  size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  void Run();
  void Finish(Transfer* t);

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Transfer*> to_start_;
  std::vector<std::pair<Transfer*, uint64_t>> to_cancel_;
  bool stopping_ = false;
  absl::flat_hash_set<Transfer*> active_;  // touched by the runtime's thread only
  std::atomic<size_t> in_flight_{0};
  std::thread thread_;
};

}  // namespace quorv::scrape
