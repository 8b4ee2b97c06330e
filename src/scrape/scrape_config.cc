/*
 * Compares two scrape configurations field by field. The exported operator hands both relabeling
 * lists to file-local helpers, which walk them rule by rule, and uses the members' own == for the
 * rest. The field lists are kept by hand, so a field added to either struct but not here would
 * change without the configurations comparing unequal.
 */
#include "scrape/scrape_config.h"

namespace quorv::scrape {
namespace {

// Regexes are compared through String() and IsSet(), not by what they match; two rules whose
// strings agree still differ if only one regex is set.
bool SameRule(const relabel::Config& a, const relabel::Config& b) {
  return a.source_labels == b.source_labels && a.separator == b.separator && a.regex.String() == b.regex.String() &&
         a.regex.IsSet() == b.regex.IsSet() && a.modulus == b.modulus && a.target_label == b.target_label &&
         a.replacement == b.replacement && a.action == b.action;
}

// Position counts: the same two rules in swapped order are unequal, while two empty lists are
// equal.
bool SameRules(const std::vector<relabel::Config>& a, const std::vector<relabel::Config>& b) {
  // Must precede the loop, which indexes b by a's size: a longer a would read past b's end, and a
  // shorter one would pass as equal on a matching prefix.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!SameRule(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

bool operator==(const ScrapeConfig& a, const ScrapeConfig& b) {
  // Order matters inside params values and scrape_protocols too: {"x", "y"} differs from {"y",
  // "x"}. The bucket factor is compared exactly, so a NaN there makes a configuration unequal even
  // to itself.
  return a.job_name == b.job_name && a.scrape_interval == b.scrape_interval && a.scrape_timeout == b.scrape_timeout &&
         a.metrics_path == b.metrics_path && a.scheme == b.scheme && a.params == b.params &&
         a.honor_labels == b.honor_labels && a.honor_timestamps == b.honor_timestamps &&
         a.enable_compression == b.enable_compression &&
         a.always_scrape_classic_histograms == b.always_scrape_classic_histograms && a.sample_limit == b.sample_limit &&
         a.native_histogram_bucket_limit == b.native_histogram_bucket_limit &&
         a.native_histogram_min_bucket_factor == b.native_histogram_min_bucket_factor &&
         SameRules(a.relabel_configs, b.relabel_configs) &&
         SameRules(a.metric_relabel_configs, b.metric_relabel_configs) &&
         a.http_client_config == b.http_client_config && a.body_size_limit == b.body_size_limit &&
         a.target_limit == b.target_limit && a.label_limit == b.label_limit &&
         a.label_name_length_limit == b.label_name_length_limit &&
         a.label_value_length_limit == b.label_value_length_limit && a.keep_dropped_targets == b.keep_dropped_targets &&
         a.track_timestamps_staleness == b.track_timestamps_staleness && a.scrape_protocols == b.scrape_protocols &&
         a.fallback_scrape_protocol == b.fallback_scrape_protocol &&
         a.scrape_native_histograms == b.scrape_native_histograms &&
         a.convert_classic_histograms_to_nhcb == b.convert_classic_histograms_to_nhcb &&
         a.extra_scrape_metrics == b.extra_scrape_metrics &&
         a.metric_name_validation_scheme == b.metric_name_validation_scheme &&
         a.metric_name_escaping_scheme == b.metric_name_escaping_scheme &&
         a.scrape_failure_log_file == b.scrape_failure_log_file;
}

}  // namespace quorv::scrape
