/*
 * Lists Lightsail instances with a GetInstances call and turns them into one target group named
 * after the region. NewDiscoverer hands a LightsailDiscovery to a polling discoverer, which drives
 * Refresh. Refresh resolves the region, posts through the AWS session and gives a 200 body to
 * ParseLightsailInstances, which does no I/O. Each refresh builds its list anew; the session is
 * what carries over.
 */
#include "discovery/prometheus/sd/lightsail.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

constexpr std::string_view kPrefix = "__meta_lightsail_";

std::string Label(std::string_view name) { return fmt::format("{}{}", kPrefix, name); }

}  // namespace

// Strict about the envelope, lenient about its entries: a body that is not an object, or an
// instances value that is not a list, is an error, while an entry that is not an object is
// skipped. A missing or null instances gives an empty list.
Result<std::vector<labels::Labels>> ParseLightsailInstances(std::string_view body, std::string_view region, int port) {
  std::vector<labels::Labels> targets;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("malformed GetInstances answer: {}", e.what()));
  }
  if (!doc.is_object()) return Fail(errors::New("malformed GetInstances answer: not an object"));
  auto instances = doc.find("instances");
  if (instances == doc.end() || instances->is_null()) return targets;
  if (!instances->is_array()) return Fail(errors::New("malformed GetInstances answer: instances is not a list"));
  for (const auto& in : *instances) {
    if (!in.is_object()) continue;
    const std::string private_ip = JSONString(in, "privateIpAddress");
    // __address__ is built from the private address, so an instance with just a public one yields
    // no target.
    if (private_ip.empty()) continue;
    TargetBuilder b;
    b.Set("__address__", JoinHostPort(private_ip, port));
    // Must outlive location and state, which are references and may bind to it. The contains()
    // tests come first because operator[] on a const object must not be given a missing key.
    const auto empty = nlohmann::json::object();
    const auto& location = in.contains("location") && in["location"].is_object() ? in["location"] : empty;
    const auto& state = in.contains("state") && in["state"].is_object() ? in["state"] : empty;
    b.Set(Label("availability_zone"), JSONString(location, "availabilityZone"));
    b.Set(Label("blueprint_id"), JSONString(in, "blueprintId"));
    b.Set(Label("bundle_id"), JSONString(in, "bundleId"));
    b.Set(Label("instance_name"), JSONString(in, "name"));
    b.Set(Label("instance_state"), JSONString(state, "name"));
    b.Set(Label("instance_support_code"), JSONString(in, "supportCode"));
    b.Set(Label("private_ip"), private_ip);
    b.Set(Label("region"), std::string(region));
    if (auto p = in.find("publicIpAddress"); p != in.end() && p->is_string())
      b.Set(Label("public_ip"), p->get<std::string>());
    if (auto v6 = in.find("ipv6Addresses"); v6 != in.end() && v6->is_array() && !v6->empty()) {
      std::vector<std::string> list;
      for (const auto& a : *v6) {
        if (a.is_string()) list.push_back(a.get<std::string>());
      }
      // JoinTags also puts the separator at both ends, as in ",2600:1f18::10,", so a pattern can
      // match ",address," wherever it stands in the list.
      if (!list.empty()) b.Set(Label("ipv6_addresses"), JoinTags(list, ","));
    }
    if (auto tags = in.find("tags"); tags != in.end() && tags->is_array()) {
      for (const auto& t : *tags) {
        // A tag with a key alone gives no label. Both types are checked because get<std::string>()
        // throws on any other, and nothing catches that here.
        if (!t.is_object() || !t.contains("key") || !t.contains("value") || !t["key"].is_string() ||
            !t["value"].is_string()) {
          continue;
        }
        b.Set(fmt::format("{}tag_{}", kPrefix, SanitizeLabelName(t["key"].get<std::string>())),
              t["value"].get<std::string>());
      }
    }
    targets.push_back(b.Build());
  }
  return targets;
}

Result<void> LightsailSDConfig::Validate() {
  if (auto ok = ValidateRefreshInterval("lightsail_sd_configs", refresh_interval.get()); !ok) return ok;
  return http_client_config.Validate();
}

Result<std::unique_ptr<Discoverer>> LightsailSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  auto request = NewRequestFunc(http_client_config, options);
  if (!request) return Fail(request.error());
  auto d = std::make_shared<LightsailDiscovery>(
      *this, AWSSessionOptions{.config = aws, .service = "lightsail", .request = *request});
  return PollingDiscoverer(options, kName, refresh_interval.get(), d);
}

LightsailDiscovery::LightsailDiscovery(LightsailSDConfig config, AWSSessionOptions session)
    : config_(std::move(config)), session_(std::move(session)) {}

Result<std::vector<TargetGroup>> LightsailDiscovery::Refresh(const core::Context& ctx) {
  // Resolved before the call, since the region names the group and fills a label on each target.
  auto region = session_.Region(ctx);
  if (!region) return Fail(errors::WithMessage(region.error(), "Lightsail SD configuration requires a region"));
  // One call with an empty request object; a nextPageToken in the answer is not followed.
  auto r =
      session_.Post(ctx, "{}", "application/x-amz-json-1.1", {{"X-Amz-Target", "Lightsail_20161128.GetInstances"}});
  if (!r) return Fail(errors::WithMessage(r.error(), "could not get instances"));
  if (r->status != 200) {
    const std::string code = AWSErrorCode(*r);
    // These two codes reset the session before the refresh fails; after other errors the next
    // refresh goes on with the session as it is.
    if (code == "AuthFailure" || code == "UnauthorizedOperation") session_.Reset();
    return Fail(errors::Errorf("could not get instances: {}", AWSErrorMessage(*r)));
  }
  auto targets = ParseLightsailInstances(r->body, *region, config_.port);
  if (!targets) return Fail(errors::WithMessage(targets.error(), "could not get instances"));
  TargetGroup group;
  group.source = *region;
  group.targets = std::move(*targets);
  return std::vector<TargetGroup>{std::move(group)};
}

}  // namespace quorv::discovery::prometheus::sd
