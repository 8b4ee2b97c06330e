/*
 * Turns a Kubernetes-style selector configuration into a Selector and tests label sets against it.
 * New runs Validate first, then copies the literal matchers, compiles the expressions and maps the
 * operator words to Op. The Matches overloads for views and label sets only wrap their container
 * in a Lookup; the decision is made in the Lookup form, which requires all matchers to pass and
 * stops at the first that fails.
 */
#include "scrape/labelmatcher/selector.h"

#include <algorithm>

#include "base/strconv/quote.h"

namespace quorv::labelmatcher {

namespace {

// A null cache is allowed: the pattern is then compiled afresh.
Result<relabel::Regexp> Compile(const std::string& pattern, relabel::RegexCache* cache) {
  return cache ? cache->ParseRegex(pattern) : relabel::NewRegexp(pattern);
}

}  // namespace

Result<void> Validate(const labels::KubernetesSelectorConfiguration& c) {
  // Expressions first: in the file they fail as they are read, before the selector is checked as a whole.
  if (c.match_labels_regexp) {
    // The compiled expressions are dropped here, as only their errors count; New compiles the
    // patterns again to keep them, through the cache if it was given one.
    for (const auto& [name, pattern] : *c.match_labels_regexp) {
      Result<relabel::Regexp> re = relabel::NewRegexp(pattern);
      if (!re) return Fail(errors::Propagate(re.error()));
    }
  }
  // The optionals are tested for presence, not size: an empty match_labels map on its own passes,
  // and the resulting selector then matches every object.
  if (!c.match_all && !c.match_labels && !c.match_labels_regexp && !c.match_expressions) {
    return Fail(errors::New("must specify at least one matcher if matchAll is set to false"));
  }
  if (c.match_expressions) {
    for (const labels::KubernetesSelectorRequirement& r : *c.match_expressions) {
      if ((r.op == "Exists" || r.op == "DoesNotExist") && !r.values.empty()) {
        return Fail(errors::Errorf("values provided when not expected: label={}, operator={}", strconv::Quote(r.label),
                                   strconv::Quote(r.op)));
      }
    }
  }
  return {};
}

Result<Selector> Selector::New(const labels::KubernetesSelectorConfiguration& c, relabel::RegexCache* cache) {
  if (Result<void> ok = Validate(c); !ok) return Fail(errors::Propagate(ok.error()));
  Selector s;
  s.match_all_ = c.match_all;
  if (c.match_labels) s.match_labels_.assign(c.match_labels->begin(), c.match_labels->end());
  if (c.match_labels_regexp) {
    for (const auto& [name, pattern] : *c.match_labels_regexp) {
      Result<relabel::Regexp> re = Compile(pattern, cache);
      if (!re) return Fail(errors::Propagate(re.error()));
      s.match_labels_regexp_.emplace_back(name, *std::move(re));
    }
  }
  if (c.match_expressions) {
    for (const labels::KubernetesSelectorRequirement& r : *c.match_expressions) {
      // A word outside the four below, such as "in", stays kNever, so the requirement fails for
      // every object while New itself succeeds.
      Op op = Op::kNever;  // operator words are case-sensitive, as in Kubernetes
      if (r.op == "In") op = Op::kIn;
      if (r.op == "NotIn") op = Op::kNotIn;
      if (r.op == "Exists") op = Op::kExists;
      if (r.op == "DoesNotExist") op = Op::kDoesNotExist;
      s.requirements_.push_back({r.label, op, r.values});
    }
  }
  return s;
}

bool Selector::Matches(Lookup get) const {
  if (match_all_) return true;
  for (const auto& [name, want] : match_labels_) {
    // A wanted value of "" is met by a missing label as well as by an empty one.
    if (get(name).value_or(std::string_view()) != want) return false;
  }
  for (const auto& [name, re] : match_labels_regexp_) {
    if (!re.MatchString(get(name).value_or(std::string_view()))) return false;
  }
  for (const Requirement& r : requirements_) {
    const std::optional<std::string_view> v = get(r.label);
    auto listed = [&r](std::string_view value) {
      return std::find(r.values.begin(), r.values.end(), value) != r.values.end();
    };
    bool holds = false;
    switch (r.op) {
      // With values {""} and the label missing, In fails on has_value, and NotIn fails too,
      // because the missing label reads as "" and that is listed.
      case Op::kIn: holds = v.has_value() && listed(*v); break;
      case Op::kNotIn: holds = !listed(v.value_or(std::string_view())); break;
      case Op::kExists: holds = v.has_value(); break;
      case Op::kDoesNotExist: holds = !v.has_value(); break;
      case Op::kNever: holds = false; break;
    }
    if (!holds) return false;
  }
  return true;
}

bool Selector::Matches(const maps::View<std::string>& view) const {
  return Matches([&view](std::string_view name) -> std::optional<std::string_view> {
    const std::string* v = view.Get(name);
    if (!v) return std::nullopt;
    // The result points into the string that the view's lookup found, so the text is not copied
    // for the comparison.
    return std::string_view(*v);
  });
}

bool Selector::Matches(const labels::Labels& ls) const {
  return Matches([&ls](std::string_view name) -> std::optional<std::string_view> {
    for (const labels::Label& l : ls) {
      if (l.name == name) return l.value;
    }
    return std::nullopt;
  });
}

}  // namespace quorv::labelmatcher
