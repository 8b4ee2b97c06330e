/*
 * Drives the service host against a fake server, a fake event log and a thread that plays the
 * service manager, and checks statuses, exit codes and log destinations. The fixture's option
 * builder wires the fakes to shared channels, and its Execute helper queues the requests, collects
 * the reports on the manager thread and joins it before the test reads them. Two recording
 * loggers, one for the process and one for the event log, show where each entry went. Separate
 * tests go through Run for console mode and for the dispatcher.
 */
#include "core/service/windows_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/env/testing/recording_core.h"
#include "core/os/interrupt.h"

namespace quorv::service {
namespace {

using env::testing::NewRecordingLogger;
using env::testing::RecordingCore;
using env::testing::RecordingLogger;

// Runs like the collector server does in service mode: signals readiness, waits for its interrupt, stops.
class FakeServer final : public Server {
 public:
  FakeServer(log::Logger logger, std::shared_ptr<os::SignalChannel> ready, std::shared_ptr<os::ErrorChannel> stop,
             Result<void> result)
      : logger_(std::move(logger)), ready_(std::move(ready)), stop_(std::move(stop)), result_(std::move(result)) {}

  Result<void> Run() override {
    // A failed start returns before anything is sent on ready_, so the host can learn of it just
    // from the result of Run.
    if (!result_) return result_;
    // With a capacity of 0 this blocks until the host receives the value. Console mode passes no
    // channel, and the step is skipped.
    if (ready_) ready_->Send({});
    os::WaitForInterrupt(logger_, {stop_, nullptr});
    // A stop that takes a while, as clean-up does: the host must not report Stopped before it is over.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    logger_.Info("stopped");
    // Set last, after the delay and the final log entry, so a true value means that the whole stop
    // is over.
    finished = true;
    return {};
  }

  // Atomic because the manager thread reads it while the host's worker thread may be writing it.
  std::atomic<bool> finished{false};

 private:
  log::Logger logger_;
  std::shared_ptr<os::SignalChannel> ready_;
  std::shared_ptr<os::ErrorChannel> stop_;
  Result<void> result_;
};

class FakeEventLog final : public log::EventLog {
 public:
  Result<void> Report(log::EventType, uint32_t, std::string_view) override { return {}; }
  Result<void> Close() override {
    ++closes;
    return {};
  }
  // Counts the calls instead of keeping a flag, so a source closed twice would show up as 2.
  std::atomic<int> closes{0};
};

class FakeOpener final : public log::EventLogOpener {
 public:
  Result<std::shared_ptr<log::EventLog>> Open(std::string_view source) override {
    // Recorded before the failure check, so a refused open still leaves its name here; an empty
    // list means that the host never asked.
    opened.push_back(std::string(source));
    if (failure) return Fail(failure);
    return std::static_pointer_cast<log::EventLog>(event_log);
  }
  std::vector<std::string> opened;
  Error failure;
  std::shared_ptr<FakeEventLog> event_log = std::make_shared<FakeEventLog>();
};

class ServiceHostTest : public ::testing::Test {
 protected:
  // Builds service-mode options over the fixture's channels and fakes. The dispatcher stays unset,
  // so a test that calls Run without setting one gets the platform's. server_result is what the
  // fake server's Run returns when it is a failure.
  WindowsServerOptions ServiceOptions(Result<void> server_result = {}) {
    WindowsServerOptions o;
    o.logger = process.logger;
    o.interactive = false;
    o.ready_ch = ready;
    o.stop_ch = stop;
    o.event_log_opener = opener;
    o.event_logger = [this](const log::Logger& base, const std::shared_ptr<log::EventLog>& ev) -> Result<log::Logger> {
      EXPECT_EQ(ev, opener->event_log);
      // Keeps the rest of the base logger and changes its core, so entries land in event instead
      // of process. The core is looked up at call time, which lets a test replace event after the
      // fixture is built.
      return base.WithCore(event.core);
    };
    o.new_server = [this, server_result](const log::Logger& logger) -> Result<std::unique_ptr<Server>> {
      // Remembers which core the server was built over, to tell the event-log logger from the
      // process logger.
      built_with = logger.core();
      auto s = std::make_unique<FakeServer>(logger, ready, stop, server_result);
      // A borrowed pointer: the host owns the server, so it may be followed just while that host
      // is alive.
      server = s.get();
      return std::unique_ptr<Server>(std::move(s));
    };
    return o;
  }

