/*
 * Checks how static jobs are built from configurations and picked for a pod's labels. Job and View
 * make the inputs, BuildFromConfig turns the configurations into static jobs, and the names that
 * come back are compared in order.
 */
#include "discovery/kubernetes/matching/matcher.h"

#include <gtest/gtest.h>

#include "base/maps/hash.h"

namespace quorv::discovery::kubernetes::matching {
namespace {

// Without labels the Kubernetes selector stays unset, which is the case NewStaticJob reports as
// having no selector.
config::JobConfiguration Job(std::string name, std::optional<std::map<std::string, std::string>> labels, bool cont) {
  config::JobConfiguration c;
  c.name = std::move(name);
  c.selector.continue_matching = cont;
  if (labels) c.selector.kubernetes = labels::KubernetesSelectorConfiguration{.match_labels = *labels};
  return c;
}

maps::View<std::string> View(std::map<std::string, std::string> kv) {
  common::MetaLabelsBuilder b(&maps::StringHasher());
  for (auto& [k, v] : kv) b.Set(k, v);
  return maps::View<std::string>::NewView({b.Map()});
}

TEST(MatcherTest, StaticJobsAreFirstMatchUnlessContinue) {
  const std::map<std::string, std::string> web = {{"app", "web"}};
  struct Case {
    const char* name;
    std::vector<config::JobConfiguration> jobs;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"continue lets the search go on up to the first plain match",
       {Job("a", web, true), Job("b", web, false), Job("c", web, false)},
       {"a", "b"}},
      {"a job that does not match never stops the search",
       {Job("a", {{{"app", "api"}}}, false), Job("b", web, false)},
       {"b"}},
      {"jobs without a selector are no static jobs", {Job("none", std::nullopt, false), Job("b", web, false)}, {"b"}},
      {"nothing matches", {Job("a", {{{"app", "api"}}}, false)}, {}},
      {"no jobs", {}, {}},
  };
  // One matcher serves every case, as static matching is const and leaves the scratch state alone.
  Matcher m;
  for (const auto& c : cases) {
    auto jobs = BuildFromConfig(c.jobs);
    ASSERT_TRUE(jobs) << c.name;
    std::vector<std::string> got;
    // The pointers in the result refer into the built list, which lives until the end of the
    // iteration.
    for (const auto* j : m.MatchAgainstStaticJobs(*jobs, View({{"app", "web"}}))) got.push_back(j->Name());
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(MatcherTest, StaticJobErrors) {
  auto none = NewStaticJob(Job("x", std::nullopt, false));
  ASSERT_FALSE(none);
  EXPECT_TRUE(common::IsNoSelectors(none.error()));
  // An invalid selector is an error of the build, not a job to skip.
  auto bad = Job("bad", std::nullopt, false);
  // The selector is present but has no labels, so the error comes from Selector::New and
  // BuildFromConfig does not skip it.
  bad.selector.kubernetes = labels::KubernetesSelectorConfiguration{};
  EXPECT_FALSE(BuildFromConfig({bad}));
}

}  // namespace
}  // namespace quorv::discovery::kubernetes::matching
