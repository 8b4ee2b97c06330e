/*
 * Turns the virtual machines of an Azure subscription into scrape targets by calling the resource
 * manager's REST API. Each refresh resolves the cloud's endpoints, obtains a bearer token, lists
 * plain machines, then scale sets and the machines in each, and lastly reads network interfaces to
 * find an address. The token and endpoints are passed from step to step and not kept between
 * refreshes. Entries are first reduced to a small machine record, and the labels are built from
 * that record and the interface's answer. An error that is returned discards the whole refresh,
 * while a machine with a vanished interface or no primary one is merely left out.
 */
#include "discovery/prometheus/sd/azure.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "discovery/prometheus/sd/aws_sigv4.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAPIVersion = "2018-10-01";
constexpr std::string_view kPrefix = "__meta_azure_";
// Bounds the token request alone; the list and interface requests below set no timeout of their
// own.
constexpr auto kTokenTimeout = 30s;

std::string Label(std::string_view name) { return fmt::format("{}{}", kPrefix, name); }

// The cast matters: std::tolower is undefined for a negative char, which a byte above 127 can be.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Walks nested objects by key and gives a shared null value as soon as a step is not an object or
// lacks the key, so callers can chain lookups without checks. The result refers into j, so j has
// to outlive it.
const nlohmann::json& At(const nlohmann::json& j, std::initializer_list<std::string_view> path) {
  static const nlohmann::json kNull;
  const nlohmann::json* cur = &j;
  for (auto key : path) {
    if (!cur->is_object()) return kNull;
    auto it = cur->find(key);
    if (it == cur->end()) return kNull;
    cur = &*it;
  }
  return *cur;
}

// Turns an empty text into "/", which FindAzureCloud relies on to notice an endpoint missing from
// the environment file.
std::string WithSlash(std::string s) {
  if (!s.ends_with('/')) s.push_back('/');
  return s;
}

// scheme://host[:port] of a URL, lower-cased.
std::string Origin(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  const auto end = url.find_first_of("/?#", scheme + 3);
  return Lower(url.substr(0, end));
}

// What is kept of a list entry until its interfaces are read. scale_set is empty for a plain
// machine, and nics keeps the order of the answer, which is the order they are tried in.
struct Machine {
  std::string id, name, location, computer_name, os_type, size, scale_set;
  std::map<std::string, std::string> tags;
  std::vector<std::string> nics;
};

// The scale set's name comes from the caller, who knows which list the entry was found in. Tags
// whose value is not a string are skipped, and so are interfaces without an ID, since no request
// could be built for them.
Machine ReadMachine(const nlohmann::json& vm, std::string scale_set) {
  Machine m;
  m.id = JSONString(vm, "id");
  m.name = JSONString(vm, "name");
  m.location = JSONString(vm, "location");
  m.scale_set = std::move(scale_set);
  m.computer_name = JSONString(At(vm, {"properties", "osProfile"}), "computerName");
  m.os_type = JSONString(At(vm, {"properties", "storageProfile", "osDisk"}), "osType");
  m.size = JSONString(At(vm, {"properties", "hardwareProfile"}), "vmSize");
  if (const auto& tags = At(vm, {"tags"}); tags.is_object()) {
    for (const auto& [k, v] : tags.items()) {
      if (v.is_string()) m.tags[k] = v.get<std::string>();
    }
  }
  if (const auto& nics = At(vm, {"properties", "networkProfile", "networkInterfaces"}); nics.is_array()) {
    for (const auto& n : nics) {
      if (auto id = JSONString(n, "id"); !id.empty()) m.nics.push_back(std::move(id));
    }
  }
  return m;
}

// The resource group of a machine ID ("/subscriptions/S/resourceGroups/RG/providers/P/T/name", or the longer form
// of a scale-set machine), lower-cased.
Result<std::string> ResourceGroupOf(std::string_view id) {
  // The leading '/' yields an empty first part, so
  // "/subscriptions/S/resourceGroups/RG/providers/P/T/name" splits into 9 parts with RG at index
  // 4. A scale-set machine adds a type and a name, which makes 11 and leaves index 4 unchanged.
  // The bound is <= so that a trailing '/' yields an empty last part and changes the count.
  std::vector<std::string_view> parts;
  for (size_t start = 0; start <= id.size();) {
    auto end = id.find('/', start);
    if (end == std::string_view::npos) end = id.size();
    parts.push_back(id.substr(start, end - start));
    start = end + 1;
  }
  if (parts.size() != 9 && parts.size() != 11) {
    return Fail(errors::Errorf("invalid ID '{}'. Refusing to create azureResource", id));
  }
  return Lower(parts[4]);
}

