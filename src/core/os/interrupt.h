#pragma once

#include <memory>
#include <string>
#include <variant>

#include "base/errors/error.h"
#include "core/log/logger.h"
#include "core/os/channel.h"

// Interrupts of the process: the operating system's interrupt and termination signals, or a host that asks the
// server to stop through a channel.
namespace quorv::os {

using ErrorChannel = Channel<Error>;
// A channel that carries no value: a hand-over, or a signal by closing it.
using SignalChannel = Channel<std::monostate>;

// The error an interrupt signal delivers; its message is the signal's name ("interrupt", "terminated").
class InterruptError final : public errors::Node {
 public:
  explicit InterruptError(std::string interrupt) : interrupt_(std::move(interrupt)) {}
  std::string Message() const override { return interrupt_; }

 private:
  std::string interrupt_;
};

Error NewInterruptError(std::string interrupt);

struct InterruptOptions {
  // When set, the first error received (or the close) ends the wait; else the wait subscribes to the signals.
  std::shared_ptr<ErrorChannel> interrupt_ch;
  // When set, closed once an interrupt has been seen.
  std::shared_ptr<SignalChannel> interrupted_ch;
};

// Subscribes to SIGINT and SIGTERM and returns a channel with room for n errors; on the first of those signals
// an InterruptError is queued n times. The subscription is in force when this returns and stays so for the
// life of the process: later signals are absorbed and no longer end the process.
//
// Signals are caught by a handler that only writes the signal number to a pipe (async-signal-safe); a reader
// thread of its own turns them into errors. No thread needs to block the signals.
Result<std::shared_ptr<ErrorChannel>> NewInterruptChannel(size_t n);

// Waits for the first interrupt: from options.interrupt_ch when set, else from a new interrupt channel. Logs
// Warn "interrupt" with the error received, then closes options.interrupted_ch when set.
void WaitForInterrupt(const log::Logger& logger, const InterruptOptions& options);

}  // namespace quorv::os
