#include "core/http/client.h"

#include <pthread.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include "core/http/curl_alloc.h"

namespace quorv::http {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // Without effect when libcurl was set up before: its allocations then stay with malloc.
  std::call_once(once, [] {
    curl_global_init_mem(CURL_GLOBAL_ALL, &curl_alloc::Malloc, &curl_alloc::Free, &curl_alloc::Realloc,
                         &curl_alloc::Strdup, &curl_alloc::Calloc);
  });
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// When line is the header name: its trimmed value.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view* value) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  if (strncasecmp(line.data(), name.data(), name.size()) != 0) return false;
  *value = Trim(line.substr(name.size() + 1));
  return true;
}

}  // namespace

std::string RedirectLocation(const Transfer& t) {
  const long s = t.status;
  if (t.easy() == nullptr || (s != 301 && s != 302 && s != 303 && s != 307 && s != 308)) return {};
  char* location = nullptr;
  curl_easy_getinfo(t.easy(), CURLINFO_REDIRECT_URL, &location);
  return location != nullptr ? std::string(location) : std::string();
}

bool StringConsumer::OnHead(const Transfer& t) { return !wanted_ || wanted_(t.status); }

size_t StringConsumer::OnData(std::string_view data) {
  const size_t room = limit_ - std::min(limit_, out_->size());
  if (data.size() > room) truncated_ = true;
  out_->append(data.data(), std::min(data.size(), room));
  return data.size();
}

EasyHandle::EasyHandle() {
  GlobalInit();
  easy = curl_easy_init();
  Reset();
}

EasyHandle::~EasyHandle() {
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
}

void EasyHandle::Reset() {
  // A reset keeps the share, and with it where the connections go.
  SetConnectionCache(nullptr);
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // A proxy's answer to CONNECT is not the response.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  configured_for = 0;
  header_key.clear();
  curl_slist_free_all(headers);
  headers = nullptr;
  curl_slist_free_all(connect_to);
  connect_to = nullptr;
}

void EasyHandle::SetConnectTo(const std::string& entry) {
  if (connect_to != nullptr && entry == connect_to->data) return;
  if (connect_to == nullptr && entry.empty()) return;
  curl_slist_free_all(connect_to);
  connect_to = entry.empty() ? nullptr : curl_slist_append(nullptr, entry.c_str());
  curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connect_to);
}

void EasyHandle::SetConnectionCache(CURLSH* cache) {
  if (cache == connection_cache) return;
  curl_easy_setopt(easy, CURLOPT_SHARE, cache);
  connection_cache = cache;
}

void EasyHandle::SetHeaders(const std::vector<std::string>& lines) {
  curl_slist_free_all(headers);
  headers = nullptr;
  for (const auto& l : lines) headers = curl_slist_append(headers, l.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
}

Transfer::~Transfer() {
  if (handle_ && handle_from_ != nullptr) handle_from_->Release(*this);
}

void Transfer::ResetResponse() {
  code = CURLE_OK;
  status = 0;
  content_type.clear();
  content_encoding.clear();
  canceled = false;
  if (handle_) handle_->error_buffer[0] = '\0';
  discarded_ = 0;
  wanted_ = false;
}

size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<EasyHandle*>(self)->owner;
  std::string_view line(data, size * n);
  // A new status line starts a new response (after 100 Continue, for instance).
  if (line.starts_with("HTTP/")) {
    t->content_type.clear();
    t->content_encoding.clear();
    t->status = 0;
    t->wanted_ = false;
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &status);
    // The end of an interim response's head, or of the trailers after a body, is not the head of the response.
    if (status < 200 || t->status != 0) return size * n;
    t->status = status;
    t->wanted_ = t->consumer != nullptr && t->consumer->OnHead(*t);
    return size * n;
  }
  std::string_view v;
  // The first value of each header counts, as a header map's Get gives it.
  if (t->content_type.empty() && HeaderValue(line, "Content-Type", &v)) {
    t->content_type.assign(v);
  } else if (t->content_encoding.empty() && HeaderValue(line, "Content-Encoding", &v)) {
    t->content_encoding.assign(v);
  }
  return size * n;
}

size_t Transfer::OnBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<EasyHandle*>(self)->owner;
  const size_t len = size * n;
  if (!t->wanted_) {
    // Only the connection's reuse needs these bytes read; past the limit the connection is given up instead.
    t->discarded_ += len;
    return t->discarded_ > t->max_discard_size ? 0 : len;
  }
  return t->consumer->OnData(std::string_view(data, len));
}

