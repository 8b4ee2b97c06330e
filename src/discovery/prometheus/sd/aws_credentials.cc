#include "discovery/prometheus/sd/aws_credentials.h"

#include <expat.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

namespace quorv::discovery::prometheus::sd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDefaultMetadataBase = "http://169.254.169.254";
// Temporary credentials are renewed this long before they expire.
constexpr auto kExpiryWindow = 1min;
constexpr auto kMetadataTimeout = std::chrono::seconds(1);

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool Truthy(std::string_view v) { return v == "true" || v == "TRUE" || v == "True" || v == "1"; }

// "2099-01-01T00:00:00Z" (fractions and offsets other than Z are not sent by these services).
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view text) {
  std::tm tm{};
  const std::string s(text);
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec) != 6) {
    return std::nullopt;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string FormEncode(std::string_view s) { return URIEncode(s); }

// The open elements' names live in path[0, depth): the strings stay allocated from one element to the next, so a
// long document costs no allocation per element.
struct XMLState {
  const XMLEndFunc* on_end;
  std::vector<std::string> path;
  size_t depth = 0;
  std::string text;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char** /*attrs*/) {
  auto* st = static_cast<XMLState*>(data);
  if (st->depth == st->path.size()) st->path.emplace_back();
  st->path[st->depth++].assign(name);
  st->text.clear();
}

void XMLCALL OnEnd(void* data, const XML_Char* /*name*/) {
  auto* st = static_cast<XMLState*>(data);
  if (st->depth == 0) return;
  --st->depth;
  (*st->on_end)(st->path[st->depth], std::span<const std::string>(st->path.data(), st->depth), st->text);
  st->text.clear();
}

void XMLCALL OnText(void* data, const XML_Char* s, int len) {
  static_cast<XMLState*>(data)->text.append(s, static_cast<size_t>(len));
}

std::pair<std::string, std::string> ErrorParts(const HTTPResponse& r) {
  std::string code, message;
  if (!r.body.empty() && r.body.front() == '{') {
    try {
      const auto j = nlohmann::json::parse(r.body);
      code = j.value("__type", std::string());
      if (auto p = code.rfind('#'); p != std::string::npos) code.erase(0, p + 1);
      message = j.contains("message") ? j.value("message", std::string()) : j.value("Message", std::string());
    } catch (const std::exception&) {
    }
    return {code, message};
  }
  (void)ParseXML(r.body, [&](std::string_view name, std::span<const std::string>, std::string_view text) {
    if (name == "Code" && code.empty()) code = text;
    if (name == "Message" && message.empty()) message = text;
  });
  return {code, message};
}

}  // namespace

std::string AWSErrorCode(const HTTPResponse& r) { return ErrorParts(r).first; }

std::string AWSErrorMessage(const HTTPResponse& r) {
  auto [code, message] = ErrorParts(r);
  if (!code.empty()) return fmt::format("{}: {} (status code {})", code, message, r.status);
  return fmt::format("status code {}: {}", r.status, BodyExcerpt(r.body));
}

Result<void> ParseXML(std::string_view body, const XMLEndFunc& on_end) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) return Fail(errors::New("cannot create an XML parser"));
  XMLState st{&on_end, {}, 0, {}};
  XML_SetUserData(p, &st);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  const bool ok = XML_Parse(p, body.data(), static_cast<int>(body.size()), 1) == XML_STATUS_OK;
  Result<void> result;
  if (!ok) {
    result = Fail(errors::Errorf("malformed XML at line {}: {}", XML_GetCurrentLineNumber(p),
                                 XML_ErrorString(XML_GetErrorCode(p))));
  }
  XML_ParserFree(p);
  return result;
}

AWSSession::AWSSession(AWSSessionOptions options) : options_(std::move(options)) {}

