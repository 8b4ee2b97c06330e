/*
 * Discovers OpenStack instances or hypervisors through the Keystone and Nova APIs. Each refresh
 * logs in anew, finds the compute endpoint for the region in the service catalog that came with
 * the token, lists the resources page by page and turns them into one target group. The
 * credentials are settled once, when the discoverer is created, either from the config or from the
 * OS_ environment variables. Identity v2.0 and v3 differ in request and answer, but both end in
 * the same Session, so later steps need not know which was used.
 */
#include "discovery/prometheus/sd/openstack.h"

#include <re2/re2.h>

#include <cstdlib>
#include <set>

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace openstack {
namespace {

constexpr std::string_view kPrefix = "__meta_openstack_";

// The outcome of one login. It is made within a refresh and dropped with it, so no token is kept
// until it expires.
struct Session {
  std::string token;
  nlohmann::json catalog;  // in the v3 layout
};

// Adds a slash only when there is none, so URLs can be compared whichever way they were written,
// and a relative path can simply be appended.
std::string WithSlash(std::string url) {
  if (!url.ends_with('/')) url += '/';
  return url;
}

// The URL without query and fragment, cut before its first version segment ("/v3", "/v2.0").
std::string VersionBase(std::string url) {
  // Without a query or fragment the search gives npos, and substr then keeps the whole URL.
  url = url.substr(0, url.find_first_of("?#"));
  // The first group is lazy, so the cut falls at the first segment that looks like a version:
  // "/identity/v3/x" leaves "/identity/". The part after the version is optional, so a URL ending
  // in "/v3" matches too. The pattern is compiled once and then shared.
  static const RE2 version_segment("(?i)(.*?/)v[0-9.]+(/.*)?");
  std::string base;
  if (RE2::FullMatch(url, version_segment, &base)) return base;
  return WithSlash(url);
}

// Picks the identity API version of a Keystone that was given by its root URL: the one whose self link is the
// configured URL, else the best supported one (v3 before v2.0).
Result<std::pair<std::string, std::string>> ChooseVersion(HTTPClient& client, const core::Context& ctx,
                                                          const std::string& configured,
                                                          std::chrono::nanoseconds timeout) {
  const std::string normalized = WithSlash(configured);
  // A URL that already names its version is taken at its word, with no request to the server.
  if (normalized.ends_with("/v3/")) return std::pair<std::string, std::string>("v3", normalized);
  if (normalized.ends_with("/v2.0/")) return std::pair<std::string, std::string>("v2.0", normalized);
  const std::string base = VersionBase(normalized);
  HTTPRequest req;
  req.url = base;
  req.timeout = timeout;
  req.headers = {{"Accept", "application/json"}};
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Keystone answers its root URL with 300 Multiple Choices when it lists its versions, so that
  // status counts as success here.
  if (resp->status != 200 && resp->status != 300) {
    return Fail(errors::Errorf("No supported version available from endpoint {}", base));
  }
  // With exceptions turned off, a bad body comes back as a discarded value, which has to be
  // checked before use.
  auto body = nlohmann::json::parse(resp->body, nullptr, false);
  if (body.is_discarded()) return Fail(errors::Errorf("No supported version available from endpoint {}", base));
  // Zero means that no usable version has been seen; both real priorities are above it.
  int best = 0;
  std::pair<std::string, std::string> chosen;
  for (const auto& v : cloud::Array(cloud::Object(body, "versions"), "values")) {
    const std::string id = cloud::Text(v, "id");
    const std::string status = cloud::Text(v, "status");
    int priority = 0;
    std::string name;
    // Only the start of the id counts, so "v3.14" is taken as v3. Any other version is skipped.
    if (id.starts_with("v3")) {
      priority = 30, name = "v3";
    } else if (id.starts_with("v2.0")) {
      priority = 20, name = "v2.0";
    } else {
      continue;
    }
    // The comparison is exact, so a status is accepted in all lower or all upper case. Anything
    // else, a deprecated version for instance, is passed over.
    if (status != "current" && status != "supported" && status != "stable" && status != "CURRENT" &&
        status != "SUPPORTED" && status != "STABLE") {
      continue;
    }
    std::string self;
    for (const auto& l : cloud::Array(v, "links")) {
      if (cloud::Text(l, "rel") == "self") self = cloud::Text(l, "href");
    }
    // A usable version without a self link ends the search with an error, even if another version
    // has been found by then.
    if (self.empty()) return Fail(errors::Errorf("Endpoint missing in version {} response from {}", id, base));
    // An exact match with the configured URL wins at once, whatever its priority: a v2.0 link that
    // equals the URL is taken even after a v3 entry.
    if (WithSlash(self) == normalized) return std::pair<std::string, std::string>(name, WithSlash(self));
    // Strictly greater, so among several entries of the same version the first one stays. With
    // v2.0 (20) listed before v3 (30), v3 replaces it; the other way round nothing changes.
    if (priority > best) {
      best = priority;
      chosen = {name, WithSlash(self)};
    }
  }
  if (best == 0) return Fail(errors::Errorf("No supported version available from endpoint {}", base));
  return chosen;
}

// Uses only the user name, password and project from the options. A project ID goes before a
// project name, and with neither the request names no tenant.
Result<nlohmann::json> TokenRequestV2(const AuthOptions& a) {
  if (a.username.empty()) return Fail(errors::New("You must provide a username to authenticate with Keystone v2.0"));
  nlohmann::json auth = {{"passwordCredentials", {{"username", a.username}, {"password", a.password}}}};
  if (!a.project_id.empty()) {
    auth["tenantId"] = a.project_id;
  } else if (!a.project_name.empty()) {
    auth["tenantName"] = a.project_name;
  }
  return nlohmann::json{{"auth", auth}};
}

// The v2.0 catalog in the v3 layout, one endpoint per interface.
nlohmann::json CatalogFromV2(const nlohmann::json& service_catalog) {
  nlohmann::json out = nlohmann::json::array();
  // Anything that is not an array is treated as an empty catalog, so the fault shows later as a
  // missing endpoint.
  for (const auto& svc : service_catalog.is_array() ? service_catalog : nlohmann::json::array()) {
    nlohmann::json endpoints = nlohmann::json::array();
    for (const auto& e : cloud::Array(svc, "endpoints")) {
      for (const auto& [iface, key] :
           {std::pair{"public", "publicURL"}, {"internal", "internalURL"}, {"admin", "adminURL"}}) {
        // An interface without a URL gets no entry, so a search for it fails instead of finding an
        // empty URL.
        if (auto url = cloud::Text(e, key); !url.empty()) {
          endpoints.push_back({{"interface", iface}, {"region", cloud::Text(e, "region")}, {"url", url}});
        }
      }
    }
    out.push_back({{"type", cloud::Text(svc, "type")}, {"endpoints", endpoints}});
  }
  return out;
}

// Chooses the version first, since it decides the request body, the path, the expected status and
// where the token is found in the answer.
Result<Session> Authenticate(HTTPClient& client, const core::Context& ctx, const AuthOptions& auth,
                             std::chrono::nanoseconds timeout) {
  auto version = ChooseVersion(client, ctx, auth.identity_endpoint, timeout);
  if (!version) return Fail(version.error());
  const bool v3 = version->first == "v3";
  auto body = v3 ? TokenRequestV3(auth) : TokenRequestV2(auth);
  if (!body) return Fail(body.error());
  HTTPRequest req;
  req.method = "POST";
  // The chosen URL ends with a slash, so this gives ".../v3/auth/tokens" or ".../v2.0/tokens".
  req.url = version->second + (v3 ? "auth/tokens" : "tokens");
  req.body = body->dump();
  req.content_type = "application/json";
  req.timeout = timeout;
  req.headers = {{"Accept", "application/json"}};
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // v3 creates a token and answers 201, whereas v2.0 answers 200; any other status is an error.
  if (resp->status != (v3 ? 201 : 200)) {
    return Fail(errors::Errorf("Expected HTTP response code [{}] when accessing [POST {}], but got {} instead: {}",
                               v3 ? 201 : 200, req.url, resp->status, cloud::BodyExcerpt(resp->body)));
  }
  auto answer = nlohmann::json::parse(resp->body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) {
    return Fail(errors::Errorf("the token answer is not valid JSON: {}", cloud::BodyExcerpt(resp->body)));
  }
  Session s;
  if (v3) {
    // v3 sends the token in a response header and only its description and catalog in the body;
    // v2.0 has everything in the body.
    s.token = std::string(resp->Header("X-Subject-Token"));
    s.catalog = cloud::Array(cloud::Object(answer, "token"), "catalog");
  } else {
    const auto& access = cloud::Object(answer, "access");
    s.token = cloud::Text(cloud::Object(access, "token"), "id");
    s.catalog = CatalogFromV2(cloud::Array(access, "serviceCatalog"));
  }
  // Caught here, since without a token every later request would be refused with a less telling
  // error.
  if (s.token.empty()) return Fail(errors::New("the identity service answered without a token"));
  return s;
}

// Every page of a Nova list, following the "next" links of <key>_links.
Result<std::vector<nlohmann::json>> ListPages(HTTPClient& client, const core::Context& ctx, std::string url,
                                              std::string_view key, const std::string& token,
                                              std::chrono::nanoseconds timeout) {
  std::vector<nlohmann::json> items;
  for (size_t n = 0; !url.empty(); ++n) {
    // n counts the pages already fetched, so the limit itself is still allowed and the request
    // after it is not made. This also ends a chain of links that runs in a circle.
    if (n >= cloud::kMaxPages) return Fail(errors::Errorf("more than {} pages", cloud::kMaxPages));
    HTTPRequest req;
    req.url = url;
    req.timeout = timeout;
    req.headers = {{"X-Auth-Token", token}, {"Accept", "application/json"}};
    auto body = cloud::DoJSON(client, ctx, req);
    if (!body) return Fail(body.error());
    // The object test has to come first, because looking up a key in an array or a string throws.
    // For a missing key the lookup gives null, which is no array and leads to the same error.
    if (!body->is_object() || !(*body)[std::string(key)].is_array()) {
      return Fail(errors::Errorf("GET {}: the answer holds no {} list", url, key));
    }
    for (auto& item : (*body)[std::string(key)]) items.push_back(std::move(item));
    std::string next;
    for (const auto& l : cloud::Array(*body, std::string(key) + "_links")) {
      if (cloud::Text(l, "rel") == "next") next = cloud::Text(l, "href");
    }
    // A page whose next link points to itself would be read again and again, so it counts as the
    // last one.
    if (next == url) break;
    url = std::move(next);
  }
  return items;
}

}  // namespace

// Takes the lookup as a parameter, so it can run without touching the real process environment.
// The checks run in a fixed order and the first thing missing is reported.
Result<AuthOptions> AuthOptionsFromEnv(const std::function<const char*(const char*)>& getenv) {
  auto get = [&](const char* name) {
    const char* v = getenv(name);
    // An unset variable and an empty one become the same empty string, and the checks below treat
    // both as missing.
    return v == nullptr ? std::string() : std::string(v);
  };
  AuthOptions a;
  a.identity_endpoint = get("OS_AUTH_URL");
  a.username = get("OS_USERNAME");
  a.userid = get("OS_USERID");
  a.password = get("OS_PASSWORD");
  const std::string passcode = get("OS_PASSCODE");
  a.project_id = get("OS_PROJECT_ID");
  // The tenant variables are the older names for a project and count only when the newer ones are
  // empty.
  if (a.project_id.empty()) a.project_id = get("OS_TENANT_ID");
  a.project_name = get("OS_PROJECT_NAME");
  if (a.project_name.empty()) a.project_name = get("OS_TENANT_NAME");
  a.domain_id = get("OS_DOMAIN_ID");
  a.domain_name = get("OS_DOMAIN_NAME");
  a.application_credential_id = get("OS_APPLICATION_CREDENTIAL_ID");
  a.application_credential_name = get("OS_APPLICATION_CREDENTIAL_NAME");
  a.application_credential_secret = get("OS_APPLICATION_CREDENTIAL_SECRET");
  a.system_scope = get("OS_SYSTEM_SCOPE") == "all";
  if (a.identity_endpoint.empty()) return Fail(errors::New("Missing environment variable [OS_AUTH_URL]"));
  // An application credential can stand in for both user and password, so it relaxes the next two
  // checks.
  const bool app_cred = !a.application_credential_id.empty() || !a.application_credential_name.empty();
  if (a.userid.empty() && a.username.empty() && !app_cred) {
    return Fail(errors::New("Missing one of the following environment variables [OS_USERID, OS_USERNAME]"));
  }
  if (a.password.empty() && passcode.empty() && !app_cred) {
    return Fail(errors::New("Missing environment variable [OS_PASSWORD]"));
  }
  if (app_cred && a.application_credential_secret.empty()) {
    return Fail(errors::New("Missing environment variable [OS_APPLICATION_CREDENTIAL_SECRET]"));
  }
  // An ID identifies the credential by itself. A name is unique only for its owner, so the user
  // must be known too, and a user name in turn needs a domain.
  if (a.application_credential_id.empty() && !a.application_credential_name.empty()) {
    if (a.userid.empty() && a.username.empty()) {
      return Fail(errors::New("Missing one of the following environment variables [OS_USERID, OS_USERNAME]"));
    }
    if (!a.username.empty() && a.domain_id.empty() && a.domain_name.empty()) {
      return Fail(errors::New("Missing one of the following environment variables [OS_DOMAIN_ID, OS_DOMAIN_NAME]"));
    }
  }
  // Project names are unique only within a domain, so a name with neither a project ID nor a
  // domain is ambiguous.
  if (!a.project_name.empty() && a.project_id.empty() && a.domain_id.empty() && a.domain_name.empty()) {
    return Fail(errors::New("Missing environment variable [OS_PROJECT_ID]"));
  }
  return a;
}

// Builds the body for POST auth/tokens: first the identity, by password or application credential,
// then the scope. It checks the options itself because those taken from the config have not been
// through AuthOptionsFromEnv.
Result<nlohmann::json> TokenRequestV3(const AuthOptions& a) {
  // Prefers the ID. Callers make sure that a domain is set, or this would give an empty name.
  auto domain = [&]() -> nlohmann::json {
    if (!a.domain_id.empty()) return {{"id", a.domain_id}};
    return {{"name", a.domain_name}};
  };
  const bool has_domain = !a.domain_id.empty() || !a.domain_name.empty();
  if (!a.domain_id.empty() && !a.domain_name.empty()) {
    return Fail(errors::New("You must provide exactly one of DomainID or DomainName to authenticate by Username"));
  }
  nlohmann::json identity;
  const bool app_cred = !a.application_credential_id.empty() || !a.application_credential_name.empty();
  // A password wins when an application credential is given as well. With neither, this branch is
  // still taken, and the request carries an empty password.
  if (!a.password.empty() || !app_cred) {
    nlohmann::json user;
    if (!a.userid.empty()) {
      // A user ID is unique across domains, so a domain next to it is refused rather than ignored.
      if (has_domain) return Fail(errors::New("You may not provide a domain together with a user ID"));
      user = {{"id", a.userid}, {"password", a.password}};
    } else if (!a.username.empty()) {
      // A user name means nothing without the domain it belongs to.
      if (!has_domain) {
        return Fail(errors::New("You must provide exactly one of DomainID or DomainName to authenticate by Username"));
      }
      user = {{"name", a.username}, {"password", a.password}, {"domain", domain()}};
    } else {
      return Fail(errors::New("You must provide a username or user ID to authenticate"));
    }
    identity = {{"methods", {"password"}}, {"password", {{"user", user}}}};
  } else {
    if (a.application_credential_secret.empty()) {
      return Fail(errors::New("You must provide an application credential secret"));
    }
    nlohmann::json cred;
    // The ID is enough alone; the branches after it are for a credential given by name and add its
    // owner, by user ID or by name and domain.
    if (!a.application_credential_id.empty()) {
      cred = {{"id", a.application_credential_id}, {"secret", a.application_credential_secret}};
    } else if (!a.userid.empty()) {
      cred = {{"name", a.application_credential_name},
              {"secret", a.application_credential_secret},
              {"user", {{"id", a.userid}}}};
    } else if (!a.username.empty() && has_domain) {
      cred = {{"name", a.application_credential_name},
              {"secret", a.application_credential_secret},
              {"user", {{"name", a.username}, {"domain", domain()}}}};
    } else {
      return Fail(
          errors::New("You must provide a user ID, or a username and a domain, with an application credential name"));
    }
    // An application credential carries its own scope.
    return nlohmann::json{
        {"auth", {{"identity", {{"methods", {"application_credential"}}, {"application_credential", cred}}}}}};
  }
  nlohmann::json body = {{"auth", {{"identity", identity}}}};
  // At most one scope is sent, and the first that applies wins: system, project ID, project name,
  // then domain. A user name with the domain name "Default" and no project thus gets {"domain":
  // {"name": "Default"}}. With none of them the request has no scope at all.
  if (a.system_scope) {
    body["auth"]["scope"] = {{"system", {{"all", true}}}};
  } else if (!a.project_id.empty()) {
    body["auth"]["scope"] = {{"project", {{"id", a.project_id}}}};
  } else if (!a.project_name.empty()) {
    if (!has_domain) return Fail(errors::New("You must provide a domain to scope a project by name"));
    body["auth"]["scope"] = {{"project", {{"name", a.project_name}, {"domain", domain()}}}};
  } else if (has_domain) {
    body["auth"]["scope"] = {{"domain", domain()}};
  }
  return body;
}

// Returns the first entry that fits in catalog order. The type, the interface and the region must
// all match exactly.
Result<std::string> FindEndpoint(const nlohmann::json& catalog, std::string_view type, std::string_view availability,
                                 std::string_view region) {
  if (catalog.is_array()) {
    for (const auto& svc : catalog) {
      if (cloud::Text(svc, "type") != type) continue;
      for (const auto& e : cloud::Array(svc, "endpoints")) {
        if (cloud::Text(e, "interface") != availability) continue;
        // v3 entries can name the region in either field, and one match is enough. Entries made
        // from a v2.0 catalog only have "region".
        if (cloud::Text(e, "region") != region && cloud::Text(e, "region_id") != region) continue;
        std::string url = cloud::Text(e, "url");
        // Callers append paths such as "servers/detail" directly, so the slash has to be there.
        if (!url.ends_with('/')) url += '/';
        return url;
      }
    }
  }
  return Fail(errors::New("No suitable endpoint could be found in the service catalog."));
}

// Gives one target per hypervisor, whatever its status or state; those are passed on as labels, so
// that relabelling can filter on them.
std::vector<std::map<std::string, std::string>> HypervisorTargets(const std::vector<nlohmann::json>& hypervisors,
                                                                  int port) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& h : hypervisors) {
    std::map<std::string, std::string> t;
    // Adds the common prefix, so the calls below name only the last part of each label.
    auto set = [&](std::string_view name, std::string value) {
      t[std::string(kPrefix) + std::string(name)] = std::move(value);
    };
    const std::string ip = cloud::Text(h, "host_ip");
    t["__address__"] = JoinHostPort(ip, port);
    set("hypervisor_id", cloud::Text(h, "id"));
    set("hypervisor_hostname", cloud::Text(h, "hypervisor_hostname"));
    set("hypervisor_host_ip", ip);
    set("hypervisor_status", cloud::Text(h, "status"));
    set("hypervisor_state", cloud::Text(h, "state"));
    set("hypervisor_type", cloud::Text(h, "hypervisor_type"));
    out.push_back(std::move(t));
  }
  return out;
}

