#include "scrape/textparse/text_buffer.h"

#include <fmt/format.h>

#include <cstring>

#include "scrape/textparse/parser_error.h"

namespace quorv::textparse {
namespace {

// The least free room worth a read; below it the buffer grows.
constexpr size_t kMinRead = 512;
// A reader that keeps returning nothing is not making progress.
constexpr int kMaxEmptyReads = 100;

}  // namespace

TextBuffer::TextBuffer(std::string_view body, size_t max_line)
    : data_(body.data()), len_(body.size()), max_line_(max_line), window_(max_line + 1) {
  BeginEntry();
}

TextBuffer::TextBuffer(BodyReader* reader, std::vector<char>* scratch, size_t max_line)
    : max_line_(max_line), window_(max_line + 1), reader_(reader), scratch_(scratch) {
  if (scratch_->size() < scratch_->capacity()) scratch_->resize(scratch_->capacity());
  data_ = scratch_->data();
  BeginEntry();
}

Error TextBuffer::LineTooLongError() const {
  return NewParserErr(errors::Plain(fmt::format("line longer than the limit of {} bytes", max_line_)));
}

bool TextBuffer::Refill() {
  if (i_ < end_) return true;
  if (end_ == len_ && reader_ != nullptr && !at_eof_ && !err_) {
    ReadMore();
    end_ = std::min(len_, entry_start_ + window_);
    if (i_ < end_) return true;
  }
  // More bytes held than the line may show: the line is too long.
  if (end_ < len_ && !err_) err_ = LineTooLongError();
  return false;
}

bool TextBuffer::ScanQuoted(const bool* plain, bool& escaped) {
  escaped = false;
  ++i_;
  for (;;) {
    while (i_ < end_ && plain[static_cast<unsigned char>(data_[i_])]) ++i_;
    int c = Peek();
    if (c < 0) return false;
    if (plain[c]) continue;  // more bytes arrived
    if (c == '"') {
      ++i_;
      return true;
    }
    if (c != '\\') return false;
    escaped = true;
    ++i_;
    int e = PeekSkipNul();
    if (e < 0 || e == '\n') return false;
    ++i_;
  }
}

void TextBuffer::ReadMore() {
  std::vector<char>& buf = *scratch_;
  // Keep only the current line.
  if (entry_start_ > 0) {
    size_t keep = len_ - entry_start_;
    if (keep > 0) std::memmove(buf.data(), buf.data() + entry_start_, keep);
    i_ -= entry_start_;
    start_ = start_ >= entry_start_ ? start_ - entry_start_ : 0;
    len_ = keep;
    entry_start_ = 0;
  }
  if (buf.size() - len_ < kMinRead) {
    std::vector<char> bigger(buf.size() + std::max(buf.size(), kMinRead));
    if (len_ > 0) std::memcpy(bigger.data(), buf.data(), len_);
    buf.swap(bigger);
  }
  data_ = buf.data();
  // Fill all the free room: few large reads.
  size_t before = len_;
  int empty = 0;
  while (len_ < buf.size()) {
    auto n = reader_->Read(std::span<char>(buf.data() + len_, buf.size() - len_));
    if (!n) {
      if (IsEOF(n.error())) {
        at_eof_ = true;
      } else {
        err_ = errors::NoTrace(n.error());
        len_ = before;
      }
      return;
    }
    if (*n == 0) {
      if (++empty > kMaxEmptyReads) {
        err_ = errors::NoTrace(errors::Plain("multiple Read calls return no data or error"));
        len_ = before;
        return;
      }
      continue;
    }
    empty = 0;
    len_ += std::min(*n, buf.size() - len_);
  }
}

}  // namespace quorv::textparse
