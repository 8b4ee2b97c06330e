#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/os/channel.h"

// The service control manager's protocol, as a service handler sees it: the manager sends change requests,
// the handler reports its status, and returns an exit code when the service ends.
namespace quorv::service {

enum class State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Control codes; the manager may send others (user-defined codes among them), so any number may occur.
enum class Cmd : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
  kParamChange = 6,
  kNetBindAdd = 7,
  kNetBindRemove = 8,
  kNetBindEnable = 9,
  kNetBindDisable = 10,
  kDeviceEvent = 11,
  kHardwareProfileChange = 12,
  kPowerEvent = 13,
  kSessionChange = 14,
  kPreShutdown = 15,
};

// Controls a service accepts, as a bit set.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseAndContinue = 2;
inline constexpr uint32_t kAcceptShutdown = 4;

struct Status {
  State state = State::kStopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t process_id = 0;
  uint32_t win32_exit_code = 0;
  uint32_t service_specific_exit_code = 0;

  bool operator==(const Status&) const = default;
};

struct ChangeRequest {
  Cmd cmd = Cmd::kInterrogate;
  uint32_t event_type = 0;
  uintptr_t event_data = 0;
  Status current_status;  // the status the manager last saw
};

// What a handler returns when its service ends.
struct ExitStatus {
  bool service_specific = false;
  uint32_t exit_code = 0;

  bool operator==(const ExitStatus&) const = default;
};

// System error codes a service reports as its exit code.
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;  // ERROR_INVALID_SERVICE_CONTROL
inline constexpr uint32_t kErrorInvalidServiceName = 1213;     // ERROR_INVALID_SERVICENAME
inline constexpr uint32_t kErrorEventLogCantStart = 1501;      // ERROR_EVENTLOG_CANT_START

using RequestChannel = os::Channel<ChangeRequest>;
using StatusChannel = os::Channel<Status>;

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Runs the service. args: the service arguments, the first being the service name. Reads change requests
  // from requests and reports every status change on changes; returns when the service has ended.
  virtual ExitStatus Execute(std::span<const std::string> args, RequestChannel& requests, StatusChannel& changes) = 0;
};

// Connects the process to the service control manager and runs handler for the service name (empty: the one
// service of this process). Returns once the service has ended, or at once with the error when the process
// cannot connect (for example because the manager did not start it).
class ServiceDispatcher {
 public:
  virtual ~ServiceDispatcher() = default;
  virtual Result<void> Run(std::string_view name, ServiceHandler& handler) = 0;
};

// The dispatcher of this platform. Where there is no service control manager it fails at once, as the manager's
// own dispatcher does for a process it did not start.
std::shared_ptr<ServiceDispatcher> PlatformServiceDispatcher();

}  // namespace quorv::service
