#include "core/os/interrupt.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/os/thread_name.h"

namespace quorv::os {

namespace {

// Write end of the signal pipe, read by the handler. An int atomic is lock-free, so the handler may load it.
static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> signal_pipe_write{-1};

extern "C" void OnInterruptSignal(int signo) {
  const int saved_errno = errno;
  const int fd = signal_pipe_write.load(std::memory_order_acquire);
  if (fd >= 0) {
    const auto b = static_cast<unsigned char>(signo);
    // Non-blocking: should the pipe ever fill up, the signal is dropped, which is harmless once the first
    // one has been seen.
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved_errno;
}

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
  }
  return "signal " + std::to_string(signo);
}

// The signal subscription of the process. Signal dispositions are process-wide, so this is too: built on the
// first subscription and never torn down, because a signal may arrive at any time until the process ends.
class SignalHub {
 public:
  static Result<SignalHub*> Get() {
    static SignalHub* hub = nullptr;
    static Error init_error;
    static std::once_flag once;
    std::call_once(once, [] {
      // Kept even when Init fails part-way: its reader thread may already use it.
      auto* h = new SignalHub();
      init_error = h->Init();
      if (!init_error) hub = h;
    });
    if (!hub) return Fail(init_error);
    return hub;
  }

  void Subscribe(const std::shared_ptr<ErrorChannel>& ch, size_t n) {
    absl::MutexLock lock(&mu_);
    // Channels nobody holds any more need no delivery; the handler keeps absorbing signals regardless.
    std::erase_if(subscribers_, [](const Subscriber& s) { return s.ch.expired(); });
    subscribers_.push_back({ch, n, false});
  }

 private:
  struct Subscriber {
    std::weak_ptr<ErrorChannel> ch;
    size_t n;
    bool fired;
  };

  Error Init() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errors::Errorf("unable to create signal pipe: {}", std::strerror(errno));
    ::fcntl(fds[1], F_SETFL, ::fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    read_fd_ = fds[0];
    try {
      std::thread([this] {
        SetThreadName("interrupt-read");
        ReadLoop();
      }).detach();
    } catch (const std::system_error& e) {
      ::close(fds[0]);
      ::close(fds[1]);
      return errors::Errorf("unable to start signal reader: {}", e.what());
    }
    signal_pipe_write.store(fds[1], std::memory_order_release);
    struct sigaction sa {};
    sa.sa_handler = OnInterruptSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int signo : {SIGINT, SIGTERM}) {
      if (::sigaction(signo, &sa, nullptr) != 0) {
        return errors::Errorf("unable to subscribe to signal {}: {}", signo, std::strerror(errno));
      }
    }
    return {};
  }

  void ReadLoop() {
    for (;;) {
      unsigned char b;
      const ssize_t n = ::read(read_fd_, &b, 1);
      if (n == 1) {
        Deliver(b);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // the pipe cannot close while the process lives; nothing left to read from
      }
    }
  }

  void Deliver(int signo) {
    absl::MutexLock lock(&mu_);
    for (Subscriber& s : subscribers_) {
      if (s.fired) continue;  // later signals are absorbed
      s.fired = true;
      auto ch = s.ch.lock();
      if (!ch) continue;
      const Error err = NewInterruptError(SignalName(signo));
      // The channel has room for exactly n errors, so this never waits on a slow receiver.
      for (size_t i = 0; i < s.n; ++i) ch->TrySend(err);
    }
  }

  int read_fd_ = -1;
  absl::Mutex mu_;
  std::vector<Subscriber> subscribers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

Error NewInterruptError(std::string interrupt) {
  return Error(std::make_shared<const InterruptError>(std::move(interrupt)));
}

Result<std::shared_ptr<ErrorChannel>> NewInterruptChannel(size_t n) {
  auto hub = SignalHub::Get();
  if (!hub) return Fail(hub.error());
  auto ch = std::make_shared<ErrorChannel>(n);
  (*hub)->Subscribe(ch, n);
  return ch;
}

void WaitForInterrupt(const log::Logger& logger, const InterruptOptions& options) {
  std::shared_ptr<ErrorChannel> ch = options.interrupt_ch;
  if (ch) {
    logger.Debug("using registered interrupt handler");
  } else if (auto made = NewInterruptChannel(1)) {
    ch = std::move(*made);
    logger.Debug("registered new interrupt handler");
  } else {
    // Without the subscription the signals keep their default effect and end the process; waiting here still
    // keeps the server running until then.
    logger.Error("unable to register interrupt handler", {log::Err(made.error())});
    ch = std::make_shared<ErrorChannel>(0);
  }

  const std::optional<Error> got = ch->Receive();
  if (got && *got) {
    logger.Warn("interrupt", {log::Err(*got)});
  } else {
    logger.Warn("interrupt");
  }
  if (options.interrupted_ch) options.interrupted_ch->Close();
}

}  // namespace quorv::os
