/*
 * Runs relabel rules through both kinds of processor and compares results, return values and the
 * lifetime of created texts. One table of cases feeds two tests, one for Process and one for
 * ShouldRetain, so the two methods are held to the same outcomes. Further tests compare hash
 * numbers with a separate digest computation and a long-used processor with fresh ones. Processors
 * are reused within a test on purpose of state: scratch space and remembered matches carry over
 * from call to call and must not show in a result.
 */
#include "scrape/relabel/processor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

namespace quorv::relabel {
namespace {

using labels::Labels;

// The members of a rule in the order in which the cases name them. C++ requires designated
// initialisers to follow the declaration order, so moving a member here breaks the cases that use
// it. Members left out stay absent and get their defaults in NewConfig.
struct RuleSpec {
  std::string action;
  std::optional<std::vector<std::string>> sources;
  std::optional<std::string> regex;
  std::string target;
  std::optional<std::string> replacement;
  std::optional<std::string> separator;
  uint64_t modulus = 0;
};

Config Rule(const RuleSpec& s) {
  labels::Configuration c;
  c.action = s.action;
  c.source_labels = s.sources;
  c.regex = s.regex;
  c.target_label = s.target;
  c.replacement = s.replacement;
  c.separator = s.separator;
  c.modulus = s.modulus;
  Result<Config> r = NewConfig(c);
  EXPECT_TRUE(r) << r.error().Message();
  // The expectation above does not stop the test, so a refused rule yields a default Config here
  // instead of reading a result that is not there.
  return r ? *r : Config();
}

// The hash-mod number as Prometheus computes it, from a one-shot digest.
uint64_t ReferenceHashMod(std::string_view v, uint64_t m) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // Uses a new digest computation for each call, so state left over in the processor's reused
  // context would show up as a difference.
  EVP_Digest(v.data(), v.size(), d, &n, EVP_md5(), nullptr);
  uint64_t s = 0;
  for (int i = 8; i < 16; ++i) s = s << 8 | d[i];
  // Unlike HashMod::Sum this has no answer for zero, so m must not be 0.
  return s % m;
}

struct Case {
  const char* name;
  Labels in;
  std::vector<RuleSpec> rules;
  // An empty set is not the same as nullopt: it marks cases where a rewrite, not a dropping rule,
  // removes the last label. Process returns false for both, but ShouldRetain returns true for the
  // rewrites.
  std::optional<Labels> want;  // nullopt: dropped
};

std::vector<Case> Cases() {
  // Has both a job and a mode, so the joined keep case sees "node;idle", and enough other labels
  // for labeldrop and labelkeep to show what they leave.
  const Labels node = Labels::FromStrings("__name__", "node_cpu_seconds_total", "cpu", "0", "mode", "idle", "instance",
                                          "10.0.0.7:9100", "job", "node");
  // An absent label reads as empty text but its separator is still added: with a="1" and no b, the
  // default join gives "1;". Expressions must match the whole input, so "up" does not drop "up2".
  // In the first drop case the replace that follows must not run. Where a target expands to "1x",
  // which is no label name, the rule deletes the label literally called "${1}" and writes nothing.
  // An empty replacement value likewise deletes the target.
  return {
      {"no rules sorts", Labels::Borrow({{"z", "1"}, {"a", "2"}}), {}, Labels::FromStrings("a", "2", "z", "1")},
      {"drop matches",
       Labels::FromStrings("__name__", "up"),
       {{.action = "drop", .sources = {{"__name__"}}, .regex = "up"},
        {.action = "replace", .target = "x", .replacement = "1"}},
       std::nullopt},
      {"drop misses",
       Labels::FromStrings("__name__", "up2"),
       {{.action = "drop", .sources = {{"__name__"}}, .regex = "up"}},
       Labels::FromStrings("__name__", "up2")},
      {"keep misses", node, {{.action = "keep", .sources = {{"__name__"}}, .regex = "node_memory_.*"}}, std::nullopt},
      {"keep matches joined",
       node,
       {{.action = "keep", .sources = {{"job", "mode"}}, .regex = "node;(idle|user)"}},
       node},
      {"keepequal absent target, empty input",
       Labels::FromStrings("b", "1"),
       {{.action = "keepequal", .sources = {{"nope"}}, .target = "a"}},
       Labels::FromStrings("b", "1")},
      {"keepequal absent target, input",
       Labels::FromStrings("b", "1"),
       {{.action = "keepequal", .sources = {{"b"}}, .target = "a"}},
       std::nullopt},
      {"dropequal equal",
       Labels::FromStrings("a", "x", "b", "x"),
       {{.action = "dropequal", .sources = {{"a"}}, .target = "b"}},
       std::nullopt},
      {"dropequal differs",
       Labels::FromStrings("a", "x", "b", "y"),
       {{.action = "dropequal", .sources = {{"a"}}, .target = "b"}},
       Labels::FromStrings("a", "x", "b", "y")},
      {"replace joins with default separator",
       Labels::FromStrings("a", "1"),
       {{.action = "replace", .sources = {{"a", "b"}}, .target = "c"}},
       Labels::FromStrings("a", "1", "c", "1;")},
      {"replace custom separator and template",
       Labels::FromStrings("host", "web", "port", "80"),
       {{.action = "replace",
         .sources = {{"host", "port"}},
         .regex = "(?P<h>[^|]+)\\|(\\d+)",
         .target = "addr_${h}",
         .replacement = "$h:${2}",
         .separator = "|"}},
       Labels::FromStrings("addr_web", "web:80", "host", "web", "port", "80")},
      {"replace no match",
       Labels::FromStrings("a", "1", "c", "old"),
       {{.action = "replace", .sources = {{"a"}}, .regex = "x", .target = "c"}},
       Labels::FromStrings("a", "1", "c", "old")},
      {"replace overwrites",
       Labels::FromStrings("a", "1", "c", "old"),
       {{.action = "replace", .sources = {{"a"}}, .target = "c"}},
       Labels::FromStrings("a", "1", "c", "1")},
      {"replace empty expansion deletes",
       Labels::FromStrings("a", "", "c", "old"),
       {{.action = "replace", .sources = {{"a"}}, .target = "c"}},
       Labels()},
      {"replace literal value",
       Labels::FromStrings("a", "1"),
       {{.action = "replace", .target = "env", .replacement = "prod"}},
       Labels::FromStrings("a", "1", "env", "prod")},
      {"replace invalid expanded name deletes the literal target",
       Labels::Borrow({{"${1}", "lit"}, {"a", "1x"}}),
       {{.action = "replace", .sources = {{"a"}}, .target = "${1}"}},
       Labels::FromStrings("a", "1x")},
      {"replace invalid expanded name, no such label",
       Labels::FromStrings("a", "1x"),
       {{.action = "replace", .sources = {{"a"}}, .target = "${1}"}},
       Labels::FromStrings("a", "1x")},
      {"lowercase",
       Labels::FromStrings("a", "MiXeD"),
       {{.action = "lowercase", .sources = {{"a"}}, .target = "b"}},
       Labels::FromStrings("a", "MiXeD", "b", "mixed")},
      {"lowercase of empty deletes",
       Labels::FromStrings("b", "x"),
       {{.action = "lowercase", .sources = {{"a"}}, .target = "b"}},
       Labels()},
      {"uppercase joined",
       Labels::FromStrings("a", "x", "b", "y"),
       {{.action = "uppercase", .sources = {{"a", "b"}}, .target = "a"}},
       Labels::FromStrings("a", "X;Y", "b", "y")},
      {"hashmod of nothing",
       Labels::FromStrings("a", "1"),
       {{.action = "hashmod", .target = "s", .modulus = 10}},
       Labels::FromStrings("a", "1", "s", "8")},
      {"hashmod joined",
       Labels::FromStrings("a", "a", "b", "b"),
       {{.action = "hashmod", .sources = {{"a", "b"}}, .target = "s", .modulus = 3}},
       Labels::FromStrings("a", "a", "b", "b", "s", "2")},
      {"labelmap",
       Labels::FromStrings("__meta_a", "x", "b", "y"),
       {{.action = "labelmap", .regex = "__meta_(.+)"}},
       Labels::FromStrings("__meta_a", "x", "a", "x", "b", "y")},
      {"labelmap template",
       Labels::FromStrings("__meta_kubernetes_pod_label_app", "web"),
       {{.action = "labelmap", .regex = "__meta_kubernetes_pod_label_(.+)", .replacement = "k8s_${1}"}},
       Labels::FromStrings("__meta_kubernetes_pod_label_app", "web", "k8s_app", "web")},
      {"labeldrop",
       node,
       {{.action = "labeldrop", .regex = "cpu|mode"}},
       Labels::FromStrings("__name__", "node_cpu_seconds_total", "instance", "10.0.0.7:9100", "job", "node")},
      {"labelkeep spares nothing reserved",
       node,
       {{.action = "labelkeep", .regex = "job"}},
       Labels::FromStrings("job", "node")},
      {"labeldrop of everything",
       Labels::FromStrings("a", "1"),
       {{.action = "labeldrop", .regex = ".*"}},
       std::nullopt},
  };
}

class ProcessorTest : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter is true for the memory-efficient processor and false for the plain one.
  std::unique_ptr<Processor> Make() const { return GetParam() ? NewMemoryEfficientProcessor() : NewProcessor(); }
};

