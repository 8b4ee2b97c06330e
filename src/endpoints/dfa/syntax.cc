/*
 * Turns a pattern into a syntax tree by recursive descent, after RE2 has accepted it. Alternation
 * calls concatenation, which calls the atom parsers, and a group calls alternation again; all of
 * them move one shared byte position forward. The flags travel by reference beside it, so that a
 * flag group changes what follows it. Character classes are gathered in a range set that is
 * folded, negated and normalized before its ranges are stored in a node. Errors pass up unchanged
 * through the calls.
 */
#include "endpoints/dfa/syntax.h"

#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/sanitize/unicode.h"
#include "endpoints/dfa/unicode_tables.h"

namespace quorv::endpoints::dfa {
namespace {

constexpr char32_t kMaxRune = 0x10FFFF;

// The state of the inline flags at one point of the pattern, all off at the start. A group works
// on its own copy, so its changes end with it.
struct Flags {
  bool fold_case = false;   // i
  bool dot_nl = false;      // s
  bool multi_line = false;  // m
  bool ungreedy = false;    // U
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that IsHex accepts; anything else falls into the last branch and gives a
// meaningless number.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// ASCII only and independent of the locale, unlike std::isalnum.
bool IsAlnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::unique_ptr<Node> NewNode(NodeKind kind, const Flags& f) {
  auto n = std::make_unique<Node>();
  n->kind = kind;
  n->fold_case = f.fold_case;
  // Only a quantifier can be lazy: (?U) changes what a quantifier means, not the atoms under it.
  return n;
}

// A set of code points as ranges; kept in order and apart only when read.
class RuneSet {
 public:
  using Ranges = std::vector<std::pair<char32_t, char32_t>>;

  RuneSet() = default;
  RuneSet(char32_t lo, char32_t hi) { Add(lo, hi); }

  // Only appends, in any order and with overlaps, and leaves the sorting to the next read.
  // Building a set from many ranges therefore sorts once, not once per range. lo must not exceed
  // hi.
  void Add(char32_t lo, char32_t hi) {
    ranges_.emplace_back(lo, hi);
    clean_ = false;
  }
  void AddAll(const RuneSet& other) {
    // other must be a different set: Add may reallocate the vector that this loop is walking.
    for (const auto& [lo, hi] : other.ranges()) Add(lo, hi);
  }
  void AddAll(std::span<const unicode::Range> ranges) {
    for (const auto& r : ranges) Add(r.lo, r.hi);
  }

  // Everything up to kMaxRune that is not in the set.
  void Complement() {
    Ranges out;
    // next is the lowest code point not yet decided. For the set {a}, the loop emits 0 to 0x60 and
    // sets next to 0x62, and the tail adds 0x62 to 0x10FFFF. An empty set becomes the full range.
    // A set reaching kMaxRune leaves next at 0x110000, so no tail is added.
    char32_t next = 0;
    for (const auto& [lo, hi] : ranges()) {
      if (lo > next) out.emplace_back(next, lo - 1);
      next = hi + 1;
    }
    if (next <= kMaxRune) out.emplace_back(next, kMaxRune);
    // clean_ stays true: the ranges() call above set it, and gaps taken from sorted, separate
    // ranges are themselves sorted and separate.
    ranges_ = std::move(out);
  }

  // Adds every code point whose simple case folding equals that of one in the set.
  void CloseOverCase() {
    const auto orbits = unicode::Orbits();
    // A copy, because Add below changes ranges_ while this loop still reads the old ranges.
    const Ranges current = ranges();
    for (const auto& [lo, hi] : current) {
      // Jumps to the first link at or after lo, so the work depends on the links inside the range
      // and not on its number of code points. This needs the orbit table to be sorted by r.
      auto it = std::lower_bound(orbits.begin(), orbits.end(), lo,
                                 [](const unicode::OrbitLink& l, char32_t r) { return l.r < r; });
      for (; it != orbits.end() && it->r <= hi; ++it) {
        // Walks the circular orbit until it is back at the start. For k it adds K and U+212A, the
        // Kelvin sign. Members that are already present do no harm, since Normalize merges
        // duplicates.
        for (char32_t c = it->next; c != it->r; c = NextInOrbit(c)) Add(c, c);
      }
    }
  }

