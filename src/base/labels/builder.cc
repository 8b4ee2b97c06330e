/*
 * Queues edits and merges them with the base only in Labels(). A name can stand in both lists,
 * since Set leaves an earlier deletion in place: the deletion hides the base label while the
 * addition still goes in. The addition list holds a name at most once, which Del relies on when it
 * erases a single match.
 */
#include "base/labels/builder.h"

#include <algorithm>

namespace quorv::labels {

Builder::Builder(::quorv::labels::Labels base) {
  del_.reserve(5);
  add_.reserve(5);
  Reset(std::move(base));
}

Builder& Builder::Reset(::quorv::labels::Labels base) {
  base_ = std::move(base);
  del_.clear();
  add_.clear();
  for (const Label& l : base_) {
    if (l.value.empty()) del_.push_back(l.name);
  }
  return *this;
}

Builder& Builder::Del(std::string_view name) {
  auto it = std::find_if(add_.begin(), add_.end(), [name](const Label& l) { return l.name == name; });
  if (it != add_.end()) add_.erase(it);
  del_.push_back(name);
  return *this;
}

Builder& Builder::Set(std::string_view name, std::string_view value) {
  if (value.empty()) return Del(name);
  for (Label& l : add_) {
    if (l.name == name) {
      l.value = value;
      return *this;
    }
  }
  add_.push_back({name, value});
  return *this;
}

::quorv::labels::Labels Builder::Labels() const {
  if (del_.empty() && add_.empty()) return base_;
  auto pending = [](const auto& list, std::string_view name) {
    return std::any_of(list.begin(), list.end(), [name](const auto& e) {
      if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Label>) {
        return e.name == name;
      } else {
        return e == name;
      }
    });
  };
  // Only an estimate: deletions may repeat or name absent labels, so the signed result can fall
  // below zero. One base label and three deletions give -2, raised to 1 before the cast.
  const ptrdiff_t room = static_cast<ptrdiff_t>(base_.Len() + add_.size()) - static_cast<ptrdiff_t>(del_.size());
  std::vector<Label> out;
  out.reserve(static_cast<size_t>(std::max<ptrdiff_t>(1, room)));
  for (const Label& l : base_) {
    if (!pending(del_, l.name) && !pending(add_, l.name)) out.push_back(l);
  }
  if (!add_.empty()) {
    out.insert(out.end(), add_.begin(), add_.end());
    SortByName(out);
  }
  ::quorv::labels::Labels result = ::quorv::labels::Labels::Borrow(std::move(out));
  // The merged labels still view the base's and the caller's texts; copying them lets the result
  // outlive both.
  result.OwnTexts();
  return result;
}

}  // namespace quorv::labels
