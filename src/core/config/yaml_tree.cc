/*
 * Reads YAML text into a checked tree, turns trees into JSON and writes them back as block-style
 * text. ParseYAMLStrict loads the text and then has DuplicateChecker walk the tree for repeated or
 * non-scalar keys. WriteYAML runs a Writer over the tree, which resolves merge keys and picks
 * quoting from each scalar's tag. The checker and the writer each count visited nodes and depth,
 * visiting an aliased node again at each use, and each keeps its first fatal error in err_, after
 * which the walk unwinds. Exceptions from yaml-cpp become error results at these two entry points.
 */
#include "core/config/yaml_tree.h"

#include <yaml-cpp/yaml.h>

#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/config/enum_words.h"
#include "core/config/yaml_scalar.h"

namespace quorv::config {
namespace {

// Bounds on the tree walks: aliases let a small file name an exponentially large tree (or a cycle), and the
// walks recurse.
constexpr size_t kMaxNodes = 1'000'000;
// The root has depth 0; depth 1000 is still accepted and 1001 is refused.
constexpr int kMaxDepth = 1000;

Error TooLarge() { return errors::New("yaml: document too large or too deep after expanding aliases"); }

// A plain scalar carries the tag "?", so a quoted "<<" is an ordinary key.
bool IsMergeKey(const YAML::Node& key) { return key.IsScalar() && key.Tag() == "?" && key.Scalar() == "<<"; }

// Go's %#v of a decoded key, for the duplicate-key message.
std::string GoRepr(const YAML::Node& key) {
  ResolvedScalar r = Resolve(key);
  switch (r.kind) {
    case ResolvedScalar::Kind::kNull: return "<nil>";
    case ResolvedScalar::Kind::kBool: return r.b ? "true" : "false";
    case ResolvedScalar::Kind::kInt: return fmt::format("{}", r.i);
    case ResolvedScalar::Kind::kUint: return fmt::format("0x{:x}", r.u);
    case ResolvedScalar::Kind::kFloat: return fmt::format("{}", r.f);
    case ResolvedScalar::Kind::kString: break;
  }
  return GoQuote(key.Scalar());
}

// yaml-cpp counts lines from 0, messages from 1.
int Line(const YAML::Node& n) { return n.Mark().line + 1; }

// Serves one document: the node count and the messages accumulate over the walk and are not reset.
class DuplicateChecker {
 public:
  // A fatal error hides the duplicate messages gathered before it. Otherwise all duplicates are
  // reported together, one per line, in document order.
  Error Check(const YAML::Node& root) {
    Walk(root, 0);
    if (err_) return err_;
    if (messages_.empty()) return {};
    std::string msg = "yaml: unmarshal errors:";
    for (const auto& m : messages_) {
      msg += "\n  ";
      msg += m;
    }
    return errors::New(std::move(msg));
  }

 private:
  void Walk(const YAML::Node& n, int depth) {
    if (err_) return;
    if (++visited_ > kMaxNodes || depth > kMaxDepth) {
      err_ = TooLarge();
      return;
    }
    if (n.IsSequence()) {
      for (const auto& item : n) Walk(item, depth + 1);
      return;
    }
    if (!n.IsMap()) return;
    // One set per mapping, so the same key may occur again in a nested or neighbouring map.
    std::unordered_set<std::string> seen;
    // Range loops: yaml-cpp iterators hand out pairs by value, so "it->first" must not outlive its statement.
    for (const auto& kv : n) {
      const YAML::Node& key = kv.first;
      // Merge keys are not entered in the set, so a repeated "<<" is not reported, but the merged
      // value is still walked.
      if (IsMergeKey(key)) {
        Walk(kv.second, depth + 1);
        continue;
      }
      if (key.IsMap() || key.IsSequence()) {
        err_ = errors::Errorf("yaml: line {}: invalid map key: a key must be a scalar", Line(key));
        return;
      }
      std::string id = KeyIdentity(key);
      // Compares decoded values, so "yes" after "true" is a duplicate. The walk goes on into the
      // value, so later duplicates are found too.
      if (!id.empty() && !seen.insert(id).second) {
        messages_.push_back(fmt::format("line {}: key {} already set in map", Line(key), GoRepr(key)));
      }
      Walk(kv.second, depth + 1);
    }
  }

