#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The *_ref keys name a secret in a secret manager that the program embedding the client supplies; this collector
// has none, so they are decoded, take part in the one-source checks, and are then refused.
struct BasicAuth {
  // As Go's decoder names it.
  static constexpr std::string_view kGoTypeName = "config.plain";

  std::string username;
  std::string username_file;
  std::string username_ref;
  config::Secret password;
  std::string password_file;
  std::string password_ref;

  bool operator==(const BasicAuth&) const = default;
};

template <class V>
void Describe(V& v, BasicAuth& c) {
  v("username", c.username);
  v("username_file", c.username_file);
  v("username_ref", c.username_ref);
  v("password", c.password);
  v("password_file", c.password_file);
  v("password_ref", c.password_ref);
}

// Sent as "Authorization: <type> <credentials>", the credentials read from credentials_file on every request when
// that is set.
struct Authorization {
  static constexpr std::string_view kGoTypeName = "config.Authorization";
  std::string type;
  config::Secret credentials;
  std::string credentials_file;
  std::string credentials_ref;

  bool operator==(const Authorization&) const = default;
};

template <class V>
void Describe(V& v, Authorization& c) {
  v("type", c.type);
  v("credentials", c.credentials);
  v("credentials_file", c.credentials_file);
  v("credentials_ref", c.credentials_ref);
}

struct TLSConfig {
  // As Go's decoder names it.
  static constexpr std::string_view kGoTypeName = "config.plain";

  std::string ca;  // PEM text
  std::string ca_file;
  std::string cert;  // PEM text
  std::string cert_file;
  config::Secret key;  // PEM text
  std::string key_file;
  std::string ca_ref;
  std::string cert_ref;
  std::string key_ref;
  std::string server_name;
  bool insecure_skip_verify = false;
  TLSVersion min_version;
  TLSVersion max_version;

  // One source at most for the CA, the certificate and the key; a client certificate needs its key and the other
  // way round; max_version must not be below min_version; then a *_ref is refused, named as where says.
  Result<void> Validate(std::string_view where = "tls_config") const;
  void SetDirectory(std::string_view dir);

  bool operator==(const TLSConfig&) const = default;
};

template <class V>
void Describe(V& v, TLSConfig& c) {
  v("ca", c.ca);
  v("ca_file", c.ca_file);
  v("cert", c.cert);
  v("cert_file", c.cert_file);
  v("key", c.key);
  v("key_file", c.key_file);
  v("ca_ref", c.ca_ref);
  v("cert_ref", c.cert_ref);
  v("key_ref", c.key_ref);
  v("server_name", c.server_name);
  v("insecure_skip_verify", c.insecure_skip_verify);
  v("min_version", c.min_version);
  v("max_version", c.max_version);
}

// How requests reach their server; its keys sit directly in the record that holds it (a job, oauth2).
struct ProxyConfig {
  ProxyURL proxy_url;
  std::string no_proxy;  // comma-separated hosts, domains, IPs and CIDRs that bypass proxy_url
  bool proxy_from_environment = false;
  std::map<std::string, std::vector<config::Secret>> proxy_connect_header;

  // "if proxy_connect_header is configured, proxy_url or proxy_from_environment must also be configured", then
  // proxy_from_environment with proxy_url or with no_proxy, then no_proxy without proxy_url.
  Result<void> Validate() const;

  bool operator==(const ProxyConfig&) const = default;
};

template <class V>
void DescribeInline(V& v, ProxyConfig& c) {
  v("proxy_url", c.proxy_url);
  v("no_proxy", c.no_proxy);
  v("proxy_from_environment", c.proxy_from_environment);
  v("proxy_connect_header", c.proxy_connect_header);
}

