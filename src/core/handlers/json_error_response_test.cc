/*
 * Checks status, body and headers of the error answer on a fresh response per case, first through
 * the span overload with a table, then through the variadic template that gathers its options into
 * a vector.
 */
#include "core/handlers/json_error_response.h"

#include <gtest/gtest.h>

namespace quorv::handlers {
namespace {

TEST(WriteHTTPJSONErrorResponse, StatusFromTheErrorChainAndOptions) {
  struct Case {
    std::string name;
    Error err;
    std::vector<HTTPJSONErrorResponseOption> options;
    int status;
    std::string body;
  };
  const Error unavailable = errors::WithStatusCode(14, "backend unavailable");
  // Code 14 maps to 503, also when a message is wrapped around it, and code 1 maps to 499. Code 42
  // is no gRPC status and ends at 500. In the line separator case the input literal holds the
  // characters themselves, while the raw string expects the six-character escapes.
  const std::vector<Case> cases = {
      {"plain", errors::Plain("job name is required"), {}, 500, R"({"error":"job name is required"})"},
      {"grpc status", unavailable, {}, 503, R"({"error":"backend unavailable"})"},
      {"wrapped status",
       errors::WithMessage(unavailable, "ingest"),
       {},
       503,
       R"({"error":"ingest: backend unavailable"})"},
      {"forced", unavailable, {WithHTTPJSONErrorResponseStatusCode(400)}, 400, R"({"error":"backend unavailable"})"},
      {"last option wins",
       errors::Plain("x"),
       {WithHTTPJSONErrorResponseStatusCode(400), WithHTTPJSONErrorResponseStatusCode(429)},
       429,
       R"({"error":"x"})"},
      {"canceled", errors::WithStatusCode(1, "gone"), {}, 499, R"({"error":"gone"})"},
      {"unknown code", errors::WithStatusCode(42, "odd"), {}, 500, R"({"error":"odd"})"},
      {"escaping",
       errors::Plain("say \"hi\"\nthen <b>&</b>\t\\"),
       {},
       500,
       R"({"error":"say \"hi\"\nthen \u003cb\u003e\u0026\u003c/b\u003e\t\\"})"},
      {"line separators", errors::Plain("a\u2028b\u2029c"), {}, 500, R"({"error":"a\u2028b\u2029c"})"},
      {"invalid utf-8", errors::Plain("bad \xff byte"), {}, 500, "{\"error\":\"bad \xEF\xBF\xBD byte\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response response;
    // An explicit span matches the plain overload exactly, and overload resolution prefers that to
    // the template.
    WriteHTTPJSONErrorResponse(response, c.err, std::span<const HTTPJSONErrorResponseOption>(c.options));
    EXPECT_EQ(response.status(), c.status);
    EXPECT_EQ(response.body(), c.body);
    EXPECT_EQ(response.headers().Get("Content-Type"), "application/json");
    // The length counts bytes, so the replacement character in the invalid UTF-8 case adds three.
    EXPECT_EQ(response.headers().Get("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST(WriteHTTPJSONErrorResponse, VariadicForm) {
  http::Response response;
  WriteHTTPJSONErrorResponse(response, errors::Plain("empty request body"), WithHTTPJSONErrorResponseStatusCode(400));
  EXPECT_EQ(response.status(), 400);
  EXPECT_EQ(response.body(), R"({"error":"empty request body"})");
}

}  // namespace
}  // namespace quorv::handlers
