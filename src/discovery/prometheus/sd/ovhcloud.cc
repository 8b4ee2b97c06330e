/*
 * Polls the OVHcloud API for an account's VPS or dedicated servers and turns each one into a
 * target with labels. Validate admits a configuration and NewRefresh builds the closure that does
 * one poll. Within a poll, a fresh Signer first measures the clock offset through SyncTime, then
 * its Get signs every later request with that offset, so the order matters. The list of names
 * comes first, then two requests per name, for the details and for the IPs, which PickIPs narrows
 * to one address per family. A failure up to and including the list fails the poll, while a
 * failure on one server only drops that server.
 */
#include "discovery/prometheus/sd/ovhcloud.h"

#include <arpa/inet.h>
#include <openssl/sha.h>

#include <charconv>
#include <cstring>

namespace quorv::discovery::prometheus::sd {
namespace ovhcloud {
namespace {

// Applies to each request, not to a whole poll, which makes two requests per server on top of the
// time and list calls.
constexpr std::chrono::seconds kTimeout{180};
constexpr std::string_view kUserAgent = "github.com/ovh/go-ovh";

// Holds the credentials and clock offset of one poll. Call SyncTime before the first Get: until
// then delta is 0 and requests are stamped with the unadjusted local time.
struct Signer {
  std::shared_ptr<HTTPClient> client;
  std::string base;
  std::string application_key;
  std::string application_secret;
  std::string consumer_key;
  int64_t delta = 0;  // local clock minus the API's

  int64_t Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Sets delta only on the last step, so every error return leaves the previous offset in place.
  Result<void> SyncTime(const core::Context& ctx) {
    HTTPRequest req;
    req.url = base + "/auth/time";
    req.timeout = kTimeout;
    // Sent without timestamp, consumer or signature, because the signature depends on the clock
    // that this call is there to learn.
    req.headers = {{"X-Ovh-Application", application_key},
                   {"Accept", "application/json"},
                   {"User-Agent", std::string(kUserAgent)}};
    auto resp = client->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    if (resp->status < 200 || resp->status > 299) {
      return Fail(
          errors::Errorf("GET {}: unexpected status {}: {}", req.url, resp->status, cloud::BodyExcerpt(resp->body)));
    }
    int64_t server = 0;
    std::string_view text = resp->body;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    // from_chars skips no leading whitespace, so a body that starts with a space fails here, as
    // does a number too large for int64_t.
    if (!text.empty() && std::from_chars(text.data(), text.data() + text.size(), server).ec != std::errc()) {
      return Fail(errors::Errorf("GET {}: the server time {:?} is not a number", req.url, cloud::BodyExcerpt(text)));
    }
    // With a local clock of 1700000010 and an answer of 1700000000, delta becomes 10, and Get
    // later subtracts those 10 seconds to arrive back at the API's time.
    delta = Now() - server;
    return {};
  }