TEST_P(ProcessorTest, Actions) {
  // Shared by all cases, so rules and inputs change under the same remembered matches and scratch
  // space.
  auto p = Make();
  for (const Case& c : Cases()) {
    // Must outlive the comparison below: a memory-efficient result can point into the rules' own
    // texts, as the literal value "prod" does.
    std::vector<Config> rules;
    for (const RuleSpec& s : c.rules) rules.push_back(Rule(s));
    // Process rewrites its argument, so it gets a copy and the case keeps its input.
    Labels ls = c.in.Copy();
    const bool kept = p->Process(ls, rules);
    if (!c.want) {
      EXPECT_FALSE(kept) << c.name << ": " << ls.String();
      EXPECT_TRUE(ls.IsEmpty()) << c.name;
      // There is no expected set to compare with, and reading c.want would be undefined.
      continue;
    }
    // A rule that removes the last label drops the set as well.
    EXPECT_EQ(kept, !c.want->IsEmpty()) << c.name;
    EXPECT_EQ(ls, *c.want) << c.name << ": got " << ls.String();
  }
}

TEST_P(ProcessorTest, ShouldRetainAgreesWithProcessOnDroppingRules) {
  auto p = Make();
  for (const Case& c : Cases()) {
    std::vector<Config> rules;
    for (const RuleSpec& s : c.rules) rules.push_back(Rule(s));
    // Without a rule that can empty a set nothing runs, even when a rewrite would remove the last label.
    const bool can_drop = std::any_of(rules.begin(), rules.end(), [](const Config& r) {
      // The same six actions as CanEmpty in processor.cc. An action added there has to be added
      // here too, or the expectation below is wrong for it.
      return r.action == Action::kKeep || r.action == Action::kDrop || r.action == Action::kKeepEqual ||
             r.action == Action::kDropEqual || r.action == Action::kLabelKeep || r.action == Action::kLabelDrop;
    });
    const Labels before = c.in.Copy();
    // "lowercase of empty deletes" ends empty in Process, yet true is expected here because it has
    // no dropping rule. The formula holds only while no case puts a rewrite that empties the set
    // after its last dropping rule, since ShouldRetain stops before such a rewrite.
    EXPECT_EQ(p->ShouldRetain(c.in, rules), can_drop ? c.want && !c.want->IsEmpty() : true) << c.name;
    EXPECT_EQ(c.in, before) << c.name;
  }
}

