/*
 * Starts the push endpoints for one configuration section at a time, once off and once on, and
 * sends a request to that section's route. The route must answer 404 when off and its own success
 * status when on. Each run builds its own configuration, backend and router, so routes from one
 * run cannot answer in another.
 */
#include "endpoints/push/push_endpoints.h"

#include <gtest/gtest.h>

#include "core/http/router.h"
#include "delivery/components/metrics_backend.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"
#include "endpoints/push/testing/recording_metrics.h"

namespace quorv::endpoints::push {
namespace {

using testing::MakeRequest;
using testing::Serve;

TEST(StartPushEndpoints, RegistersTheEnabledSectionsOnly) {
  struct Case {
    std::string name;
    // A pointer to member lets the table name the section, so that the loop can switch it on or
    // off.
    config::PushEndpointConfiguration config::PushConfiguration::*section;
    std::string method, target;
    int want;
  };
  // A push to the Pushgateway route is answered with 202, the other endpoints with 200.
  const Case cases[] = {
      {"remote write", &config::PushConfiguration::prometheus_remote_write, "POST", "/remote/write", 200},
      {"openmetrics write", &config::PushConfiguration::openmetrics, "POST", "/openmetrics/write", 200},
      {"import openmetrics", &config::PushConfiguration::import_open_metrics, "PUT", "/api/v1/import/openmetrics", 200},
      {"import prometheus", &config::PushConfiguration::import_prometheus, "POST", "/import/prometheus/metrics/a/b",
       200},
      {"pushgateway", &config::PushConfiguration::pushgateway, "PUT", "/pushgateway/metrics/job/j", 202},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool enabled : {false, true}) {
      config::Configuration cfg;
      cfg.backend.type = "noop";
      (cfg.push.*c.section).enabled = enabled;
      env::Env env;
      delivery::testing::TestScope scope;
      http::Router router;
      component::ServerContext ctx;
      ctx.instrument = {.default_options = scope.Options(), .extended_options = scope.Options()};
      // The context holds plain pointers to the router and, below, to the backend owned by the
      // local variable, so both must stay alive until the request is served.
      ctx.router = &router;
      ctx.config_provider = delivery::testing::Provider();
      auto backend = delivery::components::MetricsBackend::New(cfg.backend, env, ctx.instrument);
      ASSERT_TRUE(backend);
      ctx.metrics_backend = backend->get();
      auto started = StartPushEndpoints(cfg, ctx);
      ASSERT_TRUE(started) << started.error().Message();
      auto pushgateway = StartPushgateway(cfg.push.pushgateway, ctx);
      ASSERT_TRUE(pushgateway) << pushgateway.error().Message();
      EXPECT_EQ(Serve(router, MakeRequest(c.method, c.target, "up 1\n")).status(), enabled ? c.want : 404);
      // The routes live as long as the router: nothing to stop.
      EXPECT_EQ(*started, nullptr);
      EXPECT_EQ(*pushgateway, nullptr);
      (*backend)->Close();
    }
  }
}

}  // namespace
}  // namespace quorv::endpoints::push