std::string AWSSession::Endpoint(std::string_view region) const {
  const std::string& e = options_.config.endpoint;
  if (!e.empty()) return e.find("://") == std::string::npos ? "https://" + e : e;
  const std::string_view suffix = region.starts_with("cn-") ? ".amazonaws.com.cn" : ".amazonaws.com";
  return fmt::format("https://{}.{}{}", options_.service, region, suffix);
}

void AWSSession::Reset() {
  absl::MutexLock lock(&mu_);
  role_.reset();
  assumed_.reset();
}

std::string AWSSession::MetadataBase() const {
  std::string base = options_.env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (base.empty()) base = kDefaultMetadataBase;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

Result<std::string> AWSSession::MetadataGet(const core::Context& ctx, std::string_view path) {
  if (Truthy(options_.env("AWS_EC2_METADATA_DISABLED"))) return Fail(errors::New("EC2 IMDS access disabled"));
  const std::string base = MetadataBase();
  HTTPRequest token_req{.method = "PUT",
                        .url = base + "/latest/api/token",
                        .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}},
                        .timeout = kMetadataTimeout,
                        .max_body = 4096};
  auto token = options_.request(ctx, token_req);
  if (!token) return Fail(errors::WithMessage(token.error(), "EC2 IMDS token"));
  HTTPRequest req{.method = "GET", .url = base + std::string(path), .timeout = kMetadataTimeout, .max_body = 1 << 20};
  if (token->status == 200) {
    req.headers.emplace_back("X-aws-ec2-metadata-token", std::string(Trim(token->body)));
  } else if (token->status != 403 && token->status != 404 && token->status != 405) {
    return Fail(errors::Errorf("EC2 IMDS token: status code {}", token->status));
  }
  auto r = options_.request(ctx, req);
  if (!r) return Fail(errors::WithMessagef(r.error(), "EC2 IMDS {}", path));
  if (r->status != 200) return Fail(errors::Errorf("EC2 IMDS {}: status code {}", path, r->status));
  return std::move(r->body);
}

Result<std::string> AWSSession::Region(const core::Context& ctx) {
  {
    absl::MutexLock lock(&mu_);
    if (!region_.empty()) return region_;
  }
  std::string region = options_.config.region;
  if (region.empty()) region = options_.env("AWS_REGION");
  if (region.empty()) {
    auto doc = MetadataGet(ctx, "/latest/dynamic/instance-identity/document");
    if (!doc) return Fail(doc.error());
    try {
      const auto j = nlohmann::json::parse(*doc);
      if (j.contains("region") && j["region"].is_string()) region = j["region"].get<std::string>();
    } catch (const std::exception& e) {
      return Fail(errors::Errorf("EC2 IMDS instance identity document: {}", e.what()));
    }
    if (region.empty()) return Fail(errors::New("no region in the EC2 IMDS instance identity document"));
  }
  absl::MutexLock lock(&mu_);
  region_ = region;
  return region;
}

Result<std::optional<AWSCredentials>> AWSSession::FromSharedFile(std::string_view profile) {
  std::string path = options_.env("AWS_SHARED_CREDENTIALS_FILE");
  if (path.empty()) {
    const std::string home = options_.env("HOME");
    if (home.empty()) return std::optional<AWSCredentials>();
    path = home + "/.aws/credentials";
  }
  std::ifstream in(path);
  if (!in) return std::optional<AWSCredentials>();
  std::string line;
  bool in_profile = false;
  AWSCredentials c;
  while (std::getline(in, line)) {
    std::string_view l = Trim(line);
    if (l.empty() || l.front() == '#' || l.front() == ';') continue;
    if (l.front() == '[' && l.back() == ']') {
      in_profile = Trim(l.substr(1, l.size() - 2)) == profile;
      continue;
    }
    if (!in_profile) continue;
    const auto eq = l.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = Trim(l.substr(0, eq));
    const std::string_view value = Trim(l.substr(eq + 1));
    if (key == "aws_access_key_id") c.access_key_id = value;
    if (key == "aws_secret_access_key") c.secret_access_key = value;
    if (key == "aws_session_token") c.session_token = value;
  }
  if (c.access_key_id.empty() && c.secret_access_key.empty()) return std::optional<AWSCredentials>();
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Fail(errors::Errorf("SharedCredsLoad: shared credentials profile {:?} in {} lacks a key", profile, path));
  }
  return std::optional<AWSCredentials>(std::move(c));
}

