/*
 * Builds the scrape jobs of one pass from snapshots of endpoint slices, services, pods and service
 * monitors. GenerateJobs first matches slice candidates against the service monitor
 * configurations, then visits the pods in key order and applies monitors and annotations as the
 * matching strategy says. The stages share the scratch label view, the job map and the set of
 * resolved endpoints in State; endpoints claimed earlier are skipped by the pod stages. Because
 * that state is reused, a generator must run one pass at a time. MarshalJSON writes a finished
 * result as JSON text.
 */
#include "discovery/kubernetes/jobgenerator/generator.h"

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "base/labels/sanitize.h"
#include "core/config/writer.h"

namespace quorv::discovery::kubernetes::jobgenerator {

namespace {

// Stands in when no recorder is given, so GenerateJobs can report without testing for null.
class NoOpGeneratorMetricsRecorder final : public GeneratorMetricsRecorder {
 public:
  void UpdateConflictingJobConfigurationsError(double) override {}
};

// The identity of one scrape endpoint: the first source that produces it in a pass claims it.
struct ResolvedEndpointKey {
  // The bare address, without port or brackets, so that the same host compares equal whichever
  // stage found it.
  std::string addr;
  std::string path;
  std::string scheme;
  // MakeKey leaves this empty, so at present it does not tell two endpoints apart.
  std::string prefix;
  uint32_t port = 0;

  // Compares all five fields. The hash below has to use the same ones, or equal keys could land
  // apart in the set.
  bool operator==(const ResolvedEndpointKey&) const = default;
  template <class H>
  friend H AbslHashValue(H h, const ResolvedEndpointKey& k) {
    return H::combine(std::move(h), k.addr, k.path, k.scheme, k.prefix, k.port);
  }
  std::string String() const { return fmt::format("{}://{}:{}{}{}", scheme, addr, port, prefix, path); }
};

// Fills in the defaults before keys are compared: an empty path and scheme give the same key as
// "/metrics" and "http". Without this, an annotated pod that leaves both out would not be
// recognised as one a service monitor had already claimed.
ResolvedEndpointKey MakeKey(std::string_view addr, std::string_view path, std::string_view scheme, uint32_t port) {
  return ResolvedEndpointKey{
      .addr = std::string(addr),
      .path = path.empty() ? std::string("/metrics") : std::string(path),
      .scheme = scheme.empty() ? std::string("http") : std::string(scheme),
      .prefix = std::string(),
      .port = port,
  };
}

using ResolvedEndpointSet = absl::flat_hash_map<ResolvedEndpointKey, TargetSourceType>;
using JobMap = std::map<std::string, Job>;
using IgnoredMap = std::map<std::string, std::vector<std::string>>;

std::string HostPort(std::string_view host, uint32_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::string Sanitize(std::string_view s) { return labels::SanitizeLabelName(s); }

// One candidate of the endpoint-slice stage: an address joined with its pod, and the ports it may be scraped on.
struct PossibleEndpointTarget {
  // The pointers here and below lead into the pass's snapshots, so a candidate must not outlive
  // them. Service, pod and container port may be null; address_meta is set for every candidate.
  const service::DeployedService* service = nullptr;
  const endpoints::AddressMetadata* address_meta = nullptr;
  const pods::DeployedPod* pod = nullptr;
  const pods::DeployedContainerPort* container_port = nullptr;
  // Holds more than one entry when several slice ports share the container port's number, and none
  // when the slice does not list that port.
  std::vector<const endpoints::PortMetadata*> endpoint_port;
};

// A labelmap rule copying one kept pod label or annotation, compiled once.
struct KeepRule {
  // The label a target must carry for the rule to be added to its job.
  std::string meta_label;
  relabel::Config rule;
};

}  // namespace

// Everything a generator keeps: settings fixed by New, what the last pass ignored, and the working
// data of the current pass.
struct JobGenerator::State {
  relabel::RegexCache* regex_cache = nullptr;
  // Set only when the caller passes no cache; regex_cache then points at this one.
  std::unique_ptr<relabel::RegexCache> own_regex_cache;
  instrument::Options instrument_opts;
  config::PodMatchingStrategy pod_matching_strategy;
  std::string annotations_prefix;
  bool annotations_restricted_mode = false;
  env::EnvVarLoaderFn var_loader_fn;
  std::vector<config::JobConfiguration> static_job_configurations;
  std::map<std::string, std::string> labels_to_keep;
  std::vector<KeepRule> keep_rules;
  std::vector<matching::StaticJob> static_jobs;
  std::shared_ptr<matching::Matcher> matcher;
  bool allow_skip_pod_info = true;
  common::CredentialSources credential_sources;
  log::Logger logger;
  std::shared_ptr<GeneratorMetricsRecorder> metrics_recorder;
  // Scratch view used by all stages. Each candidate resets it and appends its label maps before
  // matching, and a target takes a clone, so later resets do not change targets already added.
  maps::View<std::string> meta_labels;
  // Kept from one pass to the next, so that an unchanged set of ignored fields is not warned about
  // again.
  IgnoredMap last_pod_ignored_fields;
  IgnoredMap last_sm_ignored_fields;

  // Per pass.
  std::optional<servicemonitor::ConfigIndex> config_index;  // over the pass's endpoint configurations
  std::vector<uint32_t> picked;                             // the configurations a candidate may match
  // Ordered by name, which gives the resulting jobs a stable order.
  JobMap jobs;
  ResolvedEndpointSet resolved;
  // For each job, which kept-label rules it carries already.
  absl::flat_hash_map<std::string, std::vector<bool>> job_keep_rules;

