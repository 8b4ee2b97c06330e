/*
 * Pins the packed byte layout, then checks copies, hashing, views, early stops and truncated
 * input, and last the label name sanitiser. The layout cases compare exact bytes, so a change to
 * the format fails here even if packing and unpacking still agree with each other.
 */
#include "base/labels/compact.h"

#include <absl/container/flat_hash_set.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/labels/sanitize.h"

namespace quorv::labels {
namespace {

std::vector<std::pair<std::string, std::string>> Decode(const CompactLabels& c) {
  std::vector<std::pair<std::string, std::string>> out;
  c.Range([&out](std::string_view n, std::string_view v) {
    out.emplace_back(n, v);
    return true;
  });
  return out;
}

TEST(CompactLabelsTest, Layout) {
  struct Case {
    Labels ls;
    std::string packed;
  };
  // Lengths on both sides of the one-byte limit: 127 is the single byte 7F, 128 becomes 80 01 and
  // 200 becomes C8 01.
  const std::string v127(127, 'v'), v128(128, 'w'), v200(200, 'x'), n127(127, 'n');
  // The literals are split after the hex escapes because a following a or b would be read as
  // another hex digit.
  const Case cases[] = {
      {Labels(), ""},
      {Labels::FromStrings("a", "x"),
       "\x01\x01"
       "ax"},
      {Labels::FromStrings("bb", "22", "a", "1"),
       "\x01\x01"
       "a1"
       "\x02\x02"
       "bb22"},
      {Labels::FromStrings(n127, v127), "\x7f\x7f" + n127 + v127},
      {Labels::FromStrings("a", v128), std::string("\x01\x80\x01") + "a" + v128},
      {Labels::FromStrings("a", v200), std::string("\x01\xc8\x01") + "a" + v200},
  };
  for (const Case& c : cases) {
    const CompactLabels packed = CompactLabels::FromLabels(c.ls);
    EXPECT_EQ(packed.Bytes(), c.packed) << c.ls.String();
    EXPECT_EQ(packed.ToLabels(), c.ls);
    // The existing text has to survive, and the returned count must leave it out.
    std::string appended = "prefix";
    EXPECT_EQ(AppendCompact(appended, c.ls), c.packed.size());
    EXPECT_EQ(appended, "prefix" + c.packed);
  }
  EXPECT_TRUE(CompactLabels::FromLabels(Labels()).IsEmpty());
  EXPECT_EQ(CompactLabels().AllocatedBytes(), 0u);
}

TEST(CompactLabelsTest, RoundTripsAndKeys) {
  const Labels ls = Labels::FromStrings("__name__", "node_cpu_seconds_total", "cpu", "0", "mode", "idle", "long",
                                        std::string(300, 'z'), "utf", "caf\xc3\xa9");
  CompactLabelBuilder b;
  b.Build(ls);
  const CompactLabels kept = b.AsCompact();
  EXPECT_EQ(kept.ToLabels(), ls);
  const CompactLabels copy = kept;  // NOLINT: the copy is the point
  EXPECT_EQ(copy, kept);
  // Different addresses prove that the copy has its own block.
  EXPECT_NE(copy.Bytes().data(), kept.Bytes().data());
  EXPECT_EQ(kept.Clone(), kept);

  absl::flat_hash_set<CompactLabels> set;
  set.insert(kept);
  set.insert(CompactLabels::FromLabels(Labels::FromStrings("a", "1")));
  EXPECT_TRUE(set.contains(CompactLabels::FromLabels(ls)));
  EXPECT_EQ(set.size(), 2u);

  // The unsafe view follows the builder; the copy does not.
  const CompactLabelsView view = b.AsCompactUnsafe();
  EXPECT_EQ(view.Bytes(), kept.Bytes());
  b.Build(Labels::FromStrings("other", "set"));
  // Build ended the earlier view's validity, so a new one is taken here.
  EXPECT_EQ(b.AsCompactUnsafe().ToLabels(), Labels::FromStrings("other", "set"));
  EXPECT_EQ(kept.ToLabels(), ls);
  EXPECT_EQ(Decode(kept).size(), 5u);
}

TEST(CompactLabelsTest, RangeStopsEarlyAndNeverReadsPastTheEnd) {
  const CompactLabels c = CompactLabels::FromLabels(Labels::FromStrings("a", "1", "b", "2", "c", "3"));
  std::vector<std::string> seen;
  c.Range([&seen](std::string_view n, std::string_view) {
    seen.emplace_back(n);
    // False is returned after b was recorded, so b is the last name seen and c is not visited.
    return n != "b";
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

  // Texts cut anywhere decode the whole labels before the cut and stop.
  const std::string full = std::string(
                               "\x01\x01"
                               "a1") +
                           "\x01\x80\x01" + "b" + std::string(128, 'v');
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    const std::string truncated = full.substr(0, cut);  // a copy of exactly cut bytes: asan sees any overread
    size_t n = 0;
    CompactLabelsView(truncated).Range([&n](std::string_view, std::string_view) { return ++n, true; });
    // The first label fills bytes 0 to 3 and the second needs all 136 bytes. At cut 135 its value
    // claims 128 bytes with 127 left, so only the first label counts.
    EXPECT_EQ(n, cut < 4 ? 0u : (cut == full.size() ? 2u : 1u)) << cut;
  }
  // Twelve continuation bytes never finish a length; the reader gives up after ten, and the
  // callback must not run.
  const std::string runaway(12, '\x80');
  CompactLabelsView(runaway).Range([](std::string_view, std::string_view) -> bool {
    ADD_FAILURE();
    return true;
  });
}

TEST(SanitizeLabelNameTest, ReplacesEachCharacterWithOneUnderscore) {
  EXPECT_EQ(SanitizeLabelName("app.kubernetes.io/name"), "app_kubernetes_io_name");
  // The two bytes of the accented letter give one underscore and the hyphen gives the other.
  EXPECT_EQ(SanitizeLabelName("caf\xc3\xa9-x"), "caf__x");
  EXPECT_EQ(SanitizeLabelName("\xe2\x82\xac"), "_");
  EXPECT_EQ(SanitizeLabelName("a\xff"
                              "b"),
            "a_b");
  EXPECT_EQ(SanitizeLabelName("Ok_09"), "Ok_09");
  EXPECT_EQ(SanitizeLabelName(""), "");
}

}  // namespace
}  // namespace quorv::labels