TEST_P(ProcessorTest, HashModMatchesTheDigest) {
  auto p = Make();
  // The hash works on bytes, so the inputs include the empty text, a two-byte character and bytes
  // that are not valid UTF-8.
  for (const char* v : {"", "a", "10.0.0.7:9100", "node;idle", "caf\xc3\xa9", "\xff\xfe"}) {
    // Modulus 1 makes each number 0, which must still be written as the label value "0". The
    // largest is 2^64 - 59, so results can have up to 20 digits and need the full unsigned 64-bit
    // range.
    for (uint64_t m : std::initializer_list<uint64_t>{1, 2, 3, 10, 1000, 18446744073709551557u}) {
      const Config rule = Rule({.action = "hashmod", .sources = {{"v"}}, .target = "shard", .modulus = m});
      Labels ls = Labels::FromStrings("v", v);
      ASSERT_TRUE(p->Process(ls, std::span<const Config>(&rule, 1)));
      EXPECT_EQ(ls.Get("shard"), std::to_string(ReferenceHashMod(v, m))) << v << " mod " << m;
    }
  }
}

TEST_P(ProcessorTest, ShouldRetainRunsOnlyTheRulesThatCanDrop) {
  auto p = Make();
  const Labels ls = Labels::FromStrings("a", "1", "b", "2");
  const std::vector<Config> rewrite = {Rule({.action = "replace", .target = "c", .replacement = "x"}),
                                       Rule({.action = "labelmap", .regex = "(a)", .replacement = "z$1"})};
  // Neither replace nor labelmap can empty the set by ShouldRetain's reckoning, so it answers true
  // without running them.
  EXPECT_TRUE(p->ShouldRetain(ls, rewrite));
  // The last dropping rule decides; the rewrite before it feeds it.
  const std::vector<Config> chain = {Rule({.action = "replace", .target = "c", .replacement = "x"}),
                                     Rule({.action = "keep", .sources = {{"c"}}, .regex = "x"}),
                                     Rule({.action = "drop", .sources = {{"a"}}, .regex = "1"})};
  // The replace adds c="x", the keep passes on it, and the drop then matches a="1".
  EXPECT_FALSE(p->ShouldRetain(ls, chain));
  // The input has no label c, so the keep can pass only if the replace before it ran.
  EXPECT_TRUE(p->ShouldRetain(ls, std::span<const Config>(chain).first(2)));
  // A labeldrop rule never refuses a set by itself; the answer is false because both labels are
  // gone afterwards.
  EXPECT_FALSE(p->ShouldRetain(ls, std::vector<Config>{Rule({.action = "labeldrop", .regex = "a|b"})}));
  EXPECT_EQ(ls, Labels::FromStrings("a", "1", "b", "2"));
}

