/*
 * Builds the messages of the scrape errors and holds the shared error values that callers compare
 * by identity. Each of those values is a function-local static, created on first use, so
 * errors::Is can find the same one beneath a wrapper such as URLError.
 */
#include "scrape/errors.h"

#include <fmt/format.h>

namespace quorv::scrape {

std::string HTTPStatusErr::Message() const { return fmt::format("server returned HTTP status {}", StatusCode); }

Error NewHTTPStatusErr(int status_code) { return Error(std::make_shared<HTTPStatusErr>(status_code)); }

std::string URLError::Message() const {
  std::string op = op_;
  // Both "GET" and "get" become "Get"; the unsigned char casts matter because toupper and tolower
  // are undefined for negative char values.
  if (!op.empty()) op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return fmt::format("{} \"{}\": {}", op, url_, err_.Message());
}

bool URLError::Timeout() const {
  // A deadline found in the cause settles it; otherwise a NetworkError there decides by its own
  // flag, and a cause with neither is no timeout.
  if (errors::Is(err_, ErrDeadlineExceeded())) return true;
  const auto* net = errors::As<NetworkError>(err_);
  return net != nullptr && net->Timeout();
}

const Error& ErrDeadlineExceeded() {
  static const Error err = errors::Plain("context deadline exceeded");
  return err;
}

const Error& ErrCanceled() {
  static const Error err = errors::Plain("context canceled");
  return err;
}

const Error& ErrSampleLimit() {
  static const Error err = errors::New("sample limit exceeded");
  return err;
}

const Error& ErrOutOfBounds() {
  static const Error err = errors::New("out of bounds");
  return err;
}

const Error& ErrBucketLimit() {
  static const Error err = errors::New("histogram bucket limit exceeded");
  return err;
}

const Error& ErrNameLabelMandatory() {
  static const Error err = errors::New(fmt::format("missing metric name ({} label)", "__name__"));
  return err;
}

}  // namespace quorv::scrape
