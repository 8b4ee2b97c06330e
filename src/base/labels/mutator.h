#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/labels/labels.h"

namespace quorv::labels {

// The in-place label editor of the hot paths: it records deletions and additions and applies them to a set in
// one pass, with swap-removal and in-place overwrites. Its lists keep their room across Reset, so a warm
// Mutator allocates nothing; the only allocation is a set growing past its pair capacity.
//
// A Mutator owns no text: the names and values given to Set and Del must stay alive until the edited set is no
// longer read. An empty value means absent: setting one deletes the label.
//
// A round is Reset, any Set and Del, then one Mutate or MutateNoSort; nothing forces Reset between rounds, so
// skipping it applies the old edits again.
class Mutator {
 public:
  Mutator() = default;

  Mutator& Reset() {
    del_.clear();
    add_.clear();
    return *this;
  }

  // Drops any pending addition of name and queues its deletion.
  Mutator& Del(std::string_view name);
  Mutator& Del(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) Del(n);
    return *this;
  }
  // An empty value is Del(name). Replaces a pending addition of name or queues a new one; a pending deletion of
  // the same name stays queued (the base label goes, the new pair comes back).
  Mutator& Set(std::string_view name, std::string_view value);

  // Applies the pending edits to ls in place, leaving it unsorted, and returns it. Labels with empty values are
  // removed too (their names join the pending deletions). The pending lists are kept.
  Labels& MutateNoSort(Labels& ls);
  // MutateNoSort, then sorts by name; a set with nothing to apply is returned as given, unsorted.
  Labels& Mutate(Labels& ls);
  static void SortLabels(Labels& ls) { ls.Sort(); }

  bool Empty() const { return del_.empty() && add_.empty(); }

 private:
  std::vector<std::string_view> del_;
  std::vector<Label> add_;
};

}  // namespace quorv::labels
