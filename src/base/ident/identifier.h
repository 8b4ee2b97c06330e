#pragma once

#include <memory>
#include <string>

#include "base/ident/types.h"

namespace quorv::ident {

// An identifier that owns a copy of its bytes and never goes to a pool.
class BytesID final : public ID {
 public:
  BytesID() = default;
  explicit BytesID(std::string_view b) : bytes_(b) {}
  explicit BytesID(std::span<const uint8_t> b) : bytes_(reinterpret_cast<const char*>(b.data()), b.size()) {}

  std::span<const uint8_t> Bytes() const override {
    return {reinterpret_cast<const uint8_t*>(bytes_.data()), bytes_.size()};
  }
  void Finalize() override {}
  bool IsNoFinalize() const override { return true; }
  void NoFinalize() override {}

 private:
  std::string bytes_;
};

// An identifier that points at bytes owned elsewhere and can be repointed without copying.
class ReusableBytesID final : public ID {
 public:
  ReusableBytesID() = default;
  void Reset(std::span<const uint8_t> b) { bytes_ = b; }
  std::span<const uint8_t> Bytes() const override { return bytes_; }
  void Finalize() override {}
  bool IsNoFinalize() const override { return false; }
  void NoFinalize() override {}

 private:
  std::span<const uint8_t> bytes_;
};

inline ReusableBytesID NewReusableBytesID() { return ReusableBytesID(); }

// The identifier over checked bytes. Finalize drops its reference, finalises the bytes (which returns them to their
// pool) and, when a pool made it, goes back to that pool.
class PooledID final : public ID {
 public:
  PooledID() = default;
  PooledID(checked::Bytes* data, Pool* pool) : data_(data), pool_(pool) {}

  std::span<const uint8_t> Bytes() const override;
  void Finalize() override;
  bool IsNoFinalize() const override { return no_finalize_; }
  void NoFinalize() override { no_finalize_ = true; }

  // Used by the pool that owns it.
  void Reset(checked::Bytes* data, Pool* pool) {
    data_ = data;
    pool_ = pool;
    no_finalize_ = false;
  }
  Pool* OwnerPool() const { return pool_; }

 private:
  checked::Bytes* data_ = nullptr;
  Pool* pool_ = nullptr;
  bool no_finalize_ = false;
};

// An identifier without a pool that takes a reference on the bytes.
std::unique_ptr<ID> BinaryID(checked::Bytes* data);
// An identifier without a pool over a copy of the text.
BytesID StringID(std::string_view s);

}  // namespace quorv::ident
