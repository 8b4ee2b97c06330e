#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/checked/bytes.h"
#include "base/errors/error.h"

// Identifiers and tags of the storage primitives. Identifiers and iterators that come from a pool belong to its
// cycle: Finalize (identifiers, tags, tag lists) or Close (iterators) hands them back, and the pool may delete them
// then. Identifiers that no pool made are plain values owned by whoever made them; a Tag only points at its name and
// value.
namespace quorv::ident {

class Pool;

// An identifier: a byte string with an equality test and an optional return to a pool.
class ID {
 public:
  virtual ~ID() = default;
  virtual std::span<const uint8_t> Bytes() const = 0;
  // Same length and same bytes.
  bool Equal(const ID& other) const;
  virtual void Finalize() = 0;
  virtual bool IsNoFinalize() const = 0;
  virtual void NoFinalize() = 0;
  std::string String() const;
};

using TagName = ID;
using TagValue = ID;

// The bytes of an identifier, empty for none.
std::span<const uint8_t> BytesOf(const ID* id);

// A name and a value that an iterator can walk in place of tags.
struct Field {
  std::span<const uint8_t> Name;
  std::span<const uint8_t> Value;
};

struct Tag {
  TagName* Name = nullptr;
  TagValue* Value = nullptr;
  bool noFinalize = false;

  // Keeps this tag and its name and value out of the finalise cycle for good.
  void NoFinalize();
  // Finalises the name, then the value, and forgets both; nothing when marked NoFinalize.
  void Finalize();
  bool Equal(const Tag& other) const;
};

// A list of tags, possibly from a pool's tag array pool.
class Tags {
 public:
  Tags() = default;
  Tags(std::vector<Tag> values, Pool* pool) : values_(std::move(values)), pool_(pool) {}

  const std::vector<Tag>& Values() const { return values_; }
  void Reset(std::vector<Tag> values) { values_ = std::move(values); }
  void Append(Tag t) { values_.push_back(t); }
  // Marks every tag's name and value NoFinalize, and the list itself.
  void NoFinalize();
  // Finalises every tag and hands the emptied list back to the pool, if any.
  void Finalize();
  // Same tags at the same positions.
  bool Equal(const Tags& other) const;

  std::vector<Tag> TakeValues() { return std::move(values_); }

 private:
  std::vector<Tag> values_;
  Pool* pool_ = nullptr;
  bool no_finalize_ = false;
};

// Walks tags. Current stays valid until the next Next, Rewind or Close.
class TagIterator {
 public:
  virtual ~TagIterator() = default;
  // Ends the iterator: a pooled one goes back to its pool, a duplicate made without a pool is deleted.
  virtual void Close() = 0;
  virtual Tag Current() const = 0;
  virtual int CurrentIndex() const = 0;
  // An iterator over the same tags at the same position; Close it when done.
  virtual TagIterator* Duplicate() = 0;
  virtual Error Err() const = 0;
  virtual int Len() const = 0;
  virtual bool Next() = 0;
  virtual int Remaining() const = 0;
  virtual void Rewind() = 0;
};

class TagsIterator : public TagIterator {
 public:
  virtual void Reset(const Tags& tags) = 0;
  virtual void ResetFields(std::span<const Field> fields) = 0;
};

// Hands out identifiers, tags, tag lists and iterators and takes them back. Safe for concurrent use.
class Pool {
 public:
  virtual ~Pool() = default;
  // An identifier that takes a reference on the bytes (count 0 when given) and keeps it.
  virtual ID* BinaryID(checked::Bytes* data) = 0;
  virtual Tag BinaryTag(checked::Bytes* name, checked::Bytes* value) = 0;
  // A copy over new checked bytes.
  virtual ID* Clone(const ID& id) = 0;
  virtual Tag CloneTag(const Tag& tag) = 0;
  virtual ident::Tags CloneTags(const ident::Tags& tags) = 0;
  // An identifier that this pool made, back to the pool as it is.
  virtual void Put(ID* id) = 0;
  virtual void PutTag(Tag tag) = 0;
  virtual void PutTags(ident::Tags tags) = 0;
  virtual void PutTagsIterator(ident::TagsIterator* iter) = 0;
  // An identifier over a copy of the text.
  virtual ID* StringID(std::string_view s) = 0;
  virtual Tag StringTag(std::string_view name, std::string_view value) = 0;
  // An empty list from the tag array pool.
  virtual ident::Tags Tags() = 0;
  virtual ident::TagsIterator* TagsIterator() = 0;
};

}  // namespace quorv::ident