  // Goes through New, so the options also pass Validate. The check is an EXPECT because ASSERT
  // macros need a function that returns void.
  std::unique_ptr<WindowsServer> Host(WindowsServerOptions o) {
    auto host = WindowsServer::New(std::move(o));
    EXPECT_TRUE(host.has_value());
    return std::move(*host);
  }

  // Runs Execute over the given requests (the request channel is closed after them when close_requests).
  ExitStatus Execute(WindowsServer& host, std::vector<std::string> args, std::vector<ChangeRequest> reqs,
                     bool close_requests = false) {
    // There is more room than there are requests, so the sends below finish without a reader and
    // the whole queue is in place before the host starts.
    RequestChannel requests(reqs.size() + 1);
    for (auto& r : reqs) requests.Send(r);
    if (close_requests) requests.Close();
    // Unbuffered, as the manager's own channel: each report is taken by the manager before the host goes on.
    StatusChannel changes(0);
    std::thread manager([&] {
      while (auto s = changes.Receive()) {
        statuses.push_back(*s);
        // StartPending is reported before the server is built, so the pointer is still null then
        // and the entry becomes false.
        FakeServer* srv = server.load();
        finished_at_report.push_back(srv != nullptr && srv->finished);
      }
    });
    const ExitStatus st = host.Execute(args, requests, changes);
    // Closing ends the manager's receive loop. The join after it makes statuses and
    // finished_at_report complete and readable without a lock.
    changes.Close();
    manager.join();
    return st;
  }

  static ChangeRequest Request(Cmd cmd, Status current = {}) {
    ChangeRequest r;
    r.cmd = cmd;
    r.current_status = current;
    return r;
  }

  static Status S(State state, uint32_t accepts = 0) {
    Status s;
    s.state = state;
    s.accepts = accepts;
    return s;
  }

