/*
 * Sends unary gRPC calls through libcurl as HTTP/2 POST requests, with a non-empty message
 * compressed as framed snappy. New turns the options into a URL and header lines that later calls
 * share. Invoke waits on InvokeAsync, which builds a heap Call, sets up its transfer and hands the
 * Call to Finished. Finished reads the trailers, gives the handle back, maps the outcome to a
 * message or an error and runs the callback. A count of calls in flight, guarded by mu_, keeps the
 * connection alive until those callbacks have returned.
 */
#include "delivery/clients/gateway/unary_call.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <grpcpp/support/status.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <optional>

#include "delivery/clients/gateway/framed_snappy.h"
#include "delivery/promremote/http_client.h"

namespace quorv::delivery::clients::gateway {
namespace {

Error CodeError(::grpc::StatusCode code, const std::string& message) {
  return grpc::StatusError(::grpc::Status(code, message));
}

// Header lines reach libcurl as finished text, so a carriage return or line feed inside a value
// would end the line and begin another.
bool SafeHeaderText(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// The line is later built as key, colon, value, so a colon in the key would move the split. An
// empty value passes. The message names the key but not the value, which may be a credential.
Error CheckMetadataPair(std::string_view key, std::string_view value) {
  if (key.empty() || !SafeHeaderText(key) || key.find(':') != std::string_view::npos || !SafeHeaderText(value)) {
    return errors::Errorf("invalid metadata key or value: key=\"{}\"", key);
  }
  return {};
}

// The first value of a response header, from the head or the trailers; nothing when it is absent.
std::optional<std::string> ResponseHeader(CURL* easy, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(easy, name, 0, CURLH_HEADER | CURLH_TRAILER, -1, &h) != CURLHE_OK || h == nullptr) {
    return std::nullopt;
  }
  // The header struct belongs to the handle and may be overwritten by the next lookup, so the text
  // is copied.
  return std::string(h->value);
}

// The DNS entries among the certificate's subject alternative names; empty when it has no such
// extension. The decoded list is a fresh allocation, so it is freed here.
std::vector<std::string> DNSNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_DNS) continue;
    const ASN1_IA5STRING* s = n->d.dNSName;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace

// Puts gRPC's 5-byte prefix before the message: the compressed flag, then the length with its
// highest byte first. A message of 300 bytes gets the length bytes 00 00 01 2c.
std::string FrameMessage(std::string_view message, bool compressed) {
  std::string out;
  out.reserve(5 + message.size());
  out.push_back(compressed ? '\x01' : '\x00');
  const auto n = static_cast<uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(message);
  return out;
}

Result<std::string> ReadResponseMessage(std::string_view body, std::string_view encoding, size_t max_size) {
  if (body.empty()) return Fail(CodeError(::grpc::StatusCode::INTERNAL, "grpc: the response carries no message"));
  if (body.size() < 5) return Fail(CodeError(::grpc::StatusCode::INTERNAL, "grpc: truncated message prefix"));
  const auto flag = static_cast<uint8_t>(body[0]);
  size_t len = 0;
  for (int i = 1; i <= 4; ++i) len = (len << 8) | static_cast<uint8_t>(body[i]);
  // Tested before the body's length, so a message announced as too large is reported as such even
  // when the body is cut short.
  if (len > max_size) {
    return Fail(CodeError(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                          fmt::format("grpc: received message larger than max ({} vs. {})", len, max_size)));
  }
  if (body.size() - 5 < len) return Fail(CodeError(::grpc::StatusCode::INTERNAL, "grpc: truncated message"));
  if (body.size() - 5 > len) {
    return Fail(CodeError(::grpc::StatusCode::INTERNAL, "grpc: more than one message in a unary response"));
  }
  std::string_view message = body.substr(5);
  if (flag == 0) return std::string(message);
  if (flag != 1) {
    return Fail(CodeError(::grpc::StatusCode::INTERNAL, fmt::format("grpc: bad message flag {:#04x}", flag)));
  }
  if (encoding != "snappy") {
    return Fail(CodeError(::grpc::StatusCode::INTERNAL,
                          fmt::format("grpc: compressed message in unsupported encoding \"{}\"", encoding)));
  }
  // The limit applies again to the decompressed size, since a small message can expand past it.
  auto out = DecodeFramedSnappy(message, max_size);
  if (!out) {
    return Fail(CodeError(::grpc::StatusCode::INTERNAL,
                          fmt::format("grpc: failed to decompress the message: {}", out.error().Message())));
  }
  return out;
}

// Undoes the percent-encoding of grpc-message: "a%20b" becomes "a b". A percent sign without two
// hex digits after it is kept as text, so "100%" comes out unchanged and decoding cannot fail.
std::string DecodeGRPCMessage(std::string_view value) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '%' && i + 2 < value.size()) {
      int hi = hex(value[i + 1]);
      int lo = hex(value[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(value[i]);
  }
  return out;
}

// Gives a gRPC code when the HTTP status is all there is to go by: 503 becomes UNAVAILABLE, 500
// becomes UNKNOWN. Finished calls it only for statuses other than 200.
int CodeFromHTTPStatus(long status) {
  switch (status) {
    case 400: return ::grpc::StatusCode::INTERNAL;
    case 401: return ::grpc::StatusCode::UNAUTHENTICATED;
    case 403: return ::grpc::StatusCode::PERMISSION_DENIED;
    case 404: return ::grpc::StatusCode::UNIMPLEMENTED;
    case 429:
    case 502:
    case 503:
    case 504: return ::grpc::StatusCode::UNAVAILABLE;
    default: return ::grpc::StatusCode::UNKNOWN;
  }
}

// One call in flight: what must live as long as its transfer.
struct SnappyUnaryConn::Call {
  SnappyUnaryConn* conn = nullptr;
  http::Transfer t;
  std::string url;
  std::string body;  // the framed request
  std::string response;
  std::optional<http::StringConsumer> consumer;
  std::vector<std::string> lines;
  Context ctx;
  std::optional<core::ContextRegistration> cancel;
  // Set when the transfer's time limit came from ctx, so that a libcurl time-out can be told as a
  // missed deadline.
  bool ctx_bound = false;
  Error verify_error;  // why the connection check refused the gateway's certificate
  Done done;
};

Result<std::unique_ptr<SnappyUnaryConn>> SnappyUnaryConn::New(const grpc::ClientOptions& options,
                                                              std::shared_ptr<http::Client> client) {
  auto md = grpc::ToMetadata(options);
  if (!md) return Fail(errors::Propagate(md.error()));
  std::unique_ptr<SnappyUnaryConn> c(new SnappyUnaryConn());
  c->tls_ = !options.insecure;
  if (c->tls_) {
    auto tls = grpc::BuildTLSConfig(options);
    if (!tls) return Fail(errors::Propagate(tls.error()));
    c->tls_config_ = std::move(*tls);
  }
  const std::string& address = options.address;
  // The last colon splits off the port, so a bracketed IPv6 address such as [::1]:443 keeps its
  // own colons.
  const auto colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == address.size() || !SafeHeaderText(address) ||
      address.find_first_of("/?#@ ") != std::string::npos) {
    return Fail(errors::Errorf("invalid backend address \"{}\": want host:port", address));
  }
  const std::string port = address.substr(colon + 1);
  if (c->tls_ && !c->tls_config_.server_name.empty() && c->tls_config_.server_name != address.substr(0, colon)) {
    // The URL names the host the certificate must match; the connection goes to the configured address.
    const std::string& name = c->tls_config_.server_name;
    if (!SafeHeaderText(name) || name.find_first_of(":/?#@ ") != std::string::npos) {
      return Fail(errors::Errorf("invalid TLS server name \"{}\"", name));
    }
    c->base_url_ = "https://" + name + ":" + port;
    c->connect_to_ = name + ":" + port + ":" + address;
  } else {
    c->base_url_ = (c->tls_ ? "https://" : "http://") + address;
  }

  // A header name with nothing after its colon makes libcurl leave out the header it would add
  // itself; Expect, Accept and an unset User-Agent rely on this.
  c->header_lines_ = {"Content-Type: application/grpc", "TE: trailers", "grpc-encoding: snappy",
                      "grpc-accept-encoding: snappy",   "Expect:",      "Accept:"};
  std::string user_agent = options.env ? options.env->user_agent : std::string();
  if (!SafeHeaderText(user_agent)) return Fail(errors::New("invalid user agent"));
  c->header_lines_.push_back(user_agent.empty() ? std::string("User-Agent:") : "User-Agent: " + user_agent);
  // Only a plaintext connection takes the authority override; under TLS the host in the URL stays
  // the authority.
  if (options.insecure && !options.authority.empty()) {
    if (!SafeHeaderText(options.authority)) return Fail(errors::New("invalid authority"));
    c->header_lines_.push_back("Host: " + options.authority);
  }
  for (const auto& [k, v] : *md) {
    if (Error err = CheckMetadataPair(k, v)) return Fail(errors::Propagate(err));
    c->header_lines_.push_back(k + ": " + v);
  }
  c->client_ =
      client
          ? std::move(client)
          : std::make_shared<http::Client>(http::ClientOptions{.thread_name = "quorv-gateway", .max_idle_handles = 4});
  c->id_ = http::Client::NextUserId();
  return c;
}

