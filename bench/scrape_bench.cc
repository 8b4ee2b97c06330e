// One scrape of a 1,000-series body (or, "pods", of a 2,000-series body shaped like the scrape benchmark's) by a scrape
// loop against a loopback HTTP server: fetch, decompression, parse, target labels, metric relabelling, the duplicate
// check, the appender calls, the report series and the flush. The appender only counts, so the figures are the engine's
// own. allocs_per_sample counts heap allocations of every thread (the fetch thread and the loop's workers included)
// during the timed scrapes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <new>
#include <random>
#include <thread>

#include "base/bytes/testing/deflate.h"
#include "scrape/loop.h"
#include "scrape/pool.h"
#include "scrape/relabel/config.h"

namespace {
// Raised by the operator new below on every thread, the server's included. Relaxed order is enough
// because only totals are compared. Direct calls to malloc and the aligned forms of operator new
// are not counted.
std::atomic<uint64_t> g_allocs{0};
// Allocations that glibc serves from a chunk of 1 KiB or more: when they miss its thread cache while fastbins hold
// chunks, each first consolidates all of them. The server's copy of the body it answers with is not counted.
std::atomic<uint64_t> g_large_allocs{0};
// On 64-bit glibc a chunk is the request plus 8 bytes, rounded up to a multiple of 16: 1000 bytes
// give 1008 and 1001 give 1024, so this is the smallest request that takes a 1 KiB chunk.
constexpr std::size_t kLargeAlloc = 1001;
thread_local bool t_server_thread = false;
}  // namespace

// Replaces the global operator for the whole program. A zero size asks for one byte, since
// malloc(0) may return null and would then be taken for a failure.
[[gnu::noinline]] void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (n >= kLargeAlloc && !t_server_thread) g_large_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array is counted once and its memory also comes from
// malloc, as the delete forms need.
[[gnu::noinline]] void* operator new[](std::size_t n) { return operator new(n); }
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quorv::scrape {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr int kSeries = 1000;

// Gives 50 families of 20 series. The handler differs for each i, so the series of a family stay
// distinct even after the labeldrop rule has removed pod. kSeries has to remain a multiple of 50,
// or the division loses the rest.
std::string Body() {
  std::string b;
  for (int f = 0; f < 50; ++f) {
    const std::string name = "app_requests_" + std::to_string(f) + "_total";
    b += "# HELP " + name + " Requests handled, by method, code and handler.\n# TYPE " + name + " counter\n";
    for (int i = 0; i < kSeries / 50; ++i) {
      b += name + "{method=\"" + (i % 2 ? "GET" : "POST") + "\",code=\"" + std::to_string(200 + i % 5) +
           "\",handler=\"/api/v1/resource/" + std::to_string(i) + "\",pod=\"app-7d9f8c6b5-x2k4q\"} " +
           std::to_string(1000 + i * 7) + "\n";
    }
  }
  return b;
}

// The shape of the scrape benchmark's bodies: families of counters, gauges and histograms, each series with three
// to seven labels of a pod (namespace, pod, container, node, template hash, image, uid), values of varied size.
std::string PodBody(int series) {
  // The fixed seed gives the same body on each run, so figures can be compared between runs.
  std::mt19937_64 rng(7);
  auto hex = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
    return s;
  };
  const char* apps[] = {"checkout", "payments-api", "frontend", "inventory", "search-indexer", "auth-gateway"};
  const char* namespaces[] = {"prod-commerce", "prod-platform", "kube-system", "staging-search", "dev-sandbox"};
  const char* subsystems[] = {"cpu", "memory", "disk", "network", "http", "grpc", "netstat", "sockstat"};
  std::vector<std::vector<std::pair<std::string, std::string>>> pods;
  for (int i = 0; i < 22; ++i) {
    const std::string app = apps[rng() % 6], tmpl = hex(10);
    pods.push_back({{"container", app},
                    {"image", "registry.example/" + app + ":v1." + std::to_string(rng() % 40)},
                    {"namespace", namespaces[rng() % 5]},
                    {"node", "ip-10-0-" + std::to_string(rng() % 8) + "-" + std::to_string(rng() % 256) + ".internal"},
                    {"pod", app + "-" + tmpl + "-" + hex(5)},
                    {"pod_template_hash", tmpl},
                    {"uid", hex(8) + "-" + hex(4) + "-" + hex(4) + "-" + hex(4) + "-" + hex(12)}});
  }
  const char* buckets[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "+Inf"};
  std::string b;
  int n = 0;
  for (int f = 0; n < series; ++f) {
    const int kind = static_cast<int>(rng() % 10);  // 5 counters, 4 gauges, 1 histogram in 10
    const std::string unit = kind < 5 ? "total" : kind < 9 ? "bytes" : "seconds";
    const std::string name =
        "node_" + std::string(subsystems[rng() % 8]) + "_requests" + std::to_string(f) + "_" + unit;
    b += "# HELP " + name + " Observed " + name + " per pod.\n# TYPE " + name + " " +
         (kind < 5   ? "counter"
          : kind < 9 ? "gauge"
                     : "histogram") +
         "\n";
    // Takes the first 3 to 7 pairs of each pod in the order above: width 3 stops at namespace, and
    // width 5 is the first to include the pod name.
    const size_t width = 3 + rng() % 5;
    for (const auto& pod : pods) {
      // Skips about a quarter of the pods, so families differ in size. The limit is tested before
      // a pod is written and a histogram adds 12 lines, so the body can overshoot: with a target
      // of 2000, from 1999 to 2011 at most.
      if (n >= series || rng() % 4 == 0) continue;
      std::string labels;
      for (size_t i = 0; i < width; ++i) labels += (i ? "," : "") + pod[i].first + "=\"" + pod[i].second + "\"";
      const double v = static_cast<double>(rng() % 1000000000) / (kind < 5 ? 1 : 100);
      if (kind == 9) {
        for (int i = 0; i < 10; ++i) {
          // The factor i + 1 makes the buckets rise, as cumulative counts must; the last one,
          // +Inf, comes to v * 10, the same as _count below.
          b += name + "_bucket{" + labels + ",le=\"" + buckets[i] + "\"} " + std::to_string(v * (i + 1)) + "\n";
        }
        b += name + "_sum{" + labels + "} " + std::to_string(v / 7) + "\n";
        b += name + "_count{" + labels + "} " + std::to_string(v * 10) + "\n";
        n += 12;
      } else {
        b += name + "{" + labels + "} " + std::to_string(v) + "\n";
        ++n;
      }
    }
  }
  return b;
}

