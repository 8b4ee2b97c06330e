/*
 * Adapts a discovery processor to the interface that the debug pages read. Each call checks the
 * pointer and forwards to the processor, or returns an empty result when there is none, so callers
 * need no null check of their own.
 */
#include "endpoints/debug/kubernetes_view.h"

#include "discovery/kubernetes/processor.h"

namespace quorv::endpoints::debug {
namespace {

class ProcessorResourceView final : public KubernetesResourceView {
 public:
  explicit ProcessorResourceView(const discovery::kubernetes::Processor* p) : p_(p) {}
  bool HasProcessor() const override { return p_ != nullptr; }
  std::vector<kube::Object> EndpointSlices() const override { return p_ ? p_->EndpointSlices() : Empty(); }
  discovery::kubernetes::jobgenerator::GenerateJobsResult GenerateJobsResult() const override {
    return p_ ? p_->LastGenerateJobsResult() : discovery::kubernetes::jobgenerator::GenerateJobsResult{};
  }
  std::vector<kube::Object> Pods() const override { return p_ ? p_->Pods() : Empty(); }
  std::vector<kube::Object> ServiceMonitors() const override { return p_ ? p_->ServiceMonitors() : Empty(); }
  std::vector<kube::Object> Services() const override { return p_ ? p_->Services() : Empty(); }

 private:
  // A braced {} cannot be an operand of ?:, so this gives the other arm a typed empty list.
  static std::vector<kube::Object> Empty() { return {}; }
  // Not owned; the processor has to outlive every use of the view.
  const discovery::kubernetes::Processor* p_;
};

}  // namespace

// The returned pointer is set even for a null processor; HasProcessor tells the two cases apart.
std::shared_ptr<KubernetesResourceView> ProcessorView(const discovery::kubernetes::Processor* processor) {
  return std::make_shared<ProcessorResourceView>(processor);
}

}  // namespace quorv::endpoints::debug
