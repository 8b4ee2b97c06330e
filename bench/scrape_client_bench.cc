// Scrapes of a small body (about 4 KiB, 50 series) from a loopback server through the real scrape client: the
// request's set-up, the transfer on the HTTP client's thread, the body through the read-ahead reader, and the end of
// the exchange; no parse. range(0) scrapes run at once, each with its own transfer, as the loops of one job's many
// targets do. The counters give the CPU per scrape of the HTTP client's thread (fetch_thread_us) and of the thread
// that runs the scrapes' coroutines (executor_us), and the heap allocations per scrape of the latter
// (executor_allocs); the server answers from other threads, counted in none.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "alloc_counter.h"
#include "scrape/scrape_client.h"
#include "scrape/testing/exposition_server.h"

namespace quorv::scrape {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char kFetchThread[] = "bench-fetch";

std::string Body() {
  std::string b;
  for (int i = 0; i < 50; ++i) {
    b += "http_requests_total{method=\"get\",code=\"200\",handler=\"/api/v1/items\",instance_slot=\"" +
         std::to_string(i) + "\"} " + std::to_string(1234567 + i * 31) + "\n";
  }
  return b;
}

// The CPU time a thread of this process has used, found by its name; 0 when there is none.
double ThreadCPUSeconds(const char* name) {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  double out = 0;
  while (dirent* d = readdir(dir)) {
    if (d->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + d->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) continue;
    std::string stat;
    std::getline(std::ifstream(base + "/stat"), stat);
    // utime and stime are the 14th and 15th fields; the name in parentheses may hold spaces.
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    out = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  closedir(dir);
  return out;
}

double ClockSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The heap allocations that the thread running io has made so far.
uint64_t AllocsOn(asio::io_context& io) {
  std::promise<uint64_t> count;
  asio::post(io, [&] { count.set_value(bench_alloc::t_allocs); });
  return count.get_future().get();
}

struct Scraper {
  Transfer transfer;
  ReadAhead body;
  size_t bytes = 0;
};

asio::awaitable<Error> ScrapeOnce(const ScrapeClient& client, Scraper& s, const std::string& url) {
  const FetchRequest req{.url = url,
                         .accept = "text/plain;version=0.0.4",
                         .enable_compression = false,
                         .scrape_timeout = 10s,
                         .deadline = std::chrono::steady_clock::now() + 10s};
  const Context ctx;
  Error err = co_await client.Get(s.transfer, s.body, req, ctx);
  while (!err) {
    const uint64_t seen = s.body.events();
    bool ended = false;
    const std::string_view piece = s.body.Take(&ended);
    s.bytes += piece.size();
    if (!piece.empty()) continue;
    if (ended) {
      err = ScrapeClient::BodyError(s.transfer, s.body);
      break;
    }
    co_await s.body.Changed(seen);
  }
  co_await client.End(s.transfer, s.body, ctx);
  co_return err;
}

void BM_ScrapeClientFetch(benchmark::State& state) {
  const std::string body = Body();
  testing::ExpositionServer server(
      [&](const testing::ServedRequest&) { return testing::ServedResponse{.body = body}; });
  auto runtime = std::make_shared<FetchRuntime>(FetchRuntimeOptions{.thread_name = kFetchThread});
  auto client = ScrapeClient::New({}, "bench", {.user_agent = "quorvcollector/bench"}, runtime);
  if (!client) {
    state.SkipWithError("no client");
    return;
  }
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::thread exec([&] { io.run(); });
  clockid_t exec_clock{};
  pthread_getcpuclockid(exec.native_handle(), &exec_clock);

  const std::string url = "http://" + server.address() + "/metrics";
  std::vector<Scraper> scrapers(static_cast<size_t>(state.range(0)));
  auto round = [&] {
    std::vector<std::future<Error>> done;
    done.reserve(scrapers.size());
    for (Scraper& s : scrapers) done.push_back(asio::co_spawn(io, ScrapeOnce(**client, s, url), asio::use_future));
    bool ok = true;
    for (auto& f : done) ok = !f.get() && ok;
    return ok;
  };
  // The connections are opened before the timing starts, as a steady scrape finds them.
  if (!round()) state.SkipWithError("scrape failed");
  const double fetch_before = ThreadCPUSeconds(kFetchThread);
  const double exec_before = ClockSeconds(exec_clock);
  const uint64_t exec_allocs_before = AllocsOn(io);
  for (auto _ : state) {
    if (!round()) {
      state.SkipWithError("scrape failed");
      break;
    }
  }
  const double scrapes = static_cast<double>(state.iterations()) * static_cast<double>(scrapers.size());
  state.counters["fetch_thread_us"] = (ThreadCPUSeconds(kFetchThread) - fetch_before) * 1e6 / scrapes;
  state.counters["executor_us"] = (ClockSeconds(exec_clock) - exec_before) * 1e6 / scrapes;
  state.counters["executor_allocs"] = static_cast<double>(AllocsOn(io) - exec_allocs_before) / scrapes;
  state.SetItemsProcessed(static_cast<int64_t>(scrapes));
  guard.reset();
  exec.join();
}
BENCHMARK(BM_ScrapeClientFetch)->ArgName("concurrent")->Arg(1)->Arg(32)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace quorv::scrape
