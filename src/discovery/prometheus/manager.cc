/*
 * Collects target groups from static, file and service-discovery providers, merges them per job
 * and passes changed jobs to one consumer callback. New lays out each job's slots before any
 * thread runs; afterwards the discovery loop and the discoverer threads feed their findings
 * through Apply, which marks changed jobs dirty, and Publish, which copies those jobs into
 * pending_ for the sender. state_mu_ guards the job state, mu_ guards pending_ and stopping_;
 * where both are held, state_mu_ is taken first. A Manager runs once: Start is refused after Stop.
 */
#include "discovery/prometheus/manager.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/http/client.h"
#include "core/os/thread_name.h"
#include "discovery/prometheus/label_names.h"

namespace quorv::discovery::prometheus {
namespace {

using Clock = std::chrono::steady_clock;

// The manager's own metrics carry the consumer they feed: "scrape".
constexpr std::string_view kManagerName = "scrape";

size_t CountTargets(const std::vector<TargetGroup>& groups) {
  size_t n = 0;
  for (const auto& g : groups) n += g.targets.size();
  return n;
}

}  // namespace

Result<void> ValidateDefaultLabels(const std::map<std::string, std::string>& default_labels) {
  for (const auto& [name, value] : default_labels) {
    if (auto ok = CheckLabelName(name); !ok) return ok;
    if (auto ok = CheckLabelValue(value); !ok) return ok;
  }
  return {};
}

void AddDefaultLabels(std::vector<TargetGroup>& groups, const std::map<std::string, std::string>& default_labels) {
  std::vector<labels::Label> add;
  for (auto& g : groups) {
    add.clear();
    for (const auto& [name, value] : default_labels) {
      // With defaults env=dev and team=a, a group that already has env=prod gains only team=a.
      if (!name.empty() && !value.empty() && !g.labels.Has(name)) add.push_back({name, value});
    }
    if (add.empty()) continue;
    std::vector<labels::Label> all(g.labels.begin(), g.labels.end());
    all.insert(all.end(), add.begin(), add.end());
    g.labels = labels::Labels::New(std::move(all));
  }
}

Result<void> ManagerOptions::Validate() const {
  if (!consumer) return Fail(errors::New("consumer must not be nil"));
  if (update_interval.count() < 0) return Fail(errors::New("update interval must not be negative"));
  return ValidateDefaultLabels(default_labels);
}

std::chrono::nanoseconds ManagerOptions::UpdateIntervalOrDefault() const {
  return update_interval.count() == 0 ? std::chrono::nanoseconds(kDefaultUpdateInterval) : update_interval;
}

Result<std::unique_ptr<Manager>> Manager::New(ManagerOptions options) {
  if (auto ok = options.Validate(); !ok) return Fail(ok.error());
  // Static groups are worked out before the Manager exists, so a bad static_configs entry fails
  // New before any metric is registered or any provider built.
  std::vector<std::vector<TargetGroup>> statics;
  for (const auto& c : options.scrape_configs) {
    auto groups = StaticTargetGroups(c);
    if (!groups) return Fail(errors::WithMessagef(groups.error(), "static_configs of job \"{}\"", c.job_name));
    statics.push_back(std::move(*groups));
  }
  std::unique_ptr<Manager> m(new Manager(std::move(options)));
  // Every mechanism's own metrics show from the start, used or not, as they do on Prometheus's own page.
  FileDiscovery::RegisterMetrics(m->options_.scope);
  for (const auto& mechanism : sd::Mechanisms()) {
    if (mechanism.register_metrics != nullptr) mechanism.register_metrics(m->options_.scope);
  }
  absl::MutexLock state(&m->state_mu_);
  const instrument::scope::Scope named = m->options_.scope.Tagged({{"name", std::string(kManagerName)}});
  for (size_t j = 0; j < m->options_.scrape_configs.size(); ++j) {
    const ScrapeConfig& c = m->options_.scrape_configs[j];
    m->dirty_.push_back(m->jobs_.size());  // every job goes out in the first pass
    // JobState starts with dirty set, matching the index just queued, so the Apply below cannot
    // queue the job a second time.
    JobState& job = m->jobs_.emplace_back();
    job.name = c.job_name;
    job.discovered_targets = named.Tagged({{"config", c.job_name}}).Gauge("prometheus_sd_discovered_targets");
    job.discovered_targets.Update(0);
    if (!c.static_configs.empty()) {
      job.slots.emplace_back();
      m->Apply(j, 0, std::move(statics[j]));
    }
    // The groups are in the job's state now: the configuration's form of them is never read again.
    std::vector<TargetGroupConfig>().swap(m->options_.scrape_configs[j].static_configs);
    for (const auto& f : c.file_sd_configs) {
      Provider p;
      p.job = j;
      // The slot number is the list's size before the slot is added: with static groups and two
      // file entries, the static groups take 0 and the files 1 and 2; discoverers follow from 3.
      p.slot = job.slots.size();
      p.file = std::make_unique<FileDiscovery>(f, m->logger_.With({log::String("job", c.job_name)}), m->options_.scope);
      job.slots.emplace_back();
      m->providers_.push_back(std::move(p));
    }
  }
  m->AddDiscoverers();
  return m;
}

void Manager::AddDiscoverers() {
  std::shared_ptr<http::Client> client = options_.http_client;
  int64_t failed = 0;
  for (size_t j = 0; j < options_.scrape_configs.size(); ++j) {
    const ScrapeConfig& c = options_.scrape_configs[j];
    for (const auto& entry : c.sd_configs) {
      // Entries are compared by configuration, not by job, so two jobs with equal entries share
      // one discoverer.
      auto same = std::find_if(sd_providers_.begin(), sd_providers_.end(),
                               [&](const SDProvider& p) { return p.config->Equal(*entry); });
      if (same == sd_providers_.end()) {
        SDProvider p;
        // The number is the position among all distinct entries, of whatever mechanism, and a
        // failed one uses up its number too: if "http/0" fails, the next distinct entry still ends
        // in "/1".
        p.name = fmt::format("{}/{}", entry->Name(), sd_providers_.size());
        p.config = entry;
        if (!client) {
          client =
              std::make_shared<http::Client>(http::ClientOptions{.thread_name = "quorv-sd", .max_idle_handles = 16});
        }
        sd::DiscovererOptions dopts;
        dopts.logger = logger_.With({log::String("discovery", p.name)});
        dopts.scope = options_.scope;
        dopts.http_client = client;
        dopts.user_agent = options_.user_agent;
        auto d = entry->NewDiscoverer(dopts);
        if (!d) {
          logger_.Error("Cannot create service discovery",
                        {log::Err(d.error()), log::String("type", std::string(entry->Name())),
                         log::String("config", c.job_name)});
          ++failed;
          // Equal entries of later jobs would fail alike: they share the failed provider, which never runs.
        } else {
          p.discoverer = std::move(*d);
        }
        sd_providers_.push_back(std::move(p));
        // push_back may have moved the elements, which invalidates the iterator found above.
        same = sd_providers_.end() - 1;
      }
      if (!same->discoverer) continue;
      // A job that lists the same entry twice reads it once.
      const bool listed =
          std::any_of(same->users.begin(), same->users.end(), [&](const auto& u) { return u.first == j; });
      if (listed) continue;
      JobState& job = jobs_[j];
      same->users.emplace_back(j, job.slots.size());
      job.slots.emplace_back();
    }
  }
  failed_configs_.Update(static_cast<double>(failed));
}

// options_ is declared first, so the initialisers after it can read its logger and scope; the
// parameter has been moved from by then.
Manager::Manager(ManagerOptions options)
    : options_(std::move(options)),
      logger_(options_.logger.core() ? options_.logger : log::Nop()),
      sent_counter_(options_.scope.Counter("target_updates_sent")),
      coalesced_counter_(options_.scope.Counter("target_updates_coalesced")),
      failed_configs_(
          options_.scope.Tagged({{"name", std::string(kManagerName)}}).Gauge("prometheus_sd_failed_configs")),
      received_updates_(
          options_.scope.Tagged({{"name", std::string(kManagerName)}}).Counter("prometheus_sd_received_updates_total")),
      updates_delayed_(
          options_.scope.Tagged({{"name", std::string(kManagerName)}}).Counter("prometheus_sd_updates_delayed_total")),
      updates_(options_.scope.Tagged({{"name", std::string(kManagerName)}}).Counter("prometheus_sd_updates_total")) {}

Manager::~Manager() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<void> Manager::Start() {
  {
    absl::MutexLock l(&mu_);
    if (stopping_) return Fail(errors::New("discovery manager already stopped"));
  }
  if (wake_fd_ >= 0) return Fail(errors::New("discovery manager already started"));
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) return Fail(errors::Errorf("cannot create discovery wake-up descriptor: {}", std::strerror(errno)));
  // Watches open before the loop's first read, so that a file changed between that read and the
  // first poll can still wake the loop.
  for (auto& p : providers_) p.file->OpenWatch();
  for (size_t i = 0; i < sd_providers_.size(); ++i) {
    SDProvider& p = sd_providers_[i];
    if (!p.discoverer || p.users.empty()) continue;
    p.thread = std::thread([this, i, ctx = sd_ctx_.Child()] {
      SDProvider& self = sd_providers_[i];
      // Linux allows a thread name 15 bytes: "sd-" plus at most 12 of the provider's name.
      os::SetThreadName("sd-" + self.name.substr(0, 12));
      self.discoverer->Run(ctx, [this, i](std::vector<TargetGroup> groups) { OnGroups(i, std::move(groups)); });
    });
  }
  sender_ = std::thread([this] {
    os::SetThreadName("sd-sender");
    Send();
  });
  loop_ = std::thread([this] {
    os::SetThreadName("sd-loop");
    Loop();
  });
  return {};
}

