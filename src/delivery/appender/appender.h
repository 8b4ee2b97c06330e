#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/errors/error.h"
#include "delivery/appender/coalescer.h"
#include "delivery/appender/options.h"
#include "model/appender.h"

// The appenders of the scrape loops: every sample becomes one remote-write series in the appender's buffer; a
// buffer that reaches 768 KiB is copied out and compressed and delivered on a task of its own, and the flush at the
// end of a scrape sends the rest and reports the failed sends of that scrape, joined.
namespace quorv::delivery::appender {

// The sample count shared by every appender for debug sampling; one per process, handed to each appender.
using DebugSampleCounter = std::atomic<uint64_t>;

struct ScrapeAppenderOptions {
  Options options;
  // Every debug_sample_metric_every-th sample counted here, across all appenders that share it, is logged at
  // Debug as "send series". Without one the appender counts on its own.
  std::shared_ptr<DebugSampleCounter> debug_sample_counter;
  // When set, the appender's payloads travel with those of the other appenders that share it, in fewer and
  // larger requests; built by NewSendCoalescer from the same options.
  std::shared_ptr<SendCoalescer> coalescer;
};

// A coalescer for the appenders built from opts: the forwarder NewAppender would choose (the metric client's, or
// the remote-write client's in the current or the legacy form), the compressor, pool and executor of opts. Fails
// as NewAppender does.
Result<std::shared_ptr<SendCoalescer>> NewSendCoalescer(const Options& opts, std::chrono::nanoseconds linger);

// The appender of one scrape loop: the current series form, or the legacy one for a remote-write backend
// configured for it (snappy only, no native histograms). Fails as Options::Validate does, and in legacy mode with
// "only snappy compression is supported for remote writes".
Result<std::shared_ptr<model::OptimizedAppender>> NewAppender(ScrapeAppenderOptions opts);
inline Result<std::shared_ptr<model::OptimizedAppender>> NewAppender(Options opts) {
  return NewAppender(ScrapeAppenderOptions{std::move(opts), nullptr});
}

}  // namespace quorv::delivery::appender
