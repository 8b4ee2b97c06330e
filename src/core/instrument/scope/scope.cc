/*
 * Implements scopes: named, tagged groups of metrics that share one Registry. A Scope call
 * sanitises the name, then finds or creates the metric's state in its ScopeImpl, asking the
 * reporter for a cached metric at creation. Counters and gauges only change atomics until
 * Registry::Report walks the scopes and passes on what changed, while timers and histograms go to
 * the reporter at once. Scopes and their metrics are not removed while the Registry lives, and the
 * raw pointers in the lists rely on this. Close stops the periodic task and then makes a last
 * report.
 */
#include "core/instrument/scope/scope.h"

#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>
#include <fmt/format.h>

#include <atomic>
#include <vector>

#include "core/instrument/scope/periodic.h"

namespace quorv::instrument::scope {
namespace internal {

struct Registry;

// Timers of a scope report each value to their reporter at once.
class ReportingTimer final : public TimerImpl {
 public:
  explicit ReportingTimer(std::shared_ptr<CachedTimer> cached) : cached_(std::move(cached)) {}
  void Record(Duration d) const override {
    // The pointer is null when there is no reporter or it refused the metric; the value is then
    // dropped.
    if (cached_) cached_->ReportTimer(d);
  }

 private:
  std::shared_ptr<CachedTimer> cached_;
};

// Owned by the Registry it points back to. Prefix and tags are set before the scope is handed out
// and not changed afterwards, so they are read without the mutex.
struct ScopeImpl {
  Registry* registry = nullptr;
  std::string prefix;
  Tags tags;

  absl::Mutex mu;
  absl::flat_hash_map<std::string, std::shared_ptr<CounterState>> counters ABSL_GUARDED_BY(mu);
  absl::flat_hash_map<std::string, std::shared_ptr<GaugeState>> gauges ABSL_GUARDED_BY(mu);
  absl::flat_hash_map<std::string, std::shared_ptr<const TimerImpl>> timers ABSL_GUARDED_BY(mu);
  absl::flat_hash_map<std::string, std::shared_ptr<HistogramState>> histograms ABSL_GUARDED_BY(mu);
  // The same counters and gauges as a list, for the report.
  std::vector<CounterState*> counter_list ABSL_GUARDED_BY(mu);
  // These raw pointers stay valid because the maps above hold the states by shared_ptr and drop
  // none of them.
  std::vector<GaugeState*> gauge_list ABSL_GUARDED_BY(mu);

  std::string FullyQualifiedName(std::string_view name) const;
  void Report() ABSL_LOCKS_EXCLUDED(mu);
};

struct Registry {
  std::shared_ptr<CachedStatsReporter> reporter;
  Sanitizer sanitizer;
  std::string separator;

  absl::Mutex mu;
  // Held by unique_ptr so that a scope keeps its address when the map grows and moves its entries.
  absl::flat_hash_map<std::string, std::unique_ptr<ScopeImpl>> scopes ABSL_GUARDED_BY(mu);
  std::vector<ScopeImpl*> scope_list ABSL_GUARDED_BY(mu);

  absl::Mutex report_mu;  // one report at a time: CounterState::prev is the report's own
  std::atomic<bool> closed{false};
  PeriodicTask task;

  ~Registry() { Close(); }