Result<AWSCredentials> AWSSession::FromInstanceRole(const core::Context& ctx) {
  const auto now = options_.now();
  {
    absl::MutexLock lock(&mu_);
    if (role_ && role_->expires - kExpiryWindow > now) return role_->credentials;
  }
  auto roles = MetadataGet(ctx, "/latest/meta-data/iam/security-credentials/");
  if (!roles) return Fail(errors::WithMessage(roles.error(), "EC2RoleRequestError: no EC2 instance role found"));
  std::string_view role = Trim(*roles);
  role = role.substr(0, role.find('\n'));
  if (role.empty()) return Fail(errors::New("EC2RoleRequestError: no EC2 instance role found"));
  auto doc = MetadataGet(ctx, "/latest/meta-data/iam/security-credentials/" + std::string(Trim(role)));
  if (!doc)
    return Fail(
        errors::WithMessage(doc.error(), "EC2RoleRequestError: failed to get the EC2 instance role's credentials"));
  Expiring e;
  try {
    const auto j = nlohmann::json::parse(*doc);
    if (j.value("Code", std::string("Success")) != "Success") {
      return Fail(
          errors::Errorf("EC2RoleRequestError: instance role credentials: code {:?}", j.value("Code", std::string())));
    }
    e.credentials.access_key_id = j.value("AccessKeyId", std::string());
    e.credentials.secret_access_key = j.value("SecretAccessKey", std::string());
    e.credentials.session_token = j.value("Token", std::string());
    e.expires = ParseRFC3339(j.value("Expiration", std::string())).value_or(now + 5min);
  } catch (const std::exception& ex) {
    return Fail(errors::Errorf("EC2RoleRequestError: malformed instance role credentials: {}", ex.what()));
  }
  if (e.credentials.access_key_id.empty() || e.credentials.secret_access_key.empty()) {
    return Fail(errors::New("EC2RoleRequestError: instance role credentials without keys"));
  }
  absl::MutexLock lock(&mu_);
  role_ = e;
  return e.credentials;
}

