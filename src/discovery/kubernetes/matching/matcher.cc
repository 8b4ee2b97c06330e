/*
 * Decides which static jobs and service monitor endpoints a set of Kubernetes meta labels belongs
 * to. Configurations with a Kubernetes selector become StaticJob values up front, and a Matcher
 * then walks them in list order. Endpoint matching goes through the Matcher's relabel processor
 * and a scratch label set that calls share, so the flag beside that set has to be kept in step
 * with it.
 */
#include "discovery/kubernetes/matching/matcher.h"

#include <utility>

namespace quorv::discovery::kubernetes::matching {

common::MatchResult StaticJob::Matches(const maps::View<std::string>& meta_labels) const {
  return common::MatchResult{.matched = selector_->Matches(meta_labels),
                             .continue_matching = config_->selector.continue_matching};
}

Result<StaticJob> NewStaticJob(const config::JobConfiguration& c, relabel::RegexCache* cache) {
  if (!c.selector.kubernetes) return Fail(common::ErrNoSelectors());
  auto sel = labelmatcher::Selector::New(*c.selector.kubernetes, cache);
  if (!sel) return Fail(errors::WithMessagef(sel.error(), "invalid selector of job {}", c.name));
  StaticJob j;
  // The job keeps its own copy of the configuration, and copies of the job share it through the
  // pointer.
  j.config_ = std::make_shared<const config::JobConfiguration>(c);
  j.selector_ = std::make_shared<const labelmatcher::Selector>(std::move(*sel));
  return j;
}

Result<std::vector<StaticJob>> BuildFromConfig(const std::vector<config::JobConfiguration>& jobs,
                                               relabel::RegexCache* cache) {
  std::vector<StaticJob> out;
  out.reserve(jobs.size());
  for (const auto& c : jobs) {
    auto j = NewStaticJob(c, cache);
    if (!j) {
      // Only a missing selector is skipped; one invalid selector fails the whole list.
      if (common::IsNoSelectors(j.error())) continue;
      return Fail(j.error());
    }
    out.push_back(std::move(*j));
  }
  return out;
}

Matcher::Matcher() : relabel_processor_(relabel::NewMemoryEfficientProcessor()) {}

servicemonitor::MatchStatus Matcher::MatchAgainstServiceMonitor(const servicemonitor::EndpointConfiguration& cfg,
                                                                const maps::View<std::string>& meta_labels) {
  scratch_lbls_.Reset();
  // The scratch set is taken over here, so a candidate prepared earlier has to be rebuilt by the
  // next MatchPrepared.
  candidate_built_ = false;
  return cfg.Matches(*relabel_processor_, scratch_lbls_, mutator_, meta_labels);
}

// Only marks the set stale, so a candidate whose endpoints are all settled by the prefilter costs
// no label set.
void Matcher::PrepareCandidate(const maps::View<std::string>&) { candidate_built_ = false; }

servicemonitor::MatchStatus Matcher::MatchPrepared(const servicemonitor::EndpointConfiguration& cfg,
                                                   const maps::View<std::string>& meta_labels) {
  if (auto st = cfg.PrefilterStatus(meta_labels)) return *st;
  // The label set is built for the first endpoint that needs it and reused by the others.
  if (!candidate_built_) {
    servicemonitor::BuildLabelSet(meta_labels, scratch_lbls_);
    candidate_built_ = true;
  }
  return cfg.MatchesLabelSet(*relabel_processor_, scratch_lbls_, meta_labels);
}

std::vector<const StaticJob*> Matcher::MatchAgainstStaticJobs(const std::vector<StaticJob>& jobs,
                                                              const maps::View<std::string>& meta_labels) const {
  std::vector<const StaticJob*> out;
  for (const auto& j : jobs) {
    const auto r = j.Matches(meta_labels);
    if (!r.matched) continue;
    // The pointer refers into jobs, so the caller's vector must outlive the result and keep its
    // elements in place.
    out.push_back(&j);
    if (!r.continue_matching) break;
  }
  return out;
}

std::shared_ptr<Matcher> NewMatcher() { return std::make_shared<Matcher>(); }

}  // namespace quorv::discovery::kubernetes::matching
