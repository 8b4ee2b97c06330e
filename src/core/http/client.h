#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "base/errors/error.h"

// The process's HTTP client: every transfer of its users runs on one libcurl multi handle, driven by a thread of
// its own with curl_multi_poll. A user prepares a transfer (its easy handle's options), starts it and is called back
// when it has ended; meanwhile the response's head and body go to the transfer's consumer as they arrive. The
// client's thread only moves bytes: what the bytes mean is worked out on the users' own executors.
namespace quorv::http {

class Transfer;

// The Location of the redirect (301, 302, 303, 307 or 308) that an ended transfer was answered with; empty for any
// other answer.
std::string RedirectLocation(const Transfer& t);

// Whether a user follows a redirect to next, the hop-th of its exchange (counting from 1): no error to follow it, else
// the reason to stop. The client never follows redirects itself; its users ask their policy at every hop.
using RedirectPolicy = std::function<Error(const std::string& next, int hop)>;

// Receives one response as it arrives, on the client's thread: never block in these.
class BodyConsumer {
 public:
  // Returned by OnData when the consumer has no room: nothing was taken, and the same bytes are offered again
  // once Client::Resume is called for the transfer.
  static constexpr size_t kPause = CURL_WRITEFUNC_PAUSE;

  virtual ~BodyConsumer() = default;
  // The head of the final response has arrived (status, Content-Type, Content-Encoding are set on t). Returns
  // whether the body is wanted; an unwanted body is read (up to max_discard_size) and dropped, for the sake of the
  // connection's reuse.
  virtual bool OnHead(const Transfer& t) = 0;
  // A piece of the wanted body. Returns data.size() when it took all of it, kPause, or anything else to fail the
  // transfer (CURLE_WRITE_ERROR).
  virtual size_t OnData(std::string_view data) = 0;
  // The client's thread has handed over all it read in its current round, and the transfer goes on; called once
  // for each Client::CallAtRoundEnd made in the round.
  virtual void OnRoundEnd() {}
};

// Keeps at most a limit of the wanted body in a string; the rest is counted and dropped.
class StringConsumer final : public BodyConsumer {
 public:
  explicit StringConsumer(std::string* out, size_t limit, std::function<bool(long status)> wanted = {})
      : out_(out), limit_(limit), wanted_(std::move(wanted)) {}
  bool OnHead(const Transfer& t) override;
  size_t OnData(std::string_view data) override;
  bool truncated() const { return truncated_; }

 private:
  std::string* out_;
  size_t limit_;
  std::function<bool(long)> wanted_;
  bool truncated_ = false;
};

// A libcurl easy handle with what must live beside it. The client keeps a pool of them, so the memory of easy
// handles follows the exchanges in flight rather than the number of users; the options of the user that set a
// handle up last stay set, so a user that gets its own handle back only sets what changes from request to request.
struct EasyHandle {
  EasyHandle();
  ~EasyHandle();
  EasyHandle(const EasyHandle&) = delete;
  EasyHandle& operator=(const EasyHandle&) = delete;

  // Replaces the request headers with the given lines ("Name: value" each).
  void SetHeaders(const std::vector<std::string>& lines);
  // Where to connect instead of the URL's host (CURLOPT_CONNECT_TO, one "host:port:connect-host:port" entry).
  void SetConnectTo(const std::string& entry);
  // Keeps the handle's connections in cache (see Client::NewConnectionCache), or in the client's own with nullptr.
  void SetConnectionCache(CURLSH* cache);
  // Clears every option and sets the client's own again (callbacks, error buffer); forgets the user and headers.
  void Reset();

  CURL* easy = nullptr;
  Transfer* owner = nullptr;    // the exchange using the handle now
  uint64_t configured_for = 0;  // the user whose fixed options are set; 0 for none
  // What the user built the header list from, so that it is rebuilt only when that changes.
  std::string header_key;
  curl_slist* headers = nullptr;
  curl_slist* connect_to = nullptr;
  CURLSH* connection_cache = nullptr;  // the cache the handle's connections go to; nullptr for the client's own
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// One HTTP exchange. A user may own one for a long life; it holds an easy handle of the client only while a
// request runs (Acquire to Release).
class Transfer {
 public:
  Transfer() = default;
  ~Transfer();  // gives back a handle still held; the client must outlive the transfer then
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The held handle, nullptr when none.
  CURL* easy() const { return handle_ ? handle_->easy : nullptr; }
  EasyHandle* handle() const { return handle_.get(); }
  // Counts the starts of this transfer.
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Request side, set before each start.
  BodyConsumer* consumer = nullptr;   // none: every body is discarded
  size_t max_discard_size = 1 << 20;  // bytes of an unwanted body read before the connection is dropped

