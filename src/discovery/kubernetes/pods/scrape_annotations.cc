/*
 * Reads scrape settings out of a pod's annotations, looked up by prefix plus key. Nothing is
 * parsed on construction: an accessor parses its own keys when called, so a malformed value fails
 * only the accessor that reads it. Absent keys give a default, or an empty optional where the
 * caller must tell unset from set. HTTPClientConfig combines many keys: it filters credentials
 * through restricted mode and the allow-list, lets later annotations overwrite earlier ones, and
 * validates the result last.
 */
#include "discovery/kubernetes/pods/scrape_annotations.h"

#include <utility>

#include "base/strconv/parse.h"
#include "core/config/duration.h"
#include "core/http/request.h"
#include "core/kube/in_cluster.h"
#include "discovery/prometheus/http_client_config.h"

namespace quorv::discovery::kubernetes::pods {

namespace {

// Strips ASCII whitespace only. The result is a view into s, so it must not outlive the text it
// came from.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

Result<bool> ParseBoolText(std::string_view s) {
  auto b = strconv::ParseBool(s);
  if (!b) return Fail(errors::Errorf("strconv.ParseBool: parsing \"{}\": invalid syntax", s));
  return *b;
}

// URL query text as Go's url.ParseQuery reads it: pairs joined by "&", each percent-encoded with "+" for a blank.
Result<std::map<std::string, std::vector<std::string>>> ParseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    const size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) return Fail(errors::New("invalid semicolon separator in query"));
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    // A pair without "=" is a key with an empty value. Splitting comes before unescaping, so an
    // encoded "=" or "&" stays part of its key or value.
    const std::string_view k = pair.substr(0, eq);
    const std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = http::Unescape(k, true);
    if (!key) return Fail(errors::Errorf("invalid URL escape in {}", k));
    auto value = http::Unescape(v, true);
    if (!value) return Fail(errors::Errorf("invalid URL escape in {}", v));
    // Repeated keys collect their values in order: "a=1&a=2&b" gives a the values 1 and 2, and b
    // one empty value.
    out[*key].push_back(std::move(*value));
  }
  return out;
}

// Takes the first of two spellings that holds a positive duration. A zero under the first key
// falls through to the second, while a malformed one fails at once; the second key is not even
// parsed when the first one settles it.
Result<std::optional<std::chrono::nanoseconds>> FirstPositiveDuration(const ScrapeAnnotations& a,
                                                                      std::string_view first, std::string_view second) {
  for (std::string_view key : {first, second}) {
    const std::string* v = a.Value(key);
    if (!v) continue;
    auto d = config::ParseDuration(*v);
    if (!d) return Fail(NewAnnotationsError(key, d.error()));
    if (d->count() > 0) return std::optional<std::chrono::nanoseconds>(*d);
  }
  return std::optional<std::chrono::nanoseconds>();
}

// What the Prometheus HTTP client settings themselves refuse, among what annotations can set.
Result<void> ValidateHTTPConfig(const scrape::HTTPClientConfig& c) {
  const bool bearer = !c.bearer_token.empty() || !c.bearer_token_file.empty();
  if (!c.bearer_token.empty() && !c.bearer_token_file.empty()) {
    return Fail(errors::New("at most one of bearer_token & bearer_token_file must be configured"));
  }
  if (c.basic_auth && bearer) {
    return Fail(errors::New("at most one of basic_auth, oauth2, bearer_token & bearer_token_file must be configured"));
  }
  if (c.basic_auth && !c.basic_auth->password.empty() && !c.basic_auth->password_file.empty()) {
    return Fail(errors::New("at most one of basic_auth password, password_file & password_ref must be configured"));
  }
  // Certificate and key are checked both ways, as either may be missing: a key refused by the
  // allow-list leaves a lone certificate, and the whole configuration fails.
  if (!c.tls_config.cert_file.empty() && c.tls_config.key_file.empty()) {
    return Fail(
        errors::New("exactly one of key or key_file must be configured when a client certificate is configured"));
  }
  if (!c.tls_config.key_file.empty() && c.tls_config.cert_file.empty()) {
    return Fail(errors::New("exactly one of cert or cert_file must be configured when a client key is configured"));
  }
  return {};
}

}  // namespace

Error NewAnnotationsError(std::string_view key, const Error& cause) {
  return errors::WithMessagef(cause, "error parsing annotation: name={}", key);
}

ScrapeAnnotations::ScrapeAnnotations(std::string prefix, std::map<std::string, std::string> annotations,
                                     env::EnvVarLoaderFn loader)
    : prefix_(std::move(prefix)), set_(std::move(annotations)), var_loader_fn_(std::move(loader)) {}