  size_t visited_ = 0;
  Error err_;
  std::vector<std::string> messages_;
};

bool IsSpace(char c) { return c == ' ' || c == '\t'; }

// Whether text can be written as a plain scalar in block context and read back unchanged.
bool PlainSafe(std::string_view s, bool key) {
  if (s.empty() || IsSpace(s.front()) || IsSpace(s.back())) return false;
  // YAML limits an unquoted key on one line to 1024 characters before its colon; longer keys are
  // quoted well before that.
  if (key && s.size() > 1000) return false;
  // Control characters, line breaks and tabs among them, need the escapes of a quoted scalar.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (s.starts_with("\xef\xbb\xbf")) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  // These characters start YAML syntax. Only a dash may lead a plain scalar, and only when
  // something other than a space follows: "-5" is fine, "-" and "- 5" are not.
  if (kIndicators.find(s[0]) != std::string_view::npos) {
    if (s[0] != '-' || s.size() == 1 || IsSpace(s[1])) return false;
  }
  // At the start of a line these would read as document markers.
  if (s.starts_with("---") || s.starts_with("...")) return false;
  if (s.back() == ':') return false;
  // The first would read as a key and its value, the second would start a comment.
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  return true;
}

// Appends to one buffer while descending. Collection writes containers line by line, Inline gives
// the text of whatever fits on the current line, and MapPairs supplies mappings with their merges
// applied. A Writer is meant for one Write followed by one Take.
class Writer {
 public:
  // A scalar, null or empty root has no lines to indent, so it is written as a single line.
  Error Write(const YAML::Node& root) {
    if (IsCollection(root) && Size(root) > 0) {
      Collection(root, 0, false, 0);
    } else {
      out_ += Inline(root, false);
      out_ += '\n';
    }
    return err_;
  }
  std::string Take() { return std::move(out_); }

 private:
  using Pairs = std::vector<std::pair<YAML::Node, YAML::Node>>;

  static bool IsCollection(const YAML::Node& n) { return n.IsMap() || n.IsSequence(); }
  static size_t Size(const YAML::Node& n) { return n.size(); }

  // Called before a node is written. Once it has failed it keeps failing, so pending recursion
  // adds no further nodes.
  bool Budget(int depth) {
    if (err_) return false;
    if (++visited_ > kMaxNodes || depth > kMaxDepth) {
      err_ = TooLarge();
      return false;
    }
    return true;
  }

  // The pairs of a mapping with merge keys resolved: explicit keys first claim their names, then merged maps fill
  // in the rest at the place of their "<<", the first merged map winning over later ones.
  Pairs MapPairs(const YAML::Node& n, int depth) {
    Pairs pairs;
    bool has_merge = false;
    for (const auto& kv : n) has_merge = has_merge || IsMergeKey(kv.first);
    if (!has_merge) {
      for (const auto& kv : n) pairs.emplace_back(kv.first, kv.second);
      return pairs;
    }
    // Explicit keys are claimed before any merge is expanded, so they win even when "<<" stands
    // first. With base {a: 1, b: 2}, the map {<<: *base, a: 9, c: 3} gives b: 2, a: 9, c: 3.
    std::unordered_set<std::string> taken;
    for (const auto& kv : n) {
      if (!IsMergeKey(kv.first)) taken.insert(KeyIdentity(kv.first));
    }
    for (const auto& kv : n) {
      if (!IsMergeKey(kv.first)) {
        pairs.emplace_back(kv.first, kv.second);
        continue;
      }
      std::vector<YAML::Node> sources;
      if (kv.second.IsMap()) {
        sources.push_back(kv.second);
      } else if (kv.second.IsSequence()) {
        for (const auto& s : kv.second) sources.push_back(s);
      }
      for (const auto& src : sources) {
        if (!src.IsMap()) {
          err_ =
              errors::Errorf("yaml: line {}: map merge requires map or sequence of maps as the value", Line(kv.first));
          return {};
        }
        // Merges recurse without passing through Collection, so they must be charged here; a merge
        // that refers to itself would otherwise not end.
        if (!Budget(depth + 1)) return {};
        for (const auto& [k, v] : MapPairs(src, depth + 1)) {
          if (taken.insert(KeyIdentity(k)).second) pairs.emplace_back(k, v);
        }
      }
      // Reached when the merged value is a scalar, a null or an empty sequence.
      if (sources.empty()) {
        err_ = errors::Errorf("yaml: line {}: map merge requires map or sequence of maps as the value", Line(kv.first));
        return {};
      }
    }
    return pairs;
  }

  std::string Scalar(const YAML::Node& n, bool key) {
    if (!n.IsScalar()) return "null";
    const std::string& tag = n.Tag();
    const std::string& text = n.Scalar();
    // The source spelling of a plain scalar is kept, so 0x1F is not rewritten as 31.
    if (tag.empty() || tag == "?") {
      return PlainSafe(text, key) ? text : GoQuote(text);
    }
    if (tag == "!" || tag == "tag:yaml.org,2002:str") {
      // "<<" written plain would become a merge key.
      return PlainSafe(text, key) && PlainReadsAsString(text) && text != "<<" ? text : GoQuote(text);
    }
    // Other tags are written in the verbatim form, with the text quoted.
    return "!<" + tag + "> " + GoQuote(text);
  }

