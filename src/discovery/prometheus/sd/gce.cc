/*
 * Lists the Compute Engine instances of one project and zone as targets, using OAuth2 access
 * tokens. GCESDConfig::NewDiscoverer finds the credentials first, then hands a GCEDiscovery to the
 * poller. Refresh walks the pages of the instances list, asks GCETokenSource for a token before
 * each page and lets ParseGCEInstances append to one group. The token source keeps the parsed key
 * file, its size and mtime, and the current token under one mutex, but sends its HTTP requests
 * without holding it. Failures come back as Result values, and one failed page fails the whole
 * refresh.
 */
#include "discovery/prometheus/sd/gce.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/http/jwt.h"
#include "discovery/prometheus/sd/aws_sigv4.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultTokenURI = "https://oauth2.googleapis.com/token";
constexpr std::string_view kPrefix = "__meta_gce_";
constexpr auto kTokenTimeout = 30s;
// A token is renewed this long before it expires.
constexpr auto kTokenEarly = 10s;
// 1 MiB, compared with the size stat reports before anything is read into memory.
constexpr size_t kMaxKeyFile = 1 << 20;

std::string Label(std::string_view name) { return fmt::format("{}{}", kPrefix, name); }

// The access token and lifetime of a token endpoint's JSON answer.
Result<std::pair<std::string, std::chrono::seconds>> ParseTokenAnswer(const HTTPResponse& r, std::string_view what) {
  // Any 2xx is a success here. Otherwise the excerpt of the body carries the endpoint's own
  // reason, such as invalid_grant, into the error.
  if (r.status < 200 || r.status > 299) {
    return Fail(errors::Errorf("{}: status code {}: {}", what, r.status, BodyExcerpt(r.body)));
  }
  // The try covers the conversions as well as the parse: std::stol throws on text without a number
  // or out of range, and that too becomes a "malformed answer" error.
  try {
    const auto j = nlohmann::json::parse(r.body);
    const std::string token = JSONString(j, "access_token");
    if (token.empty()) return Fail(errors::Errorf("{}: no access_token in the answer", what));
    // One hour is assumed when expires_in is absent or is neither a number nor a string. Both 3599
    // and "3599" are read as 3599 seconds.
    long expires = 3600;
    if (auto e = j.find("expires_in"); e != j.end()) {
      if (e->is_number()) expires = e->get<long>();
      if (e->is_string()) expires = std::stol(e->get<std::string>());
    }
    return std::pair{token, std::chrono::seconds(expires)};
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("{}: malformed answer: {}", what, e.what()));
  }
}

// Reads the product name that the firmware reports through sysfs. Where that file does not exist,
// name stays empty and the answer is false.
bool OnComputeEngine() {
  std::ifstream in("/sys/class/dmi/id/product_name");
  std::string name;
  std::getline(in, name);
  return name.find("Google") != std::string::npos;
}

}  // namespace

Result<std::string> SignGCEJWT(std::string_view private_key_pem, std::string_view key_id, std::string_view client_email,
                               std::string_view audience, std::chrono::system_clock::time_point now) {
  // Dated 10 seconds back, so that a token endpoint whose clock runs a little behind does not see
  // an assertion from the future. The expiry counts from iat, not from now: with now at 1000000,
  // iat is 999990 and exp is 1003590.
  const auto iat = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - 10;
  nlohmann::json header = nlohmann::json::object();
  if (!key_id.empty()) header["kid"] = key_id;
  // nlohmann/json makes an object, not an array, of a list whose elements are all pairs that start
  // with a string.
  const nlohmann::json claims = {
      {"iss", client_email}, {"scope", kGCEScope}, {"aud", audience}, {"iat", iat}, {"exp", iat + 3600}};
  return http::SignJWT(private_key_pem, http::JWTAlgorithm::kRS256, std::move(header), claims);
}

