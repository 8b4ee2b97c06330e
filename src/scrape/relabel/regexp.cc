/*
 * Compiles anchored patterns with RE2 and answers simple ones by string comparison instead.
 * NewRegexp fills a Compiled, whose Analyze splits the pattern into alternatives and reduces each
 * to literals with an optional leading or trailing wildcard; a pattern it cannot reduce keeps fast
 * at kNone and goes to RE2. MatchString and Match then choose the path, and Expand puts matched
 * groups into a template. Once built, the compiled state is only read, which is what lets copies
 * share it.
 */
#include "scrape/relabel/regexp.h"

#include <absl/container/flat_hash_set.h>
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "base/labels/labels.h"
#include "base/sanitize/unicode.h"

namespace quorv::relabel {

namespace {

// Go's wording for each RE2 syntax error, so that configuration errors read as they do in Prometheus.
std::string_view ErrorCodeText(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape: return "invalid escape sequence";
    case RE2::ErrorBadCharClass: return "invalid character class";
    case RE2::ErrorBadCharRange: return "invalid character class range";
    case RE2::ErrorMissingBracket: return "missing closing ]";
    case RE2::ErrorMissingParen: return "missing closing )";
    case RE2::ErrorUnexpectedParen: return "unexpected )";
    case RE2::ErrorTrailingBackslash: return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument: return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize: return "invalid repeat count";
    case RE2::ErrorRepeatOp: return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp: return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8: return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture: return "invalid named capture";
    case RE2::ErrorPatternTooLarge: return "expression too large";
    default: return "internal error";
  }
}

bool IsWordRune(char32_t r) { return r == '_' || sanitize::IsLetter(r) || sanitize::IsDigit(r); }

// Characters with a meaning of their own outside a character class. LiteralChar refuses them
// unescaped, which is also how a quantifier after a literal or group (a+, (a|b)+) sends the
// pattern to RE2.
bool IsMeta(char c) {
  switch (c) {
    case '.':
    case '+':
    case '*':
    case '?':
    case '(':
    case ')':
    case '|':
    case '[':
    case ']':
    case '{':
    case '}':
    case '^':
    case '$':
    case '\\': return true;
    default: return false;
  }
}

// Escaped punctuation stands for itself, while a backslash before a letter or digit can mean a
// class or an assertion (\d, \b), so those are excluded here.
bool IsAsciiPunct(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !(c >= '0' && c <= '9') && !(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') &&
         c != '_';
}

}  // namespace

struct Regexp::Compiled {
  enum class Fast { kNone, kAnything, kAlternatives };
  enum class Op { kExact, kPrefix, kSuffix, kContains };
  struct Alt {
    Op op;
    std::string lit;
  };

  std::string pattern;
  std::unique_ptr<RE2> re;
  int num_groups = 0;
  // Points into the map owned by re, so it is valid only as long as re is neither replaced nor
  // destroyed.
  const std::map<std::string, int>* names = nullptr;

  Fast fast = Fast::kNone;
  bool capture_whole = false;   // one group around the whole pattern
  bool trivial_groups = false;  // no groups but that one: Match can answer captures without RE2
  std::vector<Alt> alts;
  absl::flat_hash_set<std::string> exact_set;  // used instead of alts when every alternative is a long list of literals

  // Meaningful only when fast is not kNone. Analyze fills either exact_set or alts, so a non-empty
  // set decides alone.
  bool FastMatch(std::string_view s) const {
    if (fast == Fast::kAnything) return true;
    if (!exact_set.empty()) return exact_set.contains(absl::string_view(s.data(), s.size()));
    for (const Alt& a : alts) {
      switch (a.op) {
        case Op::kExact:
          if (labels::SameName(s, a.lit)) return true;
          break;
        case Op::kPrefix:
          // The first byte turns most candidates away before a comparison call.
          if (s.size() >= a.lit.size() && (a.lit.empty() || s[0] == a.lit[0]) && s.starts_with(a.lit)) return true;
          break;
        case Op::kSuffix:
          if (s.ends_with(a.lit)) return true;
          break;
        case Op::kContains:
          if (s.find(a.lit) != std::string_view::npos) return true;
          break;
      }
    }
    return false;
  }

