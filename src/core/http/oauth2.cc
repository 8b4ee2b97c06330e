/*
 * Fetches, caches and hands out OAuth 2 Authorization header values. Token looks in the cache; on
 * a miss the first caller starts a fetch, and callers that come meanwhile queue in waiters_.
 * StartFetch posts the form through the client; when the exchange ends, OnFetched has ParseAnswer
 * read it, may start a second attempt, and answers the waiters. mu_ guards the cache, the queue
 * and the learned style, while the fields of the exchange itself have no lock and rely on
 * fetching_ admitting one fetch at a time.
 */
#include "core/http/oauth2.h"

#include <strings.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding/base64.h"
#include "base/strconv/quote.h"
#include "core/http/request.h"
#include "core/http/response.h"
#include "core/http/server_name_route.h"

namespace quorv::http {
namespace {

// Spelled out as ASCII ranges, so that the result does not depend on the locale as isalnum's does.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// The result is a view into the caller's bytes and lives no longer than they do. Input of nothing
// but blanks gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("unable to read file {}: open {}: {}", path, path, std::strerror(errno)));
  std::ostringstream ss;
  ss << in.rdbuf();
  // Trimming keeps an editor's final newline out of the secret. The view points into the temporary
  // string, so it is copied before the statement ends.
  return std::string(TrimSpace(ss.str()));
}

// "bearer" in any case and the empty type are sent as "Bearer", as are the other well-known types in their usual
// spelling.
std::string TokenType(std::string_view type) {
  // The length is compared first because strncasecmp alone would also match a longer type that
  // merely starts with "bearer".
  if (type.empty() || (type.size() == 6 && strncasecmp(type.data(), "bearer", 6) == 0)) return "Bearer";
  if (type.size() == 3 && strncasecmp(type.data(), "mac", 3) == 0) return "MAC";
  if (type.size() == 5 && strncasecmp(type.data(), "basic", 5) == 0) return "Basic";
  return std::string(type);
}

// The form fields of an answer in application/x-www-form-urlencoded; the first of a repeated field counts.
std::map<std::string, std::string> ParseForm(const std::string& body) {
  // Borrows the query parser of Request, since a form body has the syntax of a URL query.
  Request form;
  form.raw_query = body;
  std::map<std::string, std::string> out;
  for (auto& [k, v] : form.Query()) out.try_emplace(std::move(k), std::move(v));
  return out;
}

// Drops parameters and case: "Application/JSON; charset=utf-8" becomes "application/json". Without
// a ';' find gives npos and substr takes the whole string.
std::string MediaType(std::string_view content_type) {
  std::string out(TrimSpace(content_type.substr(0, content_type.find(';'))));
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// For example "500 Internal Server Error"; a status without a known text is the number alone.
std::string StatusLine(long status) {
  std::string out = std::to_string(status);
  if (auto text = StatusText(static_cast<int>(status)); !text.empty()) out.append(" ").append(text);
  return out;
}

// An error answer of the token endpoint: its error code and description when it gave them, else status and body.
Error RetrieveError(long status, const std::string& body, const std::string& code, const std::string& description,
                    const std::string& uri) {
  // Gives, for example, oauth2: "invalid_client" "client authentication failed". The HTTP status
  // and the body are left out once there is a code.
  if (!code.empty()) {
    std::string msg = "oauth2: " + strconv::Quote(code);
    if (!description.empty()) msg += " " + strconv::Quote(description);
    if (!uri.empty()) msg += " " + strconv::Quote(uri);
    return errors::Plain(std::move(msg));
  }
  return errors::Plain("oauth2: cannot fetch token: " + StatusLine(status) + "\nResponse: " + body);
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The bytes are taken as unsigned, so that c >> 4 stays within 0 to 15 as an index of kHex. '&'
  // is 0x26 and becomes "%26".
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// The constructor is private, which rules out make_shared. The source must be owned by a
// shared_ptr, because StartFetch calls shared_from_this.
std::shared_ptr<OAuth2TokenSource> OAuth2TokenSource::New(Client* client, OAuth2Options options) {
  return std::shared_ptr<OAuth2TokenSource>(new OAuth2TokenSource(client, std::move(options)));
}

// Works out what stays the same for all fetches: the encoded base form, the URL and the Host line.
// These fields are not written after construction, so they are read without the lock.
OAuth2TokenSource::OAuth2TokenSource(Client* client, OAuth2Options options)
    : client_(client), options_(std::move(options)), user_id_(Client::NextUserId()) {
  // Encoded in key order, as a URL query is.
  std::map<std::string, std::string> form{
      {"grant_type", std::string(jwt_bearer() ? kJWTBearerGrant : kClientCredentialsGrant)}};
  // Scopes are joined by blanks: {"read", "write all"} gives "read write all", sent as
  // "read+write+all".
  if (!options_.scopes.empty()) {
    std::string scope;
    for (const auto& s : options_.scopes) scope.append(scope.empty() ? "" : " ").append(s);
    form["scope"] = std::move(scope);
  }
  for (const auto& [k, v] : options_.endpoint_params) {
    // The grant type may be replaced, for servers that want another; nothing else the source sets.
    if ((form.contains(k) && k != "grant_type") || (jwt_bearer() && k == "assertion")) {
      // A constructor cannot return an error, so it is kept and Token reports it. The form built
      // so far is never sent, because Token returns before it starts a fetch.
      form_error_ = errors::Plain("oauth2: cannot overwrite parameter " + strconv::Quote(k));
      break;
    }
    form[k] = v;
  }
  for (const auto& [k, v] : form) {
    if (!base_form_.empty()) base_form_.push_back('&');
    base_form_.append(QueryEscape(k)).append("=").append(QueryEscape(v));
  }
  request_url_ = options_.token_url;
  // Without a route host_line_ and connect_to_ stay empty, and StartFetch then adds no Host header
  // of its own.
  if (auto route = RouteByServerName(options_.token_url, options_.server_name)) {
    request_url_ = std::move(route->url);
    host_line_ = "Host: " + route->host;
    connect_to_ = std::move(route->connect_to);
  }
}

// This clock decides only about token expiry. The timeout of a request is measured on the real
// steady clock in StartFetch.
std::chrono::steady_clock::time_point OAuth2TokenSource::Now() const {
  return options_.now ? options_.now() : std::chrono::steady_clock::now();
}

uint64_t OAuth2TokenSource::requests() const {
  absl::MutexLock lock(&mu_);
  return requests_;
}

OAuth2AuthStyle OAuth2TokenSource::auth_style() const {
  absl::MutexLock lock(&mu_);
  return style_;
}

// Builds the claims from the configured ones and adds what they lack, then signs them. With a wall
// clock of 1700000000 s, iat is 1700000000 and exp, one hour later, 1700003600.
Result<std::string> OAuth2TokenSource::Assertion(const std::string& key_pem) const {
  nlohmann::json claims = options_.claims.is_object() ? options_.claims : nlohmann::json::object();
  const auto wall = options_.wall_now ? options_.wall_now() : std::chrono::system_clock::now();
  const int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(wall.time_since_epoch()).count();
  auto set = [&](const char* name, nlohmann::json value) {
    // A claim that is already there wins, which is how configured claims replace the source's own.
    if (!claims.contains(name)) claims[name] = std::move(value);
  };
  if (!options_.iss.empty()) set("iss", options_.iss);
  set("aud", options_.audience.empty() ? options_.token_url : options_.audience);
  set("iat", iat);
  set("exp", iat + std::chrono::seconds(kJWTAssertionLifetime).count());
  if (!options_.scopes.empty()) {
    std::string scope;
    for (const auto& s : options_.scopes) scope.append(scope.empty() ? "" : " ").append(s);
    set("scope", std::move(scope));
  }
  auto jwt = SignJWT(key_pem, options_.signature_algorithm, nlohmann::json::object(), claims);
  if (!jwt) return Fail(errors::WithMessage(jwt.error(), "oauth2: cannot sign the assertion"));
  return jwt;
}

// Takes the waiters out under the lock and calls them after it is released: a callback may call
// Token again, and absl::Mutex is not reentrant. Clearing fetching_ in the same step lets the next
// call start a new fetch.
void OAuth2TokenSource::FailFetch(const Error& err) {
  std::vector<Callback> waiters;
  {
    absl::MutexLock lock(&mu_);
    fetching_ = false;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w(Fail(err));
}

// Reads the current secret, then answers from the cache, joins a running fetch or starts one. A
// secret that cannot be read or a form that cannot be built is answered on the calling thread
// before the cache is looked at. The context and deadline of the caller that starts the fetch
// govern it.
void OAuth2TokenSource::Token(const core::Context& ctx, std::chrono::steady_clock::time_point deadline, Callback done) {
  std::string secret = jwt_bearer() ? options_.client_certificate_key : options_.client_secret;
  if (jwt_bearer() && !options_.client_certificate_key_file.empty()) {
    // Read at every request, so that a replaced key is used at once.
    auto s = ReadSecretFile(options_.client_certificate_key_file);
    if (!s) return done(Fail(errors::WithMessage(s.error(), "unable to read oauth2 client certificate key")));
    secret = std::move(*s);
  } else if (!jwt_bearer() && !options_.client_secret_file.empty()) {
    // Read at every request, so that a rotated secret is used at once.
    auto s = ReadSecretFile(options_.client_secret_file);
    if (!s) return done(Fail(errors::WithMessage(s.error(), "unable to read oauth2 client secret")));
    secret = std::move(*s);
  }
  if (form_error_) return done(Fail(form_error_));
  OAuth2AuthStyle style = OAuth2AuthStyle::kUnknown;
  std::optional<std::string> ready;
  Callback answer_now;
  {
    absl::MutexLock lock(&mu_);
    if (secret != secret_) {
      // Another secret is another client: its token is fetched anew.
      secret_ = secret;
      token_.reset();
    }
    // With expires_in 60 and kExpiryDelta 10 the token is reused up to and including second 50. A
    // token without expiry is reused until the secret changes.
    if (token_ && (!token_->expiry || Now() <= *token_->expiry - kExpiryDelta)) {
      ready = token_->header;
      // Only moved here and called after the lock is released, for the same reason as in
      // FailFetch.
      answer_now = std::move(done);
    } else {
      // The caller that starts the fetch queues too, so success and failure reach it by the same
      // path as the others.
      waiters_.push_back(std::move(done));
      if (fetching_) return;
      fetching_ = true;
      style = style_;
      fetch_secret_ = std::move(secret);
    }
  }
  if (ready) return answer_now(std::move(*ready));
  // Written without the lock: fetching_ was set above by this call, so no other call gets here
  // until the fetch has ended.
  fetch_ctx_ = ctx;
  deadline_ = deadline;
  if (jwt_bearer()) {
    // The assertion is the client's proof: no other client authentication goes with it.
    auto assertion = Assertion(fetch_secret_);
    if (!assertion) return FailFetch(assertion.error());
    assertion_ = std::move(*assertion);
    // No probe, so a refusal is final and style_ is left alone. StartFetch takes its JWT branch
    // before it looks at the style.
    StartFetch(OAuth2AuthStyle::kInParams, false);
    return;
  }
  // While the server's preference is unknown, the header is tried first; OnFetched may follow with
  // the form.
  const bool probe = style == OAuth2AuthStyle::kUnknown;
  StartFetch(probe ? OAuth2AuthStyle::kInHeader : style, probe);
}

// Sends one request. It runs again for the second attempt of a probe, with the same secret,
// context and deadline_, so both attempts share one time limit.
void OAuth2TokenSource::StartFetch(OAuth2AuthStyle style, bool probe) {
  {
    absl::MutexLock lock(&mu_);
    ++requests_;
  }
  client_->Acquire(transfer_, user_id_);
  EasyHandle& h = *transfer_.handle();
  // A handle last configured for another user is reset and set up afresh; one that still bears
  // this source's id keeps its transport options. The options below are set for each request.
  if (h.configured_for != user_id_) {
    h.Reset();
    if (options_.configure_transport) options_.configure_transport(h.easy);
    h.configured_for = user_id_;
  }
  CURL* e = h.easy;
  curl_easy_setopt(e, CURLOPT_URL, request_url_.c_str());
  h.SetConnectTo(connect_to_);
  // A redirect is not followed, so credentials go to the configured endpoint alone; ParseAnswer
  // treats a 3xx status as an error.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options_.user_agent.empty() ? nullptr : options_.user_agent.c_str());
  form_ = base_form_;
  // A header name with nothing after the colon tells libcurl to leave out its own Expect header,
  // which would otherwise make a large post wait for a 100 answer.
  std::vector<std::string> headers{"Content-Type: application/x-www-form-urlencoded", "Expect:"};
  if (!host_line_.empty()) headers.push_back(host_line_);
  if (jwt_bearer()) {
    form_.append("&assertion=").append(QueryEscape(assertion_));
  } else if (style == OAuth2AuthStyle::kInHeader) {
    // Both parts are form-encoded before they are joined, so a colon inside the id cannot be taken
    // for the separator: "my client:1" becomes "my+client%3A1".
    headers.push_back("Authorization: Basic " +
                      encoding::Base64Encode(QueryEscape(options_.client_id) + ":" + QueryEscape(fetch_secret_)));
  } else {
    if (!options_.client_id.empty()) form_.append("&client_id=").append(QueryEscape(options_.client_id));
    if (!fetch_secret_.empty()) form_.append("&client_secret=").append(QueryEscape(fetch_secret_));
  }
  h.SetHeaders(headers);
  h.header_key.clear();
  curl_easy_setopt(e, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the bytes. form_ is therefore a member and must
  // not change until the exchange has ended.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, form_.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_.size()));
  const auto remaining =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
  // At least 1 ms, because 0 would mean no timeout to libcurl. A deadline already past thus still
  // ends the request almost at once.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(remaining, 1)));
  body_.clear();
  consumer_ = StringConsumer(&body_, 1 << 20);
  transfer_.consumer = &consumer_;
  transfer_.ResetResponse();
  // The exchange about to start is the next generation; registering first leaves no gap for a cancellation.
  const uint64_t generation = transfer_.generation() + 1;
  // Weak, so that a registration with the context does not keep the source alive. The generation
  // ties the cancellation to this exchange, since transfer_ is used again for later ones.
  std::weak_ptr<OAuth2TokenSource> weak = weak_from_this();
  cancel_id_ = fetch_ctx_.Register([weak, generation] {
    if (auto self = weak.lock()) self->client_->Cancel(&self->transfer_, generation);
  });
  // The completion holds a shared_ptr, so the source and the buffers the exchange uses outlive it
  // even if the owner lets go.
  client_->Start(&transfer_, [self = shared_from_this(), style, probe] { self->OnFetched(style, probe); });
}

// Turns the finished exchange into a token or an error: first cancellation and transport failures,
// then the body by its media type, then the status. Error texts name token_url even when the
// request went by a route.
Result<OAuth2TokenSource::Cached> OAuth2TokenSource::ParseAnswer() const {
  const Transfer& t = transfer_;
  if (t.canceled) return Fail(errors::Plain("Post " + strconv::Quote(options_.token_url) + ": context canceled"));
  if (t.code == CURLE_OPERATION_TIMEDOUT) {
    return Fail(errors::Plain("Post " + strconv::Quote(options_.token_url) + ": context deadline exceeded"));
  }
  if (t.code != CURLE_OK) {
    // The transfer's own message has the detail; libcurl's general text for the code serves when
    // it is empty.
    std::string msg = t.error_message()[0] != '\0' ? std::string(t.error_message()) : curl_easy_strerror(t.code);
    return Fail(errors::Plain("Post " + strconv::Quote(options_.token_url) + ": " + msg));
  }
  std::string access_token, token_type, error_code, error_description, error_uri;
  int64_t expires_in = 0;
  const std::string media = MediaType(t.content_type);
  const bool ok = t.status >= 200 && t.status < 300;
  if (media == "application/x-www-form-urlencoded" || media == "text/plain") {
    auto form = ParseForm(body_);
    // operator[] gives an empty string for a field the answer lacks.
    access_token = form["access_token"];
    token_type = form["token_type"];
    error_code = form["error"];
    error_description = form["error_description"];
    error_uri = form["error_uri"];
    const std::string& e = form["expires_in"];
    // Without a number to read, from_chars leaves expires_in at 0, which below means no expiry.
    std::from_chars(e.data(), e.data() + e.size(), expires_in);
  } else {
    // An error answer is JSON only when it says so by parsing; a good one must be.
    nlohmann::json j = nlohmann::json::parse(body_, nullptr, false);
    if (ok && !j.is_object()) return Fail(errors::Plain("oauth2: cannot parse json: invalid token response"));
    auto text = [&](const char* key) {
      auto it = j.is_object() ? j.find(key) : j.end();
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    access_token = text("access_token");
    token_type = text("token_type");
    error_code = text("error");
    error_description = text("error_description");
    error_uri = text("error_uri");
    // The number 30 and the text "30" are both taken, null counts as absent, and 1.5 is refused.
    if (auto it = j.is_object() ? j.find("expires_in") : j.end(); ok && it != j.end() && !it->is_null()) {
      bool integer = it->is_number_integer();
      if (integer) {
        expires_in = it->get<int64_t>();
      } else if (it->is_string()) {
        const std::string s = it->get<std::string>();
        auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), expires_in);
        // The number must use up the whole text, so "30s" is refused.
        integer = ec == std::errc() && p == s.data() + s.size();
      }
      if (!integer) return Fail(errors::Plain("oauth2: cannot parse json: expires_in is not an integer"));
    }
  }
  if (t.status < 200 || t.status > 299) {
    return Fail(RetrieveError(t.status, body_, error_code, error_description, error_uri));
  }
  if (access_token.empty()) {
    // Some servers report an error with a 2xx status; its code says more than a missing token
    // does.
    if (!error_code.empty()) return Fail(RetrieveError(t.status, body_, error_code, error_description, error_uri));
    return Fail(errors::Plain("oauth2: server response missing access_token"));
  }
  Cached out{.header = TokenType(token_type) + " " + access_token};
  if (expires_in != 0) out.expiry = Now() + std::chrono::seconds(expires_in);
  return out;
}

// Ends one attempt. The answer is parsed before Release, while transfer_ still holds the exchange;
// then either the second attempt starts or the result is published.
void OAuth2TokenSource::OnFetched(OAuth2AuthStyle style, bool probe) {
  fetch_ctx_.Unregister(std::exchange(cancel_id_, 0));
  Result<Cached> answer = ParseAnswer();
  const bool gave_up = transfer_.canceled || transfer_.code == CURLE_OPERATION_TIMEDOUT;
  // Removes libcurl's pointer to form_ before the handle goes back to the client, where it may
  // serve another user.
  curl_easy_setopt(transfer_.easy(), CURLOPT_POSTFIELDS, nullptr);
  transfer_.consumer = nullptr;
  client_->Release(transfer_);
  // fetching_ stays true across the second attempt, so callers that come in between keep queueing.
  // After a cancellation or timeout there is no time or caller left to try for.
  if (!answer && probe && style == OAuth2AuthStyle::kInHeader && !gave_up) {
    // A server that refuses the credentials in the header may want them in the form.
    StartFetch(OAuth2AuthStyle::kInParams, true);
    return;
  }
  std::vector<Callback> waiters;
  // Copies the header before the answer is moved into token_ below.
  Result<std::string> result = answer ? Result<std::string>(answer->header) : Fail(answer.error());
  {
    absl::MutexLock lock(&mu_);
    // Only a probe that succeeded teaches the style. After two failures it stays kUnknown, and the
    // next fetch probes again.
    if (answer && probe) style_ = style;
    // A token of a secret that changed meanwhile serves the callers that waited for it, and no one later.
    if (answer && fetch_secret_ == secret_) token_ = std::move(*answer);
    fetching_ = false;
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w(result);
}

}  // namespace quorv::http
