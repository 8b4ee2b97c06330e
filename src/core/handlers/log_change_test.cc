/*
 * Tests the temporary log level change in two ways. The fixture sends requests straight into a
 * router and fires timers by hand on a fake clock, so an hour or a week costs no time and a
 * stopped timer can still be made to run. The last test uses a real server and asio timers
 * instead, to show that stopping and resetting also work there.
 */
#include "core/handlers/log_change.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/env/testing/recording_core.h"
#include "core/handlers/testing/fake_clock.h"
#include "core/http/testing/test_server.h"

namespace quorv::handlers {
namespace {

using namespace std::chrono_literals;

// Registers the endpoint as a server would, so the tests cover the routes too. The member
// initialisers run before the constructor body, which is why it can already use the level, router,
// recorders and clock declared below.
class LogChangeTest : public ::testing::Test {
 protected:
  LogChangeTest() {
    auto made = RegisterLogChangeEndpoint(level_, router_, {log::Logger(main_), log::Logger(sampled_)}, clock_);
    EXPECT_TRUE(made);
    handler_ = *made;
  }

  // Calls the router directly, without a socket, so the handler has finished and its effects can
  // be checked once this returns.
  http::Response Send(std::string method, std::string body) {
    http::Request request;
    request.method = std::move(method);
    EXPECT_TRUE(request.SetTarget("/set_log_level"));
    request.body = std::move(body);
    http::Response response;
    router_.ServeHTTP(request, response);
    return response;
  }

  log::AtomicLevel level_{log::Level::kInfo};
  http::Router router_;
  std::shared_ptr<env::testing::RecordingCore> main_ = std::make_shared<env::testing::RecordingCore>();
  // A second recorder, to show that a change is announced to each logger in the list and not just
  // to the first.
  std::shared_ptr<env::testing::RecordingCore> sampled_ = std::make_shared<env::testing::RecordingCore>();
  std::shared_ptr<testing::FakeClock> clock_ = std::make_shared<testing::FakeClock>();
  std::shared_ptr<LogChangeHandler> handler_;
};

TEST_F(LogChangeTest, DebugForTheDefaultDurationThenBack) {
  auto response = Send("PUT", R"({"log_level":"debug"})");
  EXPECT_EQ(response.status(), 200);
  EXPECT_TRUE(response.body().empty());
  EXPECT_EQ(level_.Get(), log::Level::kDebug);
  ASSERT_EQ(clock_->size(), 1u);
  // The body names no duration, so the default applies.
  EXPECT_EQ(clock_->delay(0), 60s);
  for (auto& core : {main_, sampled_}) {
    auto set = core->Find("log Level set to Debug");
    ASSERT_EQ(set.size(), 1u);
    // The switch to debug is itself announced at info.
    EXPECT_EQ(set[0].level, log::Level::kInfo);
    EXPECT_EQ(set[0].fields["duration"], "60");
  }

  clock_->Fire(0);
  EXPECT_EQ(level_.Get(), log::Level::kInfo);
  for (auto& core : {main_, sampled_}) {
    auto reset = core->Find("reset log level back to original level");
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0].fields["level"], "info");
  }
}

// The first change gets id 1 and the second id 2. The shorter second duration replaces the first
// one outright, so the level returns after 30 seconds, not 300.
TEST_F(LogChangeTest, OnlyTheLatestChangeResets) {
  ASSERT_EQ(Send("PUT", R"({"log_level":"debug","duration":300})").status(), 200);
  ASSERT_EQ(Send("PUT", R"({"log_level":"warn","duration":30})").status(), 200);
  EXPECT_EQ(level_.Get(), log::Level::kWarn);
  ASSERT_EQ(clock_->size(), 2u);
  EXPECT_EQ(clock_->delay(0), 300s);
  EXPECT_EQ(clock_->delay(1), 30s);
  EXPECT_TRUE(clock_->stopped(0));
  auto warn = main_->Find("log Level set to Warn");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].level, log::Level::kWarn);
  EXPECT_EQ(warn[0].fields["duration"], "30");

  // The superseded timer, even if it fires anyway, changes nothing.
  clock_->Fire(0);
  // The callback carries id 1 while the state is at 2, so it returns before touching the level or
  // the logs.
  EXPECT_EQ(level_.Get(), log::Level::kWarn);
  EXPECT_TRUE(main_->Find("reset log level back to original level").empty());

  clock_->Fire(1);
  EXPECT_EQ(level_.Get(), log::Level::kInfo);
  EXPECT_EQ(main_->Find("reset log level back to original level").size(), 1u);
}

