/*
 * Runs small YAML texts through ParseYAMLStrict and DecodeStrict into a Probe record, then
 * compares the members or the exact error text. Most decoding tests go through two helpers, one
 * giving the Result and one giving only its message. The later tests turn to the parser's own key
 * and syntax checks, to WriteYAML on node trees, and to ToYAML and ToJSON on records. Messages are
 * matched word for word, so a change of wording, line numbering or type naming in the decoder
 * shows up here.
 */
#include "core/config/decoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "core/config/backend_config.h"
#include "core/config/writer.h"
#include "core/config/yaml_tree.h"

namespace quorv::config::dectest {

// The smallest nested record, used plain, as an optional and as a vector element. Expected
// messages spell it dectest.Inner.
struct Inner {
  std::string name;
  int64_t count = 0;
};

// The decoder calls Describe unqualified from a template, so this overload has to live in the
// record's own namespace, where argument-dependent lookup finds it.
template <class V>
void Describe(V& v, Inner& c) {
  v("name", c.name);
  v("count", c.count);
}

// Has a member for each kind of value the decoder branches on, except RawYAML. A new branch in
// StrictDecoder::Value needs a member here and a matching entry in Describe before a test can
// reach it.
struct Probe {
  std::string text;
  Secret secret;
  bool flag = false;
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  // Kept beside the fixed-width members because the messages differ: a bad value here is reported
  // as int, while i64 reports int64.
  GoInt go_int = 0;
  GoUint go_uint = 0;
  std::vector<GoInt> go_ints;
  double f64 = 0;
  Duration duration{0};
  std::optional<bool> maybe;
  std::optional<Duration> maybe_duration;
  std::optional<Inner> maybe_inner;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::vector<Inner> inners;
  nlohmann::json any;
  CompressionFormat format;
  ConnectionPoolLoadBalancing balancing;
  Inner inner;
};

// These strings are the keys the test documents must use. Several differ from the member names,
// such as "int" for go_int and "maybeDuration" for maybe_duration.
template <class V>
void Describe(V& v, Probe& c) {
  v("text", c.text);
  v("secret", c.secret);
  v("flag", c.flag);
  v("i64", c.i64);
  v("i32", c.i32);
  v("u64", c.u64);
  v("u32", c.u32);
  v("int", c.go_int);
  v("uint", c.go_uint);
  v("ints", c.go_ints);
  v("f64", c.f64);
  v("duration", c.duration);
  v("maybe", c.maybe);
  v("maybeDuration", c.maybe_duration);
  v("maybeInner", c.maybe_inner);
  v("list", c.list);
  v("map", c.map);
  v("inners", c.inners);
  v("any", c.any);
  v("format", c.format);
  v("balancing", c.balancing);
  v("inner", c.inner);
}

// Syntax errors and repeated keys fail in the parse step, before out is touched. out is not
// cleared first, so values preset by a test survive unless the document names their key.
Result<void> Decode(std::string_view text, Probe& out) {
  auto tree = ParseYAMLStrict(text);
  if (!tree) return Fail(tree.error());
  return DecodeStrict(*tree, out);
}

// A decode that succeeds yields a marker text, so a missing failure appears as a plain mismatch
// instead of a read of an absent error.
std::string DecodeError(std::string_view text) {
  Probe p;
  auto r = Decode(text, p);
  return r ? std::string("<no error>") : r.error().Message();
}

TEST(StrictDecoder, UnknownKeysNameTheKeyTheLineAndTheType) {
  EXPECT_EQ(DecodeError("text: a\ntxet: b\n"),
            "yaml: unmarshal errors:\n  line 2: field txet not found in type dectest.Probe");
  EXPECT_EQ(DecodeError("inner:\n  name: a\n  nmae: b\ni65: 1\n"),
            "yaml: unmarshal errors:\n"
            "  line 3: field nmae not found in type dectest.Inner\n"
            "  line 4: field i65 not found in type dectest.Probe");
}

TEST(StrictDecoder, WrongShapes) {
  struct Case {
    std::string yaml;
    std::string error;  // the line after "yaml: unmarshal errors:\n  "
  };
  const Case cases[] = {
      {"text: {a: 1}", "line 1: cannot unmarshal !!map into string"},
      {"text: [a]", "line 1: cannot unmarshal !!seq into string"},
      {"secret: [a]", "line 1: cannot unmarshal !!seq into config.Secret"},
      {"flag: maybe", "line 1: cannot unmarshal !!str `maybe` into bool"},
      {"flag: \"true\"", "line 1: cannot unmarshal !!str `true` into bool"},
      {"flag: 1", "line 1: cannot unmarshal !!int `1` into bool"},
      {"i64: 12abc", "line 1: cannot unmarshal !!str `12abc` into int64"},
      {"i64: \"5\"", "line 1: cannot unmarshal !!str `5` into int64"},
      {"i64: 1.5", "line 1: cannot unmarshal !!float `1.5` into int64"},
      {"i64: 9223372036854775808", "line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"i64: abcdefghijkl", "line 1: cannot unmarshal !!str `abcdefg...` into int64"},
      {"i32: 4294967296", "line 1: cannot unmarshal !!int `4294967296` into int32"},
      {"u64: -1", "line 1: cannot unmarshal !!int `-1` into uint64"},
      {"u32: 4294967296", "line 1: cannot unmarshal !!int `4294967296` into uint32"},
      // Members declared as Go's own int and uint say so.
      {"int: 80x", "line 1: cannot unmarshal !!str `80x` into int"},
      {"int: 9223372036854775808", "line 1: cannot unmarshal !!int `9223372...` into int"},
      {"uint: -1", "line 1: cannot unmarshal !!int `-1` into uint"},
      {"ints: [1, x]", "line 1: cannot unmarshal !!str `x` into int"},
      {"ints: 1", "line 1: cannot unmarshal !!int `1` into []int"},
      {"f64: fast", "line 1: cannot unmarshal !!str `fast` into float64"},
      {"duration: 1x", "line 1: cannot unmarshal !!str `1x` into time.Duration"},
      {"duration: true", "line 1: cannot unmarshal !!bool `true` into time.Duration"},
      {"duration: 1.5", "line 1: cannot unmarshal !!float `1.5` into time.Duration"},
      {"maybeDuration: soon", "line 1: cannot unmarshal !!str `soon` into time.Duration"},
      {"list: a", "line 1: cannot unmarshal !!str `a` into []string"},
      {"list: {a: b}", "line 1: cannot unmarshal !!map into []string"},
      {"map: [a]", "line 1: cannot unmarshal !!seq into map[string]string"},
      {"inners: [1]", "line 1: cannot unmarshal !!int `1` into dectest.Inner"},
      {"inner: x", "line 1: cannot unmarshal !!str `x` into dectest.Inner"},
      {"maybeInner: [x]", "line 1: cannot unmarshal !!seq into dectest.Inner"},
      {"format: [zstd]", "line 1: cannot unmarshal !!seq into string"},
      {"text: !custom value\ni64: !custom 5", "line 2: cannot unmarshal !custom `5` into int64"},
  };
  for (const auto& c : cases) {
    // The whole message is compared, so each case also proves that exactly one error was
    // collected.
    EXPECT_EQ(DecodeError(c.yaml), "yaml: unmarshal errors:\n  " + c.error) << c.yaml;
  }
}

TEST(StrictDecoder, CollectsEveryTypeErrorInDocumentOrder) {
  // Describe declares flag before i64, so the expected order can only come from the document. Each
  // bad entry leaves the decoder free to go on to the next.
  EXPECT_EQ(DecodeError("i64: x\nflag: y2\nnope: 1\n"),
            "yaml: unmarshal errors:\n"
            "  line 1: cannot unmarshal !!str `x` into int64\n"
            "  line 2: cannot unmarshal !!str `y2` into bool\n"
            "  line 3: field nope not found in type dectest.Probe");
}

TEST(StrictDecoder, EnumerationFailureEndsDecodingWithItsOwnMessage) {
  // The type error already collected for i64 is dropped, because Decode looks at fatal_ before
  // errors_. The bad balancing word is not reported either, since the record loop stops once
  // fatal_ is set.
  EXPECT_EQ(DecodeError("i64: x\nformat: ZSTD\nbalancing: random\n"),
            "invalid compression format: ZSTD, must be one of: [zstd snappy]");
  EXPECT_EQ(DecodeError("balancing: random"),
            "invalid connection pool load balancing: \"random\", must be one of: [round_robin least_in_flight]");
}

TEST(StrictDecoder, ExplicitTagThatCannotHoldItsText) {
  // A tag that contradicts its text is fatal like a bad enumeration word, so the message lacks the
  // "unmarshal errors" heading and the line number.
  EXPECT_EQ(DecodeError("i64: !!int abc"), "yaml: cannot decode !!str `abc` as a !!int");
  Probe p;
  ASSERT_TRUE(Decode("text: !!str 5\nf64: !!float 3", p));
  EXPECT_EQ(p.text, "5");
  EXPECT_EQ(p.f64, 3);
}

TEST(StrictDecoder, IntegersAsYamlV2ReadsThem) {
  struct Case {
    std::string text;
    int64_t want;
  };
  // A leading zero means octal, so 017 gives 15, but 08 is no octal number and gives 8. 1e3
  // resolves to a float and is accepted because it has no fraction.
  const Case cases[] = {{"42", 42},    {"+5", 5},   {"-17", -17}, {"0x1F", 31},  {"-0x10", -16},
                        {"0o17", 15},  {"017", 15}, {"0b101", 5}, {"-0b11", -3}, {"1_000", 1000},
                        {"1e3", 1000}, {"08", 8},   {"~", 0},     {"", 0}};
  for (const auto& c : cases) {
    Probe p;
    // Starting from 99 proves that the two null forms, ~ and an empty value, write 0 instead of
    // leaving the member alone.
    p.i64 = 99;
    auto r = Decode("i64: " + c.text, p);
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(p.i64, c.want) << c.text;
  }
  // The outermost values that still fit: 2^64-1 for the unsigned members and -2^63 for the signed
  // one. WrongShapes holds the neighbour that does not fit, 2^63 for int.
  Probe big;
  ASSERT_TRUE(Decode("u64: 18446744073709551615\nint: -9223372036854775808\nuint: 18446744073709551615", big));
  EXPECT_EQ(big.u64, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(big.go_int, std::numeric_limits<GoInt>::min());
  EXPECT_EQ(big.go_uint, std::numeric_limits<GoUint>::max());
}

TEST(StrictDecoder, BooleansInTheirYaml11Forms) {
  for (std::string word : {"true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON", "y", "Y"}) {
    Probe p;
    ASSERT_TRUE(Decode("flag: " + word, p)) << word;
    EXPECT_TRUE(p.flag) << word;
  }
  for (std::string word : {"false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF", "n", "N"}) {
    Probe p;
    // Preset to the opposite value, since a fresh Probe is already false and would pass without
    // any decoding.
    p.flag = true;
    ASSERT_TRUE(Decode("flag: " + word, p)) << word;
    EXPECT_FALSE(p.flag) << word;
  }
  // Only the listed spellings count as booleans; other mixed case resolves to a string and is
  // refused.
  EXPECT_EQ(DecodeError("flag: tRUE"), "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `tRUE` into bool");
}

TEST(StrictDecoder, StringsKeepTheirText) {
  // A string member takes any scalar as written, whatever it would resolve to.
  Probe p;
  // Even words with another meaning stay text: yes and on do not become booleans, 1.50 keeps its
  // last zero, and the quoted '~' is not null.
  ASSERT_TRUE(Decode("text: 0x10\nlist: [yes, 1.50, ~x, '~']\nmap: {on: off}", p));
  EXPECT_EQ(p.text, "0x10");
  EXPECT_EQ(p.list, (std::vector<std::string>{"yes", "1.50", "~x", "~"}));
  EXPECT_EQ(p.map, (std::map<std::string, std::string>{{"on", "off"}}));
}

TEST(StrictDecoder, FloatsAndDurations) {
  Probe p;
  // A duration without a unit counts nanoseconds, so 5000000000 is 5 seconds.
  ASSERT_TRUE(Decode("f64: .5\nduration: 1m30s\nmaybeDuration: 5000000000", p));
  EXPECT_EQ(p.f64, 0.5);
  EXPECT_EQ(p.duration, std::chrono::seconds(90));
  EXPECT_EQ(p.maybe_duration, std::chrono::seconds(5));
  // 7 resolves to an integer and is converted to a double. p is reused, so each value overwrites
  // the one before.
  for (auto [text, want] :
       {std::pair{"-.inf", -std::numeric_limits<double>::infinity()}, {"1e-3", 0.001}, {"7", 7.0}, {"-2.5", -2.5}}) {
    ASSERT_TRUE(Decode(std::string("f64: ") + text, p)) << text;
    EXPECT_EQ(p.f64, want) << text;
  }
  ASSERT_TRUE(Decode("f64: .NaN", p));
  // NaN compares unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(p.f64));
}

TEST(StrictDecoder, OptionalKeepsAbsentApartFromZero) {
  Probe absent;
  ASSERT_TRUE(Decode("text: a", absent));
  EXPECT_FALSE(absent.maybe.has_value());
  EXPECT_FALSE(absent.maybe_inner.has_value());

  Probe zero;
  // Any value that is not null creates the optional, even an empty map, which leaves the Inner
  // inside at its defaults.
  ASSERT_TRUE(Decode("maybe: false\nmaybeDuration: 0\nmaybeInner: {}", zero));
  EXPECT_EQ(zero.maybe, false);
  EXPECT_EQ(zero.maybe_duration, Duration(0));
  ASSERT_TRUE(zero.maybe_inner.has_value());

  Probe null;
  null.maybe = true;
  // A key with nothing after it is null just like ~, so both optionals end up absent.
  ASSERT_TRUE(Decode("maybe: ~\nmaybeInner:", null));
  EXPECT_FALSE(null.maybe.has_value());
  EXPECT_FALSE(null.maybe_inner.has_value());
}

TEST(StrictDecoder, NullResetsAndAbsentKeysAreUntouched) {
  Probe p;
  p.text = "kept";
  p.inner.name = "reset";
  p.list = {"reset"};
  // inner is replaced by a fresh record and list is cleared, while text keeps its preset value
  // because its key does not occur.
  ASSERT_TRUE(Decode("inner: null\nlist:\n", p));
  EXPECT_EQ(p.text, "kept");
  EXPECT_EQ(p.inner.name, "");
  EXPECT_TRUE(p.list.empty());
}

TEST(StrictDecoder, AnyValueAsJSON) {
  Probe p;
  // The quoted '1' stays a JSON string while the plain 1 becomes a number.
  ASSERT_TRUE(Decode("any: {a: 1, b: [x, true, 2.5], c: ~, d: '1'}", p));
  EXPECT_EQ(p.any, nlohmann::json::parse(R"({"a":1,"b":["x",true,2.5],"c":null,"d":"1"})"));
}

TEST(StrictDecoder, RepeatedAndMergedKeys) {
  // The repeats are found by the parser, before any record type is known. Each is reported at its
  // later occurrence, and one does not hide the next.
  auto dup = ParseYAMLStrict("a: 1\nb:\n  c: 1\n  c: 2\na: 3\n");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().Message(),
            "yaml: unmarshal errors:\n"
            "  line 4: key \"c\" already set in map\n"
            "  line 5: key \"a\" already set in map");
  // Keys are compared once decoded.
  auto same = ParseYAMLStrict("1: a\n0x1: b\n");
  ASSERT_FALSE(same);
  // 0x1 reads as the number 1, and the message prints that value, not the text of the key.
  EXPECT_EQ(same.error().Message(), "yaml: unmarshal errors:\n  line 2: key 1 already set in map");
  EXPECT_TRUE(ParseYAMLStrict("'1': a\n1: b\n"));  // a string and a number are different keys
  // Keys brought in by a merge may be overridden.
  auto merged = ParseYAMLStrict("base: &b {name: x, count: 1}\ninner:\n  <<: *b\n  count: 2\n");
  ASSERT_TRUE(merged) << merged.error().Message();
  // name comes from the merged base, and count: 2 written in inner wins over the base's count: 1.
  auto text = WriteYAML((*merged)["inner"]);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "name: x\ncount: 2\n");
}

TEST(StrictDecoder, SyntaxErrorsNameTheLine) {
  auto bad = ParseYAMLStrict("a: 1\nb: c: d\n");
  ASSERT_FALSE(bad);
  // Column 5 is the second colon of "b: c: d". The words after the position are yaml-cpp's own, so
  // a library change could alter them.
  EXPECT_EQ(bad.error().Message(), "yaml: line 2, column 5: illegal map value");
}

TEST(WriteYAML, KeepsWhatEachScalarReadsAs) {
  auto tree = ParseYAMLStrict(
      "a: \"5\"\n"      // quoted number: must stay a string
      "b: '${PORT}'\n"  // a quoted reference is written plain, so that it expands into any type
      "c: yes\n"        // plain scalars are written as they were
      "d: 'x: y'\n"     // needs quotes to stay one scalar
      "e: \"line1\\nline2\"\n"
      "f: ''\n"
      "g: ~\n"
      "h: [1, 'two', {k: v}]\n"
      "i: {}\n"
      "j: |\n  literal\n  text\n"
      "'k k': '#hash'\n"
      "l: [[a, b], []]\n"
      "'<<': not a merge\n"
      "m: !!int 0x10\n"
      "n: !custom x\n");
  ASSERT_TRUE(tree) << tree.error().Message();
  auto text = WriteYAML(*tree);
  ASSERT_TRUE(text);
  // Quotes remain only where plain text would read differently: "5" would turn into a number and
  // "<<" into a merge key, while 'two' loses its quotes. Literal blocks become one double-quoted
  // line, and explicit tags are written in full.
  EXPECT_EQ(*text,
            "a: \"5\"\n"
            "b: ${PORT}\n"
            "c: yes\n"
            "d: \"x: y\"\n"
            "e: \"line1\\nline2\"\n"
            "f: \"\"\n"
            "g: null\n"
            "h:\n- 1\n- two\n- k: v\n"
            "i: {}\n"
            "j: \"literal\\ntext\\n\"\n"
            "k k: \"#hash\"\n"
            "l:\n- - a\n  - b\n- []\n"
            "\"<<\": not a merge\n"
            "m: !<tag:yaml.org,2002:int> \"0x10\"\n"
            "n: !<!custom> \"x\"\n");
  // Writing is stable: the written text reads back to the same text.
  auto again = ParseYAMLStrict(*text);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*WriteYAML(*again), *text);
  // Text alone could match by accident of formatting, so the tags are also checked on the tree
  // that was read back.
  EXPECT_EQ((*again)["m"].Tag(), "tag:yaml.org,2002:int");
  EXPECT_EQ((*again)["n"].Tag(), "!custom");
}

