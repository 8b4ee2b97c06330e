#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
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

struct EC2Filter {
  static constexpr std::string_view kGoTypeName = "aws.EC2Filter";
  std::string name;
  std::vector<std::string> values;

  bool operator==(const EC2Filter&) const = default;
};

template <class V>
void Describe(V& v, EC2Filter& c) {
  v("name", c.name);
  v("values", c.values);
}

// `ec2_sd_configs`: the instances DescribeInstances lists in one region, each with a private IPv4 address one
// target.
struct EC2SDConfig {
  static constexpr std::string_view kName = "ec2";
  static constexpr std::string_view kGoTypeName = "aws.plain";
  static constexpr std::string_view kGoListTypeName = "aws.EC2SDConfig";

  AWSConfig aws;
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  config::GoInt port = 80;
  std::vector<EC2Filter> filters;  // passed to DescribeInstances as they are
  HTTPClientConfig http_client_config;

  bool operator==(const EC2SDConfig&) const = default;
  // "EC2 SD configuration filter values cannot be empty", a positive refresh_interval, then the HTTP settings.
  Result<void> Validate();
  void SetDirectory(std::string_view dir);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, EC2SDConfig& c) {
  DescribeAWS(v, c.aws);
  v("refresh_interval", c.refresh_interval);
  v("port", c.port);
  v("filters", c.filters);
  Describe(v, c.http_client_config);
}

// What the targets of one DescribeInstances page are built with.
struct EC2PageContext {
  std::string_view region;
  config::GoInt port = 80;
  const std::map<std::string, std::string, std::less<>>* zone_ids = nullptr;  // zone name to zone ID, when known
};

// Appends the targets of one DescribeInstances answer (instances with a private IPv4 address) and returns its
// nextToken (empty on the last page). Fails on malformed XML.
Result<std::string> ParseEC2Instances(std::string_view body, const EC2PageContext& page,
                                      std::vector<labels::Labels>& targets);
// The zone names and IDs of a DescribeAvailabilityZones answer.
Result<std::map<std::string, std::string, std::less<>>> ParseEC2Zones(std::string_view body);

// The refresh of one entry: the zone map until it is known once, then every page of DescribeInstances.
class EC2Discovery {
 public:
  EC2Discovery(EC2SDConfig config, AWSSessionOptions session, log::Logger logger);
  Result<std::vector<TargetGroup>> Refresh(const core::Context& ctx);

 private:
  EC2SDConfig config_;
  AWSSession session_;
  log::Logger logger_;
  std::optional<std::map<std::string, std::string, std::less<>>> zone_ids_;  // refreshes are sequential
};

}  // namespace quorv::discovery::prometheus::sd
