/*
 * Drives the intake routes in process, from request to forwarded bytes. A Fixture registers the
 * real routes on a router with a fake forwarder and a fixed filter, and Post sends a request
 * through them. The fake records the kind and entries of each finished builder, so the tests can
 * compare what was forwarded byte for byte, while the counters are read back from the test scope.
 * Payloads are framed by hand with the Field and Deflate helpers.
 */
#include "endpoints/datadog/intake.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "delivery/testing/scope.h"
#include "endpoints/datadog/testing/body.h"

namespace quorv::endpoints::datadog {
namespace {

using endpoints::testing::Deflate;
using endpoints::testing::Field;

// Records what each request's builder was given.
class FakeForwarder final : public BufferedForwarder {
 public:
  struct Finished {
    bool sketches;
    std::vector<std::string> entries;
  };
  // Owns itself: Finish moves the entries to the forwarder's record and deletes the builder, so
  // nothing may touch it afterwards. A builder that is never finished leaves no record.
  class Builder final : public PayloadBuilder {
   public:
    Builder(FakeForwarder* home, bool sketches) : home_(home), sketches_(sketches) {}
    // Copies the bytes, since the span points into the request body or the decode buffer, and
    // neither has to last until the test looks.
    void AddRaw(std::span<const uint8_t> e) override { entries_.emplace_back(e.begin(), e.end()); }
    void Finish() override {
      home_->finished.push_back({sketches_, std::move(entries_)});
      delete this;
    }

   private:
    FakeForwarder* home_;
    bool sketches_;
    std::vector<std::string> entries_;
  };
  PayloadBuilder* GetMetricsPayloadBuilder() override { return new Builder(this, false); }
  PayloadBuilder* GetSketchPayloadBuilder() override { return new Builder(this, true); }
  std::vector<Finished> finished;
};

class StaticProvider final : public ForwardingFilterProvider {
 public:
  explicit StaticProvider(std::shared_ptr<const ForwardingFilter> f) : f_(std::move(f)) {}
  // Ready exactly when a filter was given, so a null one plays the not-ready state.
  std::pair<std::shared_ptr<const ForwardingFilter>, bool> GetFilter() const override { return {f_, f_ != nullptr}; }

 private:
  std::shared_ptr<const ForwardingFilter> f_;
};

struct Fixture {
  delivery::testing::TestScope ts;
  // The registered handler keeps the address of this member, so a Fixture must not be moved. Being
  // declared before router, it is also destroyed after it.
  FakeForwarder fwd;
  http::Router router;

  explicit Fixture(std::shared_ptr<const ForwardingFilterProvider> provider) {
    auto r = RegisterDatadogForwardingHandler(std::move(provider), &fwd, ts.Options(), router);
    EXPECT_TRUE(r) << r.error().Message();
  }
  static std::shared_ptr<Fixture> WithRules(std::vector<std::string> include, std::vector<std::string> exclude = {}) {
    auto rules = CompiledRules::FromStrings(include, exclude);
    EXPECT_TRUE(rules);
    return std::make_shared<Fixture>(std::make_shared<StaticProvider>(*rules));
  }

