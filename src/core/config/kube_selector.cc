/*
 * Parses Kubernetes label selectors and field selectors into lists of requirements. A label
 * selector is first cut into tokens, and a parser with one token of lookahead then builds one
 * requirement per comma-separated term, checking keys and values as it goes. A field selector
 * takes a shorter path: the text is split at unescaped commas, each term at its first operator,
 * and the value is unescaped. Both stop at the first error without returning a partial list, and
 * both give an empty list for empty text.
 */
#include "core/config/kube_selector.h"

#include <cctype>
#include <charconv>

namespace quorv::config {
namespace {

// ---- label selectors ----

enum class Token {
  // Closes every token list, even that of an empty text; LabelParser relies on it to stop.
  kEnd,
  kIdentifier,
  kNot,
  kEquals,
  kDoubleEquals,
  kNotEquals,
  kIn,
  kNotIn,
  kOpen,
  kClose,
  kComma,
  kGreater,
  kLess
};

bool IsWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// These characters end a word without any blank, so "a=b" gives three tokens and the end.
bool IsSpecial(char c) { return c == '=' || c == '!' || c == '(' || c == ')' || c == ',' || c == '>' || c == '<'; }

struct Lexed {
  Token token;
  std::string text;
};

// Lexing cannot fail: whatever is neither blank nor special becomes part of a word, and the
// parser's checks decide later whether that word is acceptable. "a notin (b)" gives identifier,
// notin, open, identifier, close, end.
std::vector<Lexed> Lex(std::string_view s) {
  std::vector<Lexed> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (IsWhitespace(c)) {
      ++i;
      continue;
    }
    if (IsSpecial(c)) {
      // The longest operator that starts here.
      if (s.substr(i, 2) == "==") {
        out.push_back({Token::kDoubleEquals, "=="});
        i += 2;
      } else if (s.substr(i, 2) == "!=") {
        out.push_back({Token::kNotEquals, "!="});
        i += 2;
      } else {
        // An operator character at the very end of the text also lands here, since substr then
        // yields one character, which cannot equal a pair. The last branch is "<", the only
        // special character left.
        Token t = c == '='   ? Token::kEquals
                  : c == '!' ? Token::kNot
                  : c == '(' ? Token::kOpen
                  : c == ')' ? Token::kClose
                  : c == ',' ? Token::kComma
                  : c == '>' ? Token::kGreater
                             : Token::kLess;
        out.push_back({t, std::string(1, c)});
        ++i;
      }
      continue;
    }
    size_t j = i;
    while (j < s.size() && !IsWhitespace(s[j]) && !IsSpecial(s[j])) ++j;
    std::string word(s.substr(i, j - i));
    // Keywords match whole words in lower case, so "IN" and "inner" stay identifiers. A plain "in"
    // is an operator wherever it stands and is not accepted as a key or value.
    Token t = word == "in" ? Token::kIn : word == "notin" ? Token::kNotIn : Token::kIdentifier;
    out.push_back({t, std::move(word)});
    i = j;
  }
  out.push_back({Token::kEnd, ""});
  return out;
}

// The cast is needed because std::isalnum is undefined for negative values, which a plain char
// holding a non-ASCII byte can have.
bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// ([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9], at most 63 bytes.
bool IsName(std::string_view s) {
  // The empty test has to come first, as front() and back() need a character.
  if (s.empty() || s.size() > 63 || !IsAlnum(s.front()) || !IsAlnum(s.back())) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

// A lower-case DNS subdomain of at most 253 bytes.
bool IsDNSSubdomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches ".a", "a..b" and "a.". In the last case start equals the size, which find and substr
    // both accept, leaving an empty label.
    if (label.empty()) return false;
    auto lower_alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_alnum(label.front()) || !lower_alnum(label.back())) return false;
    for (char c : label) {
      if (!lower_alnum(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// The first slash separates prefix from name. A second slash falls into the name, where IsName
// refuses it, and "/app" fails for its empty prefix. An empty Error means the key is good.
Error CheckKey(std::string_view key) {
  std::string_view name = key;
  size_t slash = key.find('/');
  if (slash != std::string_view::npos) {
    std::string_view prefix = key.substr(0, slash);
    name = key.substr(slash + 1);
    if (!IsDNSSubdomain(prefix)) {
      return errors::Errorf(
          "invalid label key \"{}\": prefix part must be a lowercase RFC 1123 subdomain of at most 253 characters",
          key);
    }
  }
  if (!IsName(name)) {
    return errors::Errorf(
        "invalid label key \"{}\": name part must consist of at most 63 alphanumeric characters, '-', '_' or '.', "
        "and must start and end with an alphanumeric character",
        key);
  }
  return {};
}

Error CheckValue(std::string_view value) {
  if (value.empty() || IsName(value)) return {};
  return errors::Errorf(
      "invalid label value: \"{}\": must be 63 characters or less and must be empty or consist of alphanumeric "
      "characters, '-', '_' or '.', starting and ending with an alphanumeric character",
      value);
}

// The token list is built once and not changed afterwards, so the references from Peek and Next
// stay valid while pos_ moves. Requirement reads one term and leaves the comma or end behind it
// for Parse to consume.
class LabelParser {
 public:
  explicit LabelParser(std::string_view s) : tokens_(Lex(s)) {}

  Result<std::vector<LabelRequirement>> Parse() {
    std::vector<LabelRequirement> out;
    if (Peek().token == Token::kEnd) return out;
    while (true) {
      auto req = Requirement();
      if (!req) return Fail(req.error());
      out.push_back(std::move(*req));
      const Lexed& t = Next();
      if (t.token == Token::kEnd) return out;
      if (t.token != Token::kComma) return Fail(errors::Errorf("found '{}', expected: ',' or 'end of string'", t.text));
      // A trailing comma is an error between requirements, whereas inside parentheses it adds an
      // empty value.
      if (Peek().token == Token::kEnd) return Fail(errors::New("found '', expected: identifier after ','"));
    }
  }

 private:
  const Lexed& Peek() const { return tokens_[pos_]; }
  // Stays on the end token instead of moving past it, so Peek is always in range. The size is at
  // least 1, so the subtraction cannot wrap.
  const Lexed& Next() { return tokens_[pos_ < tokens_.size() - 1 ? pos_++ : pos_]; }

  Result<LabelRequirement> Requirement() {
    LabelRequirement req;
    bool negated = false;
    if (Peek().token == Token::kNot) {
      Next();
      negated = true;
    }
    const Lexed& key = Next();
    if (key.token != Token::kIdentifier) {
      return Fail(
          errors::Errorf("found '{}', expected: {}", key.text, negated ? "identifier after '!'" : "identifier"));
    }
    if (Error err = CheckKey(key.text)) return Fail(err);
    req.key = key.text;
    // Looked at without consuming, as a separator belongs to Parse. "a" becomes kExists, "!a"
    // becomes kDoesNotExist, and "!a=b" fails because a negated key takes no operator.
    Token after = Peek().token;
    if (negated || after == Token::kComma || after == Token::kEnd) {
      if (negated && after != Token::kComma && after != Token::kEnd) {
        return Fail(errors::Errorf("found '{}', expected: ',' or 'end of string'", Peek().text));
      }
      req.op = negated ? LabelRequirement::Operator::kDoesNotExist : LabelRequirement::Operator::kExists;
      return req;
    }
    const Lexed& op = Next();
    switch (op.token) {
      case Token::kEquals: req.op = LabelRequirement::Operator::kEquals; break;
      case Token::kDoubleEquals: req.op = LabelRequirement::Operator::kDoubleEquals; break;
      case Token::kNotEquals: req.op = LabelRequirement::Operator::kNotEquals; break;
      case Token::kIn: req.op = LabelRequirement::Operator::kIn; break;
      case Token::kNotIn: req.op = LabelRequirement::Operator::kNotIn; break;
      case Token::kGreater: req.op = LabelRequirement::Operator::kGreaterThan; break;
      case Token::kLess: req.op = LabelRequirement::Operator::kLessThan; break;
      default: return Fail(errors::Errorf("found '{}', expected: '=', '!=', '==', 'in', notin'", op.text));
    }
    if (req.op == LabelRequirement::Operator::kIn || req.op == LabelRequirement::Operator::kNotIn) {
      if (Error err = SetValues(req)) return Fail(err);
      return req;
    }
    // A single value; "k=" selects the empty value.
    if (Peek().token == Token::kIdentifier) {
      req.values.push_back(Next().text);
    } else if (Peek().token == Token::kComma || Peek().token == Token::kEnd) {
      req.values.emplace_back();
    } else {
      return Fail(errors::Errorf("found '{}', expected: identifier", Peek().text));
    }
    if (req.op == LabelRequirement::Operator::kGreaterThan || req.op == LabelRequirement::Operator::kLessThan) {
      const std::string& v = req.values.front();
      int64_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The whole text must be one int64: "5x" leaves a rest, a number too large sets ec, and "k>"
      // has an empty value. The requirement keeps the text; n serves the check alone. Returning
      // before CheckValue matters for "-5", which that check would refuse for its leading hyphen.
      if (v.empty() || ec != std::errc() || p != v.data() + v.size()) {
        return Fail(errors::Errorf("for 'Gt', 'Lt' operators, the value must be an integer, got \"{}\"", v));
      }
      return req;
    }
    if (Error err = CheckValue(req.values.front())) return Fail(err);
    return req;
  }

  // Expects the "in" or "notin" to be consumed already, and reads through the closing parenthesis.
  Error SetValues(LabelRequirement& req) {
    const Lexed& open = Next();
    if (open.token != Token::kOpen) return errors::Errorf("found '{}', expected: '('", open.text);
    if (Peek().token == Token::kClose) {
      Next();
      req.values.emplace_back();  // "()" names the empty value
      return {};
    }
    // Identifiers separated by commas; an empty place between commas is the empty value.
    bool want_value = true;
    while (true) {
      const Lexed& t = Next();
      // want_value is true while the current place is still unfilled. "(a,,b)" gives "a", "" and
      // "b", "(a,)" gives "a" and "", and "(a b)" fails because a second word follows without a
      // comma. Duplicates are kept.
      if (t.token == Token::kIdentifier && want_value) {
        if (Error err = CheckValue(t.text)) return err;
        req.values.push_back(t.text);
        want_value = false;
      } else if (t.token == Token::kComma) {
        if (want_value) req.values.emplace_back();
        want_value = true;
      } else if (t.token == Token::kClose) {
        if (want_value) req.values.emplace_back();
        return {};
      } else {
        return errors::Errorf("found '{}', expected: ',', ')' or identifier", t.text);
      }
    }
  }

  std::vector<Lexed> tokens_;
  size_t pos_ = 0;
};

// ---- field selectors ----

// Splits at commas that are not escaped.
std::vector<std::string_view> SplitTerms(std::string_view s) {
  // The pieces are views into s and live only as long as its text. Backslashes stay in them, so
  // later steps can still tell escaped characters apart: "a=1\,2,b=3" gives "a=1\,2" and "b=3".
  std::vector<std::string_view> out;
  size_t start = 0;
  bool escaped = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (escaped) {
      escaped = false;
    } else if (s[i] == '\\') {
      escaped = true;
    } else if (s[i] == ',') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last term has no comma after it; a trailing comma leaves an empty one here, which
  // ParseFieldSelector skips.
  out.push_back(s.substr(start));
  return out;
}

Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    // Only a backslash, comma or equals sign may be escaped. The length test goes first, so a
    // backslash at the end fails without reading past the text.
    if (i + 1 >= s.size() || (s[i + 1] != '\\' && s[i + 1] != ',' && s[i + 1] != '=')) {
      return Fail(errors::Errorf("invalid field selector: invalid escape sequence in '{}'", s));
    }
    // Steps over the escaped character as well, so the second backslash of a pair does not start
    // another escape.
    out += s[++i];
  }
  return out;
}

}  // namespace

Result<std::vector<LabelRequirement>> ParseLabelSelector(std::string_view selector) {
  auto parsed = LabelParser(selector).Parse();
  if (!parsed) return Fail(errors::WithMessage(parsed.error(), "unable to parse requirement"));
  return parsed;
}

Result<std::vector<FieldRequirement>> ParseFieldSelector(std::string_view selector) {
  std::vector<FieldRequirement> out;
  if (selector.empty()) return out;
  for (std::string_view term : SplitTerms(selector)) {
    if (term.empty()) continue;
    // The first unescaped operator splits the term; "!=" and "==" before "=".
    size_t pos = std::string_view::npos;
    FieldRequirement req;
    size_t op_len = 0;
    bool escaped = false;
    // The test on pos ends the scan at the first match, so "a=b!=c" splits at its "=" and not at
    // the later "!=".
    for (size_t i = 0; i < term.size() && pos == std::string_view::npos; ++i) {
      if (escaped) {
        escaped = false;
        continue;
      }
      if (term[i] == '\\') {
        escaped = true;
      } else if (term.substr(i, 2) == "!=") {
        pos = i, op_len = 2, req.op = FieldRequirement::Operator::kNotEquals;
      } else if (term.substr(i, 2) == "==") {
        pos = i, op_len = 2, req.op = FieldRequirement::Operator::kDoubleEquals;
      } else if (term[i] == '=') {
        pos = i, op_len = 1, req.op = FieldRequirement::Operator::kEquals;
      }
    }
    if (pos == std::string_view::npos) {
      return Fail(errors::Errorf("invalid selector: '{}'; can't understand '{}'", selector, term));
    }
    // The field is taken as written; only the value is unescaped. Nothing after the operator gives
    // an empty value.
    req.field = std::string(term.substr(0, pos));
    auto value = Unescape(term.substr(pos + op_len));
    if (!value) return Fail(value.error());
    req.value = std::move(*value);
    out.push_back(std::move(req));
  }
  return out;
}

}  // namespace quorv::config
