/*
 * Turns a metrics section into a live root scope. NewRootScopeAndReporters makes one registry,
 * puts the process collector in it, fills in missing defaults and passes the result to
 * NewReporter, which builds a reporter and a renderer over that same registry.
 * NewRootScopeReporter then lays the scope over the reporter, with the section's prefix, tags,
 * sanitising and interval. The closer it returns stops the runtime reporter, when there is one,
 * before it closes the scope.
 */
#include "core/instrument/metrics_reporters.h"

#include "core/instrument/extended_reporter.h"
#include "core/instrument/process_collector.h"
#include "core/instrument/prom/scope_reporter.h"
#include "core/instrument/scope/multi_reporter.h"
#include "core/log/default_logger.h"

namespace quorv::instrument {
namespace {

constexpr std::string_view kDefaultHandlerPath = "/metrics";

// Cuts ASCII white space from both ends and keeps inner space. For "  /custom \t", b is 2 and e is
// 8, so 8 - 2 + 1 = 7 characters remain. The result is a copy and does not depend on the view.
std::string TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  // An all-blank string has to return here, because substr throws when its start is npos.
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return std::string(s.substr(b, e - b + 1));
}

ErrorHandler DefaultRegisterErrorHandler() {
  return [](const Error& err) { log::DefaultLogger().Error("register metrics error", {log::Err(err)}); };
}

scope::ValidCharacters Chars(std::vector<scope::CharRange> ranges, std::vector<char32_t> extra) {
  return scope::ValidCharacters{std::move(ranges), std::move(extra)};
}

}  // namespace

// The groups give 15 + 18 + 10 + 4 + 10 = 57 bounds. Each group starts above the end of the one
// before it, so the list comes out ascending without a sort; a new group has to keep that order.
std::vector<double> DefaultHistogramTimerHistogramBuckets() {
  using std::chrono::milliseconds;
  std::vector<std::chrono::nanoseconds> d;
  for (int ms : {2, 4, 6, 8, 10, 20, 40, 60, 80, 100, 200, 400, 600, 800, 1000}) d.push_back(milliseconds(ms));
  for (int ms = 1500; ms <= 10000; ms += 500) d.push_back(milliseconds(ms));
  for (int s = 15; s <= 60; s += 5) d.push_back(std::chrono::seconds(s));
  for (int s : {150, 300, 450, 600}) d.push_back(std::chrono::seconds(s));
  for (int s = 900; s <= 3600; s += 300) d.push_back(std::chrono::seconds(s));
  std::vector<double> out;
  out.reserve(d.size());
  // The counts are nanoseconds, so dividing by 1e9 gives seconds: 2 ms is 2,000,000 and becomes
  // 0.002.
  for (auto v : d) out.push_back(static_cast<double>(v.count()) / 1e9);
  return out;
}

std::vector<SummaryObjective> DefaultSummaryQuantileObjectives() {
  return {{0.5, 0.01}, {0.75, 0.001}, {0.95, 0.001}, {0.99, 0.001}, {0.999, 0.0001}};
}

// The three sets apply to names, keys and values in that order; the last field is the character
// written in place of one outside the set.
std::optional<scope::SanitizeOptions> NewOptions(MetricSanitizationType type) {
  auto alnum = scope::AlphanumericRanges;
  switch (type.value) {
    case MetricSanitizationType::kMX:
      // Only keys lose the dot: "a.b-c" stays whole as a name or a value but becomes "a_b-c" as a
      // key.
      return scope::SanitizeOptions{Chars(alnum(), {U'.', U'-', U'_'}), Chars(alnum(), {U'-', U'_'}),
                                    Chars(alnum(), {U'.', U'-', U'_'}), U'_'};
    case MetricSanitizationType::kPrometheus:
      return scope::SanitizeOptions{Chars(alnum(), {U'_'}), Chars(alnum(), {U'_'}), Chars(alnum(), {U'_'}), U'_'};
    case MetricSanitizationType::kPrometheusRelaxed:
      return scope::SanitizeOptions{Chars(alnum(), {U'_'}), Chars(alnum(), {U'_'}),
                                    Chars(scope::AllCharacterRanges(), {}), U'_'};
    default: return std::nullopt;
  }
}

std::string PrometheusHandlerPath(const PrometheusConfiguration& config) {
  std::string path = TrimSpace(config.handler_path);
  return path.empty() ? std::string(kDefaultHandlerPath) : path;
}

std::string PrometheusListenAddress(const PrometheusConfiguration& config) { return TrimSpace(config.listen_address); }

