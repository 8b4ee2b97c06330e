// Delivers series to a real Prometheus with its remote-write receiver on, then reads them back through its query
// API. Skipped when no prometheus binary is installed.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/labels/labels.h"
#include "delivery/appender/appender.h"
#include "delivery/promremote/client.h"
#include "delivery/testing/fakes.h"
#include "delivery/testing/scope.h"

// Runs a Prometheus process per test and checks what it stored, so the appender, encoder and
// remote-write client are exercised against a real receiver. SetUp picks a port, starts the
// process and polls it until it is ready; the test then writes to base_ and reads back through
// Query, which goes through Get like the readiness poll. TearDown runs even when SetUp stopped
// early, so pid_ and dir_ keep their empty defaults until there is something to undo.
extern char** environ;

namespace quorv::delivery::promremote {
namespace {

namespace fs = std::filesystem;

// Walks PATH entry by entry and returns the first executable match, or an empty string. The loop
// uses <= so that an empty last entry still counts: for "/a:" the second round starts at 3, equal
// to the size, and tries "prometheus" relative to the current directory.
std::string FindPrometheus() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(start, end - start)) / "prometheus";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// The port stays zero in the zeroed address, so bind makes the kernel choose a free one and
// getsockname reads it back. The socket is closed before returning so that the child process can
// bind the number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// GET through libcurl: the status and body, or status 0 when nothing answered.
std::pair<long, std::string> Get(const std::string& url) {
  std::string body;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Bounds each request, so that one stalled answer cannot hold up the readiness loop past its own
  // deadline check for long.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        // libcurl aborts the transfer when the callback reports any other number of bytes than it
        // was given.
        return s * n;
      });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return {status, body};
}

class PrometheusReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string bin = FindPrometheus();
    // The skip returns from SetUp with pid_ at 0 and dir_ empty, so TearDown has nothing to do.
    if (bin.empty()) GTEST_SKIP() << "no prometheus binary on PATH";
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorv_prometheus_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // process reads it.
    std::ofstream(dir_ / "prometheus.yml") << "global:\n  scrape_interval: 1h\n";
    port_ = FreePort();
    base_ = "http://127.0.0.1:" + std::to_string(port_);

    std::vector<std::string> args = {bin,
                                     "--config.file=" + (dir_ / "prometheus.yml").string(),
                                     "--storage.tsdb.path=" + (dir_ / "data").string(),
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--web.enable-remote-write-receiver",
                                     "--enable-feature=native-histograms"};
    // These pointers refer to the strings in args, which must stay unchanged until posix_spawn has
    // returned. The closing null marks the end of the list.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (dir_ / "prometheus.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in the order they are added: descriptor 1 already is the log file here, so
    // stderr joins it there and not the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int rc = posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly. The check comes after the file actions are
    // destroyed, since a failed assertion leaves SetUp at once.
    ASSERT_EQ(rc, 0);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // A refused connection gives status 0, which counts as not ready yet just like an HTTP error
    // does.
    while (Get(base_ + "/-/ready").first != 200) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "prometheus did not become ready";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  void TearDown() override {
    // Waiting for the process to end reaps it and makes sure it no longer writes into the
    // directory that is removed next.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (!dir_.empty()) {
      std::error_code ec;
      // With an error code argument a failed removal does not throw out of TearDown.
      fs::remove_all(dir_, ec);
    }
  }

  // The first result of an instant query.
  nlohmann::json Query(const std::string& expr) {
    // Expressions hold characters with a meaning in URLs; the parentheses of histogram_count(...)
    // become %28 and %29. The escaped string belongs to libcurl and goes back through curl_free.
    char* escaped = curl_easy_escape(nullptr, expr.c_str(), static_cast<int>(expr.size()));
    auto [status, body] = Get(base_ + "/api/v1/query?query=" + escaped);
    curl_free(escaped);
    EXPECT_EQ(status, 200) << body;
    auto j = nlohmann::json::parse(body, nullptr, false);
    // Unparsable JSON, an error reply without data and an empty result all come back as a null
    // value, which callers must check before indexing.
    if (j.is_discarded() || j["data"]["result"].empty()) return nlohmann::json();
    return j["data"]["result"][0];
  }

  pid_t pid_ = 0;
  fs::path dir_;
  int port_ = 0;
  std::string base_;
};

