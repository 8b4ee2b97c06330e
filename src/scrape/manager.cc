/*
 * Turns target sets received from a channel into running scrape pools, one per job, and takes them
 * down again. Run stores the newest sets and raises a signal; a reloader thread picks them up, at
 * most once per reload interval, and syncs the pools in parallel. Pools are created there, on a
 * job's first target set, so ApplyConfig has to supply the job's config and the jitter seed
 * beforehand; later configs reload or remove existing pools. Pools, configs and pending sets share
 * mtx_scrape_, while the signal, ticker and shutdown flags share sig_mu_. Where both locks are
 * held, mtx_scrape_ is taken first.
 */
#include "scrape/manager.h"

#include <absl/time/time.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <cstring>

#include "base/errors/multi_error.h"
#include "base/strconv/quote.h"
#include "core/os/thread_name.h"

namespace quorv::scrape {
namespace {

// The label-set text of the Prometheus libraries: {a="b", c="d"}.
std::string ExternalLabelsText(const labels::Labels& ls) {
  // The jitter seed is hashed from this text, so a change of spacing, quoting or label order would
  // give another seed. No labels give {}.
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

// NI_NAMEREQD makes an address without a name fail instead of coming back as digits, so an empty
// result means that no name was found. A name such as host.example is returned as host.example.
// with the closing dot.
std::string ReverseLookup(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  if (getnameinfo(sa, len, host, sizeof(host), nullptr, 0, NI_NAMEREQD) != 0) return {};
  // Reverse lookups answer absolute names.
  std::string name(host);
  if (!name.empty() && name.back() != '.') name += '.';
  return name;
}

}  // namespace

// Like the other With methods, this changes a copy and leaves the object it is called on as it
// was, so calls can be chained and a shared base reused.
ManagerOptions ManagerOptions::WithInstrumentation(instrument::Options d, instrument::Options e) const {
  ManagerOptions o = *this;
  o.default_instruments = std::move(d);
  o.extended_instruments = std::move(e);
  return o;
}
ManagerOptions ManagerOptions::WithAppenderFactory(AppenderFactoryFn f) const {
  ManagerOptions o = *this;
  o.appender_factory = std::move(f);
  return o;
}
ManagerOptions ManagerOptions::WithConfigProvider(std::shared_ptr<const ConfigurationProvider> p) const {
  ManagerOptions o = *this;
  o.config_provider = std::move(p);
  return o;
}
ManagerOptions ManagerOptions::WithTunnelProviders(TunnelProviderFactory f) const {
  ManagerOptions o = *this;
  o.tunnel_providers = std::move(f);
  return o;
}
ManagerOptions ManagerOptions::WithScrapeTimestampTolerance(std::chrono::nanoseconds d) const {
  ManagerOptions o = *this;
  o.scrape_timestamp_tolerance = d;
  return o;
}
ManagerOptions ManagerOptions::WithRuntime(ScrapeRuntimeOptions r) const {
  ManagerOptions o = *this;
  o.runtime = r;
  return o;
}
// The interval must be above zero: Reloader adds it to the due tick until that lies in the future,
// which would never happen with zero.
ManagerOptions ManagerOptions::WithReloadInterval(std::chrono::nanoseconds d) const {
  ManagerOptions o = *this;
  o.reload_interval = d;
  return o;
}

ManagerOptions ManagerOptions::WithStopDrainTimeout(std::chrono::nanoseconds d) const {
  ManagerOptions o = *this;
  o.stop_drain_timeout = d;
  return o;
}

Result<void> ManagerOptions::Validate() const {
  errors::MultiError multi;
  if (!default_instruments) multi = multi.Add(errors::New("default instrument opts are required"));
  if (!extended_instruments) multi = multi.Add(errors::New("extended instrument opts are required"));
  if (!appender_factory) multi = multi.Add(errors::New("appender factory is required"));
  if (Error err = multi.FinalError()) return Fail(err);
  return {};
}

// The constructor reads the default instruments without checking them, so validation has to come
// first. Of the optional members, only an absent config provider is replaced here; an absent
// tunnel factory is tested where pools are created.
Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (auto ok = options.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  if (!options.config_provider) options.config_provider = std::make_shared<StaticConfigurationProvider>();
  return std::unique_ptr<Manager>(new Manager(std::move(options)));
}

// The initializers rely on the order of declaration: the loggers and the runtime read opts_, and
// the staleness processor takes the runtime's executor. Destruction runs the other way, so the
// pool map goes before the processor and the runtime, to which pools were given raw pointers.
Manager::Manager(ManagerOptions options)
    : opts_(std::move(options)),
      logger_(opts_.default_instruments->SampledLogger()),
      unsampled_logger_(opts_.default_instruments->Logger()),
      runtime_(std::make_unique<ScrapeRuntime>(opts_.runtime)),
      metrics_(NewScrapeMetrics(opts_.default_instruments->MetricsScope())),
      staleness_processor_(std::make_unique<StalenessProcessor>(logger_, runtime_->executor())) {
  absl::MutexLock lock(&sig_mu_);
  // The first reload comes no sooner than one interval after construction, even if sets arrive at
  // once.
  next_tick_ = std::chrono::steady_clock::now() + opts_.reload_interval;
}

// A Run in progress must have returned before destruction: Stop tells it to end but does not wait
// for it.
Manager::~Manager() { Stop(); }

// Zero until ApplyConfig has first computed a seed.
uint64_t Manager::JitterSeed() const {
  absl::MutexLock lock(&mtx_scrape_);
  return jitter_seed_;
}

Error Manager::Run(TargetSetsChannel& ch) {
  std::thread reloader_thread([this] {
    os::SetThreadName("scrape-reload");
    Reloader();
  });
  {
    absl::MutexLock lock(&sig_mu_);
    // Registered before the first look at grace_shut_: a shutdown that came earlier shows in the
    // flag, and a later one finds the channel here to interrupt.
    run_chs_.push_back(&ch);
  }
  for (;;) {
    {
      absl::MutexLock lock(&sig_mu_);
      if (grace_shut_) break;
    }
    // The channel has no select: the shutdown interrupts the wait.
    auto sets = ch.Receive();
    if (!sets) {
      if (ch.closed()) {
        // Nothing more will come: the shutdown is all there is to wait for.
        absl::MutexLock lock(&sig_mu_);
        while (!grace_shut_) sig_cv_.Wait(&sig_mu_);
      }
      // Back to the shutdown check: an interrupted wait also yields no sets.
      continue;
    }
    {
      absl::MutexLock lock(&mtx_scrape_);
      // Newer sets replace ones not yet synced; the two are not merged.
      target_sets_ = std::move(*sets);
    }
    // Signalled only after the sets are stored, so that the reloader this wakes finds them.
    absl::MutexLock lock(&sig_mu_);
    // One slot: a pending signal already covers this update.
    trigger_reload_ = true;
    sig_cv_.SignalAll();
  }
  {
    absl::MutexLock lock(&sig_mu_);
    run_chs_.erase(std::find(run_chs_.begin(), run_chs_.end(), &ch));
  }
  // Joined without sig_mu_, which the reloader needs in order to see the shutdown and return.
  reloader_thread.join();
  return {};
}

// A reload needs both a due tick and a signal. With a 5 s interval counted from construction, sets
// arriving at 1 s and 3 s lead to one reload at 5 s, with the later sets; sets arriving at 7 s
// wait until 10 s.
void Manager::Reloader() {
  for (;;) {
    {
      absl::MutexLock lock(&sig_mu_);
      // The ticker keeps one tick that fell due while nobody waited; later ones are dropped, its phase kept.
      auto now = std::chrono::steady_clock::now();
      // Each new signal wakes this wait too, so the clock is read again and the rest of the
      // interval is waited out.
      while (!grace_shut_ && now < next_tick_) {
        sig_cv_.WaitWithTimeout(&sig_mu_, absl::FromChrono(next_tick_ - now));
        now = std::chrono::steady_clock::now();
      }
      if (grace_shut_) return;
      while (next_tick_ <= now) next_tick_ += opts_.reload_interval;
      while (!grace_shut_ && !trigger_reload_) sig_cv_.Wait(&sig_mu_);
      if (grace_shut_) return;
      // Cleared before the reload, so that a signal raised while it runs is kept for the next
      // round.
      trigger_reload_ = false;
      // A tick that fell due while waiting for the signal is still there for the next round.
      if (std::chrono::steady_clock::now() >= next_tick_) next_tick_ = std::chrono::steady_clock::now();
    }
    // Called without sig_mu_: Stop takes that lock while holding mtx_scrape_, so the opposite
    // order here could deadlock.
    Reload();
  }
}

void Manager::Reload() {
  absl::MutexLock lock(&mtx_scrape_);
  // A signal can outlive its sets: when Run has stored them but not yet signalled, a reload
  // already under way may take them, and the next one finds nothing.
  if (!target_sets_) return;
  // The pools keep what they need of the sets: held past the sync, they would be one more copy of every target's
  // labels. A reload only follows new sets, which carry every job.
  const TargetSets sets = std::move(*target_sets_);
  // Moving out of an optional leaves it engaged, so it is emptied explicitly for the check above
  // to work.
  target_sets_.reset();
  std::vector<std::thread> syncs;
  for (const auto& [name, groups] : sets) {
    auto pit = scrape_pools_.find(name);
    if (pit == scrape_pools_.end()) {
      auto cit = scrape_configs_.find(name);
      if (cit == scrape_configs_.end()) {
        logger_.Error("error reloading target set, scrape pool may not be initialized yet",
                      {log::String("targetSetName", name)});
        continue;
      }
      std::shared_ptr<TunnelProvider> tunnel;
      if (opts_.tunnel_providers) tunnel = opts_.tunnel_providers(name);
      auto pool = NewScrapePool(
          cit->second,
          ScrapePoolOptions{.appender_factory = opts_.appender_factory,
                            .config_provider = opts_.config_provider,
                            .tunnel_provider = std::move(tunnel),
                            .metrics = metrics_,
                            .staleness_processor = staleness_processor_.get(),
                            .logger = logger_.With({log::String("targetSetName", name)}),
                            .unsampled_logger = unsampled_logger_.With({log::String("targetSetName", name)}),
                            .jitter_seed = jitter_seed_,
                            .scrape_timestamp_tolerance = opts_.scrape_timestamp_tolerance,
                            .runtime = runtime_.get()});
      if (!pool) {
        logger_.Error("error creating new scrape pool", {log::Err(pool.error()), log::String("targetSetName", name)});
        continue;
      }
      pit = scrape_pools_.emplace(name, std::move(*pool)).first;
    }
    // One short-lived thread per pool for the length of the reload: a sync waits for loops that stop.
    syncs.emplace_back([pool = pit->second, &groups] {
      os::SetThreadName("scrape-sync");
      pool->Sync(groups);
    });
  }
  for (auto& t : syncs) t.join();
}

// Hashes the host name followed directly by the label text, for example host.example.{dc="x"}. The
// same host and labels give the same seed after a restart, while hosts with different names spread
// their scrapes differently. On failure the previous seed stays.
Error Manager::SetJitterSeed(const labels::Labels& external_labels) {
  auto fqdn = GetFqdn();
  if (!fqdn) return fqdn.error();
  const std::string input = *fqdn + ExternalLabelsText(external_labels);
  jitter_seed_ = XXH64(input.data(), input.size(), 0);
  return {};
}

Error Manager::ApplyConfig(const PrometheusConfig& cfg) {
  absl::MutexLock lock(&mtx_scrape_);
  std::map<std::string, std::shared_ptr<const ScrapeConfig>> configs;
  // When two configs have the same job name, the later one wins.
  for (const auto& sc : cfg.scrape_configs) configs[sc.job_name] = std::make_shared<const ScrapeConfig>(sc);
  scrape_configs_ = configs;
  if (Error err = SetJitterSeed(cfg.external_labels)) return err;
  errors::MultiError failed;
  for (auto it = scrape_pools_.begin(); it != scrape_pools_.end();) {
    auto cit = configs.find(it->first);
    if (cit != configs.end()) {
      // Compared by value: each call allocates new config objects, so comparing pointers would
      // reload every pool each time.
      if (!(*it->second->ScrapeConfig() == *cit->second)) {
        logger_.Info("scrape config changed, reloading scrape pool", {log::String("jobName", it->first)});
        if (Error err = it->second->Reload(cit->second)) {
          // A failed reload is collected rather than returned, so the remaining pools still get
          // their configs or are stopped.
          failed = failed.Add(
              errors::WithMessagef(err, "error reloading scrape pool, job name: {}", strconv::Quote(it->first)));
        }
      }
      ++it;
      continue;
    }
    unsampled_logger_.Debug(
        "scrape job is missing from config, canceling",
        {log::String("jobName", it->first), log::String("priorConfig", it->second->ScrapeConfig()->job_name)});
    it->second->Stop(true);
    it = scrape_pools_.erase(it);
  }
  return failed.FinalError();
}

std::map<std::string, std::shared_ptr<const ScrapeConfig>> Manager::ScrapeConfigs() {
  absl::MutexLock lock(&mtx_scrape_);
  return scrape_configs_;
}

std::map<std::string, std::vector<std::shared_ptr<Target>>> Manager::TargetsActive() {
  absl::MutexLock lock(&mtx_scrape_);
  std::map<std::string, std::vector<std::shared_ptr<Target>>> out;
  for (const auto& [name, pool] : scrape_pools_) out[name] = pool->ActiveTargets();
  return out;
}

// Only the first call does the work; later ones, including the destructor's, return at once. The
// scrape lock is held from here to the end, which keeps reloads and config changes out while the
// pools stop.
void Manager::Stop() {
  {
    absl::MutexLock lock(&sig_mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  unsampled_logger_.Info("shutting down scrape manager");
  absl::MutexLock lock(&mtx_scrape_);
  std::vector<std::shared_ptr<Pool>> pools;
  pools.reserve(scrape_pools_.size());
  for (auto& [name, pool] : scrape_pools_) pools.push_back(pool);
  // Every loop of every pool is told to stop before any is waited for, so that they end together. A loop ends once
  // its last flush has; a receiver that does not answer would hold each for its client timeout, so the sends still
  // running after the drain time are cancelled.
  for (auto& pool : pools) pool->RequestStop();
  absl::Mutex drain_mu;
  bool drained = false;
  std::thread canceller([&] {
    os::SetThreadName("scrape-drain");
    {
      absl::MutexLock dl(&drain_mu);
      // True as soon as the pools have stopped, in which case nothing is cancelled. With a 3 s
      // timeout, loops that end after 1 s release this thread then, not at 3 s.
      if (drain_mu.AwaitWithTimeout(absl::Condition(&drained), absl::FromChrono(opts_.stop_drain_timeout))) return;
    }
    unsampled_logger_.Warn("scrape loops still waiting for their sends, cancelling them",
                           {log::Duration("drainTimeout", opts_.stop_drain_timeout)});
    for (auto& pool : pools) pool->CancelSends();
  });
  // Waits for the loops; if they outlast the timeout, the thread above cancels their sends while
  // this wait goes on.
  for (auto& pool : pools) pool->Stop(false);
  {
    absl::MutexLock dl(&drain_mu);
    drained = true;
  }
  // Joined before the locals it captured by reference go out of scope.
  canceller.join();
  {
    absl::MutexLock sl(&sig_mu_);
    grace_shut_ = true;
    sig_cv_.SignalAll();
    // Under the lock: a Run lets go of its channel under it too, before its caller may destroy the channel.
    for (TargetSetsChannel* ch : run_chs_) ch->Interrupt();
  }
  // Closed after the pools have stopped, since they hold a pointer to it.
  staleness_processor_->Close();
}

Result<std::string> GetFqdn() {
  char buf[256];
  if (gethostname(buf, sizeof(buf)) != 0) return Fail(errors::Errorf("gethostname: {}", std::strerror(errno)));
  // A name cut to fit the buffer may come without a terminator.
  buf[sizeof(buf) - 1] = '\0';
  const std::string hostname(buf);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps an address from being listed once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A host that cannot resolve its own name is no error: the plain name is returned, without a
  // closing dot.
  if (getaddrinfo(hostname.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return hostname;
  std::string found;
  // The first address with a name decides; later ones are not looked up.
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