Result<std::shared_ptr<GCETokenSource>> GCETokenSource::New(GCETokenOptions options) {
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<GCETokenSource> s(new GCETokenSource(std::move(options)));
  // A path named here is final: if that file is missing, New fails below and does not go on to the
  // gcloud file or the metadata server.
  std::string path = s->options_.env("GOOGLE_APPLICATION_CREDENTIALS");
  if (path.empty()) {
    const std::string home = s->options_.env("HOME");
    const std::string gcloud = home + "/.config/gcloud/application_default_credentials.json";
    struct stat st {};
    // The gcloud file is only a candidate, taken when it exists. Without HOME the path would start
    // at the root directory, so it is not considered.
    if (!home.empty() && ::stat(gcloud.c_str(), &st) == 0) path = gcloud;
  }
  if (path.empty()) {
    // Setting GCE_METADATA_HOST skips the hardware check, which lets the metadata server be used
    // from other machines.
    if (s->options_.env("GCE_METADATA_HOST").empty() && !OnComputeEngine()) {
      return Fail(
          errors::New("google: could not find default credentials. See "
                      "https://cloud.google.com/docs/authentication/external/set-up-adc for more information"));
    }
    // key_path_ stays empty, which Token and Fetch take to mean the metadata server. Nothing has
    // been requested yet, so an unreachable server shows only at the first Token call.
    return s;
  }
  // Written only here, before the object is shared, so later reads of key_path_ need no lock.
  s->key_path_ = path;
  absl::MutexLock lock(&s->mu_);
  if (auto ok = s->LoadKeyFileIfChanged(); !ok) return Fail(ok.error());
  return s;
}