  void AddJobTarget(TargetSourceType source, const std::string& job_name, const maps::View<std::string>& view,
                    uint32_t port, std::string instance, std::string ns, std::string addr, const Config& cfg,
                    const JobOptions& job_opts) {
    // The first target of a name creates the job and fixes its options and configuration rule.
    // Later calls with the same name add just a target, and their job_opts and cfg are not used.
    auto it = jobs.find(job_name);
    if (it == jobs.end()) {
      std::vector<Target> targets;
      targets.reserve(kInitScrapeTargetsCapacity);
      it = jobs.emplace(job_name, NewJob(NewJobOpts{.name = job_name,
                                                    .targets = std::move(targets),
                                                    .opts = job_opts,
                                                    .proc_opts = {},
                                                    .config_rule = cfg}))
               .first;
    }
    Job& job = it->second;
    job.targets.push_back(Target{
        .port = port,
        .address = std::move(addr),
        .namespace_name = std::move(ns),
        .instance_name = std::move(instance),
        .meta_labels = view.Clone(),
        .source_type = source,
    });
    job.process_options.debug_log = true;
  }

  void AddPodJobTarget(const std::string& job_name, TargetSourceType source, const maps::View<std::string>& view,
                       uint32_t port, const JobOptions& job_opts, const pods::DeployedPod& pod, const Config& cfg) {
    // Has to come first: it makes sure the job exists before its relabel rules are extended below.
    AddJobTarget(source, job_name, view, port, pod.InstanceNamespacedName(), pod.Namespace(),
                 HostPort(pod.PodIP(), port), cfg, job_opts);
    if (keep_rules.empty()) return;
    // The kept labels' rules are idempotent, so a job carries each once however many targets add it.
    auto& added = job_keep_rules[job_name];
    // Sizes the flags of a job seen for the first time; for a known job the size already fits and
    // the flags stay as they are.
    added.resize(keep_rules.size(), false);
    Job& job = jobs[job_name];
    for (size_t i = 0; i < keep_rules.size(); ++i) {
      // A rule is added once a target with its label turns up. If the first pod lacks the label
      // "team" and the second has it, the job gets the rule with the second, and a third pod adds
      // nothing.
      if (added[i] || !view.Get(keep_rules[i].meta_label)) continue;
      added[i] = true;
      job.process_options.relabel_configs.push_back(keep_rules[i].rule);
    }
  }

  // --- Endpoint slices ---

  std::vector<PossibleEndpointTarget> BuildAllPossibleEndpointTargets(const GeneratorSnapshots& s) {
    // Joins slices with services and pods. An address whose pod is known yields one candidate per
    // declared container port, plus one for each slice port whose name no container port took. An
    // address without a known pod yields one per slice port, if that is allowed.
    std::vector<PossibleEndpointTarget> out;
    std::vector<std::string> keys;
    keys.reserve(s.endpoint_slices_snapshot.size());
    for (const auto& [k, v] : s.endpoint_slices_snapshot) keys.push_back(k);
    // Sorted so that candidates, and with them the order of a job's targets, do not depend on the
    // iteration order of the snapshot.
    std::sort(keys.begin(), keys.end());
    std::vector<std::string_view> taken;
    for (const auto& key : keys) {
      const auto& slice = s.endpoint_slices_snapshot.at(key);
      if (!slice) continue;
      const std::string svc_key = slice->ServiceName().String();
      const service::DeployedService* svc = nullptr;
      // A slice whose service is unknown is still used: its candidates have a null service and
      // carry no service labels.
      if (auto it = s.services_snapshot.find(svc_key); it != s.services_snapshot.end() && it->second) {
        svc = it->second.get();
      } else {
        logger.Debug("no k8s service object available for endpoint/endpointslice",
                     {log::String("serviceName", svc_key)});
      }
      for (const auto& addr : slice->Addresses()) {
        const pods::DeployedPod* pod = nullptr;
        // The pod is looked up as "namespace/name". An address without a reference, or one whose
        // pod is not in the snapshot, goes on without a pod.
        if (addr.target_ref) {
          auto it = s.pods_snapshot.find(addr.target_ref->namespace_name + "/" + addr.target_ref->name);
          if (it != s.pods_snapshot.end() && it->second) pod = it->second.get();
        }
        const auto& ports = addr.Ports();
        if (pod) {
          // Names of the slice ports already joined to a container port of this address. They are
          // views into the slice, which outlives the loop.
          taken.clear();
          for (const auto& c : pod->Containers()) {
            for (const auto& cp : c.Ports()) {
              PossibleEndpointTarget t{.service = svc, .address_meta = &addr, .pod = pod, .container_port = &cp};
              for (const auto& p : ports) {
                // With container ports 8080 and 9090 and slice ports "http" 8080 and "admin" 7070,
                // the first candidate gets "http", the second gets no slice port, and "admin"
                // becomes a third candidate below without a container port.
                if (static_cast<uint32_t>(p.number) == cp.ContainerPort()) {
                  t.endpoint_port.push_back(&p);
                  taken.push_back(p.name);
                }
              }
              // Added even when no slice port fits, since a configuration that selects by
              // container port can still match it.
              out.push_back(std::move(t));
            }
          }
          for (const auto& p : ports) {
            if (std::find(taken.begin(), taken.end(), std::string_view(p.name)) != taken.end()) continue;
            out.push_back(PossibleEndpointTarget{
                .service = svc, .address_meta = &addr, .pod = pod, .container_port = nullptr, .endpoint_port = {&p}});
          }
        } else if (allow_skip_pod_info) {
          // No pod here, so the address from the slice itself will be scraped.
          for (const auto& p : ports) {
            out.push_back(PossibleEndpointTarget{.service = svc,
                                                 .address_meta = &addr,
                                                 .pod = nullptr,
                                                 .container_port = nullptr,
                                                 .endpoint_port = {&p}});
          }
        }
      }
    }
    return out;
  }

