#include "wire/onpremgatewaypb/sort.h"

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

namespace quorv::wire::onpremgatewaypb {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs SortedPairs(const google::protobuf::Map<std::string, std::string>& m) {
  Pairs out(m.begin(), m.end());
  std::sort(out.begin(), out.end());
  return out;
}

// Position by position, name then value; a list that is the leading part of the other is less.
bool PairsLess(const Pairs& a, const Pairs& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// A merge sort of positions that only ever compares and moves positions it holds, so a comparison that is not a
// strict weak order cannot take it outside the list (std::sort may).
void MergeSort(std::vector<size_t>& order, const std::function<bool(size_t, size_t)>& less) {
  std::vector<size_t> scratch(order.size());
  for (size_t width = 1; width < order.size(); width *= 2) {
    for (size_t lo = 0; lo < order.size(); lo += 2 * width) {
      const size_t mid = std::min(lo + width, order.size());
      const size_t hi = std::min(lo + 2 * width, order.size());
      size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) scratch[k++] = less(order[j], order[i]) ? order[j++] : order[i++];
      while (i < mid) scratch[k++] = order[i++];
      while (j < hi) scratch[k++] = order[j++];
    }
    order.swap(scratch);
  }
}

// Rebuilds a repeated field in the given order of its positions.
template <class T>
void Permute(google::protobuf::RepeatedPtrField<T>* field, const std::vector<size_t>& order) {
  google::protobuf::RepeatedPtrField<T> sorted;
  sorted.Reserve(field->size());
  for (size_t i : order) *sorted.Add() = std::move(*field->Mutable(static_cast<int>(i)));
  field->Swap(&sorted);
}

template <class T, class Key>
void SortBy(google::protobuf::RepeatedPtrField<T>* field, Key key) {
  std::vector<size_t> order(static_cast<size_t>(field->size()));
  std::iota(order.begin(), order.end(), 0);
  MergeSort(order, [&](size_t a, size_t b) { return key(field->Get(a)) < key(field->Get(b)); });
  Permute(field, order);
}

}  // namespace

void Sort(::onpremgateway::ScrapeTargetSet* set) {
  auto* targets = set->mutable_scrape_targets();
  struct Keys {
    Pairs meta;
    Pairs labels;
  };
  std::vector<Keys> keys;
  keys.reserve(static_cast<size_t>(targets->size()));
  for (const auto& t : *targets) keys.push_back({SortedPairs(t.target_meta_labels()), SortedPairs(t.target_labels())});
  std::vector<size_t> order(keys.size());
  std::iota(order.begin(), order.end(), 0);
  MergeSort(order, [&](size_t a, size_t b) {
    const std::string& ja = targets->Get(static_cast<int>(a)).scrape_job_name();
    const std::string& jb = targets->Get(static_cast<int>(b)).scrape_job_name();
    if (ja != jb) return ja < jb;
    // Which label set decides rests on the first target alone.
    if (!keys[a].meta.empty()) return PairsLess(keys[a].meta, keys[b].meta);
    return PairsLess(keys[a].labels, keys[b].labels);
  });
  Permute(targets, order);

  SortBy(set->mutable_scrape_configs(), [](const auto& c) -> const std::string& { return c.job_name(); });
  for (auto& c : *set->mutable_scrape_configs()) {
    SortBy(c.mutable_url_params(), [](const auto& p) -> const std::string& { return p.param(); });
  }
}

}  // namespace quorv::wire::onpremgatewaypb