TEST(WriteYAML, RefusesAliasBombs) {
  // a holds ten scalars and each of the ten keys b to k holds ten aliases of the one before, so k
  // alone would expand to 10^11 scalars from eleven short lines.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c, ++prev) {
    bomb += fmt::format("{}: &{} [*{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}, *{p}]\n", c, c,
                        fmt::arg("p", prev));
  }
  auto tree = ParseYAMLStrict(bomb);
  if (!tree) return;  // refused while checking keys: fine too
  auto text = WriteYAML(*tree);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().Message(), "yaml: document too large or too deep after expanding aliases");
}

TEST(Writer, PrintsWordsDurationsAndHidesSecrets) {
  Probe p;
  p.text = "x";
  p.secret = Secret("hunter2");
  p.duration = std::chrono::seconds(90);
  p.format = CompressionFormat{CompressionFormat::kSnappy};
  p.maybe = false;
  p.inners = {Inner{"a", 1}};
  auto yaml = ToYAML(p);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("secret: <secret>\n"), std::string::npos) << *yaml;
  EXPECT_EQ(yaml->find("hunter2"), std::string::npos);
  EXPECT_NE(yaml->find("duration: 1m30s\n"), std::string::npos);
  EXPECT_NE(yaml->find("format: snappy\n"), std::string::npos);
  // Never set above: an enumeration left at its default is still written, unlike an absent
  // optional.
  EXPECT_NE(yaml->find("balancing: round_robin\n"), std::string::npos);
  EXPECT_NE(yaml->find("maybe: false\n"), std::string::npos);
  EXPECT_EQ(yaml->find("maybeDuration"), std::string::npos);  // absent optionals are left out
  EXPECT_NE(yaml->find("inners:\n- name: a\n  count: 1\n"), std::string::npos);

  auto json = ToJSON(p);
  EXPECT_EQ(json["secret"], "<secret>");
  // JSON carries the duration as a count of nanoseconds, 90 seconds here, where YAML carries the
  // text 1m30s.
  EXPECT_EQ(json["duration"], 90'000'000'000);
  // An unset secret is written as empty text, so output still tells a set secret from an unset
  // one.
  EXPECT_EQ(ToJSON(Probe{})["secret"], "");
  EXPECT_EQ(fmt::format("{}", p.secret), "<secret>");

  // What is written reads back to the same record, secrets aside.
  Probe back;
  // back.secret now holds the literal text <secret>, as the mask decodes like any other string, so
  // it is left out of the comparison.
  ASSERT_TRUE(Decode(*yaml, back));
  EXPECT_EQ(back.duration, p.duration);
  EXPECT_EQ(back.format, p.format);
  EXPECT_EQ(back.maybe, p.maybe);
  EXPECT_EQ(back.inners.size(), 1u);
}

}  // namespace quorv::config::dectest