// Runs on every Token call that uses a key file, at the cost of one stat while the file is
// unchanged. The members are replaced only after the new content has parsed and passed the checks.
// On failure the previous key, size and mtime stay as they were, so the next call tries the file
// again.
Result<void> GCETokenSource::LoadKeyFileIfChanged() {
  struct stat st {};
  if (::stat(key_path_.c_str(), &st) != 0) {
    return Fail(
        errors::Errorf("google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment "
                       "variable: open {}: {}",
                       key_path_, std::strerror(errno)));
  }
  // The nanoseconds matter: two keys of equal length written within the same second differ only
  // there. Without key_ nothing has been loaded yet, and the file is read whatever its size and
  // time.
  if (key_ && st.st_size == key_size_ && st.st_mtim.tv_sec == key_mtime_.tv_sec &&
      st.st_mtim.tv_nsec == key_mtime_.tv_nsec) {
    return {};
  }
  if (st.st_size > static_cast<off_t>(kMaxKeyFile))
    return Fail(errors::Errorf("google: key file {} is too large", key_path_));
  // A file that cannot be opened leaves the buffer empty, and the parser then rejects it as
  // malformed.
  std::ifstream in(key_path_, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  KeyFile k;
  try {
    const auto j = nlohmann::json::parse(buf.str());
    k.type = JSONString(j, "type");
    k.client_email = JSONString(j, "client_email");
    k.private_key_id = JSONString(j, "private_key_id");
    k.private_key = JSONString(j, "private_key");
    k.token_uri = JSONString(j, "token_uri");
    k.client_id = JSONString(j, "client_id");
    k.client_secret = JSONString(j, "client_secret");
    k.refresh_token = JSONString(j, "refresh_token");
  } catch (const std::exception& e) {
    // The parser's message quotes no more than a position: the key stays out of it.
    return Fail(errors::Errorf("google: malformed credentials file {}: {}", key_path_, e.what()));
  }
  // Each type needs its own fields for the grant that Fetch builds. Only their presence is checked
  // here; whether the private key is usable shows when it first signs.
  if (k.type == "service_account") {
    if (k.client_email.empty() || k.private_key.empty()) {
      return Fail(errors::Errorf("google: credentials file {} lacks client_email or private_key", key_path_));
    }
  } else if (k.type == "authorized_user") {
    if (k.refresh_token.empty() || k.client_id.empty()) {
      return Fail(errors::Errorf("google: credentials file {} lacks client_id or refresh_token", key_path_));
    }
  } else {
    // The {:?} format quotes and escapes the value, which comes straight from the file.
    return Fail(errors::Errorf("google: unknown credential type: {:?}", k.type));
  }
  // Filled in before the key is stored, because Fetch uses token_uri both as the URL and as the
  // audience of the assertion.
  if (k.token_uri.empty()) k.token_uri = kDefaultTokenURI;
  key_ = std::move(k);
  key_size_ = st.st_size;
  key_mtime_ = st.st_mtim;
  token_.clear();  // a new key asks for a new token
  return {};
}

// Works on the caller's copy of the key and touches no member guarded by mu_, so it can run
// without the lock. It stores nothing either: Token keeps the result.
Result<std::pair<std::string, std::chrono::seconds>> GCETokenSource::Fetch(const core::Context& ctx,
                                                                           const std::optional<KeyFile>& key) {
  HTTPRequest req{.timeout = kTokenTimeout, .max_body = 1 << 20};
  if (!key) {
    std::string host = options_.env("GCE_METADATA_HOST");
    if (host.empty()) host = "169.254.169.254";
    req.url = fmt::format("http://{}/computeMetadata/v1/instance/service-accounts/default/token?scopes={}", host,
                          URIEncode(kGCEScope));
    // The metadata server refuses requests that lack this header.
    req.headers = {{"Metadata-Flavor", "Google"}};
    auto answer = options_.request(ctx, req);
    if (!answer) return Fail(errors::WithMessage(answer.error(), "compute: metadata token"));
    return ParseTokenAnswer(*answer, "compute: metadata token");
  }
  req.method = "POST";
  req.url = key->token_uri;
  req.content_type = "application/x-www-form-urlencoded";
  if (key->type == "service_account") {
    // A new assertion is signed for each fetch, since it is valid for only an hour from its iat.
    auto jwt = SignGCEJWT(key->private_key, key->private_key_id, key->client_email, key->token_uri, options_.now());
    if (!jwt) return Fail(errors::WithMessage(jwt.error(), "google: service account key"));
    // The grant type is already form-encoded, with %3A for each colon. The JWT is added as it is,
    // because base64url text and dots need no escaping in a form.
    req.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *jwt;
  } else {
    req.body = fmt::format("grant_type=refresh_token&client_id={}&client_secret={}&refresh_token={}",
                           URIEncode(key->client_id), URIEncode(key->client_secret), URIEncode(key->refresh_token));
  }
  auto answer = options_.request(ctx, req);
  if (!answer) return Fail(errors::WithMessage(answer.error(), "oauth2: cannot fetch token"));
  return ParseTokenAnswer(*answer, "oauth2: cannot fetch token");
}

// Works in three steps: under the lock it checks the key file and the cached token, without the
// lock it fetches, and under the lock again it stores the result. A slow endpoint, which may take
// up to kTokenTimeout, therefore does not block other threads on the mutex.
Result<std::string> GCETokenSource::Token(const core::Context& ctx) {
  std::optional<KeyFile> key;
  {
    absl::MutexLock lock(&mu_);
    if (!key_path_.empty()) {
      // Must come before the look at token_: loading a changed key clears the token, so one
      // obtained with the old key is not returned from the cache.
      if (auto ok = LoadKeyFileIfChanged(); !ok) return Fail(ok.error());
      key = key_;
    }
    // With an expiry of 12:00:00, the token is still returned at 11:59:49 and renewed from
    // 11:59:50 on. A token that lives 10 seconds or less is thus fetched anew on each call.
    if (!token_.empty() && options_.now() + kTokenEarly < token_expiry_) return token_;
  }
  auto fetched = Fetch(ctx, key);
  if (!fetched) return Fail(fetched.error());
  absl::MutexLock lock(&mu_);
  token_ = fetched->first;
  token_expiry_ = options_.now() + fetched->second;
  return token_;
}

Result<std::string> ParseGCEInstances(std::string_view body, const GCESDConfig& config,
                                      std::vector<labels::Labels>& targets) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("malformed instances list: {}", e.what()));
  }
  if (!doc.is_object()) return Fail(errors::New("malformed instances list: not an object"));
  // A page without an items array is valid and adds no targets, as for a zone with no instances.
  if (auto items = doc.find("items"); items != doc.end() && items->is_array()) {
    for (const auto& in : *items) {
      if (!in.is_object()) continue;
      auto nics = in.find("networkInterfaces");
      // Without a first interface there is nothing to build an address from, so the instance is
      // left out and the rest of the page goes on.
      if (nics == in.end() || !nics->is_array() || nics->empty() || !(*nics)[0].is_object()) continue;
      // The address, network, subnetwork, private and public IP come from this first interface.
      // The others appear only in the interface_ipv4_ labels.
      const auto& primary = (*nics)[0];
      TargetBuilder b;
      // Never bracketed: an IPv6-only interface has no networkIP and gives ":port".
      b.Set("__address__", fmt::format("{}:{}", JSONString(primary, "networkIP"), config.port));
      b.Set(Label("project"), config.project);
      b.Set(Label("zone"), JSONString(in, "zone"));
      std::string id = JSONString(in, "id");
      // The id is accepted as a JSON string or as an unsigned number, and read as 64 bits to keep
      // all its digits.
      if (auto i = in.find("id"); i != in.end() && i->is_number_unsigned()) id = std::to_string(i->get<uint64_t>());
      b.Set(Label("instance_id"), std::move(id));
      b.Set(Label("instance_name"), JSONString(in, "name"));
      b.Set(Label("instance_status"), JSONString(in, "status"));
      b.Set(Label("machine_type"), JSONString(in, "machineType"));
      b.Set(Label("network"), JSONString(primary, "network"));
      b.Set(Label("subnetwork"), JSONString(primary, "subnetwork"));
      b.Set(Label("private_ip"), JSONString(primary, "networkIP"));
      for (const auto& nic : *nics) {
        if (!nic.is_object()) continue;
        b.Set(fmt::format("{}interface_ipv4_{}", kPrefix, SanitizeLabelName(JSONString(nic, "name"))),
              JSONString(nic, "networkIP"));
      }
      if (auto tags = in.find("tags"); tags != in.end() && tags->is_object()) {
        if (auto list = tags->find("items"); list != tags->end() && list->is_array() && !list->empty()) {
          std::vector<std::string> t;
          for (const auto& x : *list) {
            if (x.is_string()) t.push_back(x.get<std::string>());
          }
          // The separator also stands at both ends, as in ",http-server,ssh,", so a relabelling
          // pattern can match ",ssh," without hitting part of a longer tag.
          if (!t.empty()) b.Set(Label("tags"), JoinTags(t, config.tag_separator));
        }
      }
      if (auto md = in.find("metadata"); md != in.end() && md->is_object()) {
        if (auto list = md->find("items"); list != md->end() && list->is_array()) {
          for (const auto& x : *list) {
            // contains has to come first: x is const, and operator[] on a const object has
            // undefined behaviour for a missing key. Entries whose value is null are skipped.
            if (!x.is_object() || !x.contains("value") || !x["value"].is_string()) continue;
            b.Set(fmt::format("{}metadata_{}", kPrefix, SanitizeLabelName(JSONString(x, "key"))),
                  x["value"].get<std::string>());
          }
        }
      }
      if (auto ls = in.find("labels"); ls != in.end() && ls->is_object()) {
        for (const auto& [k, v] : ls->items()) {
          if (v.is_string()) b.Set(fmt::format("{}label_{}", kPrefix, SanitizeLabelName(k)), v.get<std::string>());
        }
      }
      // Only the first access configuration is looked at. With another type, the target has no
      // public_ip label at all.
      if (auto ac = primary.find("accessConfigs"); ac != primary.end() && ac->is_array() && !ac->empty() &&
                                                   (*ac)[0].is_object() &&
                                                   JSONString((*ac)[0], "type") == "ONE_TO_ONE_NAT") {
        b.Set(Label("public_ip"), JSONString((*ac)[0], "natIP"));
      }
      targets.push_back(b.Build());
    }
  }
  // Empty on the last page, which is what ends the loop in Refresh.
  return JSONString(doc, "nextPageToken");
}