uint64_t Client::NextUserId() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Client::Client(ClientOptions options) : max_idle_handles_(options.max_idle_handles) {
  GlobalInit();
  multi_ = curl_multi_init();
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, options.max_host_connections);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, options.max_connections);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  thread_ = std::thread([this] { Run(); });
  pthread_setname_np(thread_.native_handle(), options.thread_name.substr(0, 15).c_str());
}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  Wake(true);
  thread_.join();
  curl_multi_cleanup(multi_);
  if (wake_fd_ >= 0) close(wake_fd_);
  // The handles let go of the caches before the caches go.
  for (auto& h : free_handles_) h->SetConnectionCache(nullptr);
  for (CURLSH* s : to_retire_) retired_.push_back(s);
  for (CURLSH* s : retired_) curl_share_cleanup(s);
}

CURLSH* Client::NewConnectionCache() {
  CURLSH* share = curl_share_init();
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share, CURLSHOPT_USERDATA, this);
  curl_share_setopt(
      share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->share_mu_[data].lock();
      });
  curl_share_setopt(
      share, CURLSHOPT_UNLOCKFUNC,
      +[](CURL*, curl_lock_data data, void* self) { static_cast<Client*>(self)->share_mu_[data].unlock(); });
  return share;
}

void Client::Wake(bool polling) const {
  if (!polling) return;
  if (wake_fd_ < 0) {
    curl_multi_wakeup(multi_);
    return;
  }
  // An eventfd's write is a counter's increment: cheaper than the socket write of curl_multi_wakeup.
  const uint64_t one = 1;
  while (write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void Client::RetireConnectionCache(CURLSH* cache) {
  if (cache == nullptr) return;
  bool polling;
  {
    std::lock_guard lock(mu_);
    to_retire_.push_back(cache);
    polling = std::exchange(polling_, false);
  }
  Wake(polling);
}

void Client::FreeRetiredCaches() {
  if (retired_.empty()) return;
  // A cache held up by an exchange in flight is looked at again now and then, not at every event.
  const auto now = std::chrono::steady_clock::now();
  if (retired_.size() == retired_seen_ && now - last_retire_try_ < std::chrono::milliseconds(100)) return;
  last_retire_try_ = now;
  {
    std::lock_guard lock(handles_mu_);
    for (auto& h : free_handles_) {
      if (h->connection_cache != nullptr && std::ranges::find(retired_, h->connection_cache) != retired_.end()) {
        h->SetConnectionCache(nullptr);
        // Its next user sets it up afresh, with a cache of its own.
        h->configured_for = 0;
      }
    }
  }
  // A cache that a handle still uses (an exchange in flight, or one being set up) is tried again on the next round.
  std::erase_if(retired_, [](CURLSH* s) { return curl_share_cleanup(s) == CURLSHE_OK; });
  retired_seen_ = retired_.size();
}

void Client::Acquire(Transfer& t, uint64_t user) {
  if (!t.handle_) {
    std::unique_ptr<EasyHandle> h;
    {
      std::lock_guard lock(handles_mu_);
      if (!free_handles_.empty()) {
        // The most recently given back are warm in the cache; a few are looked at for one set up for this user.
        size_t pick = free_handles_.size() - 1;
        for (size_t i = 0, n = std::min<size_t>(free_handles_.size(), 16); i < n; ++i) {
          const size_t at = free_handles_.size() - 1 - i;
          if (free_handles_[at]->configured_for == user) {
            pick = at;
            break;
          }
        }
        h = std::move(free_handles_[pick]);
        free_handles_[pick] = std::move(free_handles_.back());
        free_handles_.pop_back();
      }
    }
    t.handle_ = h ? std::move(h) : std::make_unique<EasyHandle>();
    t.handle_from_ = this;
  }
  t.handle_->owner = &t;
}

void Client::Release(Transfer& t) {
  if (!t.handle_) return;
  std::unique_ptr<EasyHandle> h = std::move(t.handle_);
  h->owner = nullptr;
  t.handle_from_ = nullptr;
  std::lock_guard lock(handles_mu_);
  if (free_handles_.size() < max_idle_handles_) free_handles_.push_back(std::move(h));
}

void Client::Start(Transfer* t, std::function<void()> done) {
  t->done_ = std::move(done);
  t->generation_.fetch_add(1, std::memory_order_acq_rel);
  bool run_now = false;
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_) {
      run_now = true;
    } else {
      // Only a thread that waits needs waking, and it takes the whole queue: one wake-up serves every start that
      // comes before it has looked.
      wake = std::exchange(polling_, false);
      to_start_.push_back(t);
    }
  }
  if (run_now) {
    t->canceled = true;
    t->code = CURLE_ABORTED_BY_CALLBACK;
    auto done_fn = std::move(t->done_);
    done_fn();
    return;
  }
  in_flight_.fetch_add(1, std::memory_order_relaxed);
  Wake(wake);
}

