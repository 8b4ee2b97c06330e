/*
 * Watches Kubernetes resources through informers and hands their changes to a sink, with one
 * thread per handler. Creation validates the options first, because the constructor dereferences
 * them. Start builds the handlers, starts their informers and waits for the caches to sync before
 * it launches a thread; Stop cancels, joins and then drops the handlers. close_ holds a value
 * while the gatherer counts as running, and a stopped gatherer can be started again.
 */
#include "discovery/kubernetes/gatherer.h"

#include <fmt/format.h>

#include <atomic>

#include "core/os/thread_name.h"

namespace quorv::discovery::kubernetes {
namespace {

// Incremented before use, so the first secondary gatherer gets 1 and 0 stays with the main one.
// Being atomic, it gives distinct ids even when gatherers are created on several threads.
std::atomic<int> last_gatherer_id{0};
constexpr std::chrono::milliseconds kSyncPoll{100};

}  // namespace

bool SupportsGAEndpointSlices(const kube::ServerVersion& v) {
  // The minor version counts only when the majors are equal: 2.0 passes although its minor is
  // below 21, while 1.20 fails.
  if (v.Major() != kMinimumGAEndpointSlicesMajor) return v.Major() > kMinimumGAEndpointSlicesMajor;
  return v.Minor() >= kMinimumGAEndpointSlicesMinor;
}

std::string DottedVersion(const kube::ServerVersion& v) {
  return fmt::format("{}.{}.{}", v.Major(), v.Minor(), v.Patch());
}

Result<void> GathererOptions::Validate() const {
  if (!pod_informer_factory) return Fail(errors::New("kubernetes pod informer factory not provided"));
  if (!instrument_options) return Fail(errors::New("instrument options not provided"));
  if (!kube_server_version) return Fail(errors::New("kube server version not provided"));
  return {};
}

Gatherer::Gatherer(int id, GathererOptions opts) : id_(id), opts_(std::move(opts)) {
  logger_ = opts_.instrument_options->Logger().With({log::String("component", "gatherer")});
  scope_ = opts_.instrument_options->MetricsScope().SubScope("k8s_gatherer");
  discovery_configuration_ =
      scope_
          .Tagged({{"kubernetes_server_version", DottedVersion(*opts_.kube_server_version)},
                   {"service_endpoints_enabled", opts_.endpoint_informer_factory ? "true" : "false"},
                   {"service_monitors_enabled", opts_.service_monitor_informer ? "true" : "false"}})
          .Gauge("discovery_configuration");
  // The value is a constant 1; the information is in the tags.
  discovery_configuration_.Update(1);
}

Result<std::unique_ptr<Gatherer>> Gatherer::New(GathererOptions opts) {
  if (auto ok = opts.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  return std::unique_ptr<Gatherer>(new Gatherer(0, std::move(opts)));
}

Result<std::unique_ptr<Gatherer>> Gatherer::NewSecondary(GathererOptions opts) {
  if (auto ok = opts.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  return std::unique_ptr<Gatherer>(new Gatherer(++last_gatherer_id, std::move(opts)));
}

Gatherer::~Gatherer() {
  // Destroying a std::thread that is still joinable terminates the process, so a running gatherer
  // is stopped first.
  if (Running()) Stop();
}

Result<void> Gatherer::Start(K8sResourceSink* sink, const core::Context& cancel) {
  core::Context close;
  if (auto ok = StartHandlers(sink, close, cancel); !ok) {
    logger_.Error("could not start workqueue handlers", {log::Err(ok.error())});
    // Ends the informer runs already started; no handler task runs yet.
    close.Cancel();
    handlers_.clear();
    return Fail(errors::Propagate(ok.error()));
  }
  // Set only after the sync has succeeded, so Running() stays false during the wait and after a
  // failed start.
  close_ = close;
  for (auto& h : handlers_) {
    // The thread keeps a raw pointer, which stays valid because Stop joins the threads before it
    // clears handlers_.
    WorkqueueHandler* handler = h.get();
    threads_.emplace_back([handler, id = id_] {
      os::SetThreadName(fmt::format("k8s-handler-{}", id));
      handler->Run();
    });
  }
  logger_.Info("gatherer started", {log::Int("gathererID", id_)});
  return {};
}

Result<void> Gatherer::StartHandlers(K8sResourceSink* sink, const core::Context& close, const core::Context& cancel) {
  handlers_.clear();
  auto add = [&](Result<std::unique_ptr<ResourceHandler>> h) -> Result<void> {
    if (!h) return Fail(h.error());
    handlers_.push_back(
        NewWorkqueueHandler(std::move(*h), close, scope_, logger_, opts_.test_processed_event_callback));
    return {};
  };
  if (opts_.endpoint_informer_factory) {
    if (auto ok = add(NewEndpointSliceHandler(sink, opts_.endpoint_informer_factory.get(), logger_)); !ok) return ok;
  }
  if (auto ok = add(NewPodHandler(sink, opts_.pod_informer_factory.get(), id_, logger_)); !ok) return ok;
  if (opts_.service_informer_factory) {
    if (auto ok = add(NewServiceHandler(sink, opts_.service_informer_factory.get(), logger_)); !ok) return ok;
  }
  if (opts_.service_monitor_informer) {
    if (auto ok = add(NewServiceMonitorHandler(sink, opts_.service_monitor_informer, logger_)); !ok) return ok;
  }

  std::vector<std::function<bool()>> synced;
  for (auto& h : handlers_) {
    // The informers are all started before the wait below begins, so one deadline covers them
    // together.
    auto check = h->StartInformer();
    if (!check) {
      logger_.Error("could not start workqueue handler", {log::Err(check.error())});
      return Fail(check.error());
    }
    synced.push_back(std::move(*check));
  }

  // Bounded: informers that never sync (a watch the account may not make) would hold the caller for ever.
  const auto deadline = std::chrono::steady_clock::now() + opts_.sync_timeout;
  for (;;) {
    bool all = true;
    // The caches are tested before the deadline, so a sync that completes during the last sleep
    // still counts. With a timeout of 50 ms an unsynced start fails on the second pass, after
    // about 100 ms.
    for (const auto& s : synced) all = all && s();
    if (all) return {};
    if (cancel.Done() || close.Done() || std::chrono::steady_clock::now() >= deadline) {
      return Fail(errors::New("kubernetes informers are not ready, verify permissions are appropriately set"));
    }
    std::this_thread::sleep_for(kSyncPoll);
  }
}

void Gatherer::Stop() {
  if (!close_) return;
  // The handler threads use the handlers until they are joined, so the order is cancel, join,
  // clear.
  close_->Cancel();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  handlers_.clear();
  close_.reset();
  logger_.Info("gatherer stopped", {log::Int("gathererID", id_)});
}

}  // namespace quorv::discovery::kubernetes
