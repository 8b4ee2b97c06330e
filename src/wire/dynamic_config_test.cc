/*
 * Checks how a gateway answer is laid over the file's optional dynamic section to give the
 * configuration in force. The push timeout cases cover the choice between the Duration, the legacy
 * seconds, the file's value and the default. The other tests cover the lists and the span switch,
 * first with answers built in memory and then with one decoded from wire bytes.
 */
#include "wire/dynamic_config.h"

#include <gtest/gtest.h>

#include <chrono>

#include "wire/codec.h"
#include "wire/testing/hex.h"

namespace quorv::wire {
namespace {

using std::chrono::seconds;

// Leaving out d differs from passing a zero one: mutable_metric_push_timeout() marks the field as
// present even when the duration is zero, and FromProto then ignores the legacy seconds. For
// legacy, nullopt and 0 lead to the same timeout.
gateway::GetConfigurationResponse Response(std::optional<uint32_t> legacy,
                                           std::optional<google::protobuf::Duration> d) {
  gateway::GetConfigurationResponse r;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (legacy) r.set_legacy_metric_push_timeout(*legacy);
#pragma GCC diagnostic pop
  if (d) *r.mutable_metric_push_timeout() = *d;
  return r;
}

// The numbers are not checked, so the cases can build invalid durations such as D(5, -1).
google::protobuf::Duration D(int64_t s, int32_t n = 0) {
  google::protobuf::Duration d;
  d.set_seconds(s);
  d.set_nanos(n);
  return d;
}

TEST(FromProtoTest, PushTimeout) {
  config::DynamicConfiguration file;
  // Differs from the default of 15 seconds, so a result shows which of the two starting values was
  // used.
  file.metrics_push_timeout = seconds(7);
  struct Case {
    std::string name;
    std::optional<config::DynamicConfiguration> file;
    gateway::GetConfigurationResponse response;
    std::chrono::nanoseconds want;
  };
  // The fallback rows fail at different checks in the conversion. 315'576'000'001 is one second
  // past the permitted range; 315'576'000'000 is within it, but multiplied by 10^9 it overflows a
  // signed 64-bit count. The largest legacy value, about 4.29 * 10^18 nanoseconds, still fits.
  // D(-5) converts without trouble, so legacy is not consulted, and the result is then dropped for
  // not being above zero.
  const Case cases[] = {
      {"legacy seconds", std::nullopt, Response(20, std::nullopt), seconds(20)},
      {"duration wins", std::nullopt, Response(20, D(45)), seconds(45)},
      // A present duration is the answer's timeout, also when zero: the legacy field is then not consulted.
      {"present zero duration hides legacy", std::nullopt, Response(20, D(0)), seconds(15)},
      {"duration with nanoseconds", std::nullopt, Response(std::nullopt, D(1, 500)),
       std::chrono::nanoseconds(1'000'000'500)},
      {"both absent keeps the default", std::nullopt, Response(std::nullopt, std::nullopt), seconds(15)},
      {"both zero keeps the file's value", file, Response(0, D(0)), seconds(7)},
      {"both absent keeps the file's value", file, Response(std::nullopt, std::nullopt), seconds(7)},
      {"negative duration is not applied", file, Response(std::nullopt, D(-5)), seconds(7)},
      {"out-of-range duration falls back to legacy", std::nullopt, Response(30, D(315'576'000'001)), seconds(30)},
      {"mixed signs fall back to legacy", std::nullopt, Response(30, D(5, -1)), seconds(30)},
      {"nanoseconds out of range fall back", std::nullopt, Response(30, D(5, 1'000'000'000)), seconds(30)},
      {"too long for nanoseconds falls back", std::nullopt, Response(30, D(315'576'000'000)), seconds(30)},
      {"largest legacy value", std::nullopt, Response(4294967295u, std::nullopt), seconds(4294967295ll)},
      {"file without a timeout gets the default", config::DynamicConfiguration{}, Response(std::nullopt, D(0)),
       seconds(15)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromProto(c.file, c.response).metrics_push_timeout, c.want) << c.name;
  }
}

TEST(FromProtoTest, ListsAndKillSwitch) {
  config::DynamicConfiguration file = config::DefaultDynamicConfiguration();
  // The section starts with the switch on and a list of its own, so the checks below show that the
  // answer replaces both, even with false or with an empty list.
  file.disable_span_collection = true;
  file.datadog_proxy_configuration.include = {"from_file"};
  const std::optional<config::DynamicConfiguration> section = file;

  // Both answers carry a, a and b in different orders. The repeated name matters: sorting must not
  // remove duplicates.
  gateway::GetConfigurationResponse a;
  a.add_datadog_forwarder_metric_name_include_list("b");
  a.add_datadog_forwarder_metric_name_include_list("a");
  a.add_datadog_forwarder_metric_name_include_list("a");
  gateway::GetConfigurationResponse b;
  b.add_datadog_forwarder_metric_name_include_list("a");
  b.add_datadog_forwarder_metric_name_include_list("b");
  b.add_datadog_forwarder_metric_name_include_list("a");

  const config::DynamicConfiguration first = FromProto(section, a);
  EXPECT_FALSE(first.disable_span_collection);  // taken from the answer, whatever its value
  EXPECT_EQ(first.datadog_proxy_configuration.include, (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_TRUE(first.datadog_proxy_configuration.exclude.empty());
  // The gateway's order is no change.
  EXPECT_TRUE(first.Equals(FromProto(section, b)));

  // Changes b only after it has been compared with the first result, so the difference found below
  // comes from the exclude list and the switch.
  b.add_datadog_forwarder_metric_name_exclude_list("z");
  b.set_disable_span_collection(true);
  const config::DynamicConfiguration second = FromProto(section, b);
  EXPECT_FALSE(first.Equals(second));
  EXPECT_TRUE(second.disable_span_collection);
  EXPECT_EQ(second.datadog_proxy_configuration.String(), "include: [a a b], exclude: [z]");
  // The file's section is a starting point only.
  EXPECT_EQ(section->datadog_proxy_configuration.include, (std::vector<std::string>{"from_file"}));
  EXPECT_TRUE(section->disable_span_collection);
}

TEST(FromProtoTest, DecodedGatewayAnswer) {
  // legacy 20 s, the kill switch, include "b" then "a", a reserved field 3.
  gateway::GetConfigurationResponse r;
  // 08 14 is field 1 with the value 20, 68 01 is field 13, and the key D2 01 is (26 << 3) | 2, one
  // element of the include list. 18 01 is field 3, which the decoder skips.
  ASSERT_FALSE(Unmarshal(testing::Hex("08 14 68 01 D2 01 01 62 D2 01 01 61 18 01"), &r));
  const auto cfg = FromProto(std::nullopt, r);
  EXPECT_EQ(cfg.metrics_push_timeout, seconds(20));
  EXPECT_TRUE(cfg.disable_span_collection);
  EXPECT_EQ(cfg.datadog_proxy_configuration.include, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace quorv::wire