  // Const for the caller, yet it may sort the stored ranges, so one set must not be read from two
  // threads at once. The reference shows later changes to the set; copy it before adding.
  const Ranges& ranges() const {
    if (!clean_) Normalize();
    return ranges_;
  }

  // The next member of r's case-folding orbit, or r itself when it folds alone.
  static char32_t NextInOrbit(char32_t r) {
    const auto orbits = unicode::Orbits();
    auto it = std::lower_bound(orbits.begin(), orbits.end(), r,
                               [](const unicode::OrbitLink& l, char32_t c) { return l.r < c; });
    return it != orbits.end() && it->r == r ? it->next : r;
  }

 private:
  void Normalize() const {
    std::sort(ranges_.begin(), ranges_.end());
    Ranges out;
    for (const auto& r : ranges_) {
      // Also joins ranges that merely touch: a-c and d-f become a-f. The max is needed because
      // sorting orders by lower bound only at first: after a-z comes b-c, which must not shorten
      // it.
      if (!out.empty() && r.first <= out.back().second + 1) {
        out.back().second = std::max(out.back().second, r.second);
      } else {
        out.push_back(r);
      }
    }
    ranges_ = std::move(out);
    clean_ = true;
  }

  mutable Ranges ranges_;
  mutable bool clean_ = true;
};

void AddRange(RuneSet& set, char32_t lo, char32_t hi) { set.Add(lo, hi); }

// The ASCII classes of the bracket syntax ("[:alpha:]").
bool AddPosixClass(std::string_view name, RuneSet& set) {
  struct Entry {
    std::string_view name;
    std::string_view ranges;  // pairs of bounds
  };
  static constexpr Entry kClasses[] = {
      {"alnum", "09AZaz"},
      {"alpha", "AZaz"},
      {"ascii", "\x00\x7F"},
      {"blank", "\t\t  "},
      {"cntrl", "\x00\x1F\x7F\x7F"},
      {"digit", "09"},
      {"graph", "!~"},
      {"lower", "az"},
      {"print", " ~"},
      {"punct", "!/:@[`{~"},
      {"space", "\t\r  "},
      {"upper", "AZ"},
      {"word", "09AZaz__"},
      {"xdigit", "09AFaf"},
  };
  for (const auto& e : kClasses) {
    if (e.name != name) continue;
    // Reads the string two characters at a time as inclusive bounds: "09AZaz__" yields four
    // ranges, the last holding just the underscore.
    for (size_t i = 0; i + 1 < e.ranges.size(); i += 2) {
      AddRange(set, static_cast<unsigned char>(e.ranges[i]), static_cast<unsigned char>(e.ranges[i + 1]));
    }
    return true;
  }
  return false;
}

class Parser {
 public:
  explicit Parser(std::string_view p) : p_(p) {}

  // The inner parsers stop at a closing parenthesis and leave it to their caller. At the top level
  // nobody opened a group, so leftover text means an unmatched one.
  Result<std::unique_ptr<Node>> Run() {
    Flags flags;
    auto re = ParseAlternation(flags, /*depth=*/0);
    if (!re) return re;
    if (pos_ != p_.size()) return Fail(errors::Errorf("unexpected ) at offset {}", pos_));
    return re;
  }

 private:
  bool AtEnd() const { return pos_ >= p_.size(); }
  char Peek() const { return p_[pos_]; }

  // The next code point of the pattern (RE2 has checked that it is UTF-8).
  char32_t NextRune() {
    auto d = sanitize::DecodeRune(std::span<const char>(p_.data() + pos_, p_.size() - pos_));
    // Advances by at least one byte even when nothing was decoded, so that loops over the pattern
    // end.
    pos_ += d.size > 0 ? static_cast<size_t>(d.size) : 1;
    return d.rune;
  }