  // Response side, filled by the client's thread.
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string content_type;
  std::string content_encoding;
  bool canceled = false;
  // The transport's message for a failed exchange, empty when it gave none; valid while the handle is held.
  const char* error_message() const { return handle_ ? handle_->error_buffer : ""; }

  // Clears the response side for a new exchange.
  void ResetResponse();

 private:
  friend class Client;
  friend struct EasyHandle;
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnBody(char* data, size_t size, size_t n, void* self);

  std::unique_ptr<EasyHandle> handle_;
  class Client* handle_from_ = nullptr;
  size_t discarded_ = 0;
  bool wanted_ = false;        // the consumer wants the current response's body
  bool at_round_end_ = false;  // in the client's round-end list
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> cancel_generation_{0};  // the exchange a cancellation was asked for
  std::function<void()> done_;
};

struct ClientOptions {
  std::string thread_name = "quorv-http";  // at most 15 characters
  long max_host_connections = 1000;
  long max_connections = 20000;    // connections kept in the cache, idle ones included
  size_t max_idle_handles = 1024;  // easy handles kept for reuse; more are freed when given back
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();  // cancels what is in flight and ends the thread
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the prepared transfer; done runs on the client's thread once it has ended (also when it was
  // cancelled). The transfer and its consumer must stay alive and untouched until then. Safe from any thread.
  void Start(Transfer* t, std::function<void()> done);
  // Ends a started transfer early with canceled set; does nothing once it has ended. generation is the value of
  // t->generation() after its Start, so that a late cancellation never hits the transfer's next exchange. Safe
  // from any thread.
  void Cancel(Transfer* t, uint64_t generation);
  // Offers a paused transfer's body to its consumer again (see BodyConsumer::kPause); nothing once it has ended.
  // Safe from any thread.
  void Resume(Transfer* t, uint64_t generation);

  // Gives t an easy handle for its next exchanges, preferably one last set up for user (see
  // EasyHandle::configured_for), and takes it back. Safe from any thread; one caller at a time acquires a transfer.
  void Acquire(Transfer& t, uint64_t user);
  void Release(Transfer& t);

  // A connection cache apart from the client's own, for a user whose connections must be closed on their own (a
  // scrape pool's on reload and stop): handles that use it (EasyHandle::SetConnectionCache) reuse only its
  // connections. Safe from any thread.
  CURLSH* NewConnectionCache();
  // Closes the idle connections of cache and frees it, once no running exchange holds a handle that uses it; idle
  // handles that use it are set back to the client's own. The cache must not be given to a handle again. Safe from
  // any thread; returns at once.
  void RetireConnectionCache(CURLSH* cache);
  // Calls t's consumer's OnRoundEnd once the client's thread has done the round it is in, unless t ends first. Only
  // from the consumer's callbacks (on the client's thread), so that what one read brought is handed on once.
  void CallAtRoundEnd(Transfer* t);

  // Transfers running now (for tests).
  size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }

  // A distinct id for a user of the client's handles.
  static uint64_t NextUserId();

 private:
  void Run();
  void Finish(Transfer* t);
  void Abort(Transfer* t);
  // Frees the retired caches that no handle in flight uses any more (client's thread).
  void FreeRetiredCaches();
  // Called after queueing work for the client's thread, with what the queueing found in polling_.
  void Wake(bool polling) const;

  CURLM* multi_ = nullptr;
  std::mutex handles_mu_;
  std::vector<std::unique_ptr<EasyHandle>> free_handles_;
  std::mutex mu_;
  std::vector<Transfer*> to_start_;
  std::vector<std::pair<Transfer*, uint64_t>> to_cancel_;
  std::vector<std::pair<Transfer*, uint64_t>> to_resume_;
  std::vector<CURLSH*> to_retire_;
  bool stopping_ = false;
  // The client's thread waits in curl_multi_poll, or is about to, on nothing it has been given: the first to queue
  // work after it looked wakes it (wake_fd_), and those that queue while it is awake leave it be.
  bool polling_ = false;
  int wake_fd_ = -1;                       // an eventfd the client's thread polls beside the transfers' sockets
  absl::flat_hash_set<Transfer*> active_;  // touched by the client's thread only
  std::vector<CURLSH*> retired_;           // likewise
  size_t retired_seen_ = 0;                // retired_.size() after the last try
  std::chrono::steady_clock::time_point last_retire_try_;
  // Guards the connection caches' data across the client's thread and the users' option setting.
  std::recursive_mutex share_mu_[CURL_LOCK_DATA_LAST];
  std::vector<Transfer*> round_end_;  // touched by the client's thread only
  std::atomic<size_t> in_flight_{0};
  const size_t max_idle_handles_;
  std::thread thread_;
};

}  // namespace quorv::http
