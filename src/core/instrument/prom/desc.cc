/*
 * Builds and checks metric descriptions and gives each valid one two hashes. NewDesc checks the
 * metric name, then the constant labels, then the variable ones, and stops at the first problem,
 * which it stores in the description it returns. The hashes are computed only after every check
 * has passed, so err has to be looked at before id or dim_hash is relied on.
 */
#include "core/instrument/prom/desc.h"

#include <fmt/format.h>
#include <xxhash.h>

#include <algorithm>
#include <set>
#include <span>

#include "base/sanitize/unicode.h"

namespace quorv::instrument::prom {
namespace {

// Ends each hashed string, so that "ab", "c" and "a", "bc" hash differently. The byte 0xff does
// not occur in valid UTF-8, so checked names and label values cannot contain it.
constexpr char kSeparator = '\xff';

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Owns the xxHash state and frees it on destruction, so an instance must not be copied. The fixed
// seed 0 gives equal input equal sums.
class Hasher {
 public:
  Hasher() { state_ = XXH64_createState(), XXH64_reset(state_, 0); }
  ~Hasher() { XXH64_freeState(state_); }
  void Add(std::string_view s) {
    XXH64_update(state_, s.data(), s.size());
    XXH64_update(state_, &kSeparator, 1);
  }
  uint64_t Sum() const { return XXH64_digest(state_); }

 private:
  XXH64_state_t* state_;
};

}  // namespace

// Accepts ASCII only, with no digit in front: "a1" and ":a" pass, "1a" and the empty name do not.
bool IsValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsLetter(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

// Stricter than a metric name: no colon, and no leading "__".
bool IsValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (!(IsLetter(c) || c == '_' || (i > 0 && IsDigit(c)))) return false;
  }
  return true;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    // Only bytes from 0x80 up are decoded; the decoded size moves i to the start of the next
    // character.
    const sanitize::DecodedRune rune = sanitize::DecodeRune(std::span<const char>(s).subspan(i));
    if (rune.Invalid()) return false;
    i += static_cast<size_t>(rune.size);
  }
  return true;
}

// Gives, for example, Desc{fqName: "m", help: "h", constLabels: {a="1"}, variableLabels: {b}}.
// Values are inserted without escaping.
std::string Desc::String() const {
  std::string consts;
  for (size_t i = 0; i < const_labels.size(); ++i) {
    if (i) consts += ',';
    consts += fmt::format("{}=\"{}\"", const_labels[i].name, const_labels[i].value);
  }
  return fmt::format("Desc{{fqName: \"{}\", help: \"{}\", constLabels: {{{}}}, variableLabels: {{{}}}}}", fq_name, help,
                     consts, fmt::join(variable_labels, ","));
}

Desc NewDesc(std::string fq_name, std::string help, std::vector<std::string> variable_labels,
             const std::map<std::string, std::string>& const_labels) {
  Desc d;
  d.fq_name = std::move(fq_name);
  d.help = std::move(help);
  d.variable_labels = std::move(variable_labels);
  // The map iterates by name, so const_labels ends up sorted and the id below does not depend on
  // how the caller listed them.
  for (const auto& [k, v] : const_labels) d.const_labels.push_back({k, v});

  if (!IsValidMetricName(d.fq_name)) {
    d.err = errors::Errorf("\"{}\" is not a valid metric name", d.fq_name);
    return d;
  }
  std::set<std::string_view> names;
  for (const auto& l : d.const_labels) {
    if (!IsValidLabelName(l.name)) {
      d.err = errors::Errorf("\"{}\" is not a valid label name for metric \"{}\"", l.name, d.fq_name);
      return d;
    }
    if (!IsValidUTF8(l.value)) {
      d.err = errors::Errorf("label value \"{}\" is not valid UTF-8", l.value);
      return d;
    }
    names.insert(l.name);
  }
  for (const auto& n : d.variable_labels) {
    if (!IsValidLabelName(n)) {
      d.err = errors::Errorf("\"{}\" is not a valid label name for metric \"{}\"", n, d.fq_name);
      return d;
    }
    // Constant names are unique as map keys, so a failed insert means a variable label repeats a
    // constant one or another variable one.
    if (!names.insert(n).second) {
      d.err = errors::Errorf("duplicate label names in constant and variable labels for metric \"{}\"", d.fq_name);
      return d;
    }
  }

  // Only the values of the constant labels go in, so for one metric name {a="1"} and {a="2"} get
  // different ids, while {a="1"} and {b="1"} share one and differ in dim_hash.
  Hasher id;
  id.Add(d.fq_name);
  for (const auto& l : d.const_labels) id.Add(l.value);
  d.id = id.Sum();

  // Covers the help text and the label names but no values, so {a="1"} and {a="2"} agree here.
  // Constant and variable names are mixed in one sorted set, so the order of the variable labels
  // has no effect.
  Hasher dim;
  dim.Add(d.fq_name);
  dim.Add(d.help);
  for (std::string_view n : names) dim.Add(n);  // sorted
  d.dim_hash = dim.Sum();
  return d;
}

}  // namespace quorv::instrument::prom
