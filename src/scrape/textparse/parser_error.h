#pragma once

#include <string>

#include "base/errors/error.h"
#include "scrape/textparse/token.h"

namespace quorv::textparse {

// Marks an exposition syntax error. The scrape loop counts a failed scrape whose error carries one as a parser
// error; the text is the inner error's.
class ParserErr final : public errors::Node {
 public:
  explicit ParserErr(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  Error Unwrap() const override { return inner_; }

 private:
  Error inner_;
};

Error NewParserErr(Error inner);

// The end of a body. The parsers end every walk with it (possibly behind wrappers that carry no stack trace); a
// body reader returns it, directly or as the root cause, once its body is exhausted. Text: "EOF".
const Error& ErrEOF();

// True when err is the end of the body, behind any wrapping.
bool IsEOF(const Error& err);

// The syntax errors that report a token: "<expectation>, got \"<TOKEN>\"", marked as a parser error and carrying a
// stack trace.
Error parseError(std::string_view exp, token got);

}  // namespace quorv::textparse
