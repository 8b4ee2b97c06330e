/*
 * Fans one stream of metrics out to several reporters. Allocating a metric asks each reporter in
 * turn for its own, and Combine joins the results into one object that forwards every report to
 * its parts. Reports therefore go straight to the allocated metrics and do not pass through
 * MultiReporter again; only allocation and Flush do.
 */
#include "core/instrument/scope/multi_reporter.h"

namespace quorv::instrument::scope {
namespace {

// Built only by Combine with two or more parts, none of them null, which is why the loop calls
// them unchecked. The same holds for the gauge, timer and histogram versions below.
class MultiCounter final : public CachedCounter {
 public:
  explicit MultiCounter(std::vector<std::shared_ptr<CachedCounter>> p) : parts_(std::move(p)) {}
  void ReportCount(int64_t delta) override {
    // Each part receives the same growth, not a share of it.
    for (auto& p : parts_) p->ReportCount(delta);
  }

 private:
  std::vector<std::shared_ptr<CachedCounter>> parts_;
};

class MultiGauge final : public CachedGauge {
 public:
  explicit MultiGauge(std::vector<std::shared_ptr<CachedGauge>> p) : parts_(std::move(p)) {}
  void ReportGauge(double value) override {
    for (auto& p : parts_) p->ReportGauge(value);
  }

 private:
  std::vector<std::shared_ptr<CachedGauge>> parts_;
};

class MultiTimer final : public CachedTimer {
 public:
  explicit MultiTimer(std::vector<std::shared_ptr<CachedTimer>> p) : parts_(std::move(p)) {}
  void ReportTimer(Duration interval) override {
    for (auto& p : parts_) p->ReportTimer(interval);
  }

 private:
  std::vector<std::shared_ptr<CachedTimer>> parts_;
};

class MultiHistogram final : public CachedHistogram {
 public:
  explicit MultiHistogram(std::vector<std::shared_ptr<CachedHistogram>> p) : parts_(std::move(p)) {}
  void RecordValue(double value) override {
    for (auto& p : parts_) p->RecordValue(value);
  }
  void RecordDuration(Duration value) override {
    for (auto& p : parts_) p->RecordDuration(value);
  }

 private:
  std::vector<std::shared_ptr<CachedHistogram>> parts_;
};

// Keeps the accepted allocations; a single one is used as it is, none gives nothing.
template <class Multi, class T>
std::shared_ptr<T> Combine(std::vector<std::shared_ptr<T>> parts) {
  // Reporters may refuse a metric by returning nullptr. With three reporters of which one refuses,
  // two parts remain and are wrapped; if two refuse, the remaining metric is returned without a
  // wrapper.
  std::erase(parts, nullptr);
  // Passing on nullptr tells the caller that nobody took the metric, just as a single reporter
  // would.
  if (parts.empty()) return nullptr;
  if (parts.size() == 1) return parts.front();
  return std::make_shared<Multi>(std::move(parts));
}

class MultiReporter final : public CachedStatsReporter {
 public:
  explicit MultiReporter(std::vector<std::shared_ptr<CachedStatsReporter>> r) : reporters_(std::move(r)) {}

  std::shared_ptr<CachedCounter> AllocateCounter(const std::string& name, const Tags& tags) override {
    std::vector<std::shared_ptr<CachedCounter>> parts;
    for (auto& r : reporters_) parts.push_back(r->AllocateCounter(name, tags));
    return Combine<MultiCounter>(std::move(parts));
  }
  std::shared_ptr<CachedGauge> AllocateGauge(const std::string& name, const Tags& tags) override {
    std::vector<std::shared_ptr<CachedGauge>> parts;
    for (auto& r : reporters_) parts.push_back(r->AllocateGauge(name, tags));
    return Combine<MultiGauge>(std::move(parts));
  }
  std::shared_ptr<CachedTimer> AllocateTimer(const std::string& name, const Tags& tags) override {
    std::vector<std::shared_ptr<CachedTimer>> parts;
    for (auto& r : reporters_) parts.push_back(r->AllocateTimer(name, tags));
    return Combine<MultiTimer>(std::move(parts));
  }
  std::shared_ptr<CachedTimer> AllocateSummary(const std::string& name, const Tags& tags,
                                               const std::vector<Objective>& objectives) override {
    std::vector<std::shared_ptr<CachedTimer>> parts;
    // Forwarded as a summary and not as a timer, so that each reporter decides for itself whether
    // to use the objectives or fall back to AllocateTimer.
    for (auto& r : reporters_) parts.push_back(r->AllocateSummary(name, tags, objectives));
    return Combine<MultiTimer>(std::move(parts));
  }
  std::shared_ptr<CachedHistogram> AllocateHistogram(const std::string& name, const Tags& tags,
                                                     const Buckets& buckets) override {
    std::vector<std::shared_ptr<CachedHistogram>> parts;
    for (auto& r : reporters_) parts.push_back(r->AllocateHistogram(name, tags, buckets));
    return Combine<MultiHistogram>(std::move(parts));
  }
  void Flush() override {
    // Runs in the order the reporters were given, each one finishing before the next starts.
    for (auto& r : reporters_) r->Flush();
  }

 private:
  std::vector<std::shared_ptr<CachedStatsReporter>> reporters_;
};

}  // namespace

std::shared_ptr<CachedStatsReporter> NewMultiCachedReporter(
    std::vector<std::shared_ptr<CachedStatsReporter>> reporters) {
  // Dropping null reporters here lets the loops in MultiReporter call each entry unchecked. An
  // empty list still gives a usable reporter, whose allocations all return nullptr and whose Flush
  // does nothing.
  std::erase(reporters, nullptr);
  return std::make_shared<MultiReporter>(std::move(reporters));
}

}  // namespace quorv::instrument::scope
