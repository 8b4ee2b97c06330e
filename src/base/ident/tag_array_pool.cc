/*
 * Recycles tag vectors: fresh ones come with reserved room, and returned ones are wiped before the
 * size limit decides whether they are kept.
 */
#include "base/ident/tag_array_pool.h"

namespace quorv::ident {

std::vector<Tag> defaultTagFinalizerFn(std::vector<Tag> tags) {
  for (Tag& t : tags) t = Tag();
  // clear drops the length but keeps the capacity, which is what makes the vector worth pooling.
  tags.clear();
  return tags;
}

tagArrayPool::tagArrayPool(tagArrayPoolOpts opts)
    : opts_(std::move(opts)), pool_(pool::NewObjectPool<std::vector<Tag>>(opts_.Options)) {
  if (!opts_.FinalizeFn) opts_.FinalizeFn = defaultTagFinalizerFn;
}

void tagArrayPool::Init() {
  size_t capacity = static_cast<size_t>(opts_.Capacity > 0 ? opts_.Capacity : 0);
  pool_->Init([capacity] {
    std::vector<Tag> v;
    v.reserve(capacity);
    return v;
  });
}

void tagArrayPool::Put(std::vector<Tag> tags) {
  tags = opts_.FinalizeFn(std::move(tags));
  if (opts_.MaxCapacity < 1 || tags.capacity() <= static_cast<size_t>(opts_.MaxCapacity)) pool_->Put(std::move(tags));
}

}  // namespace quorv::ident
