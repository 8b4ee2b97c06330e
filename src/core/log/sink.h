#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"

// Destinations of encoded entries.
namespace quorv::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes data as one unit: writes from concurrent callers never interleave.
  virtual Result<void> Write(std::string_view data) = 0;
  virtual Result<void> Sync() = 0;
};

// The process's standard output and error streams. Each is one shared sink, so every logger writing to the same
// stream takes the same lock. A closed reading end of a pipe is an error, never a SIGPIPE.
std::shared_ptr<Sink> StdoutSink();
std::shared_ptr<Sink> StderrSink();

// A file opened for appending, created with permissions 0666 (less the umask) when missing.
Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path);

// Opens each path: "stdout", "stderr", a file path, or a file:// URL of a local path. Several paths give one
// sink that writes to all of them; a failing one does not keep the others from getting the data.
Result<std::shared_ptr<Sink>> OpenSinks(const std::vector<std::string>& paths);

// Writes to every sink in turn; the result is the first failure.
class MultiSink final : public Sink {
 public:
  explicit MultiSink(std::vector<std::shared_ptr<Sink>> sinks) : sinks_(std::move(sinks)) {}
  Result<void> Write(std::string_view data) override;
  Result<void> Sync() override;

 private:
  std::vector<std::shared_ptr<Sink>> sinks_;
};

// Keeps what is written, for tests and diagnostics.
class MemorySink final : public Sink {
 public:
  Result<void> Write(std::string_view data) override;
  Result<void> Sync() override { return {}; }
  std::string Contents() const;
  // The text split after each line feed (the last line without one is kept too).
  std::vector<std::string> Lines() const;
  void Clear();
  // While set, writes fail (and keep nothing).
  void SetFailing(bool failing);

 private:
  mutable absl::Mutex mu_;
  std::string data_ ABSL_GUARDED_BY(mu_);
  bool failing_ ABSL_GUARDED_BY(mu_) = false;
};

// Drops everything.
class DiscardSink final : public Sink {
 public:
  Result<void> Write(std::string_view) override { return {}; }
  Result<void> Sync() override { return {}; }
};

}  // namespace quorv::log
