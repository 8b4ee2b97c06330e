/*
 * Builds the appenders through which scrape loops send their samples to the metrics backend. New
 * collects the options from the server context, tries them on a throwaway appender, creates one
 * shared send coalescer and stores a factory that makes an appender per loop from these parts.
 * Stop closes the coalescer, which has to wait until the loops have done their last flushes.
 */
#include "delivery/components/scrape_appenders.h"

#include "delivery/components/metrics_backend.h"
#include "delivery/metricencoding/encoder.h"

namespace quorv::delivery::components {
namespace {

// Returned by the factory when NewAppender fails, so that its callers still get a usable pointer.
// FlushAndWait fails as well, so even a scrape without samples reports the error.
class FailingAppender final : public model::OptimizedAppender {
 public:
  explicit FailingAppender(Error err) : err_(std::move(err)) {}
  Error Add(model::ExposureFormat, const model::Metadata&, const labels::Labels&, int64_t, double) override {
    return err_;
  }
  Error AddHistogram(model::ExposureFormat, const model::Metadata&, const labels::Labels&, int64_t,
                     model::histogram::Histogram*, model::histogram::FloatHistogram*) override {
    return err_;
  }
  Error FlushAndWait() override { return err_; }

 private:
  Error err_;
};

}  // namespace

Result<std::unique_ptr<ScrapeAppenders>> ScrapeAppenders::New(const config::BackendConfiguration& backend,
                                                              const component::ServerContext& ctx,
                                                              const instrument::Options& instrument_opts,
                                                              std::shared_ptr<clients::Metrics> metrics_client) {
  if (!ctx.metrics_backend) return Fail(errors::New("cannot create scrape appenders: no metrics backend"));
  const MetricsBackend& mb = *ctx.metrics_backend;
  std::unique_ptr<ScrapeAppenders> a(new ScrapeAppenders());
  appender::Options& o = a->options_;
  o.instrument_opts = instrument_opts;
  // The first match wins: the given client, the remote-write client, then the tenant client. A
  // remote-write backend has a null tenant client, so its check must come before the fallback.
  if (metrics_client) {
    o.metrics_client = std::move(metrics_client);
  } else if (mb.PromRemoteClient()) {
    o.prom_client = mb.PromRemoteClient();
  } else {
    o.metrics_client = mb.TenantMetricsClient();
  }
  o.config_provider = ctx.config_provider;
  o.encoder = backend.tenant_metrics_noop_encoder ? metricencoding::NewNoopEncoder() : ctx.encoder;
  o.use_legacy_proto = backend.type == config::kBackendTypePrometheusRemoteWrite &&
                       backend.prometheus_remote_write.use_legacy_proto.value_or(false);
  o.pool = ctx.payload_pool;
  o.executor = mb.SendExecutor();

  // The probe only checks the options: it counts nothing, so it leaves no series behind beside the appenders'.
  appender::Options probe_opts = o;
  probe_opts.instrument_opts = instrument_opts.SetMetricsScope(instrument::scope::Scope());
  if (auto probe = appender::NewAppender(appender::ScrapeAppenderOptions{probe_opts, a->debug_sample_counter_});
      !probe) {
    return Fail(errors::WithMessage(probe.error(), "cannot create scrape appenders"));
  }
  auto coalescer = appender::NewSendCoalescer(o, kSendLinger);
  if (!coalescer) return Fail(errors::WithMessage(coalescer.error(), "cannot create scrape appenders"));
  a->coalescer_ = std::move(*coalescer);

  // Every appender starts from the checked options and shares the sample counter and the coalescer.
  a->factory_ = [options = o, counter = a->debug_sample_counter_, coalescer = a->coalescer_](
                    const instrument::Options& iopts, uint64_t debug_sample_metric_every,
                    std::chrono::nanoseconds scrape_interval) {
    // Each call works on its own copy, so the settings of one loop written below do not leak into
    // the next.
    appender::ScrapeAppenderOptions opts{options, counter, coalescer};
    opts.options.instrument_opts = iopts;
    opts.options.debug_sample_metric_every = debug_sample_metric_every;
    opts.options.scrape_interval = scrape_interval;
    auto made = appender::NewAppender(std::move(opts));
    // The shared_ptr type is spelled out because all returns of a lambda must deduce to the same
    // type.
    if (!made) return std::shared_ptr<model::OptimizedAppender>(std::make_shared<FailingAppender>(made.error()));
    return *made;
  };
  return a;
}

Error ScrapeAppenders::Stop() {
  // The factory holds its own reference to the coalescer, so releasing this one would not end it;
  // Close has to be called.
  if (coalescer_) coalescer_->Close();
  return {};
}

}  // namespace quorv::delivery::components
