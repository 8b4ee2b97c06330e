#include <algorithm>

#include "discovery/prometheus/sd/azure.h"
#include "discovery/prometheus/sd/consul.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/dns.h"
#include "discovery/prometheus/sd/ec2.h"
#include "discovery/prometheus/sd/eureka.h"
#include "discovery/prometheus/sd/gce.h"
#include "discovery/prometheus/sd/http.h"
#include "discovery/prometheus/sd/kubernetes.h"
#include "discovery/prometheus/sd/lightsail.h"
#include "discovery/prometheus/sd/marathon.h"
#include "discovery/prometheus/sd/nomad.h"

namespace quorv::discovery::prometheus::sd {
namespace {

// One line per mechanism, in name order.
// clang-format off
constexpr Mechanism kMechanisms[] = {
    {AzureSDConfig::kName, &ParseSDConfig<AzureSDConfig>},
    {ConsulSDConfig::kName, &ParseSDConfig<ConsulSDConfig>},
    {DNSSDConfig::kName, &ParseSDConfig<DNSSDConfig>},
    {EC2SDConfig::kName, &ParseSDConfig<EC2SDConfig>},
    {EurekaSDConfig::kName, &ParseSDConfig<EurekaSDConfig>},
    {GCESDConfig::kName, &ParseSDConfig<GCESDConfig>},
    {HTTPSDConfig::kName, &ParseSDConfig<HTTPSDConfig>},
    {KubernetesSDConfig::kName, &ParseSDConfig<KubernetesSDConfig>},
    {LightsailSDConfig::kName, &ParseSDConfig<LightsailSDConfig>},
    {MarathonSDConfig::kName, &ParseSDConfig<MarathonSDConfig>},
    {NomadSDConfig::kName, &ParseSDConfig<NomadSDConfig>},
};
// clang-format on

}  // namespace

std::span<const Mechanism> Mechanisms() {
  std::span<const Mechanism> all(kMechanisms);
  return all.front().parse == nullptr ? all.subspan(1) : all;
}

const Mechanism* FindMechanism(std::string_view key) {
  constexpr std::string_view kSuffix = "_sd_configs";
  if (!key.ends_with(kSuffix)) return nullptr;
  key.remove_suffix(kSuffix.size());
  for (const auto& m : Mechanisms()) {
    if (m.name == key) return &m;
  }
  return nullptr;
}

}  // namespace quorv::discovery::prometheus::sd
