/*
 * Maps scope metrics onto labelled Prometheus vectors and hands back small adapters that write
 * straight into one series. Each allocation goes through SeriesFor, which cleans the names, finds
 * or registers the vector for that name and set of tag keys, and picks the child for the tag
 * values. The vector maps are shared by all allocations and guarded by one mutex, while recording
 * through an adapter does not touch them. A refusal goes to the error handler and yields a null
 * adapter.
 */
#include "core/instrument/prom/scope_reporter.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>

#include "core/instrument/prom/metric_vec.h"

namespace quorv::instrument::prom {
namespace {

using scope::Duration;
using scope::Tags;

// The count is in nanoseconds: 250000000 gives 0.25.
double Seconds(Duration d) { return static_cast<double>(d.count()) / 1e9; }

// The registry takes only Prometheus names, and a scope without a sanitiser (or with one that keeps "." and "-")
// hands over others: refusing them would lose those metrics altogether. Every character a Prometheus name cannot
// hold becomes "_" instead, one for each character (a multi-byte one included), and a leading digit gets a "_" in
// front, so names that are valid already pass unchanged. Reserved label names ("__" first) are left to be refused.
std::string ExportedName(std::string_view name, bool metric) {
  // Metric names may contain a colon, label names may not. A digit is fine except in first place.
  const auto allowed = [metric](char c, bool first) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (metric && c == ':') ||
           (!first && c >= '0' && c <= '9');
  };
  bool valid = !name.empty();
  for (size_t i = 0; valid && i < name.size(); ++i) valid = allowed(name[i], i == 0);
  // An empty name stays empty, since there is no character to replace.
  if (valid || name.empty()) return std::string(name);
  std::string out;
  out.reserve(name.size() + 1);
  // With the underscore in front the digit is no longer first, so the loop keeps it: "9a.b"
  // becomes "_9a_b".
  if (name[0] >= '0' && name[0] <= '9') out += '_';
  for (char c : name) {
    // UTF-8 continuation bytes have the form 10xxxxxx. The lead byte already gave the underscore,
    // so "café" becomes "caf_" and not "caf__".
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // the rest of a multi-byte character
    out += allowed(c, false) ? c : '_';
  }
  return out;
}

class PromCounter final : public scope::CachedCounter {
 public:
  explicit PromCounter(std::shared_ptr<Counter> c) : c_(std::move(c)) {}
  void ReportCount(int64_t delta) override {
    // A Prometheus counter may not go down. The check also protects the cast, which would turn -1
    // into 18446744073709551615.
    if (delta > 0) c_->AddInt(static_cast<uint64_t>(delta));
  }

 private:
  std::shared_ptr<Counter> c_;
};

class PromGauge final : public scope::CachedGauge {
 public:
  explicit PromGauge(std::shared_ptr<Gauge> g) : g_(std::move(g)) {}
  void ReportGauge(double value) override { g_->Set(value); }

 private:
  std::shared_ptr<Gauge> g_;
};

// Child is Histogram or Summary, whichever the timer type selects; both take observations in the
// same way.
template <class Child>
class PromTimer final : public scope::CachedTimer {
 public:
  explicit PromTimer(std::shared_ptr<Child> c) : c_(std::move(c)) {}
  void ReportTimer(Duration d) override { c_->Observe(Seconds(d)); }

 private:
  std::shared_ptr<Child> c_;
};

class PromHistogram final : public scope::CachedHistogram {
 public:
  explicit PromHistogram(std::shared_ptr<Histogram> h) : h_(std::move(h)) {}
  void RecordValue(double value) override { h_->Observe(value); }
  // Durations are observed in seconds, so they are compared with bucket bounds as seconds too.
  void RecordDuration(Duration d) override { h_->Observe(Seconds(d)); }

 private:
  std::shared_ptr<Histogram> h_;
};

// Identifies one vector within its map. The name and keys are the exported ones, and the keys stay
// in tag order.
struct VecKey {
  std::string name;
  std::vector<std::string> keys;
  std::vector<double> buckets;  // histograms only
  auto operator<=>(const VecKey&) const = default;
};

class Reporter final : public scope::CachedStatsReporter {
 public:
  explicit Reporter(ReporterOptions o) : opts_(std::move(o)) {}

  std::shared_ptr<scope::CachedCounter> AllocateCounter(const std::string& name, const Tags& tags) override {
    // The callback only builds the vector. SeriesFor decides whether it is needed, and calls it
    // under the lock.
    auto child = SeriesFor<CounterVec>(
        &Reporter::counters_, name, " counter", tags, {},
        [&](const std::string& fq_name, const std::string& help, std::vector<std::string> keys) {
          // Wrapped in a Result because SeriesFor checks what the callback returns, and the
          // summary and histogram constructors can fail.
          return Result<std::shared_ptr<CounterVec>>(NewCounterVec(fq_name, help, std::move(keys)));
        });
    return child ? std::make_shared<PromCounter>(std::move(child)) : nullptr;
  }

  std::shared_ptr<scope::CachedGauge> AllocateGauge(const std::string& name, const Tags& tags) override {
    auto child =
        SeriesFor<GaugeVec>(&Reporter::gauges_, name, " gauge", tags, {},
                            [&](const std::string& fq_name, const std::string& help, std::vector<std::string> keys) {
                              return Result<std::shared_ptr<GaugeVec>>(NewGaugeVec(fq_name, help, std::move(keys)));
                            });
    return child ? std::make_shared<PromGauge>(std::move(child)) : nullptr;
  }

