#include "scrape/textparse/delimited_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/proto/buffer.h"
#include "scrape/textparse/parser_error.h"

namespace quorv::textparse {
namespace {

constexpr size_t kMinBuffer = 4096;
constexpr int kMaxEmptyReads = 100;

}  // namespace

const Error& errInvalidVarint() {
  static const Error err = errors::Plain("protobufparse: invalid varint encountered");
  return err;
}

DelimitedReader::DelimitedReader(std::string_view body, size_t max_message)
    : data_(reinterpret_cast<const uint8_t*>(body.data())), len_(body.size()), max_message_(max_message) {}

DelimitedReader::DelimitedReader(BodyReader* reader, std::vector<char>* scratch, size_t max_message)
    : max_message_(max_message), reader_(reader), scratch_(scratch ? scratch : &own_scratch_) {
  if (scratch_->size() < scratch_->capacity()) scratch_->resize(scratch_->capacity());
  data_ = reinterpret_cast<const uint8_t*>(scratch_->data());
}

bool DelimitedReader::Fill(size_t n) {
  if (len_ - pos_ >= n) return true;
  if (reader_ == nullptr || at_eof_ || err_) return false;
  std::vector<char>& buf = *scratch_;
  // Unread bytes to the front, then grow toward n as bytes arrive, never to n at once: a length prefix is only a
  // claim, and a short body must not make the buffer as large as the claim.
  size_t held = len_ - pos_;
  if (pos_ > 0) {
    if (held > 0) std::memmove(buf.data(), buf.data() + pos_, held);
    pos_ = 0;
    len_ = held;
  }
  int empty = 0;
  while (len_ < n) {
    if (len_ == buf.size()) {
      size_t grown = std::max({buf.size() * 2, kMinBuffer});
      std::vector<char> bigger(std::min(grown, std::max(n, buf.size() + 1)));
      if (len_ > 0) std::memcpy(bigger.data(), buf.data(), len_);
      buf.swap(bigger);
    }
    data_ = reinterpret_cast<const uint8_t*>(buf.data());
    auto r = reader_->Read(std::span<char>(buf.data() + len_, buf.size() - len_));
    if (!r) {
      if (IsEOF(r.error())) {
        at_eof_ = true;
      } else {
        err_ = errors::NoTrace(r.error());
      }
      return false;
    }
    if (*r == 0) {
      if (++empty > kMaxEmptyReads) {
        err_ = errors::NoTrace(errors::Plain("multiple Read calls return no data or error"));
        return false;
      }
      continue;
    }
    empty = 0;
    len_ += std::min(*r, buf.size() - len_);
  }
  data_ = reinterpret_cast<const uint8_t*>(buf.data());
  return true;
}

Result<std::span<const uint8_t>> DelimitedReader::Next() {
  // The end of the body where a message may end (also inside a prefix) is the normal end.
  auto ended = [&]() -> Error {
    if (err_) return err_;
    return reader_ ? errors::NoTrace(ErrEOF()) : ErrEOF();
  };
  uint64_t length = 0;
  size_t n = 0;
  for (;;) {
    if (!Fill(n + 1)) return Fail(ended());
    uint8_t b = data_[pos_ + n];
    length |= static_cast<uint64_t>(b & 0x7f) << (7 * n);
    ++n;
    if (b < 0x80) break;
    if (n == 5) return Fail(errors::Propagate(errInvalidVarint()));
  }
  if (length > max_message_) {
    return Fail(errors::Propagate(NewParserErr(errors::Plain(
        fmt::format("protobufparse: message of {} bytes exceeds the limit of {} bytes", length, max_message_)))));
  }
  pos_ += n;
  size_t size = static_cast<size_t>(length);
  if (!Fill(size)) {
    if (err_) return Fail(err_);
    // Nothing of the message arrived: the body simply ended.
    if (len_ == pos_) return Fail(ended());
    return Fail(reader_ ? errors::NoTrace(proto::ErrUnexpectedEOF()) : proto::ErrUnexpectedEOF());
  }
  std::span<const uint8_t> msg(data_ + pos_, size);
  pos_ += size;
  return msg;
}

}  // namespace quorv::textparse