  RecordingLogger process = NewRecordingLogger();
  RecordingLogger event = NewRecordingLogger();
  // Both channels have capacity 0: a send returns when the other side has taken the value, so it
  // also proves that the receiver got that far.
  std::shared_ptr<os::SignalChannel> ready = std::make_shared<os::SignalChannel>(0);
  std::shared_ptr<os::ErrorChannel> stop = std::make_shared<os::ErrorChannel>(0);
  std::shared_ptr<FakeOpener> opener = std::make_shared<FakeOpener>();
  std::shared_ptr<log::Core> built_with;
  // Written by the factory on the thread that runs the host and read by the manager thread, hence
  // atomic.
  std::atomic<FakeServer*> server{nullptr};
  std::vector<Status> statuses;
  std::vector<bool> finished_at_report;  // whether the server had stopped when each status was reported
};

TEST_F(ServiceHostTest, StopWhileStartingIsServedOnceRunning) {
  auto host = Host(ServiceOptions());
  // The Stop is queued before the service even starts; it is read only after the server is ready.
  const ExitStatus st = Execute(*host, {"quorvcollector"}, {Request(Cmd::kStop)});
  EXPECT_EQ(st, (ExitStatus{false, 0}));
  // The 5 is kAcceptStop | kAcceptShutdown, 1 | 4. The other three states accept no controls.
  EXPECT_EQ(statuses, (std::vector<Status>{S(State::kStartPending), S(State::kRunning, 5), S(State::kStopPending),
                                           S(State::kStopped)}));
  EXPECT_EQ(opener->opened, std::vector<std::string>{"quorvcollector"});
  ASSERT_NE(server.load(), nullptr);
  // The third entry is false because the server gets its stop error after StopPending is reported,
  // and then still sleeps for 20 ms.
  EXPECT_EQ(finished_at_report, (std::vector<bool>{false, false, false, true}));  // Stopped only after the stop
  EXPECT_EQ(opener->event_log->closes, 1);
  EXPECT_TRUE(stop->closed());

  // The server and the host log only to the event log once it is open.
  EXPECT_EQ(built_with, event.core);
  ASSERT_EQ(event.core->Find("starting service quorvcollector").size(), 1u);
  const auto interrupt = event.core->Find("interrupt");
  ASSERT_EQ(interrupt.size(), 1u);
  // The text comes from the host: it is sent on stop_ch, and the server's interrupt wait logs it
  // as the cause.
  EXPECT_EQ(interrupt[0].fields.at("error"), "service is stopping");
  EXPECT_TRUE(process.core->Entries().empty());
  // ReleaseEventLog flushes once; the lower bound leaves room for further flushes.
  EXPECT_GE(event.core->syncs(), 1);
  EXPECT_EQ(host->logger().core(), process.core);  // the released source is no longer written to
}

TEST_F(ServiceHostTest, ShutdownStopsLikeStop) {
  auto host = Host(ServiceOptions());
  EXPECT_EQ(Execute(*host, {"svc"}, {Request(Cmd::kShutdown)}), (ExitStatus{false, 0}));
  EXPECT_EQ(statuses.back(), S(State::kStopped));
  EXPECT_TRUE(server.load()->finished);
}

TEST_F(ServiceHostTest, InterrogateEchoesTheCarriedStatus) {
  auto host = Host(ServiceOptions());
  // A check point of 7 and a wait hint of 300 occur in none of the host's own statuses, so an
  // answer with them must be a copy of the request's status.
  Status carried = S(State::kRunning, 5);
  carried.check_point = 7;
  carried.wait_hint = 300;
  const ExitStatus st = Execute(*host, {"svc"}, {Request(Cmd::kInterrogate, carried), Request(Cmd::kStop)});
  EXPECT_EQ(st, (ExitStatus{false, 0}));
  EXPECT_EQ(statuses, (std::vector<Status>{S(State::kStartPending), S(State::kRunning, 5), carried,
                                           S(State::kStopPending), S(State::kStopped)}));
}

TEST_F(ServiceHostTest, UnexpectedRequestStopsTheServerWith1052) {
  auto host = Host(ServiceOptions());
  // The Pause makes Execute return, so the Stop queued behind it is never read.
  const ExitStatus st = Execute(*host, {"svc"}, {Request(Cmd::kPause), Request(Cmd::kStop)});
  EXPECT_EQ(st, (ExitStatus{false, kErrorInvalidServiceControl}));
  EXPECT_EQ(st.exit_code, 1052u);
  // The list ends at Running: on this path the exit code alone tells the manager that the service
  // is over.
  EXPECT_EQ(statuses, (std::vector<Status>{S(State::kStartPending), S(State::kRunning, 5)}));
  const auto errs = event.core->Find("unexpected service control request #2");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].level, log::Level::kError);
  EXPECT_EQ(event.core->Find("interrupt").at(0).fields.at("error"), "unexpected service control request #2");
  EXPECT_TRUE(server.load()->finished);
  EXPECT_EQ(opener->event_log->closes, 1);
}

TEST_F(ServiceHostTest, ClosedRequestChannelEndsTheService) {
  auto host = Host(ServiceOptions());
  // With nothing queued and the channel closed, the first receive after Running yields no request.
  // That counts as an ordinary end, with exit code 0.
  EXPECT_EQ(Execute(*host, {"svc"}, {}, /*close_requests=*/true), (ExitStatus{false, 0}));
  EXPECT_EQ(statuses, (std::vector<Status>{S(State::kStartPending), S(State::kRunning, 5)}));
  EXPECT_TRUE(server.load()->finished);
  const auto interrupt = event.core->Find("interrupt");
  ASSERT_EQ(interrupt.size(), 1u);
  EXPECT_FALSE(interrupt[0].Has("error"));  // the stop channel was closed, not sent on
}

TEST_F(ServiceHostTest, MissingServiceNameIs1213) {
  auto host = Host(ServiceOptions());
  // The argument check is the first step of Execute, so nothing has been opened, reported or built
  // when it fails.
  EXPECT_EQ(Execute(*host, {}, {Request(Cmd::kStop)}), (ExitStatus{false, kErrorInvalidServiceName}));
  EXPECT_TRUE(statuses.empty());
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_EQ(server.load(), nullptr);
}

