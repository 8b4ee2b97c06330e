#pragma once

#include <memory>
#include <vector>

#include "core/kube/informer.h"
#include "discovery/kubernetes/jobgenerator/generator.h"

namespace quorv::discovery::kubernetes {
class Processor;
}

namespace quorv::endpoints::debug {

// What the debug pages read of Kubernetes discovery. Each call gives a fresh list or copy that the caller reads
// without locks; the order of the objects is not defined.
class KubernetesResourceView {
 public:
  virtual ~KubernetesResourceView() = default;
  // False when the view holds no processor (Kubernetes discovery is off): the pages then have no resources.
  virtual bool HasProcessor() const = 0;
  virtual std::vector<kube::Object> EndpointSlices() const = 0;
  virtual discovery::kubernetes::jobgenerator::GenerateJobsResult GenerateJobsResult() const = 0;
  virtual std::vector<kube::Object> Pods() const = 0;
  // Empty when the processor has no deployed ServiceMonitors.
  virtual std::vector<kube::Object> ServiceMonitors() const = 0;
  virtual std::vector<kube::Object> Services() const = 0;
};

// The view of a discovery processor, which may be null; the processor must outlive the view's use.
std::shared_ptr<KubernetesResourceView> ProcessorView(const discovery::kubernetes::Processor* processor);

}  // namespace quorv::endpoints::debug
