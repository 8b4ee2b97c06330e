#pragma once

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

  // Whether the last label value held a backslash (and so needs unescaping).
  bool escaped_ = false;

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
