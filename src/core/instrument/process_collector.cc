/*
 * Exports figures about one process as Prometheus metric families. The constructor fixes the
 * descriptions once; each Collect then looks up the pid, reads the process afresh and turns every
 * figure it got into a family of its own. The reads are independent, so one that fails costs only
 * its own metrics, and the options decide whether the caller hears of it.
 */
#include "core/instrument/process_collector.h"

#include <unistd.h>

#include <vector>

#include "base/errors/multi_error.h"
#include "core/instrument/proc_stats.h"

namespace quorv::instrument {
namespace {

class ProcessCollector final : public prom::Collector {
 public:
  explicit ProcessCollector(ProcessCollectorOptions o) : opts_(std::move(o)) {
    // The pid is captured by value, so the default function returns the same number at every
    // Collect.
    if (!opts_.pid_fn) {
      int pid = ::getpid();
      opts_.pid_fn = [pid]() -> Result<int> { return pid; };
    }
    // A namespace "app" gives "app_process_open_fds"; an empty one adds no underscore.
    std::string ns = opts_.name_space.empty() ? "" : opts_.name_space + "_";
    auto desc = [&](const char* name, const char* help) { return prom::NewDesc(ns + name, help, {}); };
    cpu_ = desc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.");
    open_fds_ = desc("process_open_fds", "Number of open file descriptors.");
    max_fds_ = desc("process_max_fds", "Maximum number of open file descriptors.");
    vsize_ = desc("process_virtual_memory_bytes", "Virtual memory size in bytes.");
    max_vsize_ = desc("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.");
    rss_ = desc("process_resident_memory_bytes", "Resident memory size in bytes.");
    start_time_ = desc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.");
  }

  void Describe(std::vector<prom::Desc>* out) const override {
    out->push_back(cpu_);
    // Left out under the same condition as in Collect, so that the two agree on the set of
    // metrics.
    if (opts_.report_open_fds) out->push_back(open_fds_);
    out->push_back(max_fds_);
    out->push_back(vsize_);
    out->push_back(max_vsize_);
    out->push_back(rss_);
    out->push_back(start_time_);
  }

  Error Collect(std::vector<prom::MetricFamily>* out) const override {
    errors::MultiError errs;
    auto pid = opts_.pid_fn();
    // Without a pid there is nothing to read, so this is the one failure that ends the collection
    // early.
    if (!pid) return Report(pid.error());
    // These four values come from one ReadProcStat call, so they are present or missing together.
    if (auto st = ReadProcStat(*pid)) {
      Emit(out, cpu_, prom::MetricType::kCounter, st->cpu_seconds);
      Emit(out, vsize_, prom::MetricType::kGauge, static_cast<double>(st->virtual_memory_bytes));
      Emit(out, rss_, prom::MetricType::kGauge, static_cast<double>(st->resident_memory_bytes));
      Emit(out, start_time_, prom::MetricType::kGauge, st->start_time_seconds);
    } else {
      errs = errs.Add(st.error());
    }
    // Counting walks the whole fd directory of the process, so its cost grows with the number of
    // open descriptors.
    if (opts_.report_open_fds) {
      if (auto n = CountOpenFDs(*pid)) {
        Emit(out, open_fds_, prom::MetricType::kGauge, static_cast<double>(*n));
      } else {
        errs = errs.Add(n.error());
      }
    }
    if (auto lim = ReadProcLimits(*pid)) {
      Emit(out, max_fds_, prom::MetricType::kGauge, lim->max_open_files);
      Emit(out, max_vsize_, prom::MetricType::kGauge, lim->max_address_space);
    } else {
      errs = errs.Add(lim.error());
    }
    if (errs.Empty()) return {};
    // One failure is returned as it is and several are combined; the families already appended to
    // out stay there either way.
    return Report(errs.NumErrors() == 1 ? errs.LastError() : errs.FinalError());
  }

 private:
  // Turns a failure into no error when reporting is off, so an unreadable process does not make
  // the gather fail.
  Error Report(Error err) const { return opts_.report_errors ? err : Error(); }

  // Builds a family with a single sample and no labels. Name and help are taken from the
  // description, so they match what Describe announced.
  static void Emit(std::vector<prom::MetricFamily>* out, const prom::Desc& d, prom::MetricType type, double v) {
    prom::MetricFamily f;
    f.name = d.fq_name;
    f.help = d.help;
    f.type = type;
    f.metrics.emplace_back().value = v;
    out->push_back(std::move(f));
  }

  ProcessCollectorOptions opts_;
  prom::Desc cpu_, open_fds_, max_fds_, vsize_, max_vsize_, rss_, start_time_;
};

}  // namespace

std::shared_ptr<prom::Collector> NewPrometheusProcessCollector(ProcessCollectorOptions options) {
  return std::make_shared<ProcessCollector>(std::move(options));
}

}  // namespace quorv::instrument