  http::Response Post(std::string_view path, std::string body, std::string_view content_type = "application/x-protobuf",
                      std::string_view encoding = "") {
    http::Request req;
    req.method = "POST";
    EXPECT_TRUE(req.SetTarget(path));
    // An empty argument leaves the header out altogether instead of sending it with an empty
    // value.
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    if (!encoding.empty()) req.headers.Set("Content-Encoding", encoding);
    req.body = std::move(body);
    http::Response resp;
    router.ServeHTTP(req, resp);
    return resp;
  }
  int64_t Count(std::string_view name, const instrument::scope::Tags& tags) const { return ts.Count(name, tags); }
};

// A series entry: name in field 2 (a sketch entry has it in field 1), plus a field that is not looked at.
std::string Series(std::string_view name) { return Field(2, name) + Field(3, "tags"); }
std::string Sketch(std::string_view name) { return Field(1, name) + Field(2, "host"); }

TEST(IntakeTest, RoutesAndAnswers) {
  auto f = Fixture::WithRules({".*"});
  auto series = f->Post("/api/v2/series", "");
  EXPECT_EQ(series.status(), 202);
  EXPECT_EQ(series.body(), R"({"errors":[]})");
  EXPECT_EQ(series.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(series.headers().Get("Content-Length"), "13");
  for (const char* path : {"/api/v1/sketches", "/api/beta/sketches"}) {
    auto r = f->Post(path, "");
    EXPECT_EQ(r.status(), 202);
    EXPECT_EQ(r.body(), "OK");
    EXPECT_EQ(r.headers().Get("Content-Length"), "2");
  }
  for (const char* path :
       {"/api/v1/metadata", "/api/v1/check_run", "/api/v1/distribution_points", "/intake", "/intake/"}) {
    // A foreign content type and a body that is no protobuf still get 202, which shows that these
    // routes do not look at the request.
    auto r = f->Post(path, "garbage", "text/plain");
    EXPECT_EQ(r.status(), 202) << path;
    EXPECT_TRUE(r.body().empty()) << path;
  }
  // An empty body moves only the request counter.
  EXPECT_EQ(f->Count("dd_requests_received", {{"endpoint", "series_v2"}}), 1);
  EXPECT_EQ(f->Count("dd_series_received", {{"payload_type", "series"}}), 0);
  // The three forwarding posts made one builder each, even for empty bodies; the five stub routes
  // made none.
  EXPECT_TRUE(f->fwd.finished.size() == 3 && f->fwd.finished[0].entries.empty());
}

TEST(IntakeTest, FiltersEntriesAndForwardsTheirBytes) {
  auto f = Fixture::WithRules({"cpu.*"}, {"cpu.idle"});
  const std::string big(16384, 'x');
  // Against include cpu.* and exclude cpu.idle, entries 0, 5 and 6 pass. The empty name is counted
  // but not matched, and the one with only field 1 is not even counted, which makes 6 received out
  // of 7. The last entry has two name fields, of which the first decides.
  const std::vector<std::string> entries = {Series("cpu.user"),
                                            Series("cpu.idle"),
                                            Series("mem.used"),
                                            Series(""),
                                            Field(1, "nameless"),
                                            Series("cpu." + big),
                                            Series("cpu.") + Field(2, "mem.second")};
  std::string body;
  for (const auto& e : entries) body += Field(1, e);
  // Skipped by the walk, which only looks into field 1 and carries on after others.
  body += Field(4, "metadata");  // another top-level field
  auto r = f->Post("/api/v2/series", body);
  EXPECT_EQ(r.status(), 202);
  ASSERT_EQ(f->fwd.finished.size(), 1u);
  EXPECT_FALSE(f->fwd.finished[0].sketches);
  EXPECT_EQ(f->fwd.finished[0].entries, (std::vector<std::string>{entries[0], entries[5], entries[6]}));
  EXPECT_EQ(f->Count("dd_series_received", {{"payload_type", "series"}}), 6);
  EXPECT_EQ(f->Count("dd_series_forwarded", {{"payload_type", "series"}}), 3);

  // Sketches carry the name in field 1.
  r = f->Post("/api/beta/sketches", Field(1, Sketch("cpu.a")) + Field(1, Series("cpu.b")));
  EXPECT_EQ(r.body(), "OK");
  ASSERT_EQ(f->fwd.finished.size(), 2u);
  EXPECT_TRUE(f->fwd.finished[1].sketches);
  // The second entry has its name in field 2, so the sketch walk finds no name in it and drops it.
  EXPECT_EQ(f->fwd.finished[1].entries, std::vector<std::string>{Sketch("cpu.a")});
}

TEST(IntakeTest, EntrySizesAcrossVarintSteps) {
  auto f = Fixture::WithRules({"m.*"});
  std::string body;
  std::vector<std::string> want;
  // A length below 128 takes one varint byte and one below 16384 takes two, so the sizes sit on
  // both sides of each step.
  for (size_t size : {127, 128, 16383, 16384}) {
    // An entry of exactly size bytes, all of it the name field.
    std::string e = Field(2, "m" + std::string(size - (size < 130 ? 3 : 4), 'x'));
    // Tag, length and the leading m take 3 bytes, or 4 once the name's own length needs two. For
    // 127 that is 1 + 1 + 1 + 124; for 16383 it is 1 + 2 + 1 + 16379.
    ASSERT_EQ(e.size(), size);
    want.push_back(e);
    body += Field(1, e);
  }
  f->Post("/api/v2/series", body);
  ASSERT_EQ(f->fwd.finished.size(), 1u);
  EXPECT_EQ(f->fwd.finished[0].entries, want);
}

TEST(IntakeTest, EncodingsAndContentTypes) {
  auto f = Fixture::WithRules({".+"});
  const std::string body = Field(1, Series("a"));
  for (const char* enc : {"gzip", "deflate"}) {
    f->Post("/api/v2/series", Deflate(body, std::string_view(enc) == "gzip"), "application/x-protobuf", enc);
    ASSERT_FALSE(f->fwd.finished.empty());
    EXPECT_EQ(f->fwd.finished.back().entries, std::vector<std::string>{Series("a")}) << enc;
  }
  // Another encoding is walked as it arrived.
  f->Post("/api/v2/series", body, "application/x-protobuf", "br");
  EXPECT_EQ(f->fwd.finished.back().entries, std::vector<std::string>{Series("a")});

  // Decoding fails well below the size cap, so this is a 400 counted as "other" and not a 413.
  auto bad = f->Post("/api/v2/series", "not gzip", "application/x-protobuf", "gzip");
  EXPECT_EQ(bad.status(), 400);
  EXPECT_TRUE(bad.body().empty());
  EXPECT_EQ(f->Count("dd_forwarding_errors", {{"error", "other"}}), 1);

  // JSON, the right type with a parameter, and no header at all are refused alike.
  for (const char* ct : {"application/json", "application/x-protobuf; charset=utf-8", ""}) {
    auto r = f->Post("/api/v2/series", body, ct);
    EXPECT_EQ(r.status(), 400) << ct;
  }
  EXPECT_EQ(f->Count("dd_forwarding_errors", {{"error", "json_not_supported"}}), 3);

  // A gzip bomb stops at the decoded cap.
  auto bomb = f->Post("/api/v2/series", Deflate(std::string(kMaxDecodedBodyBytes + 1, '\0'), true),
                      "application/x-protobuf", "gzip");
  // Decoded, the body is one byte over the cap, the smallest excess that must give 413.
  EXPECT_EQ(bomb.status(), 413);
}

TEST(IntakeTest, NotReadyAnswersAcceptedAndDropsTheBody) {
  Fixture f(std::make_shared<StaticProvider>(nullptr));
  // The JSON type would give 400 if it were checked first, so the 202 also pins the order of the
  // two checks.
  auto r = f.Post("/api/v2/series", Field(1, Series("a")), "application/json");
  EXPECT_EQ(r.status(), 202);
  EXPECT_EQ(f.Count("dd_forwarding_errors", {{"error", "not_ready"}}), 1);
  // No builder was even requested, so nothing reached the forwarder.
  EXPECT_TRUE(f.fwd.finished.empty());
}

TEST(IntakeTest, MalformedPayloadKeepsEntriesBeforeTheFault) {
  auto f = Fixture::WithRules({".+"});
  std::string body = Field(1, Series("a")) + Field(1, Series("b"));
  std::string third = Field(1, Series("c"));
  // The entry is 9 bytes and its frame 11. After the cut the length still says 9 but only 7 bytes
  // follow, so ReadField fails on the outer field and the entry never reaches the filter.
  body += third.substr(0, third.size() - 2);  // truncated
  auto r = f->Post("/api/v2/series", body);
  EXPECT_EQ(r.status(), 202);
  ASSERT_EQ(f->fwd.finished.size(), 1u);
  EXPECT_EQ(f->fwd.finished[0].entries, (std::vector<std::string>{Series("a"), Series("b")}));
  EXPECT_EQ(f->Count("dd_forwarding_errors", {{"error", "malformed_payload"}}), 1);
}

TEST(IntakeTest, AlwaysMatchingProviderForwardsEmptyNames) {
  Fixture f(std::make_shared<AlwaysMatchingProvider>());
  // An empty name is still a name and reaches the filter. The second entry has no field 2 and is
  // passed over before the filter is asked, even though that one matches everything.
  f.Post("/api/v2/series", Field(1, Series("")) + Field(1, Field(1, "no name")));
  ASSERT_EQ(f.fwd.finished.size(), 1u);
  EXPECT_EQ(f.fwd.finished[0].entries, std::vector<std::string>{Series("")});
}

}  // namespace
}  // namespace quorv::endpoints::datadog
