/*
 * Runs converted handlers through a Router, first directly and then behind a real server, to check
 * that parameters stay reachable and that a throwing handler costs neither the connection nor the
 * server. A RecordingCore shared by both recovering routes captures what they log.
 */
#include "core/handlers/router_handler.h"

#include <gtest/gtest.h>

#include "core/env/testing/recording_core.h"
#include "core/http/router.h"
#include "core/http/testing/test_server.h"

namespace quorv::handlers {
namespace {

TEST(ConvertToRouterHandler, CallsTheHandlerWithParamsStillOnTheRequest) {
  http::Router router;
  ASSERT_TRUE(router.GET("/jobs/:job", ConvertToRouterHandler([](http::Request& request, http::Response& response) {
                           response.Write(std::string(request.params.ByName("job")));
                         })));
  http::Request request;
  request.method = "GET";
  ASSERT_TRUE(request.SetTarget("/jobs/node"));
  http::Response response;
  router.ServeHTTP(request, response);
  EXPECT_EQ(response.body(), "node");
}

TEST(ConvertToRouterHandlerWithPanicRecovery, LogsAnswers500AndTheServerKeepsServing) {
  auto core = std::make_shared<env::testing::RecordingCore>();
  http::Router router;
  ASSERT_TRUE(router.GET(
      "/boom", ConvertToRouterHandlerWithPanicRecovery(log::Logger(core), [](http::Request&, http::Response& response) {
        // Written before the throw on purpose: the exact body match below fails if any of this
        // text survives into the 500 answer.
        response.Write("half an answer");
        throw std::out_of_range("index 7 out of range");
      })));
  ASSERT_TRUE(router.GET(
      "/fine", ConvertToRouterHandlerWithPanicRecovery(
                   log::Logger(core), [](http::Request&, http::Response& response) { response.Write("ok"); })));
  http::testing::TestServer server(router.AsHandler());
  http::testing::TestClient client(server.port());

  auto boom = client.Do("GET", "/boom");
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->result_int(), 500);
  EXPECT_EQ(boom->body(), "Internal Server Error\n");
  EXPECT_TRUE(boom->keep_alive());  // recovered inside the handler: the connection is fine
  // Sent after the failure and through the same client, so it shows that serving goes on.
  auto fine = client.Do("GET", "/fine");
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->body(), "ok");

  auto entries = core->Find("handler panicked");
  // Both routes log to this core, so a single entry also means that the successful request logged
  // no panic.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].level, log::Level::kError);
  EXPECT_EQ(entries[0].fields["error"], "index 7 out of range");
  EXPECT_FALSE(entries[0].fields["stackTrace"].empty());
}

}  // namespace
}  // namespace quorv::handlers
