/*
 * Collects changes to pods, services, endpoint slices and ServiceMonitors, and turns them into
 * scrape jobs for the scraper. The sink methods put each change in a queue and set a wake flag; a
 * single loop thread waits for the flag, lets a batching window pass and then runs one pass. A
 * pass drains the queues into the held objects, starts or stops conditional gatherers according to
 * the pods held, and generates and hands over the jobs. Instances come from New, which validates
 * and initializes them before Start may launch the thread. Close ends the waits and joins the
 * thread.
 */
#include "discovery/kubernetes/processor.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

#include "core/os/thread_name.h"
#include "discovery/kubernetes/common/common.h"
#include "discovery/kubernetes/resources/objects.h"

namespace quorv::discovery::kubernetes {
namespace {

// The pod's IP as the API reports it; empty when it has none yet.
std::string_view PodIP(const nlohmann::json& pod) {
  // The returned view points into the pod's own JSON string, so it is valid only while that object
  // lives unchanged. A missing or wrongly typed field gives an empty view instead of an exception.
  auto status = pod.find("status");
  if (status == pod.end() || !status->is_object()) return {};
  auto ip = status->find("podIP");
  if (ip == status->end() || !ip->is_string()) return {};
  return ip->get_ref<const std::string&>();
}

}  // namespace

// Passes the number the job generator reports on to a gauge. Each report replaces the previous
// value, so a later count of 0 clears the condition.
class Processor::MetricsRecorder final : public jobgenerator::GeneratorMetricsRecorder {
 public:
  explicit MetricsRecorder(instrument::scope::Gauge g) : gauge_(std::move(g)) {}
  void UpdateConflictingJobConfigurationsError(double count) override { gauge_.Update(count); }

 private:
  instrument::scope::Gauge gauge_;
};

// Stops at the first failure. Init dereferences the instrument options and the loop dereferences
// the scraper without checking again, so this must pass before either runs.
Result<void> ProcessorOptions::Validate() const {
  if (!scraper) return Fail(errors::New("scraper is required"));
  if (!instrument_options) return Fail(errors::New("instrument options is required"));
  if (!extended_options) return Fail(errors::New("extended instrument options are required"));
  if (!relabel_regex_cache) return Fail(errors::New("relabel regex cache is required"));
  if (!env_var_loader_fn) return Fail(errors::New("env var loader fn is required"));
  if (auto ok = pod_matching_strategy.Validate(); !ok) return ok;
  if (kubernetes_config.service_monitors_enabled && !kube_secrets_reader) {
    return Fail(errors::New("kube secrets reader is required when ServiceMonitors are enabled"));
  }
  for (const auto& m : kubernetes_config.metadata_config) {
    if (auto ok = m.Validate(); !ok) return ok;
  }
  return {};
}

Result<PodLabelSelector> PodLabelSelector::Parse(std::string_view text) {
  auto reqs = config::ParseLabelSelector(text);
  if (!reqs) return Fail(reqs.error());
  PodLabelSelector s;
  s.requirements_ = std::move(*reqs);
  return s;
}

// The requirements are joined by "and": the first one that fails decides. A selector without
// requirements matches every label map, including an empty one.
bool PodLabelSelector::Matches(const std::map<std::string, std::string>& labels) const {
  using Op = config::LabelRequirement::Operator;
  for (const auto& r : requirements_) {
    auto it = labels.find(r.key);
    const bool has = it != labels.end();
    // False when the label is missing, which makes kNotEquals and kNotIn true for it: "env!=prod"
    // matches a pod that has no env label.
    auto listed = [&] { return has && std::find(r.values.begin(), r.values.end(), it->second) != r.values.end(); };
    // Fills out[0] with the label's number and out[1] with the requirement's, so out needs room
    // for two. The label must be an integer to its last character: "10" passes a greater-than 5
    // check, while "10m" or a missing label gives false for both comparisons.
    auto number = [&](int64_t* out) {
      if (!has || r.values.empty()) return false;
      int64_t a = 0, b = 0;
      auto [p1, e1] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), a);
      auto [p2, e2] = std::from_chars(r.values[0].data(), r.values[0].data() + r.values[0].size(), b);
      if (e1 != std::errc() || e2 != std::errc() || p1 != it->second.data() + it->second.size()) return false;
      out[0] = a;
      out[1] = b;
      return true;
    };
    bool ok = false;
    int64_t nums[2];
    switch (r.op) {
      case Op::kEquals:
      case Op::kDoubleEquals:
      case Op::kIn: ok = listed(); break;
      case Op::kNotEquals:
      case Op::kNotIn: ok = !listed(); break;
      case Op::kExists: ok = has; break;
      case Op::kDoesNotExist: ok = !has; break;
      case Op::kGreaterThan: ok = number(nums) && nums[0] > nums[1]; break;
      case Op::kLessThan: ok = number(nums) && nums[0] < nums[1]; break;
    }
    if (!ok) return false;
  }
  return true;
}

