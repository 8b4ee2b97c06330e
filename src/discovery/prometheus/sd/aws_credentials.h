#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/secret.h"
#include "core/context.h"
#include "discovery/prometheus/sd/aws_sigv4.h"
#include "discovery/prometheus/sd/cloud_common.h"

// What the AWS discoverers (EC2, Lightsail) share: the keys that say where their credentials come from, the
// region, the instance metadata service, STS AssumeRole, and signed calls to the service's endpoint.
namespace quorv::discovery::prometheus::sd {

// The AWS keys of an `ec2_sd_configs` or `lightsail_sd_configs` entry.
struct AWSConfig {
  std::string region;    // empty: AWS_REGION, then the instance metadata service, at the first refresh
  std::string endpoint;  // replaces https://<service>.<region>.amazonaws.com; "https://" added without a scheme
  std::string access_key;
  config::Secret secret_key;
  std::string profile;   // of the shared credentials file
  std::string role_arn;  // assumed with the credentials found, which then sign nothing else

  bool operator==(const AWSConfig&) const = default;
};

template <class V>
void DescribeAWS(V& v, AWSConfig& c) {
  v("region", c.region);
  v("endpoint", c.endpoint);
  v("access_key", c.access_key);
  v("secret_key", c.secret_key);
  v("profile", c.profile);
  v("role_arn", c.role_arn);
}

// The "Code" of an AWS error answer (query XML or JSON), and a message holding its code, message and status.
std::string AWSErrorCode(const HTTPResponse& r);
std::string AWSErrorMessage(const HTTPResponse& r);

// One XML element as it closes: its name (as written, prefix included), the names of the elements around it from
// the root down, and the text it held directly.
using XMLEndFunc = std::function<void(std::string_view name, std::span<const std::string> path, std::string_view text)>;
// Reads an XML document as a stream (expat), calling on_end for every element. Fails on malformed XML.
Result<void> ParseXML(std::string_view body, const XMLEndFunc& on_end);

struct AWSSessionOptions {
  AWSConfig config;
  std::string service;  // "ec2", "lightsail": the endpoint's host and the signing scope
  RequestFunc request;  // the discoverer's HTTP client, used for every call (metadata service and STS too)
  EnvFunc env = ProcessEnv;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // How long a profile's credential_process may run before it is killed.
  std::chrono::milliseconds process_timeout = std::chrono::minutes(1);
};

// Finds and keeps credentials and the region for one discoverer. Credentials are looked for in this order: the
// configured keys; with a configured profile, that profile; else the environment's keys, web identity
// (AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN), the AWS_PROFILE (or "default") profile; then the container
// credentials endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI or _FULL_URI), then the instance role through the
// metadata service (IMDSv2, falling back to v1 where the token call is refused). A profile, from the shared
// credentials file or the shared config file, gives static keys, or a role_arn assumed with the credentials of its
// source_profile, its credential_source (Environment, Ec2InstanceMetadata, EcsContainer) or its
// web_identity_token_file, or runs its credential_process (through /bin/sh -c, exactly as written). With role_arn
// configured, what was found only asks STS for the role's temporary credentials. Files are read again at every
// lookup, so a changed file takes effect at the next refresh; temporary credentials are kept until shortly before
// they expire. Thread-safe.
class AWSSession {
 public:
  // Credentials and when they must be renewed (never, for the time_point's max).
  struct Expiring {
    AWSCredentials credentials;
    std::chrono::system_clock::time_point expires = std::chrono::system_clock::time_point::max();
  };

  explicit AWSSession(AWSSessionOptions options);

  Result<std::string> Region(const core::Context& ctx);
  Result<AWSCredentials> Credentials(const core::Context& ctx);
  // The service's base URL for the region.
  std::string Endpoint(std::string_view region) const;
  // Forgets the credentials held, so the next call looks for them again (after the service refused them).
  void Reset();

  // POSTs body to the service's endpoint, signed; headers are sent and signed beside Content-Type.
  Result<HTTPResponse> Post(const core::Context& ctx, std::string body, std::string content_type, HeaderList headers);

 private:
  using Profile = std::map<std::string, std::string, std::less<>>;
  using Fetch = std::function<Result<Expiring>()>;

  Result<AWSCredentials> BaseCredentials(const core::Context& ctx);
  // The profile's keys from both shared files (the credentials file's win); nullopt when neither has it.
  Result<std::optional<Profile>> LoadProfile(std::string_view name);
  // nullopt when the profile is absent or gives no credentials (the chain goes on).
  Result<std::optional<AWSCredentials>> FromProfile(const core::Context& ctx, std::string_view name,
                                                    std::vector<std::string>& visited);
  Result<AWSCredentials> FromCredentialSource(const core::Context& ctx, std::string_view source);
  Result<AWSCredentials> FromWebIdentity(const core::Context& ctx, const std::string& token_file,
                                         const std::string& role_arn, std::string session_name);
  // nullopt when no container endpoint is configured.
  Result<std::optional<AWSCredentials>> FromContainer(const core::Context& ctx);
  Result<AWSCredentials> FromProcess(const core::Context& ctx, const std::string& command);
  Result<AWSCredentials> FromInstanceRole(const core::Context& ctx);
  Result<AWSCredentials> AssumeRole(const core::Context& ctx, const AWSCredentials& base, const std::string& role_arn,
                                    const std::string& external_id, std::string session_name);
  // An STS call (form body without Version), signed with base unless it is null; the credentials it answers.
  Result<Expiring> CallSTS(const core::Context& ctx, std::string_view action, const std::string& form,
                           const AWSCredentials* base);
  // The credentials kept under key while they have not neared their expiry, else fetch's, kept.
  Result<AWSCredentials> Cached(const std::string& key, const Fetch& fetch);
  // A call to the metadata service: an IMDSv2 token first where the service gives one.
  Result<std::string> MetadataGet(const core::Context& ctx, std::string_view path);
  std::string MetadataBase() const;
  std::string SessionName() const;

  AWSSessionOptions options_;
  absl::Mutex mu_;
  std::string region_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, Expiring, std::less<>> cached_ ABSL_GUARDED_BY(mu_);  // temporary credentials by source
};

}  // namespace quorv::discovery::prometheus::sd
