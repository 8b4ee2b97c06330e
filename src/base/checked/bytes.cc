/*
 * Implements a byte array that checks its own use: each access opens a read or write scope on the
 * inherited reference counter, which ends the process when no reference is held or two writes
 * overlap. The value lives either in owned_ or in a borrowed view, and is_borrowed_ says which.
 * Writes that change or add bytes go through MakeOwned first, so borrowed memory is not modified.
 */
#include "base/checked/bytes.h"

#include <fmt/format.h>

#include "base/pool/misuse.h"

namespace quorv::checked {

namespace {

const std::shared_ptr<const BytesOptions>& DefaultBytesOptions() {
  static const auto opts = std::make_shared<const BytesOptions>();
  return opts;
}

// Brackets one access with its counter.
class ReadScope {
 public:
  explicit ReadScope(const RefCount& r) : r_(r) { r_.IncReads(); }
  ~ReadScope() { r_.DecReads(); }

 private:
  const RefCount& r_;
};

class WriteScope {
 public:
  explicit WriteScope(RefCount& r) : r_(r) { r_.IncWrites(); }
  ~WriteScope() { r_.DecWrites(); }

 private:
  RefCount& r_;
};

}  // namespace

Bytes::Bytes(std::vector<uint8_t> value, std::shared_ptr<const BytesOptions> opts)
    : opts_(opts ? std::move(opts) : std::shared_ptr<const BytesOptions>(DefaultBytesOptions())),
      owned_(std::move(value)) {
  SetOnFinalize(this);
}

std::span<const uint8_t> Bytes::Value() const {
  // Closes when the method returns, while the span lives on; the caller must keep its reference
  // for as long as it uses the span.
  ReadScope s(*this);
  return is_borrowed_ ? borrowed_ : std::span<const uint8_t>(owned_);
}

std::string_view Bytes::View() const {
  auto b = Value();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

size_t Bytes::Len() const {
  ReadScope s(*this);
  return is_borrowed_ ? borrowed_.size() : owned_.size();
}

size_t Bytes::Cap() const {
  ReadScope s(*this);
  return is_borrowed_ ? borrowed_.size() : owned_.capacity();
}

void Bytes::MakeOwned() {
  if (!is_borrowed_) return;
  // Copies before the view is cleared, reusing whatever storage owned_ still has from earlier.
  owned_.assign(borrowed_.begin(), borrowed_.end());
  borrowed_ = {};
  is_borrowed_ = false;
}

std::span<uint8_t> Bytes::MutableBytes() {
  WriteScope s(*this);
  MakeOwned();
  return owned_;
}

void Bytes::Resize(size_t size) {
  WriteScope s(*this);
  if (is_borrowed_) {
    if (size > borrowed_.size())
      pool::FatalMisuse(fmt::format("resize beyond capacity: size={}, cap={}", size, borrowed_.size()));
    // Only narrows the view, so no copy is needed. The capacity shrinks with it: 5 borrowed bytes
    // cut to 2 cannot be resized back to 5.
    borrowed_ = borrowed_.first(size);
    return;
  }
  if (size > owned_.capacity())
    pool::FatalMisuse(fmt::format("resize beyond capacity: size={}, cap={}", size, owned_.capacity()));
  // Stays within the capacity, so the storage does not move; bytes added by growing are zero.
  owned_.resize(size);
}

void Bytes::Append(uint8_t b) {
  WriteScope s(*this);
  MakeOwned();
  owned_.push_back(b);
}

void Bytes::AppendAll(std::span<const uint8_t> b) {
  WriteScope s(*this);
  MakeOwned();
  // The bytes must not come from owned_ itself: insert does not allow a range of the vector it
  // grows.
  owned_.insert(owned_.end(), b.begin(), b.end());
}

void Bytes::Reset(std::span<const uint8_t> value) {
  WriteScope s(*this);
  borrowed_ = value;
  is_borrowed_ = true;
}

void Bytes::Reset(std::vector<uint8_t> value) {
  WriteScope s(*this);
  owned_ = std::move(value);
  borrowed_ = {};
  is_borrowed_ = false;
}

void Bytes::OnFinalize() {
  // Has to stay the last step, since the finaliser may delete this array.
  if (BytesFinalizer* f = opts_->Finalizer()) f->FinalizeBytes(this);
}

std::unique_ptr<Bytes> NewBytes(std::vector<uint8_t> value, std::shared_ptr<const BytesOptions> opts) {
  return std::make_unique<Bytes>(std::move(value), std::move(opts));
}

}  // namespace quorv::checked
