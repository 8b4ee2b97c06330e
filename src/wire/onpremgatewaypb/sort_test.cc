/*
 * Checks the in-place ordering of target sets, built from protobuf text so that each input can be
 * read beside its expected result. Targets are compared through a compact string of job names and
 * label values, configurations field by field. The last test gives up on a particular order and
 * checks only that no target is lost or doubled.
 */
#include "wire/onpremgatewaypb/sort.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <random>

namespace quorv::wire::onpremgatewaypb {
namespace {

::onpremgateway::ScrapeTargetSet Set(const std::string& text) {
  ::onpremgateway::ScrapeTargetSet s;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &s)) << text;
  return s;
}

// Probes a fixed list of keys because a protobuf map has no defined iteration order. Meta values
// get an "m" in front: job j with a=1 and meta m=2 gives "j,1,m2;". Labels under other keys are
// not shown.
std::string Order(const ::onpremgateway::ScrapeTargetSet& s) {
  std::string out;
  for (const auto& t : s.scrape_targets()) {
    out += t.scrape_job_name();
    for (const auto& key : {"instance", "a", "b", "c", "m"}) {
      if (auto it = t.target_labels().find(key); it != t.target_labels().end()) out += "," + it->second;
      if (auto it = t.target_meta_labels().find(key); it != t.target_meta_labels().end()) out += ",m" + it->second;
    }
    out += ";";
  }
  return out;
}

TEST(SortTest, Targets) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Each pair of targets is given in the reverse of the wanted order, so a sort that did nothing
  // would fail. In the meta label case the target labels alone would keep the input order.
  const Case cases[] = {
      {"scrape_targets { scrape_job_name: 'b' } scrape_targets { scrape_job_name: 'a' }", "a;b;"},
      {"scrape_targets { scrape_job_name: 'j' target_labels { key: 'instance' value: 'h2' } }"
       "scrape_targets { scrape_job_name: 'j' target_labels { key: 'instance' value: 'h1' } }",
       "j,h1;j,h2;"},
      // A proper prefix sorts first; names decide before values.
      {"scrape_targets { scrape_job_name: 'j' target_labels { key: 'a' value: '1' } target_labels { key: 'b' value: "
       "'0' } }"
       "scrape_targets { scrape_job_name: 'j' target_labels { key: 'a' value: '1' } }",
       "j,1;j,1,0;"},
      {"scrape_targets { scrape_job_name: 'j' target_labels { key: 'a' value: '1' } target_labels { key: 'c' value: "
       "'0' } }"
       "scrape_targets { scrape_job_name: 'j' target_labels { key: 'a' value: '1' } target_labels { key: 'b' value: "
       "'9' } }",
       "j,1,9;j,1,0;"},
      // When both carry meta labels, those decide.
      {"scrape_targets { scrape_job_name: 'j' target_labels { key: 'a' value: '1' } target_meta_labels { key: 'm' "
       "value: '2' } }"
       "scrape_targets { scrape_job_name: 'j' target_labels { key: 'a' value: '2' } target_meta_labels { key: 'm' "
       "value: '1' } }",
       "j,2,m1;j,1,m2;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto s = Set(c.text);
    Sort(&s);
    EXPECT_EQ(Order(s), c.want) << c.text;
  }
}

TEST(SortTest, ConfigurationsAndParameters) {
  // The values '2', '1' and the rules 'r2', 'r1' are out of order on purpose: they must stay as
  // they are while configurations and parameters move around them.
  auto s =
      Set("scrape_configs { job_name: 'b' url_params { param: 'y' values: '2' values: '1' } url_params { param: 'x' } "
          "relabel_rules { regex: 'r2' } relabel_rules { regex: 'r1' } }"
          "scrape_configs { job_name: 'a' }");
  Sort(&s);
  ASSERT_EQ(s.scrape_configs_size(), 2);
  EXPECT_EQ(s.scrape_configs(0).job_name(), "a");
  const auto& b = s.scrape_configs(1);
  EXPECT_EQ(b.url_params(0).param(), "x");
  EXPECT_EQ(b.url_params(1).param(), "y");
  EXPECT_EQ(b.url_params(1).values(0), "2");
  EXPECT_EQ(b.relabel_rules(0).regex(), "r2");
}

// Targets of one job that differ in having meta labels make the comparison inconsistent; the sort must still
// keep every target exactly once.
TEST(SortTest, InconsistentOrderKeepsEveryTarget) {
  // A fixed seed gives the same targets on every run.
  std::mt19937 rng(1);
  ::onpremgateway::ScrapeTargetSet s;
  for (int i = 0; i < 500; ++i) {
    auto* t = s.add_scrape_targets();
    t->set_scrape_job_name("j");
    (*t->mutable_target_labels())["instance"] = std::to_string(rng() % 50);
    // About half the targets get meta labels, which breaks transitivity. Take A (meta 1, id 3), B
    // (meta 2, id 1) and C (no meta, id 2): C sorts before A and A before B, yet C does not sort
    // before B.
    if (rng() % 2) (*t->mutable_target_meta_labels())["m"] = std::to_string(rng() % 50);
    (*t->mutable_target_labels())["id"] = std::to_string(i);
  }
  Sort(&s);
  ASSERT_EQ(s.scrape_targets_size(), 500);
  std::vector<bool> seen(500);
  for (const auto& t : s.scrape_targets()) seen[std::stoul(t.target_labels().at("id"))] = true;
  // With 500 targets in the list, 500 distinct ids mean that each occurs exactly once.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 500);
}

}  // namespace
}  // namespace quorv::wire::onpremgatewaypb
