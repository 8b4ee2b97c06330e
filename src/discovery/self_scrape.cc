/*
 * Wires up the collector's scrape of itself as one stoppable component. StartSelfScrape drives the
 * helpers: a subdomain derived from the gateway address becomes a default label, the appenders are
 * created around the meta client, and the scraper gets a factory that writes through them. Both
 * are then moved into a SelfScrape, and the job is set last. Teardown runs the other way, scraper
 * before appenders, and a failure after the appenders exist stops them too.
 */
#include "discovery/self_scrape.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/instrument/build_vars.h"
#include "core/instrument/pair/options.h"
#include "delivery/components/metrics_backend.h"
#include "delivery/components/scrape_appenders.h"
#include "discovery/scraper.h"
#include "scrape/manager.h"

namespace quorv::discovery {
namespace {

// The scraper and the appenders it writes through, stopped in that order.
class SelfScrape final : public component::Component {
 public:
  SelfScrape(std::unique_ptr<Scraper> scraper, std::unique_ptr<delivery::components::ScrapeAppenders> appenders)
      : scraper_(std::move(scraper)), appenders_(std::move(appenders)) {}
  // Covers the paths where no one calls Stop(), such as the early return after a failed SetJobs.
  // The error is dropped because a destructor cannot return it.
  ~SelfScrape() override { (void)Stop(); }

  std::string_view Name() const override { return "self scrape"; }
  // A second call, such as the destructor's after an explicit Stop(), finds both pointers null and
  // returns an empty error. Only the scraper's close error is reported, and it does not keep the
  // appenders from being stopped.
  Error Stop() override {
    Error err;
    if (scraper_) err = scraper_->Close();
    // Destroyed while the appenders still exist, because its appender factory was obtained from
    // them.
    scraper_.reset();
    // The scrape loops are gone: what they flushed last is still to be sent.
    if (appenders_) (void)appenders_->Stop();
    appenders_.reset();
    return err;
  }

