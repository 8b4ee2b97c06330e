/*
 * Compiles a glob pattern into a small tree of immutable matchers. NewFilter deals with the empty
 * pattern and a leading "!", then NewWildcard counts the stars and picks the node type: a chain
 * for the whole value, a prefix or a suffix, a split for one inner star, or a plain substring
 * search. Chains are built by NewChainNode, which cuts the text into elements. While matching,
 * each element takes its bytes off a string_view of what is left, from the front or, for a suffix,
 * from the back. Matching changes no node, and pattern errors all come from Invalid.
 */
#include "lines/filter.h"

#include <bitset>
#include <utility>
#include <vector>

namespace quorv::lines {
namespace filters {
namespace {

class AllowNode final : public Node {
 public:
  bool Matches(std::string_view) const override { return true; }
  std::string String() const override { return "All"; }
};

// Serves the empty pattern, which matches just the empty value. A plain text such as "foo"
// compiles to a whole-value chain instead.
class EqualityNode final : public Node {
 public:
  explicit EqualityNode(std::string_view pattern) : pattern_(pattern) {}
  bool Matches(std::string_view value) const override { return value == pattern_; }
  std::string String() const override { return "Equals(\"" + pattern_ + "\")"; }

 private:
  std::string pattern_;
};

class ContainsNode final : public Node {
 public:
  explicit ContainsNode(std::string_view pattern) : pattern_(pattern) {}
  bool Matches(std::string_view value) const override { return value.find(pattern_) != std::string_view::npos; }
  std::string String() const override { return "Contains(\"" + pattern_ + "\")"; }

 private:
  std::string pattern_;
};

class NegationNode final : public Node {
 public:
  explicit NegationNode(Filter inner) : inner_(std::move(inner)) {}
  bool Matches(std::string_view value) const override { return !inner_.Matches(value); }
  std::string String() const override { return "Not(" + inner_.String() + ")"; }

 private:
  Filter inner_;
};

// What a chain must cover. kWhole requires that nothing of the value is left over; the other two
// leave the remainder to the caller.
enum class Segment { kWhole, kPrefix, kSuffix };

// One step of a chain. A backwards element tests and consumes the end of the value instead of its start.
struct Element {
  enum class Kind { kLiteral, kAnyByte, kByteClass, kAlternatives };
  Kind kind = Kind::kLiteral;
  bool backwards = false;
  bool negate = false;
  bool ranges = false;       // a byte class written as x-y groups rather than a set
  std::string text;          // literal run, set bytes or range groups
  // Holds the bytes as written, without the negation; Consume applies negate when it tests a byte.
  std::bitset<256> members;  // the byte class, resolved once
  std::vector<std::string> alternatives;

  // Consumes from rest what this element matches; false (rest unspecified) on a miss.
  bool Consume(std::string_view& rest) const {
    switch (kind) {
      case Kind::kLiteral:
        if (backwards ? !rest.ends_with(text) : !rest.starts_with(text)) return false;
        Drop(rest, text.size());
        return true;
      case Kind::kAnyByte:
        if (rest.empty()) return false;
        Drop(rest, 1);
        return true;
      case Kind::kByteClass: {
        if (rest.empty()) return false;
        auto b = static_cast<unsigned char>(backwards ? rest.back() : rest.front());
        // A hit counts as a miss when negated: for "[!a-c]", byte 'b' is a member and fails, while
        // 'x' is not and is consumed.
        if (members.test(b) == negate) return false;
        Drop(rest, 1);
        return true;
      }
      case Kind::kAlternatives:
        // Comes before the alternatives are tried, so even an empty alternative needs at least one
        // byte left: "{,a}" does not match "".
        if (rest.empty()) return false;
        // The first alternative that fits wins for good: no backtracking into a later one.
        for (const std::string& alt : alternatives) {
          if (backwards ? rest.ends_with(alt) : rest.starts_with(alt)) {
            Drop(rest, alt.size());
            return true;
          }
        }
        return false;
    }
    return false;
  }

  void Drop(std::string_view& rest, size_t n) const {
    if (backwards) {
      rest.remove_suffix(n);
    } else {
      rest.remove_prefix(n);
    }
  }

  std::string String() const {
    switch (kind) {
      case Kind::kLiteral: return "Equals(\"" + text + "\")";
      case Kind::kAnyByte: return "AnyChar";
      case Kind::kByteClass: {
        std::string body;
        if (ranges) {
          // NewByteClass has ensured groups of three bytes here, so "a-z0-9" splits evenly and
          // prints as "a-z || 0-9".
          for (size_t i = 0; i < text.size(); i += 3) {
            if (i > 0) body += " || ";
            body += text.substr(i, 3);
          }
        } else {
          body = text;
        }
        std::string out = "Range(\"" + body + "\")";
        return negate ? "Not(" + out + ")" : out;
      }
      case Kind::kAlternatives: {
        std::string body;
        for (size_t i = 0; i < alternatives.size(); ++i) {
          if (i > 0) body += ",";
          body += alternatives[i];
        }
        return "Range(\"" + body + "\")";
      }
    }
    return {};
  }
};

// Keeps its elements in pattern order for every segment. For kSuffix the elements must have been
// built with backwards set, because Consume then walks them from last to first and each has to
// take its bytes from the end.
class ChainNode final : public Node {
 public:
  ChainNode(std::vector<Element> elements, Segment segment) : elements_(std::move(elements)), segment_(segment) {}

