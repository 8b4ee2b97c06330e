#include <algorithm>

#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/docker.h"
#include "discovery/prometheus/sd/dockerswarm.h"
#include "discovery/prometheus/sd/http.h"
#include "discovery/prometheus/sd/kuma.h"
#include "discovery/prometheus/sd/nerve.h"
#include "discovery/prometheus/sd/puppetdb.h"
#include "discovery/prometheus/sd/serverset.h"

namespace quorv::discovery::prometheus::sd {
namespace {

// One line per mechanism, in name order.
constexpr Mechanism kMechanisms[] = {
    {DockerSDConfig::kName, &ParseSDConfig<DockerSDConfig>},
    {DockerSwarmSDConfig::kName, &ParseSDConfig<DockerSwarmSDConfig>},
    {HTTPSDConfig::kName, &ParseSDConfig<HTTPSDConfig>},
    {KumaSDConfig::kName, &ParseSDConfig<KumaSDConfig>},
    {NerveSDConfig::kName, &ParseSDConfig<NerveSDConfig>},
    {PuppetDBSDConfig::kName, &ParseSDConfig<PuppetDBSDConfig>},
    {ServersetSDConfig::kName, &ParseSDConfig<ServersetSDConfig>},
};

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