Result<PrometheusReporter> NewReporter(const PrometheusConfiguration& config, PrometheusConfigurationOptions options) {
  PrometheusReporter out;
  // A given registry is shared, not copied, so collectors the caller has already registered in it
  // are rendered too.
  out.registry = options.registry ? options.registry : std::make_shared<prom::Registry>();

  prom::ReporterOptions ro;
  ro.registry = out.registry;
  // The match is exact, so "Histogram" or an empty word gives summaries.
  ro.timer_type = config.timer_type == "histogram" ? prom::TimerType::kHistogram : prom::TimerType::kSummary;
  for (const auto& b : config.default_histogram_buckets) ro.default_histogram_buckets.push_back(b.upper);
  for (const auto& o : config.default_summary_objectives) {
    ro.default_summary_objectives.push_back({o.percentile, o.allowed_error});
  }
  ro.on_register_error = options.on_error;
  out.reporter = prom::NewReporter(std::move(ro));

  std::vector<prom::ExternalRegistry> ext;
  for (auto& e : options.external_registries) ext.push_back({e.registry, e.sub_scope});
  // The gatherer reads the registry that the reporter writes to, which is how recorded metrics
  // reach the rendered text.
  auto gatherer = std::make_shared<prom::MultiGatherer>(out.registry, std::move(ext), options.common_labels);
  out.render = prom::NewExpositionRenderer(
      gatherer, [](const Error& err) { log::DefaultLogger().Error("error gathering metrics", {log::Err(err)}); });

  out.handler_path = PrometheusHandlerPath(config);
  out.listen_address = PrometheusListenAddress(config);

  // A registrar gets the renderer even when a listen address is set. Without one, the address is
  // the only way left to serve the text, so it may not be empty.
  if (options.registrar) {
    options.registrar(out.handler_path, out.render);
  } else if (out.listen_address.empty()) {
    return Fail(errors::New("must specify a DefaultServeMux option when not specifying a listener"));
  }
  return out;
}

// The defaults written into config stay there even when a later step fails.
Result<RootScopeAndReporters> NewRootScopeAndReporters(MetricsConfiguration& config,
                                                       NewRootScopeAndReportersOptions options) {
  RootScopeAndReporters out;
  if (config.mx) {
    // This build has no MX protocol client: the section is accepted and nothing is sent.
    log::DefaultLogger().Warn("metrics.mx is set but no MX reporter is available; ignoring it");
  }
  if (config.prometheus) {
    auto registry = std::make_shared<prom::Registry>();
    // This comes before NewReporter, so a failure here returns before the registrar has been given
    // a path.
    if (Error err = registry->Register(NewPrometheusProcessCollector({}))) {
      return Fail(errors::WithMessage(err, "could not create process collector"));
    }
    PrometheusConfiguration& prom_cfg = *config.prometheus;
    if (prom_cfg.default_histogram_buckets.empty()) {
      for (double b : DefaultHistogramTimerHistogramBuckets()) prom_cfg.default_histogram_buckets.push_back({b});
    }
    if (prom_cfg.default_summary_objectives.empty()) {
      prom_cfg.default_summary_objectives = DefaultSummaryQuantileObjectives();
    }
    PrometheusConfigurationOptions po;
    po.registry = registry;
    po.external_registries = options.prometheus_external_registries;
    po.registrar = options.registrar;
    // NewReporter passes on_error through as it is, so the logging fallback has to be chosen here.
    po.on_error = options.prometheus_on_error ? options.prometheus_on_error : DefaultRegisterErrorHandler();
    po.common_labels = options.common_labels;
    auto reporter = NewReporter(prom_cfg, std::move(po));
    if (!reporter) return Fail(reporter.error());
    // The pointer is copied first, because the move on the next line empties it.
    out.reporters.all_reporters.push_back(reporter->reporter);
    out.reporters.prometheus_reporter = std::move(*reporter);
  }
  // A section with only mx set also ends here, since that branch adds no reporter. Past this
  // check, front() below has an element to return.
  if (out.reporters.all_reporters.empty()) return Fail(errors::New("no reporter configured"));

  std::shared_ptr<scope::CachedStatsReporter> reporter =
      out.reporters.all_reporters.size() == 1 ? out.reporters.all_reporters.front()
                                              : scope::NewMultiCachedReporter(out.reporters.all_reporters);
  auto [root, closer] = NewRootScopeReporter(config, std::move(reporter));
  out.scope = std::move(root);
  out.closer = std::move(closer);
  return out;
}

// The empty options hold no registrar, so a prometheus section needs a listen address or this call
// fails.
Result<std::pair<scope::Scope, scope::Closer>> NewRootScope(MetricsConfiguration& config) {
  auto r = NewRootScopeAndReporters(config, {});
  if (!r) return Fail(r.error());
  return std::make_pair(std::move(r->scope), std::move(r->closer));
}

std::pair<scope::Scope, scope::Closer> NewRootScopeReporter(const MetricsConfiguration& config,
                                                            std::shared_ptr<scope::CachedStatsReporter> reporter) {
  scope::ScopeOptions so;
  if (config.scope) {
    so.prefix = config.scope->prefix;
    so.tags = scope::Tags(config.scope->tags.begin(), config.scope->tags.end());
  }
  so.reporter = std::move(reporter);
  if (config.sanitization) so.sanitize_options = NewOptions(*config.sanitization);
  // The dot joins prefix and name; Prometheus output shows it as "_", so "app" and "latency" come
  // out as app_latency.
  so.separator = ".";
  auto [root, scope_closer] = scope::NewRootScope(std::move(so), config.ReportInterval());
  if (!config.extended || config.extended->value == ExtendedMetricsType::kNone) return {root, scope_closer};

  std::shared_ptr<Reporter> runtime = NewExtendedMetricsReporter(root, config.ReportInterval(), *config.extended);
  (void)runtime->Start();  // a runtime reporter that cannot start leaves the scope as it is
  // The closer shares ownership of the runtime reporter and so keeps it alive. The reporter writes
  // to root, so it stops before the scope closes; only the scope's error is returned.
  scope::Closer closer = [runtime, scope_closer]() -> Error {
    (void)runtime->Stop();
    return scope_closer();
  };
  return {root, closer};
}

}  // namespace quorv::instrument
