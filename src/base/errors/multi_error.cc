/*
 * Collects errors as a value, with the newest held apart from the older ones, and turns the
 * collection into one error. Add works on a copy and returns it; the synchronised variant replaces
 * its value under the mutex. FinalError puts a copy into a node, so later additions do not change
 * an error already handed out.
 */
#include "base/errors/multi_error.h"

namespace quorv::errors {
namespace {

// Cause and Unwrap keep their defaults, so a walk along the chain ends at this node; Contains is
// what searches the collected errors.
class MultiNode final : public Node {
 public:
  explicit MultiNode(MultiError m) : m_(std::move(m)) {}
  std::string Message() const override { return m_.Message(); }

 private:
  MultiError m_;
};

}  // namespace

MultiError MultiError::Add(Error err) const {
  if (!err) return *this;
  MultiError out = *this;
  // The former newest joins the end of the older ones: after A, B, C, err_ is C and older_ is {A,
  // B}.
  if (out.err_) out.older_.push_back(out.err_);
  out.err_ = std::move(err);
  return out;
}

std::vector<Error> MultiError::Errors() const {
  if (!err_) return {};
  std::vector<Error> out;
  out.reserve(older_.size() + 1);
  out.push_back(err_);
  out.insert(out.end(), older_.begin(), older_.end());
  return out;
}

bool MultiError::Contains(const Error& target) const {
  if (Is(err_, target)) return true;
  for (const auto& e : older_) {
    if (Is(e, target)) return true;
  }
  return false;
}

std::string MultiError::Message() const {
  if (!err_) return {};
  std::string out;
  for (const auto& e : older_) {
    out += e.Message();
    out += '\n';
  }
  out += err_.Message();
  return out;
}

Error MultiError::FinalError() const {
  if (!err_) return {};
  return Propagate(Error(std::make_shared<MultiNode>(*this)));
}

void SyncMultiError::Add(Error err) {
  absl::MutexLock lock(&mu_);
  multi_ = multi_.Add(std::move(err));
}

Error SyncMultiError::FinalError() {
  MultiError copy;
  {
    absl::MutexLock lock(&mu_);
    // Only the copy is made under the lock; building the node and its stack trace happens after it
    // is released.
    copy = multi_;
  }
  return copy.FinalError();
}

}  // namespace quorv::errors
