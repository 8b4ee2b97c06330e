#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/labels/labels.h"

namespace quorv::labels {

// The copying label editor: records deletions and additions against a base set, which it never writes to, and
// builds a new set from them. Used where sets are assembled once and kept (target labels), not per sample.
//
// Texts given to Set and Del need to live until Labels() returns; a built result owns copies of all its texts.
// An empty value means absent, both for Set and for the base.
class Builder {
 public:
  explicit Builder(::quorv::labels::Labels base = ::quorv::labels::Labels());

  // Takes a new base, empties both lists, and queues the deletion of every base label with an empty value.
  Builder& Reset(::quorv::labels::Labels base);

  // Drops the pending addition of name (later additions keep their order) and queues its deletion.
  Builder& Del(std::string_view name);
  Builder& Del(std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) Del(n);
    return *this;
  }
  // An empty value is Del(name); else replaces a pending addition of name or queues a new one.
  Builder& Set(std::string_view name, std::string_view value);

  // The base itself when nothing is pending; else a new sorted set: the base labels that are neither deleted
  // nor re-set, then the additions.
  ::quorv::labels::Labels Labels() const;

 private:
  ::quorv::labels::Labels base_;
  std::vector<std::string_view> del_;
  std::vector<Label> add_;
};

}  // namespace quorv::labels