TEST_P(ProcessorTest, AnActionOutsideTheElevenChangesNothing) {
  auto p = Make();
  // Built by hand because ParseAction cannot produce such a value. ValidateRelabelConfig must not
  // be called on it either, since ActionName would index past its table.
  Config odd;
  odd.action = static_cast<Action>(200);
  Labels ls = Labels::FromStrings("a", "1");
  // No case of the engine's switch applies, so the rule records no changes and the set is kept.
  EXPECT_TRUE(p->Process(ls, std::span<const Config>(&odd, 1)));
  EXPECT_EQ(ls, Labels::FromStrings("a", "1"));
}

// Texts created from joined values, templates and case mapping stay readable as long as the contract says: for
// ever for the plain processor, until the next call for the memory-efficient one. Run under the address
// sanitizer, a text pointing into released scratch space fails here.
TEST_P(ProcessorTest, CreatedTextsLiveAsLongAsPromised) {
  // Each rule makes its text in another way. The joined input is 600 x's, ";" and "y", so the
  // first rule writes j_y with 602 bytes and the second writes up with 602 bytes. Together they
  // exceed the 1024 bytes that scratch chunks start with, so the texts cannot all lie in the first
  // chunk.
  const RuleSpec specs[] = {
      {.action = "replace", .sources = {{"a", "b"}}, .regex = "(.*);(.*)", .target = "j_$2", .replacement = "$1-$2"},
      {.action = "uppercase", .sources = {{"a", "b"}}, .target = "up"},
      {.action = "hashmod", .sources = {{"a"}}, .target = "h", .modulus = 7},
      {.action = "labelmap", .regex = "(a)", .replacement = "copy_${1}"},
  };
  const Labels want = Labels::FromStrings(
      "a", std::string(600, 'x'), "b", "y", "j_y", std::string(600, 'x') + "-y", "up", std::string(600, 'X') + ";Y",
      "h", std::to_string(ReferenceHashMod(std::string(600, 'x'), 7)), "copy_a", std::string(600, 'x'));
  if (GetParam()) {
    auto p = Make();
    std::vector<Config> rules;
    for (const RuleSpec& s : specs) rules.push_back(Rule(s));
    // The later rounds run on a processor that already has scratch space and remembered matches
    // from the earlier ones.
    for (int round = 0; round < 3; ++round) {
      Labels ls = Labels::FromStrings("a", std::string(600, 'x'), "b", "y");
      ASSERT_TRUE(p->Process(ls, rules));
      EXPECT_EQ(ls, want);
      const Labels kept = ls.DeepCopy();  // what a caller does to keep a result
      // The second call reuses the scratch space that ls points into, so from here on only the
      // deep copy may be read.
      Labels other = Labels::FromStrings("a", "q", "b", "r");
      ASSERT_TRUE(p->Process(other, rules));
      EXPECT_EQ(kept, want);
    }
    return;
  }
  // Declared outside the block so that it outlives the processor, the rules and the input strings.
  Labels ls;
  {
    auto p = Make();
    std::vector<Config> rules;
    for (const RuleSpec& s : specs) rules.push_back(Rule(s));
    std::string a(600, 'x'), b = "y";
    // Borrowed, so the labels point into a and b themselves; the result stays readable only if
    // Process gave it texts of its own.
    ls = Labels::Borrow({{"a", a}, {"b", b}});
    ASSERT_TRUE(p->Process(ls, rules));
    // The new text has the same length and so overwrites the same buffer; a result still pointing
    // there would show '#' instead of 'x'.
    a.assign(600, '#');  // the input's buffer is reused...
  }                      // ...and the processor and the rules are gone
  EXPECT_EQ(ls, want);
}

