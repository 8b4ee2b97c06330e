/*
 * Turns the EC2 instances of one region into scrape targets. Refresh settles the region, asks for
 * the zone map until one attempt succeeds, then posts DescribeInstances page by page and hands
 * each answer to ParseEC2Instances. That parser is driven by callbacks, which come for an element
 * after those for its children; it collects the fields of one instance and calls Emit when the
 * instance's own item arrives. The labels of successive pages pile up in one group, and an error
 * on a page discards the group.
 */
#include "discovery/prometheus/sd/ec2.h"

#include <fmt/format.h>

#include <algorithm>

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kFormType = "application/x-www-form-urlencoded; charset=utf-8";
constexpr std::string_view kAPIVersion = "2016-11-15";
constexpr std::string_view kPrefix = "__meta_ec2_";

// An interface that names no subnet keeps subnet_id unset, and Emit then ignores it together with
// its IPv6 addresses.
struct Interface {
  std::optional<std::string> subnet_id;
  std::vector<std::string> ipv6;
};

// The fields of one instance that the labels are made of; reused from one instance to the next.
struct Instance {
  // These go into labels even when empty, whereas the optional fields below let Emit tell an
  // absent element from an empty one.
  std::string instance_id, image_id, zone, state, type;
  std::optional<std::string> private_ip, private_dns, platform, public_ip, public_dns, lifecycle, architecture, vpc_id,
      subnet_id;
  std::vector<Interface> interfaces;
  std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> tags;

  // Without a full reset, an instance lacking, say, a platform would take over that of the
  // instance before it.
  void Clear() { *this = Instance{}; }
};

void Emit(const Instance& in, const std::optional<std::string>& owner, const EC2PageContext& page,
          std::vector<labels::Labels>& targets) {
  // The address is built from the private IP, so an instance without one yields no target.
  if (!in.private_ip) return;
  TargetBuilder b;
  b.Set("__address__", JoinHostPort(*in.private_ip, page.port));
  b.View("__meta_ec2_instance_id", in.instance_id);
  b.View("__meta_ec2_region", page.region);
  if (owner) b.View("__meta_ec2_owner_id", *owner);
  b.View("__meta_ec2_private_ip", *in.private_ip);
  if (in.private_dns) b.View("__meta_ec2_private_dns_name", *in.private_dns);
  if (in.platform) b.View("__meta_ec2_platform", *in.platform);
  if (in.public_ip) {
    b.View("__meta_ec2_public_ip", *in.public_ip);
    // Tied to the public IP: set to empty if the name is missing, and left out when there is no
    // public IP, even if a name was given.
    b.View("__meta_ec2_public_dns_name", in.public_dns ? std::string_view(*in.public_dns) : std::string_view());
  }
  b.View("__meta_ec2_ami", in.image_id);
  b.View("__meta_ec2_availability_zone", in.zone);
  // Stays empty when the zone map is unknown or lacks the zone; the label is set in both cases.
  std::string_view zone_id;
  if (page.zone_ids != nullptr) {
    if (auto it = page.zone_ids->find(in.zone); it != page.zone_ids->end()) zone_id = it->second;
  }
  b.View("__meta_ec2_availability_zone_id", zone_id);
  b.View("__meta_ec2_instance_state", in.state);
  b.View("__meta_ec2_instance_type", in.type);
  if (in.lifecycle) b.View("__meta_ec2_instance_lifecycle", *in.lifecycle);
  if (in.architecture) b.View("__meta_ec2_architecture", *in.architecture);
  if (in.vpc_id) {
    b.View("__meta_ec2_vpc_id", *in.vpc_id);
    b.View("__meta_ec2_primary_subnet_id", in.subnet_id ? std::string_view(*in.subnet_id) : std::string_view());
    std::vector<std::string> subnets;
    std::vector<std::string> ipv6;
    for (const auto& nic : in.interfaces) {
      // Skips the interface's IPv6 addresses too, not just its subnet.
      if (!nic.subnet_id) continue;
      // The search keeps first-seen order and drops repeats: interfaces in subnet-a, subnet-b,
      // subnet-a give ",subnet-a,subnet-b,". IPv6 addresses are added without such a check.
      if (std::find(subnets.begin(), subnets.end(), *nic.subnet_id) == subnets.end()) subnets.push_back(*nic.subnet_id);
      ipv6.insert(ipv6.end(), nic.ipv6.begin(), nic.ipv6.end());
    }
    // Wrapped even when empty (",,"), as the label is always set with a VPC.
    b.Set("__meta_ec2_subnet_id", subnets.empty() ? std::string(",,") : JoinTags(subnets, ","));
    if (!ipv6.empty()) b.Set("__meta_ec2_ipv6_addresses", JoinTags(ipv6, ","));
  }
  for (const auto& [key, value] : in.tags) {
    if (!key || !value) continue;
    // Different keys can end up as one label name: "team.name/é" and "team_name__" both give
    // team_name__, and the later tag wins.
    b.Set(fmt::format("{}tag_{}", kPrefix, SanitizeLabelName(*key)), *value);
  }
  targets.push_back(b.Build());
}