TEST_F(LogChangeTest, RefusedRequestsChangeNothing) {
  // An accepted change comes first, so that there is a level and a pending reset for the refused
  // requests to disturb.
  ASSERT_EQ(Send("PUT", R"({"log_level":"debug"})").status(), 200);
  struct Case {
    std::string method, body, message;
  };
  // The empty object decodes without error and fails only at the level lookup, because its word is
  // empty. "INFO" fails there as well, while a wrong type or an unknown field is already refused
  // by the decoder.
  for (const auto& c : std::vector<Case>{
           {"POST", R"({"log_level":"info"})", "endpoint only accepts PUT requests"},
           {"PUT", R"({"log_level":"verbose"})",
            "unknown log level. valid levels are [info, debug, warn, error, panic, fatal]"},
           {"PUT", R"({"log_level":"INFO"})",
            "unknown log level. valid levels are [info, debug, warn, error, panic, fatal]"},
           {"PUT", R"({"log_level":"dpanic"})",
            "unknown log level. valid levels are [info, debug, warn, error, panic, fatal]"},
           {"PUT", R"({})", "unknown log level. valid levels are [info, debug, warn, error, panic, fatal]"},
           {"PUT", R"({"level":"info"})", "json: unknown field \"level\""},
           {"PUT", R"({"log_level":"info","duration":1.5})",
            "json: cannot unmarshal number 1.5 into field \"duration\" of type int"},
           {"PUT", R"({"log_level":"info","duration":"10"})",
            "json: cannot unmarshal string into field \"duration\" of type int"},
           {"PUT", R"({"log_level":7})", "json: cannot unmarshal number into field \"log_level\" of type string"},
           {"PUT", R"(["info"])", "json: cannot unmarshal array into a log change request"},
           {"PUT", "", "EOF"},
       }) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto response = Send(c.method, c.body);
    EXPECT_EQ(response.status(), 400);
    // The plain text error adds a newline to the message.
    EXPECT_EQ(response.body(), c.message + "\n");
    EXPECT_EQ(response.headers().Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers().Get("X-Content-Type-Options"), "nosniff");
  }
  // Kept out of the table because the text after the prefix is worded by the JSON library.
  auto malformed = Send("PUT", R"({"log_level":)");
  EXPECT_EQ(malformed.status(), 400);
  EXPECT_TRUE(malformed.body().starts_with("json: ")) << malformed.body();

  EXPECT_EQ(level_.Get(), log::Level::kDebug);
  // Still the one timer from the accepted change, not stopped, and firing it restores the level as
  // if nothing had come between.
  ASSERT_EQ(clock_->size(), 1u);
  EXPECT_FALSE(clock_->stopped(0));
  clock_->Fire(0);
  EXPECT_EQ(level_.Get(), log::Level::kInfo);
}

