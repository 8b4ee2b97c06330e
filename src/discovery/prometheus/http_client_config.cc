/*
 * Checks the HTTP client settings of a scrape configuration and brings them into the form used
 * afterwards. Proxy URLs and TLS versions are checked while parsing; the other rules, mostly about
 * options that exclude or require each other, run in the Validate methods, where
 * HTTPClientConfig's calls those of its parts and the first broken rule is returned. That method
 * also rewrites: a bearer token becomes an authorization entry, so later readers have one place to
 * look. SetDirectory resolves relative file names. Files named here are not opened.
 */
#include "discovery/prometheus/http_client_config.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/strconv/quote.h"
#include "core/http/jwt.h"
#include "core/http/oauth2.h"
#include "delivery/promremote/client.h"

namespace quorv::discovery::prometheus {
namespace {

// The order matters: TLSVersion::Minor computes its result from the index, so the versions must
// stay ascending and without gaps.
constexpr std::array<std::string_view, 4> kTLSVersions = {"TLS10", "TLS11", "TLS12", "TLS13"};

// The casts to unsigned char are needed because isspace is undefined for negative values, which
// bytes from 0x80 up can have as plain char.
std::string Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Counts how many alternatives are set; the callers pass one flag for each way of giving the same
// value and refuse a result above 1.
int Count(std::initializer_list<bool> set) { return int(std::count(set.begin(), set.end(), true)); }

// A key naming a secret of a secret manager: none is available here, so a set one is refused by name.
Result<void> RefuseRefs(std::initializer_list<std::pair<std::string_view, const std::string&>> refs,
                        std::string_view where) {
  // The first reference set, in the caller's order, is the one reported.
  for (const auto& [key, value] : refs) {
    if (!value.empty()) {
      return Fail(errors::Errorf("{} {} cannot be used: no secret manager is available to resolve it", where, key));
    }
  }
  return {};
}

// Headers the client sets itself, or that would break authentication, framing or the protocols it speaks.
constexpr std::array<std::string_view, 18> kReservedHeaders = {
    "Authorization",
    "Host",
    "Content-Encoding",
    "Content-Length",
    "Content-Type",
    "User-Agent",
    "Connection",
    "Keep-Alive",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Www-Authenticate",
    "Accept-Encoding",
    "X-Prometheus-Remote-Write-Version",
    "X-Prometheus-Remote-Read-Version",
    "X-Prometheus-Scrape-Timeout-Seconds",
    "X-Amz-Date",
    "X-Amz-Security-Token",
    "X-Amz-Content-Sha256",
};

}  // namespace

// Checks only the shape of the URL and keeps the text as written. An empty text succeeds and gives
// the empty URL, which ProxyConfig::Validate reads as no proxy.
Result<ProxyURL> ProxyURL::Parse(std::string_view text) {
  ProxyURL u;
  if (text.empty()) return u;
  auto bad = [&](std::string_view why) {
    return Fail(errors::Errorf("invalid proxy_url {}: {}", strconv::Quote(text), why));
  };
  // The unsigned type keeps bytes from 0x80 up out of this test; as negative chars they would
  // compare below the space and be refused.
  for (unsigned char c : text) {
    if (c <= ' ' || c == 0x7f) return bad("contains white space or a control character");
  }
  const size_t sep = text.find("://");
  // A separator at position 0, as in "://host", means the scheme is empty.
  if (sep == std::string_view::npos || sep == 0) return bad("want scheme://host[:port]");
  for (size_t i = 0; i < sep; ++i) {
    // Letters may stand anywhere, digits and "+-." only after the first character: "socks5"
    // passes, "5socks" does not.
    const char c = text[i];
    const bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
                    (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return bad("invalid scheme");
  }
  std::string_view rest = text.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' ends the user information, so "u:p@q@proxy:3128" leaves "proxy:3128" for the host
  // checks.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty() || authority.front() == ':') return bad("missing host");
  // An IPv6 address stands in brackets because it has colons of its own. After the closing one
  // only a port may follow: "[::1]:3128" passes, "[::1]x" is refused.
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return bad("missing ']' in host");
    if (close + 1 < authority.size() && authority[close + 1] != ':') return bad("unexpected text after ']' in host");
  }
  u.url_ = std::string(text);
  return u;
}

std::string ProxyURL::String() const {
  const size_t sep = url_.find("://");
  if (sep == std::string::npos) return url_;
  const size_t start = sep + 3;
  // Without a path, query or fragment the search gives npos, and min turns that into the length.
  // The search for '@' starts before this end, so one in the path is not taken for the end of the
  // user information.
  const size_t end = std::min(url_.find_first_of("/?#", start), url_.size());
  const size_t at = url_.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return url_;
  const size_t colon = url_.find(':', start);
  if (colon == std::string::npos || colon > at) return url_;
  return url_.substr(0, colon + 1) + "xxxxx" + url_.substr(at);
}

// Empty text means no version is set and is no error. Words must match exactly, so "tls12" is
// refused.
Result<TLSVersion> TLSVersion::Parse(std::string_view text) {
  TLSVersion v;
  if (text.empty()) return v;
  if (std::find(kTLSVersions.begin(), kTLSVersions.end(), text) == kTLSVersions.end()) {
    return Fail(errors::Errorf("unknown TLS version: {}", text));
  }
  v.word_ = std::string(text);
  return v;
}

// "TLS12" has index 2 and gives 12; an unset version gives 0, which callers must test before
// comparing.
int TLSVersion::Minor() const {
  for (size_t i = 0; i < kTLSVersions.size(); ++i) {
    if (kTLSVersions[i] == word_) return 10 + int(i);
  }
  return 0;
}

Result<void> TLSConfig::Validate(std::string_view where) const {
  if (Count({!ca.empty(), !ca_file.empty(), !ca_ref.empty()}) > 1) {
    return Fail(errors::New("at most one of ca, ca_file & ca_ref must be configured"));
  }
  if (Count({!cert.empty(), !cert_file.empty(), !cert_ref.empty()}) > 1) {
    return Fail(errors::New("at most one of cert, cert_file & cert_ref must be configured"));
  }
  if (Count({!key.empty(), !key_file.empty(), !key_ref.empty()}) > 1) {
    return Fail(errors::New("at most one of key and key_file must be configured"));
  }
  // A certificate and its key may come in different forms, such as an inline certificate with a
  // key file, but one without the other is refused.
  const bool client_cert = !cert.empty() || !cert_file.empty() || !cert_ref.empty();
  const bool client_key = !key.empty() || !key_file.empty() || !key_ref.empty();
  if (client_cert && !client_key) {
    return Fail(
        errors::New("exactly one of key or key_file must be configured when a client certificate is configured"));
  }
  if (client_key && !client_cert) {
    return Fail(errors::New("exactly one of cert or cert_file must be configured when a client key is configured"));
  }
  // Both bounds must be set for the comparison, or an unset maximum, 0, would lie below every
  // minimum. TLS13 with a maximum of TLS12 compares 12 < 13 and fails; equal bounds pass.
  if (min_version.Minor() != 0 && max_version.Minor() != 0 && max_version.Minor() < min_version.Minor()) {
    return Fail(errors::New(
        "tls_config.max_version must be greater than or equal to tls_config.min_version if both are specified"));
  }
  // References take part in the counts above and are refused only here, so a conflict between two
  // forms is reported first. The name in where is used for this message alone.
  return RefuseRefs({{"ca_ref", ca_ref}, {"cert_ref", cert_ref}, {"key_ref", key_ref}}, where);
}

void TLSConfig::SetDirectory(std::string_view dir) {
  ca_file = JoinDir(dir, ca_file);
  cert_file = JoinDir(dir, cert_file);
  key_file = JoinDir(dir, key_file);
}

// What passes is no proxy at all, a proxy_url with optional no_proxy and connect headers, or
// proxy_from_environment with optional connect headers.
Result<void> ProxyConfig::Validate() const {
  if (!proxy_connect_header.empty() && !proxy_from_environment && proxy_url.empty()) {
    return Fail(errors::New(
        "if proxy_connect_header is configured, proxy_url or proxy_from_environment must also be configured"));
  }
  if (proxy_from_environment && !proxy_url.empty()) {
    return Fail(errors::New("if proxy_from_environment is configured, proxy_url must not be configured"));
  }
  if (proxy_from_environment && !no_proxy.empty()) {
    return Fail(errors::New("if proxy_from_environment is configured, no_proxy must not be configured"));
  }
  if (!no_proxy.empty() && proxy_url.empty()) {
    return Fail(errors::New("if no_proxy is configured, proxy_url must also be configured"));
  }
  return {};
}

// An empty grant_type is not the JWT grant, so OAuth2::Validate holds it to the client-credentials
// rules.
bool OAuth2::JWTBearer() const { return grant_type == http::kJWTBearerGrant; }

Result<void> OAuth2::Validate() const {
  if (client_id.empty()) return Fail(errors::New("oauth2 client_id must be configured"));
  if (!grant_type.empty() && grant_type != http::kClientCredentialsGrant && !JWTBearer()) {
    return Fail(errors::Errorf("unknown oauth2 grant_type {}, must be {} or {}", strconv::Quote(grant_type),
                               http::kClientCredentialsGrant, http::kJWTBearerGrant));
  }
  // The number of secrets is judged only for the client-credentials grant and the number of keys
  // only for the JWT grant. A client_secret_ref is refused at the end for either.
  const int secrets = Count({!client_secret.empty(), !client_secret_file.empty(), !client_secret_ref.empty()});
  const int keys = Count({!client_certificate_key.empty(), !client_certificate_key_file.empty()});
  // Prometheus 3 would send an empty secret; 2.x, and so promtool of that line, refuses a grant without one.
  if (!JWTBearer() && secrets == 0) {
    return Fail(errors::New("either oauth2 client_secret or client_secret_file must be configured"));
  }
  if (token_url.empty()) return Fail(errors::New("oauth2 token_url must be configured"));
  if (JWTBearer()) {
    if (keys > 1) {
      return Fail(errors::Errorf(
          "at most one of oauth2 client_certificate_key & client_certificate_key_file must be configured using "
          "grant-type={}",
          http::kJWTBearerGrant));
    }
    if (keys == 0) {
      return Fail(errors::Errorf(
          "oauth2 client_certificate_key or client_certificate_key_file must be configured using grant-type={}",
          http::kJWTBearerGrant));
    }
    // An empty algorithm passes; a name that is given must be one the JWT code can parse.
    if (!signature_algorithm.empty() && !http::ParseJWTAlgorithm(signature_algorithm)) {
      return Fail(errors::Errorf("unknown oauth2 signature_algorithm {}, must be RS256, RS384 or RS512",
                                 strconv::Quote(signature_algorithm)));
    }
    // An inline key is at hand and can be checked now; a key file is not read during validation,
    // so its contents are not covered by a successful result.
    if (!client_certificate_key.empty()) {
      if (auto ok = http::CheckJWTKey(client_certificate_key.Reveal()); !ok) {
        return Fail(errors::WithMessage(ok.error(), "oauth2 client_certificate_key"));
      }
    }
  } else if (secrets > 1) {
    return Fail(errors::New(
        "at most one of oauth2 client_secret, client_secret_file & client_secret_ref must be configured using "
        "grant-type=client_credentials"));
  }
  if (auto ok = proxy.Validate(); !ok) return ok;
  // The token request builds a TLS client of its own, which a certificate without its key cannot make.
  if (auto ok = tls_config.Validate("oauth2 tls_config"); !ok) return ok;
  return RefuseRefs({{"client_secret_ref", client_secret_ref}}, "oauth2");
}

// Not const, because it normalises the authorization type and moves the bearer token. Run it
// before reading authorization, or a configuration that sets only bearer_token seems to have none.
Result<void> HTTPClientConfig::Validate() {
  for (const auto& [name, header] : http_headers) {
    // The reserved list holds canonical spellings, so the name is put into that form before the
    // exact comparison.
    const std::string canonical = delivery::promremote::CanonicalHeaderKey(name);
    if (std::find(kReservedHeaders.begin(), kReservedHeaders.end(), canonical) != kReservedHeaders.end()) {
      return Fail(errors::Errorf("setting header {} is not allowed", strconv::Quote(canonical)));
    }
  }
  const bool bearer = !bearer_token.empty() || !bearer_token_file.empty();
  if (!bearer_token.empty() && !bearer_token_file.empty()) {
    return Fail(errors::New("at most one of bearer_token & bearer_token_file must be configured"));
  }
  // Authorization is left out here; its conflicts with these methods are tested in its own branch
  // below.
  if ((basic_auth || oauth2) && bearer) {
    return Fail(errors::New("at most one of basic_auth, oauth2, bearer_token & bearer_token_file must be configured"));
  }
  if (basic_auth && Count({!basic_auth->username.empty(), !basic_auth->username_file.empty(),
                           !basic_auth->username_ref.empty()}) > 1) {
    return Fail(errors::New("at most one of basic_auth username, username_file & username_ref must be configured"));
  }
  if (basic_auth && Count({!basic_auth->password.empty(), !basic_auth->password_file.empty(),
                           !basic_auth->password_ref.empty()}) > 1) {
    return Fail(errors::New("at most one of basic_auth password, password_file & password_ref must be configured"));
  }
  if (authorization) {
    if (bearer) return Fail(errors::New("authorization is not compatible with bearer_token & bearer_token_file"));
    if (Count({!authorization->credentials.empty(), !authorization->credentials_file.empty(),
               !authorization->credentials_ref.empty()}) > 1) {
      return Fail(errors::New("at most one of authorization credentials & credentials_file must be configured"));
    }
    // Trimming comes before the default, so a type of blanks alone also becomes "Bearer".
    // Otherwise the type keeps its letter case, and Lower serves only the comparison with "basic".
    authorization->type = Trim(authorization->type);
    if (authorization->type.empty()) authorization->type = "Bearer";
    if (Lower(authorization->type) == "basic") {
      return Fail(errors::New("authorization type cannot be set to \"basic\", use \"basic_auth\" instead"));
    }
    if (basic_auth || oauth2) {
      return Fail(errors::New("at most one of basic_auth, oauth2 & authorization must be configured"));
    }
  } else if (bearer) {
    authorization = Authorization{.type = "Bearer", .credentials = bearer_token, .credentials_file = bearer_token_file};
    // The old fields must be emptied: a second Validate would otherwise find both authorization
    // and a bearer token and refuse what the first run accepted.
    bearer_token = config::Secret();
    bearer_token_file.clear();
  }
  if (oauth2) {
    // Reached with both set only when there is no authorization; the branch above has already
    // refused the other combinations.
    if (basic_auth) return Fail(errors::New("at most one of basic_auth, oauth2 & authorization must be configured"));
    if (auto ok = oauth2->Validate(); !ok) return ok;
  }
  if (auto ok = proxy.Validate(); !ok) return ok;
  if (auto ok = tls_config.Validate(); !ok) return ok;
  if (basic_auth) {
    if (auto ok = RefuseRefs({{"username_ref", basic_auth->username_ref}, {"password_ref", basic_auth->password_ref}},
                             "basic_auth");
        !ok) {
      return ok;
    }
  }
  // An entry made from a bearer token has no credentials_ref and passes here.
  if (authorization) return RefuseRefs({{"credentials_ref", authorization->credentials_ref}}, "authorization");
  return {};
}

// An empty path stays empty. Joined, an unset file option would become the directory's name and
// count as set in the Validate methods. "/etc/q" and "token" give "/etc/q/token"; a slash already
// ending the directory is not doubled. With a relative directory a second call would prefix it
// again.
std::string JoinDir(std::string_view dir, std::string_view path) {
  if (dir.empty() || path.empty() || path.front() == '/') return std::string(path);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += path;
  return out;
}

void HTTPClientConfig::SetDirectory(std::string_view dir) {
  if (basic_auth) {
    basic_auth->username_file = JoinDir(dir, basic_auth->username_file);
    basic_auth->password_file = JoinDir(dir, basic_auth->password_file);
  }
  if (authorization) authorization->credentials_file = JoinDir(dir, authorization->credentials_file);
  if (oauth2) {
    oauth2->client_secret_file = JoinDir(dir, oauth2->client_secret_file);
    oauth2->client_certificate_key_file = JoinDir(dir, oauth2->client_certificate_key_file);
    oauth2->tls_config.SetDirectory(dir);
  }
  // Needed when this runs before Validate, while the name is still in this field. After Validate
  // it is empty here, and the authorization branch above has joined the moved name.
  bearer_token_file = JoinDir(dir, bearer_token_file);
  tls_config.SetDirectory(dir);
  for (auto& [name, header] : http_headers) {
    for (auto& f : header.files) f = JoinDir(dir, f);
  }
}

}  // namespace quorv::discovery::prometheus
