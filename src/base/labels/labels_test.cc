/*
 * Checks label sets from construction to text output, then their JSON and YAML forms. Expected
 * hashes are fixed numbers or come from hashing a hand-written byte string in one call, which ties
 * down both the hash and its input layout. Sharing and ownership are shown by comparing data
 * pointers or by overwriting the source buffer, since equal contents alone would not tell a shared
 * text from a copied one.
 */
#include "base/labels/labels.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>
#include <vector>

#include "base/labels/codec.h"

namespace quorv::labels {
namespace {

// Copies the names into strings, so the result outlives a temporary set passed as the argument.
std::vector<std::string> Names(const Labels& ls) {
  std::vector<std::string> out;
  for (const Label& l : ls) out.emplace_back(l.name);
  return out;
}

uint64_t OneShot(std::string_view s) { return XXH64(s.data(), s.size(), 0); }

TEST(LabelsTest, ConstructorsSortAndCopyTexts) {
  const Labels ls = Labels::FromStrings("b", "1", "a", "2");
  EXPECT_EQ(Names(ls), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ls.Get("a"), "2");
  // Byte order is unsigned: 0xFF sorts after every ASCII name, a prefix before its extensions.
  EXPECT_EQ(Names(Labels::FromStrings("\xff", "1", "ab", "2", "a", "3", "B", "4")),
            (std::vector<std::string>{"B", "a", "ab", "\xff"}));

  // The texts are the set's own: the caller's strings may go away.
  Labels owned;
  {
    std::string name = "job", value = "api";
    std::map<std::string, std::string> m{{"z", "last"}, {"instance", "x:1"}};
    owned = Labels::FromMap(m);
    const Labels pair = Labels::New({{name, value}});
    // If pair still pointed at these strings, it would now read the new letters and the lookup of
    // job would fail.
    name.assign("XXX");
    value.assign("YYY");
    EXPECT_EQ(pair.Get("job"), "api");
  }
  // The map is gone by now, so this comparison reads the texts that FromMap copied.
  EXPECT_EQ(owned, Labels::FromStrings("instance", "x:1", "z", "last"));

  // Duplicates stay, in their given order, for HasDuplicateLabelNames to find.
  const Labels dup = Labels::New({{"b", "1"}, {"a", "x"}, {"a", "y"}});
  // Sorted, the pairs are a=x, a=y, b=1. Get returns x only because the sort in New is stable.
  EXPECT_EQ(dup.Len(), 3u);
  EXPECT_EQ(dup.Get("a"), "x");
  EXPECT_EQ(dup.HasDuplicateLabelNames(), std::optional<std::string_view>("a"));
  EXPECT_EQ(ls.HasDuplicateLabelNames(), std::nullopt);
  EXPECT_TRUE(Labels::FromStrings().IsEmpty());
}

TEST(LabelsTest, CopiesShareTextsAndDeepCopiesDoNot) {
  const Labels a = Labels::FromStrings("job", "api", "env", "prod");
  const Labels b = a.Copy();
  EXPECT_EQ(a, b);
  // Equal addresses show that the copy shares the block; equal contents would pass for a deep copy
  // too.
  EXPECT_EQ(a[0].value.data(), b[0].value.data());

  std::string scratch = "value-in-scratch";
  Labels borrowed = Labels::Borrow({{"k", scratch}});
  const Labels deep = borrowed.DeepCopy();
  // Must run before scratch is overwritten. Both texts are 16 characters long, so the assignment
  // can reuse the same buffer, and a view left on it would show the new text.
  borrowed.OwnTexts();
  scratch.assign("overwritten-text");
  EXPECT_EQ(deep.Get("k"), "value-in-scratch");
  EXPECT_EQ(borrowed.Get("k"), "value-in-scratch");

  // Starts with more labels than a has, so CopyFrom must also drop the surplus pair.
  Labels target = Labels::FromStrings("x", "1", "y", "2", "z", "3");
  target.CopyFrom(a);
  EXPECT_EQ(target, a);
  EXPECT_EQ(target[0].name.data(), a[0].name.data());
}

TEST(LabelsTest, LookupTreatsEmptyAsAbsentAndScansUnsortedSets) {
  const Labels ls = Labels::FromStrings("job", "api", "empty", "");
  EXPECT_EQ(ls.Get("missing"), "");
  // Get gives the same answer for an empty value as for a missing name; Has tells the two apart.
  EXPECT_EQ(ls.Get("empty"), "");
  EXPECT_TRUE(ls.Has("empty"));
  EXPECT_FALSE(ls.Has("jobs"));
  // Between relabel rules a set is unsorted; lookups must not stop early.
  const Labels unsorted = Labels::Borrow({{"z", "1"}, {"a", "2"}});
  EXPECT_EQ(unsorted.Get("a"), "2");
  EXPECT_TRUE(unsorted.Has("a"));
  EXPECT_EQ(ls.Map(), (std::map<std::string, std::string>{{"empty", ""}, {"job", "api"}}));
}

TEST(LabelsTest, HashGoldenValues) {
  // Fixed numbers catch a change of seed, separator or order that would alter the hash of existing
  // sets.
  EXPECT_EQ(Labels::FromStrings("a", "b").Hash(), 0x608891b6a4fd3588u);
  EXPECT_EQ(Labels::FromStrings("a", "b").Hash(), OneShot("a\xff"
                                                          "b\xff"));
  // An empty set hashes zero bytes, so this is the seed-0 hash of empty input.
  EXPECT_EQ(Labels().Hash(), 0xef46db3751d8e999u);
  EXPECT_EQ(Labels::FromStrings("__name__", "up", "instance", "localhost:9100", "job", "node").Hash(),
            0x300490ebb73c8fbau);
}

TEST(LabelsTest, HashOfLongSetsStreamsTheSameInput) {
  // Label a takes 4 bytes and b takes the value length plus 3. At 500 the whole input is 511 bytes
  // and stays in the stack buffer; at 1018 the total reaches 1025 at b, just past the 1024-byte
  // buffer, so the digest takes over there. Both paths must agree with the one-shot hash.
  for (size_t value_len : {500u, 1018u, 1019u, 1020u, 3000u}) {
    const std::string big(value_len, 'v');
    const Labels ls = Labels::FromStrings("a", "1", "b", big, "c", "3");
    const std::string input = std::string(
                                  "a\xff"
                                  "1\xff"
                                  "b\xff") +
                              big +
                              "\xff"
                              "c\xff"
                              "3\xff";
    EXPECT_EQ(ls.Hash(), OneShot(input)) << value_len;
  }
}

TEST(LabelsTest, PartialHashesAndByteKeys) {
  const Labels ls = Labels::FromStrings("__name__", "up", "a", "1", "b", "2", "c", "3");
  std::string buf;
  // x names no label and must add nothing. __name__ sorts before a, because '_' is below the
  // lower-case letters, so the walk has to step over it first.
  const std::vector<std::string> ab{"a", "b", "x"};
  // The literals are split after \xff because a hex escape swallows following hex digits: "\xff1"
  // would be read as one escape.
  EXPECT_EQ(ls.HashForLabels(buf, ab), OneShot("a\xff"
                                               "1\xff"
                                               "b\xff"
                                               "2\xff"));
  // The buffer is reused: a second call with a stale buffer gives the same answer.
  EXPECT_EQ(ls.HashForLabels(buf, ab), OneShot("a\xff"
                                               "1\xff"
                                               "b\xff"
                                               "2\xff"));
  // An empty list still leaves __name__ out of the hash, while the byte key for the same list,
  // checked below, keeps it.
  EXPECT_EQ(ls.HashWithoutLabels(buf, std::span<const std::string>()), OneShot("a\xff"
                                                                               "1\xff"
                                                                               "b\xff"
                                                                               "2\xff"
                                                                               "c\xff"
                                                                               "3\xff"));
  const std::vector<std::string_view> only_b{"b"};
  EXPECT_EQ(ls.HashWithoutLabels(buf, only_b), OneShot("a\xff"
                                                       "1\xff"
                                                       "c\xff"
                                                       "3\xff"));

  // Unlike the hashing input, a byte key has no separator after the last value.
  EXPECT_EQ(Labels::FromStrings("a", "1", "b", "2").Bytes(buf),
            "\xfe"
            "a\xff"
            "1\xff"
            "b\xff"
            "2");
  EXPECT_EQ(ls.BytesWithLabels(buf, ab),
            "\xfe"
            "a\xff"
            "1\xff"
            "b\xff"
            "2");
  EXPECT_EQ(ls.BytesWithoutLabels(buf, std::span<const std::string>()),
            "\xfe"
            "__name__\xff"
            "up\xff"
            "a\xff"
            "1\xff"
            "b\xff"
            "2\xff"
            "c\xff"
            "3");
  // With a, b and x excluded, the separator before c must still appear, although the labels
  // between it and __name__ were skipped.
  EXPECT_EQ(ls.BytesWithoutLabels(buf, ab),
            "\xfe"
            "__name__\xff"
            "up\xff"
            "c\xff"
            "3");
  // Even an empty set yields the start byte, so its key is not an empty string.
  EXPECT_EQ(Labels().Bytes(buf), "\xfe");
}

TEST(LabelsTest, TextForms) {
  EXPECT_EQ(Labels().String(), "{}");
  const Labels ls = Labels::FromStrings("c", "d", "a", "b");
  EXPECT_EQ(ls.String(), R"({a="b", c="d"})");
  EXPECT_EQ(ls.StringNoSpace(), R"({a="b",c="d"})");
  EXPECT_EQ(Labels::FromStrings("path", "C:\\tmp \"x\"\n").String(), R"({path="C:\\tmp \"x\"\n"})");
  // Both names need quotes under the legacy rule, one for its leading digit, the other for its
  // dots and slash. '1' sorts before 'a', which puts 1st in front.
  EXPECT_EQ(Labels::FromStrings("app.kubernetes.io/name", "web", "1st", "x").String(),
            R"({"1st"="x", "app.kubernetes.io/name"="web"})");
  // The valid two-byte character is printed as it is, while the stray 0xFF byte comes out as the
  // four characters \xff.
  EXPECT_EQ(Labels::FromStrings("v", "caf\xc3\xa9\xff").String(), R"({v="café\xff"})");
}

TEST(LabelsTest, Validity) {
  struct Case {
    Labels ls;
    bool legacy, utf8;
  };
  // The schemes differ on names such as 1up as a metric or a dotted label name. Invalid UTF-8 in a
  // value, an empty label name and an empty metric name fail under both.
  const Case cases[] = {
      {Labels::FromStrings("__name__", "node_cpu:rate5m", "job", "x"), true, true},
      {Labels::FromStrings("__name__", "1up"), false, true},
      {Labels::FromStrings("app.kubernetes.io/name", "x"), false, true},
      {Labels::FromStrings("ok", "bad\xff"), false, false},
      {Labels::FromStrings("caf\xc3\xa9", "x"), false, true},
      {Labels::New({{"", "x"}}), false, false},
      {Labels::FromStrings("__name__", ""), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ls.IsValid(NameValidationScheme::kLegacy), c.legacy) << c.ls.String();
    EXPECT_EQ(c.ls.IsValid(NameValidationScheme::kUTF8), c.utf8) << c.ls.String();
  }
  const Labels ls = Labels::FromStrings("a", "1", "b", "2", "c", "3");
  int seen = 0;
  Result<void> r = ls.Validate([&seen](const Label& l) -> Result<void> {
    ++seen;
    if (l.name == "b") return Fail(errors::New("b is bad"));
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "b is bad");
  // The check ran for a and b; the failure at b ends the walk before c.
  EXPECT_EQ(seen, 2);
}

TEST(LabelsTest, SubsetsAndRemovalsLeaveTheReceiverAlone) {
  const Labels ls = Labels::FromStrings("__name__", "up", "a", "1", "b", "", "c", "3");
  const std::vector<std::string> ac{"a", "c"};
  EXPECT_EQ(ls.MatchLabels(true, ac), Labels::FromStrings("a", "1", "c", "3"));
  // Besides a and c, __name__ is left out without being listed; b stays because an empty value
  // does not matter here.
  EXPECT_EQ(ls.MatchLabels(false, ac), Labels::FromStrings("b", ""));
  EXPECT_EQ(ls.MatchLabels(false, std::span<const std::string>()), Labels::FromStrings("a", "1", "b", "", "c", "3"));
  EXPECT_TRUE(ls.MatchLabels(true, std::span<const std::string>()).IsEmpty());

  EXPECT_EQ(ls.WithoutEmpty(), Labels::FromStrings("__name__", "up", "a", "1", "c", "3"));
  const Labels full = Labels::FromStrings("a", "1");
  // With nothing to remove, the result still points at the same texts.
  EXPECT_EQ(full.WithoutEmpty()[0].name.data(), full[0].name.data());

  const Labels front = Labels::FromStrings("__name__", "up", "job", "x");
  EXPECT_EQ(front.DropMetricName(), Labels::FromStrings("job", "x"));
  // __address__ sorts before __name__, so the label to remove is not the first one and the walk
  // must go on past a name that does not match.
  const Labels later = Labels::FromStrings("__address__", "h:1", "__name__", "up", "job", "x");
  EXPECT_EQ(later.DropMetricName(), Labels::FromStrings("__address__", "h:1", "job", "x"));
  EXPECT_TRUE(later.Has("__name__"));
  auto dunder = [](std::string_view n) { return n.starts_with("__"); };
  const Labels reserved = Labels::FromStrings("__a", "1", "__b", "2", "_c", "3", "d", "4");
  // Tests the index shift after an erase: __b is at 1 in the receiver, but with 3 of 4 labels left
  // in the result it is erased at 1 - (4 - 3) = 0.
  EXPECT_EQ(reserved.DropReserved(dunder), Labels::FromStrings("_c", "3", "d", "4"));
  EXPECT_EQ(reserved.Len(), 4u);
  // The walk stops at the first lower-case name: it relies on the order.
  const Labels unsorted = Labels::Borrow({{"__a", "1"}, {"d", "4"}, {"__z", "5"}});
  EXPECT_EQ(unsorted.DropReserved(dunder), Labels::Borrow({{"d", "4"}, {"__z", "5"}}));
  // An empty name, which no producer makes, is looked at and kept.
  EXPECT_EQ(Labels::New({{"", "x"}, {"__name__", "y"}}).DropMetricName(), Labels::New({{"", "x"}}));
}

TEST(LabelsTest, SizeInterningAndRelease) {
  Labels ls = Labels::FromStrings("ab", "cde", "f", "");
  EXPECT_EQ(ls.ByteSize(), 5u + 32 + 1 + 32);
  std::vector<std::string> pool;
  // The views point into the pool's strings, and growing the vector would move short texts stored
  // inside them. Four texts are interned, so room for 8 rules that out.
  pool.reserve(8);
  ls.InternStrings([&pool](std::string_view s) -> std::string_view { return pool.emplace_back(std::string(s) + "!"); });
  EXPECT_EQ(ls.Get("ab!"), "cde!");
  std::vector<std::string> released;
  ls.ReleaseStrings([&released](std::string_view s) { released.emplace_back(s); });
  // Release visits name then value for each label, and the empty value, interned as "!", is not
  // skipped.
  EXPECT_EQ(released, (std::vector<std::string>{"ab!", "cde!", "f!", "!"}));
}

TEST(LabelsCodecTest, JSONForms) {
  const Labels ls = Labels::FromStrings("z", "<a&b>", "a", "line\n\"q\"\x01", "u", "\xe2\x80\xa8\xff");
  EXPECT_EQ(MarshalJSON(ls), R"({"a":"line\n\"q\"\u0001","u":"\u2028\ufffd","z":"\u003ca\u0026b\u003e"})");
  EXPECT_EQ(MarshalJSON(Labels()), "{}");

  Result<Labels> back = UnmarshalJSON(R"({"b":"2","a":"1"})");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, Labels::FromStrings("a", "1", "b", "2"));
  Result<Labels> round = UnmarshalJSON(MarshalJSON(Labels::FromStrings("k", "<v>")));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->Get("k"), "<v>");
  // Refused inputs: a value that is not a string, a top level that is not an object, and a text
  // cut short.
  for (std::string_view bad : {R"({"a":1})", R"(["a"])", R"({"a":)"}) {
    EXPECT_FALSE(UnmarshalJSON(bad)) << bad;
  }
}

TEST(LabelsCodecTest, YAMLForms) {
  const Labels ls = Labels::FromStrings("job", "api", "env", "prod");
  Result<Labels> back = UnmarshalYAML(MarshalYAML(ls));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, ls);
  // The unquoted 1 is taken as the text "1", and the keys are sorted on the way in.
  Result<Labels> parsed = UnmarshalYAML(YAML::Load("{z: 1, a: x}"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, Labels::FromStrings("a", "x", "z", "1"));
  EXPECT_FALSE(UnmarshalYAML(YAML::Load("[a, b]")));
  EXPECT_FALSE(UnmarshalYAML(YAML::Load("{a: [1]}")));
  // A null node counts as an empty set, not as an error.
  EXPECT_TRUE(UnmarshalYAML(YAML::Node())->IsEmpty());
}

}  // namespace
}  // namespace quorv::labels
