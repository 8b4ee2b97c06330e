#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/config/codec_traits.h"
#include "discovery/prometheus/duration.h"
#include "discovery/prometheus/sd/discoverer.h"

// `dns_sd_configs`: targets from SRV, A, AAAA, MX or NS records, looked up anew at every refresh through the
// name servers of resolv.conf.
namespace quorv::discovery::prometheus::sd {

// Where the lookups go. The system's resolver file unless the environment names another one
// (QUORV_DNS_SD_RESOLV_CONF) and another port for its servers (QUORV_DNS_SD_PORT): resolv.conf has no way to say
// a port, and a test resolver cannot sit on port 53.
struct DNSResolverOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  uint16_t port = 53;
  std::chrono::milliseconds timeout{2000};  // per exchange (UDP, then TCP when the answer is truncated)

  static DNSResolverOptions FromEnvironment();
};

struct DNSSDConfig {
  static constexpr std::string_view kName = "dns";
  static constexpr std::string_view kGoTypeName = "dns.plain";

  std::vector<std::string> names;
  std::string type = "SRV";  // any case
  config::GoInt port = 0;    // not used for SRV, whose records carry their ports
  ModelDuration refresh_interval{std::chrono::seconds(30)};

  bool operator==(const DNSSDConfig&) const = default;
  Result<void> Validate();
  void SetDirectory(std::string_view) {}
  // Makes the mechanism's own metrics on scope, so that they show from start-up.
  static void RegisterMetrics(const instrument::scope::Scope& scope);
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options) const;
  // The same with another resolver (tests).
  Result<std::unique_ptr<Discoverer>> NewDiscoverer(const DiscovererOptions& options,
                                                    const DNSResolverOptions& resolver) const;
};

template <class V>
void Describe(V& v, DNSSDConfig& c) {
  v("names", c.names);
  v("type", c.type);
  v("port", c.port);
  v("refresh_interval", c.refresh_interval);
}

// The parts of resolv.conf the lookups use.
struct ResolvConf {
  std::vector<std::string> servers;
  std::vector<std::string> search;  // each ending in "."
  int ndots = 1;
};
ResolvConf ParseResolvConf(std::string_view text);
// The names to ask for, in order: a name ending in "." alone; else, when it has more labels than ndots, the name
// first and then with each search domain, otherwise the search forms first and the name last.
std::vector<std::string> CandidateNames(std::string_view name, const ResolvConf& conf);

namespace dns {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeNS = 2;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeMX = 15;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeSRV = 33;

constexpr int kRcodeSuccess = 0;
constexpr int kRcodeNameError = 3;

// One record of an answer section. target is a name as received, ending in "." (SRV target, MX exchange, NS
// host); address is the text of an A or AAAA address.
struct Record {
  uint16_t type = 0;
  std::string target;
  uint16_t port = 0;
  std::string address;
};

struct Message {
  int rcode = 0;
  bool truncated = false;
  std::vector<Record> answers;
};

// Reads a DNS response; fails on a message that is cut short or malformed.
Result<Message> ParseMessage(std::span<const uint8_t> bytes);

}  // namespace dns

}  // namespace quorv::discovery::prometheus::sd
