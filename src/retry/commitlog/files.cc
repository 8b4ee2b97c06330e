/*
 * Turns a path prefix into commit-log file names, finds the files that exist and works out where
 * the next one goes. Listing takes names from the directory, but the index of a file comes from
 * its first record, so ReadLogInfo opens each name that matched. Errors carry the decision between
 * stopping and going on: one marked by FsError ends the listing, another puts the file among the
 * corrupt ones. NextFile builds on that listing and then probes the disk for a free name.
 */
#include "retry/commitlog/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "retry/commitlog/chunk.h"
#include "retry/commitlog/decoder.h"

namespace quorv::retry::commitlog {
namespace {

// The type itself is the mark that IsFsError looks for. The message passes through unchanged, and
// Cause keeps the wrapped error reachable.
class FsErrorNode final : public errors::Node {
 public:
  explicit FsErrorNode(Error err) : err_(std::move(err)) {}
  std::string Message() const override { return err_.Message(); }
  Error Cause() const override { return err_; }

 private:
  Error err_;
};

// In a glob, [0-9]* is one digit followed by anything, so commitlog-0x-1.db matches here although
// its components do not parse.
constexpr const char* kFilePattern = "commitlog-[0-9]*-[0-9]*.db";

std::string_view Base(std::string_view p) {
  const size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

Error FsError(Error err) {
  // An empty error stays empty; wrapping it would turn success into a failure.
  if (!err) return {};
  return Error(std::make_shared<FsErrorNode>(std::move(err)));
}

bool IsFsError(const Error& err) { return errors::As<FsErrorNode>(err) != nullptr; }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the element before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it and a rooted one drops it: "../a/.." gives "..", "/../a"
      // gives "/a".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  // Adding the slash to an empty first part would make a relative path rooted. Two empty parts
  // give an empty string, not ".".
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  std::string joined(a);
  if (!b.empty()) {
    joined += '/';
    joined += b;
  }
  return CleanPath(joined);
}

std::string CommitLogsDir(std::string_view prefix) { return JoinPath(prefix, kCommitLogsDirName); }

std::string CommitLogFilePath(std::string_view prefix, int64_t index) {
  return JoinPath(CommitLogsDir(prefix), fmt::format("commitlog-{}{}{}.db", 0, "-", index));
}

Result<std::pair<int64_t, int64_t>> TimeAndIndexFromFileName(std::string_view path) {
  const std::string_view name = Base(path);
  std::vector<size_t> delims;
  // Component k lies between delimiters k and k + 1. In commitlog-0-12.db they stand at 9, 11 and
  // 14, so the components are "0" at 10 and "12" at 12 to 13.
  for (size_t i = 0; i < name.size() && delims.size() < 4; ++i) {
    if (name[i] == '-' || name[i] == '.') delims.push_back(i);
  }
  auto bad = [&] { return Fail(errors::Errorf("unexpected filename: {}", name)); };
  if (delims.size() < 2) return bad();
  auto component = [&](size_t k) -> std::optional<int64_t> {
    const size_t start = delims[k] + 1;
    // A component that runs to the end of the name has no delimiter after it.
    const size_t end = k + 1 < delims.size() ? delims[k + 1] : name.size();
    if (end < start || start > name.size()) return std::nullopt;
    const std::string_view s = name.substr(start, end - start);
    int64_t v = 0;
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The whole component must be a number: the pointer test rejects trailing characters such as
    // "12x", and ec rejects values beyond 64 bits.
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
    return v;
  };
  const auto first = component(0);
  const auto second = component(1);
  if (!first || !second) return bad();
  return std::pair{*first, *second};
}

Result<int64_t> ReadLogInfo(const std::string& path, const Options& opts) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(FsError(errors::Errorf("open {}: {}", path, std::strerror(errno))));
  ChunkReader chunks(opts.FlushSize());
  chunks.Reset(fd);
  std::vector<uint8_t> buf;
  auto record = ReadRecord(chunks, buf);
  // Both branches below replace this placeholder instead of returning, so that control reaches the
  // close.
  Result<int64_t> index = Fail(Error());
  if (record) {
    ByteDecoderStream stream;
    stream.Reset(*record);
    Decoder decoder;
    decoder.Reset(&stream);
    auto info = decoder.DecodeLogInfo();
    index = info ? Result<int64_t>(info->Index)
                 : Result<int64_t>(Fail(errors::WithMessage(info.error(), "decoding commit log info")));
  } else {
    index = Fail(errors::WithMessage(record.error(), "reading commit log info"));
  }
  // A failed close wins over an index already decoded.
  if (::close(fd) != 0) return Fail(FsError(errors::Errorf("close {}: {}", path, std::strerror(errno))));
  return index;
}

Result<FilesResult> Files(const Options& opts) {
  const std::string dir = CommitLogsDir(opts.FilesystemOptions().FilePathPrefix());
  std::vector<std::string> names;
  // A missing directory leaves the names empty, which gives an empty result and no error.
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      if (::fnmatch(kFilePattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return Fail(
        errors::WithMessage(errors::Errorf("open {}: {}", dir, std::strerror(errno)), "listing commit log files"));
  }
  // Comparing numbers puts 9 before 10. This order decides how corrupt files are listed; the
  // readable ones are sorted again below. A name that does not parse sorts as (0, 0).
  auto key = [](const std::string& n) { return TimeAndIndexFromFileName(n).value_or(std::pair<int64_t, int64_t>{}); };
  std::sort(names.begin(), names.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });

  FilesResult out;
  for (const auto& name : names) {
    std::string path = JoinPath(dir, name);
    auto index = ReadLogInfo(path, opts);
    if (!index) {
      if (IsFsError(index.error())) return Fail(errors::WithMessage(index.error(), "reading commit log files"));
      out.Corrupt.push_back({std::move(path), index.error()});
      continue;
    }
    out.Files.push_back({std::move(path), *index});
  }
  // The stored index can differ from the one in the name, so the order by name is not enough.
  std::sort(out.Files.begin(), out.Files.end(),
            [](const CommitLogFile& a, const CommitLogFile& b) { return a.Index < b.Index; });
  return out;
}

Result<CommitLogFile> NextFile(const Options& opts) {
  auto files = Files(opts);
  if (!files) return Fail(errors::WithMessage(files.error(), "choosing the next commit log file"));
  int64_t candidate = 0;
  for (const auto& f : files->Files) candidate = std::max(candidate, f.Index + 1);
  const std::string& prefix = opts.FilesystemOptions().FilePathPrefix();
  // Corrupt files did not raise the candidate, so their names may still be in the way: with 0 to 2
  // readable and a damaged 3, the candidate 3 is taken and 4 is returned. Nothing is created here,
  // so a repeated call gives the same answer until the file exists.
  for (;; ++candidate) {
    std::string path = CommitLogFilePath(prefix, candidate);
    auto exists = FileExists(path);
    if (!exists) return Fail(errors::WithMessage(exists.error(), "choosing the next commit log file"));
    if (!*exists) return CommitLogFile{std::move(path), candidate};
  }
}

Result<bool> FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Other failures, such as ENOTDIR for a path through a regular file, go back as errors, since
  // they do not show that the name is free.
  if (errno == ENOENT) return false;
  return Fail(errors::WithMessage(errors::Errorf("stat {}: {}", path, std::strerror(errno)), "checking a file"));
}

}  // namespace quorv::retry::commitlog
