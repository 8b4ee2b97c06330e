/*
 * Ties a sync loop over the span-handler client to a handler that holds the tag rules and the
 * sender settings, and returns the function that cancels the loop.
 */
#include "traces/sync/backend_sync.h"

#include "core/handlers/clock.h"
#include "traces/boot/span_handler.h"

namespace quorv::traces::boot {

std::function<void()> StartBackendSync(std::shared_ptr<const BootOpts> opts,
                                       std::shared_ptr<spanhandler::SpanHandlerClient> client) {
  core::Context ctx = core::Context().WithCancel();
  // A source from the options stays shared with its other holders; a null one is replaced by a
  // fresh source.
  auto tag_rules = opts->tag_rules_source ? opts->tag_rules_source : sync::NewTagRulesSource();
  auto sender_params = opts->span_batch_sender_config_source ? opts->span_batch_sender_config_source
                                                             : std::make_shared<sender::ConfigSource>();
  auto handler = std::make_shared<sync::DynamicConfigHandler>(std::move(tag_rules), std::move(sender_params));
  sync::SyncLoopOptions loop;
  loop.clock = handlers::NewAsioClock(opts->executor);
  if (Error err = sync::StartSyncLoop(ctx, sync::SyncCollectorOf(std::move(client)), std::move(handler), opts->logger,
                                      std::move(loop))) {
    // Only options that cannot be wrong here are checked; the pipeline runs on with the senders' defaults.
    opts->logger.Error("unable to start the backend sync", {log::Err(err)});
  }
  // The closure keeps its own ctx, so it can cancel after this function has returned. It is
  // returned even when the loop did not start.
  return [ctx] { ctx.Cancel(); };
}

}  // namespace quorv::traces::boot
