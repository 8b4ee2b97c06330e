#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// Glob value filters: a pattern compiled once, then matched against label values on every parsed line without
// copying or backtracking.
namespace quorv::lines {

namespace filters {
// A whole-value matcher; filters share these immutably.
class Node {
 public:
  virtual ~Node() = default;
  virtual bool Matches(std::string_view value) const = 0;
  virtual std::string String() const = 0;
};
}  // namespace filters

// A compiled glob pattern. Cheap to copy; every copy shares the same immutable matcher, so one filter may be used by
// any number of tasks at once.
class Filter {
 public:
  explicit Filter(std::shared_ptr<const filters::Node> inner) : inner_(std::move(inner)) {}

  bool Matches(std::string_view value) const { return inner_->Matches(value); }
  // A readable form of the compiled filter, for logs and debugging; nothing parses it.
  std::string String() const { return inner_->String(); }
  Filter Clone() const { return Filter(inner_); }

  const std::shared_ptr<const filters::Node>& inner() const { return inner_; }

 private:
  std::shared_ptr<const filters::Node> inner_;
};

// "invalid filter pattern defined": the one error of pattern compilation.
const Error& ErrInvalidFilterPattern();

// Compiles a glob: literal bytes, "*" at either end (or one inside, or both ends around a plain text), "?" for one
// byte, "[...]" ranges or sets, "{...}" alternatives, and a leading "!" that negates the whole pattern.
Result<Filter> NewFilter(std::string_view pattern);

// NewFilter, negated when negate is set (the form a drop rule's value and invert compile to).
Result<Filter> NewFilterFromFilterValue(std::string_view pattern, bool negate);

}  // namespace quorv::lines
