/*
 * Builds the parser errors and recognises the end of a body by the identity of one shared error,
 * not by its text.
 */
#include "scrape/textparse/parser_error.h"

#include "base/strconv/quote.h"

namespace quorv::textparse {

Error NewParserErr(Error inner) { return Error(std::make_shared<ParserErr>(std::move(inner))); }

const Error& ErrEOF() {
  // Created once, so that another error reading "EOF" does not compare equal.
  static const Error err = errors::Plain("EOF");
  return err;
}

bool IsEOF(const Error& err) {
  return err && (err == ErrEOF() || errors::Is(err, ErrEOF()) || errors::RootCause(err) == ErrEOF());
}

Error parseError(std::string_view exp, token got) {
  std::string msg(exp);
  msg += ", got ";
  strconv::AppendQuote(msg, TokenString(got));
  return errors::Propagate(NewParserErr(errors::Plain(std::move(msg))));
}

}  // namespace quorv::textparse
