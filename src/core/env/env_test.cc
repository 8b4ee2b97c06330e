/*
 * Checks how the environment record is read, with a map in place of the process environment, a
 * fixed host name and a logger that records its entries. The cases cover sanitising, parsing,
 * defaults, and the text, fields and order of warnings. Only the last test touches the real
 * environment and host name.
 */
#include "core/env/env.h"

#include <gtest/gtest.h>

#include <map>

#include "core/env/testing/recording_core.h"

namespace quorv::env {
namespace {

using testing::NewRecordingLogger;

// The map moves into the closure, so the loader can outlive the call that made it. std::less<>
// lets find take the string_view without building a string, and a missing name gives the empty
// text, as OSEnvVarLoader does for an unset variable.
EnvVarLoaderFn MapLoader(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

HostnameFn FixedHost(std::string name) {
  return [name]() -> Result<std::string> { return name; };
}

TEST(SanitizeStringTest, TrimsThenDropsOneQuoteAtEachEnd) {
  struct Case {
    std::string in, want;
  };
  // In the first case the blanks go first, which brings the quotes to the ends where they can be
  // dropped. The second is a single character that is both the leading and the trailing quote:
  // dropping it once leaves nothing for the second check.
  const Case cases[] = {
      {" \"tok\" ", "tok"},
      {"\"", ""},
      {"\"\"", ""},
      {"\"abc", "abc"},
      {"abc\"", "abc"},
      {"\"\"abc\"\"", "\"abc\""},    // one quote per end only
      {"\" spaced \"", " spaced "},  // nothing trimmed after the quotes
      {"\t\n value \r\n", "value"},
      {"\xc2\xa0tok\xe3\x80\x80", "tok"},  // Unicode spaces count as blanks
      {"a b", "a b"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SanitizeString(c.in), c.want) << "in: [" << c.in << "]";
}

TEST(GetEnvTest, ReadsEveryVariableSanitised) {
  auto rec = NewRecordingLogger();
  // Several values carry blanks or quotes: "25" loses its quotes before ParseInt sees it, and TRUE
  // its blanks before ParseBool.
  const Env env = GetEnv(rec.logger,
                         MapLoader({
                             {"API_TOKEN", " \"secret\" "},
                             {"ENABLE_EXTENDED_WRITES_RETRIES", " TRUE "},
                             {"INTERNAL_FAILURE_PERCENTAGE", "\"25\""},
                             {"KUBERNETES_CLUSTER_NAME", "prod"},
                             {"KUBERNETES_NAMESPACE", "monitoring"},
                             {"KUBERNETES_NODE_NAME", "node-1"},
                             {"KUBERNETES_NODE_IP", "10.0.0.5"},
                             {"KUBERNETES_POD_NAME", "collector-abc"},
                             {"RUNNING_IN_QUORVANT", "1"},
                             {"RUN_SERVICE_MONITOR_DIFFING", "t"},
                             {"GOMEMLIMIT", "512MiB"},
                         }),
                         FixedHost("host-1"));
  Env want;
  want.api_token = "secret";
  want.hostname = "host-1";
  want.enable_extended_writes_retries = true;
  want.kubernetes_node_name = "node-1";
  want.kubernetes_node_ip = "10.0.0.5";
  want.kubernetes_pod_name = "collector-abc";
  want.kubernetes_namespace_name = "monitoring";
  want.kubernetes_cluster_name = "prod";
  want.internal_failure_percentage = 25;
  want.running_in_quorvant = true;
  want.run_service_monitor_comparison = true;
  want.memory_limit = "512MiB";
  // Compares every field through the defaulted operator==, so a value read into the wrong field
  // fails here; GetEnv leaves user_agent alone, and it matches through its default.
  EXPECT_EQ(env, want);
  EXPECT_TRUE(rec.core->Entries().empty());
  EXPECT_EQ(env.PodNameOrHostname(), "collector-abc");
}

TEST(GetEnvTest, UnsetVariablesGiveDefaultsSilently) {
  auto rec = NewRecordingLogger();
  const Env env = GetEnv(rec.logger, MapLoader({}), FixedHost("host-1"));
  Env want;
  want.hostname = "host-1";
  EXPECT_EQ(env, want);
  // An empty value returns before parsing, so a missing boolean or integer logs no warning.
  EXPECT_TRUE(rec.core->Entries().empty());
  EXPECT_EQ(env.PodNameOrHostname(), "host-1");
}

TEST(GetEnvTest, BadBooleansAndIntegersWarnInReadingOrder) {
  auto rec = NewRecordingLogger();
  const Env env = GetEnv(rec.logger,
                         MapLoader({
                             {"ENABLE_EXTENDED_WRITES_RETRIES", "yes"},
                             {"INTERNAL_FAILURE_PERCENTAGE", "12.5"},
                             {"RUNNING_IN_QUORVANT", "\"on\""},
                             {"RUN_SERVICE_MONITOR_DIFFING", "2"},
                         }),
                         FixedHost("h"));
  EXPECT_FALSE(env.enable_extended_writes_retries);
  EXPECT_EQ(env.internal_failure_percentage, 0);
  EXPECT_FALSE(env.running_in_quorvant);
  EXPECT_FALSE(env.run_service_monitor_comparison);

  struct Want {
    std::string message, name, value;
  };
  const Want wants[] = {
      {"failed to parse bool from env var", "ENABLE_EXTENDED_WRITES_RETRIES", "yes"},
      {"failed to parse int from env var", "INTERNAL_FAILURE_PERCENTAGE", "12.5"},
      {"failed to parse bool from env var", "RUNNING_IN_QUORVANT", "on"},  // the value as sanitised
      {"failed to parse bool from env var", "RUN_SERVICE_MONITOR_DIFFING", "2"},
  };
  const auto entries = rec.core->Entries();
  // Stops the test on a wrong count, since the loop below indexes wants by the number of entries.
  ASSERT_EQ(entries.size(), std::size(wants));
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].level, log::Level::kWarn);
    EXPECT_EQ(entries[i].message, wants[i].message);
    EXPECT_EQ(entries[i].fields,
              (std::map<std::string, std::string>{{"name", wants[i].name}, {"value", wants[i].value}}));
  }
}

TEST(GetEnvTest, IntegerEdges) {
  struct Case {
    std::string value;
    int64_t want;
    bool warns;
  };
  // 9223372036854775808 is 2^63, one more than int64_t holds, so it warns and gives 0 rather than
  // the nearest limit. 0x10 and 1_0 show that neither a base prefix nor digit separators are
  // taken.
  const Case cases[] = {
      {"-3", -3, false}, {"+7", 7, false}, {" 40 ", 40, false}, {"9223372036854775808", 0, true},
      {"0x10", 0, true}, {"1_0", 0, true},
  };
  for (const auto& c : cases) {
    // A new logger for each case keeps the warning count at 0 or 1, not a running total.
    auto rec = NewRecordingLogger();
    const Env env = GetEnv(rec.logger, MapLoader({{"INTERNAL_FAILURE_PERCENTAGE", c.value}}), FixedHost("h"));
    EXPECT_EQ(env.internal_failure_percentage, c.want) << c.value;
    EXPECT_EQ(rec.core->Find("failed to parse int from env var").size(), c.warns ? 1u : 0u) << c.value;
  }
}

TEST(GetEnvTest, UnreadableHostnameWarnsAndFallsBackToNothing) {
  auto rec = NewRecordingLogger();
  const Env env =
      GetEnv(rec.logger, MapLoader({}), []() -> Result<std::string> { return Fail(errors::New("no host name")); });
  EXPECT_EQ(env.hostname, "");
  EXPECT_EQ(env.PodNameOrHostname(), "");
  const auto entries = rec.core->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kWarn);
  EXPECT_EQ(entries[0].message, "failed to load OS hostname");
  // The reason for the failure is not part of the warning.
  EXPECT_TRUE(entries[0].fields.empty());
}

TEST(GetEnvTest, ProcessEnvironmentAndHostname) {
  ::setenv("QUORV_ENV_TEST_VAR", "value", 1);
  EXPECT_EQ(OSEnvVarLoader("QUORV_ENV_TEST_VAR"), "value");
  ::unsetenv("QUORV_ENV_TEST_VAR");
  // getenv gives null once the variable is removed, and the loader turns that into empty text.
  EXPECT_EQ(OSEnvVarLoader("QUORV_ENV_TEST_VAR"), "");
  auto host = OSHostname();
  ASSERT_TRUE(host.has_value());
  EXPECT_FALSE(host->empty());
}

}  // namespace
}  // namespace quorv::env
