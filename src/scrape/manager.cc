#include "scrape/manager.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstring>

#include "base/errors/multi_error.h"
#include "base/strconv/quote.h"
#include "core/os/thread_name.h"

namespace quorv::scrape {
namespace {

// The label-set text of the Prometheus libraries: {a="b", c="d"}.
std::string ExternalLabelsText(const labels::Labels& ls) {
  std::string out = "{";
  bool first = true;
  for (const auto& l : ls) {
    if (!first) out += ", ";
    first = false;
    out.append(l.name).append("=");
    strconv::AppendQuote(out, l.value);
  }
  out += "}";
  return out;
}

std::string ReverseLookup(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NAMEREQD) != 0) return {};
  // Reverse lookups answer absolute names.
  std::string name(host);
  if (!name.empty() && name.back() != '.') name += '.';
  return name;
}

}  // namespace

ManagerOptions ManagerOptions::WithInstrumentation(instrument::Options d, instrument::Options e) const {
  ManagerOptions o = *this;
  o.defaultInstruments = std::move(d);
  o.extendedInstruments = std::move(e);
  return o;
}
ManagerOptions ManagerOptions::WithAppenderFactory(AppenderFactoryFn f) const {
  ManagerOptions o = *this;
  o.appenderFactory = std::move(f);
  return o;
}
ManagerOptions ManagerOptions::WithConfigProvider(std::shared_ptr<const ConfigurationProvider> p) const {
  ManagerOptions o = *this;
  o.configProvider = std::move(p);
  return o;
}
ManagerOptions ManagerOptions::WithTunnelProviders(TunnelProviderFactory f) const {
  ManagerOptions o = *this;
  o.tunnelProviders = std::move(f);
  return o;
}
ManagerOptions ManagerOptions::WithScrapeTimestampTolerance(std::chrono::nanoseconds d) const {
  ManagerOptions o = *this;
  o.scrapeTimestampTolerance = d;
  return o;
}
ManagerOptions ManagerOptions::WithRuntime(ScrapeRuntimeOptions r) const {
  ManagerOptions o = *this;
  o.runtime = r;
  return o;
}
ManagerOptions ManagerOptions::WithReloadInterval(std::chrono::nanoseconds d) const {
  ManagerOptions o = *this;
  o.reloadInterval = d;
  return o;
}

ManagerOptions ManagerOptions::WithStopDrainTimeout(std::chrono::nanoseconds d) const {
  ManagerOptions o = *this;
  o.stopDrainTimeout = d;
  return o;
}

Error ManagerOptions::Validate() const {
  errors::MultiError multi;
  if (!defaultInstruments) multi = multi.Add(errors::New("default instrument opts are required"));
  if (!extendedInstruments) multi = multi.Add(errors::New("extended instrument opts are required"));
  if (!appenderFactory) multi = multi.Add(errors::New("appender factory is required"));
  return multi.FinalError();
}

Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (Error err = options.Validate()) return Fail(errors::Propagate(err));
  if (!options.configProvider) options.configProvider = std::make_shared<StaticConfigurationProvider>();
  return std::unique_ptr<Manager>(new Manager(std::move(options)));
}

Manager::Manager(ManagerOptions options)
    : opts_(std::move(options)),
      logger_(opts_.defaultInstruments->SampledLogger()),
      unsampledLogger_(opts_.defaultInstruments->Logger()),
      runtime_(std::make_unique<ScrapeRuntime>(opts_.runtime)),
      metrics_(NewScrapeMetrics(opts_.defaultInstruments->MetricsScope())),
      stalenessProcessor_(std::make_unique<StalenessProcessor>(logger_, runtime_->executor())) {
  nextTick_ = std::chrono::steady_clock::now() + opts_.reloadInterval;
}

Manager::~Manager() { Stop(); }

uint64_t Manager::jitterSeed() const {
  std::lock_guard lock(const_cast<std::mutex&>(mtxScrape_));
  return jitterSeed_;
}

