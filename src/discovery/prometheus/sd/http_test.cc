/*
 * Checks HTTP service discovery from the content-type test and the body parser up to a running
 * discoverer. The first two tests call IsJSONContentType and ParseHTTPTargetGroups directly. The
 * refresh tests put an Endpoint, which serves whatever answer the test last set, behind a
 * discoverer that Running drives on its own thread. The test thread changes the answer, polls with
 * Eventually until enough requests, failures or updates have been seen, and then inspects what was
 * recorded. Endpoint and Running each guard their records with a mutex, because the test reads
 * them while the server and the discoverer are at work.
 */
#include "discovery/prometheus/sd/http.h"

#include <absl/synchronization/mutex.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/testutil/eventually.h"
#include "core/http/client.h"
#include "core/http/testing/test_server.h"
#include "core/instrument/scope/scope.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::HasSubstr;
using testutil::Eventually;

// The media type and charset compare without regard to case, quotes around the charset are fine,
// and outer blanks are dropped. A blank beside the slash, a semicolon with nothing after it or a
// charset other than UTF-8 makes the type unacceptable.
TEST(HTTPSD, ContentTypes) {
  for (const char* ok : {"application/json", "application/json;charset=UTF-8", "Application/JSON;Charset=\"utf-8\"",
                         "application/json; charset=\"utf-8\"", "  application/json  "}) {
    EXPECT_TRUE(IsJSONContentType(ok)) << ok;
  }
  for (const char* bad :
       {"application/jsonl; charset=\"utf-8\"", "application/json;charset=UTF-9", "application /json;charset=UTF-8",
        "application/ json;charset=UTF-8", "application/json;", "charset=UTF-8", "text/plain", ""}) {
    EXPECT_FALSE(IsJSONContentType(bad)) << bad;
  }
}

// Keeps the order of the targets, so that tests can compare against a plain list.
std::vector<std::string> Addresses(const TargetGroup& g) {
  std::vector<std::string> out;
  for (const auto& t : g.targets) out.emplace_back(t.Get("__address__"));
  return out;
}

// A group's source is the URL, a colon and the group's index in the array, so the third element of
// this body ends in ":2". Keys match in any case ("Targets", "LABELS"), and null targets count as
// none.
TEST(HTTPSD, BodiesBecomeGroups) {
  const std::string url = "http://sd.example/targets.json";
  auto groups = ParseHTTPTargetGroups(
      R"([{"targets":["127.0.0.1:9100","127.0.0.1"],"labels":{"env":"test","__meta_url":"served"}},
          {"Targets":null,"LABELS":{"a":"b"}}, {"labels":{}}, {}])",
      url);
  ASSERT_TRUE(groups.has_value()) << groups.error().Message();
  ASSERT_EQ(groups->size(), 4U);
  const TargetGroup& g = groups->at(0);
  EXPECT_EQ(g.source, url + ":0");
  EXPECT_EQ(Addresses(g), (std::vector<std::string>{"127.0.0.1:9100", "127.0.0.1"}));
  // The body serves a __meta_url of its own, "served", and the discovered URL replaces it.
  EXPECT_EQ(g.labels, labels::Labels::FromStrings("__meta_url", url, "env", "test"));
  EXPECT_EQ(groups->at(1).source, url + ":1");
  EXPECT_TRUE(groups->at(1).targets.empty());
  EXPECT_EQ(groups->at(1).labels.Get("a"), "b");
  // Even an empty object yields a group, so later elements keep their index and thereby their
  // source.
  EXPECT_EQ(groups->at(3).labels, labels::Labels::FromStrings("__meta_url", url));

  struct Bad {
    std::string body;
    std::string err;
  };
  // One bad element fails the whole body: in the first case the valid group before the null is not
  // returned either.
  const Bad bad[] = {
      {R"([{"targets":["a"]}, null])", "nil target group item found"},
      {R"([{"targets":["a"],"extra":1}])", "json: unknown field \"extra\""},
      {R"([{"labels":{"0a":"x"}}])", "\"0a\" is not a valid label name"},
      {R"([{"labels":{"a-b":"x"}}])", "\"a-b\" is not a valid label name"},
      {R"([{"labels":{"a":1}}])", "cannot unmarshal number"},
      {R"([{"targets":[1]}])", "cannot unmarshal number"},
      {R"([{"targets":"a"}])", "cannot unmarshal string"},
      {R"({"targets":["a"]})", "cannot unmarshal object"},
      {R"([{"targets":["a"])", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const auto& b : bad) {
    auto got = ParseHTTPTargetGroups(b.body, url);
    ASSERT_FALSE(got.has_value()) << b.body;
    EXPECT_THAT(got.error().Message(), HasSubstr(b.err)) << b.body;
  }
}

