#include "scrape/relabel/processor.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/labels/mutator.h"
#include "scrape/relabel/case.h"
#include "scrape/relabel/hashmod.h"
#include "scrape/relabel/scratch.h"

namespace quorv::relabel {

namespace {

using labels::Label;
using labels::Labels;

// Both the scratch chunks and the join buffer start at this size.
constexpr size_t kScratchSize = 1024;

bool CanEmpty(Action a) {
  switch (a) {
    case Action::kKeep:
    case Action::kDrop:
    case Action::kKeepEqual:
    case Action::kDropEqual:
    case Action::kLabelKeep:
    case Action::kLabelDrop: return true;
    default: return false;
  }
}

// The last input that a rule's expression saw and what came of it. Consecutive series of one scrape share most
// rule inputs (target labels, the family name of histogram buckets), so a repeat skips RE2; this matters most
// for captures, which cost RE2 several times a plain match and allocate inside it. The memo holds the compiled
// expression it was made with, so a hit can never mix up expressions.
struct Memo {
  Regexp re;
  std::string input;
  bool matched = false;
  bool captured = false;                           // groups below are valid
  std::vector<std::pair<int64_t, size_t>> groups;  // offset into the input (-1: no part) and length
};

class Engine final : public Processor {
 public:
  // durable: results own the texts that rules create (the plain processor).
  // Nothing is reserved ahead: every target's loop has one, and most never join source labels.
  explicit Engine(bool durable) : durable_(durable), arena_(kScratchSize, !durable) {}

  bool Process(Labels& ls, std::span<const Config> rules) override {
    const bool kept = Run(ls, rules);
    if (kept && durable_ && wrote_) ls.OwnTexts();
    if (durable_ && join_.capacity() > kScratchSize) {
      std::string fresh;
      fresh.reserve(kScratchSize);
      join_.swap(fresh);
    }
    return kept;
  }

  bool ShouldRetain(const Labels& ls, std::span<const Config> rules) override {
    size_t last = rules.size();
    while (last > 0 && !CanEmpty(rules[last - 1].action)) --last;
    if (last == 0) return true;
    // A borrowed copy of the pairs: the texts outlive this call anyway.
    scratch_.Reset();
    scratch_.Reserve(ls.Len());
    for (const Label& l : ls) scratch_.Push(l.name, l.value);
    return Run(scratch_, rules.first(last));
  }

 private:
  bool Run(Labels& ls, std::span<const Config> rules) {
    arena_.Reset();
    wrote_ = false;
    if (memos_.size() < rules.size()) memos_.resize(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) {
      memo_ = &memos_[i];
      if (!Apply(ls, rules[i]) || ls.IsEmpty()) {
        ls.Reset();
        return false;
      }
    }
    ls.Sort();
    return true;
  }

  // The rule's input value. stable: it points at a label's text (or is empty), not into the join buffer that the
  // next rule reuses.
  std::string_view Input(const Labels& ls, const Config& r, bool& stable) {
    const std::vector<std::string>& src = r.SourceLabels();
    stable = src.size() < 2;
    if (src.empty()) return {};
    if (src.size() == 1) return ls.Get(src[0]);
    join_.clear();
    for (size_t i = 0; i < src.size(); ++i) {
      if (i > 0) join_.append(r.separator);
      join_.append(ls.Get(src[i]));
    }
    return join_;
  }

  std::span<std::string_view> Groups(const Regexp& re) {
    const size_t n = static_cast<size_t>(re.NumGroups()) + 1;
    if (groups_.size() < n) groups_.resize(n);
    return std::span<std::string_view>(groups_.data(), n);
  }

  // The replacement for a match: group 1 itself for the default "$1", the rule's own text when it holds no
  // reference, else the expansion copied into scratch space.
  std::string_view Replacement(const Config& r, std::span<const std::string_view> g, bool& stable) {
    if (r.replacement == "$1" && g.size() > 1) return g[1];
    stable = true;
    if (IsLiteralTemplate(r.replacement)) return r.replacement;
    value_buf_.clear();
    r.regex.Expand(value_buf_, r.replacement, g);
    stable = false;
    return value_buf_;
  }