// Transfers and their callbacks hold a bare pointer to this object, so the destructor blocks until
// the count is zero. It must not run from inside a done callback: the count falls only after that
// callback returns, and the wait would never end.
SnappyUnaryConn::~SnappyUnaryConn() {
  absl::MutexLock lock(&mu_);
  mu_.Await(absl::Condition(
      +[](size_t* n) { return *n == 0; }, &in_flight_));
}

Result<std::string> SnappyUnaryConn::Invoke(const Context& ctx, std::string_view method, std::string_view request,
                                            const std::vector<std::pair<std::string, std::string>>& metadata) {
  return promremote::AwaitCallback<Result<std::string>>(
      [&](auto done) { InvokeAsync(ctx, method, request, metadata, std::move(done)); });
}

// Runs done before returning when ctx has ended or the input is refused; otherwise Finished runs
// it. The method, request and metadata are copied into the Call, so the caller's views need not
// outlive this method.
void SnappyUnaryConn::InvokeAsync(const Context& ctx, std::string_view method, std::string_view request,
                                  const std::vector<std::pair<std::string, std::string>>& metadata, Done done) {
  if (Error err = ctx.Err()) {
    std::move(done)(Fail(err));
    return;
  }
  // The method is appended to base_url_, where a question mark, hash sign or space would change
  // what the URL means.
  if (!method.starts_with('/') || !SafeHeaderText(method) || method.find_first_of("?# ") != std::string_view::npos) {
    std::move(done)(Fail(CodeError(::grpc::StatusCode::INTERNAL, fmt::format("invalid method \"{}\"", method))));
    return;
  }
  auto call = std::make_unique<Call>();
  Call* c = call.get();
  c->conn = this;
  c->ctx = ctx;
  c->url = base_url_ + std::string(method);
  // The empty message is sent as it is, as gRPC's own clients do: there is nothing to compress.
  c->body = request.empty() ? FrameMessage(request, false) : FrameMessage(EncodeFramedSnappy(request), true);
  c->lines = header_lines_;
  for (const auto& [k, v] : metadata) {
    if (Error err = CheckMetadataPair(k, v)) {
      std::move(done)(Fail(errors::Propagate(err)));
      return;
    }
    c->lines.push_back(k + ": " + v);
  }
  // gRPC's own default, when the caller sets no deadline, is none; the transfer is then unbounded too.
  long limit_ms = 0;
  if (auto left = ctx.Remaining()) {
    // Rounded up and at least 1, because libcurl reads 0 as no limit: 0.4 ms left gives 1, and so
    // does a deadline that has just passed.
    limit_ms = static_cast<long>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(*left).count()));
    c->ctx_bound = true;
    c->lines.push_back(fmt::format("grpc-timeout: {}m", limit_ms));
  }
  c->done = std::move(done);
  {
    // Raised before Start, since Finished lowers it and may run before this method returns.
    absl::MutexLock lock(&mu_);
    ++in_flight_;
  }

  http::Transfer& t = c->t;
  client_->Acquire(t, id_);
  http::EasyHandle& h = *t.handle();
  h.Reset();
  CURL* curl = h.easy;
  // Room for the prefix, the largest message and one byte more, so a message of exactly the
  // maximum size fits.
  c->consumer.emplace(&c->response, 5 + kMaxResponseMessageSize + 1, [](long status) { return status == 200; });
  t.consumer = &*c->consumer;
  t.max_discard_size = 64 << 10;
  h.SetHeaders(c->lines);
  h.SetConnectTo(connect_to_);
  curl_easy_setopt(curl, CURLOPT_URL, c->url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, tls_ ? "https" : "http");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Over TLS the version is negotiated, and Finished refuses anything but HTTP/2. Without TLS
  // nothing is negotiated, so the client speaks HTTP/2 from the first byte.
  curl_easy_setopt(
      curl, CURLOPT_HTTP_VERSION,
      tls_ ? static_cast<long>(CURL_HTTP_VERSION_2TLS) : static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so the bytes live in the Call; the size is given
  // because they may contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, c->body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(c->body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, limit_ms);
  // libcurl 7.88 fails a second request on a reused HTTP/2 connection ("Error in the HTTP2 framing layer"), so
  // every call has a connection of its own; a call comes every few seconds at most.
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  if (tls_) {
    const grpc::TLSConfig& tls = tls_config_;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, tls.skip_verify ? 0L : 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, tls.skip_verify ? 0L : 2L);
    if (!tls.root_certs.empty()) {
      curl_blob blob{const_cast<char*>(tls.root_certs.data()), tls.root_certs.size(), CURL_BLOB_COPY};
      curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (tls.verify_connection) {
      // The certificate check runs inside the handshake, before any request byte (the token among them) is sent.
      auto ctx_fn = +[](CURL*, void* ssl_ctx, void* arg) -> CURLcode {
        auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
        // Even without chain verification a refusal of the check must end the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(
            ctx,
            +[](X509_STORE_CTX* store, void* arg) -> int {
              auto* call = static_cast<Call*>(arg);
              const grpc::TLSConfig& tls = call->conn->tls_config_;
              // This callback replaces OpenSSL's own chain check, so that check has to be called
              // here; with skip_verify only verify_connection decides.
              if (!tls.skip_verify && X509_verify_cert(store) <= 0) return 0;
              grpc::ConnectionState state;
              if (X509* leaf = X509_STORE_CTX_get0_cert(store); leaf != nullptr) {
                state.has_peer_certificate = true;
                state.dns_names = DNSNames(leaf);
              }
              if (Error err = tls.verify_connection(state)) {
                // Kept so that Finished can report this reason rather than libcurl's general
                // handshake error.
                call->verify_error = err;
                X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
                return 0;
              }
              return 1;
            },
            arg);
        return CURLE_OK;
      };
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, ctx_fn);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, c);
    }
  }
  t.ResetResponse();
  const uint64_t generation = t.generation() + 1;
  // Registered before Start, because once the transfer runs Finished may free c at any moment;
  // nothing after Start may use c or t.
  c->cancel.emplace(c->ctx, [this, c, generation] { client_->Cancel(&c->t, generation); });
  call.release();
  client_->Start(&t, [this, c] { Finished(c); });
}

