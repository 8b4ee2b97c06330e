/*
 * Checks the sanitizers at two levels: the free functions on their own, then each Sanitizer
 * implementation through the common interface. Most tests are tables whose rows are copied into a
 * fresh mutable string, since the calls edit their input. Besides the resulting text, the tests
 * pin down where the returned views point, what is left in the buffer behind them and which error
 * is reported. A last test covers the one result that does not view the input.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/sanitize/open_metrics.h"
#include "base/sanitize/sanitize_dogstatsd.h"
#include "base/sanitize/sanitize_prometheus.h"
#include "base/sanitize/sanitize_types.h"

namespace quorv::sanitize {
namespace {

// Copies by length, so zero bytes inside the view are kept and show up in a comparison.
std::string Str(Bytes b) { return std::string(b.data(), b.size()); }

// Checks that the view lies wholly inside buf; its start may be later than buf's, as happens when
// leading bytes are dropped.
void ExpectView(const std::string& buf, Bytes b) {
  EXPECT_GE(b.data(), buf.data());
  EXPECT_LE(b.data() + b.size(), buf.data() + buf.size());
}

// The input takes 1 + 3 + 1 + 1 + 1 = 7 bytes and the result 5, which leaves two bytes to be
// zeroed.
TEST(RemoveNonAlphanumericCharsTest, ShrinksMultiByteCharactersAndZeroesTheTail) {
  std::string buf =
      "a\xE2\x82\xAC"
      "b!c";  // a€b!c
  Bytes out = removeNonAlphanumericChars(Bytes(buf.data(), buf.size()), kPromAllowed);
  EXPECT_EQ(Str(out), "a_b_c");
  EXPECT_EQ(out.data(), buf.data());
  // The length is given explicitly because construction from a plain C string would stop at the
  // first zero byte.
  EXPECT_EQ(buf, std::string("a_b_c\0\0", 7));

  buf = "x\xFF\xFEy";  // each invalid byte is its own character
  EXPECT_EQ(Str(removeNonAlphanumericChars(Bytes(buf.data(), buf.size()), kPromAllowed)), "x__y");
  // Every byte here is allowed, so the text must come back unchanged.
  buf = "a.b-c:d/e_f";
  EXPECT_EQ(Str(removeNonAlphanumericChars(Bytes(buf.data(), buf.size()), kDogStatsDLabelNameAllowed)), "a.b-c:d/e_f");
}

// Covers the dropping of leading bytes, the colon switch and names without a letter. In the last
// row both bytes of the first é are skipped as non-letters, 't' starts the result, and the second
// é shrinks to one '_'.
TEST(PrometheusMetricNameInPlaceTest, Table) {
  struct Case {
    std::string in;
    bool allow_colon;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"9abc.def", false, "abc_def"},
      {"_x", false, "x"},
      {"req:total", true, "req:total"},
      {"req:total", false, "req_total"},
      {"123", false, std::nullopt},
      {"", false, std::nullopt},
      {"__:_", true, std::nullopt},
      {"a\xE2\x82\xAC"
       "b",
       false, "a_b"},
      {"http_requests_total", false, "http_requests_total"},
      {"\xC3\xA9t\xC3\xA9", false, "t_"},  // é is no ASCII letter
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string buf = c.in;
    auto out = PrometheusMetricNameInPlace(Bytes(buf.data(), buf.size()), c.allow_colon);
    // Must be fatal: past this point a present result implies a present want, so both can be
    // dereferenced.
    ASSERT_EQ(out.has_value(), c.want.has_value());
    if (out) {
      EXPECT_EQ(Str(*out), *c.want);
      ExpectView(buf, *out);
    }
  }
  std::string three_byte =
      "a\xE2\x82\xAC"
      "b";
  auto out = PrometheusMetricNameInPlace(Bytes(three_byte.data(), three_byte.size()), false);
  // The three bytes of € become one '_', so the 5-byte input gives a 3-byte view.
  EXPECT_EQ(out->size(), three_byte.size() - 2);
}

// This pass replaces bytes, not characters: "a\xC3\xA9" becomes "a__", where the name rules would
// give "a_". The rows "9" and "_ok_9" show that a digit is refused only in first place.
TEST(SanitizeOpenMetricsInPlaceTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"1a:b", "_a_b"}, {"", ""}, {"_ok_9", "_ok_9"}, {"a\xC3\xA9", "a__"}, {"9", "_"}, {"a.b-c", "a_b_c"},
  };
  for (const auto& c : cases) {
    std::string buf = c.in;
    SanitizeOpenMetricsInPlace(std::span<char>(buf.data(), buf.size()));
    // Compares the whole buffer, which also proves that the length did not change.
    EXPECT_EQ(buf, c.want) << c.in;
  }
}

// Selects which Sanitizer method a table row calls.
enum class Op { kMetric, kLabelName, kLabelValue, kEncoding };

// One row of the table below. The sanitizer is shared between rows, so a stateful one is reused
// from row to row.
struct SanitizerCase {
  std::string name;
  std::shared_ptr<Sanitizer> sanitizer;
  Op op;
  std::string in;
  std::string want;  // for an error: the error text
  bool fails = false;
};

// The label value replacer lists '/' twice on purpose: a row below expects the first pair to win,
// turning "a/b c" into "a-b_c".
std::shared_ptr<Sanitizer> Tagged() {
  return NewTaggedStatsDSanitizer(
      std::make_shared<ByteReplacer>(std::vector<std::pair<char, char>>{{'.', '_'}}),
      std::make_shared<ByteReplacer>(std::vector<std::pair<char, char>>{{'/', '-'}, {'/', 'X'}, {' ', '_'}}));
}

TEST(SanitizerTest, Table) {
  auto noop = std::make_shared<NoopSanitizer>();
  auto prom = std::make_shared<PrometheusSanitizer>();
  auto legacy = std::make_shared<LegacyDogStatsDSanitizer>();
  std::shared_ptr<Sanitizer> dd = NewDogStatsDSanitizer();
  std::shared_ptr<Sanitizer> ddp = NewDogStatsDPrometheusSanitizer();
  auto tagged = Tagged();
  const std::string kMetricErr = "metric name not valid after sanitization";
  const std::string kLabelErr = "label not valid after sanitization";

  // Rows for the same input under different sanitizers show where the dialects differ: "a.b" as a
  // metric stays "a.b" for dd but becomes "a_b" for ddp. The dd and ddp rows never expect a
  // failure; "123" yields the fallback name, and the tag "!!!" yields an empty but successful
  // result.
  const SanitizerCase cases[] = {
      {"noop metric", noop, Op::kMetric, "9 weird.name!", "9 weird.name!"},
      {"noop empty metric", noop, Op::kMetric, "", ""},
      {"noop empty label", noop, Op::kLabelName, "", ""},
      {"noop value", noop, Op::kLabelValue, "a b", "a b"},
      {"noop encoding", noop, Op::kEncoding, "a.b", "a.b"},

      {"prom metric", prom, Op::kMetric, "9abc.def", "abc_def"},
      {"prom metric colon", prom, Op::kMetric, "req:total", "req_total"},
      {"prom metric no letter", prom, Op::kMetric, "123", kMetricErr, true},
      {"prom label", prom, Op::kLabelName, "status-code", "status_code"},
      {"prom label keeps digits first", prom, Op::kLabelName, "1a", "1a"},
      {"prom empty label", prom, Op::kLabelName, "", kLabelErr, true},
      {"prom value", prom, Op::kLabelValue, "a.b c", "a.b c"},
      {"prom encoding", prom, Op::kEncoding, "1a:b", "_a_b"},

      {"legacy metric", legacy, Op::kMetric, "a.b-c", "a:b_c"},
      {"legacy metric per byte", legacy, Op::kMetric, "a\xC3\xA9", "a__"},
      {"legacy empty metric", legacy, Op::kMetric, "", kMetricErr, true},
      {"legacy label", legacy, Op::kLabelName, "a.b", "a.b"},
      {"legacy empty label", legacy, Op::kLabelName, "", kLabelErr, true},
      {"legacy encoding", legacy, Op::kEncoding, "a:b", "a_b"},

      {"dd metric", dd, Op::kMetric, "a.b", "a.b"},
      {"ddp metric", ddp, Op::kMetric, "a.b", "a_b"},
      {"dd metric no letter", dd, Op::kMetric, "123", "unnamed_operation"},
      {"dd empty metric", dd, Op::kMetric, "", "unnamed_operation"},
      {"dd long metric", dd, Op::kMetric, std::string(250, 'm'), std::string(200, 'm')},
      {"dd tag", dd, Op::kLabelName, "Key.Name:Value", "key.name:value"},
      {"ddp tag", ddp, Op::kLabelName, "Key.Name:Value", "key_name:value"},
      {"dd tag leading colon", dd, Op::kLabelName, ":abc", ":abc"},
      {"dd tag without value", dd, Op::kLabelName, "Env", "env"},
      {"ddp tag shrinking name", ddp, Op::kLabelName, "Caf\xC3\xA9.x:Bar/Baz", "caf__x:bar/baz"},
      {"dd tag shrinking name", dd, Op::kLabelName, "caf\xC3\xA9:v", "caf_:v"},
      {"dd tag all illegal", dd, Op::kLabelName, "!!!", ""},
      {"dd value", dd, Op::kLabelValue, "A B", "A B"},
      {"dd encoding", dd, Op::kEncoding, "a.b", "a.b"},
      {"ddp encoding", ddp, Op::kEncoding, "a.b", "a_b"},

      {"tagged metric", tagged, Op::kMetric, "1app.req:count", "app_req:count"},
      {"tagged metric no letter", tagged, Op::kMetric, "1.2", kMetricErr, true},
      {"tagged label", tagged, Op::kLabelName, "a.b", "a_b"},
      {"tagged empty label", tagged, Op::kLabelName, "", kLabelErr, true},
      {"tagged value (first pair wins)", tagged, Op::kLabelValue, "a/b c", "a-b_c"},
      {"tagged encoding", tagged, Op::kEncoding, "a:b", "a_b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, as the calls write into the buffer while the table is const.
    std::string buf = c.in;
    Bytes b(buf.data(), buf.size());
    switch (c.op) {
      case Op::kMetric:
      case Op::kLabelName: {
        Result<Bytes> out =
            c.op == Op::kMetric ? c.sanitizer->SanitizeMetricNameInPlace(b) : c.sanitizer->SanitizeLabelNameInPlace(b);
        // Stops the test on a mismatch, before a row's want could be read as the wrong kind of
        // text.
        ASSERT_EQ(out.has_value(), !c.fails) << (out ? Str(*out) : out.error().Message());
        if (out) {
          EXPECT_EQ(Str(*out), c.want);
        } else {
          EXPECT_EQ(out.error().Message(), c.want);
          // Checks the error's identity as well as its text, so another error with the same
          // wording would not be enough.
          EXPECT_TRUE(errors::Is(out.error(), c.op == Op::kMetric ? ErrMetricNameNotValidAfterSanitization()
                                                                  : ErrLabelNotValidAfterSanitization()));
        }
        break;
      }
      case Op::kLabelValue: EXPECT_EQ(Str(c.sanitizer->SanitizeLabelValueInPlace(b)), c.want); break;
      case Op::kEncoding:
        c.sanitizer->SanitizeNameForEncodingInPlace(b);
        // This method returns nothing, so the buffer itself is compared.
        EXPECT_EQ(buf, c.want);
        break;
    }
  }
}

TEST(SanitizerTest, ResultsViewTheInputExceptUnnamedOperation) {
  auto dd = NewDogStatsDSanitizer();
  std::string buf = "Env:Prod";
  auto tag = dd->SanitizeLabelNameInPlace(Bytes(buf.data(), buf.size()));
  // The normalised tag must start at the first byte of the caller's buffer and not in separate
  // storage.
  EXPECT_EQ(tag->data(), buf.data());
  EXPECT_EQ(buf, "env:prod");

  std::string bad = "123";
  auto unnamed = dd->SanitizeMetricNameInPlace(Bytes(bad.data(), bad.size()));
  EXPECT_EQ(Str(*unnamed), "unnamed_operation");
  EXPECT_EQ(unnamed->size(), 17u);
  // No letter is found in "123", so the call gives up before writing anything.
  EXPECT_EQ(bad, "123") << "the input is left alone";
  // The replacement is the sanitiser's own storage: changing it in place cannot touch a shared constant.
  dd->SanitizeNameForEncodingInPlace(*unnamed);
  (*unnamed)[0] = 'X';
  // Refills the same array that unnamed views, so the 'X' written above must be gone.
  auto again = dd->SanitizeMetricNameInPlace(Bytes(bad.data(), bad.size()));
  EXPECT_EQ(Str(*again), "unnamed_operation");
}

}  // namespace
}  // namespace quorv::sanitize
