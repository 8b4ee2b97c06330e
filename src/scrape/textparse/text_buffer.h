#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "scrape/textparse/body_reader.h"

namespace quorv::textparse {

// The bytes under the text lexers: either a whole body in memory (never copied) or a stream read on demand into
// a scratch buffer lent by the caller.
//
// Lexing happens line by line (an entry): BeginEntry marks where the current line starts, and the lexer sees at
// most max_line + 1 bytes from there, so an overlong line fails the same way whether the body is streamed or not,
// and a streamed body never grows the buffer past about twice the limit. When a stream needs more bytes, the
// current line is moved to the front of the buffer first: positions the parsers keep are therefore relative to the
// line's start, and the lexer's own positions (i_, start_) are adjusted by the move.
class TextBuffer {
 public:
  TextBuffer(std::string_view body, size_t max_line);
  TextBuffer(BodyReader* reader, std::vector<char>* scratch, size_t max_line);
  TextBuffer(const TextBuffer&) = delete;
  TextBuffer& operator=(const TextBuffer&) = delete;

  void BeginEntry() {
    entry_start_ = i_;
    end_ = std::min(len_, entry_start_ + window_);
  }
  // The current line's bytes from its start.
  const char* EntryBase() const { return data_ + entry_start_; }
  uint32_t Rel(size_t pos) const { return static_cast<uint32_t>(pos - entry_start_); }
  size_t EntryLength() const { return i_ - entry_start_; }
  bool LineTooLong() const { return EntryLength() > max_line_; }
  Error LineTooLongError() const;
  // The bytes of the last token.
  std::string_view TokenText() const { return {data_ + start_, i_ - start_}; }

  // The byte at i_, or -1 when no byte is left (after trying to read more).
  int Peek() {
    if (i_ < end_) [[likely]]
      return static_cast<unsigned char>(data_[i_]);
    return Refill() ? static_cast<unsigned char>(data_[i_]) : -1;
  }
  // The byte at i_ after stepping over NUL bytes, which the comment, help-text and label-value states keep as part
  // of their tokens.
  int PeekSkipNul() {
    for (;;) {
      int c = Peek();
      if (c != 0) return c;
      ++i_;
    }
  }
  // Advances over the bytes of a class (a 256-entry table).
  void SkipWhile(const bool* cls) {
    for (;;) {
      while (i_ < end_ && cls[static_cast<unsigned char>(data_[i_])]) ++i_;
      if (i_ < end_ || !Refill()) return;
    }
  }
  // At an opening double quote: advances past the closing one. Any byte continues the value (NUL included) except
  // a backslash, which escapes the next byte unless that is a line feed, and, when lf_ends, a raw line feed, which
  // makes the value malformed. Returns false, at the failing byte, for a malformed or unterminated value. Sets
  // escaped_ when a backslash was seen, and non_ascii_ when a byte above 0x7f may have been.
  bool ScanQuoted(bool lf_ends);

  // About the last quoted value: it holds a backslash (and needs unescaping); it may hold bytes above 0x7f (and
  // needs a UTF-8 check).
  bool escaped_ = false;
  bool non_ascii_ = false;

  // Makes a byte visible at i_; false at the end of the input, at the line limit or after a read failure (the last
  // two leave err_ set).
  bool Refill();

  // A stored failure: a read failure (marked to carry no stack trace) or an overlong line. Reported by the parsers
  // at their next token.
  Error err_;

  const char* data_ = nullptr;
  size_t len_ = 0;          // bytes held
  size_t end_ = 0;          // bytes visible to the lexer: len_, cut at the current line's limit
  size_t i_ = 0;            // the byte being examined
  size_t start_ = 0;        // where the current token began
  size_t entry_start_ = 0;  // where the current line began

 private:
  void ReadMore();

  size_t max_line_;
  size_t window_;
  BodyReader* reader_ = nullptr;
  std::vector<char>* scratch_ = nullptr;
  std::vector<char> own_scratch_;  // when the caller lends none
  bool at_eof_ = false;
};

}  // namespace quorv::textparse
