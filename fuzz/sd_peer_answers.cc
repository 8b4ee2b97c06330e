// The answers of the service-discovery peers (DNS messages, Consul, Nomad and Marathon JSON, Eureka XML): any
// bytes give groups or an error, never a crash. The first byte picks the reader; the rest is the answer.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "discovery/prometheus/sd/consul.h"
#include "discovery/prometheus/sd/dns.h"
#include "discovery/prometheus/sd/eureka.h"
#include "discovery/prometheus/sd/marathon.h"
#include "discovery/prometheus/sd/nomad.h"

namespace sd = quorv::discovery::prometheus::sd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 7) {
    case 0:
      (void)sd::dns::ParseMessage(std::span<const uint8_t>(data + 1, size - 1));
      break;
    case 1:
      (void)sd::consul::ParseCatalog(body);
      break;
    case 2:
      (void)sd::consul::ServiceGroup(body, "svc", "dc1", ",");
      break;
    case 3:
      (void)sd::consul::ParseAgentDatacenter(body);
      break;
    case 4: {
      (void)sd::nomad::ParseServiceList(body);
      std::vector<quorv::labels::Labels> targets;
      (void)sd::nomad::AppendServiceTargets(body, ",", targets);
      break;
    }
    case 5:
      (void)sd::eureka::ParseApplications(body);
      break;
    default:
      (void)sd::marathon::ParseApps(body);
  }
  return 0;
}
