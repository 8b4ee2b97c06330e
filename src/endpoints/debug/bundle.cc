/*
 * Packs temp files into a gzip-compressed tar stream on a file descriptor. A TempFile creates its
 * file at the first write, syncs after each write callback and deletes the file in Finalize.
 * WriteArchive reads the files back through their open descriptors, so it has to run after the
 * writes and before Finalize. All tar blocks pass through one deflater and one output buffer.
 */
#include "endpoints/debug/bundle.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "core/compress/gzip_deflater.h"

namespace quorv::endpoints::debug {
namespace {

Error SysError(std::string_view what, const std::string& path) {
  // Reads errno, so it must be called before anything else can overwrite it.
  return errors::Errorf("{} {}: {}", what, path, std::strerror(errno));
}

uint64_t RandomNumber() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng();
}

// The value must fit in width - 1 digits, as only that many are copied. Size 1000 in a field of 12
// becomes 00000001750 and a NUL.
void Octal(char* field, size_t width, uint64_t value) {
  // width-1 octal digits and a NUL, as ustar writes numbers.
  std::string digits = fmt::format("{:0{}o}", value, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// One ustar header block.
Result<std::string> TarHeader(const std::string& name, uint64_t size, uint32_t mode, int64_t mtime) {
  if (name.size() > 100) return Fail(errors::Errorf("archive/tar: name too long: {}", name));
  // The limit is eleven octal sevens, the most the 12-byte size field can hold.
  if (size > 077777777777ULL) return Fail(errors::Errorf("archive/tar: file too large: {}", name));
  std::string block(512, '\0');
  std::memcpy(block.data(), name.data(), name.size());
  Octal(&block[100], 8, mode);
  Octal(&block[108], 8, 0);
  Octal(&block[116], 8, 0);
  Octal(&block[124], 12, size);
  Octal(&block[136], 12, uint64_t(std::max<int64_t>(mtime, 0)));
  // The checksum counts its own field as spaces, so this must precede the sum, and every other
  // field must be set by then.
  std::memset(&block[148], ' ', 8);
  block[156] = '0';
  // The literal is split so that the zeros are not read as part of the \0 escape.
  std::memcpy(&block[257],
              "ustar\0"
              "00",
              8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // Six digits are enough: 512 bytes of 255 add up to 130560, below 8^6 = 262144.
  std::string chk = fmt::format("{:06o}", sum);
  std::memcpy(&block[148], chk.data(), 6);
  block[154] = '\0';
  block[155] = ' ';
  return block;
}

class ArchiveWriter {
 public:
  explicit ArchiveWriter(int fd) : fd_(fd) {}

  Error Add(const TempFile& file) {
    if (file.fd() < 0) return errors::New("file was never created");
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return SysError("stat", file.path());
    auto header = TarHeader(std::filesystem::path(file.path()).filename().string(), uint64_t(st.st_size),
                            st.st_mode & 07777, st.st_mtime);
    if (!header) return header.error();
    if (Error err = Put(*header)) return err;
    std::string buf(64 << 10, '\0');
    off_t offset = 0;
    // The header has already promised st_size bytes, so exactly that many must follow. Bytes
    // appended since fstat are left out, and a shorter file is an error.
    while (offset < st.st_size) {
      // Reads at an explicit offset, so it starts at the beginning although the file was just
      // written, and leaves the file position alone.
      ssize_t n = ::pread(file.fd(), buf.data(), std::min<size_t>(buf.size(), size_t(st.st_size - offset)), offset);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return SysError("read", file.path());
      if (n == 0) return errors::Errorf("archive/tar: {} shrank while it was archived", file.path());
      if (Error err = Put(std::string_view(buf.data(), size_t(n)))) return err;
      offset += n;
    }
    // Tar data fills whole 512-byte blocks: 1000 bytes leave 488 in the last one and get 24 zeros.
    if (size_t pad = size_t(st.st_size) % 512; pad != 0) return Put(std::string(512 - pad, '\0'));
    return {};
  }

  // The two zero blocks that end a tar stream.
  Error CloseTar() { return Put(std::string(1024, '\0')); }

  Error CloseGzip() {
    if (Error err = deflater_.Finish(out_)) return err;
    return Flush();
  }

 private:
  Error Put(std::string_view data) {
    if (Error err = deflater_.Write(data, out_)) return err;
    return out_.size() >= (64 << 10) ? Flush() : Error();
  }
  Error Flush() {
    Error err = WriteAll(fd_, out_);
    out_.clear();
    return err;
  }

  int fd_;
  compress::GzipDeflater deflater_;
  std::string out_;
};

}  // namespace

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errorf("write: {}", std::strerror(errno));
    }
    // write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(size_t(n));
  }
  return {};
}

// The number replaces the last star, or is appended when there is none: with 7, "log-*.txt" gives
// "log-7.txt" and "log" gives "log7".
std::string FillPattern(std::string_view pattern, uint64_t number) {
  size_t star = pattern.rfind('*');
  if (star == std::string_view::npos) return fmt::format("{}{}", pattern, number);
  return fmt::format("{}{}{}", pattern.substr(0, star), number, pattern.substr(star + 1));
}

Error TempFile::MaybeInit() {
  if (fd_ >= 0) return {};
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = (dir / FillPattern(pattern_, RandomNumber())).string();
    // O_EXCL makes the call fail on an existing name instead of opening it; the loop then draws
    // another number.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(path);
      return {};
    }
    if (errno != EEXIST) return SysError("open", path);
  }
  return errors::Errorf("open {}: too many files of that pattern", (dir / pattern_).string());
}

Error TempFile::Writer(const std::function<Error(int fd)>& write) {
  if (Error err = MaybeInit()) return errors::Propagate(err);
  // On failure the file stays in place until Finalize.
  if (Error err = write(fd_)) return errors::Propagate(err);
  if (::fsync(fd_) != 0) return errors::Propagate(SysError("sync", path_));
  return {};
}

void TempFile::Finalize() {
  if (fd_ < 0) return;
  // EINTR counts as closed: Linux has released the descriptor by then, and a second close could
  // hit one that was reused.
  if (::close(fd_) != 0 && errno != EINTR) return;
  fd_ = -1;
  (void)::unlink(path_.c_str());
}

Error WriteArchive(int fd, const std::vector<const TempFile*>& files, const log::Logger& logger) {
  ArchiveWriter w(fd);
  for (const TempFile* f : files) {
    // The first failure ends the archive; bytes already flushed to fd stay there.
    if (Error err = w.Add(*f)) {
      logger.Error("failed to add temp file to tar archive", {log::Err(err), log::String("filename", f->path())});
      return errors::WithMessagef(err, "failed to add temp file \"{}\" to tar archive", f->pattern());
    }
  }
  // The closing zero blocks are part of the compressed data, so they must go in before the gzip
  // stream is finished.
  if (Error err = w.CloseTar()) return errors::WithMessage(err, "failed to close tar writer");
  if (Error err = w.CloseGzip()) return errors::WithMessage(err, "failed to close gzip writer");
  return {};
}

}  // namespace quorv::endpoints::debug