void Manager::Stop() {
  {
    absl::MutexLock l(&mu_);
    if (stopping_) return;
    // The sender needs no signal of its own: absl evaluates its wait conditions again when mu_ is
    // released with stopping_ set.
    stopping_ = true;
  }
  // Discoverers are cancelled and joined before the loop and the sender, so OnGroups can no longer
  // run once those two are gone.
  sd_ctx_.Cancel();
  for (auto& p : sd_providers_) {
    if (p.thread.joinable()) p.thread.join();
  }
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    // The count is never read back, so the descriptor stays readable and the loop sees it at its
    // next poll even if it is busy reading files just now.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  if (loop_.joinable()) loop_.join();
  if (sender_.joinable()) sender_.join();
}

std::map<std::string, std::vector<TargetGroup>> Manager::Targets() const {
  // A job's groups change and go out under one hold of state_mu_: under it they are what was last published.
  absl::MutexLock state(&state_mu_);
  std::map<std::string, std::vector<TargetGroup>> out;
  for (const JobState& job : jobs_) {
    if (!job.published) continue;
    out[job.name] = JobGroups(job);
  }
  return out;
}

std::vector<TargetGroup> Manager::JobGroups(const JobState& job) const {
  std::vector<TargetGroup> groups;
  for (const auto& slot : job.slots) {
    for (const auto& [source, g] : slot) groups.push_back(g);
  }
  // Defaults go onto the copies alone; the slots keep the groups as found, which lets Apply
  // compare new findings with them directly.
  AddDefaultLabels(groups, options_.default_labels);
  return groups;
}

