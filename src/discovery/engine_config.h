#pragma once

#include "base/errors/error.h"
#include "discovery/prometheus/scrape_config.h"
#include "discovery/prometheus/target_group.h"
#include "scrape/http_client_config.h"
#include "scrape/scrape_config.h"
#include "scrape/target.h"

// The bridge from the Prometheus configuration records to the scrape engine's own.
namespace quorv::discovery {

// The engine's form of a parsed and completed Prometheus scrape configuration: keys, HTTP client settings and
// compiled relabel rules. A relabel rule the engine refuses fails with the rule builder's message.
Result<scrape::ScrapeConfig> ToEngineScrapeConfig(const prometheus::ScrapeConfig& cfg);

// The engine's form of a job's (or a discovery mechanism's) HTTP client settings.
scrape::HTTPClientConfig ToEngineHTTPClient(const prometheus::HTTPClientConfig& in);

scrape::TargetGroup ToEngineTargetGroup(const prometheus::TargetGroup& group);

}  // namespace quorv::discovery
