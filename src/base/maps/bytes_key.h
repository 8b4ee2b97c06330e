#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace quorv::maps {

// A byte-string map key. A key made from a view borrows the caller's bytes, so lookups allocate nothing;
// Copy gives a key that owns its bytes (shared, so copying the key value never copies the bytes again).
class BytesKey {
 public:
  BytesKey() = default;
  BytesKey(std::string_view bytes) : view_(bytes) {}    // NOLINT: borrowed keys are passed where views are.
  BytesKey(const std::string& bytes) : view_(bytes) {}  // NOLINT
  BytesKey(const char* bytes) : view_(bytes) {}         // NOLINT

  // A key holding its own copy of bytes; an empty key stays empty and allocates nothing.
  static BytesKey Copy(std::string_view bytes) {
    BytesKey k;
    if (bytes.empty()) return k;
    auto storage = std::make_shared_for_overwrite<char[]>(bytes.size());
    std::memcpy(storage.get(), bytes.data(), bytes.size());
    k.view_ = std::string_view(storage.get(), bytes.size());
    k.storage_ = std::move(storage);
    return k;
  }

  std::string_view view() const { return view_; }
  bool owned() const { return storage_ != nullptr; }

 private:
  std::string_view view_;
  std::shared_ptr<const char[]> storage_;
};

}  // namespace quorv::maps