  bool Matches(std::string_view value) const override {
    // Works on a local view, so no text is copied and concurrent calls do not affect each other.
    std::string_view rest = value;
    return Consume(rest);
  }

  // Takes what the chain matches off rest (its end for a suffix); false on a miss.
  bool Consume(std::string_view& rest) const {
    if (elements_.empty()) return true;
    if (segment_ == Segment::kSuffix) {
      // For "*a[0-9]" and the value "xa7", the class takes "7" first and the literal then finds
      // "a" at the new end.
      for (auto it = elements_.rbegin(); it != elements_.rend(); ++it) {
        if (!it->Consume(rest)) return false;
      }
    } else {
      for (const Element& e : elements_) {
        if (!e.Consume(rest)) return false;
      }
    }
    return segment_ != Segment::kWhole || rest.empty();
  }

  std::string String() const override {
    std::string out;
    for (size_t i = 0; i < elements_.size(); ++i) {
      if (i > 0) out += " then ";
      out += elements_[i].String();
    }
    switch (segment_) {
      case Segment::kWhole: return out;
      case Segment::kPrefix: return "StartsWith(" + out + ")";
      case Segment::kSuffix: return "EndsWith(" + out + ")";
    }
    return out;
  }

 private:
  std::vector<Element> elements_;
  Segment segment_;
};

// One inner "*": the prefix takes the start of the value and the suffix must fit in what is left, so the two never
// share bytes ("ab*ba" needs at least four).
class SplitNode final : public Node {
 public:
  SplitNode(std::shared_ptr<const ChainNode> prefix, std::shared_ptr<const ChainNode> suffix)
      : prefix_(std::move(prefix)), suffix_(std::move(suffix)) {}

  bool Matches(std::string_view value) const override {
    std::string_view rest = value;
    // The order matters: the prefix shortens rest before the suffix sees it. With "ab*ba" and
    // "aba" just "a" remains, so the suffix fails.
    return prefix_->Consume(rest) && suffix_->Consume(rest);
  }
  std::string String() const override { return prefix_->String() + " && " + suffix_->String(); }

