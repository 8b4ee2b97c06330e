#pragma once

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <memory>

#include "base/errors/error.h"
#include "core/component/component.h"
#include "core/component/context.h"
#include "core/config/push_config.h"
#include "core/http/request.h"
#include "core/http/response.h"
#include "core/http/router.h"
#include "core/instrument/options.h"
#include "delivery/clients/metrics.h"
#include "delivery/metricencoding/encoder.h"
#include "lines/processor.h"

namespace quorv::delivery::components {
class MetricsBackend;
}

// Wavefront lines over HTTP: each request body posted to "/wavefront/report" is read whole (gzip and deflate
// decoded) and parsed by a line processor in Wavefront mode before the answer.
namespace quorv::lines {

inline constexpr std::string_view kWavefrontReportPath = "/wavefront/report";
// The largest body, after decoding, that a request may carry; larger ones are answered 413.
inline constexpr size_t kWavefrontMaxBodyBytes = 64 << 20;

class WavefrontHandler {
 public:
  struct Options {
    std::shared_ptr<delivery::clients::Metrics> client;  // required
    std::shared_ptr<delivery::metricencoding::Encoder> encoder;  // required
    config::WavefrontConfiguration config;
    instrument::Options instrument;
    Clock now;  // the wall clock when unset
    delivery::Executor* send_executor = nullptr;  // the processor's own threads when unset
  };

  // The handler and its processor (not yet started).
  static Result<std::shared_ptr<WavefrontHandler>> New(Options options);

  // Creates the "wavefront" metric client, builds the handler and routes POST "/wavefront/report" to it.
  static Result<std::shared_ptr<WavefrontHandler>> Register(delivery::components::MetricsBackend& backend,
                                                            std::shared_ptr<delivery::metricencoding::Encoder> encoder,
                                                            const config::WavefrontConfiguration& config,
                                                            http::Router& router,
                                                            const instrument::Options& instrument);

  void ServeHTTP(http::Request& request, http::Response& response);

  Processor& processor() { return *processor_; }
  // Closes the processor, which pushes what it holds; later requests are refused with 503.
  void Close();

 private:
  struct Metrics {
    instrument::scope::Counter total, error_reading_body, empty_request_body, error_processing_payload;
  };
  WavefrontHandler(std::unique_ptr<Processor> processor, log::Logger logger, Metrics metrics)
      : processor_(std::move(processor)), logger_(std::move(logger)), metrics_(std::move(metrics)) {}

  std::unique_ptr<Processor> processor_;
  log::Logger logger_;  // low-sampled
  Metrics metrics_;
  // Requests in flight hold it shared; Close takes it alone, so no request reaches a closed processor.
  absl::Mutex close_mu_;
  bool closed_ ABSL_GUARDED_BY(close_mu_) = false;
};

// The start-up step: when `push.wavefront.enabled`, registers the handler on the main router and starts its
// processor ("cannot start wavefront handler" on failure); the component closes it. Nothing when disabled.
Result<component::ComponentPtr> StartWavefrontHandler(const config::WavefrontConfiguration& config,
                                                      component::ServerContext& ctx);

}  // namespace quorv::lines
