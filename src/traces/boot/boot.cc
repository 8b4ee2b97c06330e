/*
 * Builds the trace pipeline in order of dependency: the span-handler client, the converter and the
 * gzip level first, then a collector for each enabled receiver, and the backend sync last. Started
 * parts add a closer to the result, and Close runs them in the order they were added. The
 * receivers share the client, the converter, the drop counter and the sender config reader. A
 * receiver failure runs the closers gathered so far and returns the error, while converter and
 * compression failures are logged as fatal.
 */
#include "traces/boot/boot.h"

#include <fmt/format.h>

#include "traces/boot/compression.h"
#include "traces/boot/span_collector.h"
#include "traces/boot/span_handler.h"
#include "traces/convert/converter.h"
#include "traces/convert/decorator.h"
#include "traces/receivers/config.h"

namespace quorv::traces::boot {
namespace {

void BootLog(const log::Logger& logger, std::string_view msg) { logger.Info(fmt::format("[tracing boot] {}", msg)); }

instrument::pair::Options CreateScopedInstrumentOptions(const instrument::pair::Options& opts, std::string_view name,
                                                        const instrument::scope::Tags& tags) {
  return opts.SubScope(name).Tagged(tags);
}

std::string CompressionJSON(const config::SpansCompressionConfiguration& c) {
  // Doubled braces come out as single ones: enabled with "gzip" gives
  // {"enabled":true,"format":"gzip"}.
  return fmt::format(R"({{"enabled":{},"format":"{}"}})", c.enabled, c.format.String());
}

// The call one sender makes per batch, over the chosen client.
sender::IngestSpanBatchFn IngestOver(std::shared_ptr<spanhandler::SpanHandlerClient> client) {
  // The closure shares ownership of the client, which therefore lives as long as a sender still
  // holds a copy of this function.
  return [client = std::move(client)](const core::Context& ctx, const sender::BatchPtr& batch,
                                      const sender::CallOptions& options, sender::SendDone done) {
    wire::slimspan::IngestSpanBatchRequest request;
    request.batch = batch;
    spanhandler::CallOptions call;
    call.max_send_message_size = options.max_send_message_size_bytes;
    // The call names only the compressor; the level is the process-wide one set through
    // MaybeRegisterCompression.
    if (options.gzip) call.compressor = "gzip";
    client->IngestSpanBatch(ctx, request, call,
                            [done = std::move(done)](Result<wire::slimspan::IngestSpanBatchResponse> r) mutable {
                              // The sender learns only whether the call failed: a response becomes
                              // an empty Error. Calling done as an rvalue uses it up, hence the
                              // mutable lambda.
                              std::move(done)(r ? Error{} : r.error());
                            });
  };
}

}  // namespace

void BootResult::Close() {
  // Empty closers are skipped because calling an empty std::function throws. The list is not
  // cleared, so a second Close would run them all again.
  for (auto& closer : closers) {
    if (closer) closer();
  }
}

Result<BootResult> Boot(BootOpts opts_in) {
  // Every step, and the backend sync, reads this copy.
  auto opts = std::make_shared<const BootOpts>(std::move(opts_in));
  // Both references point into the shared options, which opts keeps alive until Boot returns.
  const log::Logger& logger = opts->logger;
  const config::SpansConfiguration& spans = opts->spans_configuration;
  BootResult result;

  SpanHandlerChoice handler = NewSpanHandlerClient(*opts);
  // Added before any receiver is tried, so that a failure of the very first one still closes the
  // client.
  result.closers.push_back(handler.closer);

  // Made once and given to each collector, so the count is a total over all receivers.
  instrument::scope::Counter drop_span_total =
      opts->instrument_options.extended_options.MetricsScope().Counter("span.dropped");

  auto decorator = std::make_shared<const convert::DefaultLabelsDecorator>(logger, opts->default_labels);
  auto made = convert::DefaultConverter::New(
      logger, decorator, opts->instrument_options.extended_options.MetricsScope().SubScope("span_converter"));
  // Fatal ends the process, so the dereference below is reached only with a converter.
  if (!made) logger.Fatal("unable to create span converter", {log::Err(made.error())});
  std::shared_ptr<const convert::Converter> converter = std::move(*made);

  // With spans off the compression settings are not even checked; the receivers below go by their
  // own flags.
  if (spans.enabled) {
    if (Error err = MaybeRegisterCompression(spans.compression)) {
      logger.Fatal("failed to register spans compression format",
                   {log::Err(err), log::JSON("compression", CompressionJSON(spans.compression))});
    }
  }

  sender::IngestSpanBatchFn ingest = IngestOver(handler.client);
  std::shared_ptr<const sender::ConfigReader> reader = opts->span_batch_sender_config_source;
  if (!reader) reader = std::make_shared<const sender::ConfigSource>();

  // A receiver that fails leaves the pipeline half built: what already runs is closed again before the failure
  // goes back, so that nothing keeps calling through connections the core is about to close.
  auto fail = [&result](Error err) -> Result<BootResult> {
    result.Close();
    return Fail(std::move(err));
  };
  // Takes the setup still wrapped in its Result, so that a setup that could not be built and a
  // receiver that could not start get the same prefix. A taken Zipkin port thus reads "unable to
  // create zipkin span collector: " and then the cause.
  auto start = [&](Result<receivers::inbound::ReceiverSetup> setup, std::string_view format,
                   std::string_view context) -> Error {
    if (!setup) return errors::WithMessage(setup.error(), std::string(context));
    // The collector may go at the end of this call: the closer it returns holds the receiver and
    // the sender.
    SpanCollector collector(logger, drop_span_total);
    auto closer = collector.StartOn(
        ingest, *setup, reader, converter,
        CreateScopedInstrumentOptions(opts->instrument_options, "span_collector", {{"format", std::string(format)}}),
        opts->disable_span_collection_func, spans.compression, opts->executor);
    if (!closer) return errors::WithMessage(closer.error(), std::string(context));
    result.closers.push_back(std::move(*closer));
    return {};
  };

  // One receiver serves both OTLP protocols, so either flag starts it and it adds a single closer.
  if (spans.otel.enabled || spans.otel.http_enabled) {
    BootLog(logger, "starting otel listener");
    auto setup = receivers::inbound::NewOtelReceiverConfig(spans.otel);
    if (setup) {
      // Read before setup is moved into start. The addresses are those of the built config; a
      // protocol missing there, or a config of another type, leaves its string empty.
      const auto* cfg = dynamic_cast<const receivers::OTLPReceiverConfig*>(setup->config.get());
      if (cfg && cfg->http) result.otel_http_address = cfg->http->server.endpoint;
      if (cfg && cfg->grpc) result.otel_grpc_address = cfg->grpc->net_addr.endpoint;
    }
    if (Error err = start(std::move(setup), "otel", "unable to create opentelemetry span collector")) {
      return fail(err);
    }
  }
  if (spans.jaeger.enabled) {
    BootLog(logger, "starting jaeger listener");
    // An empty listen address selects the default one, as for Zipkin below.
    std::string address = spans.jaeger.listen_address.empty()
                              ? std::string(receivers::inbound::DefaultJaegerTraceListenAddress)
                              : spans.jaeger.listen_address;
    if (Error err =
            start(receivers::inbound::NewJaegerReceiverConfig(address, spans.jaeger.queue_size, spans.jaeger.workers),
                  "jaeger", "unable to create jaeger span collector")) {
      return fail(err);
    }
  }
  if (spans.zipkin.enabled) {
    BootLog(logger, "starting zipkin listener");
    std::string address = spans.zipkin.listen_address.empty()
                              ? std::string(receivers::inbound::DefaultZipkinTraceListenAddress)
                              : spans.zipkin.listen_address;
    if (Error err = start(receivers::inbound::NewZipkinReceiverConfig(address), "zipkin",
                          "unable to create zipkin span collector")) {
      return fail(err);
    }
  }

  // Started last, so a receiver failure above has no sync to cancel.
  result.closers.push_back(StartBackendSync(opts, handler.client));
  return result;
}

}  // namespace quorv::traces::boot