  // Whether re matches v as a whole; with captures, g is filled as Regexp::Match fills it.
  bool Matches(const Regexp& re, std::string_view v, std::span<std::string_view> g = {}) {
    const bool want_groups = !g.empty();
    if (want_groups ? re.UsesFastCaptures() : re.UsesFastPath()) {
      return want_groups ? re.Match(v, g) : re.MatchString(v);
    }
    Memo& m = *memo_;
    if (m.re.SameExpression(re) && m.input == v && (m.captured || !want_groups)) {
      if (m.matched && want_groups) {
        for (size_t i = 0; i < g.size(); ++i) {
          g[i] = m.groups[i].first < 0 ? std::string_view() : v.substr(size_t(m.groups[i].first), m.groups[i].second);
        }
      }
      return m.matched;
    }
    m.matched = want_groups ? re.Match(v, g) : re.MatchString(v);
    if (!m.re.SameExpression(re)) m.re = re;
    m.input.assign(v);
    m.captured = want_groups;
    if (want_groups && m.matched) {
      m.groups.resize(g.size());
      for (size_t i = 0; i < g.size(); ++i) {
        m.groups[i] = g[i].data() == nullptr ? std::pair<int64_t, size_t>(-1, 0)
                                             : std::pair<int64_t, size_t>(g[i].data() - v.data(), g[i].size());
      }
    }
    return m.matched;
  }

  std::string_view Keep(std::string_view s, bool stable) { return stable ? s : arena_.Store(s); }

  void Set(std::string_view name, std::string_view value) {
    mutator_.Set(name, value);
    wrote_ = true;
  }

  // False when the rule drops the set.
  bool Apply(Labels& ls, const Config& r) {
    bool stable = true;
    const std::string_view v = Input(ls, r, stable);
    mutator_.Reset();
    switch (r.action) {
      case Action::kDrop:
        if (Matches(r.regex, v)) return false;
        break;
      case Action::kKeep:
        if (!Matches(r.regex, v)) return false;
        break;
      case Action::kDropEqual:
        if (v == ls.Get(r.target_label)) return false;
        break;
      case Action::kKeepEqual:
        if (v != ls.Get(r.target_label)) return false;
        break;
      case Action::kReplace: Replace(r, v, stable); break;
      case Action::kLowercase:
      case Action::kUppercase: {
        const std::string_view mapped = r.action == Action::kLowercase ? ToLower(v, case_buf_) : ToUpper(v, case_buf_);
        // Unchanged texts come back as v itself.
        Set(r.target_label, Keep(mapped, stable && mapped.data() == v.data()));
        break;
      }
      case Action::kHashMod: {
        char digits[24];
        const auto end = fmt::format_to(digits, "{}", hashmod_.Sum(v, r.modulus));
        Set(r.target_label, arena_.Store(std::string_view(digits, static_cast<size_t>(end - digits))));
        break;
      }
      case Action::kLabelMap: LabelMap(ls, r); break;
      case Action::kLabelDrop:
        for (const Label& l : ls) {
          if (r.regex.MatchString(l.name)) mutator_.Del(l.name);
        }
        break;
      case Action::kLabelKeep:
        for (const Label& l : ls) {
          if (!r.regex.MatchString(l.name)) mutator_.Del(l.name);
        }
        break;
    }
    mutator_.MutateNoSort(ls);
    return true;
  }

  void Replace(const Config& r, std::string_view v, bool v_stable) {
    const std::span<std::string_view> g = Groups(r.regex);
    if (!Matches(r.regex, v, g)) return;
    std::string_view name = r.target_label;
    bool name_stable = true;
    if (!IsLiteralTemplate(r.target_label)) {
      name_buf_.clear();
      r.regex.Expand(name_buf_, r.target_label, g);
      name = name_buf_;
      name_stable = false;
    }
    if (!labels::IsValidLegacyLabelName(name)) {
      mutator_.Del(r.target_label);
      return;
    }
    bool value_stable = v_stable;
    const std::string_view value = Replacement(r, g, value_stable);
    if (value.empty()) {
      mutator_.Del(r.target_label);
      return;
    }
    Set(Keep(name, name_stable), Keep(value, value_stable));
  }

  void LabelMap(const Labels& ls, const Config& r) {
    const std::span<std::string_view> g = Groups(r.regex);
    for (const Label& l : ls) {
      if (!r.regex.Match(l.name, g)) continue;
      bool stable = true;  // groups point into the label's name
      const std::string_view name = Replacement(r, g, stable);
      Set(Keep(name, stable), l.value);
    }
  }

  const bool durable_;
  bool wrote_ = false;
  labels::Mutator mutator_;
  ScratchArena arena_;
  std::string join_;
  std::string name_buf_;
  std::string value_buf_;
  std::string case_buf_;
  std::vector<std::string_view> groups_;
  std::vector<Memo> memos_;  // one per rule position
  Memo* memo_ = nullptr;     // the current rule's
  Labels scratch_;
  HashMod hashmod_;
};

}  // namespace

std::unique_ptr<Processor> NewProcessor() { return std::make_unique<Engine>(true); }
std::unique_ptr<Processor> NewMemoryEfficientProcessor() { return std::make_unique<Engine>(false); }

}  // namespace quorv::relabel
