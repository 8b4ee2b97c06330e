#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/backend_config.h"
#include "delivery/appender/appender.h"
#include "delivery/clients/metrics.h"
#include "model/appender.h"

// How the scrapes of one scraper reach the metrics backend: one appender per scrape loop, all of them sharing
// one send coalescer, so that many small targets make few large requests.
namespace quorv::delivery::components {

class ScrapeAppenders final : public component::Component {
 public:
  // How long a scrape's payload waits for those of other scrapes to share a request with it.
  static constexpr std::chrono::milliseconds kSendLinger{100};

  // Takes the metric client (or the remote-write client), the send executor, the configuration provider, the
  // encoder and the payload pool from the context, which must hold the metrics backend. The backend section
  // decides the encoder of the scrapes (`tenantMetricsNoopEncoder`) and the legacy remote-write proto. The shared
  // sends count into the scope of instrument_opts, which should be the one the appenders get. The options are
  // checked here, once: failure "cannot create scrape appenders".
  // A given metrics_client takes the place of the backend's client for the scrapers (the self-scrape sends its
  // payloads through the meta client).
  static Result<std::unique_ptr<ScrapeAppenders>> New(const config::BackendConfiguration& backend,
                                                      const component::ServerContext& ctx,
                                                      const instrument::Options& instrument_opts,
                                                      std::shared_ptr<clients::Metrics> metrics_client = nullptr);

  // Builds the appender of one scrape loop, logging and counting with instrument_opts and logging every
  // debug_sample_metric_every-th sample of the process at Debug (0: none), whose float series carry the loop's
  // scrape interval. Never fails: should the options that were checked at start-up fail later, the appender reports
  // that error on every call instead of dropping samples silently.
  using Factory = std::function<std::shared_ptr<model::OptimizedAppender>(const instrument::Options& instrument_opts,
                                                                          uint64_t debug_sample_metric_every,
                                                                          std::chrono::nanoseconds scrape_interval)>;
  const Factory& AppenderFactory() const { return factory_; }

  std::string_view Name() const override { return "scrape appenders"; }
  // Flushes what the coalescer holds; to be called once the scrape loops have stopped, so that their last
  // flushes still go out.
  Error Stop() override;

 private:
  ScrapeAppenders() = default;

  appender::Options options_;
  std::shared_ptr<appender::DebugSampleCounter> debug_sample_counter_ =
      std::make_shared<appender::DebugSampleCounter>(0);
  std::shared_ptr<appender::SendCoalescer> coalescer_;
  Factory factory_;
};

}  // namespace quorv::delivery::components
