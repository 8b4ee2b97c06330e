#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "base/labels/labels.h"
#include "base/labels/mutator.h"
#include "base/maps/view.h"
#include "core/config/scrape_config.h"
#include "discovery/kubernetes/common/common.h"
#include "discovery/kubernetes/servicemonitor/servicemonitor.h"
#include "scrape/labelmatcher/selector.h"
#include "scrape/relabel/processor.h"

// Which job configurations a discovered pod, container, port or endpoint belongs to, given its meta labels.
namespace quorv::discovery::kubernetes::matching {

// One entry of `jobs` that has a Kubernetes selector.
class StaticJob {
 public:
  const std::string& Name() const { return config_->name; }
  const config::JobConfiguration& JobConfig() const { return *config_; }
  const std::shared_ptr<const config::JobConfiguration>& SharedJobConfig() const { return config_; }
  common::MatchResult Matches(const maps::View<std::string>& meta_labels) const;

 private:
  friend Result<StaticJob> NewStaticJob(const config::JobConfiguration& c, relabel::RegexCache* cache);
  std::shared_ptr<const config::JobConfiguration> config_;
  std::shared_ptr<const labelmatcher::Selector> selector_;
};

// ErrNoSelectors without `selector.kubernetes`; the selector's own error when it is invalid.
Result<StaticJob> NewStaticJob(const config::JobConfiguration& c, relabel::RegexCache* cache = nullptr);
// The static jobs of the list, in order; entries without a selector are skipped.
Result<std::vector<StaticJob>> BuildFromConfig(const std::vector<config::JobConfiguration>& jobs,
                                               relabel::RegexCache* cache = nullptr);

// Holds scratch state: one caller at a time.
class Matcher {
 public:
  Matcher();

  servicemonitor::MatchStatus MatchAgainstServiceMonitor(const servicemonitor::EndpointConfiguration& cfg,
                                                         const maps::View<std::string>& meta_labels);
  // For many endpoints over one candidate: PrepareCandidate once, then MatchPrepared per endpoint, with the same
  // view, which must not change in between.
  void PrepareCandidate(const maps::View<std::string>& meta_labels);
  servicemonitor::MatchStatus MatchPrepared(const servicemonitor::EndpointConfiguration& cfg,
                                            const maps::View<std::string>& meta_labels);
  // The matching jobs in order, up to and including the first match without `continue`.
  std::vector<const StaticJob*> MatchAgainstStaticJobs(const std::vector<StaticJob>& jobs,
                                                       const maps::View<std::string>& meta_labels) const;

 private:
  std::unique_ptr<relabel::Processor> relabel_processor_;
  labels::Labels scratch_lbls_;
  labels::Mutator mutator_;
  bool candidate_built_ = false;  // whether scratch_lbls_ holds the prepared candidate's set
};

std::shared_ptr<Matcher> NewMatcher();

}  // namespace quorv::discovery::kubernetes::matching