  void MetaLabelsWithEndpointPort(const PossibleEndpointTarget& t, const endpoints::PortMetadata* port) {
    // Drops the previous candidate's labels, which would otherwise leak into this match.
    meta_labels.Reset();
    if (t.container_port) {
      // The container port's own map is taken in place of the pod's, and the pod's serves when the
      // port is not declared by a container. Service and address labels are appended after it.
      meta_labels.Append(t.container_port->MetaLabels());
    } else if (t.pod) {
      meta_labels.Append(t.pod->MetaLabels());
    }
    if (t.service) meta_labels.Append(t.service->MetaLabels());
    if (port) {
      // The lookup can return null, in which case the candidate has no address labels.
      if (const auto* m = t.address_meta->MetaLabelsForPort(port->number, port->name, port->protocol)) {
        meta_labels.Append(*m);
      }
    }
  }

  servicemonitor::MatchStatus PerformEndpointMatch(const PossibleEndpointTarget& t, uint32_t port,
                                                   const servicemonitor::EndpointConfiguration& cfg) {
    // Relies on the caller having filled meta_labels and passed them to PrepareCandidate for this
    // same candidate and port.
    const auto status = matcher->MatchPrepared(cfg, meta_labels);
    if (status != servicemonitor::MatchStatus::kSuccessfulMatch) return status;
    const auto& o = cfg.JobConfig().options;
    JobOptions job_opts;
    // An empty scheme or path in the configuration counts as not set, so the job gets "http" and
    // "/metrics".
    job_opts.scheme = o.scheme && !o.scheme->empty() ? *o.scheme : "http";
    job_opts.path = o.metrics_path && !o.metrics_path->empty() ? *o.metrics_path : "/metrics";
    const Config rule{.generated = cfg.SharedJobConfig()};
    std::string key_addr;
    if (t.pod) {
      // A pod without an address yet has nothing to scrape: ":port" would reach the collector's own host.
      if (t.pod->PodIP().empty()) return servicemonitor::MatchStatus::kNoMatch;
      AddPodJobTarget(cfg.Name(), TargetSourceType::kServiceMonitorEndpoint, meta_labels, port, job_opts, *t.pod, rule);
      key_addr = t.pod->PodIP();
    } else if (t.service) {
      // The same rule as for a pod without an address, applied to the slice's address.
      if (t.address_meta->address.empty()) return servicemonitor::MatchStatus::kNoMatch;
      std::string hp = HostPort(t.address_meta->address, port);
      // Without a pod there is no instance name, so host and port serve as both the instance and
      // the address.
      AddJobTarget(TargetSourceType::kServiceMonitorEndpoint, cfg.Name(), meta_labels, port, hp,
                   t.service->K8sService().metadata.namespace_name, hp, rule, job_opts);
      key_addr = t.address_meta->address;
    } else {
      return servicemonitor::MatchStatus::kNoMatch;
    }
    // Records the endpoint for the pod stages. Whether it was new is not looked at, so within this
    // stage several configurations can each have a target for one endpoint, and the first entry is
    // kept.
    resolved.try_emplace(MakeKey(key_addr, job_opts.path, job_opts.scheme, port),
                         TargetSourceType::kServiceMonitorEndpoint);
    return servicemonitor::MatchStatus::kSuccessfulMatch;
  }

  // Every configuration against every candidate. A configuration tries a candidate's endpoint ports in order and
  // stops at the first that it matches or rejects outright; the ports are walked in the outer loop so that each
  // candidate's label set is built once per port for all configurations.
  void ProcessEndpointsAndGenerateJobs(const GeneratorSnapshots& s,
                                       const std::vector<servicemonitor::EndpointConfiguration>& configs) {
    if (configs.empty()) return;
    const auto candidates = BuildAllPossibleEndpointTargets(s);
    // Worked out once, so that container ports absent from the slice cost no label building when
    // no configuration could match them.
    const bool has_container_port_configs = std::any_of(configs.begin(), configs.end(), [](const auto& c) {
      return c.GetPortMatchingType() == servicemonitor::PortMatchingType::kContainerPort;
    });
    std::vector<bool> active;
    for (const auto& t : candidates) {
      if (t.endpoint_port.empty()) {
        if (!t.container_port) continue;
        if (!has_container_port_configs) continue;
        // No slice port is given, so the address labels are left out of this candidate.
        MetaLabelsWithEndpointPort(t, nullptr);
        matcher->PrepareCandidate(meta_labels);
        config_index->Candidates(meta_labels, picked);
        for (const uint32_t i : picked) {
          const auto& cfg = configs[i];
          if (cfg.GetPortMatchingType() != servicemonitor::PortMatchingType::kContainerPort) continue;
          (void)PerformEndpointMatch(t, t.container_port->ContainerPort(), cfg);
        }
        continue;
      }
      // A configuration that the index leaves out rejects the candidate on every port alike (the label it needs is
      // the service's), so it is done with the candidate at once, as after an outright rejection.
      active.assign(configs.size(), false);
      size_t remaining = 0;
      for (size_t n = 0; n < t.endpoint_port.size(); ++n) {
        const auto* p = t.endpoint_port[n];
        MetaLabelsWithEndpointPort(t, p);
        matcher->PrepareCandidate(meta_labels);
        // The index is asked on the first port alone, and its answer serves for the remaining
        // ports. active has one flag per configuration, and remaining counts the flags still set.
        if (n == 0) {
          config_index->Candidates(meta_labels, picked);
          for (const uint32_t i : picked) active[i] = true;
          remaining = picked.size();
        }
        for (const uint32_t i : picked) {
          if (!active[i]) continue;
          const auto st = PerformEndpointMatch(t, static_cast<uint32_t>(p->number), configs[i]);
          // A match by selector alone means that the port was the wrong one, so the next is tried.
          // With slice ports "http" and "metrics" and a configuration for "metrics", the first try
          // leaves it active, the second matches and clears it. Another status ends it for this
          // candidate, so a success adds one target and not one per port.
          if (st != servicemonitor::MatchStatus::kOnlySelectorMatch) {
            active[i] = false;
            --remaining;
          }
        }
        // No configuration is left, so label sets for the remaining ports need not be built.
        if (remaining == 0) break;
      }
    }
  }

