#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/env/env.h"
#include "discovery/kubernetes/common/common.h"
#include "scrape/http_client_config.h"

// The Prometheus-style scrape annotations of one pod ("prometheus.io/scrape", "prometheus.io/port", ...).
namespace quorv::discovery::kubernetes::pods {

inline constexpr std::string_view kDefaultAnnotationsPrefix = "prometheus.io/";

struct AnnotationScrapeOptions {
  std::optional<std::chrono::nanoseconds> scrape_interval;
  std::optional<std::chrono::nanoseconds> scrape_timeout;
  std::optional<bool> scrape_classic_histograms;
};

// What the authentication, TLS and proxy annotations ask for.
struct AnnotationHTTPConfig {
  scrape::HTTPClientConfig config;
  bool applied = false;  // whether config replaces the job's HTTP settings
  // Prefixed annotation names not applied: refused by restricted mode, or naming a variable or file that the
  // credential allow-list does not permit.
  std::vector<std::string> ignored;
};

class ScrapeAnnotations {
 public:
  ScrapeAnnotations() = default;
  ScrapeAnnotations(std::string prefix, std::map<std::string, std::string> annotations, env::EnvVarLoaderFn loader);

  // The annotation prefix followed by key, when present.
  const std::string* Value(std::string_view key) const;

  // False when "scrape" is absent.
  Result<bool> Scrape() const;
  std::string Path() const;    // "/metrics" when absent
  std::string Scheme() const;  // "http" when absent
  std::optional<std::string> Job() const;
  // Absent when "params" is absent.
  Result<std::optional<std::map<std::string, std::vector<std::string>>>> URLParams() const;
  // Absent when "port" is absent.
  Result<std::optional<std::vector<uint32_t>>> Ports() const;
  Result<AnnotationScrapeOptions> ScrapeOptions() const;
  // restricted refuses every annotation that names a variable, a file or a proxy, and the service-account token;
  // sources limits which of the collector's variables and files the others may name.
  Result<AnnotationHTTPConfig> HTTPClientConfig(bool restricted, const common::CredentialSources& sources) const;

 private:
  std::string prefix_;
  std::map<std::string, std::string> set_;
  env::EnvVarLoaderFn var_loader_fn_;
};

// "error parsing annotation: name=<key>: <cause>".
Error NewAnnotationsError(std::string_view key, const Error& cause);

}  // namespace quorv::discovery::kubernetes::pods