TEST_F(ServiceHostTest, EventLogThatCannotOpenIs1501) {
  opener->failure = errors::New("access denied");
  auto host = Host(ServiceOptions());
  EXPECT_EQ(Execute(*host, {"svc"}, {Request(Cmd::kStop)}), (ExitStatus{false, kErrorEventLogCantStart}));
  // StartPending is sent after the event logger is in place, so a failed open leaves the manager
  // without a report.
  EXPECT_TRUE(statuses.empty());
  EXPECT_EQ(server.load(), nullptr);
  // The event-log logger does not exist yet, so the error goes to the process logger.
  const auto errs = process.core->Find("cannot open open event log");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].level, log::Level::kError);
  EXPECT_EQ(errs[0].fields.at("error"), "access denied");
  EXPECT_TRUE(event.core->Entries().empty());
}

TEST_F(ServiceHostTest, DefaultsWriteToThePlatformEventLog) {
  // With no opener, the platform's is used: there is no event log here, so the service cannot start.
  WindowsServerOptions o = ServiceOptions();
  o.event_log_opener = nullptr;
  o.event_logger = nullptr;
  auto host = Host(std::move(o));
  EXPECT_EQ(Execute(*host, {"svc"}, {Request(Cmd::kStop)}), (ExitStatus{false, kErrorEventLogCantStart}));
  const auto errs = process.core->Find("cannot open open event log");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].fields.at("error"), "cannot open event log source \"svc\": no event log on this platform");

  // With no event logger, entries go to the opened source as events, and the source is closed at the end.
  class MemoryOpener final : public log::EventLogOpener {
   public:
    // Keeps its own reference to the log it hands out, so the events can still be read after the
    // host has released the source.
    Result<std::shared_ptr<log::EventLog>> Open(std::string_view source) override {
      event_log = std::make_shared<log::MemoryEventLog>(std::string(source));
      return std::static_pointer_cast<log::EventLog>(event_log);
    }
    std::shared_ptr<log::MemoryEventLog> event_log;
  };
  auto memory = std::make_shared<MemoryOpener>();
  WindowsServerOptions m = ServiceOptions();
  m.event_log_opener = memory;
  m.event_logger = nullptr;
  // The fixture's channels can serve a second host: the first one failed before it built a server,
  // so stop is still open.
  auto host2 = Host(std::move(m));
  statuses.clear();
  EXPECT_EQ(Execute(*host2, {"svc"}, {Request(Cmd::kStop)}), (ExitStatus{false, 0}));
  EXPECT_EQ(statuses.back(), S(State::kStopped));
  ASSERT_NE(memory->event_log, nullptr);
  EXPECT_TRUE(memory->event_log->closed());
  bool started = false;
  for (const auto& ev : memory->event_log->Events()) {
    // Searched as a substring, so the check does not depend on what else the event text holds.
    if (ev.text.find("starting service svc") != std::string::npos) {
      started = true;
      EXPECT_EQ(ev.type, log::EventType::kInformation);
    }
  }
  EXPECT_TRUE(started);
  EXPECT_EQ(host2->logger().core(), process.core);
}

TEST_F(ServiceHostTest, ServerThatCannotStartEndsTheProcess) {
  // The host starts threads, so the child process runs the test afresh instead of continuing from
  // a fork. The expected text is matched against standard error, which is why the logger inside
  // echoes its entries there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        event = NewRecordingLogger(log::Level::kDebug, /*echo_to_stderr=*/true);
        auto host = Host(ServiceOptions(Fail(errors::New("listen tcp :7280: address already in use"))));
        Execute(*host, {"svc"}, {});
      },
      ::testing::ExitedWithCode(1), "cannot start Collector error=listen tcp :7280: address already in use");
}

