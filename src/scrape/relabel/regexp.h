#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"

namespace re2 {
class RE2;
}

namespace quorv::relabel {

// An anchored regular expression in RE2 syntax: the pattern P is compiled as "^(?s:P)$", so it matches whole
// texts only and its dot matches a newline. Copies share one immutable compiled expression, which any number of
// tasks may use at once.
//
// Patterns that are plain alternatives of literals, prefixes (lit.*), suffixes (.*lit), infixes (.*lit.*) or
// anything (.*), optionally inside one group, are answered without running RE2. They agree with RE2 on every
// valid UTF-8 text; on bytes that are not valid UTF-8 they follow Go (a dot matches such a byte), which is what
// Prometheus does and what the match-all default relies on.
class Regexp {
 public:
  // Absent: it behaves as the empty pattern (matches only the empty text).
  Regexp() = default;

  bool IsSet() const { return c_ != nullptr; }
  // The pattern as written; empty when absent.
  std::string_view String() const;

  bool MatchString(std::string_view text) const;

  // The number of capture groups (group 0, the whole match, not counted).
  int NumGroups() const;
  // Matches text as a whole and fills groups: groups[0] the text, groups[i] the i-th group (empty when it took no
  // part), for as many entries as groups holds, up to NumGroups() + 1; the rest are left alone. False without a
  // match.
  bool Match(std::string_view text, std::span<std::string_view> groups) const;
  // The index of the named group, or -1.
  int GroupIndex(std::string_view name) const;

  // Appends the template to dst with the capture groups substituted: $1, ${1}, $name and ${name} stand for a
  // group's text (empty for a group that took no part or does not exist), $$ for one dollar sign. Without braces
  // a reference takes the longest run of letters, digits and underscores, so $1_total names a group "1_total". A
  // dollar sign that starts no valid reference is copied as is.
  void Expand(std::string& dst, std::string_view tmpl, std::span<const std::string_view> groups) const;

  // Whether MatchString is answered without RE2 (a literal, prefix, suffix, infix or match-all pattern), and
  // whether Match with captures is too (such a pattern with no group but one around the whole).
  bool UsesFastPath() const;
  bool UsesFastCaptures() const;
  // Whether both share one compiled expression.
  bool SameExpression(const Regexp& other) const { return c_ == other.c_; }

  // The compiled RE2 (anchored form); null when absent.
  const re2::RE2* re2() const;

  struct Compiled;

 private:
  friend Result<Regexp> NewRegexp(std::string_view pattern);
  explicit Regexp(std::shared_ptr<const Compiled> c) : c_(std::move(c)) {}

  std::shared_ptr<const Compiled> c_;
};

// Compiles pattern; a syntax error reads "error parsing regexp: <what>: `<where>`".
Result<Regexp> NewRegexp(std::string_view pattern);
// For the program's own fixed patterns: a syntax error is a fault and ends the process.
Regexp MustNewRegexp(std::string_view pattern);

// The match-all expression "(.*)", the default regex of relabel rules.
const Regexp& MatchAllRegexp();

// True when tmpl contains no reference at all (no dollar sign), so that Expand would copy it unchanged.
inline bool IsLiteralTemplate(std::string_view tmpl) { return tmpl.find('$') == std::string_view::npos; }

}  // namespace quorv::relabel
