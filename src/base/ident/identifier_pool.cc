/*
 * Hands out identifiers, tags, tag lists and iterators from object pools and takes them back.
 * While in use, an identifier or iterator is a raw pointer released from its unique_ptr; the
 * matching Put wraps it again. Each identifier handed out carries a pointer to this pool, through
 * which its Finalize reaches Put, while its bytes are finalised separately. Tags are built from
 * two identifiers made one after the other.
 */
#include "base/ident/identifier_pool.h"

#include "base/ident/identifier.h"
#include "base/ident/tag_array_pool.h"
#include "base/ident/tag_iterator.h"
#include "base/pool/misuse.h"
#include "base/pool/object_pool.h"

namespace quorv::ident {
namespace {

class SimplePool final : public Pool {
 public:
  // A capacity of zero or less selects the default. The factories set up in the body capture this,
  // so the object must stay at its address as long as its pools may create objects.
  SimplePool(std::shared_ptr<pool::CheckedBytesPool> bytes_pool, const PoolOptions& opts)
      : bytes_pool_(std::move(bytes_pool)),
        pool_(pool::NewObjectPool<std::unique_ptr<PooledID>>(opts.IDPoolOptions)),
        tag_array_pool_(tagArrayPoolOpts{
            .Options = opts.TagsPoolOptions.value_or(pool::NewObjectPoolOptions()),
            .Capacity = opts.TagsCapacity > 0 ? opts.TagsCapacity : defaultCapacityOptions,
            .MaxCapacity = opts.TagsMaxCapacity > 0 ? opts.TagsMaxCapacity : defaultMaxCapacityOptions,
            .FinalizeFn = defaultTagFinalizerFn,
        }),
        iters_pool_(pool::NewObjectPool<std::unique_ptr<TagSliceIter>>(opts.TagsIteratorPoolOptions)) {
    // New identifiers start without bytes; BinaryID and Clone attach them through Reset, which
    // also clears a NoFinalize mark left from earlier use.
    pool_->Init([this] { return std::make_unique<PooledID>(nullptr, this); });
    tag_array_pool_.Init();
    iters_pool_->Init([this] { return std::make_unique<TagSliceIter>(this); });
  }

  ID* BinaryID(checked::Bytes* data) override {
    PooledID* id = pool_->Get().release();
    // This reference belongs to the identifier, whose Finalize drops it.
    data->IncRef();
    id->Reset(data, this);
    return id;
  }

  Tag BinaryTag(checked::Bytes* name, checked::Bytes* value) override { return Tag{BinaryID(name), BinaryID(value)}; }

  ID* StringID(std::string_view s) override {
    checked::Bytes* b = bytes_pool_->Get(static_cast<int>(s.size()));
    // A reference is held while the text is written and dropped before BinaryID takes the
    // identifier's own. The bytes thus end with one reference more than Get gave, not two.
    b->IncRef();
    b->AppendAll(s);
    b->DecRef();
    return BinaryID(b);
  }

  Tag StringTag(std::string_view name, std::string_view value) override { return Tag{StringID(name), StringID(value)}; }

  ID* Clone(const ID& src) override {
    auto bytes = src.Bytes();
    checked::Bytes* b = bytes_pool_->Get(static_cast<int>(bytes.size()));
    b->IncRef();
    b->AppendAll(bytes);
    PooledID* id = pool_->Get().release();
    id->Reset(b, this);  // the one reference taken above is the identifier's
    return id;
  }

  Tag CloneTag(const Tag& tag) override {
    // A missing name or value is cloned as an empty identifier, so both halves of the new tag are
    // set even when those of the source are null.
    static const BytesID empty;
    const ID& name = tag.Name ? *tag.Name : static_cast<const ID&>(empty);
    const ID& value = tag.Value ? *tag.Value : static_cast<const ID&>(empty);
    return Tag{Clone(name), Clone(value)};
  }

  ident::Tags CloneTags(const ident::Tags& tags) override {
    std::vector<Tag> values = tag_array_pool_.Get();
    // The final size is known, so the list grows at most once while the clones are added.
    values.reserve(tags.Values().size());
    for (const Tag& t : tags.Values()) values.push_back(CloneTag(t));
    return ident::Tags(std::move(values), this);
  }

  ident::Tags Tags() override { return ident::Tags(tag_array_pool_.Get(), this); }

  ident::TagsIterator* TagsIterator() override { return iters_pool_->Get().release(); }

  void Put(ID* id) override {
    auto* pooled = dynamic_cast<PooledID*>(id);
    // The cast gives null for other kinds, such as BytesID. The owner test catches identifiers
    // made by another pool or by the free BinaryID, whose owner is null.
    if (pooled == nullptr || pooled->OwnerPool() != this) {
      pool::FatalMisuse("identifier put into a pool that did not make it");
    }
    pool_->Put(std::unique_ptr<PooledID>(pooled));
  }

  void PutTag(Tag tag) override {
    // Either half may be null and is then skipped.
    if (tag.Name) Put(tag.Name);
    if (tag.Value) Put(tag.Value);
  }

  void PutTags(ident::Tags tags) override { tag_array_pool_.Put(tags.TakeValues()); }

  void PutTagsIterator(ident::TagsIterator* iter) override {
    auto* it = dynamic_cast<TagSliceIter*>(iter);
    if (it == nullptr) pool::FatalMisuse("iterator put into a pool that did not make it");
    // Clears the iterator before it goes back, so that it doesn't refer to the last user's tags
    // while idle. After Put another thread may already hold it.
    it->Reset(ident::Tags());
    iters_pool_->Put(std::unique_ptr<TagSliceIter>(it));
  }

 private:
  std::shared_ptr<pool::CheckedBytesPool> bytes_pool_;
  std::unique_ptr<pool::ObjectPool<std::unique_ptr<PooledID>>> pool_;
  tagArrayPool tag_array_pool_;
  std::unique_ptr<pool::ObjectPool<std::unique_ptr<TagSliceIter>>> iters_pool_;
};

}  // namespace

std::unique_ptr<Pool> NewPool(std::shared_ptr<pool::CheckedBytesPool> bytes_pool, PoolOptions opts) {
  return std::make_unique<SimplePool>(std::move(bytes_pool), opts);
}

}  // namespace quorv::ident
