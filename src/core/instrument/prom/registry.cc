/*
 * Checks which collectors may share one metric namespace, then turns what they collect into
 * sorted, consistent families. Registration and removal both reduce a collector's descriptions to
 * one id, and that id, the description ids and the hash kept per name must change together under
 * the mutex. A gather copies the collector list under a reader lock, collects without it, and
 * passes all fragments to NormalizeFamilies. Collectors that describe nothing skip the
 * registration checks, so their conflicts show up only in that last step.
 */
#include "core/instrument/prom/registry.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/errors/multi_error.h"

namespace quorv::instrument::prom {
namespace {

// Go's order of series: by the number of labels, then label values in order, then timestamp.
bool MetricLess(const Metric& a, const Metric& b) {
  auto la = a.label_pairs();
  auto lb = b.label_pairs();
  if (la.size() != lb.size()) return la.size() < lb.size();
  for (size_t i = 0; i < la.size(); ++i) {
    if (la[i].value != lb[i].value) return la[i].value < lb[i].value;
  }
  // A series without a timestamp sorts as if it had 0. The duplicate check in NormalizeFamilies
  // compares the optionals themselves, so there an absent timestamp and an explicit 0 still
  // differ.
  return a.timestamp_ms.value_or(0) < b.timestamp_ms.value_or(0);
}

// Compares names as well as values, unlike MetricLess, and leaves the timestamp to the caller.
bool SameSeries(const Metric& a, const Metric& b) {
  auto la = a.label_pairs();
  auto lb = b.label_pairs();
  if (la.size() != lb.size()) return false;
  for (size_t i = 0; i < la.size(); ++i) {
    if (la[i].name != lb[i].name || la[i].value != lb[i].value) return false;
  }
  return true;
}

std::string LabelsText(const Metric& m) {
  std::string out;
  for (const auto& l : m.label_pairs()) {
    if (!out.empty()) out += ',';
    out += fmt::format("{}=\"{}\"", l.name, l.value);
  }
  return out;
}

}  // namespace

// Nothing is stored until all checks have passed, so a refused collector leaves the registry as it
// was.
Error Registry::Register(std::shared_ptr<Collector> collector) {
  std::vector<Desc> descs;
  collector->Describe(&descs);

  absl::MutexLock lock(&mu_);
  std::set<uint64_t> new_ids;
  std::map<std::string, uint64_t> new_dims;
  uint64_t collector_id = 0;
  // Held back instead of returned at once: if the whole collector turns out to be a repeat, the
  // caller gets AlreadyRegisteredNode with the existing collector, which is more useful than this
  // message.
  Error duplicate;
  for (const Desc& d : descs) {
    if (d.err) return errors::WithMessagef(d.err, "descriptor {} is invalid", d.String());
    if (desc_ids_.contains(d.id)) {
      duplicate = errors::Errorf(
          "descriptor {} already exists with the same fully-qualified name and const label values", d.String());
    }
    // XOR makes the id independent of the order of descriptions: ids 5 and 3 give 6 either way. A
    // repeated id is folded in once, since a second 5 would cancel the first.
    if (new_ids.insert(d.id).second) collector_id ^= d.id;

    // A name is compared with the registered hash first, then with the one an earlier description
    // of this same collector brought along.
    if (auto it = dim_hashes_by_name_.find(d.fq_name); it != dim_hashes_by_name_.end()) {
      if (it->second != d.dim_hash) {
        return errors::Errorf(
            "a previously registered descriptor with the same fully-qualified name as {} has different label names "
            "or a different help string",
            d.String());
      }
    } else if (auto nit = new_dims.find(d.fq_name); nit != new_dims.end()) {
      if (nit->second != d.dim_hash) {
        return errors::Errorf(
            "descriptors reported by collector have inconsistent label names or help strings for the same "
            "fully-qualified name, offending descriptor: {}",
            d.String());
      }
    } else {
      new_dims[d.fq_name] = d.dim_hash;
    }
  }
  // With no descriptions there is no id to compare, so registering such a collector twice lists it
  // twice.
  if (new_ids.empty()) {
    unchecked_.push_back(std::move(collector));
    return {};
  }
  if (auto it = collectors_by_id_.find(collector_id); it != collectors_by_id_.end()) {
    return Error(std::make_shared<AlreadyRegisteredNode>(it->second));
  }
  if (duplicate) return duplicate;

  collectors_by_id_[collector_id] = std::move(collector);
  desc_ids_.insert(new_ids.begin(), new_ids.end());
  for (auto& [name, dim] : new_dims) dim_hashes_by_name_[name] = dim;
  return {};
}

bool Registry::Unregister(const std::shared_ptr<Collector>& collector) {
  std::vector<Desc> descs;
  collector->Describe(&descs);
  absl::MutexLock lock(&mu_);
  if (descs.empty()) {
    auto it = std::find(unchecked_.begin(), unchecked_.end(), collector);
    if (it == unchecked_.end()) return false;
    unchecked_.erase(it);
    return true;
  }
  std::set<uint64_t> ids;
  uint64_t collector_id = 0;
  for (const Desc& d : descs) {
    if (ids.insert(d.id).second) collector_id ^= d.id;
  }
  auto it = collectors_by_id_.find(collector_id);
  // An equal id is not enough: another collector with the same descriptions must not remove the
  // registered one.
  if (it == collectors_by_id_.end() || it->second != collector) return false;
  collectors_by_id_.erase(it);
  for (uint64_t id : ids) desc_ids_.erase(id);
  // A name stays reserved while another registered description still uses it.
  std::set<std::string> still_used;
  // Runs after the erase above, so the removed collector's own names do not count as used.
  // Describe is called under the lock here, so it must not call back into this registry.
  for (auto& [_, c] : collectors_by_id_) {
    std::vector<Desc> ds;
    c->Describe(&ds);
    for (const Desc& d : ds) still_used.insert(d.fq_name);
  }
  for (const Desc& d : descs) {
    if (!still_used.contains(d.fq_name)) dim_hashes_by_name_.erase(d.fq_name);
  }
  return true;
}

GatherResult Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> collectors;
  {
    // The copied pointers keep collectors alive, and one that is unregistered meanwhile is still
    // collected this time.
    absl::ReaderMutexLock lock(&mu_);
    collectors.reserve(collectors_by_id_.size() + unchecked_.size());
    for (const auto& [_, c] : collectors_by_id_) collectors.push_back(c);
    collectors.insert(collectors.end(), unchecked_.begin(), unchecked_.end());
  }
  std::vector<MetricFamily> fragments;
  std::vector<Error> errs;
  for (const auto& c : collectors) {
    // A failing collector does not stop the others, and fragments it added before failing are
    // kept.
    if (Error e = c->Collect(&fragments)) errs.push_back(std::move(e));
  }
  GatherResult result;
  result.families = NormalizeFamilies(std::move(fragments), &errs);
  if (errs.size() == 1) {
    result.error = errs.front();
  } else if (!errs.empty()) {
    errors::MultiError multi;
    for (auto& e : errs) multi = multi.Add(std::move(e));
    result.error = multi.FinalError();
  }
  return result;
}

