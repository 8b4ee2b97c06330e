/*
 * Decides which type a YAML scalar has. Resolve looks at the node's tag first: quoted and
 * string-tagged text stays a string, untagged text goes to ResolvePlain, and an explicit number,
 * boolean or null tag is checked against what the plain text resolves to. ResolvePlain tries fixed
 * words, then special floats, then numbers, and falls back to a string, so unrecognised text is
 * not an error. KeyIdentity and PlainReadsAsString are built on the same decisions, which keeps
 * key comparison and quoting in step with reading.
 */
#include "core/config/yaml_scalar.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace quorv::config {
namespace {

constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";
constexpr std::string_view kPrefix = "tag:yaml.org,2002:";

// Only these spellings count; a mixed form such as "tRUE" stays a string.
constexpr std::array<std::string_view, 11> kTrue = {"y",    "Y",    "yes", "Yes", "YES", "true",
                                                    "True", "TRUE", "on",  "On",  "ON"};
constexpr std::array<std::string_view, 11> kFalse = {"n",     "N",     "no",  "No",  "NO", "false",
                                                     "False", "FALSE", "off", "Off", "OFF"};
// The empty entry makes an empty plain scalar null, and ResolvePlain depends on it before it looks
// at the first character.
constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null", "NULL"};

bool In(std::string_view s, const auto& list) {
  for (auto w : list) {
    if (w == s) return true;
  }
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Letters continue after 9, so 'f' is 15 and 'g' is 16, which base 16 refuses. 99 exceeds every
// base used here, so any other character fails the caller's range test.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Digits of s in base; false on an empty run, a bad digit or overflow of 64 bits.
bool ParseDigits(std::string_view s, int base, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    int d = DigitValue(c);
    if (d >= base) return false;
    // Tests before multiplying, because unsigned arithmetic would wrap silently. In base 10 with v
    // at 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes; with
    // 6 the limit drops to 1844674407370955160 and the number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  // Written only on success, so a failed attempt leaves the caller's field untouched for the next
  // one.
  out = v;
  return true;
}

// Go's strconv.ParseUint(s, 0, 64) without underscores: prefixes 0x, 0o, 0b and a leading 0 for octal.
bool ParseUnsignedBase0(std::string_view s, uint64_t& out) {
  // A lone "0" is too short for a prefix and parses as decimal. "010" is octal and gives 8, "08"
  // fails on its digit, and "0x" fails because nothing follows the prefix.
  if (s.size() >= 2 && s[0] == '0') {
    char p = s[1];
    if (p == 'x' || p == 'X') return ParseDigits(s.substr(2), 16, out);
    if (p == 'o' || p == 'O') return ParseDigits(s.substr(2), 8, out);
    if (p == 'b' || p == 'B') return ParseDigits(s.substr(2), 2, out);
    return ParseDigits(s.substr(1), 8, out);
  }
  return ParseDigits(s, 10, out);
}

// Go's strconv.ParseInt(s, 0, 64).
bool ParseSignedBase0(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t u = 0;
  if (!ParseUnsignedBase0(s, u)) return false;
  if (neg) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is accepted
    // only with a minus. It does not fit int64_t before negation, so the minimum is returned
    // directly.
    if (u > uint64_t(1) << 63) return false;
    out = u == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(u);
    return true;
  }
  if (u > uint64_t(std::numeric_limits<int64_t>::max())) return false;
  out = int64_t(u);
  return true;
}

// ^[-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?$
bool YamlStyleFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // A leading dot needs a digit after it, so "." alone is refused, while "1." passes through the
    // other branch.
    if (i == start) return false;
  } else {
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    if (i == start) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i;
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    // An exponent sign needs digits: "1e5" passes and "1e" does not.
    if (i == start) return false;
  }
  return i == s.size();
}

// Callers test YamlStyleFloat first, because strtod also accepts forms that YAML does not treat as
// floats here, such as "inf" and hexadecimal floats. The copy supplies the terminating null that
// strtod needs.
bool ParseFloat(std::string_view s, double& out) {
  std::string buf(s);
  // strtod sets errno on a range error but does not clear it on success, so an old value would be
  // mistaken for a failure.
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(buf.c_str(), &end);
  if (end != buf.c_str() + buf.size() || errno == ERANGE) return false;
  out = v;
  return true;
}

// The result carries no text; callers take it from the node's scalar.
ResolvedScalar Str() {
  ResolvedScalar r;
  r.kind = ResolvedScalar::Kind::kString;
  r.tag = "!!str";
  return r;
}

// Tries the narrowest reading first: signed integer, unsigned integer, float, then string. "1_000"
// gives the integer 1000, "18446744073709551615" an unsigned one, "08" fails as octal and becomes
// the float 8, and "2024-01-02" fits nothing and stays a string.
ResolvedScalar ResolveNumber(std::string_view in) {
  ResolvedScalar r;
  std::string plain;
  plain.reserve(in.size());
  for (char c : in) {
    if (c != '_') plain += c;
  }
  if (ParseSignedBase0(plain, r.i)) {
    r.kind = ResolvedScalar::Kind::kInt;
    r.tag = "!!int";
    return r;
  }
  if (!plain.empty() && plain[0] != '+' && plain[0] != '-' && ParseUnsignedBase0(plain, r.u)) {
    r.kind = ResolvedScalar::Kind::kUint;
    r.tag = "!!int";
    return r;
  }
  if (YamlStyleFloat(plain) && ParseFloat(plain, r.f)) {
    r.kind = ResolvedScalar::Kind::kFloat;
    r.tag = "!!float";
    return r;
  }
  if (plain.starts_with("-0b")) {
    uint64_t u = 0;
    if (ParseDigits(std::string_view(plain).substr(3), 2, u) && u <= uint64_t(1) << 63) {
      r.kind = ResolvedScalar::Kind::kInt;
      r.i = u == uint64_t(1) << 63 ? std::numeric_limits<int64_t>::min() : -int64_t(u);
      r.tag = "!!int";
      return r;
    }
  }
  return Str();
}

