#pragma once

#include <span>
#include <vector>

#include "base/ident/identifier.h"
#include "base/ident/types.h"

namespace quorv::ident {

// Walks a tag list, or a field list when the tag list is empty. Over fields it repoints two reusable identifiers
// instead of making one per field.
class TagSliceIter final : public TagsIterator {
 public:
  // pool: the pool that made it (Close hands it back there); none for an iterator owned by its maker.
  explicit TagSliceIter(Pool* pool = nullptr) : pool_(pool) {}

  void Close() override;
  Tag Current() const override { return current_tag_; }
  int CurrentIndex() const override { return current_idx_ < 0 ? 0 : current_idx_; }
  TagIterator* Duplicate() override;
  Error Err() const override { return {}; }
  int Len() const override;
  bool Next() override;
  int Remaining() const override;
  void Rewind() override;
  void Reset(const Tags& tags) override;
  void ResetFields(std::span<const Field> fields) override;

 private:
  std::vector<Tag> tags_;
  std::vector<Field> fields_;
  int current_idx_ = -1;
  Tag current_tag_;
  ReusableBytesID name_bytes_id_;
  ReusableBytesID value_bytes_id_;
  Pool* pool_ = nullptr;
  bool delete_on_close_ = false;
};

}  // namespace quorv::ident
