/*
 * Opens the places log text goes to and writes each record whole. OpenSinks turns words, paths and
 * file URLs into sinks, sharing one per process for standard output and one for standard error,
 * and joins them in a MultiSink unless there is exactly one. FdSink and MemorySink hold their
 * mutex for a whole Write, and a failed write comes back as a Result.
 */
#include "core/log/sink.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace quorv::log {
namespace {

Error SysError(std::string_view op, std::string_view name, int err) {
  return errors::Plain(fmt::format("{} {}: {}", op, name, std::strerror(err)));
}

// Writes to a file descriptor under a lock.
class FdSink final : public Sink {
 public:
  // An owned descriptor is synced on request and closed by the destructor; the standard streams
  // are neither. Pipe or file is settled here once, and a failed fstat counts as not a pipe.
  FdSink(int fd, std::string name, bool owned) : fd_(fd), name_(std::move(name)), owned_(owned) {
    struct stat st {};
    pipe_ = ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  }
  ~FdSink() override {
    if (owned_) ::close(fd_);
  }

  Result<void> Write(std::string_view data) override {
    absl::MutexLock lock(&mu_);
    // Later writes fail at once with the same message as the first, without a system call.
    if (broken_) return Fail(SysError("write", name_, EPIPE));
    int err = pipe_ ? WriteToPipe(data) : WriteAll(data);
    if (err == 0) return {};
    if (err == EPIPE) broken_ = true;  // the reader is gone for good
    return Fail(SysError("write", name_, err));
  }

  Result<void> Sync() override {
    absl::MutexLock lock(&mu_);
    // Terminals and pipes cannot be synced; only files are worth the call.
    if (pipe_ || !owned_) return {};
    if (::fsync(fd_) != 0) return Fail(SysError("sync", name_, errno));
    return {};
  }

 private:
  // Writes hold the lock so that concurrent records never interleave.
  int WriteAll(std::string_view data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        // Interrupted before anything was written, so the same bytes are tried again.
        if (errno == EINTR) continue;
        return errno;
      }
      // write may take only part of the data; the loop sends the rest.
      data.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
  }

  // A write to a pipe whose reader has gone raises SIGPIPE, which ends the process by default. Block it for
  // this thread during the write and take back the one the write raised, so the process and its signal
  // disposition stay untouched.
  int WriteToPipe(std::string_view data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    sigset_t pipe_set, old_set, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE already pending was not raised by this write and must stay for whoever expects it.
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    int err = WriteAll(data);
    if (err == EPIPE && !was_pending) {
      // A zero timeout polls instead of waiting. The signal has to be taken before the old mask
      // returns, or it would be delivered then.
      struct timespec zero {};
      while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    return err;
  }

  absl::Mutex mu_;
  int fd_;
  std::string name_;
  bool owned_;
  bool pipe_ = false;
  bool broken_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace

std::shared_ptr<Sink> StdoutSink() {
  static const auto sink = std::make_shared<FdSink>(STDOUT_FILENO, "/dev/stdout", false);
  return sink;
}

std::shared_ptr<Sink> StderrSink() {
  static const auto sink = std::make_shared<FdSink>(STDERR_FILENO, "/dev/stderr", false);
  return sink;
}

Result<std::shared_ptr<Sink>> OpenFileSink(const std::string& path) {
  // O_APPEND puts each write at the current end, even when the file is open twice. The umask
  // narrows 0666.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return std::make_shared<FdSink>(fd, path, true);
}

Result<std::shared_ptr<Sink>> OpenSinks(const std::vector<std::string>& paths) {
  std::vector<std::shared_ptr<Sink>> sinks;
  for (const auto& p : paths) {
    if (p == "stdout") {
      sinks.push_back(StdoutSink());
      continue;
    }
    if (p == "stderr") {
      sinks.push_back(StderrSink());
      continue;
    }
    std::string path = p;
    if (path.starts_with("file://")) {
      path = path.substr(7);
      // Drops the nine letters of the host but keeps the slash: localhost/var/x.log becomes
      // /var/x.log.
      if (path.starts_with("localhost/")) path = path.substr(9);
      if (!path.starts_with("/")) {
        return Fail(errors::Plain(fmt::format("file URLs must be absolute and local: {}", p)));
      }
    }
    auto sink = OpenFileSink(path);
    // Leaving early releases the sinks gathered so far, which closes the files they own.
    if (!sink) return Fail(sink.error());
    sinks.push_back(std::move(*sink));
  }
  // An empty list also ends in a MultiSink, whose writes succeed and go nowhere.
  if (sinks.size() == 1) return sinks.front();
  return std::make_shared<MultiSink>(std::move(sinks));
}

Result<void> MultiSink::Write(std::string_view data) {
  Result<void> first;
  for (const auto& s : sinks_) {
    auto r = s->Write(data);
    // Goes on after a failure so that the other sinks still get the record; the first error is the
    // one reported.
    if (!r && first) first = std::move(r);
  }
  return first;
}

Result<void> MultiSink::Sync() {
  Result<void> first;
  for (const auto& s : sinks_) {
    auto r = s->Sync();
    if (!r && first) first = std::move(r);
  }
  return first;
}

Result<void> MemorySink::Write(std::string_view data) {
  absl::MutexLock lock(&mu_);
  if (failing_) return Fail(errors::Plain("write memory: sink is failing"));
  data_ += data;
  return {};
}

std::string MemorySink::Contents() const {
  absl::MutexLock lock(&mu_);
  return data_;
}

std::vector<std::string> MemorySink::Lines() const {
  absl::MutexLock lock(&mu_);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < data_.size()) {
    size_t nl = data_.find('\n', start);
    // Text after the last newline counts as a line: "a\nb" gives a and b, "a\n" only a.
    if (nl == std::string::npos) {
      lines.push_back(data_.substr(start));
      break;
    }
    lines.push_back(data_.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

void MemorySink::Clear() {
  absl::MutexLock lock(&mu_);
  data_.clear();
}

void MemorySink::SetFailing(bool failing) {
  absl::MutexLock lock(&mu_);
  failing_ = failing;
}

}  // namespace quorv::log
