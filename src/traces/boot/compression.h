#pragma once

#include "base/errors/error.h"
#include "core/config/spans_config.h"

namespace quorv::traces::boot {

// Checks the span compression settings and, when compression is on, sets the process-wide gzip level of span
// calls: "gzip" the default level (-1), "gzip_best_speed" (also for an empty format) 1, "gzip_best_compression" 9.
// A format other than those fails with "invalid compression config '{Enabled:%t Format:%s}'", also when
// compression is off.
Error MaybeRegisterCompression(const config::SpansCompressionConfiguration& compression);

// The level last set; -1 (the default level) until then.
int GzipCompressionLevel();

}  // namespace quorv::traces::boot
