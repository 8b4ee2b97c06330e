#pragma once

#include <memory>
#include <string>

#include "base/errors/error.h"
#include "core/kube/informer.h"
#include "core/log/logger.h"
#include "discovery/kubernetes/workqueue.h"

// The resource handlers of a gatherer: per kind, what the worker does with an object's current state.
namespace quorv::discovery::kubernetes {

// The discovery processor's change operations, called from the workers of every gatherer at once. The objects are
// the informers' stored JSON, shared and never changed.
class K8sResourceSink {
 public:
  virtual ~K8sResourceSink() = default;
  virtual void EndpointSliceDeleted(const std::string& namespace_name, const std::string& name) = 0;
  virtual void EndpointSliceUpdated(const kube::Object& slice) = 0;
  virtual void PodDeleted(const std::string& namespace_name, const std::string& name) = 0;
  virtual void PodUpdated(const kube::Object& pod, int gatherer_id) = 0;
  virtual void ServiceDeleted(const std::string& namespace_name, const std::string& name) = 0;
  virtual void ServiceMonitorDeleted(const std::string& namespace_name, const std::string& name) = 0;
  virtual void ServiceMonitorUpdated(const kube::Object& service_monitor) = 0;
  virtual void ServiceUpdated(const kube::Object& service) = 0;
};

// Where a handler's informer comes from: asked once, when the handler is built (a secondary gatherer's source
// makes a new informer every time).
class InformerFactory {
 public:
  virtual ~InformerFactory() = default;
  virtual std::shared_ptr<SharedInformer> Informer() = 0;
};

// A pod in phase "Succeeded" or "Failed" is handed on as a deletion.
Result<std::unique_ptr<ResourceHandler>> NewPodHandler(K8sResourceSink* sink, InformerFactory* factory, int gatherer_id,
                                                       log::Logger logger);
Result<std::unique_ptr<ResourceHandler>> NewServiceHandler(K8sResourceSink* sink, InformerFactory* factory,
                                                           log::Logger logger);
Result<std::unique_ptr<ResourceHandler>> NewEndpointSliceHandler(K8sResourceSink* sink, InformerFactory* factory,
                                                                 log::Logger logger);
Result<std::unique_ptr<ResourceHandler>> NewServiceMonitorHandler(K8sResourceSink* sink,
                                                                  std::shared_ptr<SharedInformer> informer,
                                                                  log::Logger logger);

}  // namespace quorv::discovery::kubernetes
