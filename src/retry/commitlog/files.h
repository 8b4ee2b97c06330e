#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/error.h"
#include "retry/commitlog/options.h"
#include "retry/commitlog/types.h"

// Names, lists and picks commit-log files in the directory "commitlogs" under the path prefix.
namespace quorv::retry::commitlog {

inline constexpr std::string_view kCommitLogsDirName = "commitlogs";

// A file that could not be read, with the reason.
struct ErrorWithPath {
  std::string Path;
  Error Err;
};

// Marks a failure of the file system itself (a file that cannot be opened or closed), as against a damaged file.
Error FsError(Error err);
bool IsFsError(const Error& err);

// Joins with forward slashes and cleans the result (repeated slashes, "." and ".." elements), on every platform.
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view p);

// The directory "commitlogs" under the prefix.
std::string CommitLogsDir(std::string_view prefix);
// prefix/commitlogs/commitlog-0-<index>.db
std::string CommitLogFilePath(std::string_view prefix, int64_t index);

// The two number components of a name such as commitlog-0-12.db: (0, 12). "unexpected filename: <name>" else.
Result<std::pair<int64_t, int64_t>> TimeAndIndexFromFileName(std::string_view path);

// The index stored in the first record of a file.
Result<int64_t> ReadLogInfo(const std::string& path, const Options& opts);

struct FilesResult {
  CommitLogFiles Files;  // sorted by index
  std::vector<ErrorWithPath> Corrupt;
};
// The readable commit-log files with their stored indexes, and the ones that could not be read. A file-system
// failure ends the listing with an error; a damaged file is only reported.
Result<FilesResult> Files(const Options& opts);

// The path and index of the next file to create: one past the largest readable index, stepping over names taken.
Result<CommitLogFile> NextFile(const Options& opts);

// Whether something exists at the path; an error for any failure other than its absence.
Result<bool> FileExists(const std::string& path);

}  // namespace quorv::retry::commitlog
