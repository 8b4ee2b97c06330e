#include "core/kube/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "core/http/client.h"
#include "core/http/server_name_route.h"

namespace quorv::kube {
namespace {

constexpr size_t kMaxErrorBody = 1 << 20;
// What a stream holds between the client's thread and the reader before the transfer pauses.
constexpr size_t kStreamBuffer = 1 << 20;

bool Is2xx(long status) { return status >= 200 && status <= 299; }

std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

Result<std::string> ReadTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("failed to read token file \"{}\"", path));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string token = Trim(ss.str());
  if (token.empty()) return Fail(errors::Errorf("read empty token from file \"{}\"", path));
  return token;
}

void SetBlob(CURL* e, CURLoption opt, const std::string& data) {
  if (data.empty()) return;
  curl_blob blob{const_cast<char*>(data.data()), data.size(), CURL_BLOB_COPY};
  curl_easy_setopt(e, opt, &blob);
}

}  // namespace

void ApplyTLS(void* curl_easy, const TLSConfig& tls) {
  CURL* e = static_cast<CURL*>(curl_easy);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, tls.insecure_skip_verify ? 0L : 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, tls.insecure_skip_verify ? 0L : 2L);
  if (!tls.ca_data.empty()) {
    SetBlob(e, CURLOPT_CAINFO_BLOB, tls.ca_data);
  } else if (!tls.ca_file.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, tls.ca_file.c_str());
  }
  if (!tls.cert_data.empty()) {
    SetBlob(e, CURLOPT_SSLCERT_BLOB, tls.cert_data);
  } else if (!tls.cert_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLCERT, tls.cert_file.c_str());
  }
  if (!tls.key_data.empty()) {
    SetBlob(e, CURLOPT_SSLKEY_BLOB, tls.key_data.Reveal());
  } else if (!tls.key_file.empty()) {
    curl_easy_setopt(e, CURLOPT_SSLKEY, tls.key_file.c_str());
  }
}

std::shared_ptr<TokenSource> TokenSource::Static(config::Secret token) {
  std::shared_ptr<TokenSource> s(new TokenSource());
  absl::MutexLock l(&s->mu_);
  s->token_ = std::move(token);
  s->have_ = true;
  return s;
}

std::shared_ptr<TokenSource> TokenSource::File(std::string path) {
  std::shared_ptr<TokenSource> s(new TokenSource());
  s->path_ = std::move(path);
  return s;
}

Result<config::Secret> TokenSource::Token() {
  absl::MutexLock l(&mu_);
  if (path_.empty()) return token_;
  auto now = std::chrono::steady_clock::now();
  if (have_ && now - read_at_ < kRereadAfter) return token_;
  auto read = ReadTokenFile(path_);
  if (!read) {
    // A rotation in progress may leave the file briefly unreadable: the last good copy still serves.
    if (have_) return token_;
    return Fail(read.error());
  }
  token_ = config::Secret(std::move(*read));
  read_at_ = now;
  have_ = true;
  return token_;
}

void TokenSource::Invalidate() {
  absl::MutexLock l(&mu_);
  if (!path_.empty()) read_at_ = {};
}

// One exchange: the transfer, what it reads into, and the hand-over of a streamed body to the waiting caller.
struct HTTPClient::Call final : http::BodyConsumer {
  http::Transfer t;
  std::vector<std::string> lines;
  std::string url;
  size_t max_body = 0;
  bool streaming = false;

  absl::Mutex mu;
  bool done ABSL_GUARDED_BY(mu) = false;
  bool paused ABSL_GUARDED_BY(mu) = false;
  bool stop_reading ABSL_GUARDED_BY(mu) = false;
  std::string pending ABSL_GUARDED_BY(mu);  // streamed bytes not yet handed to the caller
  bool ok_status ABSL_GUARDED_BY(mu) = false;
  std::string body;  // the collected body (plain requests, or a failed stream's answer)
  bool truncated = false;

