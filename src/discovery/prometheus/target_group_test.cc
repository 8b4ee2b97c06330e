/*
 * Checks that the JSON and YAML readers agree on good input, that they differ on empty input, and
 * that malformed groups are refused with a telling message. MakeTargetGroup is tested on a parsed
 * group and on hand-built ones with a bad label name or value.
 */
#include "discovery/prometheus/target_group.h"

#include <gtest/gtest.h>

namespace quorv::discovery::prometheus {
namespace {

TEST(TargetGroupFiles, JSONAndYAMLReadTheSameGroups) {
  auto json = ParseTargetGroupsJSON(R"([{"targets": ["a:1", "b:2"], "labels": {"env": "prod"}}, {"targets": []}])");
  auto yaml = ParseTargetGroupsYAML("- targets: [a:1, b:2]\n  labels: {env: prod}\n- targets: []\n");
  ASSERT_TRUE(json) << json.error().Message();
  ASSERT_TRUE(yaml) << yaml.error().Message();
  ASSERT_EQ(json->size(), 2u);
  ASSERT_EQ(yaml->size(), 2u);
  // Compares the formats with each other; the second group covers an empty target list and absent
  // labels.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*json)[i].targets, (*yaml)[i].targets);
    EXPECT_EQ((*json)[i].labels, (*yaml)[i].labels);
  }
  auto g = MakeTargetGroup((*json)[0], "f.json:0");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->source, "f.json:0");
  EXPECT_EQ(g->targets.at(0), labels::Labels::FromStrings("__address__", "a:1"));
  EXPECT_EQ(g->labels.Get("env"), "prod");
}

// A YAML text holding only a comment is an empty document, hence an empty list, whereas JSON needs
// at least one value.
TEST(TargetGroupFiles, EmptyYAMLIsNoGroupsButEmptyJSONIsAnError) {
  auto yaml = ParseTargetGroupsYAML("# nothing yet\n");
  ASSERT_TRUE(yaml);
  EXPECT_TRUE(yaml->empty());
  EXPECT_FALSE(ParseTargetGroupsJSON(""));
}

TEST(TargetGroupFiles, BadContentFails) {
  // json picks the parser. Only a part of the message is compared, because syntax errors carry the
  // parsing library's own wording.
  struct Case {
    bool json;
    std::string text;
    std::string err;  // a part of the message
  };
  const Case cases[] = {
      {true, R"([null])", "nil target group item found"},
      {false, "- null\n", "nil target group item found"},
      {true, R"([{"targets": ["a"], "extra": 1}])", "unknown field \"extra\""},
      {false, "- targets: [a]\n  extra: 1\n", "field extra not found"},
      {true, R"([{"targets": [1]}])", "targets must be a list of strings"},
      {true, R"([{"targets": ["a"], "labels": {"x": 1}}])", "must be a string"},
      {true, R"({"targets": ["a"]})", "cannot unmarshal object"},
      {true, R"([{"targets": ["a"],)", "json:"},
      {false, "- targets: [a\n", "yaml:"},
  };
  for (const auto& c : cases) {
    auto got = c.json ? ParseTargetGroupsJSON(c.text) : ParseTargetGroupsYAML(c.text);
    // Asserts rather than expects, since the next line reads the error, which a success would not
    // have.
    ASSERT_FALSE(got) << c.text;
    EXPECT_NE(got.error().Message().find(c.err), std::string::npos) << c.text << " -> " << got.error().Message();
  }
  // Built by hand because the parsers do not check label names; the hyphen breaks the classic
  // rule.
  TargetGroupConfig bad_name{{"a"}, {{"a-b", "x"}}};
  EXPECT_EQ(MakeTargetGroup(bad_name, "s").error().Message(), "\"a-b\" is not a valid label name");
  // The name is valid here, so the value decides: the byte 0xff never occurs in UTF-8. The message
  // shows it escaped, as the four characters \xff.
  TargetGroupConfig bad_value{{"a"}, {{"ab", "\xff"}}};
  EXPECT_EQ(MakeTargetGroup(bad_value, "s").error().Message(), "\"\\xff\" is not a valid label value");
}

}  // namespace
}  // namespace quorv::discovery::prometheus