TEST_F(ServiceHostTest, DispatcherFailurePrintsAndExits1) {
  std::ostringstream out;
  // Starts at a value the host does not pass, so the 1 below proves that the callback ran.
  int exit_code = -1;
  WindowsServerOptions o = ServiceOptions();
  o.output = &out;
  // Replaces std::exit, which would end the test program; Run then goes on and returns the error
  // as well.
  o.exit_process = [&](int code) { exit_code = code; };
  auto host = Host(std::move(o));
  EXPECT_FALSE(host->Run().has_value());
  EXPECT_EQ(exit_code, 1);
  EXPECT_EQ(out.str(),
            "failed to start Windows service: The service process could not connect to the service controller.\n");
}

TEST_F(ServiceHostTest, DispatcherRunsTheHandlerForTheService) {
  class OneStopDispatcher final : public ServiceDispatcher {
   public:
    Result<void> Run(std::string_view name, ServiceHandler& handler) override {
      RequestChannel requests(1);
      ChangeRequest stop;
      stop.cmd = Cmd::kStop;
      requests.Send(stop);
      // One stop produces four reports: StartPending, Running, StopPending and Stopped. They fit
      // into 8 slots, so no thread has to read them while Execute runs.
      StatusChannel changes(8);
      const std::vector<std::string> args = {"quorvcollector"};
      result = handler.Execute(args, requests, changes);
      return {};
    }
    // Preset to values that differ from a normal end in both fields, so a handler that was not
    // called cannot pass as success.
    ExitStatus result{true, 99};
  };
  auto dispatcher = std::make_shared<OneStopDispatcher>();
  WindowsServerOptions o = ServiceOptions();
  o.dispatcher = dispatcher;
  auto host = Host(std::move(o));
  EXPECT_TRUE(host->Run().has_value());
  EXPECT_EQ(dispatcher->result, (ExitStatus{false, 0}));
}

TEST_F(ServiceHostTest, ConsoleModeRunsTheServerInTheForeground) {
  WindowsServerOptions o = ServiceOptions();
  o.interactive = true;
  // Allowed here because Validate returns for interactive options before it looks at the channels.
  o.ready_ch = nullptr;
  o.event_log_opener = nullptr;
  o.event_logger = nullptr;
  // Room for one error lets the interrupt be queued before the server exists; with capacity 0 the
  // send on the next line would wait for a receiver that starts later on this same thread.
  auto console_stop = std::make_shared<os::ErrorChannel>(1);
  console_stop->Send(os::NewInterruptError("interrupt"));
  o.new_server = [&](const log::Logger& logger) -> Result<std::unique_ptr<Server>> {
    built_with = logger.core();
    return std::unique_ptr<Server>(std::make_unique<FakeServer>(logger, nullptr, console_stop, Result<void>{}));
  };
  auto host = Host(std::move(o));
  EXPECT_TRUE(host->Run().has_value());
  EXPECT_EQ(built_with, process.core);
  EXPECT_NE(host->server(), nullptr);
  EXPECT_TRUE(opener->opened.empty());

  WindowsServerOptions failing = ServiceOptions();
  failing.interactive = true;
  failing.new_server = [](const log::Logger&) -> Result<std::unique_ptr<Server>> {
    return Fail(errors::New("invalid configuration"));
  };
  auto host2 = Host(std::move(failing));
  auto r = host2->Run();
  ASSERT_FALSE(r.has_value());
  // The factory's message comes back without a prefix, unlike the option errors that New wraps.
  EXPECT_EQ(r.error().Message(), "invalid configuration");
}

TEST_F(ServiceHostTest, OptionsAreChecked) {
  WindowsServerOptions o = ServiceOptions();
  // ready_ch is still set, so validation gets past it and names stop_ch.
  o.stop_ch = nullptr;
  auto host = WindowsServer::New(std::move(o));
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().Message(), "invalid Windows server options: stop_ch is required in service mode");

  WindowsServerOptions console;
  // New stores the factory without calling it, so one that yields no server is enough here.
  console.new_server = [](const log::Logger&) -> Result<std::unique_ptr<Server>> { return nullptr; };
  EXPECT_TRUE(WindowsServer::New(std::move(console)).has_value());  // console mode needs no service parts

  // This host is never run, so it has no worker and its destructor has nothing to join.
  auto unused = Host(ServiceOptions());
  EXPECT_EQ(unused->Start().error().Message(), "Start() is not implemented for Windows");
}

}  // namespace
}  // namespace quorv::service
