/*
 * Runs the job generator over hand-built cluster snapshots and checks the scrape jobs it returns,
 * along with what it logs and reports as a metric. A fixture holds the snapshot, a capturing log
 * core and a recorder; a test fills the snapshot through the Add helpers, builds a generator and
 * passes the snapshot to GenerateJobs. Service monitors sit in a store owned by the fixture, and
 * the snapshot holds a raw pointer to it. Some tests call GenerateJobs several times on one
 * generator and change the snapshot in between, which shows what the generator remembers from pass
 * to pass.
 */
#include "discovery/kubernetes/jobgenerator/generator.h"

#include <gtest/gtest.h>

#include <set>

#include "core/instrument/testing/capturing_logger.h"
#include "discovery/kubernetes/testing/objects.h"
#include "scrape/relabel/processor.h"

namespace quorv::discovery::kubernetes::jobgenerator {
namespace {

using testing::ContainerSpec;
using testing::MakePod;

// Keeps the latest reported number of conflicts. The start value of -1 tells "nothing reported
// yet" apart from a reported 0, which the conflict test expects on its second pass.
class RecordingRecorder final : public GeneratorMetricsRecorder {
 public:
  void UpdateConflictingJobConfigurationsError(double v) override { last = v; }
  double last = -1;
};

// The label keys are used as given, so the caller picks the kind of label: the pod tests pass meta
// label names such as __meta_kubernetes_pod_label_app, the conflict test a plain app. With port
// left unset, the target's port has to come from the pod.
config::JobConfiguration StaticJob(std::string name, std::map<std::string, std::string> labels, bool cont = false,
                                   std::optional<int64_t> port = std::nullopt) {
  config::JobConfiguration c;
  c.name = std::move(name);
  c.selector.continue_matching = cont;
  c.selector.kubernetes = labels::KubernetesSelectorConfiguration{.match_labels = std::move(labels)};
  c.options.port = port;
  return c;
}

// Job name to the sorted addresses of its targets.
using Summary = std::map<std::string, std::vector<std::string>>;

// Sorting makes the comparison independent of target order, while repeated addresses stay in the
// list, so an endpoint emitted twice fails the test. A job without targets still gets an entry, so
// comparing with an empty Summary also shows that no empty job was made.
Summary Summarise(const GenerateJobsResult& r) {
  Summary out;
  for (const auto& j : r.scrape_jobs) {
    auto& v = out[j.name];
    for (const auto& t : j.targets) v.push_back(t.address);
    std::sort(v.begin(), v.end());
  }
  return out;
}

// The pointer leads into r.scrape_jobs, so the result must be kept in a variable for as long as
// the job is used. Null means no job has that name.
const Job* FindJob(const GenerateJobsResult& r, std::string_view name) {
  for (const auto& j : r.scrape_jobs) {
    if (j.name == name) return &j;
  }
  return nullptr;
}

// GoogleTest builds a new fixture for each test, so the log, the recorder and the snapshot start
// out empty. The generators and the monitor store get the regex cache as a raw pointer; cache_ is
// declared before store_ and is therefore destroyed after it.
class GeneratorTest : public ::testing::Test {
 protected:
  GeneratorTest() : cache_(relabel::NewRegexCache()), core_(std::make_shared<instrument::testing::CapturingCore>()) {
    sm_opts_.regex_cache = cache_.get();
    sm_opts_.instrument_options = instrument::Options();
    sm_opts_.secrets_reader = std::make_shared<testing::FakeSecretsReader>();
  }

  // By default there are no static jobs, both pod sources are in use and addresses without a pod
  // are accepted. The generator shares the fixture's cache, log core and recorder, so it must not
  // outlive the fixture, and entries from several generators in one test add up.
  std::unique_ptr<JobGenerator> Generator(
      std::vector<config::JobConfiguration> jobs = {},
      config::PodMatchingStrategy::Value strategy = config::PodMatchingStrategy::kAll,
      config::KubernetesDiscoveryConfiguration kc = {}, bool allow_skip = true) {
    GeneratorOptions o;
    o.relabel_regex_cache = cache_.get();
    o.pod_matching_strategy.value = strategy;
    o.static_job_configurations = std::move(jobs);
    o.annotations_prefix = "prometheus.io/";
    o.logger = log::Logger(core_);
    // A default-constructed configuration still counts as provided; New refuses options that have
    // none, as OptionsValidation shows.
    o.kubernetes_config = std::move(kc);
    o.allow_skip_pod_info = allow_skip;
    o.metrics_recorder = recorder_;
    auto g = JobGenerator::New(std::move(o));
    EXPECT_TRUE(g) << g.error().Message();
    return std::move(*g);
  }

