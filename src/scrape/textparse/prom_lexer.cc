/*
 * Splits Prometheus text into tokens, one for each call of Lex, with state_ remembering the place
 * in the line between calls. A sample goes from kInit to kValue after its name, through kLabels
 * and kLValue if it has braces, then to kTimestamp and back to kInit at the line feed. HELP and
 * TYPE lines go through kMeta1 for the name and kMeta2 for the text. Scans that reach end_ call
 * Refill and carry on, so a token may span several reads.
 */
#include "scrape/textparse/prom_lexer.h"

#include <cstring>

#include "scrape/textparse/names.h"

namespace quorv::textparse {
namespace {

// Lookup tables indexed by an unsigned byte, one for each kind of run that SkipWhile passes over.
struct Classes {
  bool blank[256];
  bool blank_or_nul[256];
  bool value[256];
  bool digit[256];
  bool metric[256];
  bool label[256];
};

constexpr Classes MakeClasses() {
  Classes c{};
  for (int i = 0; i < 256; ++i) {
    c.blank[i] = i == ' ' || i == '\t';
    c.blank_or_nul[i] = c.blank[i] || i == 0;
    // A value is any run up to one of these bytes; whether it is a number is not checked here.
    c.value[i] = !(i == ' ' || i == '\t' || i == '\n' || i == 0 || i == '{');
    c.digit[i] = i >= '0' && i <= '9';
    bool letter = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    // Digits are included because the tables serve the characters after the first; the first one
    // is tested by the name start functions.
    c.label[i] = letter || c.digit[i] || i == '_';
    c.metric[i] = c.label[i] || i == ':';
  }
  return c;
}

constexpr Classes kClasses = MakeClasses();

// Takes an int because a peek at the end of the input is negative, which must not index a table.
bool IsBlank(int c) { return c == ' ' || c == '\t'; }

}  // namespace

token promlexer::Whitespace() {
  ++i_;
  SkipWhile(kClasses.blank);
  return token::kWhitespace;
}

// Stops before the line feed, so the next call of Lex returns it as kLinebreak. With skip_nul a
// NUL is part of the comment, otherwise it ends the input. A comment that has no line feed gives
// kEOF, not kComment.
token promlexer::ConsumeComment(bool skip_nul) {
  for (;;) {
    if (skip_nul) {
      const void* lf = i_ < end_ ? std::memchr(data_ + i_, '\n', end_ - i_) : nullptr;
      if (lf != nullptr) {
        i_ = static_cast<size_t>(static_cast<const char*>(lf) - data_);
        state_ = State::kInit;
        return token::kComment;
      }
      // All bytes up to here are searched, so the scan resumes with those that Refill adds.
      i_ = end_;
    } else {
      while (i_ < end_) {
        char ch = data_[i_];
        if (ch == '\n') {
          state_ = State::kInit;
          return token::kComment;
        }
        if (ch == 0) return token::kEOF;
        ++i_;
      }
    }
    if (!Refill()) return token::kEOF;
  }
}

// Does not step back on failure: "HELLO" leaves i_ at the second L, and the caller takes the rest
// as a comment.
bool promlexer::MatchKeyword(const char* word) {
  for (const char* w = word; *w; ++w) {
    if (PeekSkipNul() != *w) return false;
    ++i_;
  }
  // A blank must follow, so "HELPER" is an ordinary comment.
  if (!IsBlank(PeekSkipNul())) return false;
  ++i_;
  SkipWhile(kClasses.blank_or_nul);
  return true;
}

token promlexer::LexComment() {
  int c = PeekSkipNul();
  if (c == 'H' && MatchKeyword("HELP")) {
    state_ = State::kMeta1;
    return token::kHelp;
  }
  if (c == 'T' && MatchKeyword("TYPE")) {
    state_ = State::kMeta1;
    return token::kType;
  }
  return ConsumeComment(true);
}

token promlexer::LexInit(int c) {
  if (c == 0) return token::kEOF;
  if (c == '\n') {
    ++i_;
    return token::kLinebreak;
  }
  if (IsBlank(c)) return Whitespace();
  if (c == '#') {
    ++i_;
    if (IsBlank(Peek())) {
      SkipWhile(kClasses.blank);
      state_ = State::kComment;
      // Runs within the same call, so the token starts at the '#' and covers the keyword too.
      return LexComment();
    }
    return ConsumeComment(false);
  }
  if (IsMetricNameStart(static_cast<unsigned char>(c))) {
    ++i_;
    SkipWhile(kClasses.metric);
    state_ = State::kValue;
    return token::kMName;
  }
  return token::kInvalid;
}

// The text token keeps its leading blanks: after the name in "# TYPE a gauge" it is " gauge". If
// only blanks remain, they come out as kWhitespace first and the next call gives an empty kText.
// The line feed is left for kInit, and a text cut off by the end of the input is still returned.
token promlexer::LexMeta2(int c) {
  if (c == '\n' || c == 0) {
    state_ = State::kInit;
    return token::kText;
  }
  if (IsBlank(c)) {
    SkipWhile(kClasses.blank_or_nul);
    int n = Peek();
    if (n == '\n' || n < 0) return token::kWhitespace;
  }
  for (;;) {
    const void* lf = i_ < end_ ? std::memchr(data_ + i_, '\n', end_ - i_) : nullptr;
    if (lf != nullptr) {
      i_ = static_cast<size_t>(static_cast<const char*>(lf) - data_);
      break;
    }
    i_ = end_;
    if (!Refill()) break;
  }
  state_ = State::kInit;
  return token::kText;
}

token promlexer::Lex() {
  int c = Peek();
  if (c < 0) return token::kEOF;
  start_ = i_;
  switch (state_) {
    case State::kInit: return LexInit(c);
    case State::kComment: return LexComment();
    case State::kMeta1:
      if (IsBlank(c)) return Whitespace();
      if (IsMetricNameStart(static_cast<unsigned char>(c))) {
        ++i_;
        SkipWhile(kClasses.metric);
        state_ = State::kMeta2;
        return token::kMName;
      }
      return token::kInvalid;
    case State::kMeta2: return LexMeta2(c);
    case State::kLabels:
      // The order of names and commas is not enforced here; only '=' and '}' change the state.
      switch (c) {
        case ' ':
        case '\t': return Whitespace();
        case ',': ++i_; return token::kComma;
        case '=':
          ++i_;
          state_ = State::kLValue;
          return token::kEqual;
        case '}':
          ++i_;
          state_ = State::kValue;
          return token::kBraceClose;
        default:
          if (IsLabelNameStart(static_cast<unsigned char>(c))) {
            ++i_;
            SkipWhile(kClasses.label);
            return token::kLName;
          }
          return token::kInvalid;
      }
    case State::kLValue:
      if (IsBlank(c)) return Whitespace();
      if (c == '"' && ScanQuoted(false)) {
        state_ = State::kLabels;
        return token::kLValue;
      }
      return token::kInvalid;
    case State::kValue:
      if (IsBlank(c)) return Whitespace();
      if (c == '{') {
        ++i_;
        state_ = State::kLabels;
        return token::kBraceOpen;
      }
      // A line that ends before its value, such as "a\n", is invalid.
      if (c == '\n' || c == 0) return token::kInvalid;
      ++i_;
      SkipWhile(kClasses.value);
      state_ = State::kTimestamp;
      return token::kValue;
    case State::kTimestamp:
      if (IsBlank(c)) return Whitespace();
      if (c == '\n') {
        ++i_;
        state_ = State::kInit;
        return token::kLinebreak;
      }
      // The state stays kTimestamp, so a second number on the line is lexed as another kTimestamp.
      if (c >= '0' && c <= '9') {
        ++i_;
        SkipWhile(kClasses.digit);
        return token::kTimestamp;
      }
      return token::kInvalid;
  }
  return token::kInvalid;
}

}  // namespace quorv::textparse
