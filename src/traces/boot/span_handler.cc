/*
 * Passes the boot options and two of the spans settings on to the spanhandler package, which picks
 * the client, and returns that client with its matching closer.
 */
#include "traces/boot/span_handler.h"

#include "traces/spanhandler/choice.h"

namespace quorv::traces::boot {

SpanHandlerChoice NewSpanHandlerClient(const BootOpts& opts) {
  const config::SpansConfiguration& spans = opts.spans_configuration;
  spanhandler::ClientAndCloser chosen =
      spanhandler::NewSpanHandlerClient(opts.logger, opts.instrument_options, opts.env, opts.grpc_conn,
                                        spans.test_span_handler_address, spans.log_spans_only);
  return {std::move(chosen.client), std::move(chosen.closer)};
}

}  // namespace quorv::traces::boot