 private:
  // Reverse member destruction would drop the appenders first; the right order holds because the
  // destructor body has already reset both through Stop().
  std::unique_ptr<Scraper> scraper_;
  std::unique_ptr<delivery::components::ScrapeAppenders> appenders_;
};

}  // namespace

Result<std::string> ParseHostSubdomain(std::string_view host) {
  // An empty host has no dots and so counts as one part, which ends in the error below.
  const auto parts = static_cast<size_t>(std::count(host.begin(), host.end(), '.')) + 1;
  // A prefix test, so that a port is accepted: "localhost:9000" gives "localhost".
  if (parts == 1 && host.starts_with("localhost")) return std::string("localhost");
  if (parts > 2) {
    // Everything in front of the second dot from the end.
    size_t cut = host.rfind('.');
    // Three or more parts mean at least two dots, so both searches succeed. For "a.b.c.d" the
    // first finds index 5 and the second index 3, which leaves "a.b".
    cut = host.rfind('.', cut - 1);
    return std::string(host.substr(0, cut));
  }
  return Fail(errors::Errorf("host missing subdomain: value='{}'", host));
}

std::map<std::string, std::string> SelfScrapeLabels(std::string_view subdomain, std::string_view instance_identity,
                                                    const env::Env& env) {
  std::map<std::string, std::string> out = {
      {"service", "quorvcollector"},
      {"subdomain", std::string(subdomain)},
      {"collector_id", std::string(instance_identity)},
      {"collector_version", std::string(instrument::Version)},
      {"collector_revision", std::string(instrument::Revision)},
  };
  // In the vendor's clusters the map has seven entries; elsewhere it has five to seven, as an
  // empty name adds no key.
  if (env.running_in_quorvant) {
    out["quorvant_k8s_namespace"] = env.kubernetes_namespace_name;
    out["quorvant_k8s_cluster"] = env.kubernetes_cluster_name;
  } else {
    if (!env.kubernetes_namespace_name.empty()) out["tenant_k8s_namespace"] = env.kubernetes_namespace_name;
    if (!env.kubernetes_cluster_name.empty()) out["tenant_k8s_cluster"] = env.kubernetes_cluster_name;
  }
  return out;
}

Result<std::string> SelfScrapeSubdomain(const config::BackendConfiguration& backend,
                                        std::string_view integration_test) {
  auto sub = ParseHostSubdomain(backend.gateway.address);
  // A parsed address wins over both fall-backs, so a local backend with a three-part host keeps
  // its own subdomain.
  if (sub) return sub;
  // Tested before the backend type: a local backend under INTEGRATION_TEST gets the test
  // subdomain, not "minikube".
  if (!integration_test.empty()) return std::string(kIntegrationTestSubdomain);
  if (backend.type == config::kBackendTypeLocal) return std::string("minikube");
  return Fail(errors::WithMessage(sub.error(), "gateway address is invalid"));
}

Job SelfScrapeJob(std::string_view listen_address, const env::Env& env, std::chrono::nanoseconds interval) {
  Job job;
  job.name = std::string(kSelfScrapeJobName);
  Target t;
  t.address = std::string(listen_address);
  t.instance_name = env.PodNameOrHostname();
  job.targets.push_back(std::move(t));
  job.options.path = "/metrics-extended";
  job.options.scheme = "http";
  // Negative intervals select the default as well as zero. The default is converted from seconds
  // so that both branches have the same type.
  job.options.scrape_interval =
      interval > std::chrono::nanoseconds::zero() ? interval : std::chrono::nanoseconds(kDefaultSelfScrapeInterval);
  job.options.scrape_timeout = kSelfScrapeTimeout;
  job.config_rule.prom = true;
  return job;
}

Result<component::ComponentPtr> StartSelfScrape(const config::Configuration& cfg, component::ServerContext& ctx,
                                                std::string_view instance_identity, std::string_view listen_address) {
  if (cfg.backend.type != config::kBackendTypeGateway && cfg.backend.type != config::kBackendTypeLocal) {
    // This is a success that holds a null component, so the caller has to test the pointer as well
    // as the result.
    return nullptr;
  }
  const char* integration_test = std::getenv("INTEGRATION_TEST");
  // getenv returns null for an unset variable, from which a string_view must not be built. Mapping
  // it to "" makes unset and empty count the same.
  auto subdomain = SelfScrapeSubdomain(cfg.backend, integration_test ? integration_test : "");
  if (!subdomain) return Fail(subdomain.error());

  auto failed = [](const Error& err) { return Fail(errors::WithMessage(err, "failed to create self-scrape scraper")); };
  // Checked before the appenders are created, so these early returns have nothing to stop.
  if (ctx.metrics_backend == nullptr || !ctx.metrics_backend->MetaMetricsClient()) {
    return failed(errors::New("the metrics backend has no meta client"));
  }
  if (!ctx.config_provider) return failed(errors::New("config provider is required"));

  const instrument::Options& ext = ctx.instrument.extended_options;
  const instrument::Options opts = ext.SetMetricsScope(ext.MetricsScope().Tagged({{"scraper", "self_scrape"}}));
  auto appenders = delivery::components::ScrapeAppenders::New(cfg.backend, ctx, ScrapeAppenderInstrumentOptions(opts),
                                                              ctx.metrics_backend->MetaMetricsClient());
  if (!appenders) return failed(appenders.error());
  // Adapts the appenders' factory to the scraper's signature, taking the interval from the scrape
  // configuration. The inner factory is captured by value, so the lambda does not refer to the
  // local pointer that is moved from below.
  AppenderFactory factory = [make = (*appenders)->AppenderFactory()](const AppenderSettings& s, const scrape::Target&,
                                                                     const scrape::ScrapeConfig& sc) {
    return make(s.instrument_opts, s.debug_sample_metric_every, sc.scrape_interval);
  };
  scrape::ManagerOptions mo =
      scrape::ManagerOptions{}
          .WithInstrumentation(opts.SetLogger(opts.Logger().With({log::String("component", "prom_mgr")})), opts)
          .WithConfigProvider(ctx.config_provider);
  auto scraper = NewPrometheusScraper(ScraperOptions{}
                                          .WithAppenderFactory(std::move(factory))
                                          .WithPromManager(NewPrometheusManager(std::move(mo)))
                                          .WithDefaultLabels(SelfScrapeLabels(*subdomain, instance_identity, *ctx.env))
                                          .WithStaticJobConfigs(cfg.jobs)
                                          .WithDefaultScrapeOptions(cfg.scrape.defaults)
                                          .WithInstrumentOptions(opts)
                                          .WithEnableStalenessMarkers(cfg.scrape.enable_staleness_marker));
  if (!scraper) {
    (void)(*appenders)->Stop();
    return failed(scraper.error());
  }
  std::unique_ptr<Scraper> sc = std::move(*scraper);
  // sc is moved into the component on the next line, but SetJobs still has to be called. The
  // pointer is valid for as long as self keeps the scraper.
  Scraper* raw = sc.get();
  auto self = std::make_unique<SelfScrape>(std::move(sc), std::move(*appenders));
  std::vector<Job> jobs = {SelfScrapeJob(listen_address, *ctx.env, cfg.metrics.extended_metrics_scrape_interval)};
  // The component already owns everything here, so on failure its destructor closes the scraper
  // and then stops the appenders.
  if (Error err = raw->SetJobs(std::move(jobs), cfg.jobs)) {
    return Fail(errors::WithMessage(err, "cannot add job to self scrape metrics"));
  }
  return component::ComponentPtr(std::move(self));
}

}  // namespace quorv::discovery