  // The branches share one Flags object: in a(?i)b|c the flag set in the first branch still holds
  // for c. A single branch is returned as it is, without an alternation node around it.
  Result<std::unique_ptr<Node>> ParseAlternation(Flags& flags, int depth) {
    std::vector<std::unique_ptr<Node>> alts;
    while (true) {
      auto c = ParseConcat(flags, depth);
      if (!c) return c;
      alts.push_back(std::move(*c));
      if (!AtEnd() && Peek() == '|') {
        ++pos_;
        continue;
      }
      break;
    }
    if (alts.size() == 1) return std::move(alts[0]);
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kAlternate;
    n->subs = std::move(alts);
    return n;
  }

  Result<std::unique_ptr<Node>> ParseConcat(Flags& flags, int depth) {
    std::vector<std::unique_ptr<Node>> items;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      char c = Peek();
      // A quantifier binds to the last item only, so ab* repeats b. A brace that does not start a
      // repeat falls through to ParseAtom and becomes a literal.
      if (c == '*' || c == '+' || c == '?' || (c == '{' && RepeatAhead())) {
        if (items.empty()) return Fail(errors::New("missing argument to repetition operator"));
        auto rep = ParseRepeat(flags, std::move(items.back()));
        if (!rep) return rep;
        // The repeat takes the place of its operand, so a further quantifier would wrap the repeat
        // itself.
        items.back() = std::move(*rep);
        continue;
      }
      auto atom = ParseAtom(flags, depth);
      if (!atom) return Fail(atom.error());
      // A null node comes from a flag group or a stray \E; it adds nothing to the sequence, though
      // the flags may have changed.
      if (*atom) items.push_back(std::move(*atom));
    }
    // Covers an empty pattern, an empty group and an empty branch, as in "a|", so callers get a
    // node in each case.
    if (items.empty()) return NewNode(NodeKind::kEmptyMatch, flags);
    if (items.size() == 1) return std::move(items[0]);
    auto n = std::make_unique<Node>();
    n->kind = NodeKind::kConcat;
    n->subs = std::move(items);
    return n;
  }

  // Whether a well-formed {n}, {n,} or {n,m} starts here; any other brace is a literal.
  bool RepeatAhead() const {
    int min = 0;
    int max = 0;
    size_t end = 0;
    return ScanRepeat(&min, &max, &end);
  }

  // Looks ahead without moving pos_. {2} gives min and max 2, {2,} gives min 2 and max -1 for no
  // upper bound, and {,2} fails because the first number is required. On success end is the offset
  // just past the brace; on failure the outputs may be partly written and must not be used.
  bool ScanRepeat(int* min, int* max, size_t* end) const {
    size_t i = pos_;
    if (i >= p_.size() || p_[i] != '{') return false;
    ++i;
    auto number = [&](int* out) {
      size_t start = i;
      int64_t v = 0;
      while (i < p_.size() && p_[i] >= '0' && p_[i] <= '9') {
        v = v * 10 + (p_[i] - '0');
        // Capping after each digit keeps the value small enough that no number of digits can
        // overflow it.
        if (v > 100000) v = 100000;
        ++i;
      }
      *out = static_cast<int>(v);
      return i > start;
    };
    if (!number(min)) return false;
    if (i < p_.size() && p_[i] == ',') {
      ++i;
      if (i < p_.size() && p_[i] == '}') {
        *max = -1;
      } else if (!number(max)) {
        return false;
      }
    } else {
      *max = *min;
    }
    if (i >= p_.size() || p_[i] != '}') return false;
    *end = i + 1;
    return true;
  }

