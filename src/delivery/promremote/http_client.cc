#include "delivery/promremote/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace quorv::delivery::promremote {
namespace {

bool Is2xx(long status) { return status >= 200 && status <= 299; }

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* ctx = static_cast<const Context*>(user);
  return ctx->Err() == ErrCanceled() ? 1 : 0;
}

}  // namespace

CurlHTTPClient::CurlHTTPClient(std::chrono::nanoseconds timeout, std::shared_ptr<http::Client> client)
    : timeout_(timeout),
      client_(client ? std::move(client)
                     : std::make_shared<http::Client>(
                           http::ClientOptions{.thread_name = "quorv-remotewr", .max_idle_handles = 64})),
      id_(http::Client::NextUserId()) {}

CurlHTTPClient::~CurlHTTPClient() = default;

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

  http::Transfer t;
  client_->Acquire(t, id_);
  http::EasyHandle& h = *t.handle();
  // Every option is set for each request; the handle keeps only its connection state from the last one.
  h.Reset();
  CURL* curl = h.easy;
  HTTPResponse response;
  http::StringConsumer body(&response.body, kMaxErrorBody, [](long status) { return !Is2xx(status); });
  t.consumer = &body;
  // A success answer's body is not kept, however long.
  t.max_discard_size = SIZE_MAX;
  std::vector<std::string> lines;
  lines.reserve(request.headers.size() + 1);
  for (const auto& [name, value] : request.headers) lines.push_back(name + ": " + value);
  // No "Expect: 100-continue" round trip before large bodies.
  lines.emplace_back("Expect:");
  h.SetHeaders(lines);

  std::string url(request.url);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  t.ResetResponse();

  // The callers are send tasks that wait for their answer by contract.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  client_->Start(&t, [&] {
    std::lock_guard lock(mu);
    done = true;
    cv.notify_one();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  const CURLcode rc = t.code;
  const long status = t.status;
  std::string message = t.error_message();
  // Nothing of this request may outlive it in the kept handle.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
  client_->Release(t);

  response.status = static_cast<int>(status);
  response.body_truncated = body.truncated();
  if (rc == CURLE_OK) return response;

  Error cause;
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    cause = ErrCanceled();
  } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx_bound) {
    cause = ErrDeadlineExceeded();
  } else {
    cause = errors::New(!message.empty() ? message : std::string(curl_easy_strerror(rc)));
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