// A processor remembers each rule's last match; repeats, changed inputs and changed rule lists must all give what
// a fresh processor gives.
TEST_P(ProcessorTest, RepeatedInputsGiveWhatAFreshProcessorGives) {
  const std::vector<Config> host = {
      Rule({.action = "replace", .sources = {{"instance"}}, .regex = "(.*):(\\d+)", .target = "host_$2"}),
      Rule({.action = "keep", .sources = {{"job", "instance"}}, .regex = "node;[^:]+:9.*"}),
  };
  // Reads the same source labels as the list above with other expressions, so a match remembered
  // by input text alone would give the wrong answer.
  const std::vector<Config> other = {
      Rule({.action = "replace", .sources = {{"instance"}}, .regex = "([^.]+)\\..*", .target = "first"}),
      Rule({.action = "drop", .sources = {{"job", "instance"}}, .regex = "node;.*"}),
  };
  // The second input repeats the first. The fourth changes only the job, so the first rule sees
  // its old input again while the second sees a new one. The last returns to the first input after
  // others have replaced it.
  const Labels inputs[] = {
      Labels::FromStrings("job", "node", "instance", "10.0.0.1:9100"),
      Labels::FromStrings("job", "node", "instance", "10.0.0.1:9100"),
      Labels::FromStrings("job", "node", "instance", "10.0.0.2:8080"),
      Labels::FromStrings("job", "api", "instance", "10.0.0.2:8080"),
      Labels::FromStrings("job", "node", "instance", "h"),
      Labels::FromStrings("job", "node", "instance", "10.0.0.1:9100"),
  };
  auto p = Make();
  for (int round = 0; round < 2; ++round) {
    // Matches are remembered by rule position, so switching lists puts a different expression at
    // the same position. The sequence covers the same list twice, a change to the other list and
    // the change back.
    for (const auto* rules : {&host, &host, &other, &host}) {
      for (const Labels& in : inputs) {
        Labels got = in.Copy(), want = in.Copy();
        auto fresh = Make();  // alive while want is read
        const bool kept = p->Process(got, *rules);
        EXPECT_EQ(kept, fresh->Process(want, *rules)) << in.String();
        EXPECT_EQ(got.String(), want.String()) << in.String();
      }
    }
  }
}

// Bool() gives false and true, so each test runs twice, with names ending in Plain and
// MemoryEfficient.
INSTANTIATE_TEST_SUITE_P(Both, ProcessorTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "MemoryEfficient" : "Plain"; });

}  // namespace
}  // namespace quorv::relabel
