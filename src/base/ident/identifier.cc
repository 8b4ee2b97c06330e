/*
 * Gives identifiers their comparison, text and release on top of the byte view each kind supplies.
 * A pooled identifier holds one reference on its bytes from creation until Finalize.
 */
#include "base/ident/identifier.h"

#include <algorithm>

namespace quorv::ident {

std::span<const uint8_t> BytesOf(const ID* id) { return id ? id->Bytes() : std::span<const uint8_t>(); }

bool ID::Equal(const ID& other) const {
  auto a = Bytes();
  auto b = other.Bytes();
  // The sizes must be compared first, as std::equal reads as many bytes of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string ID::String() const {
  auto b = Bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::span<const uint8_t> PooledID::Bytes() const {
  if (data_ == nullptr) return {};
  return data_->Value();
}

// Without a pool, a second call finds data_ null and does nothing.
void PooledID::Finalize() {
  if (no_finalize_) return;
  if (data_ != nullptr) {
    checked::Bytes* data = data_;
    data_ = nullptr;
    data->DecRef();
    data->Finalize();
  }
  if (pool_ != nullptr) pool_->Put(this);  // may delete this: nothing follows
}

std::unique_ptr<ID> BinaryID(checked::Bytes* data) {
  // Balanced by the DecRef in Finalize.
  data->IncRef();
  return std::make_unique<PooledID>(data, nullptr);
}

BytesID StringID(std::string_view s) { return BytesID(s); }

}  // namespace quorv::ident