  // The key is the namespaced name, so adding a pod again under the same name replaces it;
  // IgnoredFieldsAreReportedWhenTheyChange relies on that. The environment lookup resolves just
  // POD_TOKEN, to a value distinctive enough to search for in the JSON output.
  void AddPod(const resources::Pod& p) {
    snaps_.pods_snapshot[p.metadata.NamespacedName()] = pods::NewDeployedPod(
        p, "prometheus.io/",
        [](std::string_view n) { return n == "POD_TOKEN" ? std::string("t0ken-value") : std::string(); });
  }
  void AddService(const resources::Service& s) {
    snaps_.services_snapshot[s.metadata.NamespacedName()] = service::NewDeployedService(s);
  }
  void AddSlice(const resources::EndpointSlice& s) {
    auto d = endpoints::NewDeployedSlice(s);
    // A failed ASSERT leaves this helper, not the calling test, which would go on without the
    // slice.
    ASSERT_TRUE(d);
    snaps_.endpoint_slices_snapshot[s.metadata.NamespacedName()] = *d;
  }
  // A ServiceMonitor in shop selecting services (and pods) labelled app=web, by endpoint port name or container
  // port name.
  void AddServiceMonitor(std::string name, std::string port, std::string target_port = "", std::string path = "") {
    // The store is made on the first call and the snapshot's pointer is set only then. Later
    // monitors go into the same store, so the snapshot sees them too. A test that clears the
    // snapshot must therefore also reset store_, or the pointer stays null.
    if (!store_) {
      auto s = servicemonitor::DeployedServiceMonitors::New(sm_opts_);
      ASSERT_TRUE(s);
      store_ = std::move(*s);
      snaps_.service_monitors = store_.get();
    }
    resources::ServiceMonitor sm;
    sm.metadata.namespace_name = "shop";
    sm.metadata.name = std::move(name);
    sm.selector.match_labels = {{"app", "web"}};
    resources::ServiceMonitorEndpoint ep;
    ep.port = std::move(port);
    // An empty target_port leaves the field unset, so that the endpoint is chosen by its port name
    // alone.
    if (!target_port.empty()) ep.target_port = target_port;
    ep.path = std::move(path);
    sm.endpoints.push_back(ep);
    ASSERT_TRUE(store_->UpsertServiceMonitor(sm));
  }