TEST_F(LogChangeTest, DurationsAreClampedAndAnythingAfterTheValueIsIgnored) {
  struct Case {
    std::string body;
    std::chrono::nanoseconds delay;
    std::string logged;
  };
  // The value -5 is logged as sent although its delay is 0. Both the largest signed and the
  // largest unsigned 64-bit number are cut to 7 * 24 * 3600 = 604800 seconds.
  for (const auto& c : std::vector<Case>{
           {R"({"log_level":"info","duration":0})", 0s, "0"},
           {R"({"log_level":"info","duration":-5})", 0s, "-5"},
           {R"({"log_level":"info","duration":null})", 60s, "60"},
           {R"({"log_level":"info","duration":9223372036854775807})", kMaxLogChangeDuration, "604800"},
           {R"({"log_level":"info","duration":18446744073709551615})", kMaxLogChangeDuration, "604800"},
           {R"({"log_level":"info","duration":2} trailing junk)", 2s, "2"},
       }) {
    SCOPED_TRACE(c.body);
    // The count before the request is the index of the timer that the request will add.
    size_t before = clock_->size();
    ASSERT_EQ(Send("PUT", c.body).status(), 200);
    ASSERT_EQ(clock_->size(), before + 1);
    EXPECT_EQ(clock_->delay(before), c.delay);
    // The recorder keeps the lines of earlier cases, so the newest one is taken.
    EXPECT_EQ(main_->Find("log Level set to Info").back().fields["duration"], c.logged);
  }
}

TEST_F(LogChangeTest, ErrorAndAboveAreSetSilently) {
  for (std::string word : {"error", "panic", "fatal"}) {
    ASSERT_EQ(Send("PUT", R"({"log_level":")" + word + R"("})").status(), 200);
  }
  // The level of the last word in the loop; each change replaced the one before.
  EXPECT_EQ(level_.Get(), log::Level::kFatal);
  EXPECT_TRUE(main_->Entries().empty());
}

TEST_F(LogChangeTest, StopDropsThePendingReset) {
  ASSERT_EQ(Send("PUT", R"({"log_level":"debug"})").status(), 200);
  handler_->Stop();
  EXPECT_TRUE(clock_->stopped(0));
  // Stands for a callback that was already under way when Stop ran. Stop moved the id from 1 to 2,
  // so the callback finds itself outdated and debug stays.
  clock_->Fire(0);
  EXPECT_EQ(level_.Get(), log::Level::kDebug);
}

TEST(LogChangeEndpoint, ResetsOnTheServersOwnTimers) {
  // The timers' context outlives the router that holds the handler and its pending timer.
  boost::asio::io_context timers;
  // Starts at warn, so that a reset cannot be mistaken for either of the levels requested below.
  log::AtomicLevel level(log::Level::kWarn);
  http::Router router;
  auto handler = RegisterLogChangeEndpoint(level, router, {log::Nop()}, NewAsioClock(timers.get_executor()));
  ASSERT_TRUE(handler);
  http::testing::TestServer server(router.AsHandler());
  http::testing::TestClient client(server.port());

  // GET is not routed and gets the router's 405, whereas POST is routed and gets the handler's own
  // 400.
  auto get = client.Do("GET", "/set_log_level");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->result_int(), 405);
  auto post = client.Do("POST", "/set_log_level", R"({"log_level":"debug"})");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->result_int(), 400);
  EXPECT_EQ(post->body(), "endpoint only accepts PUT requests\n");

  // A first change for a long while, then one of no duration: the second resets at once, the first never fires.
  ASSERT_EQ(client.Do("PUT", "/set_log_level", R"({"log_level":"info","duration":3600})")->result_int(), 200);
  EXPECT_EQ(level.Get(), log::Level::kInfo);
  ASSERT_EQ(client.Do("PUT", "/set_log_level", R"({"log_level":"debug","duration":0})")->result_int(), 200);
  // Nothing has run the timer context yet, so even a reset with no delay is still waiting and this
  // check cannot race with it.
  EXPECT_EQ(level.Get(), log::Level::kDebug);
  timers.run_for(2s);  // ends as soon as no timer is left: the stopped one does not hold it for an hour
  // The context counts as stopped when it ran out of work. Had the one-hour timer still been
  // pending, run_for would have returned after two seconds with this false.
  EXPECT_TRUE(timers.stopped());
  EXPECT_EQ(level.Get(), log::Level::kWarn);
}

}  // namespace
}  // namespace quorv::handlers
