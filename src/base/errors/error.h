#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorv {

namespace errors {
class Node;
}

// An error value: absent (no error) or a chain of nodes. Copying shares the chain.
// Texts follow the "context: cause" convention; at most one stack trace is attached per chain.
// Dropping one unread is a mistake the compiler reports; a call whose error is of no use says so with (void).
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const errors::Node> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  bool operator==(const Error& other) const { return node_ == other.node_; }

  // The error's text; empty for the absent error.
  std::string Message() const;
  // The detailed form: the text with every stack trace along the chain.
  std::string Verbose() const;

  const errors::Node* node() const { return node_.get(); }

 private:
  std::shared_ptr<const errors::Node> node_;
};

// A value or the error that prevented it. A class rather than an alias of std::expected, which libstdc++ does not
// mark [[nodiscard]]: an unread result is reported by the compiler. It converts to and from std::expected freely.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;

  Result() = default;
  // Implicit: the monadic operations of the base return a plain expected.
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace errors {

// Program counters of the code that created an error.
struct StackTrace {
  std::vector<void*> frames;
  std::string Format() const;
};

// One link of an error chain.
class Node {
 public:
  virtual ~Node() = default;
  virtual std::string Message() const = 0;
  // The library's own one-step unwrapping ("cause").
  virtual Error Cause() const { return {}; }
  // The standard unwrapping; identity and type tests walk this.
  virtual Error Unwrap() const { return Cause(); }
  virtual const StackTrace* Stack() const { return nullptr; }
};

// A new error with the caller's stack trace.
Error New(std::string message);

template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return New(fmt::format(format, std::forward<Args>(args)...));
}

// A new error without a stack trace (sentinels, and errors made on hot paths).
Error Plain(std::string message);

// Passes an error up, adding a stack trace unless the chain has one or it is marked NoTrace.
Error Propagate(Error err);

// Adds context: the text becomes "message: cause".
Error WithMessage(Error err, std::string message);

template <class... Args>
Error WithMessagef(Error err, fmt::format_string<Args...> format, Args&&... args) {
  return WithMessage(std::move(err), fmt::format(format, std::forward<Args>(args)...));
}

// Marks an error that must never gain a stack trace.
Error NoTrace(Error err);
bool IsNoTrace(const Error& err);

// The first stack trace along the cause chain, or nullptr.
const StackTrace* ErrStackTrace(const Error& err);

// One step down: the cause, else the standard unwrapping.
Error DirectCause(const Error& err);

// The innermost error of the cause chain (the error itself when it has no cause).
Error RootCause(const Error& err);

// True when err or any error along its unwrapping chain is target.
bool Is(const Error& err, const Error& target);

// The first node of type T along the unwrapping chain, or nullptr.
template <class T>
const T* As(const Error& err) {
  Error cur = err;
  while (cur) {
    if (auto* t = dynamic_cast<const T*>(cur.node())) return t;
    cur = cur.node()->Unwrap();
  }
  return nullptr;
}

// An error that carries a gRPC status code.
class StatusNode : public Node {
 public:
  StatusNode(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

Error WithStatusCode(int grpc_code, std::string message);
// The gRPC status code carried along the unwrapping chain, if any.
std::optional<int> StatusCode(const Error& err);
// The HTTP status equivalent to a gRPC status code.
int HTTPStatusFromStatusCode(int grpc_code);

}  // namespace errors
}  // namespace quorv

template <>
struct fmt::formatter<quorv::Error> : fmt::formatter<std::string_view> {
  auto format(const quorv::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
