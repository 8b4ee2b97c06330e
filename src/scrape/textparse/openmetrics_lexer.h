#pragma once

#include "scrape/textparse/text_buffer.h"
#include "scrape/textparse/token.h"

namespace quorv::textparse {

// The lexer of the OpenMetrics 1.0 text format: strict, without blank tokens; a single space (not a tab) is the
// only separator and is part of the rule it separates. Greedy, without backing up.
class openMetricsLexer : public TextBuffer {
 public:
  using TextBuffer::TextBuffer;

  token Lex();

  // Shortcuts for the tokens a label list mostly holds (of samples, not exemplars). Each does exactly what Lex does
  // when the input is the one it expects, and is Lex otherwise.
  token LexEqual() {
    if (state_ == State::kLabels && i_ < end_ && data_[i_] == '=') {
      start_ = i_++;
      state_ = State::kLValue;
      return token::kEqual;
    }
    return Lex();
  }
  token LexLabelValue() {
    if (state_ == State::kLValue && i_ < end_ && data_[i_] == '"') {
      start_ = i_;
      if (!ScanQuoted(true)) return token::kInvalid;
      state_ = State::kLabels;
      return token::kLValue;
    }
    return Lex();
  }

  // The byte at the lexer's position (where matching stopped), or a space when no byte is left.
  char cur() {
    int c = Peek();
    return c < 0 ? ' ' : static_cast<char>(c);
  }

 private:
  enum class State : uint8_t {
    kInit,
    kComment,
    kMeta1,
    kMeta2,
    kLabels,
    kLValue,
    kValue,
    kTimestamp,
    kExemplar,
    kEValue,
    kETimestamp,
  };

  token LexComment();
  // A space, then a run of bytes other than space, line feed and NUL: the token kind given, with state next.
  token SpaceThenRun(token kind, State next);
  token LexTimestamp();
  bool MatchWord(const char* rest);

  State state_ = State::kInit;
};

}  // namespace quorv::textparse
