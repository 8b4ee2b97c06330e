#include "delivery/promremote/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace quorv::delivery::promremote {
namespace {

bool Is2xx(long status) { return status >= 200 && status <= 299; }

// libcurl's default upload buffer, and the most it allows.
constexpr size_t kDefaultUploadBuffer = 64 << 10;
constexpr size_t kMaxUploadBuffer = 2 << 20;

long UploadBufferSize(size_t body) {
  return static_cast<long>(std::clamp(body, kDefaultUploadBuffer, kMaxUploadBuffer));
}

// The request's headers as lines, then "Expect:" so that no 100-continue round trip comes before a large body. The
// lines are rewritten in place, so a request whose headers are no longer than before allocates nothing.
void SetHeaderList(const HTTPRequest& request, std::vector<std::string>& lines, std::vector<curl_slist>& list) {
  const size_t n = request.headers.size() + 1;
  lines.resize(n);
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto& [name, value] = request.headers[i];
    lines[i].assign(name).append(": ").append(value);
  }
  lines[n - 1].assign("Expect:");
  list.resize(n);
  for (size_t i = 0; i < n; ++i) {
    list[i] = curl_slist{lines[i].data(), i + 1 < n ? &list[i + 1] : nullptr};
  }
}

}  // namespace

// One request in flight: what must live as long as its transfer.
struct CurlHTTPClient::Call {
  http::Transfer t;
  HTTPResponse response;
  std::optional<http::StringConsumer> body;
  // The request's header lines and the list libcurl reads them from, kept with their memory from request to request.
  std::vector<std::string> lines;
  std::vector<curl_slist> header_list;
  std::string url;
  Context ctx;
  std::optional<core::ContextRegistration> cancel;
  bool ctx_bound = false;
  PostDone done;
};

CurlHTTPClient::CurlHTTPClient(std::chrono::nanoseconds timeout, std::shared_ptr<http::Client> client)
    : timeout_(timeout),
      client_(client ? std::move(client)
                     : std::make_shared<http::Client>(
                           http::ClientOptions{.thread_name = "quorv-remotewr", .max_idle_handles = 64})),
      id_(http::Client::NextUserId()) {}

CurlHTTPClient::~CurlHTTPClient() {
  // The calls in flight refer to this client; their owners wait for them before they let it go, so this waits
  // only for what a failed start may still be handing back.
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(
      +[](size_t* n) { return *n == 0; }, &in_flight_));
}

CurlHTTPClient::Call* CurlHTTPClient::TakeCall() {
  absl::MutexLock lock(&mu_);
  ++in_flight_;
  if (free_calls_.empty()) {
    calls_.push_back(std::make_unique<Call>());
    return calls_.back().get();
  }
  Call* c = free_calls_.back();
  free_calls_.pop_back();
  return c;
}

Result<HTTPResponse> CurlHTTPClient::Post(const Context& ctx, const HTTPRequest& request) {
  return AwaitCallback<Result<HTTPResponse>>([&](auto done) { PostAsync(ctx, request, std::move(done)); });
}

void CurlHTTPClient::PostAsync(const Context& ctx, const HTTPRequest& request, PostDone done) {
  if (Error err = ctx.Err()) {
    std::move(done)(Fail(errors::WithMessagef(err, "Post \"{}\"", RedactURL(request.url))));
    return;
  }
  Call* c = TakeCall();
  c->ctx = ctx;
  c->done = std::move(done);
  c->url.assign(request.url);
  c->response = HTTPResponse();

  // The tighter of the client's own limit and the caller's deadline bounds the whole request.
  auto limit = timeout_;
  c->ctx_bound = false;
  if (auto left = ctx.Remaining(); left && *left < limit) {
    limit = *left;
    c->ctx_bound = true;
  }
  long limit_ms = static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count()));

  http::Transfer& t = c->t;
  client_->Acquire(t, id_);
  http::EasyHandle& h = *t.handle();
  CURL* curl = h.easy;
  // What is the same for every request of this client is set once the handle comes from another user, or is new;
  // a handle that served this client last keeps it, and only what changes from request to request is set below.
  if (h.configured_for != id_) {
    h.Reset();
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (ignore_env_proxy_) {
      curl_easy_setopt(curl, CURLOPT_PROXY, "");
      // Without a proxy the no-proxy list means nothing; an empty one spares libcurl reading it from the environment
      // at every request.
      curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    }
    h.configured_for = id_;
  }
  c->body.emplace(&c->response.body, kMaxErrorBody, [](long status) { return !Is2xx(status); });
  t.consumer = &*c->body;
  // A success answer's body is not kept, however long.
  t.max_discard_size = SIZE_MAX;
  SetHeaderList(request, c->lines, c->header_list);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, c->header_list.data());

  curl_easy_setopt(curl, CURLOPT_URL, c->url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(request.body.data()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  // libcurl copies a body past 64 KiB through an upload buffer that it allocates for each transfer, 64 KiB by
  // default, and sends one buffer in each round of the client's thread. One the size of the body sends it in one
  // go, with one copy and one round, and costs no more memory than the body itself.
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, UploadBufferSize(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
  t.ResetResponse();

  // The generation this start will have, known before the start, so that a cancellation that comes at once still
  // names this exchange.
  const uint64_t generation = t.generation() + 1;
  c->cancel.emplace(c->ctx, [this, c, generation] { client_->Cancel(&c->t, generation); });
  client_->Start(&t, [this, c] { Finished(c); });
}

void CurlHTTPClient::Finished(Call* c) {
  http::Transfer& t = c->t;
  const CURLcode rc = t.code;
  const long status = t.status;
  const std::string message = t.error_message();
  curl_off_t retry_after = 0;
  if (t.easy() != nullptr && curl_easy_getinfo(t.easy(), CURLINFO_RETRY_AFTER, &retry_after) == CURLE_OK &&
      retry_after > 0) {
    c->response.retry_after = std::chrono::seconds(retry_after);
  }
  // Nothing of this request may outlive it in the kept handle: neither its body nor the call's header list.
  if (t.easy() != nullptr) {
    curl_easy_setopt(t.easy(), CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(t.easy(), CURLOPT_HTTPHEADER, nullptr);
  }
  client_->Release(t);
  c->cancel.reset();

  c->response.status = static_cast<int>(status);
  c->response.content_encoding = t.content_encoding;
  c->response.body_truncated = c->body->truncated();
  Result<HTTPResponse> out = std::move(c->response);
  if (rc != CURLE_OK) {
    Error cause;
    if (rc == CURLE_ABORTED_BY_CALLBACK) {
      cause = ErrCanceled();
    } else if (rc == CURLE_OPERATION_TIMEDOUT && c->ctx_bound) {
      cause = ErrDeadlineExceeded();
    } else {
      cause = errors::New(!message.empty() ? message : std::string(curl_easy_strerror(rc)));
    }
    if (status == 0) {
      out = Fail(errors::WithMessagef(cause, "Post \"{}\"", RedactURL(c->url)));
    } else if (!Is2xx(status)) {
      // The status came; only the rest of the answer failed. A success needs nothing more.
      out->body_read_error = cause;
    }
  }
  PostDone done = std::move(c->done);
  c->done = nullptr;
  c->ctx = Context();
  c->body.reset();
  t.consumer = nullptr;
  {
    absl::MutexLock lock(&mu_);
    free_calls_.push_back(c);
  }
  std::move(done)(std::move(out));
  // Last, so that a destructor waiting for the calls goes on only once nothing of this one is touched.
  absl::MutexLock lock(&mu_);
  --in_flight_;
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
