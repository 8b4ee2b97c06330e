// What each scrape target keeps between its scrapes: N targets of one job, each scraped once from the same small
// exposition, and the heap that their targets and loops still hold afterwards, per target. The HTTP server, the
// runtime's pools and the appender are shared by all targets and made before the count starts.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "scrape/loop.h"
#include "scrape/payload_state.h"
#include "scrape/pool.h"

namespace quorv::scrape {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Families of counters, gauges and one histogram over a few pods, 50 series in all, with help and type lines.
std::string Exposition() {
  std::mt19937_64 rng(11);
  auto hex = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "0123456789abcdef"[rng() % 16];
    return s;
  };
  std::vector<std::string> pods;
  for (int i = 0; i < 4; ++i) {
    const std::string tmpl = hex(10);
    pods.push_back("container=\"checkout\",namespace=\"prod-commerce\",node=\"ip-10-0-3-" +
                   std::to_string(rng() % 256) + ".internal\",pod=\"checkout-" + tmpl + "-" + hex(5) + "\"");
  }
  const char* buckets[] = {"0.005", "0.01", "0.025", "0.05", "0.1", "0.25", "0.5", "1", "2.5", "+Inf"};
  std::string b;
  int n = 0;
  for (int f = 0; n < 50; ++f) {
    const bool histogram = f == 2;
    const std::string name = "node_http_requests" + std::to_string(f) + (histogram ? "_seconds" : "_total");
    b += "# HELP " + name + " Observed " + name + " per pod.\n# TYPE " + name +
         (histogram ? " histogram\n" : " counter\n");
    for (const auto& pod : pods) {
      if (n >= 50) break;
      if (histogram) {
        for (const char* le : buckets) {
          b += name + "_bucket{" + pod + ",le=\"" + le + "\"} " + std::to_string(rng() % 100000) + "\n";
        }
        b += name + "_sum{" + pod + "} " + std::to_string(rng() % 100000) + "\n";
        b += name + "_count{" + pod + "} " + std::to_string(rng() % 100000) + "\n";
        n += 12;
        break;  // one pod's histogram
      }
      b += name + "{" + pod + "} " + std::to_string(rng() % 1000000) + "\n";
      ++n;
    }
  }
  return b;
}

// A large target: counter families of 1,000 series each, every series with a value of its own besides its pod.
std::string LargeExposition(int series) {
  std::string b;
  for (int i = 0; i < series; ++i) {
    const std::string name = "kube_object_events" + std::to_string(i / 1000) + "_total";
    if (i % 1000 == 0) b += "# HELP " + name + " Events seen.\n# TYPE " + name + " counter\n";
    b += name + "{namespace=\"prod\",pod=\"worker-" + std::to_string(i % 500) + "\",uid=\"" + std::to_string(i * 7919) +
         "\"} " + std::to_string(i) + "\n";
  }
  return b;
}

// Answers every request with the same body, a thread per connection.
class Server {
 public:
  explicit Server(std::string body) : body_(std::move(body)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    port_ = acceptor_.local_endpoint().port();
    accept_ = std::thread([this] {
      for (;;) {
        auto s = std::make_shared<tcp::socket>(io_);
        boost::system::error_code ec;
        acceptor_.accept(*s, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        sockets_.push_back(s);
        threads_.emplace_back([this, s] { Serve(*s); });
      }
    });
  }
  ~Server() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& s : sockets_) ::shutdown(s->native_handle(), SHUT_RDWR);
    for (auto& t : threads_) t.join();
  }
  unsigned short port() const { return port_; }

 private:
  void Serve(tcp::socket& s) {
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      http::request<http::empty_body> req;
      http::read(s, buf, req, ec);
      if (ec) return;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/plain; version=0.0.4");
      res.body() = body_;
      res.keep_alive(true);
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec) return;
    }
  }

  std::string body_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_;
  std::mutex mu_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<std::thread> threads_;
  std::thread accept_;
};

class NopAppender final : public OptimizedAppender {
 public:
  Error Add(ExposureFormat, const Metadata&, const labels::Labels&, int64_t, double) override { return {}; }
  Error AddEncoded(ExposureFormat, const Metadata&, const EncodedLabels&, int64_t, double) override { return {}; }
  Error AddHistogram(ExposureFormat, const Metadata&, const labels::Labels&, int64_t, histogram::Histogram*,
                     histogram::FloatHistogram*) override {
    return {};
  }
  Error FlushAndWait() override { return {}; }
};