// The match is exact and no separator is added, so the prefix has to bring its own slash:
// "prometheus.io/" and "port" find "prometheus.io/port". The pointer refers into set_ and is null
// for an absent key.
const std::string* ScrapeAnnotations::Value(std::string_view key) const {
  std::string full;
  full.reserve(prefix_.size() + key.size());
  full.append(prefix_).append(key);
  auto it = set_.find(full);
  return it == set_.end() ? nullptr : &it->second;
}

Result<bool> ScrapeAnnotations::Scrape() const {
  const std::string* v = Value("scrape");
  if (!v) return false;
  return ParseBoolText(TrimSpace(*v));
}

// The default stands in only for an absent annotation; a blank value gives an empty path.
std::string ScrapeAnnotations::Path() const {
  const std::string* v = Value("path");
  return v ? std::string(TrimSpace(*v)) : std::string("/metrics");
}

std::string ScrapeAnnotations::Scheme() const {
  const std::string* v = Value("scheme");
  return v ? std::string(TrimSpace(*v)) : std::string("http");
}

std::optional<std::string> ScrapeAnnotations::Job() const {
  const std::string* v = Value("job");
  if (!v) return std::nullopt;
  return std::string(TrimSpace(*v));
}

Result<std::optional<std::map<std::string, std::vector<std::string>>>> ScrapeAnnotations::URLParams() const {
  using Out = std::optional<std::map<std::string, std::vector<std::string>>>;
  const std::string* v = Value("params");
  // Unset gives an empty optional, while an annotation without any pairs gives an empty map.
  if (!v) return Out();
  auto q = ParseQuery(*v);
  if (!q) return Fail(NewAnnotationsError("params", q.error()));
  return Out(std::move(*q));
}

