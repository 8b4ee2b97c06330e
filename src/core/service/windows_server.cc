/*
 * Hosts one server, either on the calling thread or behind a service dispatcher that calls back
 * into Execute. There the process logger gives way to one over the event log, the server starts on
 * a worker thread, and requests are read once ready_ch has delivered its value. A stop goes
 * through stop_ch and then joins the worker. The event log is released after that join, since the
 * worker logs through it too.
 */
#include "core/service/windows_server.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>

#include "core/log/windows_logger.h"

namespace quorv::service {

namespace {

Status StatusOf(State state, uint32_t accepts = 0) {
  Status s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

const Status kStarting = StatusOf(State::kStartPending);
// The accepted bits are 1 | 4 = 5. Pause is not among them, and Execute treats a pause request as
// unexpected.
const Status kRunning = StatusOf(State::kRunning, kAcceptStop | kAcceptShutdown);
const Status kStopping = StatusOf(State::kStopPending);
const Status kStopped = StatusOf(State::kStopped);

}  // namespace

Result<void> WindowsServerOptions::Validate() const {
  if (!new_server) return Fail(errors::New("new_server is required"));
  if (interactive) return {};
  if (!ready_ch) return Fail(errors::New("ready_ch is required in service mode"));
  if (!stop_ch) return Fail(errors::New("stop_ch is required in service mode"));
  return {};
}

Result<std::unique_ptr<WindowsServer>> WindowsServer::New(WindowsServerOptions options) {
  if (auto v = options.Validate(); !v) return Fail(errors::WithMessage(v.error(), "invalid Windows server options"));
  return std::unique_ptr<WindowsServer>(new WindowsServer(std::move(options)));
}

// opts_ is declared before logger_, so it already holds the moved options when logger_ is copied
// from it.
WindowsServer::WindowsServer(WindowsServerOptions options) : opts_(std::move(options)), logger_(opts_.logger) {
  if (!opts_.dispatcher) opts_.dispatcher = PlatformServiceDispatcher();
  if (!opts_.event_log_opener) opts_.event_log_opener = log::PlatformEventLogOpener();
  if (!opts_.event_logger) {
    opts_.event_logger = [](const log::Logger& logger, const std::shared_ptr<log::EventLog>& event_log) {
      return log::NewEventLogLogger(logger, event_log);
    };
  }
}

WindowsServer::~WindowsServer() {
  // Destroying a joinable std::thread would terminate the process, and the worker still uses
  // server_ and logger_.
  if (worker_.joinable()) worker_.join();
}

Result<void> WindowsServer::Run() {
  if (opts_.interactive) {
    auto made = opts_.new_server(logger_);
    if (!made) return Fail(errors::Propagate(made.error()));
    server_ = std::move(*made);
    return server_->Run();
  }
  if (auto r = opts_.dispatcher->Run("", *this); !r) {
    std::ostream& out = opts_.output ? *opts_.output : std::cout;
    out << "failed to start Windows service: " << r.error().Message() << '\n';
    out.flush();
    if (opts_.exit_process) {
      opts_.exit_process(1);
    } else {
      std::exit(1);
    }
    // Reached when exit_process returns, as a callback that just records the code does; std::exit
    // does not return.
    return Fail(errors::WithMessage(r.error(), "failed to start Windows service"));
  }
  return {};
}

ExitStatus WindowsServer::Execute(std::span<const std::string> args, RequestChannel& requests, StatusChannel& changes) {
  if (args.empty()) return {false, kErrorInvalidServiceName};
  const std::string& name = args[0];

  const log::Logger process_logger = logger_;
  auto event_log = opts_.event_log_opener->Open(name);
  if (!event_log) {
    logger_.Error("cannot open open event log", {log::Err(event_log.error())});
    return {false, kErrorEventLogCantStart};
  }
  auto event_logger = opts_.event_logger(logger_, *event_log);
  if (!event_logger) {
    logger_.Error("cannot open open event log", {log::Err(event_logger.error())});
    (void)(*event_log)->Close();
    return {false, kErrorEventLogCantStart};
  }
  // Replaced before the worker exists and put back after it is joined, so neither write overlaps
  // the worker's use of logger_.
  logger_ = std::move(*event_logger);
  logger_.Info("starting service " + name);
  changes.Send(kStarting);

  auto made = opts_.new_server(logger_);
  if (!made) logger_.Fatal("cannot start Collector", {log::Err(made.error())});
  server_ = std::move(*made);
  worker_ = std::thread([this] {
    // Fatal does not return, so a failed start ends the process instead of leaving the host
    // waiting on ready_ch.
    if (auto r = server_->Run(); !r) logger_.Fatal("cannot start Collector", {log::Err(r.error())});
  });

  // Requests that arrive meanwhile wait in the manager's queue until the server is up.
  opts_.ready_ch->Receive();
  changes.Send(kRunning);

  for (;;) {
    const std::optional<ChangeRequest> req = requests.Receive();
    if (!req) {
      StopServerAndWait();
      ReleaseEventLog(*event_log, process_logger);
      return {false, 0};
    }
    switch (req->cmd) {
      case Cmd::kStop:
      case Cmd::kShutdown:
        changes.Send(kStopping);
        // Handing over an error gives the server's wait a cause to log; the close in
        // StopServerAndWait alone would end it without one.
        opts_.stop_ch->Send(errors::New("service is stopping"));
        StopServerAndWait();
        changes.Send(kStopped);
        ReleaseEventLog(*event_log, process_logger);
        return {false, 0};
      case Cmd::kInterrogate: changes.Send(req->current_status); break;
      // Pause, for example, has the value 2: the message ends in "#2", the exit code is 1052, and
      // neither StopPending nor Stopped is reported.
      default: {
        const std::string msg = fmt::format("unexpected service control request #{}", static_cast<uint32_t>(req->cmd));
        logger_.Error(msg);
        opts_.stop_ch->Send(errors::New(msg));
        StopServerAndWait();
        ReleaseEventLog(*event_log, process_logger);
        return {false, kErrorInvalidServiceControl};
      }
    }
  }
}

void WindowsServer::StopServerAndWait() {
  // A server still waiting for its interrupt takes the close as one.
  opts_.stop_ch->Close();
  if (worker_.joinable()) worker_.join();
}

void WindowsServer::ReleaseEventLog(const std::shared_ptr<log::EventLog>& event_log,
                                    const log::Logger& process_logger) {
  // Flushed while the source is still open, so that entries held back by the logger can reach it.
  logger_.Sync();
  (void)event_log->Close();
  // Nothing may write to the released source any more.
  logger_ = process_logger;
}

Result<void> WindowsServer::Start() { return Fail(errors::New("Start() is not implemented for Windows")); }

void WindowsServer::Stop() { logger_.Fatal("Stop() is not implemented for Windows"); }

}  // namespace quorv::service