// An endpoint whose answer the test sets, counting the requests and keeping the last one's headers.
class Endpoint {
 public:
  struct Answer {
    int status = 200;
    std::string content_type = "application/json";
    std::string body = "[]";
  };

  Endpoint()
      : server_([this](http::Request& req, http::Response& res) {
          // The answer is read and the request recorded under one lock, so a request counted after
          // Set has returned was served with the new answer.
          absl::MutexLock l(&mu_);
          ++requests_;
          last_ = req.headers;
          target_ = req.target;
          res.SetStatus(answer_.status);
          res.headers().Set("Content-Type", answer_.content_type);
          res.Write(answer_.body);
        }) {}

  // The query string is there to show, through Target(), that the discoverer sends it on
  // unchanged.
  std::string URL() const { return "http://" + server_.address() + "/sd?x=1"; }
  void Set(Answer a) {
    absl::MutexLock l(&mu_);
    answer_ = std::move(a);
  }
  int Requests() {
    absl::MutexLock l(&mu_);
    return requests_;
  }
  http::Headers Last() {
    absl::MutexLock l(&mu_);
    return last_;
  }
  std::string Target() {
    absl::MutexLock l(&mu_);
    return target_;
  }

 private:
  absl::Mutex mu_;
  Answer answer_ ABSL_GUARDED_BY(mu_);
  int requests_ ABSL_GUARDED_BY(mu_) = 0;
  http::Headers last_ ABSL_GUARDED_BY(mu_);
  std::string target_ ABSL_GUARDED_BY(mu_);
  // Declared last, so the server starts after the state its handler uses exists and is destroyed
  // before that state goes.
  http::testing::TestServer server_;
};

// Runs a discoverer on a thread of its own and keeps every update it sends.
class Running {
 public:
  explicit Running(std::unique_ptr<Discoverer> d) : d_(std::move(d)) {
    // Started in the constructor's body, when the context, mutex and list that the thread uses are
    // already constructed.
    thread_ = std::thread([this] {
      d_->Run(ctx_, [this](std::vector<TargetGroup> groups) {
        absl::MutexLock l(&mu_);
        updates_.push_back(std::move(groups));
      });
    });
  }
  ~Running() {
    // Cancelling has to come before the join, which would otherwise wait for a Run that has not
    // been told to end.
    ctx_.Cancel();
    thread_.join();
  }
  size_t Count() {
    absl::MutexLock l(&mu_);
    return updates_.size();
  }
  // Returns a copy, since the discoverer's thread may grow the list as soon as the lock is
  // released. An index not yet reached throws, so wait on Count() first.
  std::vector<TargetGroup> Update(size_t i) {
    absl::MutexLock l(&mu_);
    return updates_.at(i);
  }

 private:
  std::unique_ptr<Discoverer> d_;
  core::Context ctx_;
  absl::Mutex mu_;
  std::vector<std::vector<TargetGroup>> updates_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

class HTTPSDRefresh : public ::testing::Test {
 protected:
  std::unique_ptr<sd::Discoverer> NewHTTPDiscoverer(std::chrono::milliseconds interval) {
    HTTPSDConfig c;
    c.url = endpoint_.URL();
    c.refresh_interval = ModelDuration(interval);
    EXPECT_TRUE(c.Validate().has_value());
    DiscovererOptions o;
    o.scope = scope_;
    o.user_agent = "Prometheus/2.45.6";
    o.http_client = curl_;
    auto d = c.NewDiscoverer(o);
    EXPECT_TRUE(d.has_value());
    return std::move(*d);
  }
  int64_t Failures() const { return scope_.Counter("prometheus_sd_http_failures_total").Value(); }

