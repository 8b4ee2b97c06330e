/*
 * Turns the instance, IP address and IPv6 range lists of the Linode API into one group of scrape
 * targets. NewRefresh builds a callback that first asks for the account events since the last
 * successful refresh and, while there are none, hands back the groups it kept. Otherwise it
 * fetches the three lists page by page through ListAll, joins them by address in LinodeTargets and
 * keeps the result for the next call. What one call leaves for the next sits in a LinodeState; the
 * callback takes no lock on it itself, so calls must not overlap.
 */
#include "discovery/prometheus/sd/linode.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kPrefix = "__meta_linode_";
// A refresh without events reuses the last groups, but at least every tenth is a full one.
constexpr int kPollsPerFullRefresh = 10;

// The text "null" counts as no name, so the label comes out empty instead of holding that word.
std::string Rdns(const nlohmann::json& ip) {
  std::string r = cloud::Text(ip, "rdns");
  return r == "null" ? std::string() : r;
}

// "2600:3c03::1/128" becomes "2600:3c03::1". Without a slash, find gives npos and substr keeps the
// whole text.
std::string WithoutPrefix(std::string_view address) { return std::string(address.substr(0, address.find('/'))); }

std::string FilterHeader(std::string_view region) { return nlohmann::json{{"region", region}}.dump(); }

// UTC in whole seconds and without a zone suffix, as the events filter on "created" is written.
// gmtime_r fills the local tm, so no static buffer is shared with other threads.
std::string UTCText(std::chrono::system_clock::time_point t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// Every page of a list: the first without a page number, then 2 .. pages.
Result<std::vector<nlohmann::json>> ListAll(HTTPClient& client, const core::Context& ctx, const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::nanoseconds timeout) {
  std::vector<nlohmann::json> items;
  int64_t pages = 1;
  for (int64_t page = 1; page <= pages; ++page) {
    // Checked before the request goes out: a list longer than the limit is an error, not a list
    // cut short, which would look like instances that went away.
    if (static_cast<size_t>(page) > cloud::kMaxPages)
      return Fail(errors::Errorf("more than {} pages", cloud::kMaxPages));
    HTTPRequest req;
    // The url must already carry a query, since later pages are appended with "&page=". Every
    // caller passes one ending in "?page_size=500".
    req.url = page == 1 ? url : url + "&page=" + std::to_string(page);
    req.timeout = timeout;
    req.headers = headers;
    auto body = cloud::DoJSON(client, ctx, req);
    if (!body) return Fail(body.error());
    // The object check has to come first, because operator[] with a key throws on other JSON
    // types. On an object it inserts null for a missing "data", which then fails the array check.
    if (!body->is_object() || !(*body)["data"].is_array()) {
      return Fail(errors::Errorf("GET {}: the answer holds no data list", req.url));
    }
    for (auto& item : (*body)["data"]) items.push_back(std::move(item));
    // Only the first answer sets the page count. With a count of 2 the loop runs once more; with 0
    // or 1 it ends here.
    if (page == 1) pages = cloud::Integer(*body, "pages");
  }
  return items;
}

struct LinodeState {
  // Empty until a full refresh has succeeded, which is why the first call never asks for events.
  std::optional<std::vector<TargetGroup>> last;
  // When the last successful refresh began, whether it listed everything or reused the groups.
  std::chrono::system_clock::time_point last_start;
  bool polling = true;
  // Event answers received since the count was last reset. Failed event requests do not add to it.
  int polls = 0;
};

// Used by both NewRefresh and RegisterMetrics, so that the metric's name is written once. It goes
// up by one when any of the three listings fails.
instrument::scope::Counter FailuresCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_linode_failures_total");
}

}  // namespace

