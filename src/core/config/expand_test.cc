#include "core/config/expand.h"

#include <gtest/gtest.h>

#include "core/config/testing/env.h"

namespace quorv::config {
namespace {

using testing::FakeEnv;

const EnvLookup kEnv = FakeEnv({{"HOST", "db.local"}, {"EMPTY", ""}, {"PORT", "5432"}, {"_X1", "x"}});

TEST(ExpandEnv, Grammar) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"$HOST", "db.local"},
      {"${HOST}", "db.local"},
      {"$HOST:$PORT", "db.local:5432"},
      {"$HOST.x", "db.local.x"},  // a bare name ends at the first other character
      {"$_X1-y", "x-y"},
      {"${HOST:other}", "db.local"},
      {"${UNSET:fallback}", "fallback"},
      {"${UNSET:127.0.0.1:9090}", "127.0.0.1:9090"},  // the default runs to the "}", colons included
      {"${UNSET:with blanks}", "with blanks"},
      {"${UNSET:\"\"}", ""},
      {"${EMPTY:default}", ""},  // a set variable wins, even empty
      {"$EMPTY", ""},
      {"$$HOST", "$HOST"},
      {"$$$HOST", "$db.local"},
      {"$$${HOST}", "$db.local"},
      {"$${1}", "${1}"},  // a doubled dollar sign keeps a capture-group reference
      {"$1", "$1"},       // a digit keeps its dollar sign
      {"cost: 5$", "cost: 5$"},
      {"$ x", "$ x"},
      {"$\"", "$\""},
      {"${unclosed", "${unclosed"},
      {"a ${HOST} ${unclosed", "a db.local ${unclosed"},
      {"${HOST}}", "db.local}"},
      {"${:dflt}", "dflt"},  // the name is not checked for form
  };
  for (const auto& c : cases) {
    auto got = ExpandEnv(c.in, kEnv);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(ExpandEnv, ExpandedTextIsNotScannedAgain) {
  auto got = ExpandEnv("${A}", FakeEnv({{"A", "$B"}, {"B", "no"}}));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "$B");
}

TEST(ExpandEnv, UnsetWithoutDefault) {
  for (std::string in : {"$MISSING", "${MISSING}", "${MISSING:}", "x ${MISSING:} y"}) {
    auto got = ExpandEnv(in, kEnv);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().Message(), "default is empty for \"MISSING\" (use \"\" for empty string)") << in;
  }
}

TEST(ExpandEnv, WindowLimits) {
  const std::string big(kExpandWindow, 'v');
  auto env = FakeEnv({{"FITS", big}, {"TOO_BIG", big + "v"}});

  auto fits = ExpandEnv("a: ${FITS}", env);
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->size(), 3 + kExpandWindow);

  auto too_big = ExpandEnv("a: ${TOO_BIG}", env);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "transform: short destination buffer");

  // A braced reference may span the whole window, "$" to "}", but no more.
  std::string name_fits(kExpandWindow - 3, 'N');
  auto ref_fits = ExpandEnv("${" + name_fits + "}", FakeEnv({{name_fits, "ok"}}));
  ASSERT_TRUE(ref_fits) << ref_fits.error().Message();
  EXPECT_EQ(*ref_fits, "ok");
  auto ref_too_long = ExpandEnv("${UNSET:" + std::string(kExpandWindow, 'd') + "}", env);
  ASSERT_FALSE(ref_too_long);
  EXPECT_EQ(ref_too_long.error().Message(), "transform: short source buffer");

  // An unclosed "${" is kept while less than a window of text follows it.
  std::string short_rest = "${" + std::string(kExpandWindow - 3, 'x');
  auto kept = ExpandEnv("key: " + short_rest, env);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "key: " + short_rest);
  auto unclosed = ExpandEnv("key: ${" + std::string(kExpandWindow, 'x'), env);
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().Message(), "transform: short source buffer");

  // The limits are per reference, not per document.
  std::string many;
  for (int i = 0; i < 100; ++i) many += "${FITS}\n";
  auto long_doc = ExpandEnv(many, env);
  ASSERT_TRUE(long_doc);
  EXPECT_EQ(long_doc->size(), 100 * (kExpandWindow + 1));
}

}  // namespace
}  // namespace quorv::config
