#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "scrape/manager.h"
#include "scrape/outcome.h"
#include "scrape/scrape_config.h"
#include "scrape/target.h"

// The scrape targets as the debug pages show them: each active target with its job's settings and the outcomes
// of its last scrape.
namespace quorv::endpoints::debug {

// What the pages read of a scrape manager: its jobs' configurations and its active targets, each by job.
using TargetViewer = scrape::PrometheusManager;

struct ScrapeOutcomeView {
  std::string protocol;
  std::string health;
  std::chrono::system_clock::time_point timestamp{};
  std::chrono::nanoseconds duration{0};
  std::string content_type;
  std::string content_encoding;
  int64_t body_size = 0;
  int http_status_code = 0;
  std::string body_sample;
  int64_t scraped = 0;
  int64_t dropped = 0;  // by relabelling only
  int64_t ingested = 0;
  std::string error_msg;  // empty: no error

  nlohmann::ordered_json ToJSON() const;
};

struct ScrapeTarget {
  std::map<std::string, std::string> labels;
  std::string instance_name;
  std::string job_name;
  std::string address;
  uint32_t port = 0;
  std::string path;
  std::string scheme;
  std::chrono::nanoseconds scrape_interval{0};
  std::chrono::nanoseconds scrape_timeout{0};
  bool honor_labels = false;
  bool honor_timestamps = false;
  std::map<std::string, std::vector<std::string>> params;
  std::vector<ScrapeOutcomeView> scrape_outcomes;

  nlohmann::ordered_json ToJSON() const;
};

// What the views read of one viewer. Every view reads through ViewerState, so all take the viewer's parts in the
// same order: the configurations, then the active targets.
struct ViewerState {
  std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>> configs;
  std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>> active;
};
ViewerState ReadViewer(TargetViewer& viewer);

// One target as shown, with its job's configuration (none: the settings stay zero).
ScrapeTarget PromTargetToDebug(const scrape::Target& target, const scrape::ScrapeConfig* config);

// The groups of one viewer: one per job, its targets by instance name, the groups by the job name of their
// configuration (groups without one last, by job name).
nlohmann::ordered_json TransformToTargetList(
    const std::map<std::string, std::vector<std::shared_ptr<scrape::Target>>>& active,
    const std::map<std::string, std::shared_ptr<const scrape::ScrapeConfig>>& configs);

// Every target of every viewer, sorted by job name, then instance name.
std::vector<ScrapeTarget> AllTargets(const std::vector<TargetViewer*>& viewers);

// A job's scrape configuration in the JSON form of its record: field names as keys, durations in nanoseconds,
// secrets as "<secret>" when set and "" when not.
nlohmann::ordered_json ScrapeConfigJSON(const scrape::ScrapeConfig& config);

// RFC 3339 in the local time zone with up to nine fractional digits (trailing zeros dropped): "Z" for UTC, else
// the offset.
std::string RFC3339Nano(std::chrono::system_clock::time_point t);

}  // namespace quorv::endpoints::debug
