/*
 * Turns a pattern into a ready Regexp by parsing it, then building its automaton under the limit;
 * either error is propagated.
 */
#include "endpoints/dfa/regexp.h"

namespace quorv::endpoints::dfa {

Result<Regexp> NewWithLimit(std::string_view pattern, uint64_t limit) {
  auto tree = Parse(pattern);
  if (!tree) return Fail(errors::Propagate(tree.error()));
  auto a = NewParsedWithLimit(pattern, **tree, limit);
  if (!a) return Fail(errors::Propagate(a.error()));
  return Regexp(std::move(*a));
}

}  // namespace quorv::endpoints::dfa
