/*
 * Gathers the service discovery mechanisms into one table built at compile time and finds an entry
 * by its configuration key. FindMechanism strips the common "_sd_configs" ending from the key and
 * searches what Mechanisms returns. A new mechanism needs its header and its line in the table
 * before a key can lead to it.
 */
#include <algorithm>

#include "discovery/prometheus/sd/azure.h"
#include "discovery/prometheus/sd/consul.h"
#include "discovery/prometheus/sd/digitalocean.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/dns.h"
#include "discovery/prometheus/sd/docker.h"
#include "discovery/prometheus/sd/dockerswarm.h"
#include "discovery/prometheus/sd/ec2.h"
#include "discovery/prometheus/sd/eureka.h"
#include "discovery/prometheus/sd/gce.h"
#include "discovery/prometheus/sd/hetzner.h"
#include "discovery/prometheus/sd/http.h"
#include "discovery/prometheus/sd/ionos.h"
#include "discovery/prometheus/sd/kubernetes.h"
#include "discovery/prometheus/sd/kuma.h"
#include "discovery/prometheus/sd/lightsail.h"
#include "discovery/prometheus/sd/linode.h"
#include "discovery/prometheus/sd/marathon.h"
#include "discovery/prometheus/sd/nerve.h"
#include "discovery/prometheus/sd/nomad.h"
#include "discovery/prometheus/sd/openstack.h"
#include "discovery/prometheus/sd/ovhcloud.h"
#include "discovery/prometheus/sd/puppetdb.h"
#include "discovery/prometheus/sd/scaleway.h"
#include "discovery/prometheus/sd/serverset.h"
#include "discovery/prometheus/sd/triton.h"
#include "discovery/prometheus/sd/uyuni.h"
#include "discovery/prometheus/sd/vultr.h"

namespace quorv::discovery::prometheus::sd {
namespace {

// One line per mechanism, in name order.
// clang-format off
constexpr Mechanism kMechanisms[] = {
    MechanismOf<AzureSDConfig>(),
    MechanismOf<ConsulSDConfig>(),
    MechanismOf<DigitalOceanSDConfig>(),
    MechanismOf<DNSSDConfig>(),
    MechanismOf<DockerSDConfig>(),
    MechanismOf<DockerSwarmSDConfig>(),
    MechanismOf<EC2SDConfig>(),
    MechanismOf<EurekaSDConfig>(),
    MechanismOf<GCESDConfig>(),
    MechanismOf<HetznerSDConfig>(),
    MechanismOf<HTTPSDConfig>(),
    MechanismOf<IonosSDConfig>(),
    MechanismOf<KubernetesSDConfig>(),
    MechanismOf<KumaSDConfig>(),
    MechanismOf<LightsailSDConfig>(),
    MechanismOf<LinodeSDConfig>(),
    MechanismOf<MarathonSDConfig>(),
    MechanismOf<NerveSDConfig>(),
    MechanismOf<NomadSDConfig>(),
    MechanismOf<OpenStackSDConfig>(),
    MechanismOf<OVHcloudSDConfig>(),
    MechanismOf<PuppetDBSDConfig>(),
    MechanismOf<ScalewaySDConfig>(),
    MechanismOf<ServersetSDConfig>(),
    MechanismOf<TritonSDConfig>(),
    MechanismOf<UyuniSDConfig>(),
    MechanismOf<VultrSDConfig>(),
};
// clang-format on

}  // namespace

// The span points into a constant table with static storage, so it and pointers to its entries
// stay valid for the whole run.
std::span<const Mechanism> Mechanisms() {
  std::span<const Mechanism> all(kMechanisms);
  return all.front().parse == nullptr ? all.subspan(1) : all;
}

// Returns null for a key without the ending as well as for an unknown name. For example,
// "marathon_sd_configs" is cut to "marathon" and then compared with each entry's name.
const Mechanism* FindMechanism(std::string_view key) {
  constexpr std::string_view kSuffix = "_sd_configs";
  // This test has to come first: remove_suffix has undefined behaviour when the view is shorter
  // than what is removed.
  if (!key.ends_with(kSuffix)) return nullptr;
  key.remove_suffix(kSuffix.size());
  for (const auto& m : Mechanisms()) {
    // The comparison is exact and case-sensitive. The loop variable is a reference, so the address
    // is that of the table entry and not of a local copy.
    if (m.name == key) return &m;
  }
  return nullptr;
}

}  // namespace quorv::discovery::prometheus::sd
