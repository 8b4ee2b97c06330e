/*
 * Builds the four kinds of metric vector by pairing a description with a factory that makes one
 * child per label combination. Counters and gauges need no settings, so they cannot fail here;
 * histograms and summaries check theirs first and return an error instead of a vector. A bad name
 * or label is not reported here, because the description carries that error itself.
 */
#include "core/instrument/prom/metric_vec.h"

namespace quorv::instrument::prom {

std::shared_ptr<CounterVec> NewCounterVec(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<CounterVec>(NewDesc(std::move(name), std::move(help), std::move(labels)),
                                      [] { return std::make_shared<Counter>(); });
}

std::shared_ptr<GaugeVec> NewGaugeVec(std::string name, std::string help, std::vector<std::string> labels) {
  return std::make_shared<GaugeVec>(NewDesc(std::move(name), std::move(help), std::move(labels)),
                                    [] { return std::make_shared<Gauge>(); });
}

Result<std::shared_ptr<HistogramVec>> NewHistogramVec(std::string name, std::string help,
                                                      std::vector<std::string> labels, std::vector<double> buckets) {
  // The exposition format puts each bucket's bound in a label of this name, so a variable label
  // would clash with it. The check must come before labels is moved away below.
  for (const auto& l : labels) {
    if (l == "le") return Fail(errors::New("\"le\" is not allowed as label name in histograms"));
  }
  auto bounds = HistogramBounds(std::move(buckets));
  if (!bounds) return Fail(bounds.error());
  // The factory captures a shared pointer, so every child histogram reads the same immutable
  // bounds.
  return std::make_shared<HistogramVec>(NewDesc(std::move(name), std::move(help), std::move(labels)),
                                        [b = *bounds] { return std::make_shared<Histogram>(b); });
}

Result<std::shared_ptr<SummaryVec>> NewSummaryVec(std::string name, std::string help, std::vector<std::string> labels,
                                                  std::vector<Objective> objectives) {
  for (const auto& l : labels) {
    if (l == "quantile") return Fail(errors::New("\"quantile\" is not allowed as label name in summaries"));
  }
  // Checked and sorted once here; the children then share the result and do not validate it again.
  auto opts = MakeSummaryOptions(std::move(objectives));
  if (!opts) return Fail(opts.error());
  return std::make_shared<SummaryVec>(NewDesc(std::move(name), std::move(help), std::move(labels)),
                                      [o = *opts] { return std::make_shared<Summary>(o); });
}

}  // namespace quorv::instrument::prom