// Used by both RegisterMetrics and the constructor, so the metric's name is the same in both.
instrument::scope::Counter FailuresCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_azure_failures_total");
}

}  // namespace

Result<AzureCloud> FindAzureCloud(std::string_view name, const EnvFunc& env) {
  // Matching is done in upper case, and the error at the end therefore shows the upper-cased name,
  // "MARS" for "Mars".
  const std::string upper = Upper(name);
  if (upper == "AZUREPUBLICCLOUD" || upper == "AZURECLOUD") {
    return AzureCloud{"https://login.microsoftonline.com/", "https://management.azure.com/"};
  }
  if (upper == "AZURECHINACLOUD") {
    return AzureCloud{"https://login.chinacloudapi.cn/", "https://management.chinacloudapi.cn/"};
  }
  if (upper == "AZUREUSGOVERNMENT" || upper == "AZUREUSGOVERNMENTCLOUD") {
    return AzureCloud{"https://login.microsoftonline.us/", "https://management.usgovcloudapi.net/"};
  }
  if (upper == "AZUREGERMANCLOUD") {
    return AzureCloud{"https://login.microsoftonline.de/", "https://management.microsoftazure.de/"};
  }
  if (upper == "AZURESTACKCLOUD") {
    // Refresh calls this function each time, so an edited environment file takes effect at the
    // next refresh without a restart.
    const std::string path = env("AZURE_ENVIRONMENT_FILEPATH");
    if (path.empty()) return Fail(errors::New("autorest/azure: AZURE_ENVIRONMENT_FILEPATH is not set"));
    std::ifstream in(path);
    if (!in) return Fail(errors::Errorf("autorest/azure: cannot read the environment file {}", path));
    std::stringstream buf;
    buf << in.rdbuf();
    try {
      const auto j = nlohmann::json::parse(buf.str());
      AzureCloud c{WithSlash(JSONString(j, "activeDirectoryEndpoint")),
                   WithSlash(JSONString(j, "resourceManagerEndpoint"))};
      // WithSlash has made a missing or empty endpoint "/", so this is the test for absence.
      if (c.active_directory == "/" || c.resource_manager == "/") {
        return Fail(
            errors::Errorf("autorest/azure: environment file {} lacks activeDirectoryEndpoint or "
                           "resourceManagerEndpoint",
                           path));
      }
      return c;
    } catch (const std::exception& e) {
      return Fail(errors::Errorf("autorest/azure: malformed environment file {}: {}", path, e.what()));
    }
  }
  return Fail(errors::Errorf("autorest/azure: There is no cloud environment matching the name {:?}", upper));
}

