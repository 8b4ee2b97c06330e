#include <algorithm>

#include "discovery/prometheus/sd/digitalocean.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {
namespace {

// One line per mechanism, in name order.
constexpr Mechanism kMechanisms[] = {
    {"", nullptr},
    {DigitalOceanSDConfig::kName, &ParseSDConfig<DigitalOceanSDConfig>},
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