  // Returns the parsed body of a 2xx answer. Transport errors, other statuses and invalid JSON all
  // come back as a failed Result, not as an exception.
  Result<nlohmann::json> Get(const core::Context& ctx, const std::string& path) {
    HTTPRequest req;
    req.url = base + path;
    req.timeout = kTimeout;
    // The same ts goes into the header and into the signature; computing it twice could straddle a
    // second and make the two disagree.
    const int64_t ts = Now() - delta;
    // The signature covers the full URL, base included, and an empty body, so req.url must not
    // change after this point.
    req.headers = {{"X-Ovh-Application", application_key},
                   {"Accept", "application/json"},
                   {"User-Agent", std::string(kUserAgent)},
                   {"X-Ovh-Timestamp", std::to_string(ts)},
                   {"X-Ovh-Consumer", consumer_key},
                   {"X-Ovh-Signature", Signature(application_secret, consumer_key, "GET", req.url, "", ts)}};
    auto resp = client->Do(ctx, req);
    if (!resp) return Fail(resp.error());
    // With exceptions turned off, bad JSON yields a discarded value. It is judged only after the
    // status, so an error answer that is not JSON still reports its status and text.
    auto body = nlohmann::json::parse(resp->body, nullptr, false);
    if (resp->status < 200 || resp->status > 299) {
      std::string message = body.is_discarded() ? cloud::BodyExcerpt(resp->body) : cloud::Text(body, "message");
      // Covers an error answer that is valid JSON but has no usable message: the raw body is
      // quoted instead.
      if (message.empty()) message = cloud::BodyExcerpt(resp->body);
      return Fail(
          errors::Errorf("Error {}: {:?} (X-OVH-Query-Id: {})", resp->status, message, resp->Header("X-Ovh-QueryID")));
    }
    if (body.is_discarded()) {
      return Fail(errors::Errorf("GET {}: the answer is not valid JSON: {}", req.url, cloud::BodyExcerpt(resp->body)));
    }
    return body;
  }
};

// Joins with single spaces inside brackets: gra1 and sbg1 give "[gra1 sbg1]", and an empty list
// gives "[]".
std::string GoList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? " " : "") + items[i];
  return out + "]";
}

// Path escaping of a server name the way the API's clients do it: a query-escaped segment.
std::string Segment(std::string_view name) {
  std::string out;
  // The unsigned type keeps bytes above 0x7F positive, so each one formats as exactly two hex
  // digits.
  for (unsigned char c : name) {
    if (c == ' ') {
      out += '+';
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // A slash must not survive, or it would split the name into two path segments: "a/b" becomes
      // "a%2Fb".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> BaseURL(std::string_view endpoint) {
  static const std::map<std::string_view, std::string_view> kEndpoints = {
      {"ovh-eu", "https://eu.api.ovh.com/1.0"},
      {"ovh-ca", "https://ca.api.ovh.com/1.0"},
      {"ovh-us", "https://api.us.ovhcloud.com/1.0"},
      {"kimsufi-eu", "https://eu.api.kimsufi.com/1.0"},
      {"kimsufi-ca", "https://ca.api.kimsufi.com/1.0"},
      {"soyoustart-eu", "https://eu.api.soyoustart.com/1.0"},
      {"soyoustart-ca", "https://ca.api.soyoustart.com/1.0"},
  };
  // Request paths are appended starting with "/", so a base ending in one would give a double
  // slash. Checked ahead of the next test, which would otherwise accept such a URL.
  if (endpoint.ends_with('/')) return Fail(errors::New("endpoint name cannot have a tailing slash"));
  // Any inner slash marks the text as a URL, which is returned as it is. Only slash-free names are
  // looked up in the table, and the lookup is case-sensitive.
  if (endpoint.find('/') != std::string_view::npos) return std::string(endpoint);
  auto it = kEndpoints.find(endpoint);
  if (it == kEndpoints.end()) {
    return Fail(errors::Errorf("unknown endpoint '{}', consider checking 'Endpoints' list of using an URL", endpoint));
  }
  return std::string(it->second);
}

std::string Signature(std::string_view secret, std::string_view consumer, std::string_view method, std::string_view url,
                      std::string_view body, int64_t timestamp) {
  // Order and separators are part of the signed format. An empty body still keeps its place, so a
  // GET ends in the URL, two plus signs and the timestamp.
  const std::string text = fmt::format("{}+{}+{}+{}+{}+{}", secret, consumer, method, url, body, timestamp);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out = "$1$";
  // Two digits per byte keep leading zeros, so the 20-byte digest always gives 40 characters after
  // the prefix.
  for (unsigned char c : digest) out += fmt::format("{:02x}", c);
  return out;
}

// Returns the pair as IPv4 first, IPv6 second. Either may be empty, but on success not both, and a
// single malformed entry fails the whole list.
Result<std::pair<std::string, std::string>> PickIPs(const nlohmann::json& list) {
  if (!list.is_array()) return Fail(errors::New("could not parse IP addresses from list"));
  std::string v4, v6;
  for (const auto& item : list) {
    if (!item.is_string()) return Fail(errors::New("could not parse IP addresses from list"));
    std::string text = item.get<std::string>();
    in_addr a4{};
    in6_addr a6{};
    if (const auto slash = text.find('/'); slash != std::string::npos) {
      const std::string bits = text.substr(slash + 1);
      const std::string ip = text.substr(0, slash);
      // The address and the prefix length are checked before the length is compared, so a
      // malformed entry is an error even if its prefix would have been skipped.
      const bool valid = inet_pton(AF_INET, ip.c_str(), &a4) == 1 || inet_pton(AF_INET6, ip.c_str(), &a6) == 1;
      if (!valid || bits.empty() || bits.find_first_not_of("0123456789") != std::string::npos) {
        return Fail(errors::Errorf("could not parse IP addresses from list: invalid address {:?}", text));
      }
      // A /64 entry is passed over without error, while a /32 entry goes on as the bare address in
      // front of the slash.
      if (bits != "32") continue;
      text = ip;
    }
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
      // The unspecified address parses but is not kept, so it cannot overwrite one found earlier.
      // Otherwise a later address replaces an earlier one.
      if (a4.s_addr != 0) v4 = text;
    } else if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
      static const in6_addr kAny{};
      if (std::memcmp(&a6, &kAny, sizeof(a6)) != 0) v6 = text;
    } else {
      return Fail(errors::Errorf("could not parse IP addresses from list: invalid address {:?}", text));
    }
  }
  // Reached with nothing kept for an empty list, or for one holding only skipped prefixes and
  // unspecified addresses.
  if (v4.empty() && v6.empty()) return Fail(errors::New("could not parse IP addresses from list"));
  return std::pair(v4, v6);
}

std::map<std::string, std::string> VPSTarget(const nlohmann::json& d, const std::string& ipv4,
                                             const std::string& ipv6) {
  constexpr std::string_view kPrefix = "__meta_ovhcloud_vps_";
  std::map<std::string, std::string> t;
  auto set = [&](std::string_view name, std::string value) {
    t[std::string(kPrefix) + std::string(name)] = std::move(value);
  };
  const std::string name = cloud::Text(d, "name");
  // IPv4 wins when both exist. PickIPs guarantees at least one non-empty address, so the result is
  // not blank for pairs that come from it. No port is added.
  t["__address__"] = ipv4.empty() ? ipv6 : ipv4;
  t["instance"] = name;
  // The keys read from here on must match the API's spelling exactly, including the double n in
  // maximumAdditionnalIp; the labels use their own names.
  const auto& model = cloud::Object(d, "model");
  set("offer", cloud::Text(model, "offer"));
  set("datacenter", GoList(cloud::Strings(model, "datacenter")));
  set("model_vcore", cloud::Text(model, "vcore"));
  set("maximum_additional_ip", cloud::Text(model, "maximumAdditionnalIp"));
  set("version", cloud::Text(model, "version"));
  set("model_name", cloud::Text(model, "name"));
  set("disk", cloud::Text(model, "disk"));
  set("memory", cloud::Text(model, "memory"));
  set("zone", cloud::Text(d, "zone"));
  set("display_name", cloud::Text(d, "displayName"));
  set("cluster", cloud::Text(d, "cluster"));
  set("state", cloud::Text(d, "state"));
  set("name", name);
  set("netboot_mode", cloud::Text(d, "netbootMode"));
  set("memory_limit", cloud::Text(d, "memoryLimit"));
  set("offer_type", cloud::Text(d, "offerType"));
  set("vcore", cloud::Text(d, "vcore"));
  set("ipv4", ipv4);
  set("ipv6", ipv6);
  return t;
}

std::map<std::string, std::string> DedicatedServerTarget(const nlohmann::json& d, const std::string& ipv4,
                                                         const std::string& ipv6) {
  constexpr std::string_view kPrefix = "__meta_ovhcloud_dedicated_server_";
  std::map<std::string, std::string> t;
  // Puts the dedicated server prefix before each name, so the labels cannot collide with the VPS
  // ones.
  auto set = [&](std::string_view name, std::string value) {
    t[std::string(kPrefix) + std::string(name)] = std::move(value);
  };
  const std::string name = cloud::Text(d, "name");
  // Same preference as for a VPS: the IPv6 address is used only when there is no IPv4 one.
  t["__address__"] = ipv4.empty() ? ipv6 : ipv4;
  t["instance"] = name;
  set("state", cloud::Text(d, "state"));
  set("commercial_range", cloud::Text(d, "commercialRange"));
  set("link_speed", cloud::Text(d, "linkSpeed"));
  set("rack", cloud::Text(d, "rack"));
  set("no_intervention", cloud::Bool(d, "noIntervention") ? "true" : "false");
  set("os", cloud::Text(d, "os"));
  set("support_level", cloud::Text(d, "supportLevel"));
  set("server_id", cloud::Text(d, "serverId"));
  set("reverse", cloud::Text(d, "reverse"));
  set("datacenter", cloud::Text(d, "datacenter"));
  set("name", name);
  set("ipv4", ipv4);
  set("ipv6", ipv6);
  return t;
}

}  // namespace ovhcloud

