#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/configuration.h"
#include "core/env/env.h"
#include "discovery/job.h"

// The self-scrape: the collector scrapes its own /metrics-extended and sends the result to the backend as its own
// "meta" data, through the metrics backend's meta client.
namespace quorv::discovery {

inline constexpr std::string_view kSelfScrapeJobName = "self_scrape";
inline constexpr std::chrono::seconds kDefaultSelfScrapeInterval{60};
inline constexpr std::chrono::seconds kSelfScrapeTimeout{5};
// The subdomain used when the gateway address has none and INTEGRATION_TEST is set.
inline constexpr std::string_view kIntegrationTestSubdomain = "integration-test";

// The subdomain of a host as configured (a port stays in the last part): "localhost" for a one-part host that
// starts with "localhost", all parts but the last two for a host of three parts or more; else "host missing
// subdomain: value='%s'".
Result<std::string> ParseHostSubdomain(std::string_view host);

// The labels of the self-scrape target: service, subdomain, the instance identity, the build's version and
// revision, and the namespace and cluster names (as "quorvant_k8s_*", even when empty, when the collector runs in
// the vendor's clusters, else as "tenant_k8s_*" when not empty).
std::map<std::string, std::string> SelfScrapeLabels(std::string_view subdomain, std::string_view instance_identity,
                                                    const env::Env& env);

// The subdomain of backend.gateway.address, with the fall-backs for tests and for backend type "local"; "gateway
// address is invalid" around the cause otherwise. integration_test is the value of INTEGRATION_TEST.
Result<std::string> SelfScrapeSubdomain(const config::BackendConfiguration& backend, std::string_view integration_test);

// The one job of the self-scrape: the main listener's address, path "/metrics-extended", scheme "http", the
// configured interval (60 s when zero) and a 5 s time-out.
Job SelfScrapeJob(std::string_view listen_address, const env::Env& env, std::chrono::nanoseconds interval);

// The start-up step of the self-scrape for backend types "gateway" and "local" (nothing for the others): a scraper
// tagged "scraper": "self_scrape" over the context's meta client, with the one job. Failures: "gateway address is
// invalid", "failed to create self-scrape scraper", "cannot add job to self scrape metrics".
Result<component::ComponentPtr> StartSelfScrape(const config::Configuration& cfg, component::ServerContext& ctx,
                                                std::string_view instance_identity, std::string_view listen_address);

}  // namespace quorv::discovery