  // Expects pos_ at the quantifier. For a brace the caller has already seen RepeatAhead succeed,
  // which is why the result of ScanRepeat is not tested here.
  Result<std::unique_ptr<Node>> ParseRepeat(const Flags& flags, std::unique_ptr<Node> sub) {
    auto n = std::make_unique<Node>();
    char c = Peek();
    if (c == '{') {
      size_t end = 0;
      ScanRepeat(&n->min, &n->max, &end);
      pos_ = end;
      n->kind = NodeKind::kRepeat;
    } else {
      ++pos_;
      n->kind = c == '*' ? NodeKind::kStar : c == '+' ? NodeKind::kPlus : NodeKind::kQuest;
    }
    // The question mark flips the default instead of setting laziness: a*? is lazy, but (?U)a*? is
    // flipped twice and ends up greedy.
    bool non_greedy = flags.ungreedy;
    if (!AtEnd() && Peek() == '?') {
      ++pos_;
      non_greedy = !non_greedy;
    }
    n->non_greedy = non_greedy;
    n->fold_case = flags.fold_case;
    n->subs.push_back(std::move(sub));
    return n;
  }

  // One atom; a flag group without a body gives no node (nullptr).
  Result<std::unique_ptr<Node>> ParseAtom(Flags& flags, int depth) {
    char c = Peek();
    switch (c) {
      case '(': return ParseGroup(flags, depth);
      case '[': return ParseClass(flags);
      case '.': ++pos_; return NewNode(flags.dot_nl ? NodeKind::kAnyChar : NodeKind::kAnyCharNotNL, flags);
      case '^': ++pos_; return NewNode(flags.multi_line ? NodeKind::kBeginLine : NodeKind::kBeginText, flags);
      case '$': ++pos_; return NewNode(flags.multi_line ? NodeKind::kEndLine : NodeKind::kEndText, flags);
      case '\\': return ParseEscapeAtom(flags);
      default: return Literal(flags, NextRune());
    }
  }

  std::unique_ptr<Node> Literal(const Flags& flags, char32_t r) {
    // The code point is stored as written; fold_case on the node records that its case variants
    // count too.
    auto n = NewNode(NodeKind::kLiteral, flags);
    n->runes.push_back(r);
    return n;
  }

  Result<std::unique_ptr<Node>> ParseGroup(Flags& flags, int depth) {
    ++pos_;  // '('
    // Flags read in this group go into the copy. In (?i:ab)c the c is therefore still matched with
    // the outer flags.
    Flags inner = flags;
    bool capture = true;
    if (!AtEnd() && Peek() == '?') {
      ++pos_;
      if (!AtEnd() && (Peek() == 'P' || Peek() == '<')) {
        // A named capture: (?P<name>re) or (?<name>re).
        if (Peek() == 'P') ++pos_;
        // The name is skipped and not kept; the node records only that there is a capture.
        size_t close = p_.find('>', pos_);
        if (close == std::string_view::npos) return Fail(errors::New("invalid named capture"));
        pos_ = close + 1;
      } else {
        // Flags: (?flags) for the rest of the group, or (?flags:re).
        bool negate = false;
        while (true) {
          if (AtEnd()) return Fail(errors::New("missing closing )"));
          char f = p_[pos_++];
          if (f == '-') {
            negate = true;
            continue;
          }
          if (f == ':' || f == ')') {
            if (f == ')') {
              // (?i) has no body: writing the flags back through the reference makes them hold for
              // the rest of the enclosing group. The null result tells ParseConcat that there is
              // no atom.
              flags = inner;
              return std::unique_ptr<Node>();
            }
            capture = false;
            break;
          }
          // A minus holds for the letters after it: (?i-s) turns folding on and dot_nl off.
          bool v = !negate;
          if (f == 'i') {
            inner.fold_case = v;
          } else if (f == 's') {
            inner.dot_nl = v;
          } else if (f == 'm') {
            inner.multi_line = v;
          } else if (f == 'U') {
            inner.ungreedy = v;
          } else {
            return Fail(errors::New("invalid or unsupported Perl syntax"));
          }
        }
      }
    }
    // Flag groups inside the body write to inner, so their effect stops at this group's closing
    // parenthesis.
    auto body = ParseAlternation(inner, depth + 1);
    if (!body) return body;
    if (AtEnd() || Peek() != ')') return Fail(errors::New("missing closing )"));
    ++pos_;
    if (!capture) return body;
    auto n = NewNode(NodeKind::kCapture, flags);
    n->subs.push_back(std::move(*body));
    return n;
  }

