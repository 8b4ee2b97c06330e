/*
 * Classifies a consumer's error for the sender: Permanent wraps it in a marker node, GRPCCodeOf
 * turns it into a gRPC code, and HTTPStatusOfCode maps that code to an HTTP status.
 */
#include "traces/receivers/consumer.h"

namespace quorv::traces::receivers {
namespace {

class PermanentNode : public errors::Node {
 public:
  explicit PermanentNode(Error cause) : cause_(std::move(cause)) {}
  // The cause's own text, so marking an error doesn't change its message.
  std::string Message() const override { return cause_.Message(); }
  Error Cause() const override { return cause_; }

 private:
  Error cause_;
};

}  // namespace

Error Permanent(Error err) {
  // Wrapping an empty error would turn success into a failure.
  if (!err) return err;
  return Error(std::make_shared<PermanentNode>(std::move(err)));
}

bool IsPermanent(const Error& err) { return errors::As<PermanentNode>(err) != nullptr; }

int GRPCCodeOf(const Error& err) {
  if (!err) return kCodeOK;
  // A carried status wins over the permanent mark.
  if (auto code = errors::StatusCode(err)) return *code;
  return IsPermanent(err) ? kCodeInvalidArgument : kCodeUnavailable;
}

// An unmarked error without a status gives 14, hence 503; a permanent one gives 3, hence 400.
int HTTPStatusOfCode(int grpc_code) {
  switch (grpc_code) {
    case kCodeOK: return 200;
    case 1:   // CANCELLED
    case 4:   // DEADLINE_EXCEEDED
    case 10:  // ABORTED
    case 11:  // OUT_OF_RANGE
    case 14:  // UNAVAILABLE
    case 15:  // DATA_LOSS
      return 503;
    case kCodeResourceExhausted: return 429;
    case kCodeInvalidArgument: return 400;
    case 16: return 401;  // UNAUTHENTICATED
    case 7: return 403;   // PERMISSION_DENIED
    case kCodeUnimplemented: return 404;
    default: return 500;
  }
}

}  // namespace quorv::traces::receivers