 private:
  // Typed as ChainNode because Consume is not part of the Node interface.
  std::shared_ptr<const ChainNode> prefix_;
  std::shared_ptr<const ChainNode> suffix_;
};

// One matcher shared by every "*" filter. The pointer is not deleted, so it stays valid while
// other statics are destroyed at exit.
const std::shared_ptr<const Node>& AllowAll() {
  static const auto* allow = new std::shared_ptr<const Node>(std::make_shared<AllowNode>());
  return *allow;
}

Error Invalid() { return errors::Propagate(ErrInvalidFilterPattern()); }

// The text between "[" and "]": a set of bytes or x-y range groups, never a mix.
Result<Element> NewByteClass(std::string_view r, bool backwards) {
  if (r.empty()) return Fail(Invalid());
  Element e;
  e.kind = Element::Kind::kByteClass;
  e.backwards = backwards;
  // Runs after the empty check, so "[!]" is accepted as the negation of an empty set and matches
  // any single byte.
  if (r.front() == '!') {
    e.negate = true;
    r.remove_prefix(1);
  }
  e.text = std::string(r);
  // The second byte decides the form. In "[ab-d]" it is 'b', so the class is a set and its '-' is
  // an ordinary member.
  if (r.size() < 2 || r[1] != '-') {
    for (char c : r) e.members.set(static_cast<unsigned char>(c));
    return e;
  }
  // Rejects a range followed by loose bytes: "a-zA" has four bytes and does not divide into
  // groups.
  if (r.size() % 3 != 0) return Fail(Invalid());
  e.ranges = true;
  for (size_t i = 0; i < r.size(); i += 3) {
    // The unsigned casts order bytes above 127 after ASCII even where char is signed.
    auto lo = static_cast<unsigned char>(r[i]);
    auto hi = static_cast<unsigned char>(r[i + 2]);
    if (r[i + 1] != '-' || hi < lo) return Fail(Invalid());
    // The counter is wider than a byte because hi may be 255, where an unsigned char would wrap to
    // 0 and the loop would not end.
    for (unsigned b = lo; b <= hi; ++b) e.members.set(b);
  }
  return e;
}

Result<Element> NewAlternatives(std::string_view a, bool backwards) {
  if (a.empty()) return Fail(Invalid());
  Element e;
  e.kind = Element::Kind::kAlternatives;
  e.backwards = backwards;
  size_t start = 0;
  // Keeps empty pieces, so ",a" gives "" and "a". The written order is kept too, since the first
  // fit wins during matching.
  while (true) {
    size_t comma = a.find(',', start);
    e.alternatives.emplace_back(a.substr(start, comma == std::string_view::npos ? a.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return e;
}

// Splits t into elements in one pass. Bytes other than "[", "{" and "?" extend the current literal
// run, which is stored when a special byte or the end arrives: "ab?[0-9]" gives a literal "ab", an
// any-byte and a class. A stray "]" or "}" is thus a literal.
Result<std::shared_ptr<const ChainNode>> NewChainNode(std::string_view t, bool backwards, Segment segment) {
  std::vector<Element> elements;
  size_t run_start = 0;
  auto end_run = [&](size_t end) {
    // Skips empty runs, so "[a][b]" gets no empty literal between its classes.
    if (end > run_start) {
      Element e;
      e.kind = Element::Kind::kLiteral;
      e.backwards = backwards;
      e.text = std::string(t.substr(run_start, end - run_start));
      elements.push_back(std::move(e));
    }
  };
  size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c == '[' || c == '{') {
      end_run(i);
      // Takes the nearest closing byte, without nesting. Whatever lies between, other brackets
      // included, goes unparsed to the element builder.
      size_t close = t.find(c == '[' ? ']' : '}', i + 1);
      if (close == std::string_view::npos) return Fail(Invalid());
      std::string_view inner = t.substr(i + 1, close - i - 1);
      auto e = c == '[' ? NewByteClass(inner, backwards) : NewAlternatives(inner, backwards);
      if (!e) return Fail(e.error());
      elements.push_back(std::move(*e));
      i = close + 1;
      run_start = i;
    } else if (c == '?') {
      end_run(i);
      Element e;
      e.kind = Element::Kind::kAnyByte;
      e.backwards = backwards;
      elements.push_back(std::move(e));
      run_start = ++i;
    } else {
      ++i;
    }
  }
  end_run(t.size());
  return std::shared_ptr<const ChainNode>(std::make_shared<ChainNode>(std::move(elements), segment));
}

Result<Filter> NewChain(std::string_view t, bool backwards, Segment segment) {
  auto chain = NewChainNode(t, backwards, segment);
  if (!chain) return Fail(chain.error());
  return Filter(*chain);
}

// Counts stars anywhere in the text, also between brackets: "[*]" is split at its star and then
// refused for the unclosed "[".
Result<Filter> NewWildcard(std::string_view w) {
  size_t stars = 0;
  for (char c : w) stars += c == '*';
  size_t n = w.size();
  if (stars == 0) return NewChain(w, false, Segment::kWhole);
  if (w == "*") return Filter(AllowAll());
  if (stars == 1) {
    if (w.back() == '*') return NewChain(w.substr(0, n - 1), false, Segment::kPrefix);
    if (w.front() == '*') return NewChain(w.substr(1), true, Segment::kSuffix);
    size_t star = w.find('*');
    auto prefix = NewChainNode(w.substr(0, star), false, Segment::kPrefix);
    if (!prefix) return Fail(prefix.error());
    auto suffix = NewChainNode(w.substr(star + 1), true, Segment::kSuffix);
    if (!suffix) return Fail(suffix.error());
    return Filter(std::make_shared<SplitNode>(std::move(*prefix), std::move(*suffix)));
  }
  // The length check excludes "**", so the text handed to ContainsNode is not empty.
  if (stars == 2 && n >= 3 && w.front() == '*' && w.back() == '*') {
    std::string_view mid = w.substr(1, n - 2);
    // ContainsNode searches for plain text, so element syntax between two stars cannot be honoured
    // and is refused.
    if (mid.find_first_of("?[{") != std::string_view::npos) return Fail(Invalid());
    return Filter(std::make_shared<ContainsNode>(mid));
  }
  return Fail(Invalid());
}

}  // namespace
}  // namespace filters

const Error& ErrInvalidFilterPattern() {
  static const auto* err = new Error(errors::Plain("invalid filter pattern defined"));
  return *err;
}

Result<Filter> NewFilter(std::string_view pattern) {
  using namespace filters;
  // This and the "!" check below keep empty text away from NewWildcard. A chain without elements
  // accepts any value, so "" would otherwise match everything.
  if (pattern.empty()) return Filter(std::make_shared<EqualityNode>(pattern));
  if (pattern == "!") return Fail(Invalid());
  if (pattern.front() == '!') {
    // Strips a single "!", so for "!!x" the chain looks for the literal "!x".
    auto inner = NewWildcard(pattern.substr(1));
    if (!inner) return inner;
    return Filter(std::make_shared<NegationNode>(std::move(*inner)));
  }
  return NewWildcard(pattern);
}

Result<Filter> NewFilterFromFilterValue(std::string_view pattern, bool negate) {
  auto f = NewFilter(pattern);
  if (!f) return Fail(errors::Propagate(f.error()));
  if (!negate) return f;
  // Wraps the filter even if the pattern is already negated: "!foo*" with negate set becomes
  // Not(Not(...)) and matches like "foo*".
  return Filter(std::make_shared<filters::NegationNode>(std::move(*f)));
}

}  // namespace quorv::lines
