/*
 * Builds a tag record in buf_ and publishes it through checked_bytes_ once it is complete. That
 * wrapper's reference count doubles as the in-use mark: Encode raises it, Data tests it, and Reset
 * drops it so that the buffer can be written again.
 */
#include "base/serialize/encoder.h"

#include "base/serialize/errors.h"

namespace quorv::serialize {

TagEncoder::TagEncoder(TagEncoderOptions opts, TagEncoderPool* pool)
    : checked_bytes_(checked::NewBytes({})), opts_(opts), pool_(pool) {
  // A negative capacity cast straight to size_t would ask for a huge buffer, so it counts as 0.
  buf_.reserve(static_cast<size_t>(opts_.InitialCapacity() > 0 ? opts_.InitialCapacity() : 0));
}

Result<void> TagEncoder::EncodeLiteral(std::span<const uint8_t> b) {
  // Checked before the cast below, which would turn a length of 65536 into 0.
  if (b.size() > opts_.TagSerializationLimits().MaxTagLiteralLength()) {
    return Fail(errors::Propagate(errTagLiteralTooLong()));
  }
  PutUint16(static_cast<uint16_t>(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return {};
}

Result<void> TagEncoder::Encode(ident::TagIterator& it) {
  if (checked_bytes_->NumRef() > 0) return Fail(errors::Propagate(errTagEncoderInUse()));
  it.Rewind();
  auto fail = [&](Error err) {
    buf_.clear();
    it.Rewind();
    return Fail(errors::Propagate(std::move(err)));
  };
  int n = it.Remaining();
  int limit = opts_.TagSerializationLimits().MaxNumberTags();
  if (n > limit) return fail(errors::Errorf("too many tags to encode ({}), limit is: {}", n, limit));

  buf_.clear();
  PutUint16(HeaderMagicNumber);
  PutUint16(static_cast<uint16_t>(n));
  while (it.Next()) {
    ident::Tag tag = it.Current();
    auto name = ident::BytesOf(tag.Name);
    if (name.empty()) return fail(ErrEmptyTagNameLiteral());
    if (auto r = EncodeLiteral(name); !r) return fail(r.error());
    if (auto r = EncodeLiteral(ident::BytesOf(tag.Value)); !r) return fail(r.error());
  }
  // Next returns false at the end and on failure alike; only Err tells them apart.
  if (Error err = it.Err()) return fail(err);
  it.Rewind();

  // Lent only now, because growth of buf_ could have moved the bytes under an earlier view.
  checked_bytes_->IncRef();
  checked_bytes_->Reset(std::span<const uint8_t>(buf_));
  return {};
}

std::pair<checked::Bytes*, bool> TagEncoder::Data() {
  if (checked_bytes_->NumRef() <= 0) return {nullptr, false};
  return {checked_bytes_.get(), true};
}

void TagEncoder::Reset() {
  if (checked_bytes_->NumRef() <= 0) return;
  buf_.clear();
  checked_bytes_->Reset(std::span<const uint8_t>());
  checked_bytes_->DecRef();
}

void TagEncoder::Finalize() {
  Reset();
  if (pool_ != nullptr) pool_->Put(this);  // may delete this
}

}  // namespace quorv::serialize
