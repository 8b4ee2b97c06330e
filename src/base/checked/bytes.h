#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/checked/ref.h"

namespace quorv::checked {

class Bytes;

// Takes a checked byte array back when its last reference is released and it is finalised.
class BytesFinalizer {
 public:
  virtual ~BytesFinalizer() = default;
  virtual void FinalizeBytes(Bytes* b) = 0;
};

// A finaliser made of a function.
class BytesFinalizerFn final : public BytesFinalizer {
 public:
  explicit BytesFinalizerFn(std::function<void(Bytes*)> fn) : fn_(std::move(fn)) {}
  void FinalizeBytes(Bytes* b) override { fn_(b); }

 private:
  std::function<void(Bytes*)> fn_;
};

// Options of checked bytes: an immutable value. The finaliser is not owned and must outlive every array that
// carries it (it is the pool that made them).
class BytesOptions {
 public:
  BytesFinalizer* Finalizer() const { return finalizer_; }
  BytesOptions SetFinalizer(BytesFinalizer* f) const {
    BytesOptions o = *this;
    o.finalizer_ = f;
    return o;
  }

 private:
  BytesFinalizer* finalizer_ = nullptr;
};

// A byte array with a reference count and read and write counters. Every access is bracketed by its counter, so it
// needs a held reference; at most one write at a time.
//
// The value is either owned (a growable array) or borrowed (a view set by Reset, never written: a write first
// copies it into owned storage).
//
// Ownership: an array whose options carry a finaliser belongs to that finaliser's cycle (it is handed back on
// Finalize and may be deleted there); one without is owned by whoever made it.
class Bytes final : public RefCount, public OnFinalizeHandler {
 public:
  Bytes(std::vector<uint8_t> value, std::shared_ptr<const BytesOptions> opts);

  // A view of the value (no copy), valid until the next write. (The accessor cannot share the class's name.)
  std::span<const uint8_t> Value() const;
  std::string_view View() const;
  size_t Len() const;
  size_t Cap() const;
  // The value for writing in place (a borrowed value is copied into owned storage first).
  std::span<uint8_t> MutableBytes();

  // Sets the length; it must not exceed the capacity.
  void Resize(size_t size);
  void Append(uint8_t b);
  void AppendAll(std::span<const uint8_t> b);
  void AppendAll(std::string_view b) { AppendAll(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size())); }
  // Makes this array the value: borrowed, no copy. It must outlive every read.
  void Reset(std::span<const uint8_t> value);
  // Makes this array the value: owned, moved in.
  void Reset(std::vector<uint8_t> value);

  // Hands the array to the options' finaliser, if any.
  void OnFinalize() override;

  const std::shared_ptr<const BytesOptions>& Options() const { return opts_; }

 private:
  void MakeOwned();

  std::shared_ptr<const BytesOptions> opts_;
  std::vector<uint8_t> owned_;
  std::span<const uint8_t> borrowed_;
  bool is_borrowed_ = false;
};

// A checked array over the value with the given options (none: no finaliser). Its count starts at 0.
std::unique_ptr<Bytes> NewBytes(std::vector<uint8_t> value, std::shared_ptr<const BytesOptions> opts = nullptr);

}  // namespace quorv::checked
