/*
 * Chooses the payload compressor for a configuration and hands it out as a shared Encoder.
 * PayloadEncoderForBackend settles the special cases first and leaves the rest to
 * EncoderForConfig, where SimpleEncoder also ends after building a section that sets only the
 * format.
 */
#include "delivery/metricencoding/encoder.h"

#include "delivery/metricencoding/compressors.h"

namespace quorv::delivery::metricencoding {

Result<std::shared_ptr<Encoder>> EncoderForConfig(const instrument::Options& opts,
                                                  const config::BackendConfiguration& backend) {
  const auto format = backend.compression_format;
  switch (format.value) {
    case CompressionFormat::kSnappy:
      return std::make_shared<SnappyEncoder>(EncoderMetrics::New(opts.MetricsScope(), "snappy"));
    case CompressionFormat::kZSTD: {
      // Checked before the encoder is built, because ZstdEncoder::New would take a negative
      // concurrency as 2 without an error.
      if (auto ok = backend.zstd.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
      ZstdEncoder::Settings settings{backend.zstd.EncoderLevel(opts.Logger()), backend.zstd.concurrency};
      auto enc = ZstdEncoder::New(settings, EncoderMetrics::New(opts.MetricsScope(), "zstd"));
      if (!enc) return Fail(errors::Propagate(enc.error()));
      return std::shared_ptr<Encoder>(std::move(*enc));
    }
  }
  // kCompressionNone, value 3, ends here as well, since it has no case above: the pass-through
  // encoder comes only from NewNoopEncoder.
  return Fail(errors::Errorf("unsupported compression format: {}", format.String()));
}

Result<std::shared_ptr<Encoder>> SimpleEncoder(config::CompressionFormat format, const instrument::Options* opts) {
  config::BackendConfiguration backend;
  backend.compression_format = format;
  if (opts != nullptr) return EncoderForConfig(*opts, backend);
  // No logger output either: a default level cannot warn.
  return EncoderForConfig(instrument::NewOptions().SetLogger(log::Nop()), backend);
}

Result<std::shared_ptr<Encoder>> PayloadEncoderForBackend(const instrument::Options& opts,
                                                          const config::BackendConfiguration& backend) {
  // Tested first, so this setting wins even for a Prometheus remote write backend.
  if (backend.tenant_metrics_noop_encoder) return NewNoopEncoder();
  if (backend.type == config::kBackendTypePrometheusRemoteWrite) {
    if (backend.compression_format != kCompressionSnappy) {
      opts.Logger().Warn("compression format is not supported for Prometheus remote write backend, using snappy",
                         {log::String("compression", backend.compression_format.String())});
    }
    // Works from a fresh section, so the configured zstd settings are not looked at and cannot
    // make this fail. Passing opts keeps the metrics.
    return SimpleEncoder(kCompressionSnappy, &opts);
  }
  return EncoderForConfig(opts, backend);
}

std::shared_ptr<Encoder> NewNoopEncoder() { return std::make_shared<NoopEncoder>(); }

}  // namespace quorv::delivery::metricencoding