  // A class atom of its own (\d, \pL, ...) or an escaped character.
  Result<std::unique_ptr<Node>> ParseEscapeAtom(Flags& flags) {
    // Makes the read of the next character valid, both here and in ParseClassEscape, which does
    // not test for the end.
    if (pos_ + 1 >= p_.size()) return Fail(errors::New("trailing \\"));
    char e = p_[pos_ + 1];
    switch (e) {
      case 'A': pos_ += 2; return NewNode(NodeKind::kBeginText, flags);
      case 'z': pos_ += 2; return NewNode(NodeKind::kEndText, flags);
      case 'b': pos_ += 2; return NewNode(NodeKind::kWordBoundary, flags);
      case 'B': pos_ += 2; return NewNode(NodeKind::kNoWordBoundary, flags);
      case 'C': return Fail(errors::New("\\C (any byte) is not supported"));
      case 'Q': {
        pos_ += 2;
        size_t end = p_.find("\\E", pos_);
        // Without a closing \E the quoted text runs to the end of the pattern.
        std::string_view text = p_.substr(pos_, end == std::string_view::npos ? std::string_view::npos : end - pos_);
        pos_ = end == std::string_view::npos ? p_.size() : end + 2;
        auto n = std::make_unique<Node>();
        n->kind = NodeKind::kConcat;
        // This second parser only decodes code points from the quoted text; operators in it are
        // never interpreted, so .* gives a literal dot and a literal star.
        Parser sub(text);
        while (!sub.AtEnd()) n->subs.push_back(Literal(flags, sub.NextRune()));
        if (n->subs.empty()) return NewNode(NodeKind::kEmptyMatch, flags);
        if (n->subs.size() == 1) return std::move(n->subs[0]);
        return n;
      }
      case 'E':
        // An \E without \Q is ignored, as RE2 does.
        pos_ += 2;
        return std::unique_ptr<Node>();
      default: break;
    }
    RuneSet set;
    bool negated = false;
    // When this returns false it has consumed nothing, so ParseRuneEscape below can start again at
    // the same backslash.
    auto group = ParseClassEscape(set, &negated);
    if (!group) return Fail(group.error());
    if (*group) {
      FoldAndNegate(set, flags.fold_case, negated);
      return ClassNode(flags, set);
    }
    auto r = ParseRuneEscape();
    if (!r) return Fail(r.error());
    return Literal(flags, *r);
  }

  // Reads \d, \D, \s, \S, \w, \W, \pX, \p{Name}, \PX, \P{Name} into set; false (nothing read) for another escape.
  Result<bool> ParseClassEscape(RuneSet& set, bool* negated) {
    char e = p_[pos_ + 1];
    *negated = false;
    switch (e) {
      case 'D':
      case 'd':
        AddRange(set, '0', '9');
        *negated = e == 'D';
        pos_ += 2;
        return true;
      case 'S':
      case 's':
        // Tab and newline, form feed and carriage return, and the space: the vertical tab between
        // them, 11, is left out.
        AddRange(set, '\t', '\n');
        AddRange(set, '\f', '\r');
        AddRange(set, ' ', ' ');
        *negated = e == 'S';
        pos_ += 2;
        return true;
      case 'W':
      case 'w':
        AddPosixClass("word", set);
        *negated = e == 'W';
        pos_ += 2;
        return true;
      case 'p':
      case 'P': {
        *negated = e == 'P';
        pos_ += 2;
        std::string name;
        if (AtEnd()) return Fail(errors::New("invalid character class range"));
        if (Peek() == '{') {
          size_t close = p_.find('}', pos_);
          if (close == std::string_view::npos) return Fail(errors::New("invalid character class range"));
          name.assign(p_.substr(pos_ + 1, close - pos_ - 1));
          pos_ = close + 1;
        } else {
          name.assign(1, p_[pos_++]);
        }
        // A caret inside the name negates once more, so \P{^Greek} is the same set as \p{Greek}.
        if (!name.empty() && name[0] == '^') {
          *negated = !*negated;
          name.erase(0, 1);
        }
        if (auto r = AddUnicodeGroup(name, set); !r) return Fail(r.error());
        return true;
      }
      default: return false;
    }
  }