  // A value that fits on the line of its key or dash: scalars, nulls and empty collections.
  std::string Inline(const YAML::Node& n, bool key) {
    // Callers send non-empty collections to Collection, so a map or sequence arriving here has no
    // entries to lose.
    if (n.IsMap()) return "{}";
    if (n.IsSequence()) return "[]";
    return Scalar(n, key);
  }

  void Indent(int indent) { out_.append(size_t(indent), ' '); }

  // Writes a non-empty collection whose lines start at indent; with inline_first the first line continues the
  // current one (after "- ").
  void Collection(const YAML::Node& n, int indent, bool inline_first, int depth) {
    if (!Budget(depth)) return;
    bool first = true;
    // Begins an entry's line. The first entry after a dash is already placed, so it gets no
    // indent: a list item {a: 1, b: 2} becomes "- a: 1" with "b: 2" two spaces in on the next
    // line.
    auto start = [&] {
      if (!(first && inline_first)) Indent(indent);
      first = false;
    };
    if (n.IsSequence()) {
      for (const auto& item : n) {
        if (err_) return;
        start();
        out_ += "- ";
        // Two is the width of "- ", which lines up the later lines of the item with its first.
        Value(item, indent + 2, true, depth + 1);
      }
      return;
    }
    for (const auto& [k, v] : MapPairs(n, depth)) {
      // An error raised inside a value leaves this loop here, before another key is written.
      if (err_) return;
      if (k.IsMap() || k.IsSequence()) {
        err_ = errors::Errorf("yaml: line {}: invalid map key: a key must be a scalar", Line(k));
        return;
      }
      start();
      out_ += Scalar(k, true);
      out_ += ':';
      if (IsCollection(v) && Size(v) > 0) {
        out_ += '\n';
        // Sequences under a key keep the key's indentation, mappings go one step in.
        Collection(v, v.IsSequence() ? indent : indent + 2, false, depth + 1);
      } else {
        // Collection charges for itself on entry; a value written inline has to be charged here.
        if (!Budget(depth + 1)) return;
        out_ += ' ';
        out_ += Inline(v, false);
        out_ += '\n';
      }
    }
  }

  // A value after "- ": collections continue on the same line.
  void Value(const YAML::Node& n, int indent, bool after_dash, int depth) {
    if (IsCollection(n) && Size(n) > 0) {
      Collection(n, indent, after_dash, depth);
      return;
    }
    if (!Budget(depth)) return;
    out_ += Inline(n, false);
    out_ += '\n';
  }

  std::string out_;
  size_t visited_ = 0;
  Error err_;
};

}  // namespace

// Scalars take their resolved type: 0x10 becomes 16, yes becomes true, and a quoted "yes" stays
// text. nlohmann::json sorts object members by name, so the order in the file is not kept.
nlohmann::json YAMLToJSON(const YAML::Node& n) {
  if (n.IsMap()) {
    nlohmann::json obj = nlohmann::json::object();
    for (const auto& kv : n) {
      // The key is its text as written, not its resolved value: 0x1 becomes "0x1". Assignment lets
      // a later equal key replace an earlier one.
      obj[kv.first.IsScalar() ? kv.first.Scalar() : std::string()] = YAMLToJSON(kv.second);
    }
    return obj;
  }
  if (n.IsSequence()) {
    nlohmann::json arr = nlohmann::json::array();
    for (const auto& item : n) arr.push_back(YAMLToJSON(item));
    return arr;
  }
  if (!n.IsScalar()) return nullptr;
  ResolvedScalar r = Resolve(n);
  switch (r.kind) {
    case ResolvedScalar::Kind::kNull: return nullptr;
    case ResolvedScalar::Kind::kBool: return r.b;
    case ResolvedScalar::Kind::kInt: return r.i;
    case ResolvedScalar::Kind::kUint: return r.u;
    case ResolvedScalar::Kind::kFloat: return r.f;
    case ResolvedScalar::Kind::kString: break;
  }
  return n.Scalar();
}

// Empty text loads as a null node and succeeds. Syntax errors carry a position counted from 1 when
// yaml-cpp supplies one.
Result<YAML::Node> ParseYAMLStrict(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(errors::Errorf("yaml: {}", e.msg));
    return Fail(errors::Errorf("yaml: line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("yaml: {}", e.what()));
  }
  // yaml-cpp loads repeated keys without complaint, so they must be looked for in the finished
  // tree.
  if (Error err = DuplicateChecker().Check(root)) return Fail(err);
  return root;
}

Result<std::string> WriteYAML(const YAML::Node& node) {
  Writer w;
  try {
    // On failure the partly filled buffer is dropped with the Writer, so callers never receive
    // truncated text.
    if (Error err = w.Write(node)) return Fail(err);
  } catch (const std::exception& e) {
    return Fail(errors::Errorf("yaml: {}", e.what()));
  }
  return w.Take();
}

}  // namespace quorv::config
