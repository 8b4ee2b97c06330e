#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "traces/receivers/config.h"
#include "traces/receivers/receiver.h"

// The Jaeger agent's UDP port: thrift-compact emitBatch datagrams, each decoded, mapped to OTLP and handed to
// the consumer in one call. A reader takes datagrams off the socket into a bounded queue that a fixed number of
// workers drain; a datagram that finds the queue full is dropped. UDP has no answer, so a datagram that fails to
// decode or that the consumer refuses is counted and logged at debug level.
namespace quorv::traces::receivers {

// Type "jaeger". Its default configuration has no protocol: the builder adds the thrift-compact one.
std::shared_ptr<const ReceiverFactory> NewJaegerFactory();

class JaegerReceiver : public TracesReceiver {
 public:
  struct Stats {
    uint64_t received = 0;
    uint64_t queue_full = 0;     // dropped on arrival
    uint64_t bad_datagrams = 0;  // failed to decode
    uint64_t refused = 0;        // the consumer's error
  };
  // The bound address ("127.0.0.1:6831"), once started.
  virtual std::string Address() const = 0;
  virtual Stats stats() const = 0;
};

}  // namespace quorv::traces::receivers