// Gives one target for each fixed address of each instance, so an instance on two networks yields
// two. The logger may be null, in which case skipped entries go unreported.
std::vector<std::map<std::string, std::string>> InstanceTargets(const std::vector<nlohmann::json>& servers,
                                                                const nlohmann::json& floating_ips, int port,
                                                                const log::Logger* logger) {
  // Keyed by instance and fixed address together, because separate networks may use the same
  // private address for different instances.
  std::map<std::pair<std::string, std::string>, std::string> floating_by_fixed;
  std::set<std::string> floating;
  for (const auto& f : cloud::Array(floating_ips, "floating_ips")) {
    const std::string instance = cloud::Text(f, "instance_id");
    const std::string fixed = cloud::Text(f, "fixed_ip");
    // A floating address that is not attached to an instance says nothing about a target and is
    // left out.
    if (instance.empty() || fixed.empty()) continue;
    floating_by_fixed[{instance, fixed}] = cloud::Text(f, "ip");
    floating.insert(cloud::Text(f, "ip"));
  }
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& s : servers) {
    const std::string id = cloud::Text(s, "id");
    const auto& addresses = cloud::Object(s, "addresses");
    // An instance that is still being built may have no address yet; it is skipped, and the others
    // are not affected.
    if (addresses.is_null() || addresses.empty()) {
      if (logger != nullptr) logger->Info("Got no IP address", {log::String("instance", id)});
      continue;
    }
    // Holds the labels that are the same for every address of the instance; each target starts as
    // a copy of it.
    std::map<std::string, std::string> base;
    auto set = [&](std::map<std::string, std::string>& t, std::string_view name, std::string value) {
      t[std::string(kPrefix) + std::string(name)] = std::move(value);
    };
    set(base, "instance_id", id);
    set(base, "instance_status", cloud::Text(s, "status"));
    set(base, "instance_name", cloud::Text(s, "name"));
    set(base, "project_id", cloud::Text(s, "tenant_id"));
    set(base, "user_id", cloud::Text(s, "user_id"));
    const auto& flavor = cloud::Object(s, "flavor");
    std::string flavor_name = cloud::Text(flavor, "original_name");
    // Nova describes the flavor by name or by ID depending on the API version in use, so the label
    // takes whichever is there.
    if (flavor_name.empty()) flavor_name = cloud::Text(flavor, "id");
    set(base, "instance_flavor", flavor_name);
    // An instance booted from a volume has an empty string in place of the image object, so the
    // label is only set when there really is an ID. The contains test must precede the lookup,
    // which may not be used for a missing key on a constant object.
    if (const auto& image = cloud::Object(s, "image");
        !image.is_null() && image.contains("id") && image["id"].is_string()) {
      set(base, "instance_image", image["id"].get<std::string>());
    }
    if (const auto& metadata = cloud::Object(s, "metadata"); !metadata.is_null()) {
      // Different keys can come out the same once they are made valid as label names; the later
      // one then overwrites the earlier.
      for (const auto& [key, value] : metadata.items()) {
        set(base, "tag_" + SanitizeLabelName(key), cloud::Text(metadata, key));
      }
    }
    for (const auto& [pool, list] : addresses.items()) {
      if (!list.is_array()) {
        if (logger != nullptr) logger->Warn("Invalid type for address, expected array", {log::String("instance", id)});
        continue;
      }
      for (const auto& entry : list) {
        // Skips only the faulty entry; the instance's other addresses still become targets.
        if (!entry.is_object() || !entry.contains("addr") || !entry["addr"].is_string()) {
          if (logger != nullptr)
            logger->Warn("Invalid type for address, expected string", {log::String("instance", id)});
          continue;
        }
        const std::string addr = entry["addr"].get<std::string>();
        // Nova lists floating addresses among the others. With fixed address A and floating
        // address B attached to it, only A becomes a target, and B appears on it as public_ip.
        // Without this line the instance would be scraped twice.
        if (floating.contains(addr)) continue;
        auto t = base;
        t["__address__"] = JoinHostPort(addr, port);
        set(t, "address_pool", pool);
        set(t, "private_ip", addr);
        if (auto it = floating_by_fixed.find({id, addr}); it != floating_by_fixed.end())
          set(t, "public_ip", it->second);
        out.push_back(std::move(t));
      }
    }
  }
  return out;
}

}  // namespace openstack

