/*
 * Checks GetDefaultLabels() against files written to a temporary directory. One test covers
 * conversion and joining, the other runs a table of bad inputs and compares the start of each
 * error message.
 */
#include "discovery/default_labels.h"

#include <gtest/gtest.h>

#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery {
namespace {

using prometheus::testing::TempDir;

TEST(DefaultLabelsTest, FileValuesAreConvertedAndJoinedWithDefaults) {
  TempDir dir;
  // The numbers cover the formatting cases: 2.50 loses its trailing zero, 1e3 is written out as
  // 1000, and -0.125 keeps sign and fraction.
  dir.Write("l.json", R"({"s": "text", "t": true, "f": false, "i": 1, "d": 2.50, "e": 1e3, "n": -0.125})");
  auto got = GetDefaultLabels({{"from_config", "v"}}, dir.File("l.json"));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  const std::map<std::string, std::string> want = {{"s", "text"}, {"t", "true"}, {"f", "false"},  {"i", "1"},
                                                   {"d", "2.5"},  {"e", "1000"}, {"n", "-0.125"}, {"from_config", "v"}};
  EXPECT_EQ(*got, want);

  // An empty path means no file, so the defaults come back alone and no open error arises.
  auto only_defaults = GetDefaultLabels({{"a", "b"}}, "");
  ASSERT_TRUE(only_defaults.has_value());
  EXPECT_EQ(*only_defaults, (std::map<std::string, std::string>{{"a", "b"}}));
}

TEST(DefaultLabelsTest, Errors) {
  TempDir dir;
  dir.Write("bad.json", "{not json");
  dir.Write("array.json", "[1, 2]");
  dir.Write("null.json", R"({"a": null})");
  dir.Write("list.json", R"({"a": [1]})");
  dir.Write("obj.json", R"({"a": {"b": 1}})");
  dir.Write("dup.json", R"({"a": "1"})");
  struct Case {
    std::string file;
    std::map<std::string, std::string> defaults;
    // Only the start is compared, because some messages go on with text from the system or the
    // JSON parser.
    std::string want_prefix;
  };
  // missing.json is not written above, so opening it fails. The null, list and object cases are
  // valid JSON objects whose value has no label text, which gets them past parsing to the
  // per-label error.
  const std::vector<Case> cases = {
      {dir.File("missing.json"), {}, "unable to read default labels file"},
      {dir.File("bad.json"), {}, "unable to unmarshal default labels file"},
      {dir.File("array.json"), {}, "unable to unmarshal default labels file"},
      {dir.File("null.json"), {}, "unable to parse label as a string: key=a, value=null"},
      {dir.File("list.json"), {}, "unable to parse label as a string: key=a, value=[1]"},
      {dir.File("obj.json"), {}, "unable to parse label as a string: key=a"},
      {dir.File("dup.json"),
       {{"a", "2"}},
       "duplicated default label defined in the file and configuration: labelName=a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = GetDefaultLabels(c.defaults, c.file);
    // Stops the test when a case unexpectedly succeeds, since there would be no error to read
    // below.
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().Message().starts_with(c.want_prefix)) << got.error().Message();
  }
}

}  // namespace
}  // namespace quorv::discovery