Result<AWSCredentials> AWSSession::BaseCredentials(const core::Context& ctx) {
  const AWSConfig& c = options_.config;
  if (!c.access_key.empty() || !c.secret_key.empty()) {
    if (c.access_key.empty() || c.secret_key.empty()) {
      return Fail(errors::New("EmptyStaticCreds: static credentials are empty"));
    }
    return AWSCredentials{c.access_key, c.secret_key.Reveal(), ""};
  }
  if (!c.profile.empty()) {
    auto f = FromSharedFile(c.profile);
    if (!f) return Fail(f.error());
    if (*f) return **f;
  } else {
    AWSCredentials env{options_.env("AWS_ACCESS_KEY_ID"), options_.env("AWS_SECRET_ACCESS_KEY"),
                       options_.env("AWS_SESSION_TOKEN")};
    if (env.access_key_id.empty()) env.access_key_id = options_.env("AWS_ACCESS_KEY");
    if (env.secret_access_key.empty()) env.secret_access_key = options_.env("AWS_SECRET_KEY");
    if (!env.access_key_id.empty() && !env.secret_access_key.empty()) return env;
    std::string profile = options_.env("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    auto f = FromSharedFile(profile);
    if (!f) return Fail(f.error());
    if (*f) return **f;
  }
  auto role = FromInstanceRole(ctx);
  if (!role) return Fail(errors::WithMessage(role.error(), "NoCredentialProviders: no valid providers in chain"));
  return role;
}

Result<AWSCredentials> AWSSession::AssumeRole(const core::Context& ctx, const AWSCredentials& base,
                                              std::string_view region) {
  const auto now = options_.now();
  {
    absl::MutexLock lock(&mu_);
    if (assumed_ && assumed_->expires - kExpiryWindow > now) return assumed_->credentials;
  }
  // A configured endpoint takes the STS call too; otherwise the global endpoint, signed for us-east-1.
  const bool custom = !options_.config.endpoint.empty();
  const std::string url = custom ? Endpoint(region) : "https://sts.amazonaws.com/";
  const std::string signing_region = custom ? std::string(region) : "us-east-1";
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const std::string body =
      fmt::format("Action=AssumeRole&DurationSeconds=900&RoleArn={}&RoleSessionName={}&Version=2011-06-15",
                  FormEncode(options_.config.role_arn), nanos);
  const std::string content_type = "application/x-www-form-urlencoded; charset=utf-8";
  HeaderList headers = SignV4({.method = "POST", .url = url, .headers = {{"Content-Type", content_type}}, .body = body},
                              base, signing_region, "sts", now);
  HTTPRequest req{.method = "POST", .url = url, .body = body, .content_type = content_type, .max_body = 1 << 20};
  for (auto& h : headers) {
    if (h.first != "Content-Type") req.headers.push_back(std::move(h));
  }
  auto r = options_.request(ctx, req);
  if (!r) return Fail(errors::WithMessage(r.error(), "STS AssumeRole"));
  if (r->status != 200) return Fail(errors::Errorf("STS AssumeRole: {}", AWSErrorMessage(*r)));
  Expiring e;
  std::string expiration;
  auto ok = ParseXML(r->body, [&](std::string_view name, std::span<const std::string> path, std::string_view text) {
    if (path.empty() || path.back() != "Credentials") return;
    if (name == "AccessKeyId") e.credentials.access_key_id = text;
    if (name == "SecretAccessKey") e.credentials.secret_access_key = text;
    if (name == "SessionToken") e.credentials.session_token = text;
    if (name == "Expiration") expiration = text;
  });
  if (!ok) return Fail(errors::WithMessage(ok.error(), "STS AssumeRole"));
  if (e.credentials.access_key_id.empty() || e.credentials.secret_access_key.empty()) {
    return Fail(errors::New("STS AssumeRole: no credentials in the answer"));
  }
  e.expires = ParseRFC3339(expiration).value_or(now + 15min);
  absl::MutexLock lock(&mu_);
  assumed_ = e;
  return e.credentials;
}

Result<AWSCredentials> AWSSession::Credentials(const core::Context& ctx) {
  auto base = BaseCredentials(ctx);
  if (!base || options_.config.role_arn.empty()) return base;
  auto region = Region(ctx);
  if (!region) return Fail(region.error());
  return AssumeRole(ctx, *base, *region);
}

Result<HTTPResponse> AWSSession::Post(const core::Context& ctx, std::string body, std::string content_type,
                                      HeaderList headers) {
  auto region = Region(ctx);
  if (!region) return Fail(region.error());
  auto creds = Credentials(ctx);
  if (!creds) return Fail(creds.error());
  const std::string url = Endpoint(*region);
  HeaderList to_sign = std::move(headers);
  to_sign.emplace_back("Content-Type", content_type);
  HeaderList signed_headers = SignV4({.method = "POST", .url = url, .headers = std::move(to_sign), .body = body},
                                     *creds, *region, options_.service, options_.now());
  HTTPRequest req{.method = "POST", .url = url, .body = std::move(body), .content_type = std::move(content_type)};
  for (auto& h : signed_headers) {
    if (h.first != "Content-Type") req.headers.push_back(std::move(h));
  }
  return options_.request(ctx, req);
}

}  // namespace quorv::discovery::prometheus::sd
