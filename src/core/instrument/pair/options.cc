/*
 * Builds the pair of metric scopes and wires them to two Prometheus registries by running the
 * root-scope construction twice on a private copy of the configuration, once per handler path. The
 * reporters of both runs are then combined behind a third root scope, which becomes the Default
 * scope, while the second run's scope supplies the Extended one. The closers gathered on the way
 * go into a list that derived copies share, so closing one copy closes the scopes for all of them.
 */
#include "core/instrument/pair/options.h"

#include "base/errors/multi_error.h"
#include "core/instrument/extended_reporter.h"
#include "core/instrument/scope/multi_reporter.h"

namespace quorv::instrument::pair {
namespace {

constexpr std::chrono::seconds kRuntimeReportInterval(5);

Error ConnectError(Error cause) { return errors::WithMessage(std::move(cause), "could not connect to metrics"); }

instrument::Options WithBase(scope::Scope scope, const log::Logger& logger, const log::Logger& sampled,
                             const std::optional<PrometheusReporter>& prom) {
  instrument::Options o =
      instrument::NewOptions().SetMetricsScope(std::move(scope)).SetLogger(logger).SetSampledLogger(sampled);
  if (prom) o = o.SetPrometheusRegistry(prom->registry);
  return o;
}

}  // namespace

// Copying *this first carries the closers pointer over; only the two scopes are then replaced, and
// the receiver keeps its own.
Options Options::SubScope(std::string_view name) const {
  Options o = *this;
  o.default_options = default_options.SetMetricsScope(default_options.MetricsScope().SubScope(name));
  o.extended_options = extended_options.SetMetricsScope(extended_options.MetricsScope().SubScope(name));
  return o;
}

Options Options::Tagged(const scope::Tags& tags) const {
  Options o = *this;
  o.default_options = default_options.SetMetricsScope(default_options.MetricsScope().Tagged(tags));
  o.extended_options = extended_options.SetMetricsScope(extended_options.MetricsScope().Tagged(tags));
  return o;
}

// The list is left as it is, so a second Close on this or any copy runs the same closers again.
Error Options::Close() const {
  errors::MultiError errs;
  if (closers) {
    for (const auto& c : *closers) {
      if (c) errs = errs.Add(c());
    }
  }
  if (errs.NumErrors() == 1) return errs.LastError();
  return errs.FinalError();
}

Result<InstrumentOptionsPair> NewInstrumentOptionsPair(MetricsConfiguration& metrics, HandlerRegistrar registrar,
                                                       log::Logger logger, log::Logger sampled_logger) {
  // The runtime reporter goes on the Default scope below, not on every root scope.
  std::optional<ExtendedMetricsType> level = metrics.extended;
  // The changes below are made on a copy, so the caller keeps its extended level and its handler
  // path.
  MetricsConfiguration cfg = metrics;
  cfg.extended.reset();

  if (cfg.prometheus) {
    // The comparison uses the path the helper returns, not the raw setting: " /metrics-extended"
    // with a leading blank comes back trimmed and is refused. Otherwise both renderers would be
    // registered at one path.
    std::string path = PrometheusHandlerPath(*cfg.prometheus);
    if (path == kExtendedHandlerPath) {
      return Fail(ConnectError(
          errors::Errorf("prometheus handlerPath \"{}\" is the path of the extended metrics; choose another", path)));
    }
  } else if (cfg.mx) {
    return Fail(ConnectError(errors::New("metrics.prometheus is required to serve the extended metrics")));
  }

  NewRootScopeAndReportersOptions ro;
  ro.registrar = registrar;
  auto defaults = NewRootScopeAndReporters(cfg, ro);
  // With neither Prometheus nor mx configured the call above fails, so past this line
  // cfg.prometheus holds a value and can be dereferenced.
  if (!defaults) return Fail(ConnectError(defaults.error()));
  // The defaults filled into the Prometheus section belong to the caller's configuration too.
  metrics.prometheus = cfg.prometheus;

  // The extended registry is built from the same section at its own path; the caller's handlerPath is kept.
  cfg.prometheus->handler_path = std::string(kExtendedHandlerPath);
  auto extended = NewRootScopeAndReporters(cfg, ro);
  // The first root scope is already open here, so it is closed before returning; the build error
  // takes precedence over any close error.
  if (!extended) {
    (void)defaults->closer();
    return Fail(ConnectError(extended.error()));
  }
  // The first root scope holds no metrics of its own; its reporters live on in the Default scope.
  (void)defaults->closer();

  scope::Scope extended_scope = extended->scope.SubScope(kExtendedScopeName);

  // The Default scope reports into both sets of reporters, which is how its metrics show on both
  // paths, while the Extended scope has only its own set.
  std::vector<std::shared_ptr<scope::CachedStatsReporter>> all = extended->reporters.all_reporters;
  all.insert(all.end(), defaults->reporters.all_reporters.begin(), defaults->reporters.all_reporters.end());
  auto [default_scope, default_closer] = NewRootScopeReporter(cfg, scope::NewMultiCachedReporter(std::move(all)));

  if (level && level->value != ExtendedMetricsType::kNone) {
    std::shared_ptr<Reporter> runtime = NewExtendedMetricsReporter(default_scope, kRuntimeReportInterval, *level);
    (void)runtime->Start();  // it can only fail for a bad interval, and this one is fixed
    // The init-capture copies the old closer before default_closer is overwritten, so the wrapper
    // calls the scope's closer and not itself. The reporter is stopped first because it writes to
    // the scope being closed.
    default_closer = [runtime, closer = default_closer]() -> Error {
      (void)runtime->Stop();
      return closer();
    };
  }

  InstrumentOptionsPair out;
  out.options.extended_options =
      WithBase(extended_scope, logger, sampled_logger, extended->reporters.prometheus_reporter);
  out.options.default_options =
      WithBase(default_scope, logger, sampled_logger, defaults->reporters.prometheus_reporter);
  // Close follows this order: the Default scope, which also feeds the extended registry's
  // reporters, goes before the Extended root.
  out.options.closers->push_back(std::move(default_closer));
  out.options.closers->push_back(std::move(extended->closer));
  if (defaults->reporters.prometheus_reporter) {
    out.default_registry = defaults->reporters.prometheus_reporter->registry;
    out.prometheus_listen_address = defaults->reporters.prometheus_reporter->listen_address;
  }
  if (extended->reporters.prometheus_reporter)
    out.extended_registry = extended->reporters.prometheus_reporter->registry;

  // Written once here so that the series exists with value 0 even before anything else updates it.
  out.options.default_options.MetricsScope().Gauge("client_send_server_receive_delta_seconds").Update(0);
  return out;
}

}  // namespace quorv::instrument::pair
