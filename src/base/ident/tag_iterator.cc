/*
 * Steps a cursor over a copied list of tags or fields. The index starts at -1, before the first
 * entry, so Next has to run before Current holds a tag; it ends at Len, where the tag is blank
 * again. Both resets empty the other list, because a non-empty tag list takes precedence.
 */
#include "base/ident/tag_iterator.h"

namespace quorv::ident {

int TagSliceIter::Len() const { return static_cast<int>(!tags_.empty() ? tags_.size() : fields_.size()); }

bool TagSliceIter::Next() {
  ++current_idx_;
  if (current_idx_ >= Len()) {
    // Held at Len so that repeated calls after the end don't push the index further.
    current_idx_ = Len();
    current_tag_ = Tag();
    return false;
  }
  if (!tags_.empty()) {
    current_tag_ = tags_[current_idx_];
  } else {
    const Field& f = fields_[current_idx_];
    name_bytes_id_.Reset(f.Name);
    value_bytes_id_.Reset(f.Value);
    current_tag_ = Tag{&name_bytes_id_, &value_bytes_id_};
  }
  return true;
}

int TagSliceIter::Remaining() const {
  int r = Len() - current_idx_ - 1;
  return r < 0 ? 0 : r;
}

void TagSliceIter::Rewind() {
  current_idx_ = -1;
  current_tag_ = Tag();
}

void TagSliceIter::Reset(const Tags& tags) {
  tags_.assign(tags.Values().begin(), tags.Values().end());
  fields_.clear();
  Rewind();
}

void TagSliceIter::ResetFields(std::span<const Field> fields) {
  tags_.clear();
  fields_.assign(fields.begin(), fields.end());
  Rewind();
}

TagIterator* TagSliceIter::Duplicate() {
  if (pool_ != nullptr) {
    ident::TagsIterator* d = pool_->TagsIterator();
    auto* it = static_cast<TagSliceIter*>(d);
    it->tags_ = tags_;
    it->fields_ = fields_;
    it->Rewind();
    // Replays Next instead of copying current_tag_, which over fields would point into this
    // iterator's own identifiers. With the index at 1 it runs twice, from -1 to 1.
    for (int i = -1; i < current_idx_ && i + 1 <= Len(); ++i) it->Next();
    return it;
  }
  auto* it = new TagSliceIter(nullptr);
  it->tags_ = tags_;
  it->fields_ = fields_;
  it->delete_on_close_ = true;
  return it;
}

void TagSliceIter::Close() {
  tags_.clear();
  fields_.clear();
  Rewind();
  if (pool_ != nullptr) {
    pool_->PutTagsIterator(this);  // may delete this
  } else if (delete_on_close_) {
    delete this;
  }
}

}  // namespace quorv::ident
