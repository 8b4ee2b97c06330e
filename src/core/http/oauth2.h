#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/context.h"
#include "core/http/client.h"
#include "core/http/jwt.h"

// OAuth 2 tokens for the requests of one HTTP client, by the client-credentials grant or the JWT-bearer grant: a
// token comes from the token endpoint on the process's HTTP client, without a thread waiting for it, and is reused
// until shortly before it expires.
namespace quorv::http {

inline constexpr std::string_view kClientCredentialsGrant = "client_credentials";
inline constexpr std::string_view kJWTBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";

struct OAuth2Options {
  // kClientCredentialsGrant (also when empty) or kJWTBearerGrant.
  std::string grant_type;
  std::string client_id;
  std::string client_secret;
  std::string client_secret_file;  // when set, read at every request instead of client_secret
  // The JWT-bearer grant: the assertion is a JWT signed with this PEM RSA key, or with the key read from the file at
  // every request (a changed key fetches a new token, as a changed secret does).
  std::string client_certificate_key;
  std::string client_certificate_key_file;
  JWTAlgorithm signature_algorithm = JWTAlgorithm::kRS256;
  std::string iss;       // the "iss" claim, left out when empty
  std::string audience;  // the "aud" claim; token_url when empty
  // Further claims of the assertion; they may replace the ones the source writes (iss, aud, iat, exp, scope).
  nlohmann::json claims = nlohmann::json::object();
  std::vector<std::string> scopes;
  std::string token_url;
  std::map<std::string, std::string> endpoint_params;
  std::string user_agent;  // of the token request
  // The name the token request's TLS handshake sends and checks, when it is not token_url's host; the connection
  // and the Host header keep that host.
  std::string server_name;
  // Sets the token request's transport (TLS, proxy) on a handle that was just reset.
  std::function<void(CURL*)> configure_transport;
  std::function<std::chrono::steady_clock::time_point()> now;  // the steady clock when empty
  // The clock of the assertion's iat and exp; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> wall_now;
};

// An assertion lives this long after it was issued.
inline constexpr std::chrono::hours kJWTAssertionLifetime{1};

// How the client authenticates itself to the token endpoint.
enum class OAuth2AuthStyle { kUnknown, kInHeader, kInParams };

class OAuth2TokenSource : public std::enable_shared_from_this<OAuth2TokenSource> {
 public:
  // The value of the Authorization header ("Bearer <token>"), or why there is none.
  using Callback = std::function<void(Result<std::string>)>;

  // A token is reused until this long before it expires.
  static constexpr std::chrono::seconds kExpiryDelta{10};

  // client must outlive the source's fetches (its destructor ends them).
  static std::shared_ptr<OAuth2TokenSource> New(Client* client, OAuth2Options options);

  // Calls done with the header value: at once while the token is good, else once a fetch has ended, on the client's
  // thread (never block in done). Calls that come while a fetch runs wait for that one: one fetch at a time. The
  // fetch gives up at deadline and when ctx is cancelled. Safe from any thread.
  void Token(const core::Context& ctx, std::chrono::steady_clock::time_point deadline, Callback done);

  // Token fetches started, retries with the credentials in the form included (for tests).
  uint64_t requests() const;
  OAuth2AuthStyle auth_style() const;

 private:
  struct Cached {
    std::string header;
    std::optional<std::chrono::steady_clock::time_point> expiry;
  };

  OAuth2TokenSource(Client* client, OAuth2Options options);
  std::chrono::steady_clock::time_point Now() const;
  // Starts one token request with the given style; the fetch's fields are the fetcher's alone while fetching_.
  void StartFetch(OAuth2AuthStyle style, bool probe);
  void OnFetched(OAuth2AuthStyle style, bool probe);
  Result<Cached> ParseAnswer() const;
  bool jwt_bearer() const { return options_.grant_type == kJWTBearerGrant; }
  // The signed assertion of a JWT-bearer fetch, with the key given.
  Result<std::string> Assertion(const std::string& key_pem) const;
  // Ends a fetch that could not start: every waiter gets err.
  void FailFetch(const Error& err);

  Client* client_;
  const OAuth2Options options_;
  const uint64_t user_id_;
  Error form_error_;         // the form cannot be built (a clashing endpoint parameter)
  std::string base_form_;    // grant type, scope and endpoint parameters, encoded
  std::string request_url_;  // token_url, or its route by the server name
  std::string host_line_;    // the Host header of that route
  std::string connect_to_;

  mutable absl::Mutex mu_;
  std::optional<Cached> token_ ABSL_GUARDED_BY(mu_);
  // The secret (for the JWT-bearer grant: the key) token_ was fetched with.
  std::string secret_ ABSL_GUARDED_BY(mu_);
  OAuth2AuthStyle style_ ABSL_GUARDED_BY(mu_) = OAuth2AuthStyle::kUnknown;
  bool fetching_ ABSL_GUARDED_BY(mu_) = false;
  // Bounded by the callers of one HTTP client: each waits for one token at a time.
  std::vector<Callback> waiters_ ABSL_GUARDED_BY(mu_);
  uint64_t requests_ ABSL_GUARDED_BY(mu_) = 0;

  // The fetch in flight.
  Transfer transfer_;
  std::string body_;
  StringConsumer consumer_{&body_, 1 << 20};
  std::string fetch_secret_;
  std::string assertion_;
  std::string form_;
  core::Context fetch_ctx_;
  uint64_t cancel_id_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

// Form encoding as in a URL query: unreserved bytes as they are, a blank as '+', the rest as %XX.
std::string QueryEscape(std::string_view s);

}  // namespace quorv::http
