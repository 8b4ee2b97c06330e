/*
 * Lists the Scaleway instances or bare-metal servers of one zone and turns each one that has an
 * address into a target. NewRefresh chooses the role once and returns a refresh function, which
 * fetches the lists page by page with ListAll, passes the raw JSON items to the role's mapping
 * function and wraps the label maps in one group. A list that fails makes the whole refresh fail.
 * Validate has to pass before NewRefresh, which builds its URLs from api_url, role and zone
 * without checking them.
 */
#include "discovery/prometheus/sd/scaleway.h"

#include <re2/re2.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kInstancePrefix = "__meta_scaleway_instance_";
constexpr std::string_view kBaremetalPrefix = "__meta_scaleway_baremetal_";
// Text for the error message only. Validate checks the form of a zone, not its membership here, so
// "us-abc-1" would pass.
constexpr std::string_view kZones =
    "fr-par-1, fr-par-2, fr-par-3, nl-ams-1, nl-ams-2, nl-ams-3, pl-waw-1, pl-waw-2, pl-waw-3";

// Takes hex digits in either case and does not look at the UUID's version. The pattern is static,
// so it is compiled once.
bool IsUUID(std::string_view s) {
  static const RE2 re("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
  return RE2::FullMatch(s, re);
}

Result<std::string> ReadSecretFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("unable to read auth token file {}: cannot open the file", path));
  std::string text;
  // One byte more than the limit is asked for, so that a file of 65536 bytes passes and a longer
  // one is noticed without reading it whole.
  constexpr size_t kMax = 64 << 10;
  text.resize(kMax + 1);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the stream's fail bit, which is expected here; gcount
  // still tells how many bytes arrived.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > kMax) return Fail(errors::Errorf("unable to read auth token file {}: the file is too large", path));
  // The text becomes a header value, so the newline that editors leave at the end of a file has to
  // go.
  const auto first = text.find_first_not_of(" \t\r\n");
  // An empty or blank file gives an empty string, not an error. Without this return, substr would
  // throw on npos.
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The region of a zone: "fr-par-1" is in "fr-par".
std::string Region(const std::string& zone) {
  const auto dash = zone.rfind('-');
  return dash == std::string::npos ? std::string() : zone.substr(0, dash);
}

// What a list request needs, copied into the refresh function. Validate sees to it that just one
// of secret and secret_file is set.
struct Source {
  std::shared_ptr<HTTPClient> client;
  std::string secret;       // set when the key is in the configuration
  std::string secret_file;  // else re-read for every request
  std::chrono::nanoseconds timeout{0};
};

// Every page of a list: page=1, 2, ... up to ceil(total / items on page 1), stopping early at an empty page.
Result<std::vector<nlohmann::json>> ListAll(const Source& src, const core::Context& ctx, const std::string& url,
                                            std::string_view what) {
  std::string secret = src.secret;
  // The file is read once per list, so a replaced key takes effect without a restart and the pages
  // of one list share one key.
  if (!src.secret_file.empty()) {
    auto s = ReadSecretFile(src.secret_file);
    if (!s) return Fail(s.error());
    secret = std::move(*s);
  }
  std::vector<nlohmann::json> items;
  // A first guess that lets page 1 be requested; its answer sets the real bound.
  int64_t pages = 1;
  size_t first_page_items = 0;
  for (int64_t page = 1; page <= pages; ++page) {
    // Bounds the work when the reported total is huge. The list then fails as a whole instead of
    // being cut short.
    if (static_cast<size_t>(page) > cloud::kMaxPages)
      return Fail(errors::Errorf("more than {} pages of {}", cloud::kMaxPages, what));
    HTTPRequest req;
    // The URL may already carry filters: "/servers?name=web" goes on with "&page=1", a plain
    // "/servers" with "?page=1".
    req.url = url + (url.find('?') == std::string::npos ? "?" : "&") + "page=" + std::to_string(page);
    req.timeout = src.timeout;
    req.headers = {{"X-Auth-Token", secret}, {"Accept", "application/json"}};
    auto resp = src.client->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return Fail(
          errors::Errorf("GET {}: unexpected status {}: {}", req.url, resp->status, cloud::BodyExcerpt(resp->body)));
    }
    // With exceptions switched off, a syntax error comes back as a discarded value, which the next
    // check turns into an error that names the URL.
    auto body = nlohmann::json::parse(resp->body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      return Fail(
          errors::Errorf("GET {}: the answer is not a JSON object: {}", req.url, cloud::BodyExcerpt(resp->body)));
    }
    // The argument what is both the member to read and the word used in the errors, so it has to
    // match the API's key. The list is read out of body, so its items are copied before body goes
    // at the end of the turn.
    const auto& list = cloud::Array(body, what);
    // Also keeps first_page_items from being zero in the division below.
    if (list.empty()) break;
    for (const auto& item : list) items.push_back(item);
    if (page == 1) {
      first_page_items = list.size();
      int64_t total = cloud::Integer(body, "total_count");
      // The total may come in the header instead of the body. If the header is missing or is no
      // number, from_chars leaves total at 0.
      if (total == 0) {
        const auto header = resp->Header("X-Total-Count");
        std::from_chars(header.data(), header.data() + header.size(), total);
      }
      // Division rounded up: 101 items at 50 a page give (101 + 49) / 50 = 3 pages, and 100 items
      // give 149 / 50 = 2. An unknown total means that page 1 is the whole list.
      pages = total <= 0
                  ? 1
                  : (total + static_cast<int64_t>(first_page_items) - 1) / static_cast<int64_t>(first_page_items);
    }
  }
  return items;
}

