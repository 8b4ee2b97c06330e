#include "delivery/promremote/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>

namespace quorv::delivery::promremote {
namespace {

// Idle transfer handles kept beyond this are cleaned up; each one holds a connection cache of its own as well.
constexpr size_t kMaxIdleHandles = 64;

void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_ALL);
    return true;
  }();
  (void)done;
}

struct Transfer {
  CURL* curl = nullptr;
  const Context* ctx = nullptr;
  HTTPResponse* response = nullptr;
  size_t max_body = 0;
};

bool Is2xx(long status) { return status >= 200 && status <= 299; }

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (Is2xx(status)) return len;  // a success answer's body is not read
  std::string& body = t->response->body;
  size_t room = t->max_body - std::min(t->max_body, body.size());
  if (len > room) t->response->body_truncated = true;
  body.append(data, std::min(len, room));
  return len;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx->Err() == ErrCanceled() ? 1 : 0;
}

}  // namespace

struct CurlHTTPClient::Share {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Share() {
    share = curl_share_init();
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* user) {
          static_cast<Share*>(user)->locks[data].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void* user) { static_cast<Share*>(user)->locks[data].unlock(); });
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() { curl_share_cleanup(share); }
};

CurlHTTPClient::CurlHTTPClient(std::chrono::nanoseconds timeout) : timeout_(timeout) {
  GlobalInit();
  share_ = std::make_unique<Share>();
}

CurlHTTPClient::~CurlHTTPClient() {
  // Handles first: they refer to the share.
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
  idle_.clear();
}

void* CurlHTTPClient::TakeHandle() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void CurlHTTPClient::PutHandle(void* handle) {
  {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

Result<HTTPResponse> CurlHTTPClient::Post(const Context& ctx, const HTTPRequest& request) {
  auto fail = [&](const Error& cause) {
    return Fail(errors::WithMessagef(cause, "Post \"{}\"", RedactURL(request.url)));
  };
  if (Error err = ctx.Err()) return fail(err);

  // The tighter of the client's own limit and the caller's deadline bounds the whole request.
  auto limit = timeout_;
  bool ctx_bound = false;
  if (auto left = ctx.Remaining(); left && *left < limit) {
    limit = *left;
    ctx_bound = true;
  }
  long limit_ms = static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count()));

  CURL* curl = static_cast<CURL*>(TakeHandle());
  if (curl == nullptr) return fail(errors::New("cannot create an HTTP transfer"));
  curl_easy_reset(curl);  // keeps the handle's connections

  HTTPResponse response;
  Transfer t{curl, &ctx, &response, kMaxErrorBody};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    std::string line = name;
    line += ": ";
    line += value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // No "Expect: 100-continue" round trip before large bodies.
  headers = curl_slist_append(headers, "Expect:");

  std::string url(request.url);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SHARE, share_->share);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  // Nothing of this request may outlive it in the kept handle.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  PutHandle(curl);

  response.status = static_cast<int>(status);
  if (rc == CURLE_OK) return response;

  Error cause;
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    cause = ErrCanceled();
  } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx_bound) {
    cause = ErrDeadlineExceeded();
  } else {
    cause = errors::New(errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  if (status == 0) return fail(cause);
  // The status came; only the rest of the answer failed. A success needs nothing more.
  if (!Is2xx(status)) response.body_read_error = cause;
  return response;
}

std::string RedactURL(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace quorv::delivery::promremote