TEST_F(PrometheusReceiverTest, SeriesArriveAsWritten) {
  Config c;
  c.write_url = base_ + "/api/v1/write";
  c.http_client_timeout = std::chrono::seconds(10);
  c.user_agent = "quorvcollector/test";
  auto client = NewClient(c);
  ASSERT_TRUE(client);

  delivery::testing::TestScope ts;
  appender::Options o;
  o.instrument_opts = ts.Options();
  o.prom_client = *client;
  o.config_provider = delivery::testing::Provider();
  o.encoder = *metricencoding::SimpleEncoder(metricencoding::kCompressionSnappy);
  o.pool = proto::NewPool();
  o.executor = std::make_shared<ThreadPoolExecutor>(ThreadPoolExecutor::Options{2});
  o.scrape_interval = std::chrono::seconds(15);
  auto app = appender::NewAppender(o);
  ASSERT_TRUE(app) << app.error().Message();

  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  model::Metadata gauge;
  gauge.Type = model::MetricType::kGauge;
  // The __address__ label is given here so that the query below can show it does not reach the
  // server, while job and instance do.
  auto ls = labels::Labels::FromStrings("__name__", "quorv_e2e_gauge", "__address__", "10.1.2.3:9100", "job", "e2e",
                                        "instance", "i-1");
  ASSERT_FALSE((*app)->Add(model::ExposureFormat::kPrometheusText, gauge, ls, now, 42));
  model::histogram::Histogram h;
  h.schema = 0;
  h.count = 3;
  h.sum = 5.5;
  h.zero_count = 1;
  h.zero_threshold = 0.001;
  h.positive_spans = {{0, 2}};
  // Integer buckets are deltas to the previous bucket: {1, 0} means counts 1 and 1+0=1. With the
  // zero bucket's 1 that makes 3, which agrees with count.
  h.positive_buckets = {1, 0};
  model::Metadata hist;
  hist.Type = model::MetricType::kHistogram;
  ASSERT_FALSE((*app)->AddHistogram(model::ExposureFormat::kPrometheusText, hist,
                                    labels::Labels::FromStrings("__name__", "quorv_e2e_hist", "job", "e2e"), now, &h,
                                    nullptr));
  Error flushed = (*app)->FlushAndWait();
  ASSERT_FALSE(flushed) << flushed.Message();
  // The gauge and the histogram travel in one push, hence one push but two written samples.
  EXPECT_EQ(ts.Count("prom_remote_push.success"), 1);
  EXPECT_EQ(ts.Count("prom_remote_write.success"), 2);

  auto g = Query("quorv_e2e_gauge");
  ASSERT_FALSE(g.is_null());
  // The query API gives a value as a pair of timestamp and string, so the sample is at index 1 and
  // compares as text.
  EXPECT_EQ(g["value"][1], "42");
  EXPECT_EQ(g["metric"]["job"], "e2e");
  EXPECT_EQ(g["metric"]["instance"], "i-1");
  EXPECT_FALSE(g["metric"].contains("__address__"));

  // histogram_count gives a result only for native histograms, so this also shows that the sample
  // was not stored as a plain float.
  auto count = Query("histogram_count(quorv_e2e_hist)");
  ASSERT_FALSE(count.is_null());
  EXPECT_EQ(count["value"][1], "3");

  // A sample far outside the head block is refused with 400, and the body says why.
  ASSERT_FALSE((*app)->Add(model::ExposureFormat::kPrometheusText, gauge, ls, 1000, 1));
  // Timestamps are in milliseconds, so 1000 is one second after the epoch. Add accepts the sample,
  // and the refusal shows only when the flush hears from the server.
  Error refused = (*app)->FlushAndWait();
  ASSERT_TRUE(refused);
  EXPECT_EQ(WriteErrorStatus(refused), 400);
  EXPECT_TRUE(refused.Message().starts_with("expected HTTP 2XX status code: actual=400, body=")) << refused.Message();
  EXPECT_EQ(ts.Count("prom_remote_push.errors", {{"error", "bad_request"}}), 1);
}

}  // namespace
}  // namespace quorv::delivery::promremote