Error Manager::Run(TargetSetsChannel& ch) {
  std::thread reloader_thread([this] {
    os::SetThreadName("scrape-reload");
    reloader();
  });
  for (;;) {
    {
      std::lock_guard lock(sig_mu_);
      if (graceShut_) break;
    }
    // The channel has no select: a short wait lets the shutdown be seen promptly.
    auto sets = ch.ReceiveFor(std::chrono::milliseconds(50));
    if (!sets) continue;
    {
      std::lock_guard lock(mtxScrape_);
      targetSets_ = std::move(*sets);
    }
    std::lock_guard lock(sig_mu_);
    // One slot: a pending signal already covers this update.
    triggerReload_ = true;
    sig_cv_.notify_all();
  }
  reloader_thread.join();
  return {};
}

void Manager::reloader() {
  for (;;) {
    {
      std::unique_lock lock(sig_mu_);
      // The ticker keeps one tick that fell due while nobody waited; later ones are dropped, its phase kept.
      sig_cv_.wait_until(lock, nextTick_, [&] { return graceShut_; });
      if (graceShut_) return;
      const auto now = std::chrono::steady_clock::now();
      if (now < nextTick_) continue;
      while (nextTick_ <= now) nextTick_ += opts_.reloadInterval;
      sig_cv_.wait(lock, [&] { return graceShut_ || triggerReload_; });
      if (graceShut_) return;
      triggerReload_ = false;
      // A tick that fell due while waiting for the signal is still there for the next round.
      if (std::chrono::steady_clock::now() >= nextTick_) nextTick_ = std::chrono::steady_clock::now();
    }
    reload();
  }
}

void Manager::reload() {
  std::lock_guard lock(mtxScrape_);
  if (!targetSets_) return;
  std::vector<std::thread> syncs;
  for (const auto& [name, groups] : *targetSets_) {
    auto pit = scrapePools_.find(name);
    if (pit == scrapePools_.end()) {
      auto cit = scrapeConfigs_.find(name);
      if (cit == scrapeConfigs_.end()) {
        logger_.Error("error reloading target set, scrape pool may not be initialized yet",
                      {log::String("targetSetName", name)});
        continue;
      }
      std::shared_ptr<TunnelProvider> tunnel;
      if (opts_.tunnelProviders) tunnel = opts_.tunnelProviders(name);
      auto pool = NewScrapePool(
          cit->second,
          ScrapePoolOptions{.appender_factory = opts_.appenderFactory,
                            .config_provider = opts_.configProvider,
                            .tunnel_provider = std::move(tunnel),
                            .metrics = metrics_,
                            .staleness_processor = stalenessProcessor_.get(),
                            .logger = logger_.With({log::String("targetSetName", name)}),
                            .unsampled_logger = unsampledLogger_.With({log::String("targetSetName", name)}),
                            .jitter_seed = jitterSeed_,
                            .scrape_timestamp_tolerance = opts_.scrapeTimestampTolerance,
                            .runtime = runtime_.get()});
      if (!pool) {
        logger_.Error("error creating new scrape pool", {log::Err(pool.error()), log::String("targetSetName", name)});
        continue;
      }
      pit = scrapePools_.emplace(name, std::move(*pool)).first;
    }
    // One short-lived thread per pool for the length of the reload: a sync waits for loops that stop.
    syncs.emplace_back([pool = pit->second, &groups] {
      os::SetThreadName("scrape-sync");
      pool->Sync(groups);
    });
  }
  for (auto& t : syncs) t.join();
}

Error Manager::setJitterSeed(const labels::Labels& external_labels) {
  auto fqdn = getFqdn();
  if (!fqdn) return fqdn.error();
  const std::string input = *fqdn + ExternalLabelsText(external_labels);
  jitterSeed_ = XXH64(input.data(), input.size(), 0);
  return {};
}

