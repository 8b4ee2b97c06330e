#pragma once

#include <absl/synchronization/mutex.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/instrument/prom/collector.h"
#include "core/instrument/prom/desc.h"
#include "core/instrument/prom/metrics.h"

namespace quorv::instrument::prom {

namespace internal {
// Orders label-value lists; transparent, so a span of values finds its entry without copying.
struct ValuesLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};
}  // namespace internal

// One metric name with a series per combination of variable label values. Series are made on first use and
// kept; they come out sorted by label values.
template <class Child>
class MetricVec final : public Collector {
 public:
  using ChildType = Child;
  using Factory = std::function<std::shared_ptr<Child>()>;

  MetricVec(Desc desc, Factory factory)
      : desc_(std::move(desc)),
        factory_(std::move(factory)),
        // Children are kept by their values in label order; that is exposition order when the labels are sorted.
        values_in_order_(desc_.const_labels.empty() &&
                         std::is_sorted(desc_.variable_labels.begin(), desc_.variable_labels.end())) {}

  const Desc& desc() const { return desc_; }

  // values in the order of the description's variable labels.
  Result<std::shared_ptr<Child>> WithLabelValues(std::span<const std::string> values) {
    if (values.size() != desc_.variable_labels.size()) {
      return Fail(errors::Errorf("inconsistent label cardinality: expected {} label values but got {}",
                                 desc_.variable_labels.size(), values.size()));
    }
    {
      absl::ReaderMutexLock lock(&mu_);
      auto it = children_.find(values);
      if (it != children_.end()) return it->second.child;
    }
    for (const auto& v : values) {
      if (!IsValidUTF8(v)) return Fail(errors::Errorf("label value \"{}\" is not valid UTF-8", v));
    }
    absl::MutexLock lock(&mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return it->second.child;
    std::vector<LabelPair> pairs = desc_.const_labels;
    for (size_t i = 0; i < values.size(); ++i) pairs.push_back({desc_.variable_labels[i], values[i]});
    Entry e{factory_(), MakeLabels(std::move(pairs))};
    auto child = e.child;
    children_.emplace(std::vector<std::string>(values.begin(), values.end()), std::move(e));
    return child;
  }

  // labels by name; every variable label must be given, and no other.
  Result<std::shared_ptr<Child>> With(const std::map<std::string, std::string>& labels) {
    if (labels.size() != desc_.variable_labels.size()) {
      return Fail(errors::Errorf("inconsistent label cardinality: expected {} label values but got {}",
                                 desc_.variable_labels.size(), labels.size()));
    }
    std::vector<std::string> values;
    values.reserve(labels.size());
    for (const auto& n : desc_.variable_labels) {
      auto it = labels.find(n);
      if (it == labels.end()) return Fail(errors::Errorf("label name \"{}\" missing in label map", n));
      values.push_back(it->second);
    }
    return WithLabelValues(values);
  }

  void Describe(std::vector<Desc>* out) const override { out->push_back(desc_); }

  Error Collect(std::vector<MetricFamily>* out) const override {
    MetricFamily fam;
    fam.name = desc_.fq_name;
    fam.help = desc_.help;
    fam.type = Child::kType;
    fam.sorted_unique = values_in_order_;
    {
      absl::ReaderMutexLock lock(&mu_);
      fam.metrics.resize(children_.size());
      size_t i = 0;
      for (const auto& [_, e] : children_) {
        Metric& m = fam.metrics[i++];
        m.labels = e.labels;
        e.child->Write(&m);
      }
    }
    if (!fam.metrics.empty()) out->push_back(std::move(fam));
    return {};
  }

 private:
  struct Entry {
    std::shared_ptr<Child> child;
    Labels labels;
  };

  Desc desc_;
  Factory factory_;
  bool values_in_order_;
  mutable absl::Mutex mu_;
  std::map<std::vector<std::string>, Entry, internal::ValuesLess> children_ ABSL_GUARDED_BY(mu_);
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;
using SummaryVec = MetricVec<Summary>;

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labels);
std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels);
// Fails for bad bounds, or a variable label "le".
Result<std::shared_ptr<HistogramVec>> NewHistogramVec(std::string name, std::string help,
                                                      std::vector<std::string> labels, std::vector<double> buckets);
// Fails for bad objectives, or a variable label "quantile".
Result<std::shared_ptr<SummaryVec>> NewSummaryVec(std::string name, std::string help, std::vector<std::string> labels,
                                                  std::vector<Objective> objectives);

}  // namespace quorv::instrument::prom
