/*
 * Exercises pattern joining, matching and reloading through the public functions. A capturing log
 * core records the provider's messages, and counting them shows whether a list was compiled or
 * rejected. The reload test is one sequence on one provider, so each step relies on the rules and
 * lists the previous step left behind.
 */
#include "endpoints/datadog/filter.h"

#include <gtest/gtest.h>

#include "core/instrument/testing/capturing_logger.h"

namespace quorv::endpoints::datadog {
namespace {

using instrument::testing::CapturingCore;

config::DynamicConfiguration Dynamic(std::vector<std::string> include, std::vector<std::string> exclude) {
  config::DynamicConfiguration d;
  d.datadog_proxy_configuration.include = std::move(include);
  d.datadog_proxy_configuration.exclude = std::move(exclude);
  return d;
}

// Counts exact matches over everything captured so far, so the expected numbers in a test are
// running totals.
size_t Count(const CapturingCore& core, std::string_view message) {
  size_t n = 0;
  for (const auto& e : core.Entries()) n += e.message == message ? 1 : 0;
  return n;
}

TEST(ChainRegexTest, JoinsPatternsUnchanged) {
  EXPECT_EQ(ChainRegex({}), "()");
  EXPECT_EQ(ChainRegex({"cpu"}), "((cpu))");
  EXPECT_EQ(ChainRegex({"foo.*", "bar"}), "((foo.*)|(bar))");
  // Unbalanced on its own, this pattern becomes two valid groups once wrapped, which shows that
  // the text is neither checked nor escaped while joining.
  EXPECT_EQ(ChainRegex({"a)|(b"}), "((a)|(b))");
}

TEST(CompiledRulesTest, IncludeThenExclude) {
  struct Case {
    std::vector<std::string> include, exclude;
    std::vector<std::pair<std::string, bool>> names;
  };
  // With an empty include list the third case rejects "y" as well as the excluded "x". The "cpu"
  // case shows that a pattern must cover the whole name, as neither a prefix nor a suffix match is
  // enough.
  const std::vector<Case> cases = {
      {{"foo.*"}, {}, {{"foo.bar", true}, {"bar.foo", false}, {"foo", true}, {"", false}}},
      {{"foo.*"}, {"foo.bar"}, {{"foo.bar", false}, {"foo.baz", true}}},
      {{}, {"x"}, {{"x", false}, {"y", false}, {"", false}}},
      {{"cpu"}, {}, {{"cpu", true}, {"cpu.user", false}, {"my.cpu", false}}},
      {{"a)|(b"}, {}, {{"a", true}, {"b", true}, {"ab", false}}},
  };
  for (const auto& c : cases) {
    auto rules = CompiledRules::FromStrings(c.include, c.exclude);
    ASSERT_TRUE(rules) << rules.error().Message();
    // Success can still carry a null pointer, so this is checked before the loop dereferences it.
    ASSERT_NE(*rules, nullptr);
    for (const auto& [name, want] : c.names) EXPECT_EQ((*rules)->Match(name), want) << name;
  }
  auto none = CompiledRules::FromStrings({}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
}

TEST(DynamicForwardFilterProviderTest, StartUpListsAndErrors) {
  auto core = std::make_shared<CapturingCore>();
  // Two empty lists are a valid start: the provider exists, but its flag says that no rules are
  // loaded.
  auto empty = DynamicForwardFilterProvider::New(log::Logger(core), {});
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->GetFilter().second);

  auto bad = DynamicForwardFilterProvider::New(log::Logger(core), {{"^foo"}, {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "zero width assertions not allowed");
  // To know whether the 14th character from the end is an "a", the automaton must remember the
  // last 14 characters. That takes 2^14 = 16384 states, above the limit of 10000.
  auto big = DynamicForwardFilterProvider::New(log::Logger(core), {{"[ab]*a[ab]{13}"}, {}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "dfa contains more than 10000 states");

  auto ok = DynamicForwardFilterProvider::New(log::Logger(core), {{"foo.*"}, {"foo.bar"}});
  ASSERT_TRUE(ok);
  auto [filter, ready] = (*ok)->GetFilter();
  ASSERT_TRUE(ready);
  EXPECT_TRUE(filter->Match("foo.baz"));
  EXPECT_FALSE(filter->Match("foo.bar"));
  auto entries = core->Entries();
  // The core also served the earlier attempts, so the last entry is the one written by the
  // successful load.
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().message, "loaded new remote datadog proxy configuration");
  EXPECT_EQ(entries.back().Field("config"), "include: [foo.*], exclude: [foo.bar]");
}

TEST(DynamicForwardFilterProviderTest, ReloadsOnlyChangedListsAndKeepsRulesOnError) {
  auto core = std::make_shared<CapturingCore>();
  auto p = *DynamicForwardFilterProvider::New(log::Logger(core), {{"a", "b"}, {}});
  const char* loaded = "loaded new remote datadog proxy configuration";
  EXPECT_EQ(Count(*core, loaded), 1u);

  // A request's snapshot outlives a reload.
  auto snapshot = p->GetFilter().first;
  p->LoadFromConfig(Dynamic({"a", "b"}, {}));
  EXPECT_EQ(Count(*core, loaded), 1u) << "same lists: no compilation";
  p->LoadFromConfig(Dynamic({"b", "a"}, {}));
  EXPECT_EQ(Count(*core, loaded), 2u) << "the comparison is ordered";

  // The pattern fails to compile, so Load returns before it touches the stored rules or the
  // remembered lists.
  p->LoadFromConfig(Dynamic({"^c"}, {}));
  EXPECT_EQ(Count(*core, "error loading datadog proxy configuration"), 1u);
  EXPECT_TRUE(p->GetFilter().first->Match("a")) << "the rules in force stay";
  // The remembered lists are still {"b", "a"}, so the same bad list counts as a change and logs a
  // second error.
  p->LoadFromConfig(Dynamic({"^c"}, {}));
  EXPECT_EQ(Count(*core, "error loading datadog proxy configuration"), 2u) << "a failed list is tried again";

  p->LoadFromConfig(Dynamic({"c"}, {}));
  EXPECT_TRUE(p->GetFilter().first->Match("c"));
  EXPECT_FALSE(p->GetFilter().first->Match("a"));
  // The snapshot shares ownership of the first rule set, so it still matches "a" after the
  // provider has moved on to "c".
  EXPECT_TRUE(snapshot->Match("a"));

  // Emptying both lists differs from {"c"}, so it is loaded and replaces the rules with null.
  p->LoadFromConfig(Dynamic({}, {}));
  EXPECT_FALSE(p->GetFilter().second);
}

TEST(AlwaysMatchingProviderTest, PassesEveryName) {
  // GetFilter calls shared_from_this(), which needs an object already owned by a shared_ptr; one
  // on the stack would make it throw.
  auto p = std::make_shared<AlwaysMatchingProvider>();
  auto [f, ready] = p->GetFilter();
  EXPECT_TRUE(ready);
  EXPECT_TRUE(f->Match(""));
  EXPECT_TRUE(f->Match("anything"));
}

}  // namespace
}  // namespace quorv::endpoints::datadog