Result<void> GCESDConfig::Validate() {
  if (project.empty()) return Fail(errors::New("GCE SD configuration requires a project"));
  if (zone.empty()) return Fail(errors::New("GCE SD configuration requires a zone"));
  return ValidateRefreshInterval("gce_sd_configs", refresh_interval.get());
}

Result<std::unique_ptr<Discoverer>> GCESDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  // The configuration has no HTTP client settings of its own, so the defaults apply. The same
  // request function serves the token source and the Compute API.
  auto request = NewRequestFunc(HTTPClientConfig{}, options);
  if (!request) return Fail(request.error());
  auto tokens = GCETokenSource::New({.request = *request});
  if (!tokens) return Fail(errors::WithMessage(tokens.error(), "error setting up communication with GCE service"));
  auto d = std::make_shared<GCEDiscovery>(*this, std::move(*tokens), *request);
  return PollingDiscoverer(options, kName, refresh_interval.get(), d);
}

GCEDiscovery::GCEDiscovery(GCESDConfig config, std::shared_ptr<GCETokenSource> tokens, RequestFunc request, EnvFunc env)
    : config_(std::move(config)), tokens_(std::move(tokens)), request_(std::move(request)) {
  base_ = env("GCE_COMPUTE_ENDPOINT");
  if (base_.empty()) base_ = kGCEComputeEndpoint;
  while (base_.ends_with('/')) base_.pop_back();
}

