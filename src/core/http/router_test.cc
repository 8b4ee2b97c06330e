/*
 * Checks routing end to end and piece by piece: a table of requests goes over a real connection
 * through a ServeMux that hands everything outside one prefix to a Router, while pattern errors,
 * Lookup and CleanPath are tested by direct calls. Handlers made by Echo write their own name and
 * parameters, so a response body shows which route ran. The fixture registers its routes before a
 * test starts a server on them.
 */
#include "core/http/router.h"

#include <gtest/gtest.h>

#include "core/http/serve_mux.h"
#include "core/http/testing/test_server.h"

namespace quorv::http {
namespace {

using testing::TestClient;
using testing::TestServer;

// Builds a handler that writes its name and then each parameter in order: Echo("post") on
// "/users/42/posts/7" writes "post id=42 post=7". The name is captured by value because the
// handler outlives this call.
RouterHandle Echo(std::string name) {
  return [name](Request& request, Response& response, const Params& params) {
    std::string text = name;
    for (const auto& [k, v] : params.params()) text += " " + k + "=" + v;
    response.Write(text);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  // A failed ASSERT here keeps the test body from running, so no test sees a half-filled routing
  // table.
  void SetUp() override {
    ASSERT_TRUE(router_.GET("/health", Echo("health")));
    ASSERT_TRUE(router_.GET("/users/:id", Echo("user")));
    // Registered after ":id" at the same place, yet "/users/me" must reach it and not the
    // parameter route.
    ASSERT_TRUE(router_.GET("/users/me", Echo("me")));
    ASSERT_TRUE(router_.GET("/users/:id/posts/:post", Echo("post")));
    ASSERT_TRUE(router_.GET("/files/*filepath", Echo("files")));
    // PUT and POST but no GET, which is what lets a GET on this path expect 405 with "OPTIONS,
    // POST, PUT".
    ASSERT_TRUE(router_.PUT("/set_log_level", Echo("put")));
    ASSERT_TRUE(router_.POST("/set_log_level", Echo("post")));
    ASSERT_TRUE(router_.PUT("/dir/", Echo("dir")));
    ASSERT_TRUE(mux_.Handle("/debug/pprof/", [](Request&, Response& r) { r.Write("pprof"); }));
    ASSERT_TRUE(mux_.Handle("/", router_.AsHandler()));
  }

  // Declared before mux_, whose root handler refers to it: members are destroyed in reverse order,
  // so the router goes last.
  Router router_;
  ServeMux mux_;
};

TEST_F(RouterTest, RoutingTableOverOneKeptAliveConnection) {
  TestServer server(mux_.AsHandler());
  TestClient client(server.port());
  // Rows may leave out trailing fields. These become empty strings and go unchecked, so a 301 row
  // with body "" says nothing about the body.
  struct Case {
    std::string method, target;
    int status;
    std::string body;      // exact, when not empty
    std::string location;  // exact, when not empty
    std::string allow;     // exact, when not empty
  };
  // Some rows look alike but differ: "GET /health/" is redirected, while "POST /health/" expects
  // 404 because "/health" has a GET route only. In the "/FILES/%0d%0a" row the line break must
  // come back escaped in Location, where a raw one would start a new header.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "health"},
      {"GET", "/users/42", 200, "user id=42"},
      {"GET", "/users/me", 200, "me"},
      {"GET", "/users/42/posts/7", 200, "post id=42 post=7"},
      {"GET", "/users/a%20b", 200, "user id=a b"},
      {"GET", "/files/", 200, "files filepath=/"},
      {"GET", "/files/a/b.txt", 200, "files filepath=/a/b.txt"},
      // Trailing slash, both ways; 308 keeps the method for anything but GET.
      {"GET", "/files", 301, "", "/files/"},
      {"GET", "/health/", 301, "", "/health"},
      {"PUT", "/dir", 308, "", "/dir/"},
      {"PUT", "/set_log_level/", 308, "", "/set_log_level"},
      // Cleaned and case-folded paths; parameters keep their case, the query stays.
      {"GET", "/HEALTH", 301, "", "/health"},
      {"GET", "//health", 301, "", "/health"},
      {"GET", "/a/../health", 301, "", "/health"},
      {"GET", "/Users/AbC?x=1&y=2", 301, "", "/users/AbC?x=1&y=2"},
      {"GET", "/FILES/%0d%0aSet-Cookie:%20x", 301, "", "/files/%0D%0ASet-Cookie:%20x"},
      // Known path, other method.
      {"DELETE", "/health", 405, "Method Not Allowed\n", "", "GET, OPTIONS"},
      {"GET", "/set_log_level", 405, "Method Not Allowed\n", "", "OPTIONS, POST, PUT"},
      {"OPTIONS", "/users/1", 200, "", "", "GET, OPTIONS"},
      {"OPTIONS", "*", 200, "", "", "GET, OPTIONS, POST, PUT"},
      // Unknown.
      {"GET", "/nope", 404, "404 page not found\n"},
      {"POST", "/health/", 404, "404 page not found\n"},
      {"GET", "/users/", 404, "404 page not found\n"},
      // The multiplexer in front: prefix first, then the router.
      {"GET", "/debug/pprof", 301, "", "/debug/pprof/"},
      {"GET", "/debug/pprof/anything", 200, "pprof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = client.Do(c.method, c.target);
    // Fatal, as the checks below dereference the result.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result_int(), c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(res->body(), c.body);
    }
    if (!c.location.empty()) {
      EXPECT_EQ((*res)["Location"], c.location);
    }
    if (!c.allow.empty()) {
      EXPECT_EQ((*res)["Allow"], c.allow);
    }
    EXPECT_TRUE(res->keep_alive());
  }
  // The client is still connected here, so its connection is counted; a second one left open would
  // make this 2.
  EXPECT_EQ(server.server().NumConnections(), 1u);
}

TEST(RouterRegistration, RefusesBadAndConflictingPatterns) {
  Router router;
  auto h = [](Request&, Response&, const Params&) {};
  ASSERT_TRUE(router.GET("/a/:id", h));
  ASSERT_TRUE(router.GET("/b/*rest", h));
  struct Case {
    std::string pattern, message_part;
  };
  // The second, third and last rows clash with the two routes above; the others are malformed on
  // their own.
  for (const auto& c : std::vector<Case>{
           {"a", "must begin with '/'"},
           {"/a/:name", "conflicts with existing parameter ':id'"},
           {"/a/:id", "already registered"},
           {"/c/*rest/more", "only allowed at the end"},
           {"/d/:", "non-empty name"},
           {"/b/*other", "conflicts with existing catch-all"},
       }) {
    auto r = router.GET(c.pattern, h);
    ASSERT_FALSE(r) << c.pattern;
    EXPECT_NE(r.error().Message().find(c.message_part), std::string::npos) << r.error().Message();
  }
  // Same pattern, another method: fine.
  EXPECT_TRUE(router.PUT("/a/:id", h));
}

TEST(RouterLookup, StaticBeatsParameterAndBacktracks) {
  Router router;
  ASSERT_TRUE(router.GET("/x/static/end", Echo("static")));
  ASSERT_TRUE(router.GET("/x/:p/other", Echo("param")));
  Params params;
  // "static" matches the static child first, which has no "other": the parameter route must still be found.
  ASSERT_NE(router.Lookup("GET", "/x/static/other", &params), nullptr);
  EXPECT_EQ(params.ByName("p"), "static");
  // Neither branch has "none", so trying the parameter after the static child must still end in a
  // miss. A caller that needs no parameters passes nullptr.
  EXPECT_EQ(router.Lookup("GET", "/x/static/none", nullptr), nullptr);
}

// A ".." at the root is dropped, so "/a/../../b" becomes "/b". A final ".." leaves no trailing
// slash: "/a/b/.." gives "/a", while "/a/./b/" keeps its own.
TEST(CleanPath, Table) {
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{{"", "/"},
                                                                         {"/", "/"},
                                                                         {"//a//b", "/a/b"},
                                                                         {"/a/./b/", "/a/b/"},
                                                                         {"/a/../../b", "/b"},
                                                                         {"a/b", "/a/b"},
                                                                         {"/..", "/"},
                                                                         {"/a/b/..", "/a"}}) {
    EXPECT_EQ(CleanPath(in), out) << in;
  }
}

}  // namespace
}  // namespace quorv::http
