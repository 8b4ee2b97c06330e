/*
 * Runs both routes over real connections to a test server and flips the flag while that server is
 * up, then checks that registration fails without a flag.
 */
#include "core/handlers/health.h"

#include <gtest/gtest.h>

#include "core/http/testing/test_server.h"

namespace quorv::handlers {
namespace {

TEST(HealthAndReady, AnswersThroughoutStartUp) {
  auto ready = std::make_shared<std::atomic<bool>>(false);
  http::Router router;
  ASSERT_TRUE(RegisterHealthAndReadyRoutes(log::Nop(), ready, router));
  http::testing::TestServer server(router.AsHandler());
  http::testing::TestClient client(server.port());

  auto health = client.Do("GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->result_int(), 200);
  EXPECT_EQ(health->body(), R"({"status":"ok"})");
  // The exact size shows that no newline follows the JSON.
  EXPECT_EQ(health->body().size(), 15u);

  auto not_ready = client.Do("GET", "/ready");
  ASSERT_TRUE(not_ready);
  EXPECT_EQ(not_ready->result_int(), 500);
  EXPECT_EQ(not_ready->body(), R"({"status":"not_ready","errors":null})");

  // This is the object the handler reads through its const pointer, so the next request sees the
  // change.
  ready->store(true);
  auto is_ready = client.Do("GET", "/ready");
  ASSERT_TRUE(is_ready);
  EXPECT_EQ(is_ready->result_int(), 200);
  EXPECT_EQ(is_ready->body(), R"({"status":"ready","errors":null})");
  ASSERT_EQ(client.Do("GET", "/health")->result_int(), 200);

  // POST has no handler on this path, so the 405 and its Allow list come from the router.
  auto post = client.Do("POST", "/ready");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->result_int(), 405);
  EXPECT_EQ((*post)["Allow"], "GET, OPTIONS");
}

TEST(HealthAndReady, RequiresTheFlag) {
  http::Router router;
  EXPECT_FALSE(RegisterHealthAndReadyRoutes(log::Nop(), nullptr, router));
}

}  // namespace
}  // namespace quorv::handlers