void SnappyUnaryConn::Finished(Call* raw) {
  std::unique_ptr<Call> c(raw);
  http::Transfer& t = c->t;
  CURL* easy = t.easy();
  const CURLcode rc = t.code;
  const long status = t.status;
  const std::string transport_message = t.error_message();
  long http_version = 0;
  std::optional<std::string> grpc_status;
  std::optional<std::string> grpc_message;
  std::optional<std::string> grpc_encoding;
  if (easy != nullptr) {
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &http_version);
    grpc_status = ResponseHeader(easy, "grpc-status");
    grpc_message = ResponseHeader(easy, "grpc-message");
    grpc_encoding = ResponseHeader(easy, "grpc-encoding");
    // Nothing of this call may stay in the kept handle.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, nullptr);
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, nullptr);
  }
  client_->Release(t);
  // Must go before the Call does, as the registered lambda holds its address.
  c->cancel.reset();

  Result<std::string> out = Fail(Error());
  if (rc != CURLE_OK) {
    // Tested first, so that a time-out or refused certificate on the same transfer does not hide
    // that it was canceled.
    if (t.canceled || rc == CURLE_ABORTED_BY_CALLBACK) {
      out = Fail(core::ErrCanceled());
    } else if (rc == CURLE_OPERATION_TIMEDOUT && c->ctx_bound) {
      // The context's own error, not a gRPC status; without a deadline from ctx a time-out ends as
      // UNAVAILABLE.
      out = Fail(core::ErrDeadlineExceeded());
    } else if (c->verify_error) {
      out = Fail(
          CodeError(::grpc::StatusCode::UNAVAILABLE, fmt::format("connection error: {}", c->verify_error.Message())));
    } else {
      out = Fail(
          CodeError(::grpc::StatusCode::UNAVAILABLE,
                    fmt::format("connection error: {}",
                                !transport_message.empty() ? transport_message : std::string(curl_easy_strerror(rc)))));
    }
  } else if (http_version != CURL_HTTP_VERSION_2_0) {
    out = Fail(CodeError(::grpc::StatusCode::UNAVAILABLE, "connection error: the server does not speak HTTP/2"));
  } else if (grpc_status) {
    int code = -1;
    // The whole text must be a number from 0 to 16: "7" gives PERMISSION_DENIED, while "7x", "17"
    // and an empty value are reported as UNKNOWN.
    auto [p, ec] = std::from_chars(grpc_status->data(), grpc_status->data() + grpc_status->size(), code);
    if (ec != std::errc() || p != grpc_status->data() + grpc_status->size() || code < 0 || code > 16) {
      out = Fail(CodeError(::grpc::StatusCode::UNKNOWN, fmt::format("grpc: invalid grpc-status \"{}\"", *grpc_status)));
    } else if (code != 0) {
      out = Fail(CodeError(static_cast<::grpc::StatusCode>(code), DecodeGRPCMessage(grpc_message.value_or(""))));
    } else if (status != 200) {
      out = Fail(CodeError(static_cast<::grpc::StatusCode>(CodeFromHTTPStatus(status)),
                           fmt::format("unexpected HTTP status code received from server: {}", status)));
    } else if (c->consumer->truncated()) {
      out = Fail(CodeError(::grpc::StatusCode::RESOURCE_EXHAUSTED,
                           fmt::format("grpc: received message larger than max ({} bytes)", kMaxResponseMessageSize)));
    } else {
      out = ReadResponseMessage(c->response, grpc_encoding.value_or(""), kMaxResponseMessageSize);
    }
  } else if (status != 200) {
    out = Fail(CodeError(static_cast<::grpc::StatusCode>(CodeFromHTTPStatus(status)),
                         fmt::format("unexpected HTTP status code received from server: {}", status)));
  } else {
    // A 200 without grpc-status is an error even when a full message arrived, since only
    // grpc-status tells that the call succeeded.
    out = Fail(CodeError(::grpc::StatusCode::INTERNAL, "server closed the stream without sending trailers"));
  }

  // Moved out so that the Call, with its transfer and buffers, is gone before the callback runs; t
  // refers into the Call and is dead after the reset.
  Done done = std::move(c->done);
  t.consumer = nullptr;
  c.reset();
  std::move(done)(std::move(out));
  // Lowered last: the destructor may go on once the lock is let go, so nothing of this object may
  // be used after this point.
  absl::MutexLock lock(&mu_);
  --in_flight_;
}

}  // namespace quorv::delivery::clients::gateway
