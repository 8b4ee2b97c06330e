/*
 * Turns an object's current state, or its disappearance, into calls on the sink, with one handler
 * class per resource kind. HandlerBase holds what the kinds share: the informer, the work queue,
 * the sink and the debug logging. The derived classes choose the sink operation, and the pod
 * handler alone also looks into the object to decide between update and deletion. The New
 * functions check their source for null before they use it, then build the handler around the
 * informer they obtain.
 */
#include "discovery/kubernetes/handlers.h"

#include <nlohmann/json.hpp>

#include "core/kube/clientset.h"

namespace quorv::discovery::kubernetes {
namespace {

// The object's labels as a JSON text, for debug entries.
std::string LabelsJSON(const nlohmann::json& obj) {
  // Missing or mistyped metadata or labels yield "{}", so the log field stays valid JSON whatever
  // the object looks like.
  auto meta = obj.find("metadata");
  if (meta == obj.end() || !meta->is_object()) return "{}";
  auto labels = meta->find("labels");
  if (labels == meta->end() || !labels->is_object()) return "{}";
  return labels->dump();
}

// Common part of the handlers. The informer is shared with whoever else holds it, while the queue
// belongs to this one handler and is destroyed with it.
class HandlerBase : public ResourceHandler {
 public:
  HandlerBase(const char* type, K8sResourceSink* sink, std::shared_ptr<SharedInformer> informer, log::Logger logger)
      : type_(type), queue_(type), sink_(sink), logger_(std::move(logger)), informer_(std::move(informer)) {}

  // Hands out a reference into this handler, so the caller must not keep it beyond the handler's
  // life.
  SharedInformer& Informer() override { return *informer_; }
  WorkQueue& Queue() override { return queue_; }
  std::string_view ResourceType() const override { return type_; }

 protected:
  void Debug(std::string_view msg, const nlohmann::json& obj, bool with_labels) {
    // Tested first so that names are not extracted, nor labels serialised, when debug logging is
    // off.
    if (!logger_.Enabled(log::Level::kDebug)) return;
    const std::string name = kube::ObjectName(obj), ns = kube::ObjectNamespace(obj);
    if (with_labels) {
      const std::string labels = LabelsJSON(obj);
      logger_.Debug(msg, {log::String("name", name), log::String("namespace", ns), log::JSON("labels", labels)});
    } else {
      logger_.Debug(msg, {log::String("name", name), log::String("namespace", ns)});
    }
  }
  // For deletions, where just the key is left and no object can be read. The namespace comes first
  // here, the other way round from the log fields.
  void Debug(std::string_view msg, const std::string& ns, const std::string& name) {
    logger_.Debug(msg, {log::String("name", name), log::String("namespace", ns)});
  }

  // Kept as a pointer and not copied, so it must outlive the handler; the callers in this file
  // pass string literals.
  const char* type_;
  WorkQueue queue_;
  // Not owned: the sink has to outlive the handler.
  K8sResourceSink* sink_;
  log::Logger logger_;
  std::shared_ptr<SharedInformer> informer_;
};

// A pod without a status, or whose phase is missing or not a string, counts as not terminal and is
// handed on as an update. With phase "Running" the result is false, with "Failed" it is true.
bool TerminalPhase(const nlohmann::json& pod) {
  auto status = pod.find("status");
  if (status == pod.end() || !status->is_object()) return false;
  auto phase = status->find("phase");
  if (phase == status->end() || !phase->is_string()) return false;
  const auto& p = phase->get_ref<const std::string&>();
  return p == "Succeeded" || p == "Failed";
}

class PodHandler final : public HandlerBase {
 public:
  PodHandler(K8sResourceSink* sink, std::shared_ptr<SharedInformer> informer, int gatherer_id, log::Logger logger)
      : HandlerBase("pod", sink, std::move(informer), std::move(logger)), gatherer_id_(gatherer_id) {}

