#include "scrape/textparse/text_buffer.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "scrape/textparse/parser_error.h"

namespace quorv::textparse {
namespace {

// Positions within a line are kept in 32 bits by the parsers.
size_t ClampLine(size_t max_line) { return std::clamp<size_t>(max_line, 1, (size_t{1} << 31) - 1); }

// The least free room worth a read; below it the buffer grows.
constexpr size_t kMinRead = 512;
// A reader that keeps returning nothing is not making progress.
constexpr int kMaxEmptyReads = 100;

}  // namespace

TextBuffer::TextBuffer(std::string_view body, size_t max_line)
    : data_(body.data()), len_(body.size()), max_line_(ClampLine(max_line)), window_(max_line_ + 1) {
  BeginEntry();
}

TextBuffer::TextBuffer(BodyReader* reader, std::vector<char>* scratch, size_t max_line)
    : max_line_(ClampLine(max_line)),
      window_(max_line_ + 1),
      reader_(reader),
      scratch_(scratch ? scratch : &own_scratch_) {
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

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// The high bit of every byte of w equal to c; exact up to the first such byte, which is all the scan needs.
inline uint64_t BytesEqual(uint64_t w, unsigned char c) {
  uint64_t x = w ^ (kOnes * c);
  return (x - kOnes) & ~x & kHighs;
}

}  // namespace

bool TextBuffer::ScanQuoted(bool lf_ends) {
  escaped_ = false;
  uint64_t seen = 0;  // every byte looked at, or-ed together: its high bits tell of non-ASCII bytes
  ++i_;
  for (;;) {
    // Eight bytes at a time up to the next quote, backslash (or line feed).
    while (i_ + 8 <= end_) {
      uint64_t w;
      std::memcpy(&w, data_ + i_, 8);
      seen |= w;
      uint64_t m = BytesEqual(w, '"') | BytesEqual(w, '\\');
      if (lf_ends) m |= BytesEqual(w, '\n');
      if (m != 0) {
        i_ += static_cast<size_t>(std::countr_zero(m)) / 8;
        break;
      }
      i_ += 8;
    }
    int c = Peek();
    if (c < 0) return false;
    if (c == '"') {
      ++i_;
      non_ascii_ = (seen & kHighs) != 0;
      return true;
    }
    seen |= static_cast<uint64_t>(c);
    if (c == '\\') {
      escaped_ = true;
      ++i_;
      int e = PeekSkipNul();
      if (e < 0 || e == '\n') return false;
      seen |= static_cast<uint64_t>(e);
      ++i_;
      continue;
    }
    if (c == '\n' && lf_ends) return false;
    ++i_;  // a plain byte in the last few of the buffer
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