// Answers every request on one keep-alive connection with the same body.
class Server {
 public:
  // Compresses the body once, so no timed answer pays for it. Port 0 lets the system pick a free
  // port, which is read back before the thread starts. io_ must stay declared ahead of acceptor_,
  // which is built from it.
  Server(std::string body, bool gzip)
      : body_(gzip ? quorv::bytes::testing::Gzip(body) : std::move(body)),
        gzip_(gzip),
        acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] {
      t_server_thread = true;
      for (;;) {
        tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        boost::beast::flat_buffer buf;
        // A read error, the peer's close included, leaves this loop and goes back to accept; until
        // then a second client waits in the listen queue. buf lives across requests because a read
        // may take in bytes of the next one.
        for (;;) {
          http::request<http::string_body> req;
          http::read(s, buf, req, ec);
          if (ec) break;
          http::response<http::string_body> res{http::status::ok, 11};
          res.set(http::field::content_type, "text/plain; version=0.0.4");
          if (gzip_) res.set(http::field::content_encoding, "gzip");
          res.body() = body_;
          res.keep_alive(true);
          // Sets Content-Length, by which the client finds the end of the body on a connection
          // that stays open.
          res.prepare_payload();
          http::write(s, res, ec);
          if (ec) break;
        }
      }
    });
  }
  // Shutting down the listening socket makes a blocked accept return an error, which ends the
  // thread and lets join return. A thread reading from an open connection is not woken by this, so
  // the client has to close its end first.
  ~Server() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  unsigned short port() const { return port_; }

 private:
  std::string body_;
  bool gzip_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_;
  std::thread thread_;
};

double ProcessCPUNanos() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Counts what the loop hands over and reports success at once. The counters are plain integers, so
// calls must not overlap each other or the reads in the benchmark.
class CountingAppender final : public OptimizedAppender {
 public:
  Error Add(ExposureFormat, const Metadata&, const labels::Labels& lset, int64_t, double) override {
    bytes += lset.Len();
    ++samples;
    return {};
  }
  Error AddEncoded(ExposureFormat, const Metadata&, const EncodedLabels& lset, int64_t, double) override {
    bytes += lset.Len();
    ++samples;
    return {};
  }
  Error AddHistogram(ExposureFormat, const Metadata&, const labels::Labels&, int64_t, histogram::Histogram*,
                     histogram::FloatHistogram*) override {
    return {};
  }
  Error FlushAndWait() override { return {}; }
  uint64_t samples = 0;
  uint64_t bytes = 0;
};