// Merges by source: a source that groups does not mention keeps its last group, so a provider
// removes one by sending it with no targets. A group equal to the stored one leaves the job clean
// and causes no update.
void Manager::Apply(size_t job, size_t slot, std::vector<TargetGroup> groups) {
  JobState& state = jobs_[job];
  auto& by_source = state.slots[slot];
  for (auto& g : groups) {
    auto it = by_source.find(g.source);
    if (g.targets.empty()) {
      // A group without targets only removes; keeping it would let sources pile up as files come and go.
      if (it != by_source.end()) {
        by_source.erase(it);
        MarkDirty(job);
      }
    } else if (it == by_source.end()) {
      std::string source = g.source;
      by_source.emplace(std::move(source), std::move(g));
      MarkDirty(job);
    } else if (!(it->second == g)) {
      it->second = std::move(g);
      MarkDirty(job);
    }
  }
}

void Manager::MarkDirty(size_t job) {
  if (jobs_[job].dirty) return;
  jobs_[job].dirty = true;
  dirty_.push_back(job);
}

void Manager::Publish() {
  // The sender takes whatever is pending as soon as mu_ is released: every job changed in one pass goes in under
  // one lock, so that an update never carries half of a pass (the first one, every job).
  std::vector<std::pair<const std::string*, std::vector<TargetGroup>>> changed;
  changed.reserve(dirty_.size());
  // Only the jobs changed since the last pass are looked at, so that an update costs what it changed.
  for (size_t j : dirty_) {
    JobState& job = jobs_[j];
    job.dirty = false;
    job.published = true;
    // Groups are copied before mu_ is taken, so the sender is not held up by the copying.
    std::vector<TargetGroup> groups = JobGroups(job);
    job.discovered_targets.Update(static_cast<double>(CountTargets(groups)));
    changed.emplace_back(&job.name, std::move(groups));
  }
  dirty_.clear();
  if (changed.empty()) return;
  absl::MutexLock l(&mu_);
  // The consumer has not taken the last state yet: this one waits with it.
  if (!pending_.empty()) updates_delayed_.Inc();
  for (auto& [name, groups] : changed) {
    auto [it, inserted] = pending_.insert_or_assign(*name, std::move(groups));
    if (!inserted) coalesced_counter_.Inc();
  }
}