  // --- Pods ---

  size_t ProcessServiceMonitorJobs(const pods::DeployedPod& pod,
                                   const std::vector<servicemonitor::EndpointConfiguration>& configs) {
    // Counts targets newly claimed for this pod, which the matching strategy uses to decide
    // whether annotations are tried. An endpoint that an earlier stage resolved is not counted.
    size_t added = 0;
    if (configs.empty() || pod.PodIP().empty()) return 0;
    // The configurations the index leaves out only reject; with debug logging every one is tried, so that those
    // that the selector alone accepts are reported.
    const bool debug = logger.Enabled(log::Level::kDebug);
    for (const auto& c : pod.Containers()) {
      for (const auto& cp : c.Ports()) {
        meta_labels.Reset();
        meta_labels.Append(cp.MetaLabels());
        matcher->PrepareCandidate(meta_labels);
        if (debug) {
          picked.resize(configs.size());
          // Fills picked with 0, 1, 2 and so on, so the loop below visits all configurations as if
          // the index had returned them.
          std::iota(picked.begin(), picked.end(), 0u);
        } else {
          config_index->Candidates(meta_labels, picked);
        }
        for (const uint32_t i : picked) {
          const auto& cfg = configs[i];
          const auto st = matcher->MatchPrepared(cfg, meta_labels);
          if (st == servicemonitor::MatchStatus::kSuccessfulMatch) {
            const auto& o = cfg.JobConfig().options;
            JobOptions job_opts;
            job_opts.scheme = o.scheme && !o.scheme->empty() ? *o.scheme : "http";
            job_opts.path = o.metrics_path && !o.metrics_path->empty() ? *o.metrics_path : "/metrics";
            // Claiming and testing are one step here: when the key is already present, nothing is
            // inserted and the target is skipped. Two configurations for the same port with the
            // same path and scheme therefore give one target, and with different paths two.
            const bool fresh =
                resolved
                    .try_emplace(MakeKey(pod.PodIP(), job_opts.path, job_opts.scheme, cp.ContainerPort()),
                                 TargetSourceType::kServiceMonitorPod)
                    .second;
            if (!fresh) continue;
            AddPodJobTarget(cfg.Name(), TargetSourceType::kServiceMonitorPod, meta_labels, cp.ContainerPort(), job_opts,
                            pod, Config{.generated = cfg.SharedJobConfig()});
            ++added;
          } else if (st == servicemonitor::MatchStatus::kOnlySelectorMatch && logger.Enabled(log::Level::kDebug)) {
            const std::string meta = MetaLabelsJSON(cp.MetaLabels());
            logger.Debug(
                "service monitor does not match target despite matching via the selector, ports may be "
                "misconfigured",
                {log::String("serviceMonitor", cfg.Name()), log::String("target", cfg.Name()),
                 log::JSON("metaLabels", meta)});
          }
        }
      }
    }
    return added;
  }

  // A null map gives "{}". The callback returns true to keep the walk going over the remaining
  // labels.
  static std::string MetaLabelsJSON(const common::MetaLabels& m) {
    nlohmann::json j = nlohmann::json::object();
    if (m) {
      m->Range([&](std::string_view k, const std::string& v) {
        j[std::string(k)] = v;
        return true;
      });
    }
    return j.dump();
  }

  // Takes the target's labels from meta_labels, so the caller must have filled them for this port.
  // Returns false when the endpoint is already claimed; callers add the result to their count as 0
  // or 1.
  bool AddAnnotationBasedPodJobTarget(const std::string& job_name, uint32_t port, const JobOptions& job_opts,
                                      const pods::DeployedPod& pod, const Config& cfg) {
    auto key = MakeKey(pod.PodIP(), job_opts.path, job_opts.scheme, port);
    if (auto it = resolved.find(key); it != resolved.end()) {
      logger.Debug("skipping potentially duplicate pod job target during annotation-based discovery",
                   {log::String("matchedBy", String(it->second)), log::String("jobName", job_name),
                    log::String("endpoint", key.String()), log::String("pod", pod.InstanceNamespacedName())});
      return false;
    }
    // The key is moved only here, after the log entry above can no longer need it.
    resolved.emplace(std::move(key), TargetSourceType::kAnnotated);
    AddPodJobTarget(job_name, TargetSourceType::kAnnotated, meta_labels, port, job_opts, pod, cfg);
    return true;
  }