// Sorts a copy by name, so the same parameters give the same body whatever order they were added
// in. Names and values are both encoded, so an "&" or "=" inside a value cannot split a pair.
std::string FormBody(const std::vector<std::pair<std::string, std::string>>& params) {
  auto sorted = params;
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out.push_back('&');
    out += URIEncode(k);
    out.push_back('=');
    out += URIEncode(v);
  }
  return out;
}

}  // namespace

// The path holds the ancestors of an element without the element itself: instanceId is reported
// with root, reservationSet, item, instancesSet, item, which is depth 5. Targets appended before a
// parse error stay in the vector, so a caller must discard them on failure, as Refresh does.
Result<std::string> ParseEC2Instances(std::string_view body, const EC2PageContext& page,
                                      std::vector<labels::Labels>& targets) {
  std::string next_token;
  // Read from the reservation, outside its instances. It reaches only instances whose item ends
  // after ownerId has been seen.
  std::optional<std::string> owner;
  Instance in;
  Interface nic;
  std::optional<std::string> tag_key, tag_value;
  auto ok = ParseXML(body, [&](std::string_view name, std::span<const std::string> path, std::string_view text) {
    const size_t depth = path.size();
    if (depth == 1) {
      if (name == "nextToken") next_token = text;
      return;
    }
    if (depth < 2 || path[1] != "reservationSet") return;
    if (depth == 2) {
      // The reservation has ended; clearing here keeps its owner off a following reservation that
      // names none.
      if (name == "item") owner.reset();
      return;
    }
    if (depth == 3) {
      if (name == "ownerId" && path[2] == "item") owner = std::string(text);
      return;
    }
    if (path[3] != "instancesSet") return;
    if (depth == 4) {
      if (name == "item") {
        // The instance's item comes after its children, so the fields are complete by now.
        Emit(in, owner, page, targets);
        in.Clear();
      }
      return;
    }
    // Depth keeps like-named elements apart: privateIpAddress of an interface comes at depth 7 and
    // cannot overwrite the one of the instance read here.
    if (depth == 5) {
      if (name == "instanceId")
        in.instance_id = text;
      else if (name == "imageId")
        in.image_id = text;
      else if (name == "instanceType")
        in.type = text;
      else if (name == "privateIpAddress")
        in.private_ip = std::string(text);
      else if (name == "privateDnsName")
        in.private_dns = std::string(text);
      else if (name == "platform")
        in.platform = std::string(text);
      else if (name == "ipAddress")
        in.public_ip = std::string(text);
      else if (name == "dnsName")
        in.public_dns = std::string(text);
      else if (name == "instanceLifecycle")
        in.lifecycle = std::string(text);
      else if (name == "architecture")
        in.architecture = std::string(text);
      else if (name == "vpcId")
        in.vpc_id = std::string(text);
      else if (name == "subnetId")
        in.subnet_id = std::string(text);
      return;
    }
    // Index 5 exists only from depth 6 on, so the returns above have to come first.
    const std::string& section = path[5];
    if (depth == 6) {
      if (section == "placement" && name == "availabilityZone") {
        in.zone = text;
      } else if (section == "instanceState" && name == "name") {
        in.state = text;
      } else if (section == "networkInterfaceSet" && name == "item") {
        in.interfaces.push_back(std::move(nic));
        // A moved-from optional still counts as set, so without a fresh Interface a following
        // interface that names no subnet would seem to have one.
        nic = Interface{};
      } else if (section == "tagSet" && name == "item") {
        // The exchange empties both halves, so a tag without a value does not inherit the value of
        // the previous tag.
        in.tags.emplace_back(std::exchange(tag_key, std::nullopt), std::exchange(tag_value, std::nullopt));
      }
      return;
    }
    if (depth == 7) {
      if (section == "networkInterfaceSet" && name == "subnetId") nic.subnet_id = std::string(text);
      if (section == "tagSet" && name == "key") tag_key = std::string(text);
      if (section == "tagSet" && name == "value") tag_value = std::string(text);
      return;
    }
    // The ancestors from index 5 on are networkInterfaceSet, item, ipv6AddressesSet, item, which
    // makes depth 9.
    if (depth == 9 && section == "networkInterfaceSet" && path[7] == "ipv6AddressesSet" && name == "ipv6Address") {
      nic.ipv6.emplace_back(text);
    }
  });
  if (!ok) return Fail(ok.error());
  return next_token;
}

Result<std::map<std::string, std::string, std::less<>>> ParseEC2Zones(std::string_view body) {
  std::map<std::string, std::string, std::less<>> zones;
  std::string zone_name, zone_id;
  auto ok = ParseXML(body, [&](std::string_view name, std::span<const std::string> path, std::string_view text) {
    // Name and ID arrive at depth 3, before the enclosing item at depth 2, which then stores the
    // pair.
    if (path.size() == 3 && path[1] == "availabilityZoneInfo") {
      if (name == "zoneName") zone_name = text;
      if (name == "zoneId") zone_id = text;
    } else if (path.size() == 2 && path[1] == "availabilityZoneInfo" && name == "item") {
      // A zone lacking either half is dropped, and both are cleared so that no half pairs up with
      // the next zone.
      if (!zone_name.empty() && !zone_id.empty()) zones[zone_name] = zone_id;
      zone_name.clear();
      zone_id.clear();
    }
  });
  if (!ok) return Fail(ok.error());
  return zones;
}

