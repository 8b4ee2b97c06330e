#pragma once

#include <string>
#include <string_view>

#include "base/errors/error.h"

// Failures the API server reports: a Status object (or, from proxies and the kubelet, plain text) with an HTTP
// code and a machine-readable reason.
namespace quorv::kube {

class APIStatusNode : public errors::Node {
 public:
  APIStatusNode(int code, std::string reason, std::string message)
      : code_(code), reason_(std::move(reason)), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int code() const { return code_; }
  const std::string& reason() const { return reason_; }

 private:
  int code_;
  std::string reason_;
  std::string message_;
};

// The error of a non-2xx answer: the Status body's message (its code and reason kept), else the body's text, else
// a text naming the status code.
Error StatusError(long http_status, std::string_view body);
// The error of a Status object that came inside a watch stream (an ERROR event); nothing when it is no Status.
Error StatusErrorFromObject(std::string_view object_json);

// The status code and reason carried along the chain; 0 and "" when none.
int StatusCodeOf(const Error& err);
std::string StatusReasonOf(const Error& err);
// A compacted resource version or an expired continue token (410, reason Expired or Gone).
bool IsExpired(const Error& err);
bool IsNotFound(const Error& err);
// 504 with the cause ResourceVersionTooLarge ("Too large resource version").
bool IsTooLargeResourceVersion(const Error& err);

}  // namespace quorv::kube