Result<void> LinodeSDConfig::Validate() {
  if (auto ok = ValidateRefreshInterval("linode_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

std::vector<std::map<std::string, std::string>> LinodeTargets(const std::vector<nlohmann::json>& instances,
                                                              const std::vector<nlohmann::json>& ips,
                                                              const std::vector<nlohmann::json>& ranges, int port,
                                                              std::string_view separator) {
  // Holds pointers into ips, which must stay unchanged while the map is in use. If an address is
  // listed twice, emplace keeps the first item.
  std::map<std::string, const nlohmann::json*> by_address;
  for (const auto& ip : ips) by_address.emplace(cloud::Text(ip, "address"), &ip);
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& inst : instances) {
    const auto v4 = cloud::Strings(inst, "ipv4");
    if (v4.empty()) continue;
    std::string public_v4, public_v4_rdns, private_v4, private_v4_rdns, public_v6, public_v6_rdns;
    std::vector<std::string> extra;
    bool have_public = false, have_private = false;
    for (const auto& a : v4) {
      auto it = by_address.find(a);
      // An address missing from the IP list is dropped altogether, since only that list tells
      // whether it is public.
      if (it == by_address.end()) continue;
      const auto& ip = *it->second;
      const bool is_public = cloud::Bool(ip, "public");
      if (is_public && !have_public) {
        have_public = true;
        public_v4 = a;
        public_v4_rdns = Rdns(ip);
      } else if (!is_public && !have_private) {
        have_private = true;
        private_v4 = a;
        private_v4_rdns = Rdns(ip);
      } else {
        extra.push_back(a);
      }
    }
    // The instance gives its address with a prefix length, while the IP list has it bare, so the
    // suffix must go before the lookup.
    const std::string slaac = WithoutPrefix(cloud::Text(inst, "ipv6"));
    if (!slaac.empty()) {
      if (auto it = by_address.find(slaac); it != by_address.end()) {
        public_v6 = slaac;
        public_v6_rdns = Rdns(*it->second);
      }
    }
    std::vector<std::string> v6_ranges;
    for (const auto& r : ranges) {
      // Without the check for an empty slaac, an instance with no IPv6 address would match every
      // range whose route target is empty.
      if (!slaac.empty() && WithoutPrefix(cloud::Text(r, "route_target")) == slaac) {
        v6_ranges.push_back(cloud::Text(r, "range") + "/" + cloud::Text(r, "prefix"));
      }
    }
    const auto& specs = cloud::Object(inst, "specs");
    // The disk, memory and transfer figures are multiplied by this to give bytes: a disk of 51200
    // becomes 51200 * 1048576 = 53687091200.
    constexpr int64_t kMiB = 1 << 20;
    std::map<std::string, std::string> t;
    auto set = [&](std::string_view name, std::string value) {
      t[std::string(kPrefix) + std::string(name)] = std::move(value);
    };
    t["__address__"] = JoinHostPort(public_v4, port);
    set("instance_id", cloud::Text(inst, "id"));
    set("instance_label", cloud::Text(inst, "label"));
    set("image", cloud::Text(inst, "image"));
    set("private_ipv4", private_v4);
    set("public_ipv4", public_v4);
    set("public_ipv6", public_v6);
    set("private_ipv4_rdns", private_v4_rdns);
    set("public_ipv4_rdns", public_v4_rdns);
    set("public_ipv6_rdns", public_v6_rdns);
    set("region", cloud::Text(inst, "region"));
    set("type", cloud::Text(inst, "type"));
    set("status", cloud::Text(inst, "status"));
    set("group", cloud::Text(inst, "group"));
    set("hypervisor", cloud::Text(inst, "hypervisor"));
    set("backups", cloud::Bool(cloud::Object(inst, "backups"), "enabled") ? "enabled" : "disabled");
    set("specs_disk_bytes", std::to_string(cloud::Integer(specs, "disk") * kMiB));
    set("specs_memory_bytes", std::to_string(cloud::Integer(specs, "memory") * kMiB));
    set("specs_vcpus", cloud::Text(specs, "vcpus"));
    set("specs_transfer_bytes", std::to_string(cloud::Integer(specs, "transfer") * kMiB));
    set("gpus", std::to_string(cloud::Integer(specs, "gpus")));
    // This label and the next two are left out when their list is empty, unlike those above, which
    // are set even to an empty text.
    if (auto tags = cloud::Strings(inst, "tags"); !tags.empty()) set("tags", JoinTags(tags, separator));
    if (!extra.empty()) set("extra_ips", JoinTags(extra, separator));
    if (!v6_ranges.empty()) set("ipv6_ranges", JoinTags(v6_ranges, separator));
    out.push_back(std::move(t));
  }
  return out;
}

Result<RefreshOptions> LinodeSDConfig::NewRefresh(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(http_client_config, options);
  if (!client) return Fail(client.error());
  std::string base = api_url;
  // Read once, when the callback is built, so a later change of the variable has no effect on it.
  // An empty value counts as unset. Trailing slashes are removed before "/v4" is added, while
  // api_url is used exactly as it stands.
  if (const char* env = std::getenv("LINODE_URL"); env != nullptr && *env != '\0') {
    base = std::string(env);
    while (!base.empty() && base.back() == '/') base.pop_back();
    base += "/v4";
  }
  auto failures = FailuresCounter(options.scope);
  // Held by shared_ptr so that copies of the callback work on the same state.
  auto state = std::make_shared<LinodeState>();
  RefreshOptions r;
  r.mechanism = "linode";
  r.interval = refresh_interval.get();
  r.refresh = [client = *client, base, failures, state, port = port, separator = tag_separator, region = region,
               timeout = refresh_interval.get()](const core::Context& ctx) mutable -> Result<std::vector<TargetGroup>> {
    // Taken before any request, so that an event which happens while the lists are being fetched
    // falls into the next call's time window.
    const auto start = std::chrono::system_clock::now();
    std::vector<std::pair<std::string, std::string>> headers = {{"Accept", "application/json"}};
    if (!region.empty()) headers.emplace_back("X-Filter", FilterHeader(region));
    if (state->last && state->polling) {
      HTTPRequest req;
      req.url = base + "/account/events?page=1&page_size=25";
      req.timeout = timeout;
      req.headers = {{"Accept", "application/json"},
                     {"X-Filter", nlohmann::json{{"created", {{"+gte", UTCText(state->last_start)}}}}.dump()}};
      auto resp = client->Do(ctx, req);
      if (!resp) return Fail(errors::WithMessage(resp.error(), "could not list the account's events"));
      // No return here: this call goes on to the full listing below.
      if (resp->status == 401) {
        state->polling = false;  // the token may not read events: every refresh is a full one from now on
      } else if (resp->status < 200 || resp->status > 299) {
        return Fail(errors::Errorf("could not list the account's events: unexpected status {}: {}", resp->status,
                                   cloud::BodyExcerpt(resp->body)));
      } else {
        auto events = nlohmann::json::parse(resp->body, nullptr, false);
        if (events.is_discarded() || !events.is_object()) {
          return Fail(errors::Errorf("could not list the account's events: the answer is not valid JSON: {}",
                                     cloud::BodyExcerpt(resp->body)));
        }
        ++state->polls;
        // The count was raised just above, so quiet answers 1 to 9 reuse the groups and the 10th
        // goes on to a full listing.
        if (cloud::Array(events, "data").empty() && state->polls < kPollsPerFullRefresh) {
          state->last_start = start;
          return *state->last;
        }
        state->polls = 0;
      }
    }
    auto instances = ListAll(*client, ctx, base + "/linode/instances?page_size=500", headers, timeout);
    if (!instances) {
      failures.Inc(1);
      return Fail(errors::WithMessage(instances.error(), "could not list the instances"));
    }
    auto ips = ListAll(*client, ctx, base + "/networking/ips?page_size=500", headers, timeout);
    if (!ips) {
      failures.Inc(1);
      return Fail(errors::WithMessage(ips.error(), "could not list the IP addresses"));
    }
    auto ranges = ListAll(*client, ctx, base + "/networking/ipv6/ranges?page_size=500", headers, timeout);
    if (!ranges) {
      failures.Inc(1);
      return Fail(errors::WithMessage(ranges.error(), "could not list the IPv6 ranges"));
    }
    std::vector<TargetGroup> groups;
    groups.push_back(cloud::MakeGroup("Linode", LinodeTargets(*instances, *ips, *ranges, port, separator)));
    // Groups and start time are stored only once all three lists have arrived. If a listing fails
    // after an event was seen, last_start stays as it was and the next poll asks for the same
    // event again.
    state->last = groups;
    state->last_start = start;
    return groups;
  };
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

void LinodeSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) { FailuresCounter(scope); }

}  // namespace quorv::discovery::prometheus::sd
