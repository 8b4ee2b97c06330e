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

// A libcurl easy handle with what must live beside it. The runtime keeps a pool of them, so the memory of easy
// handles follows the exchanges in flight rather than the number of targets; the options of the client that used a
// handle last stay set, so a client that gets its own handle back only sets what changes from request to request.
struct EasyHandle {
  EasyHandle();
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  // Replaces the request headers with the given lines ("Name: value" each).
  void SetHeaders(const std::vector<std::string>& lines);
  // Clears every option and sets the runtime's own again (callbacks, error buffer); forgets the client and headers.
  void Reset();

  CURL* easy = nullptr;
  class Transfer* owner = nullptr;  // the exchange using the handle now
  uint64_t configured_for = 0;      // the client whose fixed options are set; 0 for none
  // What the header list was built from, so that it is rebuilt only when one of them changes.
  struct HeaderKey {
    std::string accept;
    bool compression = false;
    int64_t timeout_ns = 0;
    std::string auth;  // the authorization line when it is read from a file at every request
    std::string host;  // the Host header when the TLS server name differs from the URL's host
  } header_key;
  curl_slist* headers = nullptr;
  // Where to connect when the URL names the TLS server instead of the target (see SetConnectTo).
  void SetConnectTo(const std::string& entry);
  curl_slist* connect_to = nullptr;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// One HTTP exchange. A scrape loop owns one for its whole life; it holds an easy handle of the runtime only while a
// request runs (Acquire to Release).
class Transfer {
 public:
  Transfer() = default;
  ~Transfer();  // gives back a handle still held; the runtime must outlive the transfer then
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The held handle, nullptr when none.
  CURL* easy() const { return handle_ ? handle_->easy : nullptr; }
  EasyHandle* handle() const { return handle_.get(); }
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
  // The transport's message for a failed exchange, empty when it gave none; valid while the handle is held.
  const char* error_message() const { return handle_ ? handle_->error_buffer : ""; }

  // Clears the response side for a new exchange.
  void ResetResponse();

 private:
  friend class FetchRuntime;
  friend struct EasyHandle;
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);

  std::unique_ptr<EasyHandle> handle_;
  class FetchRuntime* handle_from_ = nullptr;
  size_t discarded_ = 0;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> cancel_generation_{0};  // the exchange a cancellation was asked for
  std::function<void()> done_;
};

struct FetchRuntimeOptions {
  long max_host_connections = 1000;
  long max_connections = 20000;    // connections kept in the cache, idle ones included
  size_t max_idle_handles = 1024;  // easy handles kept for reuse; more are freed when given back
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

  // Gives t an easy handle for its next exchanges, preferably one last set up for client (see
  // EasyHandle::configured_for), and takes it back. Safe from any thread; one coroutine at a time acquires a transfer.
  void Acquire(Transfer& t, uint64_t client);
  void Release(Transfer& t);

  // Transfers running now (for tests).
  size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

 private:
  void Run();
  void Finish(Transfer* t);

  CURLM* multi_ = nullptr;
  std::mutex handles_mu_;
  std::vector<std::unique_ptr<EasyHandle>> free_handles_;
  std::mutex mu_;
  std::vector<Transfer*> to_start_;
  std::vector<std::pair<Transfer*, uint64_t>> to_cancel_;
  bool stopping_ = false;
  absl::flat_hash_set<Transfer*> active_;  // touched by the runtime's thread only
  std::atomic<size_t> in_flight_{0};
  const size_t max_idle_handles_;
  std::thread thread_;
};

}  // namespace quorv::scrape