Result<std::vector<TargetGroup>> GCEDiscovery::Refresh(const core::Context& ctx) {
  TargetGroup group;
  group.source = fmt::format("GCE_{}_{}", config_.project, config_.zone);
  std::string page_token;
  int pages = 0;
  do {
    // Checked before the request, so exactly kMaxPages pages may be read and the error comes on
    // the attempt to read one more.
    if (pages++ == kMaxPages) {
      return Fail(errors::Errorf("error retrieving refresh targets from gce: over {} pages", kMaxPages));
    }
    // Asked for on every page, so a long listing can outlive one token. Usually this returns the
    // cached one.
    auto token = tokens_->Token(ctx);
    if (!token) return Fail(errors::WithMessage(token.error(), "error retrieving refresh targets from gce"));
    std::string url = fmt::format("{}/compute/v1/projects/{}/zones/{}/instances?alt=json&prettyPrint=false", base_,
                                  URIEncode(config_.project), URIEncode(config_.zone));
    if (!config_.filter.empty()) url += "&filter=" + URIEncode(config_.filter);
    if (!page_token.empty()) url += "&pageToken=" + URIEncode(page_token);
    auto r = request_(ctx, {.url = url, .headers = {{"Authorization", "Bearer " + *token}}});
    if (!r) return Fail(errors::WithMessage(r.error(), "error retrieving refresh targets from gce"));
    if (r->status != 200) {
      return Fail(errors::Errorf("error retrieving refresh targets from gce: status code {}: {}", r->status,
                                 BodyExcerpt(r->body)));
    }
    auto next = ParseGCEInstances(r->body, config_, group.targets);
    if (!next) return Fail(errors::WithMessage(next.error(), "error retrieving refresh targets from gce"));
    // A server that answers with the token it was just sent would serve the same page again,
    // adding its targets repeatedly. Longer cycles are stopped by the page limit.
    if (!next->empty() && *next == page_token) {
      return Fail(errors::New("error retrieving refresh targets from gce: the same nextPageToken twice"));
    }
    page_token = std::move(*next);
  } while (!page_token.empty());
  return std::vector<TargetGroup>{std::move(group)};
}

}  // namespace quorv::discovery::prometheus::sd
