/*
 * Checks a set of options before use and returns at the first failed check, so the order of the
 * checks decides which error is reported when several fields are wrong.
 */
#include "delivery/appender/options.h"

namespace quorv::delivery::appender {

Result<void> Options::Validate() const {
  if (!instrument_opts) return Fail(errors::New("instrument options are required"));
  // Tested ahead of the client checks, so the legacy form with no client at all reports this
  // error.
  if (use_legacy_proto && !prom_client) {
    return Fail(errors::New("legacy proto format is only supported when using Prometheus remote write"));
  }
  if (!prom_client && !metrics_client) {
    return Fail(errors::New("either a Prometheus remote write client or a metrics client must be set"));
  }
  if (prom_client && metrics_client) {
    return Fail(errors::New("cannot set both a Prometheus remote write client and a metrics client"));
  }
  if (!config_provider) return Fail(errors::New("config provider is required"));
  if (!encoder) return Fail(errors::New("encoder is required"));
  if (!pool) return Fail(errors::New("pool is required"));
  if (!executor) return Fail(errors::New("executor is required"));
  return {};
}

}  // namespace quorv::delivery::appender
