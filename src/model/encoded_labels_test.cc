#include "model/encoded_labels.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::model {
namespace {

// Lengths on both sides of the one-byte varint limit, for the name, the value and the message as a whole: the
// decoder reads short messages at fixed places and must fall back exactly where a length takes two bytes.
TEST(EncodedLabelsTest, MessagesDecodeToTheirPair) {
  struct Case {
    size_t name, value;
  } cases[] = {{1, 0},   {8, 1},     {127, 0},   {128, 0},   {1, 127},    {1, 128},
               {60, 60}, {100, 100}, {127, 127}, {128, 128}, {300, 20000}};
  for (const Case& c : cases) {
    const std::string name(c.name, 'n'), value(c.value, 'v');
    std::string m = "prefix";  // appends, never overwrites
    AppendLabelMessage(m, name, value);
    ASSERT_EQ(m.substr(0, 6), "prefix");
    const std::string_view message = std::string_view(m).substr(6);
    const EncodedLabel l = DecodeLabelMessage(message);
    EXPECT_EQ(l.name, name) << c.name << "/" << c.value;
    EXPECT_EQ(l.value, value) << c.name << "/" << c.value;
    EXPECT_EQ(l.message, message);
    EXPECT_EQ(message[0], '\x0A');
  }
}

TEST(EncodedLabelsTest, WalkGetAndCopy) {
  std::vector<std::string> messages(4);
  AppendLabelMessage(messages[0], "__name__", "up");
  AppendLabelMessage(messages[1], "job", "x");
  AppendLabelMessage(messages[2], "zone", std::string(200, 'z'));
  AppendLabelMessage(messages[3], "unused", "u");
  const std::vector<std::string_view> table(messages.begin(), messages.end());
  const std::vector<uint32_t> ids = {0, 2, 1};  // the cache's order, not the table's
  const EncodedLabels ls(ids, table.data(), false);

  std::vector<std::string> walked;
  for (const EncodedLabel l : ls) walked.push_back(std::string(l.name) + "=" + std::string(l.value).substr(0, 3));
  EXPECT_EQ(walked, (std::vector<std::string>{"__name__=up", "zone=zzz", "job=x"}));
  EXPECT_EQ(ls.Len(), 3u);
  EXPECT_EQ(ls.Get("job"), "x");
  EXPECT_EQ(ls.Get("zone").size(), 200u);
  EXPECT_EQ(ls.Get("unused"), "");

  labels::Labels out = labels::Labels::FromStrings("stale", "pair");
  ls.ToLabels(out);
  EXPECT_EQ(out.Len(), 3u);
  EXPECT_EQ(out.Get("__name__"), "up");
  EXPECT_EQ(out.Get("stale"), "");

  const EncodedLabels empty;
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.Get("job"), "");
}

}  // namespace
}  // namespace quorv::model
