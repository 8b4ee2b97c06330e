#include "delivery/promremote/client.h"

#include <curl/curl.h>

#include <string_view>

namespace quorv::delivery::promremote {
namespace {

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

// The URL as the transfer will read it; a malformed one fails every write.
Error ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return {};
  return errors::Errorf("parse \"{}\": {}", RedactURL(url), curl_url_strerror(rc));
}

std::string_view EncodingHeaderValue(MetricsEncoding encoding) {
  switch (encoding) {
    case ::metricsingester::LEGACY_PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING: return "1";
    case ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING: return "12";
    case ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING: return "13";
    default: return {};
  }
}

class RemoteWriteClient final : public Client {
 public:
  RemoteWriteClient(Config config, std::shared_ptr<HTTPClient> http, Error url_error)
      : write_url_(std::move(config.write_url)),
        http_(std::move(http)),
        url_error_(std::move(url_error)),
        user_agent_(std::move(config.user_agent)) {
    for (const auto& [name, value] : config.headers) headers_.emplace_back(CanonicalHeaderKey(name), value);
  }

  Result<WriteResult> WriteEncoded(const Context& ctx, std::span<const uint8_t> encoded,
                                   MetricsEncoding encoding) override {
    if (url_error_) return Fail(Error(std::make_shared<WriteError>(url_error_.Message(), url_error_, 0)));
    std::string_view encoding_value = EncodingHeaderValue(encoding);
    if (encoding_value.empty()) {
      return Fail(Error(std::make_shared<WriteError>("unsupported metrics encoding", Error(), 0)));
    }

    HTTPRequest req;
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

    auto resp = http_->Post(ctx, req);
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

 private:
  const std::string write_url_;
  const std::shared_ptr<HTTPClient> http_;
  const Error url_error_;
  const std::string user_agent_;
  std::vector<std::pair<std::string, std::string>> headers_;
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
