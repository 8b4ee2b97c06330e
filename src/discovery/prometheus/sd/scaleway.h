/*
 * Declares the settings of the Scaleway source and the functions that turn its API answers into
 * target label maps. A loaded config is checked by Validate, given its directory, and then asked
 * for a discoverer, which wraps the refresh built by NewRefresh. The two target functions work on
 * JSON that has already been fetched, so they need no connection.
 */
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "core/config/secret.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/http_client_config.h"
#include "discovery/prometheus/sd/cloud_api.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/refresh.h"

namespace quorv::discovery::prometheus::sd {

// `scaleway_sd_configs`: the instances (role "instance") or bare-metal servers (role "baremetal") of one zone.
struct ScalewaySDConfig {
  static constexpr std::string_view kName = "scaleway";
  static constexpr std::string_view kGoTypeName = "scaleway.plain";

  HTTPClientConfig http_client_config;
  std::string role;
  std::string project_id;
  std::string access_key;
  config::Secret secret_key;
  std::string secret_key_file;
  std::string api_url = "https://api.scaleway.com";
  std::string zone = "fr-par-1";
  std::string name_filter;
  std::vector<std::string> tags_filter;
  config::GoInt port = 80;
  ModelDuration refresh_interval{std::chrono::seconds(60)};

  bool operator==(const ScalewaySDConfig& o) const { return cloud::Fingerprint(*this) == cloud::Fingerprint(o); }
  Result<void> Validate();
  // A relative secret_key_file depends on this call: the test loads the name "secret" and passes
  // the directory that holds it before the first refresh.
  void SetDirectory(std::string_view dir);
  // The polling of this source; its refresh may be called on its own (tests do).
  Result<RefreshOptions> NewRefresh(const DiscovererOptions& options) const;
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const {
    // Built first, so a config that can't give a refresh returns its error and no discoverer is
    // made.
    auto r = NewRefresh(options);
    if (!r) return Fail(r.error());
    return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(*r)));
  }
};

template <class V>
void Describe(V& v, ScalewaySDConfig& c) {
  // The same visitor is passed on, so the HTTP client's keys are visited beside role and zone, not
  // under a key of their own.
  Describe(v, c.http_client_config);
  v("role", c.role);
  v("project_id", c.project_id);
  v("access_key", c.access_key);
  v("secret_key", c.secret_key);
  v("secret_key_file", c.secret_key_file);
  v("api_url", c.api_url);
  v("zone", c.zone);
  v("name_filter", c.name_filter);
  v("tags_filter", c.tags_filter);
  v("port", c.port);
  v("refresh_interval", c.refresh_interval);
}

// The result can be shorter than servers, since one without any address gives no target.
std::vector<std::map<std::string, std::string>> ScalewayInstanceTargets(const std::vector<nlohmann::json>& servers,
                                                                        int port);
// Returns a Result because a server can make the conversion fail: an address of version "IPv5"
// ends in an error, not in a skipped server.
Result<std::vector<std::map<std::string, std::string>>> ScalewayBaremetalTargets(
    const std::vector<nlohmann::json>& servers, const std::vector<nlohmann::json>& offers,
    const std::vector<nlohmann::json>& os, int port);

}  // namespace quorv::discovery::prometheus::sd