std::vector<MetricFamily> NormalizeFamilies(std::vector<MetricFamily> fragments, std::vector<Error>* errs) {
  // Stable, so among fragments of one name the first gathered sets the type and help that the
  // later ones must match.
  std::stable_sort(fragments.begin(), fragments.end(),
                   [](const MetricFamily& a, const MetricFamily& b) { return a.name < b.name; });
  std::vector<MetricFamily> out;
  for (auto& frag : fragments) {
    // Skipped before the merge, so a fragment without series cannot set the family's type or help.
    if (frag.metrics.empty()) continue;
    if (!out.empty() && out.back().name == frag.name) {
      MetricFamily& fam = out.back();
      if (fam.type != frag.type) {
        errs->push_back(errors::Errorf("collected metric {} should be a {}, not a {}", frag.name,
                                       MetricTypeName(fam.type), MetricTypeName(frag.type)));
        continue;
      }
      if (fam.help != frag.help) {
        errs->push_back(errors::Errorf("collected metric {} has help \"{}\" but should have \"{}\"", frag.name,
                                       frag.help, fam.help));
        continue;
      }
      // Two fragments that are each sorted need not be so once joined, so the pass below has to
      // look at this family.
      fam.sorted_unique = false;
      fam.metrics.insert(fam.metrics.end(), std::make_move_iterator(frag.metrics.begin()),
                         std::make_move_iterator(frag.metrics.end()));
      continue;
    }
    out.push_back(std::move(frag));
  }
  for (MetricFamily& fam : out) {
    if (fam.sorted_unique) continue;
    auto& ms = fam.metrics;
    if (!std::is_sorted(ms.begin(), ms.end(), MetricLess)) std::stable_sort(ms.begin(), ms.end(), MetricLess);
    // Sorted, so a repeated series sits right after its first occurrence.
    size_t kept = 0;
    for (size_t i = 0; i < ms.size(); ++i) {
      // Compares with the last kept series and includes the timestamp, so the same labels at two
      // different times both stay. For a, a, b the second a is reported and b moves to index 1,
      // leaving two.
      if (kept > 0 && SameSeries(ms[kept - 1], ms[i]) && ms[kept - 1].timestamp_ms == ms[i].timestamp_ms) {
        errs->push_back(
            errors::Errorf("collected metric \"{}\" {{{}}} was collected before with the same name and label values",
                           fam.name, LabelsText(ms[i])));
        continue;
      }
      if (kept != i) ms[kept] = std::move(ms[i]);
      ++kept;
    }
    ms.resize(kept);
  }
  return out;
}

}  // namespace quorv::instrument::prom