void Client::Cancel(Transfer* t, uint64_t generation) {
  t->cancel_generation_.store(generation, std::memory_order_release);
  bool polling;
  {
    std::lock_guard lock(mu_);
    to_cancel_.emplace_back(t, generation);
    polling = std::exchange(polling_, false);
  }
  Wake(polling);
}

void Client::Resume(Transfer* t, uint64_t generation) {
  bool polling;
  {
    std::lock_guard lock(mu_);
    to_resume_.emplace_back(t, generation);
    polling = std::exchange(polling_, false);
  }
  Wake(polling);
}

void Client::CallAtRoundEnd(Transfer* t) {
  if (t->at_round_end_) return;
  t->at_round_end_ = true;
  round_end_.push_back(t);
}

void Client::Finish(Transfer* t) {
  if (t->at_round_end_) {
    // Its end tells the consumer all the round would have.
    t->at_round_end_ = false;
    std::erase(round_end_, t);
  }
  curl_multi_remove_handle(multi_, t->easy());
  active_.erase(t);
  if (t->status == 0) curl_easy_getinfo(t->easy(), CURLINFO_RESPONSE_CODE, &t->status);
  in_flight_.fetch_sub(1, std::memory_order_relaxed);
  auto done = std::move(t->done_);
  t->done_ = nullptr;
  done();
}

void Client::Abort(Transfer* t) {
  t->canceled = true;
  t->code = CURLE_ABORTED_BY_CALLBACK;
  Finish(t);
}

void Client::Run() {
  std::vector<Transfer*> starts;
  std::vector<std::pair<Transfer*, uint64_t>> cancels;
  std::vector<std::pair<Transfer*, uint64_t>> resumes;
  for (;;) {
    bool stopping;
    {
      std::lock_guard lock(mu_);
      starts.swap(to_start_);
      cancels.swap(to_cancel_);
      resumes.swap(to_resume_);
      retired_.insert(retired_.end(), to_retire_.begin(), to_retire_.end());
      to_retire_.clear();
      stopping = stopping_;
      polling_ = false;
    }
    for (Transfer* t : starts) {
      active_.insert(t);
      curl_multi_add_handle(multi_, t->easy());
      // A cancellation may have been asked for before the start reached this thread.
      if (t->cancel_generation_.load(std::memory_order_acquire) == t->generation()) Abort(t);
    }
    starts.clear();
    if (stopping) {
      cancels.clear();
      std::vector<Transfer*> all(active_.begin(), active_.end());
      for (Transfer* t : all) Abort(t);
      return;
    }
    for (auto [t, generation] : cancels) {
      // Ended before the cancellation arrived, possibly started again since.
      if (!active_.contains(t) || t->generation() != generation) continue;
      Abort(t);
    }
    cancels.clear();
    for (auto [t, generation] : resumes) {
      if (!active_.contains(t) || t->generation() != generation) continue;
      // May hand the held bytes to the consumer at once, from inside the call.
      curl_easy_pause(t->easy(), CURLPAUSE_CONT);
    }
    resumes.clear();

    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      EasyHandle* h = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&h));
      Transfer* t = h->owner;
      t->code = msg->data.result;
      Finish(t);
    }
    FreeRetiredCaches();
    for (Transfer* t : round_end_) {
      t->at_round_end_ = false;
      if (t->consumer != nullptr) t->consumer->OnRoundEnd();
    }
    round_end_.clear();
    {
      std::lock_guard lock(mu_);
      // Work queued during the round is taken at once; else the thread waits, and says so to those that queue.
      polling_ = to_start_.empty() && to_cancel_.empty() && to_resume_.empty() && to_retire_.empty() && !stopping_;
      if (!polling_) continue;
    }
    if (wake_fd_ < 0) {
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
      continue;
    }
    curl_waitfd wake{.fd = wake_fd_, .events = CURL_WAIT_POLLIN, .revents = 0};
    curl_multi_poll(multi_, &wake, 1, 1000, nullptr);
    if (wake.revents != 0) {
      uint64_t count = 0;
      while (read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
      }
    }
  }
}

}  // namespace quorv::http
