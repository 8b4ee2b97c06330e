// Answers of the cloud and vendor discovery APIs: any bytes, read as each mechanism's answer, give targets or an
// error, never a crash. XML-RPC answers (Uyuni) go through its own reader; the others are JSON. The JSON library's
// exceptions for values of an unexpected type are what the refresh turns into its error, so they end a case too.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/prometheus/sd/digitalocean.h"
#include "discovery/prometheus/sd/hetzner.h"
#include "discovery/prometheus/sd/ionos.h"
#include "discovery/prometheus/sd/linode.h"
#include "discovery/prometheus/sd/openstack.h"
#include "discovery/prometheus/sd/ovhcloud.h"
#include "discovery/prometheus/sd/scaleway.h"
#include "discovery/prometheus/sd/triton.h"
#include "discovery/prometheus/sd/uyuni.h"
#include "discovery/prometheus/sd/vultr.h"

namespace sd = quorv::discovery::prometheus::sd;

namespace {

std::vector<nlohmann::json> Items(const nlohmann::json& doc) {
  std::vector<nlohmann::json> out;
  if (doc.is_array()) out.assign(doc.begin(), doc.end());
  return out;
}

void JSONAnswers(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return;
  std::vector<std::map<std::string, std::string>> out;
  sd::AppendDroplets(doc, 80, out);
  sd::AppendVultrInstances(doc, 80, out);
  (void)sd::IonosTargets(doc, 80);
  (void)sd::RobotTargets(doc, 80);
  const auto items = Items(doc);
  (void)sd::HcloudTargets(items, items, 80);
  (void)sd::LinodeTargets(items, items, items, 80, ",");
  (void)sd::ScalewayInstanceTargets(items, 80);
  (void)sd::ScalewayBaremetalTargets(items, items, items, 80);
  (void)sd::openstack::HypervisorTargets(items, 80);
  (void)sd::openstack::InstanceTargets(items, doc, 80, nullptr);
  (void)sd::openstack::FindEndpoint(doc, "compute", "public", "RegionOne");
  if (auto ips = sd::ovhcloud::PickIPs(doc); ips) {
    (void)sd::ovhcloud::VPSTarget(doc, ips->first, ips->second);
    (void)sd::ovhcloud::DedicatedServerTarget(doc, ips->first, ips->second);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    JSONAnswers(text);
  } catch (const nlohmann::json::exception&) {
  }
  sd::TritonSDConfig triton;
  triton.dns_suffix = "example";
  (void)sd::TritonTargets(triton, text);
  triton.role = "cn";
  (void)sd::TritonTargets(triton, text);
  if (auto v = sd::xmlrpc::DecodeResponse(text); v) (void)sd::UyuniTargets(*v, *v, *v, ",");
  return 0;
}