  bool OnHead(const http::Transfer& tr) override {
    absl::MutexLock l(&mu);
    ok_status = Is2xx(tr.status);
    return true;
  }

  size_t OnData(std::string_view data) override {
    absl::MutexLock l(&mu);
    if (!streaming || !ok_status) {
      size_t limit = streaming ? kMaxErrorBody : max_body;
      size_t room = limit > body.size() ? limit - body.size() : 0;
      if (data.size() > room) truncated = true;
      body.append(data.substr(0, room));
      return data.size();
    }
    if (stop_reading) return 0;  // ends the transfer; the caller asked for it
    if (pending.size() >= kStreamBuffer) {
      paused = true;
      return kPause;
    }
    pending.append(data);
    return data.size();
  }
};

HTTPClient::HTTPClient(HTTPClientOptions options)
    : options_(std::move(options)), user_id_(http::Client::NextUserId()) {}

HTTPClient::~HTTPClient() = default;

Result<std::shared_ptr<HTTPClient>> HTTPClient::New(HTTPClientOptions options) {
  if (!options.client) {
    options.client =
        std::make_shared<http::Client>(http::ClientOptions{.thread_name = "quorv-kube", .max_idle_handles = 16});
  }
  const TLSConfig& tls = options.tls;
  if (!tls.cert_file.empty() || !tls.cert_data.empty()) {
    if (tls.key_file.empty() && tls.key_data.empty()) {
      return Fail(errors::New("client certificate given without a client key"));
    }
  }
  return std::shared_ptr<HTTPClient>(new HTTPClient(std::move(options)));
}

Result<HTTPResponse> HTTPClient::Do(const core::Context& ctx, std::string_view method, const std::string& url,
                                    std::string_view body, std::string_view content_type, size_t max_body) {
  return Run(ctx, method, url, body, content_type, max_body, nullptr);
}

Result<HTTPResponse> HTTPClient::Stream(const core::Context& ctx, const std::string& url, StreamChunk chunk) {
  return Run(ctx, "GET", url, {}, {}, 0, std::move(chunk));
}