Result<void> AzureSDConfig::Validate() {
  if (subscription_id.empty()) return Fail(errors::New("azure SD configuration requires a subscription_id"));
  // The method is matched with its case, so "oauth" is refused. ManagedIdentity skips the tenant,
  // client and secret checks; a client_id given with it is still used in Token.
  if (authentication_method == "OAuth") {
    if (tenant_id.empty()) return Fail(errors::New("azure SD configuration requires a tenant_id"));
    if (client_id.empty()) return Fail(errors::New("azure SD configuration requires a client_id"));
    if (client_secret.empty()) return Fail(errors::New("azure SD configuration requires a client_secret"));
  } else if (authentication_method != "ManagedIdentity") {
    return Fail(errors::Errorf("unknown authentication_type {:?}. Supported types are {:?} or {:?}",
                               authentication_method, "OAuth", "ManagedIdentity"));
  }
  if (auto ok = ValidateRefreshInterval("azure_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

Result<std::unique_ptr<Discoverer>> AzureSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto arm = NewRequestFunc(http_client_config, options);
  if (!arm) return Fail(arm.error());
  auto token = NewRequestFunc(HTTPClientConfig{}, options);
  if (!token) return Fail(token.error());
  // The discovery gets its own copy of this configuration, so it does not depend on the lifetime
  // of the object that made it.
  auto d = std::make_shared<AzureDiscovery>(
      *this, AzureDiscoveryOptions{.arm = *arm, .token = *token, .scope = options.scope, .logger = options.logger});
  return PollingDiscoverer(options, kName, refresh_interval.get(), d);
}

// The counter reads options_.scope and not options.scope, because the parameter has been moved
// from by then. This depends on options_ being declared before failures_ in the class.
AzureDiscovery::AzureDiscovery(AzureSDConfig config, AzureDiscoveryOptions options)
    : config_(std::move(config)), options_(std::move(options)), failures_(FailuresCounter(options_.scope)) {}

// Builds one of two requests, a GET-style metadata query or a form POST, and then treats the
// answers alike. Nothing is cached. The text in what names the kind of token in each error.
Result<std::string> AzureDiscovery::Token(const core::Context& ctx, const AzureCloud& cloud) {
  HTTPRequest req{.timeout = kTokenTimeout, .max_body = 1 << 20};
  std::string what;
  if (config_.authentication_method == "ManagedIdentity") {
    const std::string msi = options_.env("MSI_ENDPOINT");
    const std::string msi_secret = options_.env("MSI_SECRET");
    std::string base = msi.empty() ? "http://169.254.169.254/metadata/identity/oauth2/token" : msi;
    // The older version is used when both the endpoint and its secret are set; an endpoint alone,
    // or neither, gives 2018-02-01.
    const std::string_view version = !msi.empty() && !msi_secret.empty() ? "2017-09-01" : "2018-02-01";
    req.url = fmt::format("{}{}api-version={}&resource={}", base, base.find('?') == std::string::npos ? "?" : "&",
                          version, URIEncode(cloud.resource_manager));
    if (!config_.client_id.empty()) req.url += "&client_id=" + URIEncode(config_.client_id);
    req.headers = {{"Metadata", "true"}};
    if (!msi_secret.empty()) req.headers.emplace_back("Secret", msi_secret);
    what = "managed identity token";
  } else {
    req.method = "POST";
    req.url = fmt::format("{}{}/oauth2/token?api-version=1.0", cloud.active_directory, URIEncode(config_.tenant_id));
    req.content_type = "application/x-www-form-urlencoded";
    // Each value is percent-encoded because a '&', '=' or '+' in a secret would otherwise alter
    // the form's fields.
    req.body = fmt::format("client_id={}&client_secret={}&grant_type=client_credentials&resource={}",
                           URIEncode(config_.client_id), URIEncode(config_.client_secret.Reveal()),
                           URIEncode(cloud.resource_manager));
    what = "client credentials token";
  }
  auto r = options_.token(ctx, req);
  if (!r) return Fail(errors::WithMessagef(r.error(), "could not get the {}", what));
  if (r->status < 200 || r->status > 299) {
    return Fail(errors::Errorf("could not get the {}: status code {}: {}", what, r->status, BodyExcerpt(r->body)));
  }
  try {
    const auto j = nlohmann::json::parse(r->body);
    const std::string token = JSONString(j, "access_token");
    // Failing here gives a clear message instead of a later list call refused for an empty bearer
    // token.
    if (token.empty()) return Fail(errors::Errorf("could not get the {}: no access_token in the answer", what));
    return token;
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("could not get the {}: malformed answer: {}", what, e.what()));
  }
}

Result<void> AzureDiscovery::List(const core::Context& ctx, const std::string& first, const std::string& token,
                                  const std::function<void(const nlohmann::json&)>& each) {
  // Taken from the first URL, which Refresh builds from the cloud's endpoint, and never from an
  // answer.
  const std::string origin = Origin(first);
  std::string url = first;
  for (int page = 0; !url.empty(); ++page) {
    // Tested before the request, so exactly kMaxPages pages may be read and the error comes when
    // one more is named.
    if (page == kMaxPages) return Fail(errors::Errorf("a list runs over {} pages", kMaxPages));
    // The token goes only to the resource manager's own host, whatever a nextLink names.
    if (Origin(url) != origin) return Fail(errors::Errorf("nextLink {:?} leaves the resource manager {}", url, origin));
    auto r = options_.arm(ctx, {.url = url, .headers = {{"Authorization", "Bearer " + token}}});
    if (!r) return Fail(r.error());
    if (r->status != 200) return Fail(errors::Errorf("status code {}: {}", r->status, BodyExcerpt(r->body)));
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(r->body);
    } catch (const std::exception& e) {
      return Fail(errors::Errorf("malformed list answer: {}", e.what()));
    }
    // An answer without a value array counts as an empty page and its nextLink is still followed.
    // Entries are handed over page by page, so each may have run before a later page fails;
    // Refresh then drops what was gathered.
    if (const auto& values = At(doc, {"value"}); values.is_array()) {
      for (const auto& v : values) each(v);
    }
    std::string next = JSONString(doc, "nextLink");
    // Catches a one-page loop at once. A longer cycle, such as A to B to A, ends at the page
    // limit.
    if (next == url) return Fail(errors::New("a list answer names itself as its nextLink"));
    url = std::move(next);
  }
  return {};
}