void Manager::OnGroups(size_t provider, std::vector<TargetGroup> groups) {
  received_updates_.Inc();
  const SDProvider& p = sd_providers_[provider];
  absl::MutexLock state(&state_mu_);
  if (!p.users.empty()) {
    // The last user takes the groups themselves; the others get copies.
    for (size_t u = 0; u + 1 < p.users.size(); ++u) Apply(p.users[u].first, p.users[u].second, groups);
    Apply(p.users.back().first, p.users.back().second, std::move(groups));
  }
  Publish();
}

void Manager::Loop() {
  const auto start = Clock::now();
  {
    absl::MutexLock state(&state_mu_);
    for (auto& p : providers_) {
      Apply(p.job, p.slot, p.file->Refresh());
      p.next_refresh = start + p.file->RefreshInterval();
    }
    Publish();
  }

  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    // Entry 0 is the stop signal and entry i + 1 belongs to providers_[i], an order the revents
    // checks below rely on.
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const auto& p : providers_) fds.push_back({p.file->WatchFd(), POLLIN, 0});  // -1 entries are skipped
    int timeout_ms = -1;
    const auto now = Clock::now();
    for (const auto& p : providers_) {
      // Rounding up matters: 0.4 ms left becomes 1, where 0 would make poll return at once and
      // spin until the time came. Overdue refreshes clamp to 0, and the one-day cap of 86,400,000
      // ms fits an int.
      const auto wait = std::chrono::ceil<std::chrono::milliseconds>(p.next_refresh - now).count();
      const int ms = int(std::clamp<int64_t>(wait, 0, 24 * 3600 * 1000));
      // A negative value means no timer yet: waits of 3000 and 1200 ms give 1200, and without file
      // providers poll waits with no limit.
      timeout_ms = timeout_ms < 0 ? ms : std::min(timeout_ms, ms);
    }
    const int rc = ::poll(fds.data(), fds.size(), timeout_ms);
    if (rc < 0 && errno != EINTR) {
      // The loop's end is its run ending: the discoverer's logger tells it under the run's name.
      const Error err = errors::Errorf("discovery loop cannot wait for changes: {}", std::strerror(errno));
      logger_.Warn("error running Prometheus discovery manager", {log::Err(err)});
      return;
    }
    if (fds[0].revents != 0) return;  // stopping
    const auto woke = Clock::now();
    std::vector<std::pair<const Provider*, std::vector<TargetGroup>>> found;
    for (size_t i = 0; i < providers_.size(); ++i) {
      Provider& p = providers_[i];
      bool refresh = false;
      if (fds[i + 1].revents != 0) refresh = p.file->DrainEvents();
      if (woke >= p.next_refresh) {
        refresh = true;
        // Counted from the actual wake-up, so lateness is not made up for: with a 30 s interval, a
        // refresh due at 30 s but woken at 31 s comes next at 61 s.
        p.next_refresh = woke + p.file->RefreshInterval();
      }
      // Files are read before the state is locked, so that the discoverers never wait on the disk.
      if (refresh) found.emplace_back(&p, p.file->Refresh());
    }
    absl::MutexLock state(&state_mu_);
    for (auto& [p, groups] : found) Apply(p->job, p->slot, std::move(groups));
    Publish();
  }
}

void Manager::Send() {
  const auto interval = options_.UpdateIntervalOrDefault();
  mu_.Lock();
  for (;;) {
    mu_.Await(absl::Condition(this, &Manager::HasPendingOrStopping));
    if (stopping_) break;
    std::vector<JobTargets> batch;
    batch.reserve(pending_.size());
    // The map's order gives the job-name order the consumer is promised; the groups are moved out,
    // and clear then drops the emptied entries.
    for (auto& [job, groups] : pending_) batch.push_back({job, std::move(groups)});
    pending_.clear();
    const auto sent_at = Clock::now();
    // mu_ is released during the call, so Publish can go on filling pending_ while the consumer
    // works.
    mu_.Unlock();
    sent_counter_.Inc(int64_t(batch.size()));
    updates_.Inc();
    options_.consumer(std::move(batch));
    mu_.Lock();
    // The interval runs from before the call: with 5 s, a consumer that took 2 s leaves 3 s to
    // wait, and one that took 7 s gives -2 s, raised to 0.
    const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(sent_at + interval - Clock::now());
    // Waits on stopping_ alone, so newly pending jobs do not cut the pause short but Stop does.
    mu_.AwaitWithTimeout(absl::Condition(&stopping_), absl::FromChrono(std::max(rest, std::chrono::nanoseconds(0))));
  }
  mu_.Unlock();
}

}  // namespace quorv::discovery::prometheus