size_t HeapInUse() {
  const struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// The job of both benchmarks: an interval long enough that no scrape comes but the ones they make.
std::shared_ptr<ScrapeConfig> HourlyJob() {
  auto cfg = std::make_shared<ScrapeConfig>();
  cfg->job_name = "wide";
  cfg->scrape_interval = std::chrono::seconds(3600);
  cfg->scrape_timeout = std::chrono::seconds(10);
  return cfg;
}

std::shared_ptr<StaticConfigurationProvider> Provider(bool staleness) {
  auto provider = std::make_shared<StaticConfigurationProvider>();
  provider->extra_labels = labels::Labels::FromStrings("quorvcollector_id", "bench");
  provider->enable_staleness_markers = staleness;
  return provider;
}

// The i-th target of the job, on a path of its own of the server at address.
std::shared_ptr<Target> NumberedTarget(const std::string& address, size_t i, const ScrapeConfig& cfg) {
  return *NewTargetFromLabels(labels::Labels::FromStrings("__address__", address, "__metrics_path__",
                                                          "/target/" + std::to_string(i) + "/metrics", "instance",
                                                          "host-" + std::to_string(i) + ":9100"),
                              cfg);
}

// Arguments: the number of targets, whether staleness markers are on (they keep a set of series per target), and
// the series of each target: 0 for the small exposition, else that many of the large one.
void BM_TargetMemory(benchmark::State& state) {
  const auto targets = static_cast<size_t>(state.range(0));
  const bool staleness = state.range(1) != 0;
  const auto large = static_cast<int>(state.range(2));
  Server server(large > 0 ? LargeExposition(large) : Exposition());
  ScrapeRuntime runtime({.worker_threads = 1});
  auto cfg = HourlyJob();
  auto provider = Provider(staleness);
  auto client = *NewScrapeClient(*cfg, provider->user_agent, runtime.fetch_ptr());
  auto metrics = NewScrapeMetrics({});
  auto appender = std::make_shared<NopAppender>();
  AppenderFactoryFn factory = [appender](const Target&, const ScrapeConfig&) -> std::shared_ptr<OptimizedAppender> {
    return appender;
  };
  // As a scrape pool shares one among its loops.
  auto scratch = NewSampleScratchPool();
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  auto make = [&](size_t i) {
    auto target = NumberedTarget(address, i, *cfg);
    return NewScrapeLoop({.target = target,
                          .config = cfg,
                          .logger = log::Nop(),
                          .unsampled_logger = log::Nop(),
                          .appender_factory = factory,
                          .limits = LimitOptionsFromConfig(*cfg),
                          .config_provider = provider,
                          .metrics = metrics,
                          .client = client,
                          .runtime = &runtime,
                          .scratch_pool = scratch});
  };
  // Warm what every target shares: the connection, the runtime's pools, the interned metadata.
  {
    auto warm = make(0);
    ScrapeOnceForTest(*warm, std::chrono::system_clock::now());
  }
  double unscraped = 0, first = 0, steady = 0, second_ms = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Loop>> loops;
    loops.reserve(targets);
    malloc_trim(0);
    const size_t before = HeapInUse();
    for (size_t i = 0; i < targets; ++i) loops.push_back(make(i));
    const size_t made = HeapInUse();
    for (auto& l : loops) ScrapeOnceForTest(*l, std::chrono::system_clock::now());
    const size_t scraped_once = HeapInUse();
    const auto second_start = std::chrono::steady_clock::now();
    for (auto& l : loops) ScrapeOnceForTest(*l, std::chrono::system_clock::now());
    second_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - second_start).count();
    const size_t scraped_twice = HeapInUse();
    const auto n = static_cast<double>(targets);
    unscraped = static_cast<double>(made - before) / n;
    first = static_cast<double>(scraped_once - before) / n;
    steady = static_cast<double>(scraped_twice - before) / n;
    state.PauseTiming();
    loops.clear();
    state.ResumeTiming();
  }
  // What a target and its loop hold before their first scrape, after it, and between later scrapes.
  state.counters["bytes_per_target_unscraped"] = unscraped;
  state.counters["bytes_per_target_first"] = first;
  state.counters["bytes_per_target"] = steady;
  // The wall time of the second scrape of every target, per target (the scrapes of a large one are CPU-bound).
  state.counters["ms_per_second_scrape"] = second_ms / static_cast<double>(targets);
}
BENCHMARK(BM_TargetMemory)
    ->ArgNames({"targets", "staleness", "large"})
    ->Args({2000, 0, 0})
    ->Args({2000, 1, 0})
    ->Args({1, 0, 500000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// What a running target holds while it waits for its next scrape: N loops of one job, made as a scrape pool makes
// them (one copy of the options for all), each scraped once and then started, so that each waits out its offset
// of a long interval. Counted once every loop has begun its wait, per target, the target and its loop included.
void BM_IdleLoopMemory(benchmark::State& state) {
  const auto targets = static_cast<size_t>(state.range(0));
  Server server(Exposition());
  ScrapeRuntime runtime({.worker_threads = 1});
  auto cfg = HourlyJob();
  auto provider = Provider(false);
  auto client = *NewScrapeClient(*cfg, provider->user_agent, runtime.fetch_ptr());
  auto appender = std::make_shared<NopAppender>();
  std::atomic<size_t> waiting{0};
  auto hooks = std::make_shared<LoopTestHooks>();
  hooks->wait = [&waiting](std::chrono::nanoseconds d) {
    waiting.fetch_add(1, std::memory_order_relaxed);
    return d;
  };
  auto shared = ShareScrapeLoopOptions(
      {.config = cfg,
       .logger = log::Nop(),
       .unsampled_logger = log::Nop(),
       .appender_factory = [appender](const Target&, const ScrapeConfig&) -> std::shared_ptr<OptimizedAppender> {
         return appender;
       },
       .limits = LimitOptionsFromConfig(*cfg),
       .config_provider = provider,
       .metrics = NewScrapeMetrics({}),
       .client = client,
       .runtime = &runtime,
       .test_hooks = hooks});
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  auto make = [&](size_t i) {
    auto target = NumberedTarget(address, i, *cfg);
    return NewScrapeLoop(shared, target);
  };
  {
    auto warm = make(0);
    ScrapeOnceForTest(*warm, std::chrono::system_clock::now());
  }
  double idle = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Loop>> loops;
    loops.reserve(targets);
    waiting = 0;
    malloc_trim(0);
    const size_t before = HeapInUse();
    for (size_t i = 0; i < targets; ++i) {
      loops.push_back(make(i));
      ScrapeOnceForTest(*loops.back(), std::chrono::system_clock::now());
    }
    for (auto& l : loops) l->Run();
    while (waiting.load(std::memory_order_relaxed) < targets) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The wait is issued right after its length is asked for, on the same strand.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    idle = static_cast<double>(HeapInUse() - before) / static_cast<double>(targets);
    state.PauseTiming();
    for (auto& l : loops) l->RequestStop();
    for (auto& l : loops) l->Stop();
    loops.clear();
    state.ResumeTiming();
  }
  state.counters["bytes_per_idle_target"] = idle;
}
BENCHMARK(BM_IdleLoopMemory)->ArgNames({"targets"})->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The steady path of a cached series, without the fetch and the parser: the lookup by text key, the duplicate check,
// the record of the append and the walk over its label messages that the series writer makes, for every series
// of a target, scrape after scrape. Argument: the series of the target.
void BM_CachedSeriesPath(benchmark::State& state) {
  const auto series = static_cast<uint64_t>(state.range(0));
  PayloadState ps(false);
  ps.SetCacheValidity(1, nullptr);
  auto key_of = [](uint64_t i) { return (i + 1) * 0x9e3779b97f4a7c15ULL; };
  {
    auto cleanup = ps.PrepareForNextRun();
    for (uint64_t i = 0; i < series; ++i) {
      const auto ls =
          labels::Labels::FromStrings("__name__", "metric_" + std::to_string(i % 97), "instance", "host-1:9100", "job",
                                      "wide", "pod", "pod-" + std::to_string(i % 500), "uid", std::to_string(i * 7919));
      CachedSeries& c = ps.StoreCached(key_of(i));
      c = CachedSeries{.hash = ls.Hash(), .last_seen = ps.CacheStamp(), .has_name = true};
      ps.StoreCachedLabels(c, ls);
      ps.NoteCachedLabels(key_of(i), c);
    }
    ps.SweepCache();
    cleanup();
  }
  size_t bytes = 0;
  std::string out;  // as the series writer copies the messages into its request
  out.reserve(64 << 10);
  for (auto _ : state) {
    auto cleanup = ps.PrepareForNextRun();
    for (uint64_t i = 0; i < series; ++i) {
      CachedSeries* c = ps.FindCached(key_of(i));
      if (ps.AlreadyProcessedCached(*c)) continue;
      ps.RecordCached(*c);
      if (out.size() > (60 << 10)) {
        bytes += out.size();
        out.clear();
      }
      ps.CachedLabels(*c).ForEachMessage([&](std::string_view m) { out.append(m); });
    }
    ps.SweepCache();
    cleanup();
  }
  benchmark::DoNotOptimize(bytes);
  state.counters["ns_per_series"] = benchmark::Counter(static_cast<double>(state.iterations() * series),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CachedSeriesPath)->Arg(50)->Arg(2000)->Arg(500000);

}  // namespace
}  // namespace quorv::scrape
