/*
 * Turns a configured relabel rule into the form the engine applies and refuses a bad one with a
 * readable text. NewConfig checks the source label names, lays the given members over the
 * defaults, and hands the finished rule to ValidateRelabelConfig, which hand-built rules can go
 * through as well. Action names and enum values are tied by position in one table that is read in
 * both directions.
 */
#include "scrape/relabel/config.h"

#include <re2/re2.h>

#include <array>

#include "base/labels/labels.h"
#include "base/strconv/quote.h"
#include "scrape/relabel/regex_cache.h"

namespace quorv::relabel {

namespace {

// The order must follow enum Action, because ActionName indexes by value and ParseAction casts the
// index back: "hashmod" sits at 5, the value of kHashMod.
constexpr std::array<std::string_view, 11> kActionNames = {
    "replace",  "keep",      "drop",      "keepequal", "dropequal", "hashmod",
    "labelmap", "labeldrop", "labelkeep", "lowercase", "uppercase",
};

bool Is(Action a, std::initializer_list<Action> any) { return std::find(any.begin(), any.end(), a) != any.end(); }

}  // namespace

// The index is not checked, so a must be one of the eleven enumerators.
std::string_view ActionName(Action a) { return kActionNames[static_cast<size_t>(a)]; }

Result<Action> ParseAction(std::string_view name) {
  if (name.empty()) return Fail(errors::New("relabel action cannot be empty"));
  std::string lower(name);
  for (char& ch : lower) {
    // ASCII only, whatever the locale: 'K' (75) becomes 'k' (107), and bytes of multi-byte
    // characters stay as they are.
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  }
  for (size_t i = 0; i < kActionNames.size(); ++i) {
    if (kActionNames[i] == lower) return static_cast<Action>(i);
  }
  return Fail(errors::Errorf("unknown relabel action {}", strconv::Quote(name)));
}

bool IsValidTargetTemplate(std::string_view s) {
  // Compiled once, on the first call. "${1}_total" passes as a reference followed by name
  // characters; "1abc" fails because a digit cannot come first.
  static const RE2 re(R"(^(?:(?:[a-zA-Z_]|\$(?:\{\w+\}|\w+))+\w*)+$)");
  return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re);
}

Result<void> ValidateRelabelConfig(const Config& c) {
  using enum Action;
  const Action a = c.action;
  const std::string_view name = ActionName(a);
  if (a == kHashMod && c.modulus == 0) {
    return Fail(errors::New("relabel configuration for hashmod requires non-zero modulus"));
  }
  // Tested before the template check, which would otherwise report a missing target as an invalid
  // one.
  if (Is(a, {kReplace, kHashMod, kLowercase, kUppercase}) && c.target_label.empty()) {
    return Fail(errors::Errorf("relabel configuration for {} action requires 'target_label' value", name));
  }
  if (Is(a, {kReplace, kLowercase, kUppercase}) && !IsValidTargetTemplate(c.target_label)) {
    return Fail(errors::Errorf("{} is invalid 'target_label' for {} action", strconv::Quote(c.target_label), name));
  }
  // The texts are compared, so "${1}" is refused although it names the same group.
  if (Is(a, {kLowercase, kUppercase}) && c.replacement != "$1") {
    return Fail(errors::Errorf("'replacement' can not be set for {} action", name));
  }
  if (a == kLabelMap && !IsValidTargetTemplate(c.replacement)) {
    return Fail(errors::Errorf("{} is invalid 'replacement' for {} action", strconv::Quote(c.replacement), name));
  }
  // The engine writes a hashmod target without expanding it, so templates are refused here.
  if (a == kHashMod && !labels::IsValidLegacyLabelName(c.target_label)) {
    return Fail(errors::Errorf("{} is invalid 'target_label' for {} action", strconv::Quote(c.target_label), name));
  }
  // Fields are compared with their defaults, so a separator explicitly set to ";" still passes.
  if (Is(a, {kLabelDrop, kLabelKeep}) && (c.source_labels.has_value() || !c.target_label.empty() || c.modulus != 0 ||
                                          c.separator != ";" || c.replacement != "$1")) {
    return Fail(errors::Errorf("{} action requires only 'regex', and no other fields", name));
  }
  return {};
}

Result<Config> NewConfig(const labels::Configuration& in, RegexCache* cache) {
  // What decoding the file checks in Prometheus: source labels are non-empty UTF-8 names.
  if (in.source_labels) {
    for (const std::string& name : *in.source_labels) {
      if (name.empty() || !labels::IsValidUTF8(name)) {
        return Fail(errors::Errorf("{} is not a valid label name", strconv::Quote(name)));
      }
    }
  }
  Config c;
  c.source_labels = in.source_labels;
  if (in.separator && !in.separator->empty()) c.separator = *in.separator;
  if (in.modulus != 0) c.modulus = in.modulus;
  if (!in.target_label.empty()) c.target_label = in.target_label;
  if (in.replacement && !in.replacement->empty()) c.replacement = *in.replacement;
  if (in.action && !in.action->empty()) {
    Result<Action> a = ParseAction(*in.action);
    if (!a) return Fail(errors::Propagate(a.error()));
    c.action = *a;
  }
  if (in.regex && !in.regex->empty()) {
    Result<Regexp> re = cache ? cache->ParseRegex(*in.regex) : NewRegexp(*in.regex);
    if (!re) return Fail(errors::Propagate(re.error()));
    c.regex = *std::move(re);
  }
  // Runs last because it judges the merged rule: an empty record fails for want of a target, since
  // its action has become replace.
  if (Result<void> ok = ValidateRelabelConfig(c); !ok) return Fail(errors::Propagate(ok.error()));
  return c;
}

}  // namespace quorv::relabel
