/*
 * Checks Text on one small document per kind of JSON value, including numbers on both sides of the
 * switch between integer and float form.
 */
#include "discovery/prometheus/sd/cloud_api.h"

#include <gtest/gtest.h>

namespace quorv::discovery::prometheus::sd::cloud {
namespace {

TEST(CloudAPITextTest, RendersEachKindOfField) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"v":"abc"})", "abc"},
      {R"({"v":true})", "true"},
      {R"({"v":-5})", "-5"},
      {R"({"v":18446744073709551615})", "18446744073709551615"},
      {R"({"v":3.0})", "3"},
      {R"({"v":2.5})", "2.5"},
      {R"({"v":null})", ""},
      {R"({"v":[1,2]})", "[1,2]"},
      // Numbers past an int64's range keep their float form.
      {R"({"v":1e116})", "1e+116"},
      {R"({"v":-1e19})", "-1e+19"},
      {R"({"v":99999999999999999999999})", "1e+23"},
  };
  // 3.0 is whole and in range, so it prints as "3"; -1e19 lies below -2^63 and keeps its exponent.
  for (const auto& c : cases) {
    EXPECT_EQ(Text(nlohmann::json::parse(c.json), "v"), c.want) << c.json;
  }
  EXPECT_EQ(Text(nlohmann::json::parse(R"({"w":1})"), "v"), "");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd::cloud