  struct AnnotationResult {
    // Targets added for the pod; 0 lets the later attempts, and with one strategy the service
    // monitors, have their turn.
    size_t added = 0;
    std::vector<std::string> ignored;
  };

  Result<AnnotationResult> ProcessAnnotationJobs(const pods::DeployedPod& pod) {
    AnnotationResult r;
    const auto& a = pod.Annotations();
    // Without a job annotation the pod gets a job of its own, named after its instance.
    const std::string job_name = a.Job().value_or(pod.InstanceNamespacedName());
    JobOptions opts;
    opts.path = a.Path();
    opts.scheme = a.Scheme();
    auto params = a.URLParams();
    // All annotations are parsed before the first target is added, so a malformed one fails the
    // pod as a whole and does not leave part of its targets behind.
    if (!params) return Fail(params.error());
    opts.params = std::move(*params);
    auto so = a.ScrapeOptions();
    if (!so) return Fail(so.error());
    if (so->scrape_interval) opts.scrape_interval = *so->scrape_interval;
    if (so->scrape_timeout) opts.scrape_timeout = *so->scrape_timeout;
    opts.scrape_classic_histograms = so->scrape_classic_histograms;
    auto http = a.HTTPClientConfig(annotations_restricted_mode, credential_sources);
    if (!http) return Fail(http.error());
    if (http->applied) opts.http_client_config = std::move(http->config);
    auto scrape = a.Scrape();
    if (!scrape) return Fail(scrape.error());
    // A result around an optional list: an unset list means that no ports annotation restricts the
    // pod, which is not the same as an empty one.
    auto ports = a.Ports();
    if (!ports) return Fail(ports.error());
    // A pod without an address yet has nothing to scrape: ":port" would reach the collector's own host.
    if (pod.PodIP().empty()) return r;

    auto generated = [](const matching::StaticJob* j) { return Config{.generated = j->SharedJobConfig()}; };

    // Declared ports.
    for (const auto& c : pod.Containers()) {
      for (const auto& cp : c.Ports()) {
        const uint32_t port = cp.ContainerPort();
        // With annotated ports 8080 and 7070 and declared ports 8080 and 9090, just 8080 passes.
        // Port 7070 is not declared, so it has its turn in the next stage, and only if nothing was
        // added here.
        if (*ports && std::find((*ports)->begin(), (*ports)->end(), port) == (*ports)->end()) continue;
        meta_labels.Reset();
        meta_labels.Append(cp.MetaLabels());
        // Static jobs are tried whether or not the scrape annotation is set. Path and scheme come
        // from the annotations for all of them, so when several match one port, the first takes
        // the endpoint and the others find it claimed.
        const auto matched = matcher->MatchAgainstStaticJobs(static_jobs, meta_labels);
        for (const auto* j : matched)
          r.added += AddAnnotationBasedPodJobTarget(j->Name(), port, opts, pod, generated(j));
        // The pod's own job is used only where no static job matched the port, even if that job's
        // target was then skipped as a duplicate.
        if (matched.empty() && *scrape) {
          r.added +=
              AddAnnotationBasedPodJobTarget(job_name, port, opts, pod, Config{.rationale = "scrape annotation"});
        }
      }
    }
    // Annotated ports.
    if (r.added == 0 && *scrape && *ports) {
      // Reached when no declared port gave a target, for example because the pod declares none.
      // Container labels are matched here, as there is no container port to take labels from.
      for (const auto& c : pod.Containers()) {
        meta_labels.Reset();
        meta_labels.Append(c.MetaLabels());
        const auto matched = matcher->MatchAgainstStaticJobs(static_jobs, meta_labels);
        for (const auto* j : matched) {
          // Two containers matching the same static job with port 9100 give one target: both share
          // the pod's address, so the second finds the key claimed.
          for (uint32_t port : **ports)
            r.added += AddAnnotationBasedPodJobTarget(j->Name(), port, opts, pod, generated(j));
        }
      }
      if (r.added == 0) {
        // No container matched a static job with a free endpoint, so the annotated ports go into
        // the pod's own job, with the pod's labels.
        for (uint32_t port : **ports) {
          meta_labels.Reset();
          meta_labels.Append(pod.MetaLabels());
          r.added += AddAnnotationBasedPodJobTarget(job_name, port, opts, pod, Config{.rationale = "port annotation"});
        }
      }
    }
    // Static jobs that name their port.
    if (r.added == 0) {
      // Last attempt, and one that does not need the scrape annotation: the static job itself says
      // which port to use.
      for (const auto& c : pod.Containers()) {
        meta_labels.Reset();
        meta_labels.Append(c.MetaLabels());
        for (const auto* j : matcher->MatchAgainstStaticJobs(static_jobs, meta_labels)) {
          const auto& port = j->JobConfig().options.port;
          if (!port) continue;
          r.added += AddAnnotationBasedPodJobTarget(j->Name(), static_cast<uint32_t>(*port), opts, pod, generated(j));
        }
      }
    }
    // Set at the end, so a pod that returned early for lack of an address reports no ignored
    // fields.
    r.ignored = std::move(http->ignored);
    return r;
  }

