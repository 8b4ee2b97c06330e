/*
 * Builds errors as chains of nodes, where a wrapper adds a message, a stack trace or a no-trace
 * mark around its cause. New captures a trace at once; Propagate and WithMessage add one only when
 * the chain has none and the error is not marked, so the first trace taken is kept. The queries
 * walk the chain through Cause, Unwrap or both. Status codes sit in a StatusNode and can be mapped
 * to HTTP statuses.
 */
#include "base/errors/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include "base/errors/symbolize.h"

namespace quorv {

std::string Error::Message() const { return node_ ? node_->Message() : std::string(); }

std::string Error::Verbose() const {
  if (!node_) return {};
  std::string out = node_->Message();
  // A wrapper's message already includes that of its cause, so the walk adds only traces,
  // outermost first.
  for (Error cur = *this; cur; cur = cur.node()->Cause()) {
    if (const auto* st = cur.node()->Stack()) {
      out += '\n';
      out += st->Format();
    }
  }
  return out;
}

namespace errors {
namespace {

// Keeps raw addresses from at most 64 frames and leaves the names to Format. A skip of 2 drops
// Capture and the function that called it, as long as neither is inlined, so the trace starts at
// that function's caller.
StackTrace Capture(int skip) {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  StackTrace st;
  for (int i = skip; i < n; ++i) st.frames.push_back(frames[i]);
  return st;
}

class NewNode final : public Node {
 public:
  NewNode(std::string message, std::optional<StackTrace> stack)
      : message_(std::move(message)), stack_(std::move(stack)) {}
  std::string Message() const override { return message_; }
  const StackTrace* Stack() const override { return stack_ ? &*stack_ : nullptr; }

 private:
  std::string message_;
  std::optional<StackTrace> stack_;
};

class StackNode final : public Node {
 public:
  StackNode(Error cause, StackTrace stack) : cause_(std::move(cause)), stack_(std::move(stack)) {}
  std::string Message() const override { return cause_.Message(); }
  Error Cause() const override { return cause_; }
  const StackTrace* Stack() const override { return &stack_; }

 private:
  Error cause_;
  StackTrace stack_;
};

class MessageNode final : public Node {
 public:
  MessageNode(Error cause, std::string message, std::optional<StackTrace> stack)
      : cause_(std::move(cause)), message_(std::move(message)), stack_(std::move(stack)) {}
  // Wrapping "eof" with "read" gives "read: eof".
  std::string Message() const override { return message_ + ": " + cause_.Message(); }
  Error Cause() const override { return cause_; }
  const StackTrace* Stack() const override { return stack_ ? &*stack_ : nullptr; }

 private:
  Error cause_;
  std::string message_;
  std::optional<StackTrace> stack_;
};

class NoTraceNode final : public Node {
 public:
  explicit NoTraceNode(Error cause) : cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  Error Cause() const override { return cause_; }

 private:
  Error cause_;
};

}  // namespace

std::string StackTrace::Format() const {
  std::string out;
  for (void* pc : frames) {
    std::string name = SymbolAt(pc);
    if (!name.empty()) {
      int status = 0;
      char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
      // On failure the raw symbol stays, and the result is null, which free accepts.
      if (status == 0 && demangled) name = demangled;
      std::free(demangled);
    } else {
      name = fmt::format("{}", pc);
    }
    out += name;
    out += '\n';
  }
  return out;
}

Error New(std::string message) { return Error(std::make_shared<NewNode>(std::move(message), Capture(2))); }

Error Plain(std::string message) { return Error(std::make_shared<NewNode>(std::move(message), std::nullopt)); }

Error Propagate(Error err) {
  if (!err || IsNoTrace(err) || ErrStackTrace(err)) return err;
  return Error(std::make_shared<StackNode>(std::move(err), Capture(2)));
}

Error WithMessage(Error err, std::string message) {
  if (!err) return err;
  std::optional<StackTrace> stack;
  // Has to be decided before err is moved into the new node.
  if (!ErrStackTrace(err) && !IsNoTrace(err)) stack = Capture(2);
  return Error(std::make_shared<MessageNode>(std::move(err), std::move(message), std::move(stack)));
}

Error NoTrace(Error err) {
  if (!err) return err;
  return Error(std::make_shared<NoTraceNode>(std::move(err)));
}

// Looks at the outermost node only, not down the chain.
bool IsNoTrace(const Error& err) { return err && dynamic_cast<const NoTraceNode*>(err.node()) != nullptr; }

// The pointer leads into a node of the chain, so it lasts only while err or another owner keeps
// that chain alive.
const StackTrace* ErrStackTrace(const Error& err) {
  for (Error cur = err; cur; cur = cur.node()->Cause()) {
    if (const auto* st = cur.node()->Stack()) return st;
  }
  return nullptr;
}

Error DirectCause(const Error& err) {
  if (!err) return {};
  if (Error c = err.node()->Cause()) return c;
  return err.node()->Unwrap();
}

Error RootCause(const Error& err) {
  Error cur = err;
  while (true) {
    Error next = DirectCause(cur);
    if (!next) return cur;
    cur = next;
  }
}

// Follows Unwrap, not Cause. A null err matches nothing, not even a null target.
bool Is(const Error& err, const Error& target) {
  for (Error cur = err; cur; cur = cur.node()->Unwrap()) {
    if (cur == target) return true;
  }
  return false;
}

Error WithStatusCode(int grpc_code, std::string message) {
  return Error(std::make_shared<StatusNode>(grpc_code, std::move(message)));
}

std::optional<int> StatusCode(const Error& err) {
  if (const auto* s = As<StatusNode>(err)) return s->code();
  return std::nullopt;
}

// Several gRPC codes share a status (3, 9 and 11 all give 400), so the mapping cannot be turned
// back. 499 for a cancelled call is a convention, not a registered HTTP status. Numbers outside 0
// to 16 give 500, as 2 does.
int HTTPStatusFromStatusCode(int code) {
  switch (code) {
    case 0: return 200;
    case 1: return 499;
    case 2:
    case 13:
    case 15: return 500;
    case 3:
    case 9:
    case 11: return 400;
    case 4: return 504;
    case 5: return 404;
    case 6:
    case 10: return 409;
    case 7: return 403;
    case 8: return 429;
    case 12: return 501;
    case 14: return 503;
    case 16: return 401;
    default: return 500;
  }
}

}  // namespace errors
}  // namespace quorv