Result<void> OpenStackSDConfig::Validate() {
  // Lets an empty role through, so that it gets its own message further down, after the
  // availability has been checked.
  if (!role.empty() && role != "instance" && role != "hypervisor") {
    return Fail(errors::Errorf("unknown OpenStack SD role {:?}", role));
  }
  if (availability != "public" && availability != "internal" && availability != "admin") {
    return Fail(errors::Errorf("unknown availability {}, must be one of admin, internal or public", availability));
  }
  if (role.empty()) return Fail(errors::New("role missing (one of: instance, hypervisor)"));
  if (region.empty()) return Fail(errors::New("openstack SD configuration requires a region"));
  if (auto ok = ValidateRefreshInterval("openstack_sd_configs", refresh_interval.get()); !ok) return ok;
  return tls_config.Validate();
}

// Settles credentials and client once; a mistake in either fails the creation and not just a later
// refresh.
Result<RefreshOptions> OpenStackSDConfig::NewRefresh(const DiscovererOptions& options) const {
  openstack::AuthOptions auth;
  // It is one source or the other, never a mixture: without an endpoint in the config, its other
  // credentials are ignored and all come from the environment.
  if (identity_endpoint.empty()) {
    auto env = openstack::AuthOptionsFromEnv([](const char* name) { return std::getenv(name); });
    if (!env) return Fail(env.error());
    auth = std::move(*env);
  } else {
    // The values are assigned by position, so they must follow the order of the members in
    // AuthOptions. Most are plain strings, and swapping two of them would still compile.
    auth = {identity_endpoint,
            username,
            userid,
            password.Reveal(),
            project_name,
            project_id,
            domain_name,
            domain_id,
            application_credential_name,
            application_credential_id,
            application_credential_secret.Reveal()};
  }
  // Only the TLS settings are carried over; authentication is done with the Keystone token in each
  // request.
  HTTPClientConfig http;
  http.tls_config = tls_config;
  auto client = HTTPClient::New(http, options);
  if (!client) return Fail(client.error());
  RefreshOptions r;
  r.mechanism = "openstack";
  r.interval = refresh_interval.get();
  // Everything is captured by value, because the function runs long after this call and must not
  // depend on the config object. The refresh interval also serves as the timeout of each single
  // request, not of the refresh as a whole.
  r.refresh = [client = *client, auth, logger = options.logger, role = role, region = region,
               availability = availability, port = port, all_tenants = all_tenants,
               timeout = refresh_interval.get()](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    auto session = openstack::Authenticate(*client, ctx, auth, timeout);
    if (!session) return Fail(errors::WithMessage(session.error(), "could not authenticate to OpenStack"));
    // The endpoint is looked up on every refresh, since the catalog arrives with the new token.
    auto compute = openstack::FindEndpoint(session->catalog, "compute", availability, region);
    if (!compute) return Fail(errors::WithMessage(compute.error(), "could not create OpenStack compute session"));
    std::vector<std::map<std::string, std::string>> targets;
    // Any other role is handled as "instance"; Validate has to have refused unknown roles before.
    if (role == "hypervisor") {
      auto list = openstack::ListPages(*client, ctx, *compute + "os-hypervisors/detail", "hypervisors", session->token,
                                       timeout);
      if (!list) return Fail(errors::WithMessage(list.error(), "could not extract hypervisors"));
      targets = openstack::HypervisorTargets(*list, port);
    } else {
      HTTPRequest req;
      // Fetched before the servers are turned into targets, since InstanceTargets needs both
      // lists. If it fails, the refresh fails, rather than giving targets without their public
      // addresses.
      req.url = *compute + "os-floating-ips";
      req.timeout = timeout;
      req.headers = {{"X-Auth-Token", session->token}, {"Accept", "application/json"}};
      auto floating = cloud::DoJSON(*client, ctx, req);
      if (!floating) return Fail(errors::WithMessage(floating.error(), "could not extract floatingips"));
      auto servers =
          openstack::ListPages(*client, ctx, *compute + "servers/detail" + (all_tenants ? "?all_tenants=true" : ""),
                               "servers", session->token, timeout);
      if (!servers) return Fail(errors::WithMessage(servers.error(), "could not extract instances"));
      targets = openstack::InstanceTargets(*servers, *floating, port, &logger);
    }
    std::vector<TargetGroup> groups;
    // The source depends only on the region, so it stays the same from one refresh to the next,
    // also when there are no targets.
    groups.push_back(cloud::MakeGroup("OS_" + region, targets));
    return groups;
  };
  // Wraps the function assigned above, so it has to come after that assignment.
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd
