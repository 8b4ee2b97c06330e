// Kubernetes objects from the API server, pods' annotations above all, are outside input: any JSON object decodes
// as a pod, an endpoint slice and a ServiceMonitor or is refused with an error, and whatever decodes goes through
// the wrappers, the annotation readers and one job-generation pass without a crash.
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "discovery/kubernetes/jobgenerator/generator.h"
#include "discovery/kubernetes/testing/objects.h"

namespace {

using namespace quorv;
using namespace quorv::discovery::kubernetes;

// Built once and used for every input. The store and the generator both keep a raw pointer to the
// cache, which is why it is declared first: members go in reverse order, so it outlives them.
struct World {
  std::unique_ptr<relabel::RegexCache> cache = relabel::NewRegexCache();
  std::unique_ptr<servicemonitor::DeployedServiceMonitors> store;
  std::unique_ptr<jobgenerator::JobGenerator> generator;

  World() {
    servicemonitor::Options o;
    o.regex_cache = cache.get();
    o.instrument_options = instrument::Options();
    o.secrets_reader =
        std::make_shared<testing::FakeSecretsReader>(std::map<std::string, std::string>{{"default/s/k", "v"}});
    store = std::move(*servicemonitor::DeployedServiceMonitors::New(o));
    jobgenerator::GeneratorOptions g;
    g.relabel_regex_cache = cache.get();
    // The same prefix is passed to NewDeployedPod below; the two must stay equal for the generator
    // and the pod's reader to look at the same annotations.
    g.annotations_prefix = "prometheus.io/";
    g.kubernetes_config = config::KubernetesDiscoveryConfiguration{};
    g.kubernetes_config->allowed_credential_sources.env_vars = {"HOME"};
    g.logger = log::Nop();
    generator = std::move(*jobgenerator::JobGenerator::New(std::move(g)));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  // With exceptions turned off, malformed text gives a discarded value, which the next line
  // filters out.
  nlohmann::json j = nlohmann::json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr, false);
  if (j.is_discarded()) return 0;
  // Shared and const because each of the four parsers reads this one document, and a single input
  // may be accepted as more than one kind.
  auto raw = std::make_shared<const nlohmann::json>(std::move(j));

  jobgenerator::GeneratorSnapshots snaps;
  if (auto pod = resources::ParsePod(raw)) {
    // The key is taken before the pod is moved from; the branches below keep the same order.
    std::string key = pod->metadata.NamespacedName();
    // The callback answers "x" whatever name it gets, so the result does not depend on the
    // machine.
    auto dp =
        pods::NewDeployedPod(std::move(*pod), "prometheus.io/", [](std::string_view) { return std::string("x"); });
    // The readers go through dp, so they must run before it is moved into the snapshot.
    const auto& a = dp->Annotations();
    (void)a.Scrape();
    (void)a.Ports();
    (void)a.URLParams();
    (void)a.ScrapeOptions();
    (void)a.HTTPClientConfig(false, {});
    (void)a.HTTPClientConfig(true, {});
    snaps.pods_snapshot[key] = std::move(dp);
  }
  if (auto slice = resources::ParseEndpointSlice(raw)) {
    std::string key = slice->metadata.NamespacedName();
    if (auto d = endpoints::NewDeployedSlice(std::move(*slice))) snaps.endpoint_slices_snapshot[key] = *d;
  }
  if (auto svc = resources::ParseService(raw)) {
    std::string key = svc->metadata.NamespacedName();
    snaps.services_snapshot[key] = service::NewDeployedService(std::move(*svc));
  }
  if (auto sm = resources::ParseServiceMonitor(raw)) {
    (void)world->store->UpsertServiceMonitor(*sm);
    snaps.service_monitors = world->store.get();
  }
  // Runs even when no parser accepted the document, then over empty snapshots.
  auto r = world->generator->GenerateJobs(snaps);
  (void)r.MarshalJSON();
  // The store outlives this call. Monitors left in it would reach later inputs, and a crash could
  // then no longer be reproduced from its own input alone.
  if (snaps.service_monitors) {
    for (const auto& sm : world->store->AllK8sServiceMonitors()) {
      (void)world->store->DeleteServiceMonitor(sm.metadata.namespace_name, sm.metadata.name);
    }
  }
  return 0;
}
