/*
 * Turns scrape events into counters and a latency histogram, and turns scrape errors into the
 * short reasons they are counted under. Almost every metric handle is resolved once at
 * construction, so most recording calls just increment a ready counter. Failure counters are the
 * exception: their reason is known only when a scrape fails, so they are created on first use and
 * cached under a mutex. A completed scrape is split by the fate of its series, then by its error
 * if there is one.
 */
#include "scrape/scrape_metrics.h"

#include <fmt/format.h>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "scrape/body_errors.h"
#include "scrape/errors.h"

namespace quorv::scrape {
namespace {

using instrument::scope::Buckets;
using instrument::scope::Counter;
using instrument::scope::Histogram;
using instrument::scope::Scope;

class ScrapeMetricsImpl final : public ScrapeMetrics {
 public:
  explicit ScrapeMetricsImpl(const Scope& scope)
      : scope_(scope),
        scheduled_success_(scope.Tagged({{"result", "success"}}).Counter("scrapes_scheduled_total")),
        scheduled_behind_(scope.Tagged({{"result", "falling_behind"}}).Counter("scrapes_scheduled_total")),
        scrapes_(scope.Counter("scrapes_total")),
        parsed_(scope.Tagged({{"status", "parsed"}}).Counter("scrape_series_total")),
        relabel_dropped_(scope.Tagged({{"status", "relabel_dropped"}}).Counter("scrape_series_total")),
        duplicate_dropped_(scope.Tagged({{"status", "duplicate_series_dropped"}}).Counter("scrape_series_total")),
        append_failed_(scope.Tagged({{"status", "appender_failed"}}).Counter("scrape_series_total")),
        flush_failed_(scope.Tagged({{"status", "flush_failed"}}).Counter("scrape_series_total")),
        flush_success_(scope.Tagged({{"status", "flush_success"}}).Counter("scrape_series_total")),
        latency_(scope.Histogram(
            "scrape_latency",
            Buckets::Durations({std::chrono::seconds(1), std::chrono::milliseconds(2500), std::chrono::seconds(5),
                                std::chrono::seconds(15), std::chrono::seconds(30), std::chrono::seconds(60)}))),
        targets_added_(scope.Counter("targets_added_total")),
        targets_removed_(scope.Counter("targets_removed_total")),
        payload_text_(scope.Tagged({{"media_type", "plaintext"}}).Counter("scrape_parsed_payloads_total")),
        payload_proto_(scope.Tagged({{"media_type", "protobuf"}}).Counter("scrape_parsed_payloads_total")),
        payload_om_(scope.Tagged({{"media_type", "openmetrics_text"}}).Counter("scrape_parsed_payloads_total")),
        payload_unknown_(scope.Tagged({{"media_type", "unknown"}}).Counter("scrape_parsed_payloads_total")) {}

  void IncrOpenMetricsPayloadsParsed() override { payload_om_.Inc(); }
  void IncrProtobufPayloadsParsed() override { payload_proto_.Inc(); }
  // False means the schedule is falling behind, not that a scrape failed; failures are counted by
  // RecordScrapeCompleted.
  void IncrScrapeScheduled(bool success) override { (success ? scheduled_success_ : scheduled_behind_).Inc(); }
  void IncrTargetAdded() override { targets_added_.Inc(); }
  void IncrTargetRemoved() override { targets_removed_.Inc(); }
  void IncrTextPayloadsParsed() override { payload_text_.Inc(); }
  void IncrUnknownPayloadsParsed() override { payload_unknown_.Inc(); }

  void RecordScrapeAttempt(std::chrono::nanoseconds d) override {
    latency_.RecordDuration(d);
    scrapes_.Inc();
  }

  // The counts narrow step by step, and the differences give the losses: with 85 append attempts,
  // 80 successes and 0 flushed, 5 series count as append failures and 80 as flush failures. The
  // subtractions rely on attempts >= successes >= flushed. Series are counted whether or not err
  // is set.
  void RecordScrapeCompleted(const FlushedScrapeOutcome& f, const Error& err) override {
    const ScrapeOutcome& o = f.outcome;
    parsed_.Inc(o.Scraped);
    relabel_dropped_.Inc(o.RelabelDropped);
    duplicate_dropped_.Inc(o.DuplicateDropped);
    append_failed_.Inc(o.AppendAttempt - o.AppendSuccess);
    flush_failed_.Inc(o.AppendSuccess - f.FlushedSeries);
    flush_success_.Inc(f.FlushedSeries);
    if (!err) return;
    std::string reason = ExtractReasonFromErr(err);
    Counter c;
    {
      absl::MutexLock lock(&mtx_failures_);
      auto it = failures_.find(reason);
      // One counter is kept per distinct reason, so the map grows with the variety of reasons,
      // including one entry per HTTP status code seen.
      if (it == failures_.end()) {
        it = failures_.emplace(reason, scope_.Tagged({{"reason", reason}}).Counter("scrapes_errors")).first;
      }
      // The handle is copied out so that the increment runs after the lock is released.
      c = it->second;
    }
    c.Inc();
  }

 private:
  // Kept after construction because failure counters are still tagged from it later.
  Scope scope_;
  Counter scheduled_success_, scheduled_behind_, scrapes_;
  Counter parsed_, relabel_dropped_, duplicate_dropped_, append_failed_, flush_failed_, flush_success_;
  Histogram latency_;
  Counter targets_added_, targets_removed_;
  Counter payload_text_, payload_proto_, payload_om_, payload_unknown_;
  absl::Mutex mtx_failures_;
  absl::flat_hash_map<std::string, Counter> failures_ ABSL_GUARDED_BY(mtx_failures_);
};

}  // namespace

std::shared_ptr<ScrapeMetrics> NewScrapeMetrics(const Scope& scope) {
  return std::make_shared<ScrapeMetricsImpl>(scope);
}

// The first match wins, so the order of checks decides the reason. Most checks look at the root
// cause, which keeps wrapping from changing the label; a root status of 404 gives
// "http_status_404".
std::string ExtractReasonFromErr(const Error& err) {
  const Error root = errors::RootCause(err);
  if (errors::Is(root, ErrDeadlineExceeded())) return "deadline_exceeded";
  if (errors::Is(root, ErrCanceled())) return "canceled";
  if (const auto* status = dynamic_cast<const HTTPStatusErr*>(root.node())) {
    return fmt::format("http_status_{}", status->StatusCode);
  }
  // This check gets the whole error rather than its root, so wrappers around the root are visible
  // to it too.
  if (IsParserError(err)) return "parser_error";
  if (const auto* url = dynamic_cast<const URLError*>(root.node())) {
    // A URL error that timed out shares its label with an exceeded deadline, so both kinds of
    // timeout land in one counter.
    return url->Timeout() ? "deadline_exceeded" : "url_error";
  }
  if (dynamic_cast<const NetworkError*>(root.node()) != nullptr) return "network_error";
  return "unknown";
}

}  // namespace quorv::scrape
