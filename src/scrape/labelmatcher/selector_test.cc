/*
 * Checks which selector configurations are accepted, with the exact error texts, and which objects
 * the accepted ones match. Most cases build a configuration, turn it into a Selector through Make
 * and ask the Matches helper, which runs the lookup form and the label-set form on the same object
 * and expects one answer. The last test covers what those helpers leave out: the layered view
 * overload and compiling through a regex cache.
 */
#include "scrape/labelmatcher/selector.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/maps/hash.h"
#include "base/maps/immutable_map.h"

namespace quorv::labelmatcher {
namespace {

using labels::KubernetesSelectorConfiguration;
using labels::KubernetesSelectorRequirement;
using Object = std::map<std::string, std::string>;

bool Matches(const Selector& s, const Object& obj) {
  const bool by_lookup = s.Matches([&obj](std::string_view name) -> std::optional<std::string_view> {
    // Object's default comparator takes only std::string keys, so the string_view has to be copied
    // for find.
    auto it = obj.find(std::string(name));
    if (it == obj.end()) return std::nullopt;
    return std::string_view(it->second);
  });
  // The label-set form must agree.
  EXPECT_EQ(s.Matches(labels::Labels::FromMap(obj)), by_lookup);
  return by_lookup;
}

// The error text is streamed only when the check fails, so error() is not read on a good result.
// After a failure the caller gets a default Selector, which has no matchers and therefore matches
// everything.
Selector Make(const KubernetesSelectorConfiguration& c) {
  Result<Selector> s = Selector::New(c);
  EXPECT_TRUE(s) << s.error().Message();
  return s ? *std::move(s) : Selector();
}

KubernetesSelectorConfiguration Expr(std::string label, std::string op, std::vector<std::string> values = {}) {
  KubernetesSelectorConfiguration c;
  // emplace makes the optional list present before the requirement is added; without it the
  // configuration would count as having no matcher.
  c.match_expressions.emplace().push_back({std::move(label), std::move(op), std::move(values)});
  return c;
}

TEST(SelectorTest, Validation) {
  struct Case {
    const char* name;
    KubernetesSelectorConfiguration c;
    const char* error;
  };
  KubernetesSelectorConfiguration empty_map;
  // Present but empty, which is what sets this case apart from "nothing".
  empty_map.match_labels.emplace();
  KubernetesSelectorConfiguration match_all;
  match_all.match_all = true;
  KubernetesSelectorConfiguration bad_regexp;
  // The expected text shows the pattern inside its anchoring group: the group's own parenthesis
  // closes "(web", so the one reported missing is that of the group.
  bad_regexp.match_labels_regexp = std::map<std::string, std::string>{{"app", "(web"}};
  const Case cases[] = {
      {"nothing", KubernetesSelectorConfiguration{}, "must specify at least one matcher if matchAll is set to false"},
      {"match all", match_all, nullptr},
      {"present empty map", empty_map, nullptr},
      {"exists with values", Expr("app", "Exists", {"x"}),
       "values provided when not expected: label=\"app\", operator=\"Exists\""},
      {"does not exist with values", Expr("app", "DoesNotExist", {"x"}),
       "values provided when not expected: label=\"app\", operator=\"DoesNotExist\""},
      {"in without values", Expr("app", "In"), nullptr},
      {"unknown operator", Expr("app", "Like", {"x"}), nullptr},
      {"bad expression", bad_regexp, "error parsing regexp: missing closing ): `^(?s:(web)$`"},
  };
  for (const Case& c : cases) {
    Result<void> v = Validate(c.c);
    Result<Selector> s = Selector::New(c.c);
    // A null error marks a configuration that must be accepted. Validate and New are checked side
    // by side so that they cannot drift apart.
    if (!c.error) {
      EXPECT_TRUE(v) << c.name << ": " << v.error().Message();
      EXPECT_TRUE(s) << c.name;
    } else {
      // This has to be an ASSERT, since the next check reads v.error(), which exists only on
      // failure.
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().Message(), c.error) << c.name;
      EXPECT_FALSE(s) << c.name;
    }
  }
}

TEST(SelectorTest, Matchers) {
  KubernetesSelectorConfiguration all;
  all.match_all = true;
  all.match_labels = Object{{"never", "there"}};  // matchAll wins
  EXPECT_TRUE(Matches(Make(all), {}));

  KubernetesSelectorConfiguration empty;
  empty.match_labels.emplace();
  empty.match_labels_regexp.emplace();
  // All three containers are present and empty, so no matching loop has anything to reject.
  empty.match_expressions.emplace();
  EXPECT_TRUE(Matches(Make(empty), {{"a", "b"}}));

  KubernetesSelectorConfiguration ml;
  // The "tier" entry holds when the label is missing or empty, and fails for "db".
  ml.match_labels = Object{{"app", "web"}, {"tier", ""}};
  EXPECT_TRUE(Matches(Make(ml), {{"app", "web"}}));
  EXPECT_TRUE(Matches(Make(ml), {{"app", "web"}, {"tier", ""}}));
  EXPECT_FALSE(Matches(Make(ml), {{"app", "web"}, {"tier", "db"}}));
  EXPECT_FALSE(Matches(Make(ml), {{"app", "webx"}}));

  KubernetesSelectorConfiguration any, some;
  // A missing "app" is matched as "": ".*" accepts that, while ".+" needs at least one character.
  any.match_labels_regexp = Object{{"app", ".*"}};
  some.match_labels_regexp = Object{{"app", ".+"}};
  EXPECT_TRUE(Matches(Make(any), {}));
  EXPECT_FALSE(Matches(Make(some), {}));
  KubernetesSelectorConfiguration whole;
  // The anchors must enclose the whole alternation. Read as "^web|api$", the pattern would accept
  // "web-1" through its first branch.
  whole.match_labels_regexp = Object{{"app", "web|api"}};
  EXPECT_TRUE(Matches(Make(whole), {{"app", "api"}}));
  EXPECT_FALSE(Matches(Make(whole), {{"app", "web-1"}}));
}

TEST(SelectorTest, Requirements) {
  struct Case {
    KubernetesSelectorConfiguration c;
    Object obj;
    bool want;
  };
  // The rows pair a missing label with an empty one, because the operators differ there: Exists
  // accepts {"env", ""} but not an object without "env", and NotIn rejects a missing label once ""
  // is among its values.
  const Case cases[] = {
      {Expr("env", "In", {"prod", "staging"}), {{"env", "prod"}}, true},
      {Expr("env", "In", {"prod"}), {{"env", "dev"}}, false},
      {Expr("env", "In", {""}), {}, false},  // In needs the label
      {Expr("env", "In", {""}), {{"env", ""}}, true},
      {Expr("env", "In"), {{"env", "x"}}, false},
      {Expr("env", "NotIn", {"prod"}), {}, true},
      {Expr("env", "NotIn", {"prod", ""}), {}, false},
      {Expr("env", "NotIn", {"prod"}), {{"env", "prod"}}, false},
      {Expr("env", "Exists"), {{"env", ""}}, true},
      {Expr("env", "Exists"), {}, false},
      {Expr("env", "DoesNotExist"), {}, true},
      {Expr("env", "DoesNotExist"), {{"env", "x"}}, false},
      {Expr("env", "in", {"prod"}), {{"env", "prod"}}, false},  // operators are case-sensitive
  };
  for (const Case& c : cases) {
    // front() is valid because Expr puts exactly one requirement in the list.
    const auto& r = c.c.match_expressions->front();
    EXPECT_EQ(Matches(Make(c.c), c.obj), c.want) << r.label << " " << r.op << " on " << c.obj.size() << " labels";
  }
  // Every matcher must pass.
  KubernetesSelectorConfiguration both = Expr("env", "Exists");
  // Each of the two failing objects below satisfies one matcher and lacks the label of the other,
  // so passing either one alone is not enough.
  both.match_labels = Object{{"app", "web"}};
  EXPECT_TRUE(Matches(Make(both), {{"app", "web"}, {"env", "x"}}));
  EXPECT_FALSE(Matches(Make(both), {{"app", "web"}}));
  EXPECT_FALSE(Matches(Make(both), {{"env", "x"}}));
}

// Builds one immutable layer of a view from a plain map.
maps::ImmutableMapPtr<std::string> Layer(const Object& obj) {
  maps::ImmutableMapBuilder<std::string> b(&maps::StringHasher());
  for (const auto& [k, v] : obj) b.Set(k, v);
  return b.Map();
}

TEST(SelectorTest, LayeredViewsAndTheRegexCache) {
  auto cache = relabel::NewRegexCache();
  KubernetesSelectorConfiguration c;
  c.match_labels = Object{{"team", "metrics"}};
  c.match_labels_regexp = Object{{"app", "node-.*"}};
  // Passing a cache takes the ParseRegex branch of Compile, which Make does not reach because it
  // gives none.
  Result<Selector> s = Selector::New(c, cache.get());
  ASSERT_TRUE(s);
  maps::View<std::string> view;
  // "team" passes here, but "web" does not match "node-.*". The second layer replaces only "app",
  // so the later match also shows that "team" is still found in the older layer.
  view.Append(Layer({{"team", "metrics"}, {"app", "web"}}));
  EXPECT_FALSE(s->Matches(view));
  view.Append(Layer({{"app", "node-exporter"}}));  // the newest layer wins
  EXPECT_TRUE(s->Matches(view));
}

}  // namespace
}  // namespace quorv::labelmatcher