  // Reads one literal character at alt[i] (a plain byte or escaped punctuation) into lit; false at anything else.
  static bool LiteralChar(std::string_view alt, size_t& i, std::string& lit) {
    // The caller guarantees i < alt.size(). Multi-byte UTF-8 characters pass through one byte at a
    // time.
    const char c = alt[i];
    if (c == '\\') {
      if (i + 1 >= alt.size() || !IsAsciiPunct(alt[i + 1])) return false;
      lit.push_back(alt[i + 1]);
      i += 2;
      return true;
    }
    if (IsMeta(c)) return false;
    lit.push_back(c);
    ++i;
    return true;
  }

  // One top-level alternative: [.*] then literal characters and groups of literal alternatives, then [.*]. The
  // groups multiply out into plain literals (node_(cpu|memory)_ gives node_cpu_ and node_memory_), up to
  // kMaxExpansions of them.
  static bool ParseAlt(std::string_view alt, std::vector<Alt>& out, bool& anything) {
    constexpr size_t kMaxExpansions = 64;
    size_t i = 0;
    bool lead = false, trail = false;
    if (alt.starts_with(".*")) {
      lead = true;
      i = 2;
    }
    std::vector<std::string> lits = {""};
    while (i < alt.size()) {
      // Only a .* that ends the alternative counts as the trailing wildcard; one in the middle
      // reaches LiteralChar, which refuses the dot. In a\.* the escaped dot is consumed as a pair
      // first, so the star is left over and refused.
      if (alt[i] == '.' && i + 2 == alt.size() && alt[i + 1] == '*') {
        trail = true;
        break;
      }
      if (alt[i] != '(') {
        std::string one;
        if (!LiteralChar(alt, i, one)) return false;
        for (std::string& l : lits) l += one;
        continue;
      }
      ++i;
      // Other forms opening with a question mark, such as (?i: or (?P<name>, are refused by
      // LiteralChar at that character.
      if (alt.substr(i).starts_with("?:")) i += 2;
      // Starts with one empty part, so (c|) yields "c" and "", and () yields just "".
      std::vector<std::string> parts = {""};
      while (i < alt.size() && alt[i] != ')') {
        if (alt[i] == '|') {
          parts.emplace_back();
          ++i;
        } else if (!LiteralChar(alt, i, parts.back())) {
          return false;
        }
      }
      if (i == alt.size()) return false;
      ++i;  // the closing parenthesis
      // Checked before the product is built, so that a run of groups cannot grow it exponentially.
      // Six groups of two give 64 literals and pass; a seventh would give 128.
      if (lits.size() * parts.size() > kMaxExpansions) return false;
      std::vector<std::string> product;
      product.reserve(lits.size() * parts.size());
      // Each literal so far is joined with each part: (a|b)(c|d) goes from "" to a, b and then to
      // ac, ad, bc, bd.
      for (const std::string& l : lits) {
        for (const std::string& part : parts) product.push_back(l + part);
      }
      lits = std::move(product);
    }
    const Op op = lead ? (trail ? Op::kContains : Op::kSuffix) : (trail ? Op::kPrefix : Op::kExact);
    for (std::string& l : lits) {
      // An empty literal beside a wildcard matches every text: a bare .* arrives here as a suffix
      // match on "". Without a wildcard the empty literal matches only the empty text.
      anything = anything || (l.empty() && (lead || trail));
      out.push_back({op, std::move(l)});
    }
    // The list collects the literals of all top-level alternatives, so the limit of 64 holds for
    // the whole pattern too.
    return out.size() <= kMaxExpansions;
  }

  // Splits at the '|' outside groups; false when a character class makes the pattern too complex to split.
  static bool SplitTopLevel(std::string_view p, std::vector<std::string_view>& out) {
    // The pieces are views into p, not copies. a|(b|c)|d gives a, (b|c) and d; a||b gives an empty
    // middle piece, which matches the empty text.
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      const char c = p[i];
      if (c == '\\') {
        // Skips the escaped character, so that \| does not split and \( does not change the depth.
        ++i;
      } else if (c == '[') {
        return false;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        --depth;
      } else if (c == '|' && depth == 0) {
        out.push_back(p.substr(start, i - start));
        start = i + 1;
      }
    }
    out.push_back(p.substr(start));
    return depth == 0;
  }

