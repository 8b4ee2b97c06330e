#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <thread>

#include "base/errors/error.h"
#include "core/log/event_log.h"
#include "core/log/logger.h"
#include "core/os/interrupt.h"
#include "core/service/server.h"
#include "core/service/service.h"

// Hosts the collector server: in the foreground as a console program, or as a Windows service under the
// service control manager.
namespace quorv::service {

// Makes the logger that writes to the event log: logger's name, fields and level, with its output replaced by
// event_log.
using EventLoggerFn =
    std::function<Result<log::Logger>(const log::Logger& logger, const std::shared_ptr<log::EventLog>& event_log)>;

struct WindowsServerOptions {
  log::Logger logger;  // the process logger
  bool interactive = true;
  ServerFactory new_server;

  // Service mode only. ready_ch: the server sends one value on it once started (a rendezvous); stop_ch: the
  // host hands the stop request to the server's interrupt wait on it (a rendezvous). They are the channels of
  // the server's run options.
  std::shared_ptr<os::SignalChannel> ready_ch;
  std::shared_ptr<os::ErrorChannel> stop_ch;
  std::shared_ptr<ServiceDispatcher> dispatcher;          // nullptr: PlatformServiceDispatcher()
  std::shared_ptr<log::EventLogOpener> event_log_opener;  // nullptr: log::PlatformEventLogOpener()
  EventLoggerFn event_logger;                             // nullptr: log::NewEventLogLogger

  std::ostream* output = nullptr;         // where a dispatcher failure is told; nullptr: standard output
  std::function<void(int)> exit_process;  // ends the process after a dispatcher failure; nullptr: std::exit

  // Names the first missing field: new_server always; ready_ch and stop_ch in service mode.
  Result<void> Validate() const;
};

class WindowsServer final : public ServiceHandler {
 public:
  static Result<std::unique_ptr<WindowsServer>> New(WindowsServerOptions options);
  ~WindowsServer() override;
  WindowsServer(const WindowsServer&) = delete;
  WindowsServer& operator=(const WindowsServer&) = delete;

  // Console mode: builds the server and returns what its Run returns. Service mode: runs the dispatcher with
  // this host as the handler and returns once the service has ended; when the dispatcher cannot start, prints
  // "failed to start Windows service: <cause>" on the output and ends the process with exit code 1.
  Result<void> Run();

  // The service handler. Reports StartPending, builds the server over the event-log logger and runs it on a
  // worker thread, reports Running once the server is ready, then serves change requests: Stop and Shutdown
  // stop the server (exit code 0), Interrogate is answered with the status it carries, anything else stops the
  // server too (1052). No arguments: 1213; an event log that cannot be opened: 1501.
  //
  // The host waits for the server's stop before it reports Stopped and returns, so the process does not end
  // while clean-up is still running; the server's shutdown watchdog bounds that wait.
  ExitStatus Execute(std::span<const std::string> args, RequestChannel& requests, StatusChannel& changes) override;

  // Not used by the collector: a host is driven through Run.
  Result<void> Start();
  [[noreturn]] void Stop();

  // The server, once built; nullptr before.
  Server* server() const { return server_.get(); }
  const log::Logger& logger() const { return logger_; }

 private:
  // The ways out of Execute after the event log is open: the server is told to stop by the close of the stop
  // channel (when no request was handed over) and waited for; the event-log logger is flushed, the source
  // released and the process logger put back.
  void StopServerAndWait();
  void ReleaseEventLog(const std::shared_ptr<log::EventLog>& event_log, const log::Logger& process_logger);

  explicit WindowsServer(WindowsServerOptions options);

  WindowsServerOptions opts_;
  log::Logger logger_;
  std::unique_ptr<Server> server_;
  std::thread worker_;
};

}  // namespace quorv::service
