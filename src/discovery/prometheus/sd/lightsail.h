/*
 * Declares the Lightsail config with its YAML keys, the parser for GetInstances answers and the
 * class that performs a refresh. NewDiscoverer passes a copy of the config to LightsailDiscovery,
 * whose Refresh uses ParseLightsailInstances to make the targets.
 */
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/aws_credentials.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

// `lightsail_sd_configs`: the instances of one region that GetInstances lists (its first page), each with a
// private address one target.
struct LightsailSDConfig {
  static constexpr std::string_view kName = "lightsail";
  static constexpr std::string_view kGoTypeName = "aws.plain";
  static constexpr std::string_view kGoListTypeName = "aws.LightsailSDConfig";

  AWSConfig aws;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  // Joined to the private address of each instance, so one config scrapes the same port
  // everywhere.
  config::GoInt port = 80;
  HTTPClientConfig http_client_config;

  bool operator==(const LightsailSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view dir) { http_client_config.SetDirectory(dir); }
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, LightsailSDConfig& c) {
  // The AWS fields are described into the same visitor, so region and secret_key sit beside port
  // in the YAML, not under a key of their own.
  DescribeAWS(v, c.aws);
  v("refresh_interval", c.refresh_interval);
  v("port", c.port);
  Describe(v, c.http_client_config);
}

// The targets of a GetInstances answer.
Result<std::vector<labels::Labels>> ParseLightsailInstances(std::string_view body, std::string_view region, int port);

// Refresh may reset session_ and nothing here locks, so calls on one object must not overlap.
class LightsailDiscovery {
 public:
  LightsailDiscovery(LightsailSDConfig config, AWSSessionOptions session);
  Result<std::vector<TargetGroup>> Refresh(const core::Context& ctx);

 private:
  LightsailSDConfig config_;
  AWSSession session_;
};

}  // namespace quorv::discovery::prometheus::sd
