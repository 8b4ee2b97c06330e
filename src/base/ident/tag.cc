/*
 * Compares tags and returns them to their pool. Finalising detaches a name, value or list from its
 * holder before passing it on, so a second call can't release the same identifier twice.
 */
#include <algorithm>

#include "base/ident/types.h"

namespace quorv::ident {

namespace {
bool SameBytes(const ID* a, const ID* b) {
  // BytesOf gives an empty span for null, so a tag without a value equals one whose value is
  // empty.
  auto x = BytesOf(a);
  auto y = BytesOf(b);
  return x.size() == y.size() && std::equal(x.begin(), x.end(), y.begin());
}
}  // namespace

void Tag::NoFinalize() {
  noFinalize = true;
  if (Name) Name->NoFinalize();
  if (Value) Value->NoFinalize();
}

void Tag::Finalize() {
  if (noFinalize) return;
  if (Name) {
    TagName* n = Name;
    Name = nullptr;
    n->Finalize();
  }
  if (Value) {
    TagValue* v = Value;
    Value = nullptr;
    v->Finalize();
  }
}

bool Tag::Equal(const Tag& other) const { return SameBytes(Name, other.Name) && SameBytes(Value, other.Value); }

void Tags::NoFinalize() {
  no_finalize_ = true;
  for (Tag& t : values_) {
    if (t.Name) t.Name->NoFinalize();
    if (t.Value) t.Value->NoFinalize();
  }
}

void Tags::Finalize() {
  if (no_finalize_) return;
  std::vector<Tag> values = std::move(values_);
  // A moved-from vector is only promised to be valid, so clear makes the emptiness certain.
  values_.clear();
  for (Tag& t : values) t.Finalize();
  if (pool_ != nullptr) pool_->PutTags(ident::Tags(std::move(values), pool_));
}

bool Tags::Equal(const Tags& other) const {
  if (values_.size() != other.values_.size()) return false;
  for (size_t i = 0; i < values_.size(); ++i) {
    if (!values_[i].Equal(other.values_[i])) return false;
  }
  return true;
}

}  // namespace quorv::ident