  // Needs num_groups to be set already. Each early return before fast is assigned leaves the
  // pattern to RE2, which is correct for any pattern, so giving up costs only speed.
  void Analyze() {
    std::string_view p = pattern;
    // One group around the whole pattern holding no other group: group 1 is the whole text.
    if (p.size() >= 2 && p.front() == '(' && p.back() == ')' &&
        p.substr(1, p.size() - 2).find_first_of("()") == std::string_view::npos) {
      std::string_view inner = p.substr(1, p.size() - 2);
      if (inner.starts_with("?:")) {
        inner.remove_prefix(2);
      } else {
        capture_whole = true;
      }
      p = inner;
    }
    std::vector<std::string_view> top;
    if (!SplitTopLevel(p, top)) return;
    std::vector<Alt> parsed;
    bool any = false;
    for (std::string_view alt : top) {
      if (!ParseAlt(alt, parsed, any)) return;
    }
    // Groups inside the pattern have positions that only RE2 can tell: captures then go to RE2.
    trivial_groups = num_groups == (capture_whole ? 1 : 0);
    // One alternative that matches everything decides the whole pattern (.*|x), so the literals
    // are dropped.
    if (any) {
      fast = Fast::kAnything;
      return;
    }
    fast = Fast::kAlternatives;
    const bool all_exact = std::all_of(parsed.begin(), parsed.end(), [](const Alt& a) { return a.op == Op::kExact; });
    // From nine literals on, one hash lookup replaces the comparisons in sequence.
    if (all_exact && parsed.size() > 8) {
      for (Alt& a : parsed) exact_set.insert(std::move(a.lit));
    } else {
      alts = std::move(parsed);
    }
  }
};

// RE2 compiles even the patterns that a fast path will answer, because it reports the syntax
// errors, counts the groups and supplies captures that the fast path cannot.
Result<Regexp> NewRegexp(std::string_view pattern) {
  auto c = std::make_shared<Regexp::Compiled>();
  c->pattern = std::string(pattern);
  RE2::Options opts;
  opts.set_log_errors(false);
  std::string anchored;
  // The 7 extra bytes are the five of "^(?s:" and the two of ")$". The added group keeps the
  // anchors around all alternatives (^a|b$ would match "ab") and does not capture, so group
  // numbers stay those of the pattern.
  anchored.reserve(pattern.size() + 7);
  anchored.append("^(?s:").append(pattern).append(")$");
  c->re = std::make_unique<RE2>(anchored, opts);
  if (!c->re->ok()) {
    const std::string_view what = ErrorCodeText(c->re->error_code());
    if (c->re->error_arg().empty()) return Fail(errors::Errorf("error parsing regexp: {}", what));
    return Fail(errors::Errorf("error parsing regexp: {}: `{}`", what, c->re->error_arg()));
  }
  c->num_groups = c->re->NumberOfCapturingGroups();
  c->names = &c->re->NamedCapturingGroups();
  c->Analyze();
  return Regexp(std::move(c));
}

Regexp MustNewRegexp(std::string_view pattern) {
  Result<Regexp> r = NewRegexp(pattern);
  if (!r) {
    // The view need not end in a null byte, hence the explicit length.
    std::fprintf(stderr, "fixed regular expression %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 r.error().Message().c_str());
    std::abort();
  }
  return *std::move(r);
}

// Compiled at the first call and shared from then on; initialization of a local static is
// thread-safe.
const Regexp& MatchAllRegexp() {
  static const Regexp match_all = MustNewRegexp("(.*)");
  return match_all;
}

// The view points into the compiled expression, so it must not outlive the last Regexp that shares
// it.
std::string_view Regexp::String() const { return c_ ? std::string_view(c_->pattern) : std::string_view(); }

const re2::RE2* Regexp::re2() const { return c_ ? c_->re.get() : nullptr; }

bool Regexp::UsesFastPath() const { return c_ && c_->fast != Compiled::Fast::kNone; }
bool Regexp::UsesFastCaptures() const { return UsesFastPath() && c_->trivial_groups; }

int Regexp::NumGroups() const { return c_ ? c_->num_groups : 0; }

bool Regexp::MatchString(std::string_view text) const {
  if (!c_) return text.empty();
  if (c_->fast != Compiled::Fast::kNone) return c_->FastMatch(text);
  // The compiled pattern carries its own anchors, so an unanchored search still matches whole
  // texts only. Asking for no groups spares RE2 the work of locating them.
  return c_->re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, nullptr, 0);
}