Result<std::optional<std::vector<uint32_t>>> ScrapeAnnotations::Ports() const {
  using Out = std::optional<std::vector<uint32_t>>;
  const std::string* v = Value("port");
  if (!v) return Out();
  std::vector<uint32_t> ports;
  std::string_view rest = *v;
  // Runs at least once, so a set annotation never yields an empty list: "80, 9090" gives 80 and
  // 9090, and a trailing comma hands one more, empty piece to the parser.
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = TrimSpace(rest.substr(0, comma));
    auto n = strconv::ParseInt(piece);
    if (!n) {
      return Fail(NewAnnotationsError(
          "port", errors::Errorf("strconv.Atoi: parsing \"{}\": invalid syntax", std::string(piece))));
    }
    ports.push_back(static_cast<uint32_t>(static_cast<uint64_t>(*n)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Out(std::move(ports));
}

Result<AnnotationScrapeOptions> ScrapeAnnotations::ScrapeOptions() const {
  AnnotationScrapeOptions o;
  auto interval = FirstPositiveDuration(*this, "interval", "collectionInterval");
  if (!interval) return Fail(interval.error());
  o.scrape_interval = *interval;
  auto timeout = FirstPositiveDuration(*this, "timeout", "collectionTimeout");
  if (!timeout) return Fail(timeout.error());
  // The timeout follows the interval when unset: an interval of 30 seconds alone gives 30 seconds
  // for both, and with neither both stay unset.
  o.scrape_timeout = *timeout ? *timeout : o.scrape_interval;
  if (const std::string* v = Value("scrapeClassicHistograms")) {
    auto b = ParseBoolText(*v);
    if (!b) return Fail(NewAnnotationsError("scrapeClassicHistograms", b.error()));
    o.scrape_classic_histograms = *b;
  }
  return o;
}

Result<AnnotationHTTPConfig> ScrapeAnnotations::HTTPClientConfig(bool restricted,
                                                                 const common::CredentialSources& sources) const {
  AnnotationHTTPConfig out;
  auto& c = out.config;
  // Refused keys are reported by their full name, prefix included, and do not themselves fail the
  // call.
  auto ignore = [&](std::string_view key) { out.ignored.push_back(prefix_ + std::string(key)); };
  // A restricted key that is present: applied unless restricted mode or the allow-list refuses it.
  auto usable = [&](std::string_view key, const std::string* v, bool allowed) {
    if (!v) return false;
    if (restricted || !allowed) {
      ignore(key);
      return false;
    }
    return true;
  };
  auto lookup = [&](const std::string* name) {
    if (!name || !var_loader_fn_) return std::string();
    return var_loader_fn_(*name);
  };

  if (const std::string* v = Value("serviceAccountBearerToken")) {
    // Checked before parsing, so in restricted mode the key is listed as ignored whatever its
    // value, even false or malformed.
    if (restricted) {
      ignore("serviceAccountBearerToken");
    } else {
      auto b = ParseBoolText(TrimSpace(*v));
      if (!b) return Fail(NewAnnotationsError("serviceAccountBearerToken", b.error()));
      // The value is tested first, so that a plain false is not listed as ignored when the
      // allow-list refuses the token file.
      if (*b && usable("serviceAccountBearerToken", v, sources.AllowsFile(kube::kServiceAccountTokenFile))) {
        out.applied = true;
        c.bearer_token_file = std::string(kube::kServiceAccountTokenFile);
        // The token only goes to a server that the cluster's CA vouches for, unless the pod asks otherwise below.
        c.tls_config.ca_file = std::string(kube::kServiceAccountCAFile);
        c.tls_config.insecure_skip_verify = false;
      }
    }
  }

  const std::string* user_var = Value("httpBasicAuthUsernameEnvVar");
  const std::string* pass_var = Value("httpBasicAuthPasswordEnvVar");
  const std::string* pass_file = Value("httpBasicAuthPasswordFile");
  // The arguments are evaluated before usable runs, hence the null check ahead of each
  // dereference. All three results are taken before the condition below, as a short-circuited call
  // would leave a refused key out of the ignored list.
  const bool use_user = usable("httpBasicAuthUsernameEnvVar", user_var, user_var && sources.AllowsEnvVar(*user_var));
  const bool use_pass = usable("httpBasicAuthPasswordEnvVar", pass_var, pass_var && sources.AllowsEnvVar(*pass_var));
  const bool use_file = usable("httpBasicAuthPasswordFile", pass_file, pass_file && sources.AllowsFile(*pass_file));
  if (use_user || use_pass || use_file) {
    // One usable key is enough; the others stay empty. The two variable annotations name a
    // variable whose content is used, while the password file is passed on as a path.
    c.basic_auth = scrape::BasicAuth{
        .username = use_user ? lookup(user_var) : std::string(),
        .password = scrape::Secret(use_pass ? lookup(pass_var) : std::string()),
        .password_file = use_file ? *pass_file : std::string(),
    };
    out.applied = true;
  }

  const std::string* token_var = Value("httpBearerTokenEnvVar");
  if (usable("httpBearerTokenEnvVar", token_var, token_var && sources.AllowsEnvVar(*token_var))) {
    c.bearer_token = scrape::Secret(lookup(token_var));
    out.applied = true;
  }

  const std::string* token_file = Value("httpBearerTokenFile");
  if (usable("httpBearerTokenFile", token_file, token_file && sources.AllowsFile(*token_file))) {
    // Replaces the service account's token file if that was set above, so the two do not count as
    // a conflict.
    c.bearer_token_file = *token_file;
    out.applied = true;
  }

  const std::string* proxy = Value("httpProxyURL");
  if (usable("httpProxyURL", proxy, true)) {
    // Parsed only once it is usable, so a malformed URL that is ignored raises no error.
    auto u = prometheus::ProxyURL::Parse(*proxy);
    if (!u) return Fail(NewAnnotationsError("httpProxyURL", u.error()));
    c.proxy.proxy_url = u->Value();
    out.applied = true;
  }

  const std::string* ca = Value("tlsCAFile");
  if (usable("tlsCAFile", ca, true)) {
    // Takes the place of the cluster CA set with the service account token, so it has to come
    // after that block.
    c.tls_config.ca_file = *ca;
    out.applied = true;
  }
  const std::string* cert = Value("tlsCertFile");
  if (usable("tlsCertFile", cert, cert && sources.AllowsFile(*cert))) {
    c.tls_config.cert_file = *cert;
    out.applied = true;
  }
  const std::string* key = Value("tlsKeyFile");
  if (usable("tlsKeyFile", key, key && sources.AllowsFile(*key))) {
    c.tls_config.key_file = *key;
    out.applied = true;
  }

  if (const std::string* v = Value("tlsServerName")) {
    c.tls_config.server_name = *v;
    out.applied = true;
  }
  if (const std::string* v = Value("tlsInsecureSkipVerify")) {
    auto b = ParseBoolText(TrimSpace(*v));
    if (!b) return Fail(NewAnnotationsError("tlsInsecureSkipVerify", b.error()));
    c.tls_config.insecure_skip_verify = *b;
    out.applied = true;
  }

  // Runs after all keys, since conflicts arise from their combination: an accepted service account
  // token together with a non-empty token from httpBearerTokenEnvVar sets both token and token
  // file and is refused. The key "http" stands for the set as a whole.
  if (auto ok = ValidateHTTPConfig(c); !ok) return Fail(NewAnnotationsError("http", ok.error()));
  return out;
}

}  // namespace quorv::discovery::kubernetes::pods
