/*
 * Runs a command to its end with both output streams captured, then saves its standard output in a
 * new temporary file and returns the path with a callback that unlinks it. Run does the process
 * work and reports failure through run_error, which is looked at before any file is created. From
 * then on the file belongs to the caller, who removes it by calling cleanup.
 */
#include "core/kube/kubeconfig_export.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

// Handed to the child unchanged, so kubectl resolves its configuration from the same HOME and
// KUBECONFIG as this process.
extern char** environ;

namespace quorv::kube {
namespace {

struct RunResult {
  std::string out;
  std::string err;
  // Empty when the child ran and exited with status 0; out and err may hold text in either case.
  Error run_error;
};

RunResult Run(const std::string& command, const std::vector<std::string>& args) {
  RunResult r;
  int out_pipe[2], err_pipe[2];
  // With O_CLOEXEC the child loses the original pipe ends at exec and keeps just the copies that
  // dup2 makes as its descriptors 1 and 2.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    r.run_error = errors::Errorf("pipe: {}", std::strerror(errno));
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, command.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must give up its write ends, or the reads below would never reach end of file and
  // the loop would not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawnp returns the error number itself, so rc is formatted here and not errno.
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    r.run_error = errors::Errorf("exec: \"{}\": {}", command, std::strerror(rc));
    return r;
  }
  // Both pipes are drained together. Reading one to its end first could hang: the child would
  // block on the other once that pipe is full.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also leads to a read, because bytes may still be buffered; the read that returns
      // 0 marks the real end.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream drops out while the other goes on.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    r.run_error = errors::Errorf("exit status {}", WEXITSTATUS(status));
  } else if (WIFSIGNALED(status)) {
    r.run_error = errors::Errorf("signal: {}", strsignal(WTERMSIG(status)));
  }
  return r;
}

}  // namespace

Result<ExportedKubeConfig> ExportKubeConfigFile(const std::string& command) {
  // --raw: without it kubectl prints placeholders in place of certificates and tokens, which no reader of the file
  // can use; --flatten: the files the kubeconfig names are put in, since their relative paths do not hold in the
  // temporary directory.
  RunResult run = Run(command, {"config", "view", "--raw", "--flatten"});
  if (run.run_error) return Fail(errors::New(run.err + ": " + run.run_error.Message()));
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  // mkstemp overwrites the six X characters in place, so templ holds the real file name
  // afterwards.
  std::string templ = (dir / "kube_config.yamlXXXXXX").string();
  int fd = mkstemp(templ.data());
  if (fd < 0) return Fail(errors::Errorf("open {}: {}", templ, std::strerror(errno)));
  // Credentials may be in it: only the owner reads it (mkstemp's mode).
  size_t off = 0;
  // One write may take fewer bytes than asked: if 4096 of 10000 are accepted, the next call starts
  // at offset 4096 with 5904 left.
  while (off < run.out.size()) {
    ssize_t n = write(fd, run.out.data() + off, run.out.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = errors::Errorf("write {}: {}", templ, std::strerror(errno));
      close(fd);
      unlink(templ.c_str());
      return Fail(err);
    }
    off += static_cast<size_t>(n);
  }
  if (close(fd) != 0) return Fail(errors::Errorf("close {}: {}", templ, std::strerror(errno)));
  std::string path = templ;
  // The callback owns a copy of the path, so it works after this function has returned.
  return ExportedKubeConfig{path, [path] { unlink(path.c_str()); }};
}

}  // namespace quorv::kube