  std::shared_ptr<scope::CachedTimer> AllocateTimer(const std::string& name, const Tags& tags) override {
    if (opts_.timer_type == TimerType::kHistogram) {
      auto child = HistogramChild(name, tags, opts_.default_histogram_buckets);
      return child ? std::make_shared<PromTimer<Histogram>>(std::move(child)) : nullptr;
    }
    return AllocateSummary(name, tags, opts_.default_summary_objectives);
  }

  // The objectives are not part of the key: a later call with the same name and tag keys gets the
  // existing vector, with the objectives it was made with.
  std::shared_ptr<scope::CachedTimer> AllocateSummary(const std::string& name, const Tags& tags,
                                                      const std::vector<Objective>& objectives) override {
    auto child =
        SeriesFor<SummaryVec>(&Reporter::summaries_, name, " summary", tags, {},
                              [&](const std::string& fq_name, const std::string& help, std::vector<std::string> keys) {
                                return NewSummaryVec(fq_name, help, std::move(keys), objectives);
                              });
    return child ? std::make_shared<PromTimer<Summary>>(std::move(child)) : nullptr;
  }

  std::shared_ptr<scope::CachedHistogram> AllocateHistogram(const std::string& name, const Tags& tags,
                                                            const scope::Buckets& buckets) override {
    auto child = HistogramChild(name, tags, buckets.Empty() ? opts_.default_histogram_buckets : buckets.AsValues());
    return child ? std::make_shared<PromHistogram>(std::move(child)) : nullptr;
  }

  // Nothing is buffered here: adapters update the registered metrics directly, and a gather reads
  // them from there.
  void Flush() override {}

 private:
  template <class Vec>
  using VecMap = std::map<VecKey, std::shared_ptr<Vec>>;

  std::shared_ptr<Histogram> HistogramChild(const std::string& name, const Tags& tags, std::vector<double> bounds) {
    // The bounds are used twice, copied for the key and read by the callback. SeriesFor moves from
    // its own copy, so the callback still sees them.
    return SeriesFor<HistogramVec>(
        &Reporter::histograms_, name, " histogram", tags, bounds,
        [&](const std::string& fq_name, const std::string& help, std::vector<std::string> keys) {
          return NewHistogramVec(fq_name, help, std::move(keys), bounds);
        });
  }

  // The series for tags in the vector for name and the tag keys, made and registered on first use. Failures go
  // to the error handler and give nullptr. The vectors are named by member, to be reached only under the lock.
  template <class Vec, class Make>
  std::shared_ptr<typename Vec::ChildType> SeriesFor(VecMap<Vec> Reporter::*member, const std::string& name,
                                                     const char* help_suffix, const Tags& tags,
                                                     std::vector<double> buckets, Make make) {
    // Filled in step, so values[i] belongs to keys[i]. Only the keys are rewritten; tag values go
    // out as they came.
    std::vector<std::string> keys;
    std::vector<std::string> values;
    keys.reserve(tags.size());
    values.reserve(tags.size());
    for (const auto& [k, v] : tags) {
      keys.push_back(ExportedName(k, false));
      values.push_back(v);
    }
    std::string fq_name = ExportedName(name, true);
    std::shared_ptr<Vec> vec;
    {
      // Held from lookup to insertion, so two threads asking for the same new metric cannot both
      // try to register it.
      absl::MutexLock lock(&mu_);
      VecMap<Vec>& map = this->*member;
      VecKey key{fq_name, keys, std::move(buckets)};
      auto it = map.find(key);
      if (it != map.end()) {
        vec = it->second;
      } else {
        // The help text uses the name as given: "a.b" is exported as a_b with the help "a.b
        // counter". A later "a-b" with the same tag keys finds this vector and shares it, first
        // help text included.
        auto made = make(fq_name, name + help_suffix, keys);
        if (!made) return Refuse(made.error());
        vec = *made;
        if (Error err = opts_.registry->Register(vec)) {
          const auto* already = errors::As<AlreadyRegisteredNode>(err);
          // The same description may already be registered, for example by another reporter on
          // this registry. That vector is reused if it is of the same kind; otherwise the cast
          // gives null and the metric is refused.
          auto existing = already ? std::dynamic_pointer_cast<Vec>(already->existing()) : nullptr;
          if (!existing) return Refuse(err);
          vec = existing;
        }
        // Only successes are remembered, so a refused metric is tried and reported again at its
        // next allocation.
        map.emplace(std::move(key), vec);
      }
    }
    // Needs no lock, as vec holds its own reference and the maps are no longer used.
    auto child = vec->WithLabelValues(values);
    if (!child) return Refuse(child.error());
    return *child;
  }

  // Returns a null pointer so that callers can report and return in one statement. Some of them
  // still hold mu_, so the handler must not allocate through this reporter: the mutex is not
  // reentrant.
  std::nullptr_t Refuse(const Error& err) {
    if (opts_.on_register_error) opts_.on_register_error(err);
    return nullptr;
  }

  ReporterOptions opts_;
  absl::Mutex mu_;
  VecMap<CounterVec> counters_ ABSL_GUARDED_BY(mu_);
  VecMap<GaugeVec> gauges_ ABSL_GUARDED_BY(mu_);
  VecMap<SummaryVec> summaries_ ABSL_GUARDED_BY(mu_);
  VecMap<HistogramVec> histograms_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<scope::CachedStatsReporter> NewReporter(ReporterOptions options) {
  return std::make_shared<Reporter>(std::move(options));
}

}  // namespace quorv::instrument::prom