std::string ShortTag(const std::string& tag) {
  if (tag.starts_with(kPrefix)) return "!!" + tag.substr(kPrefix.size());
  return tag;
}

}  // namespace

ResolvedScalar ResolvePlain(std::string_view in) {
  ResolvedScalar r;
  if (In(in, kNull)) {
    r.tag = "!!null";
    return r;
  }
  if (In(in, kTrue) || In(in, kFalse)) {
    r.kind = ResolvedScalar::Kind::kBool;
    r.b = In(in, kTrue);
    r.tag = "!!bool";
    return r;
  }
  if (in == ".nan" || in == ".NaN" || in == ".NAN") {
    r.kind = ResolvedScalar::Kind::kFloat;
    r.f = std::numeric_limits<double>::quiet_NaN();
    r.tag = "!!float";
    return r;
  }
  for (std::string_view sign : {"", "+", "-"}) {
    for (std::string_view inf : {".inf", ".Inf", ".INF"}) {
      // The size test makes this an exact match of sign plus word.
      if (in.size() == sign.size() + inf.size() && in.starts_with(sign) && in.ends_with(inf)) {
        r.kind = ResolvedScalar::Kind::kFloat;
        r.f = sign == "-" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        r.tag = "!!float";
        return r;
      }
    }
  }
  // Safe to index: the empty text has already been returned as null.
  char c = in[0];
  // Text starting with a dot goes straight to the float test with its underscores kept, so ".5" is
  // a float and ".1_0" a string, although "0.1_0" is read as 0.1 by ResolveNumber.
  if (c == '.') {
    if (YamlStyleFloat(in) && ParseFloat(in, r.f)) {
      r.kind = ResolvedScalar::Kind::kFloat;
      r.tag = "!!float";
      return r;
    }
    return Str();
  }
  if (IsDigit(c) || c == '+' || c == '-') return ResolveNumber(in);
  return Str();
}

ResolvedScalar Resolve(const YAML::Node& node) {
  ResolvedScalar r;
  switch (node.Type()) {
    case YAML::NodeType::Map: r.tag = "!!map"; return r;
    case YAML::NodeType::Sequence: r.tag = "!!seq"; return r;
    case YAML::NodeType::Scalar: break;
    default: r.tag = "!!null"; return r;
  }
  const std::string& tag = node.Tag();
  const std::string& text = node.Scalar();
  // Quoted scalars carry the tag "!", so a quoted "true" or "12" never reaches ResolvePlain.
  // Binary text is not decoded; only its tag differs.
  if (tag == "!" || tag == kStrTag || tag == kBinaryTag) {
    r = Str();
    if (tag == kBinaryTag) r.tag = "!!binary";
    return r;
  }
  if (tag.empty() || tag == "?") return ResolvePlain(text);
  const std::string short_tag = ShortTag(tag);
  if (short_tag == "!!int" || short_tag == "!!float" || short_tag == "!!bool" || short_tag == "!!null") {
    r = ResolvePlain(text);
    // An integer is acceptable where a float was asked for: `!!float 3` becomes 3.0 and its tag is
    // rewritten, so the comparison below finds no mismatch.
    if (short_tag == "!!float" && r.kind == ResolvedScalar::Kind::kInt) {
      r.kind = ResolvedScalar::Kind::kFloat;
      r.f = double(r.i);
      r.tag = "!!float";
    } else if (short_tag == "!!float" && r.kind == ResolvedScalar::Kind::kUint) {
      r.kind = ResolvedScalar::Kind::kFloat;
      r.f = double(r.u);
      r.tag = "!!float";
    }
    // The mismatch is recorded and not thrown, and kind still describes the text: `!!int x`
    // returns a string with tag_error set. Callers that care must look at tag_error.
    if (r.tag != short_tag) r.tag_error = fmt::format("cannot decode {} `{}` as a {}", r.tag, text, short_tag);
    return r;
  }
  // Other tags are kept as written and the value stays a string.
  r = Str();
  r.tag = short_tag;
  return r;
}

bool PlainReadsAsString(std::string_view text) {
  if (text.empty()) return false;
  return ResolvePlain(text).kind == ResolvedScalar::Kind::kString;
}

// The prefix keeps types apart: a plain 1, a quoted "1" and 1.0 are three different keys. An empty
// result means the key has no identity, and the duplicate check skips it.
std::string KeyIdentity(const YAML::Node& key) {
  if (!key.IsScalar()) return "";
  ResolvedScalar r = Resolve(key);
  switch (r.kind) {
    case ResolvedScalar::Kind::kNull: return "null";
    case ResolvedScalar::Kind::kBool: return r.b ? "bool:true" : "bool:false";
    case ResolvedScalar::Kind::kInt: return fmt::format("int:{}", r.i);
    // Shares the "int:" prefix with the signed case without clashes, as this kind holds only
    // values above the signed maximum.
    case ResolvedScalar::Kind::kUint: return fmt::format("int:{}", r.u);
    case ResolvedScalar::Kind::kFloat:
      if (std::isnan(r.f)) return "";  // NaN never equals itself
      return fmt::format("float:{}", r.f);
    case ResolvedScalar::Kind::kString: return "str:" + key.Scalar();
  }
  return "";
}

}  // namespace quorv::config