  ScopeImpl* GetOrCreate(std::string prefix, Tags tags);
  void Report();
  void Close();
};

namespace {

void AppendKeyPart(std::string& key, std::string_view part) {
  // The length in front keeps the parts apart: prefix "a" with tag b=c gives "1:a1:b1:c". Plainly
  // joined parts could give two different scopes the same key.
  fmt::format_to(std::back_inserter(key), "{}:", part.size());
  key.append(part);
}

std::string ScopeKey(std::string_view prefix, const Tags& tags) {
  std::string key;
  AppendKeyPart(key, prefix);
  // Tags is an ordered map, so equal tag sets give the same key however they were put together.
  for (const auto& [k, v] : tags) {
    AppendKeyPart(key, k);
    AppendKeyPart(key, v);
  }
  return key;
}

// Finds name in the scope's map under a shared lock, else creates it under the exclusive lock with make. The map is
// named by member so that it is reached only through the scope, under the scope's lock.
template <class Map, class Make>
typename Map::mapped_type FindOrCreate(ScopeImpl& scope, Map ScopeImpl::*member, const std::string& name, Make make) {
  {
    absl::ReaderMutexLock lock(&scope.mu);
    const Map& map = scope.*member;
    auto it = map.find(name);
    if (it != map.end()) return it->second;
  }
  absl::MutexLock lock(&scope.mu);
  Map& map = scope.*member;
  // Looks again, because another thread may have created the entry between the two locks.
  auto it = map.find(name);
  if (it != map.end()) return it->second;
  // Runs under the exclusive lock, so a name is allocated once per map. For the same reason make
  // must not ask this scope for a metric.
  auto made = make();
  map.emplace(name, made);
  return made;
}

}  // namespace

std::string ScopeImpl::FullyQualifiedName(std::string_view name) const {
  if (prefix.empty()) return std::string(name);
  std::string out;
  out.reserve(prefix.size() + registry->separator.size() + name.size());
  out.append(prefix).append(registry->separator).append(name);
  return out;
}

void ScopeImpl::Report() {
  // A shared lock is enough: the lists are only read, the recorded values are atomic, and
  // report_mu in the Registry keeps a second report away from prev.
  absl::ReaderMutexLock lock(&mu);
  for (CounterState* c : counter_list) {
    int64_t d = c->Delta();
    // With totals of 5, 8 and 8 at three reports, the reporter gets 5, then 3, then no call.
    if (d != 0 && c->cached) c->cached->ReportCount(d);
  }
  for (GaugeState* g : gauge_list) {
    // The flag is cleared before the value is read. An Update in between sets it again, so its
    // value may be reported twice but is not lost; reading first could miss it.
    if (g->updated.exchange(false, std::memory_order_acquire) && g->cached) {
      g->cached->ReportGauge(std::bit_cast<double>(g->bits.load(std::memory_order_relaxed)));
    }
  }
}

ScopeImpl* Registry::GetOrCreate(std::string prefix, Tags tags) {
  std::string key = ScopeKey(prefix, tags);
  {
    absl::ReaderMutexLock lock(&mu);
    auto it = scopes.find(key);
    if (it != scopes.end()) return it->second.get();
  }
  absl::MutexLock lock(&mu);
  // Gives the scope another thread has just added, or inserts an empty slot to fill below.
  auto& slot = scopes[key];
  if (!slot) {
    slot = std::make_unique<ScopeImpl>();
    slot->registry = this;
    slot->prefix = std::move(prefix);
    slot->tags = std::move(tags);
    scope_list.push_back(slot.get());
  }
  return slot.get();
}

void Registry::Report() {
  absl::MutexLock report_lock(&report_mu);
  std::vector<ScopeImpl*> list;
  {
    absl::ReaderMutexLock lock(&mu);
    // Working on a copy frees the registry's lock before reporters are called, so new scopes can
    // be created meanwhile. They join at the next report.
    list = scope_list;
  }
  for (ScopeImpl* s : list) s->Report();
  if (reporter) reporter->Flush();
}

void Registry::Close() {
  // The first caller does the work; later ones, including the destructor after an explicit close,
  // return at once.
  if (closed.exchange(true)) return;
  task.Stop();
  // Comes after the task has stopped, to deliver what was recorded since the last tick. Counts and
  // gauge updates made later are not reported.
  Report();
}

}  // namespace internal

using internal::ScopeImpl;

scope::Counter Scope::Counter(std::string_view name) const {
  if (!impl_) return {};
  auto* reg = impl_->registry;
  std::string key = reg->sanitizer.Name(name);
  auto state = internal::FindOrCreate(*impl_, &ScopeImpl::counters, key, [&] {
    auto s = std::make_shared<internal::CounterState>();
    if (reg->reporter) s->cached = reg->reporter->AllocateCounter(impl_->FullyQualifiedName(key), impl_->tags);
    // The lambda runs inside FindOrCreate, which holds the lock; this tells the thread safety
    // analysis so, as it checks the lambda on its own.
    impl_->mu.AssertHeld();
    impl_->counter_list.push_back(s.get());
    return s;
  });
  return scope::Counter(std::move(state));
}

scope::Gauge Scope::Gauge(std::string_view name) const {
  if (!impl_) return {};
  auto* reg = impl_->registry;
  std::string key = reg->sanitizer.Name(name);
  auto state = internal::FindOrCreate(*impl_, &ScopeImpl::gauges, key, [&] {
    auto s = std::make_shared<internal::GaugeState>();
    if (reg->reporter) s->cached = reg->reporter->AllocateGauge(impl_->FullyQualifiedName(key), impl_->tags);
    impl_->mu.AssertHeld();
    impl_->gauge_list.push_back(s.get());
    return s;
  });
  return scope::Gauge(std::move(state));
}

scope::Timer Scope::Timer(std::string_view name) const { return NamedTimer(name, nullptr); }

scope::Timer Scope::Summary(std::string_view name, const std::vector<Objective>& objectives) const {
  return NamedTimer(name, &objectives);
}

scope::Timer Scope::NamedTimer(std::string_view name, const std::vector<Objective>* objectives) const {
  if (!impl_) return {};
  auto* reg = impl_->registry;
  std::string key = reg->sanitizer.Name(name);
  // Timers and summaries share one map, so the first request for a name settles its kind. A later
  // Summary call for an existing timer returns that timer and its objectives have no effect.
  auto impl = internal::FindOrCreate(*impl_, &ScopeImpl::timers, key, [&]() -> std::shared_ptr<const TimerImpl> {
    std::shared_ptr<CachedTimer> cached;
    if (reg->reporter) {
      const std::string fq_name = impl_->FullyQualifiedName(key);
      cached = objectives != nullptr ? reg->reporter->AllocateSummary(fq_name, impl_->tags, *objectives)
                                     : reg->reporter->AllocateTimer(fq_name, impl_->tags);
    }
    return std::make_shared<internal::ReportingTimer>(std::move(cached));
  });
  return scope::Timer(std::move(impl));
}

scope::Histogram Scope::Histogram(std::string_view name, const Buckets& buckets) const {
  if (!impl_) return {};
  auto* reg = impl_->registry;
  std::string key = reg->sanitizer.Name(name);
  auto state = internal::FindOrCreate(*impl_, &ScopeImpl::histograms, key, [&] {
    auto s = std::make_shared<internal::HistogramState>();
    // Buckets count only at creation; asking again for the same name returns the first histogram
    // with its first buckets.
    s->buckets = buckets;
    if (reg->reporter) {
      s->cached = reg->reporter->AllocateHistogram(impl_->FullyQualifiedName(key), impl_->tags, buckets);
    }
    return s;
  });
  return scope::Histogram(std::move(state));
}

Scope Scope::Tagged(const Tags& tags) const {
  if (!impl_) return {};
  auto* reg = impl_->registry;
  Tags merged = impl_->tags;
  // A new tag replaces an inherited one with the same sanitised key.
  for (const auto& [k, v] : tags) merged[reg->sanitizer.Key(k)] = reg->sanitizer.Value(v);
  ScopeImpl* child = reg->GetOrCreate(impl_->prefix, std::move(merged));
  // Shares ownership with impl_ but points to the child, so any scope handle keeps the whole
  // Registry alive.
  return Scope(std::shared_ptr<ScopeImpl>(impl_, child));
}

Scope Scope::SubScope(std::string_view name) const {
  if (!impl_) return {};
  auto* reg = impl_->registry;
  // The child's prefix is the full path, so with separator "." the sub-scope "b" of "a" has prefix
  // "a.b".
  ScopeImpl* child = reg->GetOrCreate(impl_->FullyQualifiedName(reg->sanitizer.Name(name)), impl_->tags);
  return Scope(std::shared_ptr<ScopeImpl>(impl_, child));
}

std::string Scope::Prefix() const { return impl_ ? impl_->prefix : std::string(); }

Tags Scope::GetTags() const { return impl_ ? impl_->tags : Tags(); }

std::pair<Scope, Closer> NewRootScope(ScopeOptions options, Duration interval) {
  auto reg = std::make_shared<internal::Registry>();
  reg->reporter = std::move(options.reporter);
  reg->sanitizer = Sanitizer(options.sanitize_options);
  reg->separator = reg->sanitizer.Name(options.separator);
  Tags tags;
  for (const auto& [k, v] : options.tags) tags[reg->sanitizer.Key(k)] = reg->sanitizer.Value(v);
  ScopeImpl* root = reg->GetOrCreate(reg->sanitizer.Name(options.prefix), std::move(tags));
  // With a zero or negative interval no thread is started, and counters and gauges are reported
  // only on close.
  if (interval > Duration::zero()) {
    // A shared_ptr here would make the registry own itself through its task and never be
    // destroyed. The raw pointer holds because the destructor stops the task first.
    internal::Registry* raw = reg.get();
    reg->task.Start(interval, [raw] { raw->Report(); });
  }
  // The closer holds the registry too, so it still works after the last scope handle is gone.
  Closer closer = [reg]() -> Error {
    reg->Close();
    return {};
  };
  return {Scope(std::shared_ptr<ScopeImpl>(reg, root)), std::move(closer)};
}

}  // namespace quorv::instrument::scope
