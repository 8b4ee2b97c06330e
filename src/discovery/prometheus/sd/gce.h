#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/sd/cloud_common.h"
#include "discovery/prometheus/sd/discoverer.h"

namespace quorv::discovery::prometheus::sd {

// `gce_sd_configs`: the instances of one project's zone, each with a network interface one target.
struct GCESDConfig {
  static constexpr std::string_view kName = "gce";
  static constexpr std::string_view kGoTypeName = "gce.plain";

  std::string project;
  std::string zone;
  std::string filter;  // sent as it is, in the Compute API's filter syntax
  ModelDuration refresh_interval{std::chrono::seconds(60)};
  config::GoInt port = 80;
  std::string tag_separator = ",";

  bool operator==(const GCESDConfig&) const = default;
  // "GCE SD configuration requires a project", "... a zone", then a positive refresh_interval.
  Result<void> Validate();
  void SetDirectory(std::string_view) {}
  // Fails with "error setting up communication with GCE service: ..." where no credentials are found.
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
};

template <class V>
void Describe(V& v, GCESDConfig& c) {
  v("project", c.project);
  v("zone", c.zone);
  v("filter", c.filter);
  v("refresh_interval", c.refresh_interval);
  v("port", c.port);
  v("tag_separator", c.tag_separator);
}

inline constexpr std::string_view kGCEScope = "https://www.googleapis.com/auth/compute.readonly";
// Where the Compute API is reached unless GCE_COMPUTE_ENDPOINT names another base URL.
inline constexpr std::string_view kGCEComputeEndpoint = "https://compute.googleapis.com";

struct GCETokenOptions {
  RequestFunc request;
  EnvFunc env = ProcessEnv;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// Google's application default credentials for the Compute read-only scope: the key file named by
// GOOGLE_APPLICATION_CREDENTIALS, else gcloud's application_default_credentials.json, else the metadata server
// (when GCE_METADATA_HOST is set or the machine is a Compute Engine VM). A service-account key signs a JWT
// (RS256) that the key's token_uri exchanges for an access token; a user's key trades its refresh token. The key
// file is read again when it changes, and its key is never logged. Tokens are reused until shortly before they
// expire. Thread-safe.
class GCETokenSource {
 public:
  // Fails where no source of credentials is found, or the key file cannot be used.
  static Result<std::shared_ptr<GCETokenSource>> New(GCETokenOptions options);
  Result<std::string> Token(const core::Context& ctx);

 private:
  struct KeyFile {
    std::string type;  // "service_account" or "authorized_user"
    std::string client_email, private_key_id, private_key, token_uri;
    std::string client_id, client_secret, refresh_token;
  };
  explicit GCETokenSource(GCETokenOptions options) : options_(std::move(options)) {}
  Result<void> LoadKeyFileIfChanged() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Result<std::pair<std::string, std::chrono::seconds>> Fetch(const core::Context& ctx,
                                                             const std::optional<KeyFile>& key);

  GCETokenOptions options_;
  std::string key_path_;  // empty: the metadata server
  absl::Mutex mu_;
  std::optional<KeyFile> key_ ABSL_GUARDED_BY(mu_);
  std::timespec key_mtime_ ABSL_GUARDED_BY(mu_){};
  off_t key_size_ ABSL_GUARDED_BY(mu_) = -1;
  std::string token_ ABSL_GUARDED_BY(mu_);
  std::chrono::system_clock::time_point token_expiry_ ABSL_GUARDED_BY(mu_);
};

// The service-account assertion: header and claims base64url-encoded and signed RS256 with the PEM private key
// (PKCS#8 or PKCS#1).
Result<std::string> SignGCEJWT(std::string_view private_key_pem, std::string_view key_id, std::string_view client_email,
                               std::string_view audience, std::chrono::system_clock::time_point now);

// The targets of one instances-list page, appended; returns nextPageToken.
Result<std::string> ParseGCEInstances(std::string_view body, const GCESDConfig& config,
                                      std::vector<labels::Labels>& targets);

class GCEDiscovery {
 public:
  GCEDiscovery(GCESDConfig config, std::shared_ptr<GCETokenSource> tokens, RequestFunc request,
               EnvFunc env = ProcessEnv);
  Result<std::vector<TargetGroup>> Refresh(const core::Context& ctx);

 private:
  GCESDConfig config_;
  std::shared_ptr<GCETokenSource> tokens_;
  RequestFunc request_;
  std::string base_;
};

}  // namespace quorv::discovery::prometheus::sd
