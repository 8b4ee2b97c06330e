#pragma once

#include "scrape/textparse/names.h"
#include "scrape/textparse/text_buffer.h"
#include "scrape/textparse/token.h"

namespace quorv::textparse {

// The lexer of the Prometheus text format 0.0.4. Greedy, without backing up; runs of blanks are WHITESPACE tokens
// except inside comments and help texts. A NUL byte ends the input where a line may start and ends any token
// except a comment, a help text or a label value, which keep it.
class promlexer : public TextBuffer {
 public:
  using TextBuffer::TextBuffer;

  token Lex();

  // Shortcuts for the tokens a label list mostly holds. Each does exactly what Lex does when the input is the one
  // it expects, and is Lex otherwise.
  token LexLabelName() {
    if (state_ == State::kLabels && i_ < end_ && IsLabelNameStart(static_cast<unsigned char>(data_[i_]))) {
      start_ = i_++;
      SkipWhile(internal::kCharClasses.label_char);
      return token::kLName;
    }
    return Lex();
  }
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
      if (!ScanQuoted(false)) return token::kInvalid;
      state_ = State::kLabels;
      return token::kLValue;
    }
    return Lex();
  }

 private:
  enum class State : uint8_t { kInit, kComment, kMeta1, kMeta2, kLabels, kLValue, kValue, kTimestamp };

  token LexInit(int c);
  token LexComment();
  token LexMeta2(int c);
  token Whitespace();
  // The rest of a comment line up to (not including) its line feed; EOF when the input ends first, or, unless
  // skip_nul, at a NUL byte.
  token ConsumeComment(bool skip_nul);
  bool MatchKeyword(const char* word);

  State state_ = State::kInit;
};

}  // namespace quorv::textparse