// The client-credentials grant, or the JWT-bearer grant (grant_type
// "urn:ietf:params:oauth:grant-type:jwt-bearer"), whose assertion is signed with client_certificate_key.
struct OAuth2 {
  static constexpr std::string_view kGoTypeName = "config.OAuth2";
  std::string grant_type;  // empty: client_credentials
  std::string client_id;
  config::Secret client_secret;
  std::string client_secret_file;
  std::string client_secret_ref;
  config::Secret client_certificate_key;  // PEM RSA private key
  std::string client_certificate_key_file;
  std::string signature_algorithm;  // RS256 (also when empty), RS384, RS512
  std::string iss;
  std::string audience;
  std::map<std::string, nlohmann::json> claims;
  std::vector<std::string> scopes;
  std::string token_url;
  std::map<std::string, std::string> endpoint_params;
  TLSConfig tls_config;  // the token request's own transport
  ProxyConfig proxy;     // likewise

  // client_id, the grant type, the grant's credentials (a secret for client credentials, a key and a known
  // signature algorithm for the JWT-bearer grant; one source each), token_url, then the proxy and TLS checks.
  Result<void> Validate() const;
  bool JWTBearer() const;

  bool operator==(const OAuth2&) const = default;
};

template <class V>
void Describe(V& v, OAuth2& c) {
  v("grant_type", c.grant_type);
  v("client_id", c.client_id);
  v("client_secret", c.client_secret);
  v("client_secret_file", c.client_secret_file);
  v("client_secret_ref", c.client_secret_ref);
  v("client_certificate_key", c.client_certificate_key);
  v("client_certificate_key_file", c.client_certificate_key_file);
  v("signature_algorithm", c.signature_algorithm);
  v("iss", c.iss);
  v("audience", c.audience);
  v("claims", c.claims);
  v("scopes", c.scopes);
  v("token_url", c.token_url);
  v("endpoint_params", c.endpoint_params);
  v("tls_config", c.tls_config);
  DescribeInline(v, c.proxy);
}

// One extra request header: its values, then its secrets, then each file's trimmed content.
struct Header {
  static constexpr std::string_view kGoTypeName = "config.Header";
  std::vector<std::string> values;
  std::vector<config::Secret> secrets;
  std::vector<std::string> files;

  bool operator==(const Header&) const = default;
};

template <class V>
void Describe(V& v, Header& c) {
  v("values", c.values);
  v("secrets", c.secrets);
  v("files", c.files);
}

// The HTTP client settings of a scrape job; their keys sit directly in the job.
struct HTTPClientConfig {
  std::optional<BasicAuth> basic_auth;
  std::optional<Authorization> authorization;
  std::optional<OAuth2> oauth2;
  config::Secret bearer_token;    // legacy: moved into authorization by Validate
  std::string bearer_token_file;  // legacy: moved into authorization by Validate
  TLSConfig tls_config;
  ProxyConfig proxy;
  bool follow_redirects = true;
  bool enable_http2 = true;
  std::map<std::string, Header> http_headers;

  // Checks the combinations Prometheus refuses, with its messages, in its order, and completes the settings: an
  // authorization type is trimmed and defaults to "Bearer"; bearer_token or bearer_token_file become an
  // authorization of type "Bearer".
  Result<void> Validate();
  // Joins every relative file name to dir.
  void SetDirectory(std::string_view dir);

  bool operator==(const HTTPClientConfig&) const = default;
};

template <class V>
void Describe(V& v, HTTPClientConfig& c) {
  v("basic_auth", c.basic_auth);
  v("authorization", c.authorization);
  v("oauth2", c.oauth2);
  v("bearer_token", c.bearer_token);
  v("bearer_token_file", c.bearer_token_file);
  v("tls_config", c.tls_config);
  DescribeInline(v, c.proxy);
  v("follow_redirects", c.follow_redirects);
  v("enable_http2", c.enable_http2);
  v("http_headers", c.http_headers);
}

// path joined to dir unless it is empty or absolute.
std::string JoinDir(std::string_view dir, std::string_view path);

}  // namespace quorv::discovery::prometheus
