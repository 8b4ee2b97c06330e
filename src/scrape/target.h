#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/errors/error.h"
#include "base/labels/builder.h"
#include "base/labels/labels.h"
#include "scrape/outcome.h"
#include "scrape/scrape_config.h"
#include "scrape/tunnel.h"

// Scrape targets: one endpoint of one job, built from discovery's target groups by target relabelling.
namespace quorv::scrape {

// A group of targets as discovery hands it over: each target's own labels, the labels common to the group,
// and the name of the source that produced it.
struct TargetGroup {
  std::vector<labels::Labels> targets;
  labels::Labels labels;
  std::string source;
};

class Target {
 public:
  using LabelsPtr = std::shared_ptr<const labels::Labels>;

  // labels keeps the reserved labels that build the URL; the target stores it without them.
  Target(const labels::Labels& labels, const labels::Labels& for_relabeling, const labels::Labels& discovered,
         const std::map<std::string, std::vector<std::string>>& params);

  // The URL in its text form.
  const std::string& String() const { return url_; }
  const std::string& URL() const { return url_; }
  uint64_t Hash() const { return hash_; }
  // The delay until the target's first scrape: a fixed phase of the interval grid, in (0, interval].
  std::chrono::nanoseconds Offset(std::chrono::nanoseconds interval, uint64_t jitter_seed) const;
  std::chrono::nanoseconds Offset(std::chrono::nanoseconds interval, uint64_t jitter_seed,
                                  std::chrono::system_clock::time_point now) const;

  // The relabelling labels together with the generation they were set in, read as one.
  struct GenerationalLabels {
    LabelsPtr labels;
    uint64_t generation = 0;
  };

  // The label getters hand out the stored set itself: it is never changed, a setter replaces it.
  LabelsPtr Labels() const;
  void SetLabels(const labels::Labels& ls);
  LabelsPtr RelabelingLabels() const;
  void SetRelabelingLabels(const labels::Labels& ls);
  // What caches of the target's series key on: a set's address can be handed to its replacement once it is freed,
  // its generation cannot. Every change of the final or the relabelling labels takes a new one, unique in the
  // process, so that neither another change of this target nor another target can bring an old value back.
  GenerationalLabels RelabelingLabelsWithGeneration() const;
  uint64_t LabelsGeneration() const;
  // A set of its own, unpacked from what the target keeps on each call.
  LabelsPtr DiscoveredLabels() const;
  void SetDiscoveredLabels(const labels::Labels& ls);
  bool SameDiscoveredLabels(const Target& other) const;

  void ReportOutcomes(const std::vector<ScrapeOutcome>& outcomes);
  std::vector<ScrapeOutcome> LastScrapeOutcomes() const;

  Result<TunnelTarget> ToTunnelTarget() const;

 private:
  mutable absl::Mutex mtx_;
  // Read only when a sync compares targets, by tunnels and by the debug pages: packed into one string (every name
  // and value after its length), where a set would cost an array of views and a text block per target.
  std::string discovered_labels_ ABSL_GUARDED_BY(mtx_);
  LabelsPtr for_relabeling_labels_ ABSL_GUARDED_BY(mtx_);
  LabelsPtr labels_ ABSL_GUARDED_BY(mtx_);
  uint64_t labels_generation_ ABSL_GUARDED_BY(mtx_) = 0;
  std::string url_;
  uint64_t hash_ = 0;
  // An outcome as the target keeps it until the next scrape: thousands of targets each keep one, and only a debug
  // page reads them, so the body sample is held snappy-compressed (or as it was, when that is no smaller), and the
  // health and protocol, nearly always the loop's own texts, as their index among them.
  struct KeptOutcome {
    std::array<int64_t, 6> counts{};  // the outcome's counts and body size, in the order target.cc lists them
    std::chrono::system_clock::time_point timestamp{};
    std::chrono::nanoseconds duration{0};
    int http_status = 0;
    uint8_t health = 0, protocol = 0;  // kOtherText: in other_texts
    bool compressed = false;
    std::string content_type, content_encoding;
    std::string sample;
    quorv::Error error;
    std::unique_ptr<std::array<std::string, 2>> other_texts;  // health and protocol, when either is another text
  };
  static void KeepSample(KeptOutcome& k, std::string_view sample);
  std::vector<KeptOutcome> last_scrape_outcomes_ ABSL_GUARDED_BY(mtx_);
};

// Final labels (with reserved ones, without __meta_ and __quorvant labels), the relabelled set kept for metric
// relabelling (with __quorvant labels), and the set before relabelling. A target dropped by relabelling gives
// empty res and for_relabeling.
struct PopulatedLabels {
  labels::Labels res;
  labels::Labels for_relabeling;
  labels::Labels orig;
};
Result<PopulatedLabels> PopulateTargetLabels(const labels::Labels& lset, const ScrapeConfig& cfg);

// The target, or none when relabelling drops it.
Result<std::shared_ptr<Target>> NewTargetFromLabels(const labels::Labels& lset, const ScrapeConfig& cfg);

// Appends the group's targets to out after emptying it; a failing target fails the whole group.
Result<void> TargetsFromGroup(std::vector<std::shared_ptr<Target>>& out, labels::Builder& builder,
                              const TargetGroup& group, const ScrapeConfig& cfg);

// The pod behind a target's discovered labels; empty when they name none.
Result<std::string> MaybeFindPodNameInLabels(const labels::Labels& ls);

// Go's net.SplitHostPort.
bool SplitHostPort(std::string_view hostport, std::string_view* host, std::string_view* port);

}  // namespace quorv::scrape