  // Fixture members outlive the locals of a test body, so a Running is joined before the endpoint
  // and the client it uses are destroyed.
  Endpoint endpoint_;
  std::shared_ptr<http::Client> curl_ = std::make_shared<http::Client>();
  std::pair<instrument::scope::Scope, instrument::scope::Closer> root_ =
      instrument::scope::NewRootScope({}, instrument::scope::Duration::zero());
  instrument::scope::Scope scope_ = root_.first;
};

TEST_F(HTTPSDRefresh, RequestAndVanishingGroups) {
  endpoint_.Set({.body = R"([{"targets":["a:1"]},{"targets":["b:1"]},{"targets":["c:1"]}])"});
  // An interval that is not a whole number of seconds shows that the header keeps the fraction:
  // 1500 ms is sent as "1.5".
  Running run(NewHTTPDiscoverer(std::chrono::milliseconds(1500)));
  ASSERT_TRUE(Eventually([&] { return run.Count() >= 1; }));
  http::Headers h = endpoint_.Last();
  EXPECT_EQ(h.Get("User-Agent"), "Prometheus/2.45.6");
  EXPECT_EQ(h.Get("Accept"), "application/json");
  EXPECT_EQ(h.Get("X-Prometheus-Refresh-Interval-Seconds"), "1.5");
  EXPECT_EQ(endpoint_.Target(), "/sd?x=1");
  EXPECT_EQ(run.Update(0).size(), 3U);

  // Fewer groups: the vanished indexes come as empty groups, so their targets go.
  endpoint_.Set({.body = R"([{"targets":["a:2"]}])"});
  ASSERT_TRUE(Eventually([&] { return run.Count() >= 2; }));
  auto second = run.Update(1);
  ASSERT_EQ(second.size(), 3U);
  EXPECT_EQ(Addresses(second[0]), std::vector<std::string>{"a:2"});
  EXPECT_EQ(second[1].source, endpoint_.URL() + ":1");
  EXPECT_TRUE(second[1].targets.empty());
  EXPECT_EQ(second[2].source, endpoint_.URL() + ":2");
  EXPECT_TRUE(second[2].targets.empty());
  EXPECT_EQ(Failures(), 0);
}

TEST_F(HTTPSDRefresh, FailuresAreCountedAndSendNothing) {
  struct Case {
    Endpoint::Answer answer;
    std::string err;  // for the reader: what the refresh fails with
  };
  const Case cases[] = {
      {{.status = 400, .content_type = "application/json", .body = "[]"},
       "server returned HTTP status 400 Bad Request"},
      {{.status = 200, .content_type = "text/plain; charset=utf-8", .body = "[]"},
       "unsupported content type \"text/plain; charset=utf-8\""},
      {{.status = 200, .content_type = "application/json", .body = "[{"}, "invalid JSON"},
      {{.status = 200, .content_type = "application/json", .body = "[null]"}, "nil target group item found"},
  };
  // Set before the discoverer starts: the endpoint's default answer is a valid empty list, which
  // would send an update and break the zero count below.
  endpoint_.Set(cases[0].answer);
  Running run(NewHTTPDiscoverer(std::chrono::milliseconds(50)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].err);
    endpoint_.Set(cases[i].answer);
    const int seen = endpoint_.Requests();
    const int64_t failed = Failures();
    // The answer is set before the count is read, so both requests after seen get the new answer.
    // Waiting for the second gives the first time to be handled, and the failure count must rise
    // as well.
    ASSERT_TRUE(Eventually([&] { return endpoint_.Requests() >= seen + 2 && Failures() >= failed + 1; }));
  }
  EXPECT_EQ(run.Count(), 0U);
  // The default answer is a success with no groups. It is still sent as an update, and it is empty
  // because no earlier update left indexes to clear.
  endpoint_.Set({});
  ASSERT_TRUE(Eventually([&] { return run.Count() >= 1; }));
  EXPECT_TRUE(run.Update(0).empty());
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