void BM_ScrapeLoopIteration(benchmark::State& state) {
  const bool gzip = state.range(0) != 0;
  const bool relabel_rules = state.range(1) != 0;
  const bool pods = state.range(2) != 0;
  const std::string body = pods ? PodBody(2000) : Body();
  int series = 0;
  // Counts the lines that do not start with '#': 1000 for Body, 2000 to 2011 for PodBody. The body
  // has to end in a newline, which brings at to body.size(); without one, npos + 1 wraps to 0 and
  // the walk starts over.
  for (size_t at = 0; at < body.size(); at = body.find('\n', at) + 1) series += body[at] != '#';
  // Declared before the runtime, the client and the loop, and so destroyed after them, as its
  // destructor needs the client's connection gone.
  Server server(body, gzip);
  ScrapeRuntime runtime({.worker_threads = 1});
  auto cfg = std::make_shared<ScrapeConfig>();
  cfg->job_name = "bench";
  cfg->scrape_interval = std::chrono::seconds(3600);
  cfg->scrape_timeout = std::chrono::seconds(10);
  if (relabel_rules) {
    // Names in the body start with app_ or node_, so this rule is tried on the series and drops
    // none; the next one only removes the pod label.
    cfg->metric_relabel_configs.push_back(*relabel::NewConfig(
        {.source_labels = std::vector<std::string>{"__name__"}, .regex = "go_.*", .action = "drop"}));
    cfg->metric_relabel_configs.push_back(*relabel::NewConfig({.regex = "pod", .action = "labeldrop"}));
  }
  auto target = *NewTargetFromLabels(
      labels::Labels::FromStrings("__address__", "127.0.0.1:" + std::to_string(server.port())), *cfg);
  auto provider = std::make_shared<StaticConfigurationProvider>();
  provider->extra_labels = labels::Labels::FromStrings("quorvcollector_id", "bench");
  auto client = *NewScrapeClient(*cfg, provider->user_agent, runtime.fetch_ptr());
  auto appender = std::make_shared<CountingAppender>();
  auto loop =
      NewScrapeLoop({.target = target,
                     .config = cfg,
                     .logger = log::Nop(),
                     .unsampled_logger = log::Nop(),
                     .appender_factory = [&](const Target&, const ScrapeConfig&) -> std::shared_ptr<OptimizedAppender> {
                       return appender;
                     },
                     .config_provider = provider,
                     .metrics = NewScrapeMetrics({}),
                     .client = client,
                     .runtime = &runtime});
  // Warm: the series cache, the buffers and the connection.
  for (int i = 0; i < 3; ++i) ScrapeOnceForTest(*loop, std::chrono::system_clock::now());
  const uint64_t samples_before = appender->samples;
  const uint64_t allocs_before = g_allocs.load();
  const uint64_t large_before = g_large_allocs.load();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = ProcessCPUNanos();
  for (auto _ : state) ScrapeOnceForTest(*loop, std::chrono::system_clock::now());
  const double cpu_ns = ProcessCPUNanos() - cpu_start;
  const double elapsed_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double samples = static_cast<double>(appender->samples - samples_before);
  // The per-sample figures divide by the series in the body, not by what reached the appender, so
  // report series do not water them down.
  const double scraped = static_cast<double>(state.iterations()) * series;
  state.counters["ns_per_sample"] = elapsed_ns / scraped;
  // CPU of every thread of the process, the in-process server's included.
  state.counters["cpu_ns_per_sample"] = cpu_ns / scraped;
  state.counters["allocs_per_sample"] = static_cast<double>(g_allocs.load() - allocs_before) / scraped;
  state.counters["allocs_per_scrape"] =
      static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(state.iterations());
  // Leaves out the server's thread, unlike the two allocation counters above.
  state.counters["large_allocs_per_scrape"] =
      static_cast<double>(g_large_allocs.load() - large_before) / static_cast<double>(state.iterations());
  state.counters["samples_per_scrape"] = samples / static_cast<double>(state.iterations());
}
// The rules are measured on the plain 1,000-series body only. Real time sets the number of
// iterations, as part of the work runs on threads other than the benchmark's own.
BENCHMARK(BM_ScrapeLoopIteration)
    ->ArgNames({"gzip", "rules", "pods"})
    ->Args({0, 0, 0})
    ->Args({1, 0, 0})
    ->Args({0, 1, 0})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace quorv::scrape
