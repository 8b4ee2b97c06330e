/*
 * Edits gather in two pending lists, and MutateNoSort applies the deletions to the label vector
 * before the additions.
 */
#include "base/labels/mutator.h"

#include <algorithm>

namespace quorv::labels {

Mutator& Mutator::Del(std::string_view name) {
  std::erase_if(add_, [name](const Label& l) { return SameName(l.name, name); });
  del_.push_back(name);
  return *this;
}

Mutator& Mutator::Set(std::string_view name, std::string_view value) {
  if (value.empty()) return Del(name);
  for (Label& l : add_) {
    if (SameName(l.name, name)) {
      l.value = value;
      return *this;
    }
  }
  add_.push_back({name, value});
  return *this;
}

Labels& Mutator::MutateNoSort(Labels& ls) {
  std::vector<Label>& v = ls.labels_;
  for (const Label& l : v) {
    if (l.value.empty()) del_.push_back(l.name);
  }
  if (del_.empty() && add_.empty()) return ls;
  size_t n = v.size();
  for (std::string_view name : del_) {
    for (size_t i = 0; i < n; ++i) {
      if (SameName(v[i].name, name)) {
        // The last live label fills the gap, so order is lost: deleting b from a, b, c, d leaves
        // a, d, c.
        v[i] = v[n - 1];
        --n;
        break;
      }
    }
  }
  // Cuts the vacated tail before additions, since push_back must land right after the n live
  // labels.
  v.resize(n);
  for (const Label& a : add_) {
    bool found = false;
    for (size_t i = 0; i < n; ++i) {
      if (SameName(v[i].name, a.name)) {
        v[i].value = a.value;
        found = true;
        break;
      }
    }
    if (!found) {
      v.push_back(a);
      ++n;
    }
  }
  return ls;
}

Labels& Mutator::Mutate(Labels& ls) {
  // Checked before the call because MutateNoSort would leave such a set alone but Sort would still
  // reorder it.
  const bool empty_values = std::any_of(ls.begin(), ls.end(), [](const Label& l) { return l.value.empty(); });
  if (del_.empty() && add_.empty() && !empty_values) return ls;  // nothing to apply: left as given
  MutateNoSort(ls);
  ls.Sort();
  return ls;
}

}  // namespace quorv::labels
