#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/errors/error.h"
#include "core/log/logger.h"

// The pieces of the debug bundle: spooled temporary files and the gzip-compressed tar archive made of them.
namespace quorv::endpoints::debug {

// A file in the system's temporary directory, created on first use under its name pattern with the last "*"
// replaced by a random number (appended when there is none).
class TempFile {
 public:
  explicit TempFile(std::string pattern) : pattern_(std::move(pattern)) {}
  ~TempFile() { Finalize(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  // Creates the file unless it exists.
  Error MaybeInit();
  // Creates the file unless it exists, runs write on it, then flushes it to disk; the first failure.
  Error Writer(const std::function<Error(int fd)>& write);
  // Closes and deletes the file; a file that cannot be closed stays.
  void Finalize();

  const std::string& pattern() const { return pattern_; }
  // The full path; empty until created.
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

 private:
  std::string pattern_;
  std::string path_;
  int fd_ = -1;
};

// Writes all of data to fd.
Error WriteAll(int fd, std::string_view data);

// The pattern with its last "*" (or its end) replaced by number.
std::string FillPattern(std::string_view pattern, uint64_t number);

// Writes the files, in order, as one gzip-compressed tar stream into fd: one regular-file entry per file under its
// base name, with its size, permission bits and modification time. A file that cannot be added is logged
// ("failed to add temp file to tar archive") and named in the error.
Error WriteArchive(int fd, const std::vector<const TempFile*>& files, const log::Logger& logger);

}  // namespace quorv::endpoints::debug
