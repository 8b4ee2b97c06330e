/*
 * Cuts OpenMetrics text into tokens with a state machine. Lex marks the token's start in start_,
 * picks the rule for state_, moves i_ past the token and sets the state for the next call, so the
 * caller reads a token's bounds from start_ and i_ before asking for another. Metadata lines pass
 * through the comment and meta states, samples through value, labels and timestamp, and exemplars
 * through states of their own. The lexer checks only local form; whether commas, names and values
 * come in a sensible order is left to the parser.
 */
#include "scrape/textparse/openmetrics_lexer.h"

#include <cstring>

#include "scrape/textparse/names.h"

namespace quorv::textparse {
namespace {

struct Classes {
  bool run[256];  // value and timestamp bytes: anything but space, line feed and NUL
  bool metric[256];
  bool label[256];
};

constexpr Classes MakeClasses() {
  Classes c{};
  for (int i = 0; i < 256; ++i) {
    // A tab is an ordinary byte of a run, so a value followed by a tab and more digits is one
    // token.
    c.run[i] = !(i == ' ' || i == '\n' || i == 0);
    bool letter = (i >= 'a' && i <= 'z') || (i >= 'A' && i <= 'Z');
    // Digits are included because these tables serve the bytes after the first; the first byte is
    // tested with the name-start checks.
    c.label[i] = letter || (i >= '0' && i <= '9') || i == '_';
    c.metric[i] = c.label[i] || i == ':';
  }
  return c;
}

constexpr Classes kClasses = MakeClasses();

}  // namespace

// On a mismatch i_ stays at the first byte that differs, which cur() then returns for error
// messages.
bool openMetricsLexer::MatchWord(const char* rest) {
  for (const char* w = rest; *w; ++w) {
    if (PeekSkipNul() != *w) return false;
    ++i_;
  }
  return true;
}

token openMetricsLexer::LexComment() {
  int c = PeekSkipNul();
  if (c != 'H' && c != 'T' && c != 'U' && c != 'E') return token::kInvalid;
  ++i_;
  switch (c) {
    case 'H':
      // The word includes its trailing space, so the metric name has to start directly after
      // exactly one space.
      if (MatchWord("ELP ")) {
        state_ = State::kMeta1;
        return token::kHelp;
      }
      return token::kInvalid;
    case 'T':
      if (MatchWord("YPE ")) {
        state_ = State::kMeta1;
        return token::kType;
      }
      return token::kInvalid;
    case 'U':
      if (MatchWord("NIT ")) {
        state_ = State::kMeta1;
        return token::kUnit;
      }
      return token::kInvalid;
    case 'E':
      if (MatchWord("OF")) {
        // The line feed after the marker is optional. Taking it here lets the next call report
        // kEOF if nothing follows, while a second line feed gives kInvalid.
        if (PeekSkipNul() == '\n') ++i_;
        state_ = State::kInit;
        return token::kEOFWord;
      }
      return token::kInvalid;
    default: return token::kInvalid;
  }
}

// Must be called with the position on the space, which becomes the token's first byte; callers
// strip it. The run needs at least one byte, so two spaces in a row are invalid.
token openMetricsLexer::SpaceThenRun(token kind, State next) {
  ++i_;
  int c = Peek();
  if (c < 0 || !kClasses.run[c]) return token::kInvalid;
  ++i_;
  SkipWhile(kClasses.run);
  state_ = next;
  return kind;
}

token openMetricsLexer::LexTimestamp() {
  // At a space: either an exemplar (" # {") or a timestamp (" " and a run). " #" followed by anything but a space
  // is a timestamp's run; " # " must go on with "{".
  ++i_;
  int c = Peek();
  if (c == '#') {
    ++i_;
    int d = Peek();
    if (d == ' ') {
      ++i_;
      if (Peek() == '{') {
        ++i_;
        // The opening brace is already consumed, so the caller goes straight on to the labels, as
        // after kBraceOpen.
        state_ = State::kExemplar;
        return token::kComment;
      }
      return token::kInvalid;
    }
    SkipWhile(kClasses.run);
    return token::kTimestamp;
  }
  if (c < 0 || !kClasses.run[c]) return token::kInvalid;
  ++i_;
  SkipWhile(kClasses.run);
  // The state stays kTimestamp, so an exemplar or a line feed can follow. A further number would
  // come out as a second kTimestamp, which the parser refuses.
  return token::kTimestamp;
}

token openMetricsLexer::Lex() {
  int c = Peek();
  if (c < 0) return token::kEOF;
  start_ = i_;
  switch (state_) {
    case State::kInit:
      if (c == '#') {
        ++i_;
        if (Peek() == ' ') {
          ++i_;
          state_ = State::kComment;
          return LexComment();
        }
        return token::kInvalid;
      }
      if (IsMetricNameStart(static_cast<unsigned char>(c))) {
        ++i_;
        SkipWhile(kClasses.metric);
        state_ = State::kValue;
        return token::kMName;
      }
      return token::kInvalid;
    // Reached only when an earlier call failed to match a keyword, since a match moves to another
    // state.
    case State::kComment: return LexComment();
    case State::kMeta1:
      if (IsMetricNameStart(static_cast<unsigned char>(c))) {
        ++i_;
        SkipWhile(kClasses.metric);
        state_ = State::kMeta2;
        return token::kMName;
      }
      return token::kInvalid;
    case State::kMeta2: {
      if (c != ' ') return token::kInvalid;
      // The text runs through its line feed; the input ending first makes it malformed.
      for (;;) {
        // The search is repeated from data_ and i_ each round, so no pointer is kept across a
        // refill.
        const void* lf = i_ < end_ ? std::memchr(data_ + i_, '\n', end_ - i_) : nullptr;
        if (lf != nullptr) {
          i_ = static_cast<size_t>(static_cast<const char*>(lf) - data_) + 1;
          state_ = State::kInit;
          return token::kText;
        }
        // Everything up to end_ has been searched, so the next round looks only at what the refill
        // adds.
        i_ = end_;
        if (!Refill()) return token::kInvalid;
      }
    }
    case State::kLabels:
    case State::kExemplar: {
      bool exemplar = state_ == State::kExemplar;
      switch (c) {
        // The state does not change on commas or names, so ",," or two names in a row pass here
        // and must be caught by the parser.
        case ',': ++i_; return token::kComma;
        case '=':
          ++i_;
          state_ = exemplar ? State::kEValue : State::kLValue;
          return token::kEqual;
        case '}':
          ++i_;
          // After "=" and after "}" an exemplar goes to the same state, which therefore takes
          // either a quoted label value or a space and a number. The token kind tells the parser
          // which one it got.
          state_ = exemplar ? State::kEValue : State::kValue;
          return token::kBraceClose;
        default:
          if (IsLabelNameStart(static_cast<unsigned char>(c))) {
            ++i_;
            SkipWhile(kClasses.label);
            return token::kLName;
          }
          return token::kInvalid;
      }
    }
    case State::kLValue:
      if (c == '"' && ScanQuoted(true)) {
        state_ = State::kLabels;
        return token::kLValue;
      }
      return token::kInvalid;
    case State::kEValue:
      if (c == '"') {
        if (ScanQuoted(true)) {
          state_ = State::kExemplar;
          return token::kLValue;
        }
        return token::kInvalid;
      }
      if (c == ' ') return SpaceThenRun(token::kValue, State::kETimestamp);
      return token::kInvalid;
    case State::kValue:
      if (c == ' ') return SpaceThenRun(token::kValue, State::kTimestamp);
      if (c == '{') {
        ++i_;
        state_ = State::kLabels;
        return token::kBraceOpen;
      }
      return token::kInvalid;
    case State::kTimestamp:
      if (c == ' ') return LexTimestamp();
      if (c == '\n') {
        ++i_;
        state_ = State::kInit;
        return token::kLinebreak;
      }
      return token::kInvalid;
    case State::kETimestamp:
      // No exemplar can start here, so " #" is simply a run and comes out as a kTimestamp token.
      if (c == ' ') return SpaceThenRun(token::kTimestamp, State::kETimestamp);
      if (c == '\n') {
        ++i_;
        state_ = State::kInit;
        return token::kLinebreak;
      }
      return token::kInvalid;
  }
  return token::kInvalid;
}

}  // namespace quorv::textparse