  static Result<void> AddUnicodeGroup(const std::string& name, RuneSet& set) {
    if (name == "Any") {
      AddRange(set, 0, kMaxRune);
      return {};
    }
    for (char ch : name) {
      if (!IsAlnum(static_cast<unsigned char>(ch)) && ch != '_') {
        return Fail(errors::Errorf("invalid character class range: \\p{{{}}}", name));
      }
    }
    const auto groups = unicode::Groups();
    // The binary search needs the group table to be sorted by name; the comparison after it tells
    // an exact hit from a mere insertion point.
    auto it = std::lower_bound(groups.begin(), groups.end(), name,
                               [](const unicode::NamedGroup& g, const std::string& n) { return g.name < n; });
    if (it == groups.end() || it->name != name) {
      return Fail(errors::Errorf("invalid character class range: \\p{{{}}}", name));
    }
    set.AddAll(it->ranges);
    return {};
  }

  // An escaped single character (after RE2's check, anything else is an error).
  Result<char32_t> ParseRuneEscape() {
    ++pos_;  // '\'
    char e = p_[pos_++];
    switch (e) {
      case 'a': return 7;
      case 'f': return 12;
      case 't': return 9;
      case 'n': return 10;
      case 'r': return 13;
      case 'v': return 11;
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
        // \1 to \7 need a second octal digit, since a single one would look like a backreference.
        // \0 may stand alone.
        if (AtEnd() || Peek() < '0' || Peek() > '7') return Fail(errors::New("invalid escape sequence"));
        [[fallthrough]];
      case '0': {
        char32_t v = static_cast<char32_t>(e - '0');
        // Takes up to two more digits, three in all: \012 gives 0, then 1, then 1 * 8 + 2 = 10,
        // the newline.
        for (int i = 0; i < 2 && !AtEnd() && Peek() >= '0' && Peek() <= '7'; ++i) v = v * 8 + (p_[pos_++] - '0');
        return v;
      }
      case 'x': {
        if (AtEnd()) return Fail(errors::New("invalid escape sequence"));
        if (Peek() == '{') {
          ++pos_;
          char32_t v = 0;
          size_t digits = 0;
          while (!AtEnd() && IsHex(Peek())) {
            v = v * 16 + static_cast<char32_t>(HexValue(p_[pos_++]));
            // Tested after each digit, so v stays far below 32 bits however long the number is.
            // \x{41} gives 4 * 16 + 1 = 65, the letter A.
            if (v > kMaxRune) return Fail(errors::New("invalid escape sequence"));
            ++digits;
          }
          if (digits == 0 || AtEnd() || Peek() != '}') return Fail(errors::New("invalid escape sequence"));
          ++pos_;
          return v;
        }
        // Without braces exactly two digits are read, so both must lie within the pattern.
        if (pos_ + 1 >= p_.size() + 0 || !IsHex(p_[pos_]) || !IsHex(p_[pos_ + 1])) {
          return Fail(errors::New("invalid escape sequence"));
        }
        char32_t v = static_cast<char32_t>(HexValue(p_[pos_]) * 16 + HexValue(p_[pos_ + 1]));
        pos_ += 2;
        return v;
      }
      default:
        // Escaped ASCII punctuation stands for itself, as in \. or \-; letters and digits not
        // handled above are errors.
        if (static_cast<unsigned char>(e) < 0x80 && !IsAlnum(static_cast<unsigned char>(e))) {
          return static_cast<char32_t>(static_cast<unsigned char>(e));
        }
        return Fail(errors::New("invalid escape sequence"));
    }
  }

  // The order matters: under (?i), \W first widens the word characters by U+017F and U+212A and
  // then complements them. Complementing first would leave those two in the set, and folding would
  // then bring s and k back in.
  static void FoldAndNegate(RuneSet& set, bool fold, bool negate) {
    if (fold) set.CloseOverCase();
    if (negate) set.Complement();
  }

