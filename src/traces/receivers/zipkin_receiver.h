#pragma once

#include <memory>
#include <string>

#include "core/http/request.h"
#include "core/http/response.h"
#include "traces/receivers/config.h"
#include "traces/receivers/receiver.h"

// Zipkin v2 over HTTP: every path of the listener takes a list of spans, JSON or protobuf, maps it to one OTLP
// request and hands it to the consumer in one call. 202 when accepted.
namespace quorv::traces::receivers {

// Type "zipkin". Its default configuration listens on "0.0.0.0:9411" with the default HTTP server settings.
std::shared_ptr<const ReceiverFactory> NewZipkinFactory();

class ZipkinReceiver : public TracesReceiver {
 public:
  virtual std::string Address() const = 0;
};

// The handling of one request, without a server: for the receiver and its tests.
void ServeZipkin(TracesConsumer& consumer, bool parse_string_tags, uint64_t max_body, const http::Request& request,
                 http::Response& response);

}  // namespace quorv::traces::receivers
