#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/log/logger.h"
#include "scrape/appender.h"
#include "scrape/config_provider.h"
#include "scrape/context.h"
#include "scrape/loop.h"
#include "scrape/runtime.h"
#include "scrape/scrape_client.h"
#include "scrape/scrape_config.h"
#include "scrape/scrape_metrics.h"
#include "scrape/staleness.h"
#include "scrape/target.h"
#include "scrape/tunnel.h"

// The scrapes of one job: its configuration, its HTTP client, its active targets and one loop per target.
namespace quorv::scrape {

class Pool {
 public:
  virtual ~Pool() = default;
  virtual std::vector<std::shared_ptr<Target>> ActiveTargets() = 0;
  // Rebuilds the client and replaces every loop; the targets stay.
  virtual Error Reload(std::shared_ptr<const scrape::ScrapeConfig> cfg) = 0;
  virtual std::shared_ptr<const scrape::ScrapeConfig> ScrapeConfig() = 0;
  // Stops every loop (waiting for them) and the pool; with emit_markers the removed targets' end-of-run markers
  // are scheduled.
  virtual void Stop(bool emit_markers) = 0;
  // Tells every loop to stop and returns; Stop waits for them. Lets the loops of many pools end together.
  virtual void RequestStop() = 0;
  // Cancels the sends of every appender the pool's loops made (see OptimizedAppender::CancelSends).
  virtual void CancelSends() = 0;
  // Brings targets and loops in line with the job's target groups.
  virtual void Sync(const std::vector<TargetGroup>& groups) = 0;
};

struct ScrapePoolOptions {
  AppenderFactoryFn appender_factory;
  std::shared_ptr<const ConfigurationProvider> config_provider;
  std::shared_ptr<TunnelProvider> tunnel_provider;
  std::shared_ptr<ScrapeMetrics> metrics;
  StalenessProcessor* staleness_processor = nullptr;
  log::Logger logger;  // low-sampled
  log::Logger unsampled_logger;
  uint64_t jitter_seed = 0;
  std::chrono::nanoseconds scrape_timestamp_tolerance{0};  // 0: 10 ms
  ScrapeRuntime* runtime = nullptr;
  NowFn now;  // the wall clock when empty
};

Result<std::shared_ptr<Pool>> NewScrapePool(std::shared_ptr<const ScrapeConfig> cfg, ScrapePoolOptions options);

// The pool's client for a configuration: idle connections live three scrape intervals, at least 90 s.
Result<std::shared_ptr<ScrapeClient>> NewScrapeClient(const ScrapeConfig& cfg, const std::string& user_agent,
                                                      const std::shared_ptr<FetchRuntime>& runtime);

}  // namespace quorv::scrape
