/*
 * Parses a tag record where it lies. Reset takes a reference on the record and reads its header,
 * then each Next cuts one name and one value off the front of data_ and lends them out through two
 * reused wrappers. Rewind and Duplicate are built on Reset, and Duplicate also replays Next. The
 * first error stays in err_ and stops iteration until the next Reset.
 */
#include "base/serialize/decoder.h"

#include "base/ident/identifier.h"
#include "base/serialize/errors.h"

namespace quorv::serialize {

TagDecoderOptions NewTagDecoderOptions(const TagDecoderOptionsConfig& cfg) {
  pool::ObjectPoolOptions pool_opts = pool::NewObjectPoolOptions()
                                          .SetSize(cfg.CheckBytesWrapperPoolSizeOrDefault())
                                          .SetRefillLowWatermark(cfg.CheckBytesWrapperPoolLowWatermarkOrDefault())
                                          .SetRefillHighWatermark(cfg.CheckBytesWrapperPoolHighWatermarkOrDefault());
  std::shared_ptr<checked::CheckedBytesWrapperPool> wrappers = checked::NewCheckedBytesWrapperPool(pool_opts);
  // Each decoder takes two wrappers for its whole life, so the default 16384 serve 8192 decoders.
  wrappers->Init();
  return TagDecoderOptions().SetCheckedBytesWrapperPool(std::move(wrappers));
}

TagDecoder::TagDecoder(TagDecoderOptions opts, TagDecoderPool* pool) : opts_(std::move(opts)), pool_(pool) {
  const auto& wrappers = opts_.CheckedBytesWrapperPool();
  current_tag_name_ = wrappers->Get({});
  current_tag_value_ = wrappers->Get({});
  current_tag_name_->IncRef();
  current_tag_value_->IncRef();
  // The identifiers are bound to the wrappers once; later tags only change the bytes behind them,
  // so a tag from Current() holds good only until the decoder moves on.
  name_id_ = ident::BinaryID(current_tag_name_);
  value_id_ = ident::BinaryID(current_tag_value_);
}

TagDecoder::~TagDecoder() {
  Reset(nullptr);
  // Our own references first; the identifiers then drop theirs and hand the wrappers back.
  current_tag_name_->DecRef();
  current_tag_value_->DecRef();
  name_id_->Finalize();
  value_id_->Finalize();
}

void TagDecoder::Lend(checked::Bytes* wrapper, std::span<const uint8_t> b) {
  checked_data_->IncRef();
  wrapper->Reset(b);
}

void TagDecoder::ReleaseCurrent() {
  // The flags match references to views: when a value fails to decode after its name was lent,
  // only the name's reference is given back.
  if (name_lent_) {
    checked_data_->DecRef();
    current_tag_name_->Reset(std::span<const uint8_t>());
    name_lent_ = false;
  }
  if (value_lent_) {
    checked_data_->DecRef();
    current_tag_value_->Reset(std::span<const uint8_t>());
    value_lent_ = false;
  }
  current_ = ident::Tag();
}

void TagDecoder::Reset(checked::Bytes* record) {
  // Must come first, as it drops the lent views' references through checked_data_, which is
  // cleared below.
  ReleaseCurrent();
  data_ = {};
  length_ = remaining_ = next_calls_ = 0;
  err_ = Error();
  if (checked_data_ != nullptr) {
    checked::Bytes* old = checked_data_;
    checked_data_ = nullptr;
    old->DecRef();
    if (old->NumRef() == 0) old->Finalize();
  }
  if (record == nullptr) return;

  record->IncRef();
  checked_data_ = record;
  data_ = record->Value();

  auto magic = DecodeUInt16();
  if (!magic) {
    err_ = magic.error();
    return;
  }
  if (*magic != HeaderMagicNumber) {
    err_ = errors::Propagate(ErrIncorrectHeader());
    return;
  }
  auto n = DecodeUInt16();
  if (!n) {
    err_ = n.error();
    return;
  }
  int limit = opts_.TagSerializationLimits().MaxNumberTags();
  if (*n > limit) {
    err_ = errors::Errorf("too many tags [ limit = {}, observed = {} ]", limit, *n);
    return;
  }
  length_ = remaining_ = *n;
}

Result<uint16_t> TagDecoder::DecodeUInt16() {
  if (data_.size() < 2) return Fail(errors::Propagate(errInvalidByteStreamUintDecoding()));
  // Low byte first: 0x75, 0x27 gives 0x2775, which is 10101.
  uint16_t v = static_cast<uint16_t>(data_[0] | (data_[1] << 8));
  data_ = data_.subspan(2);
  return v;
}

Result<std::span<const uint8_t>> TagDecoder::DecodeLiteral() {
  auto n = DecodeUInt16();
  if (!n) return Fail(n.error());
  int limit = opts_.TagSerializationLimits().MaxTagLiteralLength();
  if (*n > limit) return Fail(errors::Errorf("tag literal too long [ limit = {}, observed = {} ]", limit, *n));
  if (*n > data_.size()) return Fail(errors::Propagate(errInvalidByteStreamIDDecoding()));
  auto out = data_.first(*n);
  data_ = data_.subspan(*n);
  return out;
}

bool TagDecoder::Next() {
  ReleaseCurrent();
  // Counted even when the call returns false, so that Duplicate can replay to the same state, end
  // or error included.
  ++next_calls_;
  if (err_ || remaining_ <= 0) return false;

  auto fail = [&](Error err) {
    ReleaseCurrent();
    err_ = std::move(err);
    return false;
  };
  auto name = DecodeLiteral();
  if (!name) return fail(name.error());
  if (name->empty()) return fail(errors::Propagate(ErrEmptyTagNameLiteral()));
  Lend(current_tag_name_, *name);
  name_lent_ = true;
  auto value = DecodeLiteral();
  if (!value) return fail(value.error());
  Lend(current_tag_value_, *value);
  value_lent_ = true;

  current_ = ident::Tag{name_id_.get(), value_id_.get()};
  --remaining_;
  return true;
}

void TagDecoder::Rewind() {
  checked::Bytes* record = checked_data_;
  if (record == nullptr) {
    Reset(nullptr);
    return;
  }
  // Without this extra reference, Reset would finalise a record held by the decoder alone before
  // reading it again. With no tag lent, the count goes from 1 to 2, then to 1 and 2 within Reset,
  // and ends at 1.
  record->IncRef();
  Reset(record);
  record->DecRef();
}

ident::TagIterator* TagDecoder::Duplicate() {
  TagDecoder* d = nullptr;
  if (pool_ != nullptr) {
    d = pool_->Get();
  } else {
    d = new TagDecoder(opts_, nullptr);
    d->delete_on_close_ = true;
  }
  d->Reset(checked_data_);
  for (int i = 0; i < next_calls_; ++i) d->Next();
  return d;
}

void TagDecoder::Close() {
  // References go back before the decoder does, so a pooled decoder keeps no record alive.
  Reset(nullptr);
  if (pool_ != nullptr) {
    pool_->Put(this);  // may delete this
  } else if (delete_on_close_) {
    delete this;
  }
}

}  // namespace quorv::serialize
