#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/log/logger.h"
#include "traces/receivers/consumer.h"

// The small receiver layer the trace pipeline starts: a factory per receiver type makes its default configuration
// and, from a configuration and a consumer, a receiver that is started once and shut down once.
namespace quorv::traces::receivers {

// "otlp/traces": the receiver's type and the name of its instance.
struct ComponentID {
  std::string type;
  std::string name;

  std::string String() const { return name.empty() ? type : type + "/" + name; }
};

struct BuildInfo {
  std::string command;
  std::string description;
  std::string version;
};

struct ReceiverSettings {
  ComponentID id;
  log::Logger logger;  // serving failures and dropped input
  BuildInfo build_info;
};

// What a running receiver reports to: a failure that ended serving after a successful start.
class Host {
 public:
  virtual ~Host() = default;
  virtual void ReportFatalError(const Error& err) = 0;
};

class TracesReceiver {
 public:
  virtual ~TracesReceiver() = default;
  // Binds the receiver's listeners and starts serving; a failure to bind (a port taken) is returned, and nothing
  // keeps running then. host may be null; it must outlive the receiver otherwise.
  virtual Error Start(Host* host) = 0;
  // Stops taking requests, waits for those in flight and releases the listeners. Safe to call before Start, and
  // more than once.
  virtual Error Shutdown() = 0;
};

// A receiver's configuration, printed with its field names in the pipeline's start-up log.
struct ReceiverConfig {
  virtual ~ReceiverConfig() = default;
  virtual std::string String() const = 0;
};

class ReceiverFactory {
 public:
  virtual ~ReceiverFactory() = default;
  virtual std::string_view Type() const = 0;
  virtual std::unique_ptr<ReceiverConfig> CreateDefaultConfig() const = 0;
  // Fails on a configuration of another receiver type or with invalid settings; nothing listens before Start.
  virtual Result<std::unique_ptr<TracesReceiver>> CreateTracesReceiver(
      const ReceiverSettings& settings, const ReceiverConfig& config,
      std::shared_ptr<TracesConsumer> consumer) const = 0;
};

}  // namespace quorv::traces::receivers