// Returns the query string with its "?", or nothing when there is no filter. With joined_tags the
// tags a and b become one comma-separated value, otherwise "tags=a&tags=b".
std::string Filters(const ScalewaySDConfig& c, bool joined_tags) {
  std::string q;
  if (!c.name_filter.empty()) q += "&name=" + cloud::QueryEscape(c.name_filter);
  if (!c.tags_filter.empty()) {
    if (joined_tags) {
      std::string all;
      for (const auto& t : c.tags_filter) all += (all.empty() ? "" : ",") + t;
      q += "&tags=" + cloud::QueryEscape(all);
    } else {
      for (const auto& t : c.tags_filter) q += "&tags=" + cloud::QueryEscape(t);
    }
  }
  // Both kinds of filter start with "&", so the first character can be turned into "?" whichever
  // of them came first.
  if (!q.empty()) q[0] = '?';
  return q;
}

}  // namespace

Result<void> ScalewaySDConfig::Validate() {
  if (role.empty()) return Fail(errors::New("role missing (one of: instance, baremetal)"));
  if (role != "instance" && role != "baremetal") return Fail(errors::Errorf("unknown role {:?}", role));
  if (project_id.empty()) return Fail(errors::New("project_id is mandatory"));
  // This check and the next leave exactly one source for the key. ListAll relies on that: were
  // both set, the file would silently win.
  if (secret_key.empty() && secret_key_file.empty()) {
    return Fail(errors::New("one of secret_key & secret_key_file must be configured"));
  }
  if (!secret_key.empty() && !secret_key_file.empty()) {
    return Fail(errors::New("at most one of secret_key & secret_key_file must be configured"));
  }
  if (access_key.empty()) return Fail(errors::New("access_key is mandatory"));
  // Twenty characters in all: "SCW" and 17 capitals or digits, with nothing before or after.
  static const RE2 access_re("SCW[A-Z0-9]{17}");
  if (!RE2::FullMatch(access_key, access_re)) {
    return Fail(errors::Errorf("scaleway-sdk-go: invalid access key format '{}', expected SCWXXXXXXXXXXXXXXXXX format",
                               access_key));
  }
  // The key itself stays out of the message: it ends up in logs.
  if (!secret_key.empty() && !IsUUID(secret_key.Reveal())) {
    return Fail(errors::New(
        "scaleway-sdk-go: invalid secret key format, expected a UUID: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"));
  }
  if (!IsUUID(project_id)) {
    return Fail(errors::Errorf(
        "scaleway-sdk-go: invalid project ID format '{}', expected a UUID: xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx",
        project_id));
  }
  // The zone goes into the URL path as it stands, so this pattern also keeps slashes and spaces
  // out of the path.
  static const RE2 zone_re("[a-z]{2}-[a-z]{3}-[1-9]");
  if (!RE2::FullMatch(zone, zone_re)) {
    return Fail(
        errors::Errorf("scaleway-sdk-go: invalid default zone format '{}', available zones are: {}", zone, kZones));
  }
  // Needs a scheme and at least one character of host; a path may follow, and whitespace is
  // refused throughout.
  static const RE2 url_re("[a-zA-Z][a-zA-Z0-9+.-]*://[^/?#\\s]+(/[^\\s]*)?");
  if (!RE2::FullMatch(api_url, url_re)) return Fail(errors::Errorf("scaleway-sdk-go: invalid url {}", api_url));
  // NewRefresh appends "/instance" or "/baremetal" directly, so a slash here would be doubled.
  if (api_url.ends_with('/')) {
    return Fail(errors::Errorf("scaleway-sdk-go: invalid url {} it should not have a trailing slash", api_url));
  }
  if (auto ok = ValidateRefreshInterval("scaleway_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

// Has to run before NewRefresh, which opens secret_key_file under the path it finds there.
void ScalewaySDConfig::SetDirectory(std::string_view dir) {
  http_client_config.SetDirectory(dir);
  secret_key_file = JoinDir(dir, secret_key_file);
}

std::vector<std::map<std::string, std::string>> ScalewayInstanceTargets(const std::vector<nlohmann::json>& servers,
                                                                        int port) {
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& s : servers) {
    std::map<std::string, std::string> t;
    auto set = [&](std::string_view name, std::string value) {
      t[std::string(kInstancePrefix) + std::string(name)] = std::move(value);
    };
    const std::string private_v4 = cloud::Text(s, "private_ip");
    // public_ip can hold an IPv6 address, marked by its family. It is passed over here, so that
    // public_v4 holds no such address.
    const auto& public_ip = cloud::Object(s, "public_ip");
    const std::string public_v4 = public_ip.is_null() || cloud::Text(public_ip, "family") == "inet6"
                                      ? std::string()
                                      : cloud::Text(public_ip, "address");
    const auto& ipv6 = cloud::Object(s, "ipv6");
    const std::string public_v6 = ipv6.is_null() ? std::string() : cloud::Text(ipv6, "address");
    // The private address comes first, then the public IPv4 one, then the IPv6 one. The order
    // decides which address is scraped; the labels below still show each of the three that is set.
    std::string address = !private_v4.empty() ? private_v4 : !public_v4.empty() ? public_v4 : public_v6;
    // Without an address there is nothing to scrape, so the server gives no target.
    if (address.empty()) continue;
    t["__address__"] = JoinHostPort(address, port);
    set("boot_type", cloud::Text(s, "boot_type"));
    set("hostname", cloud::Text(s, "hostname"));
    set("id", cloud::Text(s, "id"));
    set("name", cloud::Text(s, "name"));
    set("organization_id", cloud::Text(s, "organization"));
    set("project_id", cloud::Text(s, "project"));
    set("status", cloud::Text(s, "state"));
    set("type", cloud::Text(s, "commercial_type"));
    const std::string zone = cloud::Text(s, "zone");
    set("zone", zone);
    // A zone without a dash has no region, and the label is then left out.
    if (auto region = Region(zone); !region.empty()) set("region", region);
    // The labels of image, location and security group are added only when the server has that
    // object; the plain fields above are set in any case.
    if (const auto& image = cloud::Object(s, "image"); !image.is_null()) {
      set("image_arch", cloud::Text(image, "arch"));
      set("image_id", cloud::Text(image, "id"));
      set("image_name", cloud::Text(image, "name"));
    }
    if (const auto& loc = cloud::Object(s, "location"); !loc.is_null()) {
      set("location_cluster_id", cloud::Text(loc, "cluster_id"));
      set("location_hypervisor_id", cloud::Text(loc, "hypervisor_id"));
      set("location_node_id", cloud::Text(loc, "node_id"));
    }
    if (const auto& sg = cloud::Object(s, "security_group"); !sg.is_null()) {
      set("security_group_id", cloud::Text(sg, "id"));
      set("security_group_name", cloud::Text(sg, "name"));
    }
    if (auto tags = cloud::Strings(s, "tags"); !tags.empty()) set("tags", JoinTags(tags, ","));
    if (!public_v6.empty()) set("public_ipv6", public_v6);
    if (!public_v4.empty()) set("public_ipv4", public_v4);
    if (!private_v4.empty()) set("private_ipv4", private_v4);
    // Sorts the public_ips list by family. An entry that does not say "inet6", even one without a
    // family, counts as IPv4.
    std::vector<std::string> v4s, v6s;
    for (const auto& ip : cloud::Array(s, "public_ips")) {
      (cloud::Text(ip, "family") == "inet6" ? v6s : v4s).push_back(cloud::Text(ip, "address"));
    }
    if (!v4s.empty()) set("public_ipv4_addresses", JoinTags(v4s, ","));
    if (!v6s.empty()) set("public_ipv6_addresses", JoinTags(v6s, ","));
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::vector<std::map<std::string, std::string>>> ScalewayBaremetalTargets(
    const std::vector<nlohmann::json>& servers, const std::vector<nlohmann::json>& offers,
    const std::vector<nlohmann::json>& os, int port) {
  // Servers refer to their offer and system by id, so both lists are indexed before the servers
  // are walked. If an id occurs twice, the later entry wins.
  std::map<std::string, std::string> offer_names;
  for (const auto& o : offers) offer_names[cloud::Text(o, "id")] = cloud::Text(o, "name");
  std::map<std::string, const nlohmann::json*> os_by_id;
  // The map points into os instead of copying the items, so os must stay unchanged while the map
  // is in use.
  for (const auto& o : os) os_by_id[cloud::Text(o, "id")] = &o;
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& s : servers) {
    std::string v4, v6;
    for (const auto& ip : cloud::Array(s, "ips")) {
      const std::string version = cloud::Text(ip, "version");
      if (version == "IPv4") {
        // The first address of each family counts; later ones are ignored.
        if (v4.empty()) v4 = cloud::Text(ip, "address");
      } else if (version == "IPv6") {
        if (v6.empty()) v6 = cloud::Text(ip, "address");
      } else {
        // One address of an unknown version fails the whole mapping, not just this server, and the
        // refresh with it.
        return Fail(errors::Errorf("unknown IP version: {}", version));
      }
    }
    // A server without an address could not be scraped: it gives no target.
    if (v4.empty() && v6.empty()) continue;
    std::map<std::string, std::string> t;
    auto set = [&](std::string_view name, std::string value) {
      t[std::string(kBaremetalPrefix) + std::string(name)] = std::move(value);
    };
    // IPv4 is preferred, and JoinHostPort gets the IPv6 address only when there is no other.
    t["__address__"] = JoinHostPort(v4.empty() ? v6 : v4, port);
    set("id", cloud::Text(s, "id"));
    set("name", cloud::Text(s, "name"));
    set("zone", cloud::Text(s, "zone"));
    set("status", cloud::Text(s, "status"));
    set("project_id", cloud::Text(s, "project_id"));
    // An offer that is not in the list leaves the type label out and is no error; the system's
    // labels below work the same way.
    if (auto it = offer_names.find(cloud::Text(s, "offer_id")); it != offer_names.end()) set("type", it->second);
    if (const auto& install = cloud::Object(s, "install"); !install.is_null()) {
      if (auto it = os_by_id.find(cloud::Text(install, "os_id")); it != os_by_id.end()) {
        set("os_name", cloud::Text(*it->second, "name"));
        set("os_version", cloud::Text(*it->second, "version"));
      }
    }
    if (auto tags = cloud::Strings(s, "tags"); !tags.empty()) set("tags", JoinTags(tags, ","));
    if (!v4.empty()) set("public_ipv4", v4);
    if (!v6.empty()) set("public_ipv6", v6);
    out.push_back(std::move(t));
  }
  return out;
}

Result<RefreshOptions> ScalewaySDConfig::NewRefresh(const DiscovererOptions& options) const {
  // Fails early on a file that cannot be read, instead of at the first poll. The content is
  // dropped, since ListAll reads the file again, and its form is not checked as that of a
  // configured key is.
  if (!secret_key_file.empty()) {
    if (auto s = ReadSecretFile(secret_key_file); !s) return Fail(s.error());
  }
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  // The timeout holds for each request, so a refresh of several pages or lists can take longer
  // than the interval.
  Source src{*client, secret_key.Reveal(), secret_key_file, refresh_interval.get()};
  RefreshOptions r;
  r.mechanism = "scaleway";
  r.interval = refresh_interval.get();
  // For the role instance and the zone "fr-par-1" this is api_url followed by
  // "/instance/v1/zones/fr-par-1".
  const std::string zone_url = api_url + (role == "instance" ? "/instance" : "/baremetal") + "/v1/zones/" + zone;
  if (role == "instance") {
    // The full URL is built once and captured with copies of the other values, so the function
    // does not need this object later.
    r.refresh = [src, url = zone_url + "/servers" + Filters(*this, true),
                 port = port](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
      auto servers = ListAll(src, ctx, url, "servers");
      if (!servers) return Fail(errors::WithMessage(servers.error(), "could not list the instances"));
      std::vector<TargetGroup> groups;
      groups.push_back(cloud::MakeGroup("scaleway", ScalewayInstanceTargets(*servers, port)));
      return groups;
    };
  } else {
    // The filters apply to the servers alone. Offers and systems are fetched unfiltered, or the
    // ids of some servers could not be resolved.
    r.refresh = [src, zone_url, filters = Filters(*this, false),
                 port = port](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
      auto servers = ListAll(src, ctx, zone_url + "/servers" + filters, "servers");
      if (!servers) return Fail(errors::WithMessage(servers.error(), "could not list the bare-metal servers"));
      // Fetched anew at each refresh, one list after the other. A failure ends the refresh here,
      // so no group is sent that lacks type or system names because a list failed.
      auto offers = ListAll(src, ctx, zone_url + "/offers", "offers");
      if (!offers) return Fail(errors::WithMessage(offers.error(), "could not list the bare-metal offers"));
      auto os = ListAll(src, ctx, zone_url + "/os", "os");
      if (!os) return Fail(errors::WithMessage(os.error(), "could not list the bare-metal systems"));
      auto targets = ScalewayBaremetalTargets(*servers, *offers, *os, port);
      if (!targets) return Fail(targets.error());
      std::vector<TargetGroup> groups;
      groups.push_back(cloud::MakeGroup("scaleway", *targets));
      return groups;
    };
  }
  // Done after the branches, so that the wrapper covers the function of either role.
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd
