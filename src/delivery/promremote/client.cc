#include "delivery/promremote/client.h"

#include <absl/synchronization/mutex.h>
#include <curl/curl.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string_view>
#include <thread>

#include "core/os/thread_name.h"

namespace quorv::delivery::promremote {
namespace {

namespace asio = boost::asio;
using core::ContextRegistration;

// RFC 9110 token characters: what a header name may hold.
bool IsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

Result<void> CheckHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return Fail(errors::New("invalid remote write header name: empty"));
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return Fail(errors::Errorf("invalid remote write header name {:?}", name));
  }
  for (unsigned char c : value) {
    // A line break would start another header of the request.
    if (c == '\r' || c == '\n' || c == '\0') {
      return Fail(errors::Errorf("invalid value of remote write header {:?}: it holds a line break or NUL", name));
    }
  }
  return {};
}

// The URL as the transfer will read it; a malformed one, or one of a scheme other than http and https, fails every
// write at once rather than in every retry.
Error ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  std::string scheme;
  if (char* part = nullptr; rc == CURLUE_OK && curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
    scheme = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return errors::Errorf("parse \"{}\": {}", RedactURL(url), curl_url_strerror(rc));
  if (scheme != "http" && scheme != "https") {
    return errors::Errorf("Post \"{}\": unsupported protocol scheme \"{}\"", RedactURL(url), scheme);
  }
  return {};
}

std::string_view EncodingHeaderValue(MetricsEncoding encoding) {
  switch (encoding) {
    case ::metricsingester::LEGACY_PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING: return "1";
    case ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING: return "12";
    case ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING: return "13";
    default: return {};
  }
}

bool Retryable(int status) { return status == 0 || status == 429 || (status >= 500 && status <= 599); }

// The answer of a request as the write's result: a status outside 2xx, or the transport's failure, is an error.
Result<WriteResult> ToWriteResult(Result<HTTPResponse> resp) {
  if (!resp) return Fail(Error(std::make_shared<WriteError>(resp.error().Message(), resp.error(), 0)));
  const int status = resp->status;
  if (status >= 200 && status <= 299) return WriteResult{status};
  std::string msg = fmt::format("expected HTTP 2XX status code: actual={}", status);
  if (resp->body_read_error) {
    msg += fmt::format(", body_read_error={}", resp->body_read_error.Message());
  } else {
    msg += fmt::format(", body={}", resp->body);
    if (resp->body_truncated) msg += "...";
  }
  return Fail(Error(std::make_shared<WriteError>(std::move(msg), Error(), status)));
}

class RemoteWriteClient final : public Client {
 public:
  RemoteWriteClient(Config config, std::shared_ptr<HTTPClient> http, Error url_error)
      : write_url_(std::move(config.write_url)),
        http_(std::move(http)),
        url_error_(std::move(url_error)),
        user_agent_(std::move(config.user_agent)),
        min_backoff_(std::max(config.min_backoff, std::chrono::nanoseconds(1))),
        max_backoff_(std::max(config.max_backoff, min_backoff_)),
        work_(asio::make_work_guard(io_)) {
    for (const auto& [name, value] : config.headers) headers_.emplace_back(CanonicalHeaderKey(name), value);
    // One thread for every wait between tries, however many writes are retrying.
    thread_ = std::thread([this] {
      os::SetThreadName("quorv-rwretry");
      io_.run();
    });
  }

  ~RemoteWriteClient() override {
    Close();
    {
      absl::MutexLock lock(&mu_);
      mu_.Await(absl::Condition(
          +[](int64_t* n) { return *n == 0; }, &writes_));
    }
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Close() override { stop_.Cancel(); }

  Result<WriteResult> WriteEncoded(const Context& ctx, std::span<const uint8_t> encoded,
                                   MetricsEncoding encoding) override {
    return AwaitCallback<Result<WriteResult>>(
        [&](auto done) { WriteEncodedAsync(ctx, encoded, encoding, std::move(done), {}); });
  }

  void WriteEncodedAsync(const Context& ctx, std::span<const uint8_t> encoded, MetricsEncoding encoding, WriteDone done,
                         instrument::scope::Counter retries) override {
    if (url_error_) {
      std::move(done)(Fail(Error(std::make_shared<WriteError>(url_error_.Message(), url_error_, 0))));
      return;
    }
    std::string_view encoding_value = EncodingHeaderValue(encoding);
    if (encoding_value.empty()) {
      std::move(done)(Fail(Error(std::make_shared<WriteError>("unsupported metrics encoding", Error(), 0))));
      return;
    }
    if (stop_.Cancelled()) {
      std::move(done)(Fail(Error(std::make_shared<WriteError>(
          errors::WithMessage(ErrCanceled(), "remote write client closed").Message(), ErrCanceled(), 0))));
      return;
    }

    auto w = std::make_shared<Write>(io_);
    w->ctx = ctx.Child();
    w->done = std::move(done);
    w->retries = std::move(retries);
    w->backoff = min_backoff_;
    HTTPRequest& req = w->req;
    req.url = write_url_;
    req.body = encoded;
    req.headers.reserve(headers_.size() + 7);
    auto set = [&](std::string_view name, std::string_view value) {
      for (auto& h : req.headers) {
        if (h.first == name) {
          h.second = value;
          return;
        }
      }
      req.headers.emplace_back(std::string(name), std::string(value));
    };
    for (const auto& [name, value] : headers_) set(name, value);
    set("Content-Type", "application/x-protobuf");
    set("Content-Length", std::to_string(encoded.size()));
    set("User-Agent", user_agent_);
    set("X-Prometheus-Remote-Write-Version", "0.1.0");
    set("X-Quorvant-Metrics-Encoding", encoding_value);
    set("Content-Encoding",
        encoding == ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING ? "zstd" : "snappy");
    {
      absl::MutexLock lock(&mu_);
      ++writes_;
    }
    // Closing the client ends the write as its own context would; an ended context stops the wait at once.
    w->on_stop.emplace(stop_, [ctx = w->ctx] { ctx.Cancel(); });
    w->on_cancel.emplace(w->ctx, [this, weak = std::weak_ptr<Write>(w)] {
      asio::post(io_, [weak] {
        if (auto s = weak.lock()) s->timer.cancel();
      });
    });
    Send(std::move(w));
  }

 private:
  // One write and its tries.
  struct Write {
    explicit Write(asio::io_context& io) : timer(io) {}
    Context ctx;
    HTTPRequest req;
    WriteDone done;
    instrument::scope::Counter retries;
    int attempt = 0;
    std::chrono::nanoseconds backoff{0};
    asio::steady_timer timer;
    Error last;
    std::optional<ContextRegistration> on_stop;
    std::optional<ContextRegistration> on_cancel;
  };

  void Send(std::shared_ptr<Write> w) {
    Write& ref = *w;
    http_->PostAsync(ref.ctx, ref.req, [this, w = std::move(w)](Result<HTTPResponse> resp) mutable {
      Answered(std::move(w), std::move(resp));
    });
  }

  void Answered(std::shared_ptr<Write> w, Result<HTTPResponse> resp) {
    const std::chrono::seconds retry_after = resp ? resp->retry_after : std::chrono::seconds(0);
    Result<WriteResult> res = ToWriteResult(std::move(resp));
    if (res) return Finish(std::move(w), std::move(res));
    const int status = WriteErrorStatus(res.error()).value_or(0);
    if (!Retryable(status)) return Finish(std::move(w), std::move(res));
    w->last = res.error();
    if (w->ctx.Done()) return GiveUp(std::move(w));

    // A Retry-After takes the place of one wait; the doubling goes on from the wait just taken.
    std::chrono::nanoseconds wait = retry_after > std::chrono::seconds(0) ? retry_after : w->backoff;
    w->backoff = std::min<std::chrono::nanoseconds>(wait * 2, max_backoff_);
    // A wait that would outlast the context ends the write now rather than at its deadline.
    if (auto left = w->ctx.Remaining(); left && *left <= wait) return GiveUp(std::move(w));
    ++w->attempt;
    w->retries.Inc();
    asio::post(io_, [this, w = std::move(w), wait]() mutable { Wait(std::move(w), wait); });
  }

  // On the client's thread, as every use of the timer is.
  void Wait(std::shared_ptr<Write> w, std::chrono::nanoseconds wait) {
    if (w->ctx.Done()) return GiveUp(std::move(w));
    w->timer.expires_after(wait);
    Write& ref = *w;
    ref.timer.async_wait([this, w = std::move(w)](const boost::system::error_code&) mutable {
      if (w->ctx.Done()) return GiveUp(std::move(w));
      SetRetryAttempt(w->req, w->attempt);
      Send(std::move(w));
    });
  }

  static void SetRetryAttempt(HTTPRequest& req, int attempt) {
    std::string n = std::to_string(attempt);
    for (auto& h : req.headers) {
      if (h.first == "Retry-Attempt") {
        h.second = std::move(n);
        return;
      }
    }
    req.headers.emplace_back("Retry-Attempt", std::move(n));
  }

  // The last try's failure is what the write ends with, as it would without retries: its text and status say
  // why the payload was dropped.
  void GiveUp(std::shared_ptr<Write> w) {
    Error err = std::move(w->last);
    Finish(std::move(w), Fail(std::move(err)));
  }

  void Finish(std::shared_ptr<Write> w, Result<WriteResult> res) {
    WriteDone done = std::move(w->done);
    w->on_stop.reset();
    w->on_cancel.reset();
    w.reset();
    {
      // Before done, which may let go of the last owner of this client: nothing of it is touched from here on.
      absl::MutexLock lock(&mu_);
      --writes_;
    }
    std::move(done)(std::move(res));
  }

  const std::string write_url_;
  const std::shared_ptr<HTTPClient> http_;
  const Error url_error_;
  const std::string user_agent_;
  const std::chrono::nanoseconds min_backoff_;
  const std::chrono::nanoseconds max_backoff_;
  std::vector<std::pair<std::string, std::string>> headers_;
  const Context stop_ = Context().WithCancel();
  absl::Mutex mu_;
  int64_t writes_ ABSL_GUARDED_BY(mu_) = 0;  // writes started and not finished
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace

Config ConfigFromBackend(const config::PrometheusRemoteWriteBackendConfiguration& section) {
  Config c;
  c.write_url = section.write_url;
  c.http_client_timeout = section.http_client_timeout;
  c.user_agent = section.user_agent;
  c.use_legacy_proto = section.use_legacy_proto;
  c.headers = section.headers;
  return c;
}

std::optional<int> WriteErrorStatus(const Error& err) {
  if (const auto* w = errors::As<WriteError>(err)) return w->StatusCode();
  return std::nullopt;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

Result<std::shared_ptr<Client>> NewClient(Config config) {
  if (config.http_client_timeout < std::chrono::nanoseconds(1)) {
    return Fail(errors::Errorf("http client timeout should be greater than 0: {}", config.http_client_timeout.count()));
  }
  if (config.write_url.empty()) return Fail(errors::New("remote write URL should not be blank"));
  if (config.user_agent.empty()) return Fail(errors::New("User-Agent should not be blank"));
  for (const auto& [name, value] : config.headers) {
    if (auto ok = CheckHeader(name, value); !ok) return Fail(ok.error());
  }
  std::shared_ptr<HTTPClient> http = config.http_client;
  if (!http) http = std::make_shared<CurlHTTPClient>(config.http_client_timeout);
  Error url_error = ParseURL(config.write_url);
  return std::shared_ptr<Client>(std::make_shared<RemoteWriteClient>(std::move(config), std::move(http), url_error));
}

}  // namespace quorv::delivery::promremote
