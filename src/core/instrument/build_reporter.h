#pragma once

#include <memory>

#include "core/instrument/build_info.h"
#include "core/instrument/options.h"
#include "core/instrument/reporter.h"

namespace quorv::instrument {

// Exports the build as gauges on the options' scope, tagged with revision, branch, build-date, build-version,
// compiler-version and a per-start instance-nonce (custom build tags of the options override these):
// "build-information" (1), "build-age" (nanoseconds since the build) every report interval, and
// "start-time-unix" once. Start fails with "reporter already started", or when the build time is not a
// non-negative decimal; Stop fails with "reporter not started". A stopped build reporter may start again.
std::unique_ptr<Reporter> NewBuildReporter(const Options& options, BuildInfo info = CurrentBuildInfo());

}  // namespace quorv::instrument
