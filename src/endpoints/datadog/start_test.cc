/*
 * Checks the validation of the forwarding settings and how start-up reports its failures. Errors
 * are compared as whole messages, so a change of wording in the configuration code shows up here.
 */
#include "endpoints/datadog/start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::endpoints::datadog {
namespace {

TEST(DatadogForwardingConfigTest, NegativeSettingsFailNamingTheirKey) {
  auto base = [] {
    config::DatadogForwardingConfiguration c;
    c.enabled = true;
    c.endpoint = "http://upstream";
    c.listen_address = "127.0.0.1:0";
    return c;
  };
  struct Case {
    // Applied to a fresh valid configuration for each case, so one setting at a time is wrong and
    // the message can only come from it. Lambdas without captures convert to this pointer type.
    void (*set)(config::DatadogForwardingConfiguration&);
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](auto& c) { c.endpoint.clear(); }, "datadog forwarding enabled, but destination endpoint not set"},
      {[](auto& c) { c.listen_address.clear(); }, "datadog forwarding enabled, but http server listen address not set"},
      {[](auto& c) { c.workers_per_endpoint = -1; }, "datadogForwarding.workersPerEndpoint must not be negative"},
      {[](auto& c) { c.worker_max_queue_size_bytes = -1; },
       "datadogForwarding.workerMaxQueueSizeBytes must not be negative"},
      {[](auto& c) { c.worker_max_inflight_requests = -2; },
       "datadogForwarding.workerMaxInflightRequests must not be negative"},
      {[](auto& c) { c.timeout = std::chrono::seconds(-1); }, "datadogForwarding.timeout must not be negative"},
  };
  for (const auto& c : cases) {
    auto cfg = base();
    c.set(cfg);
    auto r = cfg.Validate();
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_TRUE(base().Validate());
  config::DatadogForwardingConfiguration off;
  off.workers_per_endpoint = -1;
  EXPECT_TRUE(off.Validate()) << "nothing is checked while forwarding is off";
}

TEST(StartDatadogForwardingTest, StartUpErrorsAreWrapped) {
  // A default context is enough, since validation fails before the listener or the forwarder is
  // built.
  component::ServerContext ctx;
  config::DatadogForwardingConfiguration cfg;
  cfg.enabled = true;
  cfg.listen_address = "127.0.0.1:0";
  auto r = StartDatadogForwarding(cfg, ctx);
  ASSERT_FALSE(r);
  // The part up to the first colon is added by StartDatadogForwarding; the rest is the text from
  // Validate.
  EXPECT_EQ(r.error().Message(),
            "could not initialize datadog forwarder: datadog forwarding enabled, but destination endpoint not set");
  cfg.enabled = false;
  auto off = StartDatadogForwarding(cfg, ctx);
  ASSERT_TRUE(off);
  // The endpoint is still missing, yet a disabled section gives success and a null component.
  EXPECT_EQ(*off, nullptr);
}

}  // namespace
}  // namespace quorv::endpoints::datadog