  // Compares the whole message, so rewording a log line in the generator turns up here as a count
  // of zero.
  std::vector<instrument::testing::LoggedEntry> Logged(std::string_view msg) const {
    std::vector<instrument::testing::LoggedEntry> out;
    for (auto& e : core_->Entries()) {
      if (e.message == msg) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<relabel::RegexCache> cache_;
  std::shared_ptr<instrument::testing::CapturingCore> core_;
  std::shared_ptr<RecordingRecorder> recorder_ = std::make_shared<RecordingRecorder>();
  servicemonitor::Options sm_opts_;
  std::unique_ptr<servicemonitor::DeployedServiceMonitors> store_;
  GeneratorSnapshots snaps_;
};

TEST_F(GeneratorTest, AnnotationAndStaticJobTargets) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> annotations;
    std::vector<ContainerSpec> containers;
    std::vector<config::JobConfiguration> jobs;
    // Empty means that no job may come out at all.
    Summary want;
  };
  const std::map<std::string, std::string> web = {{"app", "web"}};
  // Static jobs select by meta labels.
  const std::map<std::string, std::string> web_pods = {{"__meta_kubernetes_pod_label_app", "web"}};
  const Case cases[] = {
      {"every declared port of an annotated pod",
       {{"prometheus.io/scrape", "true"}},
       {{"app", {{"http", 8080}, {"admin", 9090}}}},
       {},
       {{"shop/web-1", {"10.0.0.1:8080", "10.0.0.1:9090"}}}},
      {"the job annotation names the job",
       {{"prometheus.io/scrape", "true"}, {"prometheus.io/job", "shop-web"}},
       {{"app", {{"http", 8080}}}},
       {},
       {{"shop-web", {"10.0.0.1:8080"}}}},
      {"the ports annotation filters declared ports",
       {{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "9090"}},
       {{"app", {{"http", 8080}, {"admin", 9090}}}},
       {},
       {{"shop/web-1", {"10.0.0.1:9090"}}}},
      {"undeclared annotated ports only when no declared port gave a target",
       {{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "8080,9100"}},
       {{"app", {{"http", 8080}}}},
       {},
       {{"shop/web-1", {"10.0.0.1:8080"}}}},
      {"annotated ports of a pod that declares none",
       {{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "8080,9100"}},
       {},
       {},
       {{"shop/web-1", {"10.0.0.1:8080", "10.0.0.1:9100"}}}},
      {"no scrape annotation, no static job", {{"prometheus.io/port", "8080"}}, {{"app", {{"http", 8080}}}}, {}, {}},
      {"a static job needs no annotation and takes the port from the annotation target",
       {{"prometheus.io/scrape", "true"}},
       {{"app", {{"http", 8080}}}},
       {StaticJob("static-web", web_pods)},
       {{"static-web", {"10.0.0.1:8080"}}}},
      {"two static jobs on one port: the first wins, the endpoint is not repeated",
       {},
       {{"app", {{"http", 8080}}}},
       {StaticJob("first", web_pods, true), StaticJob("second", web_pods)},
       {{"first", {"10.0.0.1:8080"}}}},
      {"a static job's own port, once over several containers",
       {},
       {{"a", {}}, {"b", {}}},
       {StaticJob("node", web_pods, false, 9100)},
       {{"node", {"10.0.0.1:9100"}}}},
      {"a static job that matches nothing", {}, {{"app", {{"http", 8080}}}}, {StaticJob("api", {{"app", "api"}})}, {}},
      {"a bad annotation costs the pod its targets",
       {{"prometheus.io/scrape", "true"}, {"prometheus.io/interval", "often"}},
       {{"app", {{"http", 8080}}}},
       {StaticJob("static-web", web_pods)},
       {}},
  };
  for (const auto& c : cases) {
    // Drops the previous case's pod; what was logged stays, since the log core belongs to the
    // fixture.
    snaps_ = {};
    AddPod(MakePod("shop", "web-1", "10.0.0.1", web, c.annotations, c.containers));
    auto g = Generator(c.jobs);
    auto r = g->GenerateJobs(snaps_);
    EXPECT_EQ(Summarise(r), c.want) << c.name;
    for (const auto& j : r.scrape_jobs) {
      for (const auto& t : j.targets) {
        // Holds for static jobs as well: their targets are pods found through labels, and they
        // carry the same source type and the pod's name as instance.
        EXPECT_EQ(t.source_type, TargetSourceType::kAnnotated) << c.name;
        EXPECT_EQ(t.instance_name, "shop/web-1") << c.name;
      }
    }
  }
  // Counts over the whole table. Just the case with the interval "often" may log this, and its
  // static job gets no target either, although its selector matches the pod.
  EXPECT_EQ(Logged("pod annotation parse error").size(), 1u);
}

// The two pods reach their port in different ways: web-1 declares 8080 in a container, web-2
// declares nothing and names 9000 in an annotation. The rationale on the job's rule has to tell
// these apart.
TEST_F(GeneratorTest, AnnotationOptionsAndExplanations) {
  AddPod(MakePod("shop", "web-1", "10.0.0.1", {},
                 {{"prometheus.io/scrape", "true"},
                  {"prometheus.io/path", "/m"},
                  {"prometheus.io/scheme", "https"},
                  {"prometheus.io/interval", "30s"},
                  {"prometheus.io/params", "a=1"}},
                 {{"app", {{"http", 8080}}}}));
  AddPod(MakePod("shop", "web-2", "10.0.0.2", {}, {{"prometheus.io/scrape", "true"}, {"prometheus.io/port", "9000"}}));
  auto r = Generator()->GenerateJobs(snaps_);
  const Job* j1 = FindJob(r, "shop/web-1");
  ASSERT_NE(j1, nullptr);
  EXPECT_EQ(j1->options.path, "/m");
  EXPECT_EQ(j1->options.scheme, "https");
  EXPECT_EQ(j1->options.scrape_interval, std::chrono::seconds(30));
  // No timeout is annotated, so it is expected to follow the interval of 30s.
  EXPECT_EQ(j1->options.scrape_timeout, std::chrono::seconds(30));
  // The params annotation is read like a query string, where a key can hold several values; "a=1"
  // gives the key a with the one value "1".
  EXPECT_EQ(j1->options.params->at("a"), std::vector<std::string>{"1"});
  EXPECT_EQ(j1->config_rule.rationale, "scrape annotation");
  EXPECT_TRUE(j1->process_options.debug_log);
  const Job* j2 = FindJob(r, "shop/web-2");
  ASSERT_NE(j2, nullptr);
  EXPECT_EQ(j2->config_rule.rationale, "port annotation");
  // web-2 has no path annotation, so this is the default.
  EXPECT_EQ(j2->options.path, "/metrics");
}

TEST_F(GeneratorTest, PodsWithoutAnAddressAreNotScraped) {
  // ":8080" would be a port of the collector's own host.
  AddPod(MakePod("shop", "pending", "", {{"app", "web"}}, {{"prometheus.io/scrape", "true"}},
                 {{"app", {{"http", 8080}}}}));
  // Selects the same pod through its container port name http. Both the annotation and the monitor
  // could now produce a target, so an empty result shows that both drop a pod without an address.
  AddServiceMonitor("web", "", "http");
  EXPECT_TRUE(Generator()->GenerateJobs(snaps_).scrape_jobs.empty());
}

// Runs one annotated pod through each strategy, with and without a monitor that selects it.
TEST_F(GeneratorTest, PodMatchingStrategies) {
  struct Case {
    config::PodMatchingStrategy::Value strategy;
    bool with_service_monitor;
    Summary want;
  };
  const std::vector<std::string> sm_target = {"10.0.0.1:8080"};
  const Case cases[] = {
      {config::PodMatchingStrategy::kAll, true, {{"shop/web/0", sm_target}, {"shop/web-1", {"10.0.0.1:8080"}}}},
      {config::PodMatchingStrategy::kAnnotationsFirst, true, {{"shop/web-1", {"10.0.0.1:8080"}}}},
      {config::PodMatchingStrategy::kServiceMonitorsFirst, true, {{"shop/web/0", sm_target}}},
      {config::PodMatchingStrategy::kServiceMonitorsFirst, false, {{"shop/web-1", {"10.0.0.1:8080"}}}},
      {config::PodMatchingStrategy::kServiceMonitorsOnly, true, {{"shop/web/0", sm_target}}},
      {config::PodMatchingStrategy::kServiceMonitorsOnly, false, {}},
      {static_cast<config::PodMatchingStrategy::Value>(7), true, {}},
  };
  for (const auto& c : cases) {
    snaps_ = {};
    // Comes after the snapshot is cleared, so the snapshot does not keep a pointer to a destroyed
    // store. It also makes the next AddServiceMonitor build a new store and set the pointer again.
    store_.reset();
    // The annotation asks for another path, so both sources can claim the port.
    AddPod(MakePod("shop", "web-1", "10.0.0.1", {{"app", "web"}},
                   {{"prometheus.io/scrape", "true"}, {"prometheus.io/path", "/other"}}, {{"app", {{"http", 8080}}}}));
    if (c.with_service_monitor) AddServiceMonitor("web", "", "http");
    auto r = Generator({}, c.strategy)->GenerateJobs(snaps_);
    EXPECT_EQ(Summarise(r), c.want) << "strategy " << static_cast<int>(c.strategy);
    // The job name is the monitor's namespace and name followed by 0 for its one endpoint. Cases
    // that expect no such job skip this block.
    if (const Job* j = FindJob(r, "shop/web/0")) {
      // The snapshot has no service or slice, so the target can come only from the pod itself.
      EXPECT_EQ(j->targets[0].source_type, TargetSourceType::kServiceMonitorPod);
      ASSERT_NE(j->config_rule.generated, nullptr);
      EXPECT_EQ(j->config_rule.generated->name, "shop/web/0");
    }
  }
}

// One pod can be reached through a slice, through container ports and through its annotation; the
// test pins down which source gets the endpoint.
TEST_F(GeneratorTest, EndpointSliceTargetsComeFirst) {
  AddPod(MakePod("shop", "web-1", "10.0.0.1", {{"app", "web"}}, {{"prometheus.io/scrape", "true"}},
                 {{"app", {{"http", 8080}, {"debug", 6060}}}}));
  AddService(testing::MakeService("shop", "web", {{"app", "web"}}));
  AddSlice(testing::MakeSlice("shop", "web-abc", "web", {{"10.0.0.1", "web-1"}, {"10.0.0.9", ""}},
                              {{"web", 8080}, {"extra", 7070}}));
  AddServiceMonitor("by-port-name", "web");             // endpoint-slice port names
  AddServiceMonitor("by-container-port", "", "debug");  // container port names, not in the slice
  auto r = Generator()->GenerateJobs(snaps_);
  const Summary want = {
      {"shop/by-port-name/0", {"10.0.0.1:8080", "10.0.0.9:8080"}},
      {"shop/by-container-port/0", {"10.0.0.1:6060"}},
  };
  EXPECT_EQ(Summarise(r), want);  // the annotation targets repeat claimed endpoints, so there are none
  for (const auto& j : r.scrape_jobs) {
    for (const auto& t : j.targets) {
      EXPECT_EQ(t.source_type, TargetSourceType::kServiceMonitorEndpoint);
      if (t.address == "10.0.0.9:8080") {
        EXPECT_EQ(t.instance_name, "10.0.0.9:8080");  // no pod: the address is the instance
        // Service labels are there even without a pod, since they come from the service side of
        // the slice.
        EXPECT_EQ(*t.meta_labels.Get("__meta_kubernetes_service_name"), "web");
      } else {
        EXPECT_EQ(t.instance_name, "shop/web-1");
        EXPECT_EQ(*t.meta_labels.Get("__meta_kubernetes_pod_name"), "web-1");
      }
    }
  }

  // Without allowSkipPodInfo the address without a pod yields nothing.
  auto strict = Generator({}, config::PodMatchingStrategy::kAll, {}, false)->GenerateJobs(snaps_);
  EXPECT_EQ(Summarise(strict).at("shop/by-port-name/0"), std::vector<std::string>{"10.0.0.1:8080"});
}

// The first static job bears the name the generator gives to the monitor's endpoint, shop/web/0.
// There are no pods, so this concerns the list of configurations and not targets.
TEST_F(GeneratorTest, ConflictingStaticJobConfigurations) {
  AddServiceMonitor("web", "web");
  auto g = Generator({StaticJob("shop/web/0", {{"app", "web"}}), StaticJob("other", {{"app", "web"}})});
  auto r = g->GenerateJobs(snaps_);
  std::vector<std::string> names;
  for (const auto& c : r.all_job_configurations) names.push_back(c.name);
  // Three candidates leave two names: the generated shop/web/0 stays, the static job of that name
  // is dropped, and the unrelated one is kept.
  EXPECT_EQ(names, (std::vector<std::string>{"shop/web/0", "other"}));
  EXPECT_EQ(recorder_->last, 1);
  ASSERT_EQ(Logged("skipping the static job configuration as it conflicts with a service monitor generated job").size(),
            1u);

  // Without monitors nothing conflicts. The same generator must bring the dropped static job back
  // and report 0, so a conflict is judged anew on each pass.
  snaps_.service_monitors = nullptr;
  r = g->GenerateJobs(snaps_);
  EXPECT_EQ(r.all_job_configurations.size(), 2u);
  EXPECT_EQ(recorder_->last, 0);
}

// The same generator is used throughout, because the warning depends on what earlier passes
// reported: a first refusal warns, an unchanged one stays silent, and a further refused annotation
// warns again.
TEST_F(GeneratorTest, IgnoredFieldsAreReportedWhenTheyChange) {
  auto pod = MakePod("shop", "web-1", "10.0.0.1", {},
                     {{"prometheus.io/scrape", "true"}, {"prometheus.io/httpBearerTokenEnvVar", "POD_TOKEN"}},
                     {{"app", {{"http", 8080}}}});
  AddPod(pod);
  auto g = Generator();
  auto r = g->GenerateJobs(snaps_);
  // Refused, but the pod is still scraped, without the token.
  ASSERT_EQ(Summarise(r), (Summary{{"shop/web-1", {"10.0.0.1:8080"}}}));
  EXPECT_FALSE(r.scrape_jobs[0].options.http_client_config.has_value());
  (void)g->GenerateJobs(snaps_);
  auto warned = Logged("Ignored restricted fields in scrape configurations");
  // Two passes over an unchanged pod, one warning.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].Field("pods").find("prometheus.io/httpBearerTokenEnvVar"), std::string::npos);

  // Adds a second restricted annotation; AddPod below replaces the stored pod, so the set of
  // ignored fields differs from the one last reported.
  pod.metadata.annotations["prometheus.io/httpBearerTokenFile"] = "/etc/token";
  AddPod(pod);
  (void)g->GenerateJobs(snaps_);
  EXPECT_EQ(Logged("Ignored restricted fields in scrape configurations").size(), 2u);
  snaps_.pods_snapshot.clear();
  (void)g->GenerateJobs(snaps_);
  EXPECT_EQ(Logged("Ignored restricted fields in scrape configurations").size(), 2u);  // vanishing is not news
}

TEST_F(GeneratorTest, AllowedCredentialsAreUsedAndNeverWrittenOut) {
  config::KubernetesDiscoveryConfiguration kc;
  // Listing the variable is what lets the annotation take effect; with the default configuration
  // the same annotation is refused, as in the test before.
  kc.allowed_credential_sources.env_vars = {"POD_TOKEN"};
  AddPod(MakePod("shop", "web-1", "10.0.0.1", {},
                 {{"prometheus.io/scrape", "true"}, {"prometheus.io/httpBearerTokenEnvVar", "POD_TOKEN"}},
                 {{"app", {{"http", 8080}}}}));
  auto r = Generator({}, config::PodMatchingStrategy::kAll, kc)->GenerateJobs(snaps_);
  ASSERT_EQ(r.scrape_jobs.size(), 1u);
  ASSERT_TRUE(r.scrape_jobs[0].options.http_client_config.has_value());
  // The resolved value must reach the client settings, while the JSON below shows a placeholder in
  // its place.
  EXPECT_EQ(r.scrape_jobs[0].options.http_client_config->bearer_token.Reveal(), "t0ken-value");
  auto json = r.MarshalJSON();
  ASSERT_TRUE(json) << json.error().Message();
  EXPECT_EQ(json->find("t0ken-value"), std::string::npos) << *json;
  EXPECT_NE(json->find("\"bearer_token\":\"<secret>\""), std::string::npos) << *json;
  EXPECT_NE(json->find("\"ScrapeJobs\""), std::string::npos);
  EXPECT_NE(json->find("\"AllJobConfigurations\""), std::string::npos);
}

// The values "$1" and "${2}x" look like regex group references. If they went into a rule's
// replacement unescaped, the processor would expand them and the label would change.
TEST_F(GeneratorTest, KeptLabelsAreCopiedLiterally) {
  config::KubernetesDiscoveryConfiguration kc;
  kc.metadata_config.push_back(config::MetadataConfiguration{
      .resource = "pod", .annotations_to_keep = {"owner.io/team"}, .labels_to_keep = {"app"}});
  AddPod(MakePod("shop", "web-1", "10.0.0.1", {{"app", "$1"}},
                 {{"prometheus.io/scrape", "true"}, {"owner.io/team", "${2}x"}},
                 {{"app", {{"http", 8080}, {"admin", 9090}}}}));
  auto r = Generator({}, config::PodMatchingStrategy::kAll, kc)->GenerateJobs(snaps_);
  ASSERT_EQ(r.scrape_jobs.size(), 1u);
  const Job& j = r.scrape_jobs[0];
  ASSERT_EQ(j.targets.size(), 2u);
  EXPECT_EQ(j.process_options.relabel_configs.size(), 2u);  // once per kept label, not once per target

  // Apply the job's rules to the first target's labels as the scrape engine would.
  auto meta = j.targets[0].meta_labels.ToMutableMap();
  auto ls = labels::Labels::FromMap(meta);
  auto proc = relabel::NewProcessor();
  // Process rewrites ls in place, so the checks below read the labels after both rules have run.
  ASSERT_TRUE(proc->Process(ls, j.process_options.relabel_configs));
  EXPECT_EQ(ls.Get("app"), "$1");
  EXPECT_EQ(ls.Get("owner_io_team"), "${2}x");
}

TEST_F(GeneratorTest, SharedJobsAndSharedAddresses) {
  // Pods sharing a job annotation share the job; host-network pods sharing an IP and port give one target.
  AddPod(MakePod("shop", "a", "10.0.0.1", {}, {{"prometheus.io/scrape", "true"}, {"prometheus.io/job", "j"}},
                 {{"app", {{"http", 8080}}}}));
  AddPod(MakePod("shop", "b", "10.0.0.2", {},
                 {{"prometheus.io/scrape", "true"}, {"prometheus.io/job", "j"}, {"prometheus.io/path", "/b"}},
                 {{"app", {{"http", 8080}}}}));
  AddPod(MakePod("shop", "c", "10.0.0.2", {},
                 {{"prometheus.io/scrape", "true"}, {"prometheus.io/job", "j"}, {"prometheus.io/path", "/b"}},
                 {{"app", {{"http", 8080}}}}));
  auto r = Generator()->GenerateJobs(snaps_);
  EXPECT_EQ(Summarise(r), (Summary{{"j", {"10.0.0.1:8080", "10.0.0.2:8080"}}}));
  EXPECT_EQ(r.scrape_jobs[0].options.path, "/metrics");  // from the first pod visited
}

// The same options are passed again with one more field filled in, so each call gets past one
// check and meets the next. The expected messages therefore also fix the order of the checks:
// prefix, configuration, logger.
TEST_F(GeneratorTest, OptionsValidation) {
  GeneratorOptions o;
  EXPECT_EQ(JobGenerator::New(o).error().Message(), "requires annotationsPrefix if config not provided");
  o.annotations_prefix = "p/";
  EXPECT_EQ(JobGenerator::New(o).error().Message(), "requires kubernetesConfig if config not provided");
  o.kubernetes_config = config::KubernetesDiscoveryConfiguration{};
  EXPECT_EQ(JobGenerator::New(o).error().Message(), "requires logger");
}

// Both entries for the resource pod end up in one map from meta label to final label. Characters
// not allowed in label names become underscores on both sides: tier-x gives
// __meta_kubernetes_pod_label_tier_x and tier_x.
TEST(LabelsToKeepTest, FromMetadataConfig) {
  config::KubernetesDiscoveryConfiguration kc;
  kc.metadata_config.push_back({.resource = "pod", .annotations_to_keep = {"a.b/c"}, .labels_to_keep = {"app"}});
  kc.metadata_config.push_back({.resource = "pod", .annotations_to_keep = {}, .labels_to_keep = {"tier-x"}});
  const std::map<std::string, std::string> want = {{"__meta_kubernetes_pod_annotation_a_b_c", "a_b_c"},
                                                   {"__meta_kubernetes_pod_label_app", "app"},
                                                   {"__meta_kubernetes_pod_label_tier_x", "tier_x"}};
  EXPECT_EQ(GetLabelsToKeepFromConfig(kc), want);
}

}  // namespace
}  // namespace quorv::discovery::kubernetes::jobgenerator
