#include "core/http/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "core/http/testing/test_server.h"

namespace quorv::http {
namespace {

using namespace std::chrono_literals;

// Takes a piece only on its second offer: every piece pauses the transfer once, until the test resumes it.
class PausingConsumer final : public BodyConsumer {
 public:
  bool OnHead(const Transfer& t) override {
    heads.fetch_add(1);
    return t.status == 200;
  }
  size_t OnData(std::string_view data) override {
    if (!offered_again_) {
      offered_again_ = true;
      paused.store(true);
      return kPause;
    }
    offered_again_ = false;
    body.append(data);
    return data.size();
  }

  std::atomic<int> heads{0};
  std::atomic<bool> paused{false};
  std::string body;

 private:
  bool offered_again_ = false;
};

// Runs the prepared transfer to its end, resuming it whenever the consumer paused it (unless resume is false).
void RunToEnd(Client& client, Transfer& t, PausingConsumer& c, bool resume = true, bool cancel_when_paused = false) {
  std::promise<void> done;
  client.Start(&t, [&] { done.set_value(); });
  auto ended = done.get_future();
  int pauses = 0;
  while (ended.wait_for(1ms) != std::future_status::ready) {
    if (!c.paused.exchange(false)) continue;
    ++pauses;
    if (cancel_when_paused) client.Cancel(&t, t.generation());
    if (resume) client.Resume(&t, t.generation());
  }
  if (resume && !cancel_when_paused) {
    EXPECT_GT(pauses, 0);
  }
}

void Prepare(Client& client, Transfer& t, PausingConsumer& c, const std::string& url) {
  client.Acquire(t, 1);
  curl_easy_setopt(t.easy(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(t.easy(), CURLOPT_HTTPGET, 1L);
  t.consumer = &c;
  t.ResetResponse();
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7919) % 26);
  return s;
}

TEST(ClientTest, APausedBodyArrivesWholeAndInOrderOnceResumed) {
  const std::string big = Pattern(3 << 20);
  testing::TestServer server([&](Request& req, Response& res) {
    if (req.path == "/missing") {
      res.SetStatus(404);
      res.Write(req.raw_query.empty() ? "gone" : big);
      return;
    }
    res.headers().Set("Content-Type", "text/plain");
    res.headers().Set("Content-Encoding", "gzip");
    res.Write(big);
  });
  Client client;
  Transfer t;
  PausingConsumer c;
  Prepare(client, t, c, "http://" + server.address() + "/big");
  RunToEnd(client, t, c);
  EXPECT_EQ(t.code, CURLE_OK) << t.error_message();
  EXPECT_EQ(t.status, 200);
  EXPECT_EQ(t.content_type, "text/plain");
  EXPECT_EQ(t.content_encoding, "gzip");
  EXPECT_EQ(c.heads.load(), 1);
  EXPECT_EQ(c.body.size(), big.size());
  EXPECT_TRUE(c.body == big);

  // An unwanted body never reaches the consumer: read for the connection's sake up to the limit, given up past it.
  for (auto [query, code] : {std::pair{"", CURLE_OK}, std::pair{"?big", CURLE_WRITE_ERROR}}) {
    PausingConsumer missing;
    Prepare(client, t, missing, "http://" + server.address() + "/missing" + query);
    RunToEnd(client, t, missing, false);
    EXPECT_EQ(t.status, 404);
    EXPECT_EQ(t.code, code) << query;
    EXPECT_TRUE(missing.body.empty());
    EXPECT_FALSE(missing.paused.load());
  }
  client.Release(t);
}

TEST(ClientTest, CancellingAPausedTransferEndsIt) {
  const std::string big = Pattern(1 << 20);
  testing::TestServer server([&](Request&, Response& res) { res.Write(big); });
  Client client;
  Transfer t;
  PausingConsumer c;
  Prepare(client, t, c, "http://" + server.address() + "/");
  RunToEnd(client, t, c, false, true);
  EXPECT_TRUE(t.canceled);
  EXPECT_EQ(t.code, CURLE_ABORTED_BY_CALLBACK);
  EXPECT_LT(c.body.size(), big.size());
  EXPECT_EQ(client.InFlight(), 0u);
}

}  // namespace
}  // namespace quorv::http