// The first problem found is returned, so the order here decides which message a configuration
// with several mistakes gets.
Result<void> EC2SDConfig::Validate() {
  for (const auto& f : filters) {
    if (f.values.empty()) return Fail(errors::New("EC2 SD configuration filter values cannot be empty"));
  }
  if (auto ok = ValidateRefreshInterval("ec2_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

void EC2SDConfig::SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }

Result<std::unique_ptr<Discoverer>> EC2SDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto request = NewRequestFunc(http_client_config, options);
  if (!request) return Fail(request.error());
  auto d = std::make_shared<EC2Discovery>(
      *this, AWSSessionOptions{.config = aws, .service = "ec2", .request = *request}, options.logger);
  return PollingDiscoverer(options, kName, refresh_interval.get(), d);
}

EC2Discovery::EC2Discovery(EC2SDConfig config, AWSSessionOptions session, log::Logger logger)
    : config_(std::move(config)), session_(std::move(session)), logger_(std::move(logger)) {}

// A missing region or a failed instance page fails the refresh, while trouble with the zones is
// just logged and leaves the zone ID labels empty.
Result<std::vector<TargetGroup>> EC2Discovery::Refresh(const core::Context& ctx) {
  auto region = session_.Region(ctx);
  if (!region) return Fail(errors::WithMessage(region.error(), "EC2 SD configuration requires a region"));
  // A refused signature or permission drops the credentials held, so the next refresh looks for them again.
  auto refused = [&](const HTTPResponse& r) {
    const std::string code = AWSErrorCode(r);
    if (code == "AuthFailure" || code == "UnauthorizedOperation") session_.Reset();
  };
  // Kept for the life of the object once parsed; after a failure the next refresh asks again.
  if (!zone_ids_) {
    auto r = session_.Post(ctx, fmt::format("Action=DescribeAvailabilityZones&Version={}", kAPIVersion),
                           std::string(kFormType), {});
    if (!r) {
      logger_.Debug("Unable to describe availability zones", {log::String("err", r.error().Message())});
    } else if (r->status != 200) {
      refused(*r);
      logger_.Debug("Unable to describe availability zones", {log::String("err", AWSErrorMessage(*r))});
    } else if (auto zones = ParseEC2Zones(r->body); !zones) {
      logger_.Debug("Unable to describe availability zones", {log::String("err", zones.error().Message())});
    } else {
      zone_ids_ = std::move(*zones);
    }
  }
  TargetGroup group;
  group.source = *region;
  // Holds a view of the region and a pointer into zone_ids_, so neither may change while the pages
  // are read.
  const EC2PageContext page{.region = *region, .port = config_.port, .zone_ids = zone_ids_ ? &*zone_ids_ : nullptr};
  std::string next_token;
  int pages = 0;
  do {
    // Checked before the request: kMaxPages pages are fetched, and needing one more is an error,
    // not a truncated list. This also ends a cycle of tokens longer than the one-step repeat
    // caught below.
    if (pages++ == kMaxPages) return Fail(errors::Errorf("could not describe instances: over {} pages", kMaxPages));
    std::vector<std::pair<std::string, std::string>> params = {{"Action", "DescribeInstances"},
                                                               {"Version", std::string(kAPIVersion)}};
    // Filters and values are numbered from 1: the second value of the first filter is sent as
    // Filter.1.Value.2.
    for (size_t i = 0; i < config_.filters.size(); ++i) {
      params.emplace_back(fmt::format("Filter.{}.Name", i + 1), config_.filters[i].name);
      for (size_t j = 0; j < config_.filters[i].values.size(); ++j) {
        params.emplace_back(fmt::format("Filter.{}.Value.{}", i + 1, j + 1), config_.filters[i].values[j]);
      }
    }
    if (!next_token.empty()) params.emplace_back("NextToken", next_token);
    auto r = session_.Post(ctx, FormBody(params), std::string(kFormType), {});
    if (!r) return Fail(errors::WithMessage(r.error(), "could not describe instances"));
    if (r->status != 200) {
      refused(*r);
      return Fail(errors::Errorf("could not describe instances: {}", AWSErrorMessage(*r)));
    }
    // Appends to the same vector on each pass, so the group spans the pages.
    auto token = ParseEC2Instances(r->body, page, group.targets);
    if (!token) return Fail(errors::WithMessage(token.error(), "could not describe instances"));
    // A page that names itself as the next one would never end.
    if (!token->empty() && *token == next_token)
      return Fail(errors::New("could not describe instances: the same nextToken twice"));
    next_token = std::move(*token);
  } while (!next_token.empty());
  // One group is returned even when no target was found, with the region as its source.
  return std::vector<TargetGroup>{std::move(group)};
}

}  // namespace quorv::discovery::prometheus::sd
