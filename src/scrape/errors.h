#pragma once

#include <string>

#include "base/errors/error.h"

// The error values of the scrape engine that callers recognise by identity or by type.
namespace quorv::scrape {

// A scrape answered with a status other than 200.
class HTTPStatusErr final : public errors::Node {
 public:
  explicit HTTPStatusErr(int status_code) : StatusCode(status_code) {}
  std::string Message() const override;

  int StatusCode;
};

Error NewHTTPStatusErr(int status_code);

// A failed request of the HTTP client: the method, the URL and what went wrong underneath.
class URLError final : public errors::Node {
 public:
  URLError(std::string op, std::string url, Error err)
      : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  // Get "http://host/metrics": cause
  std::string Message() const override;
  Error Unwrap() const override { return err_; }
  bool Timeout() const;

 private:
  std::string op_;
  std::string url_;
  Error err_;
};

// A failure of the network below HTTP (refused, reset, unreachable, name lookup, TLS), as the transport reports it.
class NetworkError final : public errors::Node {
 public:
  NetworkError(std::string message, bool timeout) : message_(std::move(message)), timeout_(timeout) {}
  std::string Message() const override { return message_; }
  bool Timeout() const { return timeout_; }
  bool Temporary() const { return timeout_; }

 private:
  std::string message_;
  bool timeout_;
};

// The end of a scrape's time ("context deadline exceeded") and the cancellation of its pool ("context canceled").
const Error& ErrDeadlineExceeded();
const Error& ErrCanceled();

// Refusals of the limit wrappers, each one value with a stack trace so that Propagate passes it unchanged.
const Error& ErrSampleLimit();  // "sample limit exceeded"
const Error& ErrOutOfBounds();  // "out of bounds"
const Error& ErrBucketLimit();  // "histogram bucket limit exceeded"

// A series left without a metric name by relabelling: "missing metric name (__name__ label)".
const Error& ErrNameLabelMandatory();

}  // namespace quorv::scrape
