#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/http/headers.h"

namespace quorv::http {

struct Request;

// Produces a large body piece by piece. Each call fills chunk (given empty) and returns true while more may
// follow, false after the last piece; an error aborts the connection, since the status is already sent.
using BodyStream = std::function<Result<bool>(std::string& chunk)>;

// The answer a handler builds. Nothing is sent until the handler returns; then the server writes the status, the
// headers (with "Content-Length" for a buffered body) and the body.
class Response {
 public:
  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  Headers& headers() { return headers_; }
  const Headers& headers() const { return headers_; }
  std::string& body() { return body_; }
  const std::string& body() const { return body_; }
  void Write(std::string_view data) { body_.append(data); }

  // Sends the body from stream instead of body(): chunked, or raw when the handler sets "Content-Length".
  void SetBodyStream(BodyStream stream) { stream_ = std::move(stream); }
  const BodyStream& body_stream() const { return stream_; }

  // Back to a fresh 200 with no headers or body.
  void Reset();

 private:
  int status_ = 200;
  Headers headers_;
  std::string body_;
  BodyStream stream_;
};

// A plain-text error answer: the message and a line feed, "Content-Type" "text/plain; charset=utf-8" and
// "X-Content-Type-Options" "nosniff".
void PlainTextError(Response& response, std::string_view message, int status);
// "404 page not found".
void NotFound(Response& response);
// Redirects to location (a path, optionally with a query) with the given 3xx status.
void Redirect(const Request& request, Response& response, std::string_view location, int status);
// The reason phrase of a status code ("Not Found"), or the empty text for an unknown code.
std::string_view StatusText(int status);

}  // namespace quorv::http