Result<std::vector<TargetGroup>> AzureDiscovery::Refresh(const core::Context& ctx) {
  auto cloud = FindAzureCloud(config_.environment, options_.env);
  if (!cloud) return Fail(cloud.error());
  auto token = Token(ctx, *cloud);
  if (!token) return Fail(token.error());
  const std::string& base = cloud->resource_manager;
  const std::string scope = config_.resource_group.empty()
                                ? fmt::format("{}subscriptions/{}", base, URIEncode(config_.subscription_id))
                                : fmt::format("{}subscriptions/{}/resourceGroups/{}", base,
                                              URIEncode(config_.subscription_id), URIEncode(config_.resource_group));
  std::vector<Machine> machines;
  auto vms = List(ctx, fmt::format("{}/providers/Microsoft.Compute/virtualMachines?api-version={}", scope, kAPIVersion),
                  *token, [&](const nlohmann::json& vm) { machines.push_back(ReadMachine(vm, "")); });
  if (!vms) {
    failures_.Inc(1);
    return Fail(errors::WithMessage(vms.error(), "could not get virtual machines"));
  }
  std::vector<std::pair<std::string, std::string>> sets;  // id, name
  auto ss = List(
      ctx, fmt::format("{}/providers/Microsoft.Compute/virtualMachineScaleSets?api-version={}", scope, kAPIVersion),
      *token, [&](const nlohmann::json& s) { sets.emplace_back(JSONString(s, "id"), JSONString(s, "name")); });
  if (!ss) {
    failures_.Inc(1);
    return Fail(errors::WithMessage(ss.error(), "could not get virtual machine scale sets"));
  }
  for (const auto& [id, name] : sets) {
    // The group is read from the set's own ID because the configured one may be empty, in which
    // case sets from the whole subscription are listed.
    auto rg = ResourceGroupOf(id);
    if (!rg) {
      failures_.Inc(1);
      return Fail(errors::WithMessage(rg.error(), "could not get virtual machine scale set vms"));
    }
    auto ok =
        List(ctx,
             fmt::format("{}subscriptions/{}/resourceGroups/{}/providers/Microsoft.Compute/virtualMachineScaleSets/"
                         "{}/virtualMachines?api-version={}",
                         base, URIEncode(config_.subscription_id), URIEncode(*rg), URIEncode(name), kAPIVersion),
             *token, [&](const nlohmann::json& vm) { machines.push_back(ReadMachine(vm, name)); });
    // One set that cannot be listed fails the refresh, rather than returning a list that silently
    // lacks its machines.
    if (!ok) {
      failures_.Inc(1);
      return Fail(errors::WithMessage(ok.error(), "could not get virtual machine scale set vms"));
    }
  }

  // All targets go into this one group, which is returned even with no targets in it.
  TargetGroup group;  // source: the empty text
  for (const auto& m : machines) {
    auto rg = ResourceGroupOf(m.id);
    if (!rg) return Fail(errors::WithMessage(rg.error(), "unable to complete Azure service discovery"));
    // Stays unset when no interface is marked primary, and the machine is then skipped without an
    // error.
    std::optional<std::pair<std::string, std::string>> ips;  // private, public
    bool dropped = false;
    // Interfaces are read one request at a time and the search stops at the first primary one, so
    // later ones cost nothing.
    for (const auto& nic_id : m.nics) {
      // The ID starts with '/' and base ends with one, so the substr drops the ID's: starts_with
      // gives 1 or 0 as the offset. The $expand asks for the public address within the same
      // answer, which saves a second request.
      auto r =
          options_.arm(ctx, {.url = fmt::format("{}{}?api-version={}&$expand=IPConfigurations/PublicIPAddress", base,
                                                std::string_view(nic_id).substr(nic_id.starts_with('/')), kAPIVersion),
                             .headers = {{"Authorization", "Bearer " + *token}}});
      if (!r) return Fail(errors::WithMessage(r.error(), "unable to complete Azure service discovery"));
      // An interface can be deleted after the machine was listed, so a 404 drops this machine
      // alone. Other statuses besides 200 end the refresh.
      if (r->status == 404) {
        options_.logger.Warn("Network interface does not exist", {log::String("name", nic_id)});
        dropped = true;
        break;
      }
      if (r->status != 200) {
        return Fail(errors::Errorf("unable to complete Azure service discovery: status code {}: {}", r->status,
                                   BodyExcerpt(r->body)));
      }
      nlohmann::json nic;
      try {
        nic = nlohmann::json::parse(r->body);
      } catch (const std::exception& e) {
        return Fail(
            errors::Errorf("unable to complete Azure service discovery: malformed network interface: {}", e.what()));
      }
      const auto& props = At(nic, {"properties"});
      // An interface without properties is passed over and the next one tried, unlike the missing
      // primary flag below, which drops the machine.
      if (!props.is_object()) continue;
      const auto& primary = At(props, {"primary"});
      if (!primary.is_boolean()) {  // a deallocated machine
        options_.logger.Debug("Skipping deallocated virtual machine", {log::String("machine", m.name)});
        dropped = true;
        break;
      }
      if (!primary.get<bool>()) continue;
      const auto& configs = At(props, {"ipConfigurations"});
      static const nlohmann::json kNone;
      // Only the first IP configuration is used. The null stand-by is static because first is a
      // reference and needs something lasting to refer to.
      const nlohmann::json& first = configs.is_array() && !configs.empty() ? configs[0] : kNone;
      const std::string private_ip = JSONString(At(first, {"properties"}), "privateIPAddress");
      // A primary interface without a private address fails the whole refresh, not just this
      // machine.
      if (private_ip.empty()) {
        return Fail(errors::Errorf("unable to find a private IP for VM {}", m.name));
      }
      ips.emplace(private_ip, JSONString(At(first, {"properties", "publicIPAddress", "properties"}), "ipAddress"));
      break;
    }
    if (dropped || !ips) continue;
    TargetBuilder b;
    b.Set("__address__", JoinHostPort(ips->first, config_.port));
    b.Set(Label("subscription_id"), config_.subscription_id);
    // Managed identity does not require a tenant, so the label is added only when one is
    // configured.
    if (!config_.tenant_id.empty()) b.Set(Label("tenant_id"), config_.tenant_id);
    b.Set(Label("machine_id"), m.id);
    b.Set(Label("machine_name"), m.name);
    b.Set(Label("machine_computer_name"), m.computer_name);
    b.Set(Label("machine_os_type"), m.os_type);
    b.Set(Label("machine_location"), m.location);
    b.Set(Label("machine_resource_group"), *rg);
    b.Set(Label("machine_size"), m.size);
    if (!m.scale_set.empty()) b.Set(Label("machine_scale_set"), m.scale_set);
    // Tag names may hold characters a label cannot: "cost-center" becomes
    // "__meta_azure_machine_tag_cost_center".
    for (const auto& [k, v] : m.tags) b.Set(fmt::format("{}machine_tag_{}", kPrefix, SanitizeLabelName(k)), v);
    b.Set(Label("machine_private_ip"), ips->first);
    if (!ips->second.empty()) b.Set(Label("machine_public_ip"), ips->second);
    group.targets.push_back(b.Build());
  }
  return std::vector<TargetGroup>{std::move(group)};
}

// Creating the counter is enough to make the metric appear, so the returned handle is dropped.
void AzureSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) { FailuresCounter(scope); }

}  // namespace quorv::discovery::prometheus::sd