// Anything below one nanosecond, including the zero default and negative values, selects the 5 s
// window.
Processor::Processor(ProcessorOptions opts) : opts_(std::move(opts)) {
  sleep_between_updates_ = opts_.batch_updates_for_duration < std::chrono::nanoseconds(1)
                               ? std::chrono::nanoseconds(ProcessorOptions::kDefaultBatchUpdatesForDuration)
                               : opts_.batch_updates_for_duration;
}

Result<std::unique_ptr<Processor>> Processor::New(ProcessorOptions opts) {
  if (auto ok = opts.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  // The constructor is private, so std::make_unique cannot be used here.
  std::unique_ptr<Processor> p(new Processor(std::move(opts)));
  if (auto ok = p->Init(); !ok) return Fail(ok.error());
  return p;
}

Result<void> Processor::Init() {
  const instrument::Options& io = *opts_.instrument_options;
  const auto scope = io.MetricsScope().SubScope("k8s-gatherer-sink");
  // GenerateJobs uses a target's numeric source type as the index into this vector, so the order
  // of kTargetSourceTypes has to agree with the enum's values.
  for (TargetSourceType t : kTargetSourceTypes) {
    targets_active_.push_back(scope.Tagged({{"source-type", std::string(String(t))}}).Gauge("targets-active"));
  }
  recorder_ = std::make_shared<MetricsRecorder>(scope.Gauge("conflicting-job-cfgs-error"));
  logger_ = io.Logger().With({log::String("component", "k8sprocessor")});

  const auto& k = opts_.kubernetes_config;
  // When ServiceMonitors are disabled, service_monitors_ stays null, and the code that uses it has
  // to allow for that.
  if (k.service_monitors_enabled) {
    auto sm_opts = servicemonitor::OptionsFromConfig(opts_.service_monitor_config, opts_.relabel_regex_cache, io,
                                                     opts_.kube_secrets_reader,
                                                     common::CredentialSources(k.allowed_credential_sources));
    auto store = servicemonitor::DeployedServiceMonitors::New(std::move(sm_opts));
    if (!store) return Fail(store.error());
    service_monitors_ = std::move(*store);
  }
  // With the test hook set, job_generator_ stays null. GenerateJobs looks at the hook first, so
  // the null pointer is not used.
  if (!opts_.test_generate_jobs) {
    jobgenerator::GeneratorOptions g;
    g.relabel_regex_cache = opts_.relabel_regex_cache;
    g.instrument_opts = io;
    g.pod_matching_strategy = opts_.pod_matching_strategy;
    g.static_job_configurations = opts_.job_configs;
    g.annotations_prefix = opts_.annotations_prefix;
    g.annotations_restricted_mode = opts_.annotations_restricted_mode;
    g.var_loader_fn = opts_.env_var_loader_fn;
    g.allow_skip_pod_info = opts_.allow_skip_pod_info;
    g.metrics_recorder = recorder_;
    g.logger = logger_;
    g.kubernetes_config = k;
    auto gen = jobgenerator::JobGenerator::New(std::move(g));
    if (!gen) return Fail(gen.error());
    job_generator_ = std::move(*gen);
  }
  return {};
}

// The loop thread works on this object's members, and destroying a std::thread that is still
// joinable ends the program, so the thread is joined first.
Processor::~Processor() { Close(); }

void Processor::Start() {
  if (started_.exchange(true)) return;
  {
    absl::MutexLock l(&wake_mu_);
    if (closed_) return;
  }
  loop_ = std::thread([this] {
    os::SetThreadName("k8s-processor");
    Loop();
  });
}

// The flag is set first, which ends both waits in Loop; cancelling bg_ then releases a pass that
// is held up starting a gatherer. The join happens without wake_mu_, because the loop needs that
// lock to see the flag. A second call finds nothing to join.
void Processor::Close() {
  {
    absl::MutexLock l(&wake_mu_);
    closed_ = true;
  }
  bg_.Cancel();
  if (loop_.joinable()) loop_.join();
}

void Processor::AddConditionalGatherer(std::unique_ptr<Gatherer> gatherer, PodLabelSelector selector) {
  // Shared ownership lets a pass copy the list and work on it without holding conditional_mu_
  // during a slow start or stop.
  auto cg = std::make_shared<ConditionalGatherer>(ConditionalGatherer{std::move(gatherer), std::move(selector)});
  absl::MutexLock l(&conditional_mu_);
  conditional_gatherers_.push_back(std::move(cg));
}

// The token is a flag, not a counter, so a burst of changes wakes the loop once. No explicit
// notification is needed: absl::Mutex re-evaluates waiting conditions when the lock is released.
void Processor::Signal() {
  absl::MutexLock l(&wake_mu_);
  token_ = true;
}

void Processor::EndpointSliceDeleted(const std::string& ns, const std::string& name) {
  // The change is queued before the signal, here and in the other sink methods. The other way
  // round, the loop could use up the token and drain the queue before the change was in it,
  // leaving it there until some later signal.
  endpoint_slice_queue_.Delete(ns, name);
  Signal();
}
void Processor::EndpointSliceUpdated(const kube::Object& slice) {
  endpoint_slice_queue_.Upsert(kube::ObjectNamespace(*slice), kube::ObjectName(*slice), slice, 0);
  Signal();
}
void Processor::PodDeleted(const std::string& ns, const std::string& name) {
  pod_queue_.Delete(ns, name);
  Signal();
}
void Processor::PodUpdated(const kube::Object& pod, int gatherer_id) {
  // Not scrapable yet; its next update brings the address.
  if (PodIP(*pod).empty()) return;
  // The gatherer ID travels with the pod, so that a conditional gatherer's pods can be found and
  // dropped when it stops.
  pod_queue_.Upsert(kube::ObjectNamespace(*pod), kube::ObjectName(*pod), pod, gatherer_id);
  Signal();
}
void Processor::ServiceDeleted(const std::string& ns, const std::string& name) {
  service_queue_.Delete(ns, name);
  Signal();
}
void Processor::ServiceMonitorDeleted(const std::string& ns, const std::string& name) {
  service_monitor_queue_.Delete(ns, name);
  Signal();
}
void Processor::ServiceMonitorUpdated(const kube::Object& sm) {
  service_monitor_queue_.Upsert(kube::ObjectNamespace(*sm), kube::ObjectName(*sm), sm, 0);
  Signal();
}
void Processor::ServiceUpdated(const kube::Object& svc) {
  service_queue_.Upsert(kube::ObjectNamespace(*svc), kube::ObjectName(*svc), svc, 0);
  Signal();
}

// The window starts at the first signal and is not extended by later ones. With 5 s, a signal at 0
// s leads to a pass at about 5 s. A signal at 3 s is covered by that pass but also sets the token
// again, so another pass follows about 5 s later.
void Processor::Loop() {
  for (;;) {
    {
      absl::MutexLock l(&wake_mu_);
      // The unary plus turns the lambda into the plain function pointer that absl::Condition
      // takes.
      wake_mu_.Await(absl::Condition(
          +[](Processor* p) ABSL_EXCLUSIVE_LOCKS_REQUIRED(p->wake_mu_) { return p->token_ || p->closed_; }, this));
      if (closed_) return;
      // Cleared before the pass, so a change that arrives while the pass runs sets it again and is
      // not lost.
      token_ = false;
    }
    {
      absl::MutexLock l(&wake_mu_);
      // True means closed_ was set during the window; a plain timeout returns false and goes on to
      // the pass.
      if (wake_mu_.AwaitWithTimeout(absl::Condition(&closed_), absl::FromChrono(sleep_between_updates_))) return;
    }
    RunPass();
  }
}

// The order matters: selectors must see the pods just applied, and the pods of a gatherer that was
// stopped must be gone before jobs are generated.
void Processor::RunPass() {
  UpdateSnapshots();
  ActivateConditionalGatherers();
  GenerateJobs();
}

// Applies each queued entry on its own, so a bad object does not hold up the rest. A pod, service
// or endpoint slice that cannot be parsed is logged and skipped, which leaves its previously held
// state in place until a later update or deletion.
void Processor::UpdateSnapshots() {
  absl::MutexLock l(&snapshot_update_mu_);
  for (auto& e : pod_queue_.PopAll()) {
    const std::string key = e.name.String();
    if (e.tombstoned) {
      pods_.Delete(key);
      continue;
    }
    auto pod = resources::ParsePod(e.obj);
    if (!pod) {
      logger_.Error("could not update pod", {log::Err(pod.error()), log::String("name", e.name.name),
                                             log::String("namespace", e.name.namespace_name)});
      continue;
    }
    auto wrapper = pods::NewDeployedPod(std::move(*pod), opts_.annotations_prefix, opts_.env_var_loader_fn);
    // Set before the pod is published, so a reader of the snapshot does not find it without its
    // gatherer's ID.
    wrapper->WithGathererID(e.gatherer_id);
    pods_.Upsert(key, std::move(wrapper));
  }

  for (auto& e : service_monitor_queue_.PopAll()) {
    // The queue has already been emptied by PopAll, so entries do not pile up when ServiceMonitors
    // are disabled.
    if (!service_monitors_) continue;
    if (e.tombstoned) {
      service_monitors_->DeleteServiceMonitor(e.name.namespace_name, e.name.name);
      continue;
    }
    auto sm = resources::ParseServiceMonitor(e.obj);
    // Folds a parse failure and a rejected upsert into one result, so both reach the same warning.
    Result<void> ok = sm ? service_monitors_->UpsertServiceMonitor(*sm) : Result<void>(Fail(sm.error()));
    if (!ok) {
      logger_.Warn("cannot use invalid service monitor",
                   {log::Err(ok.error()), log::JSON("serviceMonitor", e.obj->dump())});
    }
  }

  for (auto& e : service_queue_.PopAll()) {
    const std::string key = e.name.String();
    if (e.tombstoned) {
      services_.Delete(key);
      continue;
    }
    auto svc = resources::ParseService(e.obj);
    if (!svc) {
      logger_.Error("could not update service", {log::Err(svc.error()), log::String("name", e.name.name),
                                                 log::String("namespace", e.name.namespace_name)});
      continue;
    }
    services_.Upsert(key, service::NewDeployedService(std::move(*svc)));
  }

  for (auto& e : endpoint_slice_queue_.PopAll()) {
    const std::string key = e.name.String();
    if (e.tombstoned) {
      endpoint_slices_.Delete(key);
      continue;
    }
    auto parsed = resources::ParseEndpointSlice(e.obj);
    Result<std::shared_ptr<endpoints::DeployedEndpointSlice>> slice =
        parsed ? endpoints::NewDeployedSlice(std::move(*parsed))
               : Result<std::shared_ptr<endpoints::DeployedEndpointSlice>>(Fail(parsed.error()));
    if (!slice) {
      logger_.Error("could not update endpoint slice", {log::Err(slice.error()), log::String("name", e.name.name),
                                                        log::String("namespace", e.name.namespace_name)});
      continue;
    }
    endpoint_slices_.Upsert(key, std::move(*slice));
  }
}

void Processor::ActivateConditionalGatherers() {
  std::vector<std::shared_ptr<ConditionalGatherer>> list;
  {
    absl::MutexLock l(&conditional_mu_);
    list = conditional_gatherers_;
  }
  for (const auto& cg : list) {
    // Taken anew for each gatherer, so pods removed by an earlier turn of this loop are no longer
    // seen.
    const auto pods = pods_.Snapshot();
    const pods::DeployedPod* match = nullptr;
    for (const auto& [key, pod] : pods) {
      // Only pods with ID 0 can match. If a conditional gatherer's own pods counted, they could
      // keep it running after the pod that started it had gone.
      if (pod->GathererID() == 0 && cg->selector.Matches(pod->K8sPod().metadata.labels)) {
        match = pod.get();
        break;
      }
    }
    Gatherer& g = *cg->gatherer;
    if (match && !g.Running()) {
      logger_.Info("found matching Pod for conditional gatherer",
                   {log::Int("gathererID", g.id()), log::String("pod", match->InstanceNamespacedName())});
      // A failure is logged by the gatherer. Another pass follows after the window, changes or not, and tries again
      // while the pod still matches.
      if (!g.Start(this, bg_)) Signal();
    } else if (!match && g.Running()) {
      // Stopped first so that it is no longer delivering pods while they are cleared. Its held
      // pods go next, then its queued ones, which would otherwise bring them back in the next
      // pass.
      g.Stop();
      const int id = g.id();
      for (const auto& [key, pod] : pods) {
        if (pod->GathererID() == id) pods_.Delete(key);
      }
      pod_queue_.RemoveFunc([id](const NamespacedValue<nlohmann::json>& v) { return v.gatherer_id == id; });
    }
  }
}

void Processor::GenerateJobs() {
  GeneratorSnapshots snaps;
  snaps.service_monitors = service_monitors_.get();
  snaps.pods_snapshot = pods_.Snapshot();
  snaps.services_snapshot = services_.Snapshot();
  snaps.endpoint_slices_snapshot = endpoint_slices_.Snapshot();
  GenerateJobsResult result =
      opts_.test_generate_jobs ? opts_.test_generate_jobs(snaps) : job_generator_->GenerateJobs(snaps);

  // On failure the method returns early, so the gauges and the stored result keep describing the
  // last set the scraper accepted.
  if (Error err = opts_.scraper->SetJobs(result.scrape_jobs, result.all_job_configurations)) {
    logger_.Error("could not update scrape jobs", {log::Err(err)});
    // Offered again after the next window, changes or not: the scraper must not keep jobs that are gone.
    Signal();
    return;
  }

  // One slot per gauge, starting at zero. Two targets of source type 1 and one with a value beyond
  // the last slot give counts[1] = 2 and counts[0] = 1.
  std::vector<int64_t> counts(targets_active_.size(), 0);
  for (const Job& job : result.scrape_jobs) {
    for (const Target& t : job.targets) {
      auto i = static_cast<size_t>(t.source_type);
      if (i >= counts.size()) i = 0;  // any other value counts as "invalid"
      ++counts[i];
    }
  }
  {
    absl::MutexLock l(&jobs_result_mu_);
    // Moved only now, because the counting above still reads the jobs.
    generate_jobs_result_ = std::move(result);
  }
  // Zero counts are written too, so a source type that lost its last target drops to 0 instead of
  // keeping its old value.
  for (size_t i = 0; i < counts.size(); ++i) targets_active_[i].Update(static_cast<double>(counts[i]));
  // Runs after the result is stored and the lock released, so the callback can call
  // LastGenerateJobsResult and see this pass.
  if (opts_.test_jobs_computed_callback) opts_.test_jobs_computed_callback();
}

PodAnnotationsMap Processor::PodAnnotations() {
  PodAnnotationsMap out;
  for (const auto& [key, pod] : pods_.Snapshot()) {
    const auto& m = pod->K8sPod().metadata;
    // The key is rebuilt from the pod's metadata, as the snapshot's key is one joined string.
    out.emplace(ObjectName{m.namespace_name, m.name}, m.annotations);
  }
  return out;
}

PodLabelsMap Processor::PodLabels() {
  PodLabelsMap out;
  for (const auto& [key, pod] : pods_.Snapshot()) {
    const auto& m = pod->K8sPod().metadata;
    out.emplace(ObjectName{m.namespace_name, m.name}, m.labels);
  }
  return out;
}

std::vector<kube::Object> Processor::EndpointSlices() const {
  std::vector<kube::Object> out;
  for (const auto& [k, s] : endpoint_slices_.Snapshot()) out.push_back(s->Slice().raw);
  return out;
}

GenerateJobsResult Processor::LastGenerateJobsResult() const {
  absl::MutexLock l(&jobs_result_mu_);
  // The copy is made while the lock is held, so the caller's result does not change when a later
  // pass stores a new one.
  return generate_jobs_result_;
}

std::vector<kube::Object> Processor::Pods() const {
  std::vector<kube::Object> out;
  for (const auto& [k, p] : pods_.Snapshot()) out.push_back(p->K8sPod().raw);
  return out;
}

std::vector<kube::Object> Processor::ServiceMonitors() const {
  std::vector<kube::Object> out;
  // Null when ServiceMonitors are disabled; the caller then gets an empty list.
  if (!service_monitors_) return out;
  for (const auto& sm : service_monitors_->AllK8sServiceMonitors()) out.push_back(sm.raw);
  return out;
}

std::vector<kube::Object> Processor::Services() const {
  std::vector<kube::Object> out;
  for (const auto& [k, s] : services_.Snapshot()) out.push_back(s->K8sService().raw);
  return out;
}

}  // namespace quorv::discovery::kubernetes