Result<HTTPResponse> HTTPClient::Run(const core::Context& ctx, std::string_view method, const std::string& url,
                                     std::string_view body, std::string_view content_type, size_t max_body,
                                     StreamChunk chunk) {
  if (Error err = ctx.Err()) return Fail(errors::WithMessagef(err, "{} \"{}\"", method, url));
  http::Client& client = *options_.client;
  auto c = std::make_unique<Call>();
  c->url = url;
  // A TLS server name apart from the URL's host: the name is what the handshake sends and checks, the
  // connection still goes to the host, and the Host header keeps it.
  std::optional<http::ServerNameRoute> route = http::RouteByServerName(url, options_.tls.server_name);
  if (route) c->url = route->url;
  c->max_body = max_body;
  c->streaming = chunk != nullptr;

  c->lines.clear();
  std::shared_ptr<TokenSource> token = options_.token;
  if (token) {
    auto t = token->Token();
    if (!t) return Fail(errors::WithMessage(t.error(), "failed to get bearer token"));
    if (!t->empty()) c->lines.push_back("Authorization: Bearer " + t->Reveal());
  }
  if (!content_type.empty()) c->lines.push_back("Content-Type: " + std::string(content_type));
  for (const auto& h : options_.headers) c->lines.push_back(h);
  if (options_.request_headers) {
    auto more = options_.request_headers(ctx, url);
    if (!more) return Fail(errors::WithMessagef(more.error(), "{} \"{}\"", method, url));
    c->lines.insert(c->lines.end(), more->begin(), more->end());
  }
  if (route) c->lines.push_back("Host: " + route->host);
  c->lines.emplace_back("Expect:");

  http::Transfer& t = c->t;
  client.Acquire(t, user_id_);
  http::EasyHandle& h = *t.handle();
  h.Reset();
  CURL* e = h.easy;
  h.SetHeaders(c->lines);
  h.SetConnectTo(route ? route->connect_to : std::string());
  t.consumer = c.get();
  t.max_discard_size = SIZE_MAX;
  curl_easy_setopt(e, CURLOPT_URL, c->url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  if (!options_.user_agent.empty()) curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.c_str());
  if (!options_.username.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, options_.username.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, options_.password.Reveal().c_str());
  }
  ApplyTLS(e, options_.tls);
  if (options_.configure_transport) options_.configure_transport(e, url);
  if (method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  }
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::max<int64_t>(
                       1, std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout).count())));
  std::optional<std::chrono::nanoseconds> limit;
  if (!c->streaming) limit = options_.timeout;
  if (auto left = ctx.Remaining(); left && (!limit || *left < *limit)) limit = *left;
  curl_easy_setopt(
      e, CURLOPT_TIMEOUT_MS,
      limit ? static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*limit).count()))
            : 0L);
  t.ResetResponse();

  const uint64_t generation = t.generation() + 1;
  Call* raw = c.get();
  auto wake = [raw, &client, generation] {
    {
      absl::MutexLock l(&raw->mu);
      raw->stop_reading = true;
    }
    client.Cancel(&raw->t, generation);
  };
  core::ContextRegistration cancel(ctx, wake);
  client.Start(&t, [raw] {
    absl::MutexLock l(&raw->mu);
    raw->done = true;
  });
  // A cancellation that came between the registration and the start may have missed the exchange.
  if (ctx.Cancelled()) client.Cancel(&t, generation);

  // The caller's own task hands streamed bytes on, so a slow reader slows the transfer (by pausing it) rather
  // than the client's thread.
  bool consumer_stopped = false;
  for (;;) {
    std::string data;
    bool resume = false;
    {
      absl::MutexLock l(&raw->mu);
      raw->mu.Await(absl::Condition(
          +[](Call* call) ABSL_NO_THREAD_SAFETY_ANALYSIS { return call->done || !call->pending.empty(); }, raw));
      if (raw->pending.empty() && raw->done) break;
      data.swap(raw->pending);
      resume = raw->paused;
      raw->paused = false;
    }
    if (resume) client.Resume(&t, generation);
    if (!consumer_stopped && chunk && !chunk(data)) {
      consumer_stopped = true;
      absl::MutexLock l(&raw->mu);
      raw->stop_reading = true;
      raw->pending.clear();
      if (raw->paused) client.Resume(&t, generation);
    }
  }

  const CURLcode rc = t.code;
  const long status = t.status;
  const bool canceled = t.canceled;
  const std::string message = t.error_message();
  if (t.easy() != nullptr) curl_easy_setopt(t.easy(), CURLOPT_POSTFIELDS, nullptr);
  client.Release(t);

  bool stopped;
  {
    absl::MutexLock l(&raw->mu);
    stopped = raw->stop_reading;
  }
  if (status == 401 && token) token->Invalidate();
  HTTPResponse out;
  out.status = status;
  out.content_type = t.content_type;
  out.body = std::move(raw->body);
  out.truncated = raw->truncated;
  if (rc != CURLE_OK) {
    // A stream the caller ended, or whose context ended, has ended in order.
    if (c->streaming && Is2xx(status) && (stopped || canceled || consumer_stopped)) return out;
    Error cause;
    if (canceled || rc == CURLE_ABORTED_BY_CALLBACK) {
      cause = ctx.Err() ? ctx.Err() : core::ErrCanceled();
    } else if (rc == CURLE_OPERATION_TIMEDOUT && ctx.Done()) {
      cause = core::ErrDeadlineExceeded();
    } else if (c->streaming && Is2xx(status) && rc == CURLE_WRITE_ERROR) {
      return out;
    } else {
      cause = errors::New(!message.empty() ? message : std::string(curl_easy_strerror(rc)));
    }
    return Fail(errors::WithMessagef(cause, "{} \"{}\"", method, url));
  }
  return out;
}

}  // namespace quorv::kube