  AnnotationResult ProcessAnnotationJobsAndLogError(const pods::DeployedPod& pod) {
    auto r = ProcessAnnotationJobs(pod);
    if (!r) {
      logger.Error("pod annotation parse error",
                   {log::String("instance", pod.InstanceNamespacedName()), log::Err(r.error())});
      // A pod with malformed annotations counts as having added nothing, and the pass goes on with
      // the other sources and pods.
      return {};
    }
    return std::move(*r);
  }
};

Result<void> GeneratorOptions::Validate() const {
  // With a full configuration both values can be taken from it, so they are required only without
  // one.
  if (!config) {
    if (annotations_prefix.empty()) return Fail(errors::New("requires annotationsPrefix if config not provided"));
    if (!kubernetes_config) return Fail(errors::New("requires kubernetesConfig if config not provided"));
  }
  if (!logger) return Fail(errors::New("requires logger"));
  return {};
}

std::map<std::string, std::string> GetLabelsToKeepFromConfig(const config::KubernetesDiscoveryConfiguration& c) {
  // Maps the meta label to the label it is copied to: a kept pod label "team" gives
  // "__meta_kubernetes_pod_label_team" with "team". A name listed in several metadata entries
  // appears once.
  std::map<std::string, std::string> out;
  for (const auto& m : c.metadata_config) {
    for (const auto& a : m.annotations_to_keep) {
      const std::string s = Sanitize(a);
      out["__meta_kubernetes_pod_annotation_" + s] = s;
    }
    for (const auto& l : m.labels_to_keep) {
      const std::string s = Sanitize(l);
      out["__meta_kubernetes_pod_label_" + s] = s;
    }
  }
  return out;
}

JobGenerator::JobGenerator(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because destroying the unique_ptr needs State to be a complete type.
JobGenerator::~JobGenerator() = default;

const std::vector<config::JobConfiguration>& JobGenerator::StaticJobConfigurations() const {
  return state_->static_job_configurations;
}

Result<std::unique_ptr<JobGenerator>> JobGenerator::New(GeneratorOptions opts) {
  // Has to pass before the options are read, since the logger is dereferenced further down without
  // another test.
  if (auto ok = opts.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  auto s = std::make_unique<State>();
  s->instrument_opts = opts.instrument_opts.value_or(instrument::Options());
  s->regex_cache = opts.relabel_regex_cache;
  if (!s->regex_cache) {
    s->own_regex_cache = relabel::NewRegexCache();
    s->regex_cache = s->own_regex_cache.get();
  }
  s->matcher = opts.matcher ? opts.matcher : matching::NewMatcher();
  s->var_loader_fn = opts.var_loader_fn;
  if (!s->var_loader_fn) {
    s->var_loader_fn = [](std::string_view name) {
      // The name is copied into a string because getenv needs a terminated one. A variable that is
      // not set reads as empty text.
      const char* v = std::getenv(std::string(name).c_str());
      return v ? std::string(v) : std::string();
    };
  }
  s->metrics_recorder =
      opts.metrics_recorder ? opts.metrics_recorder : std::make_shared<NoOpGeneratorMetricsRecorder>();
  s->allow_skip_pod_info = opts.allow_skip_pod_info.value_or(true);
  s->pod_matching_strategy = opts.pod_matching_strategy;
  s->annotations_restricted_mode = opts.annotations_restricted_mode;
  s->static_job_configurations = std::move(opts.static_job_configurations);
  s->logger = *opts.logger;

  // Built from the list now held in the state, because the one in opts has been moved from.
  auto static_jobs = matching::BuildFromConfig(s->static_job_configurations, s->regex_cache);
  if (!static_jobs) return Fail(errors::Propagate(static_jobs.error()));
  s->static_jobs = std::move(*static_jobs);

  s->annotations_prefix = std::move(opts.annotations_prefix);
  if (opts.config) {
    // A prefix given as an option wins over the one in the configuration, and the default applies
    // when both are empty. Kubernetes settings follow the same order of option before
    // configuration.
    if (s->annotations_prefix.empty()) s->annotations_prefix = opts.config->kubernetes.processor.annotations_prefix;
    if (!opts.kubernetes_config) opts.kubernetes_config = opts.config->discovery.kubernetes;
  }
  if (s->annotations_prefix.empty()) s->annotations_prefix = std::string(pods::kDefaultAnnotationsPrefix);
  // Holds a value at this point: either Validate required it or it was filled from the
  // configuration above.
  const auto& kc = *opts.kubernetes_config;
  s->credential_sources = common::CredentialSources(kc.allowed_credential_sources);
  s->labels_to_keep = GetLabelsToKeepFromConfig(kc);
  for (const auto& [meta, label] : s->labels_to_keep) {
    labels::Configuration c;
    c.action = "labelmap";
    // The meta label is turned into a literal pattern and the target into a literal replacement,
    // so characters special to either are not interpreted.
    c.regex = common::LiteralRegex(meta);
    c.replacement = common::LiteralReplacement(label);
    auto rule = relabel::NewConfig(c, s->regex_cache);
    if (!rule) {
      // A rule that cannot be built costs just that one label; the generator is still created.
      s->logger.Warn("could not create relabel configs", {log::Err(rule.error()), log::String("job", "")});
      continue;
    }
    s->keep_rules.push_back(KeepRule{meta, std::move(*rule)});
  }
  if (!s->labels_to_keep.empty()) {
    nlohmann::json j(s->labels_to_keep);
    s->logger.Debug("metadataConfig", {log::JSON("labelsToKeep", j.dump())});
  }
  return std::unique_ptr<JobGenerator>(new JobGenerator(std::move(s)));
}

GenerateJobsResult JobGenerator::GenerateJobs(const GeneratorSnapshots& snapshots) {
  State& s = *state_;
  s.logger.Debug("generating jobs");
  std::vector<servicemonitor::EndpointConfiguration> configs;
  // Without service monitors the list stays empty, and pods can still be found through
  // annotations.
  if (snapshots.service_monitors) configs = snapshots.service_monitors->Configs();
  // Views into the names held by configs, which must not be changed while the set is in use.
  absl::flat_hash_set<std::string_view> names;
  names.reserve(configs.size());
  for (const auto& c : configs) names.insert(c.Name());

  GenerateJobsResult result;
  result.all_job_configurations.reserve(configs.size() + s.static_job_configurations.size());
  for (const auto& c : configs) result.all_job_configurations.push_back(c.JobConfig());
  double conflicts = 0;
  for (const auto& c : s.static_job_configurations) {
    // The service monitor's job keeps the name, and the static configuration is left out of
    // all_job_configurations.
    if (names.contains(c.name)) {
      s.logger.Error("skipping the static job configuration as it conflicts with a service monitor generated job",
                     {log::String("jobName", c.name)});
      ++conflicts;
      continue;
    }
    result.all_job_configurations.push_back(c);
  }
  // Reported on passes without conflicts too, so that the value returns to 0 once a conflict is
  // resolved.
  s.metrics_recorder->UpdateConflictingJobConfigurationsError(conflicts);

  // Starts the pass clean; claims kept from the last one would make the pod stages skip their
  // endpoints.
  s.jobs.clear();
  s.resolved.clear();
  s.job_keep_rules.clear();
  // The index returns positions in configs, so the vector must keep its order for the rest of the
  // pass.
  s.config_index.emplace(configs);

  // Runs before the pods, so that an endpoint reached through a slice is claimed here and not
  // added again from its pod.
  s.ProcessEndpointsAndGenerateJobs(snapshots, configs);

  IgnoredMap pod_ignored;
  std::vector<std::string> keys;
  keys.reserve(snapshots.pods_snapshot.size());
  for (const auto& [k, v] : snapshots.pods_snapshot) keys.push_back(k);
  // With a fixed order, the pod that first creates a shared job, and so sets its options, is the
  // same in each pass over equal snapshots.
  std::sort(keys.begin(), keys.end());
  const bool debug = s.logger.Enabled(log::Level::kDebug);
  for (const auto& key : keys) {
    const auto& pod = snapshots.pods_snapshot.at(key);
    if (!pod) continue;
    // Guards the two JSON texts, which are costly to build for each pod.
    if (debug) {
      s.logger.Debug("processing pod", {log::String("instance", pod->InstanceNamespacedName()),
                                        log::JSON("metaLabels", State::MetaLabelsJSON(pod->MetaLabels())),
                                        log::JSON("labels", State::MetaLabelsJSON(pod->Labels()))});
    }
    std::optional<State::AnnotationResult> ann;
    switch (s.pod_matching_strategy.value) {
      case config::PodMatchingStrategy::kAll:
        // Both sources run, with monitors first, so an endpoint found by both belongs to the
        // monitor.
        s.ProcessServiceMonitorJobs(*pod, configs);
        ann = s.ProcessAnnotationJobsAndLogError(*pod);
        break;
      case config::PodMatchingStrategy::kAnnotationsFirst:
        ann = s.ProcessAnnotationJobsAndLogError(*pod);
        // Monitors are the fallback here, also for a pod whose annotations could not be parsed.
        if (ann->added == 0) s.ProcessServiceMonitorJobs(*pod, configs);
        break;
      case config::PodMatchingStrategy::kServiceMonitorsFirst:
        // The count is also 0 when the slice stage had already claimed the pod's endpoints.
        // Annotations are then tried as well, and their own key check drops what is a duplicate.
        if (s.ProcessServiceMonitorJobs(*pod, configs) == 0) ann = s.ProcessAnnotationJobsAndLogError(*pod);
        break;
      case config::PodMatchingStrategy::kServiceMonitorsOnly: s.ProcessServiceMonitorJobs(*pod, configs); break;
      default: break;
    }
    // ann stays unset when the strategy did not look at annotations for this pod.
    if (ann && !ann->ignored.empty()) pod_ignored[pod->InstanceNamespacedName()] = std::move(ann->ignored);
  }

  IgnoredMap sm_ignored;
  for (const auto& c : configs) {
    if (!c.IgnoredFields().empty()) sm_ignored[c.Name()] = c.IgnoredFields();
  }
  // Warns only about a set that is not empty and differs from the last pass. The same ignored
  // field over ten passes gives one warning; if it disappears and comes back, it is warned about
  // again, because the empty set is stored below too.
  if ((!pod_ignored.empty() && pod_ignored != s.last_pod_ignored_fields) ||
      (!sm_ignored.empty() && sm_ignored != s.last_sm_ignored_fields)) {
    s.logger.Warn("Ignored restricted fields in scrape configurations",
                  {log::JSON("pods", nlohmann::json(pod_ignored).dump()),
                   log::JSON("serviceMonitors", nlohmann::json(sm_ignored).dump())});
  }
  s.last_pod_ignored_fields = std::move(pod_ignored);
  s.last_sm_ignored_fields = std::move(sm_ignored);

  result.scrape_jobs.reserve(s.jobs.size());
  // Moves the jobs out in name order; the map then holds emptied jobs and is cleared.
  for (auto& [name, job] : s.jobs) result.scrape_jobs.push_back(std::move(job));
  s.jobs.clear();
  return result;
}

namespace {

nlohmann::ordered_json HTTPClientConfigJSON(const scrape::HTTPClientConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // basic_auth is left out when not configured, unlike the other keys, which are written even when
  // empty.
  if (c.basic_auth) {
    j["basic_auth"] = {{"username", c.basic_auth->username},
                       {"password", std::string(c.basic_auth->password.Redacted())},
                       {"password_file", c.basic_auth->password_file}};
  }
  // Password and token go through Redacted(), so their plain values are not what is written here.
  j["bearer_token"] = std::string(c.bearer_token.Redacted());
  j["bearer_token_file"] = c.bearer_token_file;
  j["tls_config"] = {{"ca_file", c.tls_config.ca_file},
                     {"cert_file", c.tls_config.cert_file},
                     {"key_file", c.tls_config.key_file},
                     {"server_name", c.tls_config.server_name},
                     {"insecure_skip_verify", c.tls_config.insecure_skip_verify}};
  j["proxy_url"] = c.proxy.proxy_url;
  j["follow_redirects"] = c.follow_redirects;
  return j;
}

// Uses ordered_json, so the keys appear in the order they are assigned and the text stays
// comparable between runs.
nlohmann::ordered_json RuleJSON(const relabel::Config& r) {
  nlohmann::ordered_json j;
  j["source_labels"] = r.SourceLabels();
  j["separator"] = r.separator;
  j["regex"] = std::string(r.regex.String());
  j["modulus"] = r.modulus;
  j["target_label"] = r.target_label;
  j["replacement"] = r.replacement;
  j["action"] = std::string(relabel::ActionName(r.action));
  return j;
}

// An unset option becomes null, which keeps it apart from an explicit false.
template <class T>
nlohmann::ordered_json Opt(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

Result<std::string> GenerateJobsResult::MarshalJSON() const {
  // The JSON library reports failures by throwing, for instance when dump meets text that is not
  // valid UTF-8. The handler below turns that into an error result.
  try {
    nlohmann::ordered_json jobs = nlohmann::ordered_json::array();
    for (const auto& job : scrape_jobs) {
      nlohmann::ordered_json j;
      j["Name"] = job.name;
      nlohmann::ordered_json targets = nlohmann::ordered_json::array();
      for (const auto& t : job.targets) {
        auto tj = t.MarshalJSON();
        // One target that cannot be written fails the whole result, so the caller does not get a
        // shortened list.
        if (!tj) return Fail(tj.error());
        // The target writes itself as text, which is parsed back so that it is nested as an object
        // and not as a quoted string.
        targets.push_back(nlohmann::ordered_json::parse(*tj));
      }
      j["Targets"] = std::move(targets);
      const auto& o = job.options;
      nlohmann::ordered_json oj;
      oj["Path"] = o.path;
      oj["Params"] = o.params ? nlohmann::ordered_json(*o.params) : nlohmann::ordered_json(nullptr);
      oj["Scheme"] = o.scheme;
      oj["Prefix"] = o.prefix;
      oj["ScrapeInterval"] = o.scrape_interval.count();
      oj["ScrapeTimeout"] = o.scrape_timeout.count();
      oj["HonorLabels"] = Opt(o.honor_labels);
      oj["HonorTimestamps"] = Opt(o.honor_timestamps);
      oj["HTTPClientConfig"] =
          o.http_client_config ? HTTPClientConfigJSON(*o.http_client_config) : nlohmann::ordered_json(nullptr);
      oj["ScrapeClassicHistograms"] = Opt(o.scrape_classic_histograms);
      oj["EnableCompression"] = Opt(o.enable_compression);
      j["Options"] = std::move(oj);
      nlohmann::ordered_json pj;
      pj["DebugLog"] = job.process_options.debug_log;
      // Created as an empty array first, so that a job without rules shows [] and not null.
      pj["RelabelConfigs"] = nlohmann::ordered_json::array();
      for (const auto& r : job.process_options.relabel_configs) pj["RelabelConfigs"].push_back(RuleJSON(r));
      pj["MetricRelabelConfigs"] = nlohmann::ordered_json::array();
      for (const auto& r : job.process_options.metric_relabel_configs) {
        pj["MetricRelabelConfigs"].push_back(RuleJSON(r));
      }
      j["ProcessOptions"] = std::move(pj);
      // Starts as an empty object and gets just the parts that are set: a job from a service
      // monitor has Generated, one from a scrape annotation has Rationale.
      nlohmann::ordered_json cj = nlohmann::ordered_json::object();
      if (job.config_rule.generated) {
        cj["Generated"] = config::codec::Encode(*job.config_rule.generated, config::DumpStyle::kJSON);
      }
      if (job.config_rule.prom) cj["Prom"] = nlohmann::ordered_json{{"enabled", true}};
      if (!job.config_rule.rationale.empty()) cj["Rationale"] = job.config_rule.rationale;
      j["ConfigRule"] = std::move(cj);
      jobs.push_back(std::move(j));
    }
    nlohmann::ordered_json cfgs = nlohmann::ordered_json::array();
    for (const auto& c : all_job_configurations) cfgs.push_back(config::codec::Encode(c, config::DumpStyle::kJSON));
    nlohmann::ordered_json out;
    out["ScrapeJobs"] = std::move(jobs);
    out["AllJobConfigurations"] = std::move(cfgs);
    return out.dump();
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("cannot write jobs as JSON: {}", e.what()));
  }
}

}  // namespace quorv::discovery::kubernetes::jobgenerator