// The groups are views into text, which must outlive them. When there is no match, groups is left
// unchanged.
bool Regexp::Match(std::string_view text, std::span<std::string_view> groups) const {
  if (!c_) {
    if (!text.empty()) return false;
    if (!groups.empty()) groups[0] = text;
    return true;
  }
  const size_t n = std::min(groups.size(), static_cast<size_t>(c_->num_groups) + 1);
  // (a)(b) is matched fast by MatchString but comes past this branch, since the position of its
  // two groups is known only to RE2.
  if (c_->fast != Compiled::Fast::kNone && c_->trivial_groups) {
    if (!c_->FastMatch(text)) return false;
    for (size_t i = 0; i < n; ++i) groups[i] = text;  // group 0 and, for a whole-pattern group, group 1
    return true;
  }
  // Up to 16 entries, the whole match and 15 groups, need no heap allocation.
  constexpr size_t kInline = 16;
  re2::StringPiece inline_sp[kInline];
  std::vector<re2::StringPiece> heap_sp;
  re2::StringPiece* sp = inline_sp;
  if (n > kInline) {
    heap_sp.resize(n);
    sp = heap_sp.data();
  }
  if (!c_->re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_BOTH, sp,
                     static_cast<int>(n))) {
    return false;
  }
  for (size_t i = 0; i < n; ++i) {
    groups[i] = sp[i].data() ? std::string_view(sp[i].data(), sp[i].size()) : std::string_view();
  }
  return true;
}

int Regexp::GroupIndex(std::string_view name) const {
  if (!c_ || !c_->names) return -1;
  auto it = c_->names->find(std::string(name));
  return it == c_->names->end() ? -1 : it->second;
}

// Appending may move the buffer of dst, so neither tmpl nor the group texts may point into it.
void Regexp::Expand(std::string& dst, std::string_view tmpl, std::span<const std::string_view> groups) const {
  // Entries past the expression's own groups may hold texts of an earlier match: never read them.
  const int last = NumGroups();
  auto group = [&groups, last](int i) {
    return i >= 0 && i <= last && static_cast<size_t>(i) < groups.size() ? groups[i] : std::string_view();
  };
  while (!tmpl.empty()) {
    const size_t dollar = tmpl.find('$');
    if (dollar == std::string_view::npos) break;
    dst.append(tmpl.substr(0, dollar));
    tmpl.remove_prefix(dollar + 1);
    // Pairs are taken from the left: $$$1 gives a dollar sign and then the text of group 1.
    if (!tmpl.empty() && tmpl[0] == '$') {
      dst.push_back('$');
      tmpl.remove_prefix(1);
      continue;
    }
    // The reference: {name} or name, name a run of letters, digits and underscores.
    std::string_view rest = tmpl;
    const bool brace = !rest.empty() && rest[0] == '{';
    if (brace) rest.remove_prefix(1);
    size_t len = 0;
    while (len < rest.size()) {
      const sanitize::DecodedRune d = sanitize::DecodeRune(std::span<const char>(rest.data() + len, rest.size() - len));
      // Decodes whole characters, so names may hold letters outside ASCII; a byte that is not
      // valid UTF-8 ends the name.
      if (d.size == 0 || !IsWordRune(d.rune) || (d.rune == sanitize::kRuneError && d.size == 1)) break;
      len += static_cast<size_t>(d.size);
    }
    // Only the dollar sign has been removed from tmpl, so the rest is scanned again as ordinary
    // text: ${1 without its brace comes out unchanged.
    if (len == 0 || (brace && (len >= rest.size() || rest[len] != '}'))) {
      dst.push_back('$');  // malformed: the dollar sign stays as text
      continue;
    }
    const std::string_view name = rest.substr(0, len);
    tmpl = rest.substr(len + (brace ? 1 : 0));
    // A number without leading zeros refers by index, anything else by name.
    int num = 0;
    for (char ch : name) {
      // The bound is tested before another digit is added, so at most nine digits are read and the
      // largest index, 999999999, fits an int. Longer runs of digits are looked up as names.
      if (ch < '0' || ch > '9' || num >= 100000000) {
        num = -1;
        break;
      }
      num = num * 10 + (ch - '0');
    }
    // $0 stays the whole match, while $01 is looked up as a name.
    if (name.size() > 1 && name[0] == '0') num = -1;
    // An unknown name gives -1, for which group returns an empty text.
    dst.append(group(num >= 0 ? num : GroupIndex(name)));
  }
  // The text after the last reference, or the whole template if it has no dollar sign.
  dst.append(tmpl);
}

}  // namespace quorv::relabel
