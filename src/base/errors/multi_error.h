#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <vector>

#include "base/errors/error.h"

namespace quorv::errors {

// Collects several errors into one. A plain value owned by one task.
class MultiError {
 public:
  // Adds err (ignored when absent); it becomes the newest error.
  MultiError Add(Error err) const;
  bool Empty() const { return !err_; }
  int NumErrors() const { return err_ ? static_cast<int>(older_.size()) + 1 : 0; }
  Error LastError() const { return err_; }
  // Newest first, then the older ones in the order added.
  std::vector<Error> Errors() const;
  bool Contains(const Error& target) const;
  // Older errors in order, one per line, then the newest.
  std::string Message() const;
  // Absent when empty, else this collection as one error, with a stack trace.
  Error FinalError() const;

 private:
  Error err_;
  std::vector<Error> older_;
};

// A MultiError behind a mutex, for use from several tasks.
class SyncMultiError {
 public:
  void Add(Error err);
  Error FinalError();

 private:
  absl::Mutex mu_;
  MultiError multi_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::errors