Error Manager::ApplyConfig(const PrometheusConfig& cfg) {
  std::lock_guard lock(mtxScrape_);
  std::map<std::string, std::shared_ptr<const ScrapeConfig>> configs;
  for (const auto& sc : cfg.scrape_configs) configs[sc.job_name] = std::make_shared<const ScrapeConfig>(sc);
  scrapeConfigs_ = configs;
  if (Error err = setJitterSeed(cfg.external_labels)) return err;
  errors::MultiError failed;
  for (auto it = scrapePools_.begin(); it != scrapePools_.end();) {
    auto cit = configs.find(it->first);
    if (cit != configs.end()) {
      if (!(*it->second->ScrapeConfig() == *cit->second)) {
        logger_.Info("scrape config changed, reloading scrape pool", {log::String("jobName", it->first)});
        if (Error err = it->second->Reload(cit->second)) {
          failed = failed.Add(
              errors::WithMessagef(err, "error reloading scrape pool, job name: {}", strconv::Quote(it->first)));
        }
      }
      ++it;
      continue;
    }
    unsampledLogger_.Debug(
        "scrape job is missing from config, canceling",
        {log::String("jobName", it->first), log::String("priorConfig", it->second->ScrapeConfig()->job_name)});
    it->second->Stop(true);
    it = scrapePools_.erase(it);
  }
  return failed.FinalError();
}

std::map<std::string, std::shared_ptr<const ScrapeConfig>> Manager::ScrapeConfigs() {
  std::lock_guard lock(mtxScrape_);
  return scrapeConfigs_;
}

std::map<std::string, std::vector<std::shared_ptr<Target>>> Manager::TargetsActive() {
  std::lock_guard lock(mtxScrape_);
  std::map<std::string, std::vector<std::shared_ptr<Target>>> out;
  for (const auto& [name, pool] : scrapePools_) out[name] = pool->ActiveTargets();
  return out;
}

void Manager::Stop() {
  {
    std::lock_guard lock(sig_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  unsampledLogger_.Info("shutting down scrape manager");
  {
    std::lock_guard lock(mtxScrape_);
    // Every loop of every pool is told to stop before any is waited for, so that they end together. A loop ends
    // once its last flush has; a receiver that does not answer would hold each for its client timeout, so the
    // sends still running after the drain time are cancelled.
    for (auto& [name, pool] : scrapePools_) pool->RequestStop();
    std::mutex drain_mu;
    std::condition_variable drain_cv;
    bool drained = false;
    std::thread canceller([&] {
      os::SetThreadName("scrape-drain");
      std::unique_lock dl(drain_mu);
      if (drain_cv.wait_for(dl, opts_.stopDrainTimeout, [&] { return drained; })) return;
      dl.unlock();
      unsampledLogger_.Warn("scrape loops still waiting for their sends, cancelling them",
                            {log::Duration("drainTimeout", opts_.stopDrainTimeout)});
      for (auto& [name, pool] : scrapePools_) pool->CancelSends();
    });
    for (auto& [name, pool] : scrapePools_) pool->Stop(false);
    {
      std::lock_guard dl(drain_mu);
      drained = true;
    }
    drain_cv.notify_all();
    canceller.join();
    {
      std::lock_guard sl(sig_mu_);
      graceShut_ = true;
      sig_cv_.notify_all();
    }
    stalenessProcessor_->Close();
  }
}

Result<std::string> getFqdn() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return Fail(errors::Errorf("gethostname: {}", std::strerror(errno)));
  buf[sizeof(buf) - 1] = '\0';
  const std::string hostname(buf);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hostname.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return hostname;
  std::string found;
  for (addrinfo* ai = res; ai != nullptr && found.empty(); ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      found = ReverseLookup(ai->ai_addr, ai->ai_addrlen);
      if (found.empty()) {
        // The same address in its sixteen-byte form.
        sockaddr_in6 six{};
        six.sin6_family = AF_INET6;
        const auto* four = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        six.sin6_addr.s6_addr[10] = 0xff;
        six.sin6_addr.s6_addr[11] = 0xff;
        std::memcpy(&six.sin6_addr.s6_addr[12], &four->sin_addr, 4);
        found = ReverseLookup(reinterpret_cast<sockaddr*>(&six), sizeof(six));
      }
    } else if (ai->ai_family == AF_INET6) {
      found = ReverseLookup(ai->ai_addr, ai->ai_addrlen);
    }
  }
  freeaddrinfo(res);
  return found.empty() ? hostname : found;
}

}  // namespace quorv::scrape