// Stops at the first problem, so the order of the checks decides which message a configuration
// with several gaps gets. The service has no default and must be given.
Result<void> OVHcloudSDConfig::Validate() {
  if (endpoint.empty()) return Fail(errors::New("endpoint can not be empty"));
  if (application_key.empty()) return Fail(errors::New("application key can not be empty"));
  if (application_secret.empty()) return Fail(errors::New("application secret can not be empty"));
  if (consumer_key.empty()) return Fail(errors::New("consumer key can not be empty"));
  if (service != "vps" && service != "dedicated_server") return Fail(errors::Errorf("unknown service: {}", service));
  return ValidateRefreshInterval("ovhcloud_sd_configs", refresh_interval.get());
}

Result<RefreshOptions> OVHcloudSDConfig::NewRefresh(const DiscovererOptions& options) const {
  auto client = HTTPClient::New(HTTPClientConfig{}, options);
  if (!client) return Fail(client.error());
  RefreshOptions r;
  r.mechanism = "ovhcloud";
  r.interval = refresh_interval.get();
  // Validate admits just two services, so everything that is not "vps" is treated as dedicated
  // servers from here on.
  const bool vps = service == "vps";
  // Captures its own copies of the settings instead of a pointer to the configuration, so the
  // closure can outlive the object it was built from.
  r.refresh = [client = *client, endpoint = endpoint, key = application_key, secret = application_secret.Reveal(),
               consumer = consumer_key.Reveal(), vps,
               logger = options.logger](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    const std::string source = vps ? "ovhcloud_vps" : "ovhcloud_dedicated_server";
    auto base = ovhcloud::BaseURL(endpoint);
    if (!base) return Fail(base.error());
    // Built anew on every poll, so the clock offset is measured again each time and drift does not
    // build up between polls.
    ovhcloud::Signer signer{client, *base, key, secret, consumer};
    if (auto ok = signer.SyncTime(ctx); !ok) return Fail(ok.error());
    const std::string list_path = vps ? "/vps" : "/dedicated/server";
    auto names = signer.Get(ctx, list_path);
    if (!names) return Fail(names.error());
    // An answer that is valid JSON but not an array fails the poll, rather than passing for an
    // account without servers.
    if (!names->is_array()) return Fail(errors::Errorf("GET {}: the answer is not a list of names", list_path));
    std::vector<std::map<std::string, std::string>> targets;
    for (const auto& n : *names) {
      if (!n.is_string()) continue;
      const std::string name = n.get<std::string>();
      const std::string path = list_path + "/" + ovhcloud::Segment(name);
      auto details = signer.Get(ctx, path);
      // An error in one step is handed on to the next without a request being made, so the single
      // check on picked covers details, IPs and address parsing.
      Result<nlohmann::json> ips =
          details ? signer.Get(ctx, path + "/ips") : Result<nlohmann::json>(Fail(details.error()));
      Result<std::pair<std::string, std::string>> picked =
          ips ? ovhcloud::PickIPs(*ips) : Result<std::pair<std::string, std::string>>(Fail(ips.error()));
      if (!picked) {
        logger.Warn(fmt::format("{}: Could not get details of {}", source, name),
                    {log::String("err", picked.error().Message())});
        // Skipping keeps the other servers when one is broken; the warning names the server and
        // gives the cause.
        continue;
      }
      // Reading details is valid here, because picked can only succeed when the details request
      // did.
      targets.push_back(vps ? ovhcloud::VPSTarget(*details, picked->first, picked->second)
                            : ovhcloud::DedicatedServerTarget(*details, picked->first, picked->second));
    }
    std::vector<TargetGroup> groups;
    // Pushed even when no target was collected, so a successful poll always returns exactly one
    // group.
    groups.push_back(cloud::MakeGroup(source, targets));
    return groups;
  };
  r.refresh = cloud::Guarded(std::move(r.refresh));
  return r;
}

}  // namespace quorv::discovery::prometheus::sd
