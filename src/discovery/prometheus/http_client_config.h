#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/config/secret.h"

namespace quorv::discovery::prometheus {

// A proxy address, "scheme://host[:port]". Written out (debug pages, dumps) with any password replaced by
// "xxxxx", so that credentials in the address never show.
class ProxyURL {
 public:
  ProxyURL() = default;

  // Fails with "invalid proxy_url %q: ..." for a text that is not of the form above.
  static Result<ProxyURL> Parse(std::string_view text);
  std::string String() const;  // redacted

  const std::string& Value() const { return url_; }  // in clear, for the HTTP client
  bool empty() const { return url_.empty(); }
  bool operator==(const ProxyURL&) const = default;

 private:
  std::string url_;
};

// A TLS protocol version word: "TLS10", "TLS11", "TLS12" or "TLS13" (empty: the client's default).
class TLSVersion {
 public:
  TLSVersion() = default;
  // "unknown TLS version: %s" for any other word.
  static Result<TLSVersion> Parse(std::string_view text);
  std::string_view String() const { return word_; }
  // 10 .. 13, or 0 when unset.
  int Minor() const;
  bool operator==(const TLSVersion&) const = default;

 private:
  std::string word_;
};

struct BasicAuth {
  std::string username;
  std::string username_file;
  config::Secret password;
  std::string password_file;
};

template <class V>
void Describe(V& v, BasicAuth& c) {
  v("username", c.username);
  v("username_file", c.username_file);
  v("password", c.password);
  v("password_file", c.password_file);
}

// Sent as "Authorization: <type> <credentials>", the credentials read from credentials_file on every request when
// that is set.
struct Authorization {
  std::string type;
  config::Secret credentials;
  std::string credentials_file;
};

template <class V>
void Describe(V& v, Authorization& c) {
  v("type", c.type);
  v("credentials", c.credentials);
  v("credentials_file", c.credentials_file);
}

struct TLSConfig {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  std::string server_name;
  bool insecure_skip_verify = false;
  TLSVersion min_version;
  TLSVersion max_version;

  // A client certificate needs its key and the other way round; max_version must not be below min_version.
  Result<void> Validate() const;
};

template <class V>
void Describe(V& v, TLSConfig& c) {
  v("ca_file", c.ca_file);
  v("cert_file", c.cert_file);
  v("key_file", c.key_file);
  v("server_name", c.server_name);
  v("insecure_skip_verify", c.insecure_skip_verify);
  v("min_version", c.min_version);
  v("max_version", c.max_version);
}

// The HTTP client settings of a scrape job; their keys sit directly in the job.
struct HTTPClientConfig {
  std::optional<BasicAuth> basic_auth;
  std::optional<Authorization> authorization;
  config::Secret bearer_token;    // legacy: moved into authorization by Validate
  std::string bearer_token_file;  // legacy: moved into authorization by Validate
  TLSConfig tls_config;
  ProxyURL proxy_url;
  bool follow_redirects = true;
  bool enable_http2 = true;

  // Checks the combinations Prometheus refuses, with its messages, in its order, and completes the settings: an
  // authorization type is trimmed and defaults to "Bearer"; bearer_token or bearer_token_file become an
  // authorization of type "Bearer".
  Result<void> Validate();
  // Joins every relative file name to dir.
  void SetDirectory(std::string_view dir);
};

template <class V>
void Describe(V& v, HTTPClientConfig& c) {
  v("basic_auth", c.basic_auth);
  v("authorization", c.authorization);
  v("bearer_token", c.bearer_token);
  v("bearer_token_file", c.bearer_token_file);
  v("tls_config", c.tls_config);
  v("proxy_url", c.proxy_url);
  v("follow_redirects", c.follow_redirects);
  v("enable_http2", c.enable_http2);
}

// path joined to dir unless it is empty or absolute.
std::string JoinDir(std::string_view dir, std::string_view path);

}  // namespace quorv::discovery::prometheus
