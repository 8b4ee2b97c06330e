#pragma once

#include <yaml-cpp/yaml.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/decoder.h"
#include "core/config/writer.h"
#include "core/context.h"
#include "core/instrument/scope/scope.h"
#include "core/log/logger.h"
#include "discovery/prometheus/target_group.h"

namespace quorv::http {
class Client;
}

// The service-discovery mechanisms of Prometheus scrape configurations (`<name>_sd_configs`): each one is a
// configuration record, decoded from its list entries, that builds a discoverer; the discovery manager runs one
// discoverer per distinct configuration and hands its groups to every job that uses it.
namespace quorv::discovery::prometheus::sd {

// Receives a discoverer's findings. Each call carries complete groups, each replacing the group with the same
// source that the discoverer sent before; a group without targets removes its source. Sources not named in a call
// keep their groups. Safe to call from the discoverer's own thread; it never blocks for long.
using GroupsSink = std::function<void(std::vector<TargetGroup> groups)>;

class Discoverer {
 public:
  virtual ~Discoverer() = default;
  // Runs until ctx is cancelled, on a thread the manager gives it, sending what it finds to up. Returns soon after
  // the cancellation: requests made under ctx (or a child of it) end with it.
  virtual void Run(const core::Context& ctx, const GroupsSink& up) = 0;
};

// What every discoverer is built with.
struct DiscovererOptions {
  log::Logger logger;              // already named after the provider ("consul/0")
  instrument::scope::Scope scope;  // the manager's scope: every mechanism's metrics hang off it, untagged
  // The process's libcurl client, on which every mechanism's HTTP requests run; none: the HTTP client builds one.
  std::shared_ptr<http::Client> http_client;
  // "Prometheus/<version>" for the mechanisms whose requests carry Prometheus's own User-Agent.
  std::string user_agent;
};

// One decoded `<name>_sd_configs` entry.
class SDConfig {
 public:
  virtual ~SDConfig() = default;
  // The mechanism's name: "consul" for `consul_sd_configs`; also its providers' name prefix ("consul/0").
  virtual std::string_view Name() const = 0;
  // Joins relative file names (credentials, TLS files, tokens) to the configuration file's directory.
  virtual void SetDirectory(std::string_view dir) = 0;
  // Deep equality: equal entries, in any jobs, share one discoverer.
  virtual bool Equal(const SDConfig& other) const = 0;
  // The entry as YAML for display: secrets as "<secret>".
  virtual Result<std::string> YAML() const = 0;
  // Fails where the entry cannot run (an unreadable CA or token file, hosts that do not resolve); the manager then
  // logs "Cannot create service discovery", counts it, and runs the job without this provider.
  virtual Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const = 0;
};

// A mechanism whose configuration is the record C, which has:
//   static constexpr std::string_view kName;                        // "consul"
//   static constexpr std::string_view kGoTypeName;                  // "consul.plain", its Go peer's name in
//                                                                   // decoder messages
//   static constexpr std::string_view kGoListTypeName;              // "consul.SDConfig", the Go type of its list
//                                                                   // entries (optional: "<kName>.SDConfig")
//   static void RegisterMetrics(const instrument::scope::Scope&);   // optional: its own metrics, made at start-up
//   template <class V> friend/free void Describe(V& v, C& c);       // its keys, as the other records do
//   bool operator==(const C&) const = default;
//   Result<void> Validate();                                        // load errors; may complete defaults
//   void SetDirectory(std::string_view dir);
//   Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions&) const;
// A default-constructed C holds the mechanism's defaults.
template <class C>
class SDConfigOf final : public SDConfig {
 public:
  explicit SDConfigOf(C config) : config_(std::move(config)) {}

  std::string_view Name() const override { return C::kName; }
  void SetDirectory(std::string_view dir) override { config_.SetDirectory(dir); }
  bool Equal(const SDConfig& other) const override {
    const auto* o = dynamic_cast<const SDConfigOf<C>*>(&other);
    return o != nullptr && o->config_ == config_;
  }
  Result<std::string> YAML() const override { return config::ToYAML(config_); }
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const override {
    return config_.NewDiscoverer(options);
  }

  const C& config() const { return config_; }

 private:
  C config_;
};

// Decodes one list entry (never null: the caller refuses those with "empty or null section in <key>") strictly
// from C's defaults, then validates it.
template <class C>
Result<std::unique_ptr<SDConfig>> ParseSDConfig(const YAML::Node& node, int line_offset) {
  C c;
  if (auto ok = config::DecodeStrict(node, c, line_offset); !ok) return Fail(ok.error());
  if (auto ok = c.Validate(); !ok) return Fail(ok.error());
  return std::unique_ptr<SDConfig>(new SDConfigOf<C>(std::move(c)));
}

struct Mechanism {
  std::string_view name;  // "consul"; its key is "consul_sd_configs"
  Result<std::unique_ptr<SDConfig>> (*parse)(const YAML::Node& node, int line_offset);
  // The Go type of the list's entries in decoder messages ("aws.EC2SDConfig"); empty: "<name>.SDConfig".
  std::string_view go_list_type;
  // Makes the mechanism's own metrics, so that they show from start-up; nullptr when it has none.
  void (*register_metrics)(const instrument::scope::Scope& scope) = nullptr;
};

template <class C>
constexpr Mechanism MechanismOf() {
  Mechanism m{C::kName, &ParseSDConfig<C>, {}, nullptr};
  if constexpr (requires { C::kGoListTypeName; }) m.go_list_type = C::kGoListTypeName;
  if constexpr (requires(const instrument::scope::Scope& s) { C::RegisterMetrics(s); }) {
    m.register_metrics = &C::RegisterMetrics;
  }
  return m;
}

// Every mechanism built in (mechanisms.cc: one line each).
std::span<const Mechanism> Mechanisms();
// The mechanism of a scrape-configuration key ("consul_sd_configs"), or none.
const Mechanism* FindMechanism(std::string_view key);

}  // namespace quorv::discovery::prometheus::sd