  static std::unique_ptr<Node> ClassNode(const Flags& flags, const RuneSet& set) {
    auto n = NewNode(NodeKind::kClass, flags);
    // The ranges carry the folding already.
    n->fold_case = false;
    for (const auto& [lo, hi] : set.ranges()) n->ranges.emplace_back(lo, hi);
    return n;
  }

  // Each item is folded on its own and joined to the set, and a leading caret complements the
  // finished union. The resulting ranges need no further folding.
  Result<std::unique_ptr<Node>> ParseClass(const Flags& flags) {
    ++pos_;  // '['
    bool negated = false;
    if (!AtEnd() && Peek() == '^') {
      negated = true;
      ++pos_;
    }
    RuneSet set;
    bool first = true;
    while (true) {
      if (AtEnd()) return Fail(errors::New("missing closing ]"));
      char c = Peek();
      // A bracket in first place is a member and does not close the class: []a] holds ] and a.
      // After a leading caret the same applies, since first is still true.
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        size_t close = p_.find(":]", pos_ + 2);
        // Without a later :] the opening bracket is an ordinary member and is read by ClassRune
        // below.
        if (close != std::string_view::npos) {
          std::string_view name = p_.substr(pos_ + 2, close - pos_ - 2);
          bool neg = !name.empty() && name[0] == '^';
          if (neg) name.remove_prefix(1);
          RuneSet item;
          if (AddPosixClass(name, item)) {
            pos_ = close + 2;
            if (neg) item.Complement();
            AddFolded(set, item, flags.fold_case);
            continue;
          }
          return Fail(errors::New("invalid character class range"));
        }
      }
      if (c == '\\') {
        if (pos_ + 1 >= p_.size()) return Fail(errors::New("trailing \\"));
        RuneSet item;
        bool neg = false;
        auto group = ParseClassEscape(item, &neg);
        if (!group) return Fail(group.error());
        if (*group) {
          FoldAndNegate(item, flags.fold_case, neg);
          set.AddAll(item);
          continue;
        }
      }
      auto lo = ClassRune();
      if (!lo) return Fail(lo.error());
      char32_t hi = *lo;
      // A minus directly before the closing bracket is not a range operator; the next round reads
      // it as a member. In [-a] it is a member as well, because it is read as the lower bound.
      if (pos_ + 1 < p_.size() && Peek() == '-' && p_[pos_ + 1] != ']') {
        ++pos_;
        auto h = ClassRune();
        if (!h) return Fail(h.error());
        hi = *h;
        if (hi < *lo) return Fail(errors::New("invalid character class range"));
      }
      RuneSet item(*lo, hi);
      AddFolded(set, item, flags.fold_case);
    }
    if (negated) set.Complement();
    return ClassNode(flags, set);
  }

  // Folds item in place, so the caller must not expect it unchanged afterwards.
  static void AddFolded(RuneSet& set, RuneSet& item, bool fold) {
    FoldAndNegate(item, fold, false);
    set.AddAll(item);
  }

  Result<char32_t> ClassRune() {
    if (Peek() == '\\') return ParseRuneEscape();
    return NextRune();
  }

  // A view, not a copy: the pattern text has to outlive the parser.
  std::string_view p_;
  // A byte offset, not a count of code points; NextRune may move it by several bytes.
  size_t pos_ = 0;
};

}  // namespace

Result<std::unique_ptr<Node>> Parse(std::string_view pattern) {
  // RE2 decides what is valid syntax, and its messages are the ones users see.
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re.ok()) return Fail(errors::New(re.error()));
  // The parser still returns errors of its own, for instance for \C, which RE2 accepts.
  return Parser(pattern).Run();
}

// Returns the other members of the orbit, without r itself, in ascending order: for k that is K,
// then U+212A. A code point that folds alone gives an empty list, because NextInOrbit returns r at
// once.
std::vector<char32_t> CaseOrbit(char32_t r) {
  std::vector<char32_t> out;
  for (char32_t c = RuneSet::NextInOrbit(r); c != r; c = RuneSet::NextInOrbit(c)) out.push_back(c);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorv::endpoints::dfa
