#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/config/secret.h"

// How a job's scrape client reaches its targets: authentication, TLS, proxy and redirects. Filled by discovery
// from a Prometheus `scrape_configs` entry or from the collector's own job options.
namespace quorv::scrape {

using config::Secret;

struct BasicAuth {
  std::string username;
  std::string username_file;
  Secret password;
  std::string password_file;

  bool operator==(const BasicAuth&) const = default;
};

// An "Authorization: <type> <credentials>" header; the type defaults to Bearer.
struct Authorization {
  std::string type;
  Secret credentials;
  std::string credentials_file;

  bool operator==(const Authorization&) const = default;
};

struct TLSConfig {
  std::string ca;  // PEM text
  std::string ca_file;
  std::string cert;  // PEM text
  std::string cert_file;
  Secret key;  // PEM text
  std::string key_file;
  std::string server_name;
  bool insecure_skip_verify = false;
  std::string min_version;  // "TLS10" .. "TLS13", empty for the library's default
  std::string max_version;  // likewise

  bool operator==(const TLSConfig&) const = default;
};

// How requests reach their server: a fixed proxy, the proxy of the environment, or none.
struct ProxyConfig {
  std::string proxy_url;
  std::string no_proxy;  // comma-separated hosts, domains, IPs and CIDRs that bypass proxy_url
  // HTTP_PROXY, HTTPS_PROXY and NO_PROXY (either case), read once when the client is built.
  bool proxy_from_environment = false;
  // Headers sent on the CONNECT of a tunnel through the proxy, each with its values in order.
  std::map<std::string, std::vector<Secret>> proxy_connect_header;

  bool operator==(const ProxyConfig&) const = default;
};

// An OAuth 2 grant: the token comes from token_url and is reused until shortly before it expires.
struct OAuth2 {
  // "client_credentials" (also when empty), or "urn:ietf:params:oauth:grant-type:jwt-bearer", which asserts the
  // client with a JWT signed by client_certificate_key (or client_certificate_key_file, read on every request).
  std::string grant_type;
  std::string client_id;
  Secret client_secret;
  std::string client_secret_file;  // read on every request; a changed secret fetches a new token
  Secret client_certificate_key;   // PEM RSA private key
  std::string client_certificate_key_file;
  std::string signature_algorithm;  // "RS256" (also when empty), "RS384" or "RS512"
  std::string iss;
  std::string audience;
  std::map<std::string, nlohmann::json> claims;  // further claims of the assertion
  std::vector<std::string> scopes;
  std::string token_url;
  std::map<std::string, std::string> endpoint_params;
  // The token request's own transport.
  TLSConfig tls_config;
  ProxyConfig proxy;

  bool operator==(const OAuth2&) const = default;
};

// One extra request header: its values, then its secrets, then each file's trimmed content (read per request).
struct Header {
  std::vector<std::string> values;
  std::vector<Secret> secrets;
  std::vector<std::string> files;

  bool operator==(const Header&) const = default;
};

struct HTTPClientConfig {
  std::optional<BasicAuth> basic_auth;
  std::optional<Authorization> authorization;
  std::optional<OAuth2> oauth2;
  Secret bearer_token;
  std::string bearer_token_file;
  TLSConfig tls_config;
  ProxyConfig proxy;
  bool follow_redirects = true;
  bool enable_http2 = true;  // read but not used: scrapes always speak HTTP/1.1
  // Extra request headers by name.
  std::map<std::string, Header> http_headers;

  // Whether any way of authenticating is configured.
  bool HasAuthentication() const {
    return basic_auth.has_value() || authorization.has_value() || oauth2.has_value() || !bearer_token.empty() ||
           !bearer_token_file.empty();
  }

  bool operator==(const HTTPClientConfig&) const = default;
};

}  // namespace quorv::scrape
