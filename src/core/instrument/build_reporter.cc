/*
 * Publishes the build's identity and age as gauges for as long as the reporter is started. Start
 * checks the build time and interval first, then takes the lock, builds the tagged scope and its
 * gauges, reports once and hands Report to the periodic task. Stop ends the task and clears the
 * active flag, so a later Start goes through the whole sequence again.
 */
#include "core/instrument/build_reporter.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <charconv>
#include <chrono>

#include "core/uuid/uuid.h"

namespace quorv::instrument {
namespace {

class BuildReporter final : public Reporter {
 public:
  BuildReporter(Options options, BuildInfo info) : opts_(std::move(options)), info_(std::move(info)) {}
  // The task's callback holds this, so it is stopped here too, for a reporter destroyed without
  // Stop.
  ~BuildReporter() override { task_.Stop(); }

  Error Start() override {
    int64_t unix_seconds = 0;
    const std::string& t = info_.build_time_unix;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), unix_seconds);
    // from_chars stops at the first character it cannot use: "12x" parses 12 but leaves ptr at the
    // x, so the end check rejects it. A value too large for int64_t sets ec and gets the same
    // message.
    if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) {
      return errors::Errorf("parsing build time \"{}\": invalid syntax", t);
    }
    if (unix_seconds < 0) return errors::New("reporter build time must be non-negative");
    if (opts_.ReportInterval() < std::chrono::nanoseconds(1)) return errors::New("reporter report interval is invalid");

    // Taken after the checks, so a bad build time or interval leaves active_ as it was.
    absl::MutexLock lock(&mu_);
    if (active_) return errors::New("reporter already started");
    // Set before the first Report, which subtracts it from the current time.
    build_time_ = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
    active_ = true;

    scope::Tags tags = {
        {"revision", info_.revision},
        {"branch", info_.branch},
        {"build-date", info_.build_date},
        {"build-version", info_.version},
        {std::string(kRuntimeVersionTag), std::string(RuntimeVersion())},
        {"instance-nonce", uuid::New().String()},
    };
    // Assigned after the built-in tags, so that a custom tag with the same key replaces the value.
    for (const auto& [k, v] : opts_.CustomBuildTags()) tags[k] = v;
    scope::Scope s = opts_.MetricsScope().Tagged(tags);
    info_gauge_ = s.Gauge("build-information");
    age_gauge_ = s.Gauge("build-age");
    // Gives both gauges a value at once instead of one interval later.
    Report();
    s.Gauge("start-time-unix")
        .Update(static_cast<double>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count()));
    task_.Start(opts_.ReportInterval(), [this] { Report(); });
    return {};
  }

  Error Stop() override {
    absl::MutexLock lock(&mu_);
    if (!active_) return errors::New("reporter not started");
    task_.Stop();
    active_ = false;
    return {};
  }

 private:
  // Takes no lock: Start calls it with mu_ held, and Stop holds mu_ while it stops the task.
  void Report() {
    info_gauge_.Update(1);
    age_gauge_.Update(static_cast<double>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - build_time_).count()));
  }

  Options opts_;
  BuildInfo info_;
  absl::Mutex mu_;
  bool active_ ABSL_GUARDED_BY(mu_) = false;
  std::chrono::system_clock::time_point build_time_;
  scope::Gauge info_gauge_;
  scope::Gauge age_gauge_;
  scope::PeriodicTask task_;
};

}  // namespace

std::unique_ptr<Reporter> NewBuildReporter(const Options& options, BuildInfo info) {
  return std::make_unique<BuildReporter>(options, std::move(info));
}

}  // namespace quorv::instrument