  void CreateOrUpdate(const kube::Object& obj) override {
    if (TerminalPhase(*obj)) {
      Debug("pod in terminal state will mark for deletion", *obj, false);
      // A finished pod has nothing left to scrape although its object still exists. When that
      // object is removed later, Delete reports it again, so the sink must accept a repeated
      // deletion, and one for a pod it was not told about.
      sink_->PodDeleted(kube::ObjectNamespace(*obj), kube::ObjectName(*obj));
      return;
    }
    Debug("pod updated", *obj, false);
    // The id tells the sink which gatherer saw the pod; deletions carry no id.
    sink_->PodUpdated(obj, gatherer_id_);
  }
  void Delete(const std::string& ns, const std::string& name) override {
    Debug("pod deleted", ns, name);
    sink_->PodDeleted(ns, name);
  }

 private:
  int gatherer_id_;
};

class ServiceHandler final : public HandlerBase {
 public:
  using HandlerBase::HandlerBase;
  // Services are logged with their labels, pods and endpoint slices without.
  void CreateOrUpdate(const kube::Object& obj) override {
    Debug("service updated", *obj, true);
    sink_->ServiceUpdated(obj);
  }
  void Delete(const std::string& ns, const std::string& name) override {
    Debug("service deleted", ns, name);
    sink_->ServiceDeleted(ns, name);
  }
};

class EndpointSliceHandler final : public HandlerBase {
 public:
  using HandlerBase::HandlerBase;
  void CreateOrUpdate(const kube::Object& obj) override {
    Debug("endpointSlice updated", *obj, false);
    // The object is passed on as it came; nothing in it is checked or parsed here.
    sink_->EndpointSliceUpdated(obj);
  }
  void Delete(const std::string& ns, const std::string& name) override {
    Debug("endpointSlice deleted", ns, name);
    sink_->EndpointSliceDeleted(ns, name);
  }
};

class ServiceMonitorHandler final : public HandlerBase {
 public:
  using HandlerBase::HandlerBase;
  void CreateOrUpdate(const kube::Object& obj) override {
    Debug("service monitor updated", *obj, true);
    sink_->ServiceMonitorUpdated(obj);
  }
  void Delete(const std::string& ns, const std::string& name) override {
    Debug("service monitor deleted", ns, name);
    sink_->ServiceMonitorDeleted(ns, name);
  }
};

}  // namespace

Result<std::unique_ptr<ResourceHandler>> NewPodHandler(K8sResourceSink* sink, InformerFactory* factory, int gatherer_id,
                                                       log::Logger logger) {
  // Tested before factory->Informer() is called in the return statement, as a null factory would
  // be dereferenced there.
  if (!factory) return Fail(errors::New("kubernetes pod informer factory not provided"));
  return std::unique_ptr<ResourceHandler>(
      std::make_unique<PodHandler>(sink, factory->Informer(), gatherer_id, std::move(logger)));
}

Result<std::unique_ptr<ResourceHandler>> NewServiceHandler(K8sResourceSink* sink, InformerFactory* factory,
                                                           log::Logger logger) {
  if (!factory) return Fail(errors::New("kubernetes service informer factory not provided"));
  // The type text given here becomes both the queue's name and the result of ResourceType().
  return std::unique_ptr<ResourceHandler>(
      std::make_unique<ServiceHandler>("service", sink, factory->Informer(), std::move(logger)));
}

Result<std::unique_ptr<ResourceHandler>> NewEndpointSliceHandler(K8sResourceSink* sink, InformerFactory* factory,
                                                                 log::Logger logger) {
  if (!factory) return Fail(errors::New("kubernetes endpoint informer factory not provided"));
  return std::unique_ptr<ResourceHandler>(
      std::make_unique<EndpointSliceHandler>("endpoint_slice", sink, factory->Informer(), std::move(logger)));
}

Result<std::unique_ptr<ResourceHandler>> NewServiceMonitorHandler(K8sResourceSink* sink,
                                                                  std::shared_ptr<SharedInformer> informer,
                                                                  log::Logger logger) {
  // This kind takes the informer itself and not a factory, so building a second handler from the
  // same argument uses the same informer again.
  if (!informer) return Fail(errors::New("kubernetes service monitor informer not provided"));
  return std::unique_ptr<ResourceHandler>(
      std::make_unique<ServiceMonitorHandler>("servicemonitor", sink, std::move(informer), std::move(logger)));
}

}  // namespace quorv::discovery::kubernetes
