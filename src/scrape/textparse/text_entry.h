#pragma once

#include <utility>

#include "base/errors/error.h"
#include "scrape/textparse/parser.h"
#include "scrape/textparse/text_buffer.h"
#include "scrape/textparse/text_series.h"
#include "scrape/textparse/token.h"

// The steps that both text parsers take around every entry.
namespace quorv::textparse {

// Stands for a stored read failure (or an overlong line) in place of the token that came with it; every error
// path reports the failure itself instead.
inline constexpr token kReadFailure = static_cast<token>(99);

// The end of Next: a failed entry leaves no sample behind, a line longer than the limit fails the walk whatever
// it held, and anything else becomes the current entry.
inline Result<Entry> EndEntry(Result<Entry>&& e, const TextBuffer& l, TextSeries& series, Entry& current) {
  if (!e) {
    series.Clear();
    return std::move(e);
  }
  if (l.LineTooLong()) [[unlikely]] {
    series.Clear();
    return Fail(errors::Propagate(l.LineTooLongError()));
  }
  current = *e;
  return current;
}

}  // namespace quorv::textparse
