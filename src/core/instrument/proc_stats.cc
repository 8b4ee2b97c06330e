/*
 * Reads process figures by parsing text under /proc and by asking the kernel through prlimit,
 * sched_getaffinity and sysconf. The parsers share one helper that loads a whole file and one that
 * takes the number at the start of a piece of text. Only the tick rate and the page size are kept
 * between calls, so each call reads the current state anew.
 */
#include "core/instrument/proc_stats.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quorv::instrument {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The number at the start of text, after blanks.
std::optional<double> LeadingNumber(std::string_view text) {
  // from_chars does not skip blanks itself, and it stops at the first character that is not part
  // of the number, so "\t 132 kB" gives 132.
  size_t i = text.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// 2^64 - 1 has no exact double, so the constant for an unlimited value is stored as 2^64.
double Limit(rlim_t v) { return v == RLIM_INFINITY ? 18446744073709551615.0 : static_cast<double>(v); }

Result<double> BootTime() {
  auto text = ReadFile("/proc/stat");
  if (!text) return Fail(text.error());
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 tests the prefix only, and 6 below is the length of "btime ".
    if (line.rfind("btime ", 0) == 0) {
      if (auto v = LeadingNumber(std::string_view(line).substr(6))) return *v;
    }
  }
  return Fail(errors::New("couldn't parse /proc/stat: no btime line"));
}

}  // namespace

Result<int64_t> CountOpenFDs(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return Fail(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  int own = ::dirfd(dir);
  int64_t n = 0;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    int fd = -1;
    std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
    // Listing the current process opens one more descriptor, which appears in its own listing:
    // with 0, 1 and 2 open and 3 used to list, the result is 3. For another pid, own is a number
    // from this process and says nothing about that one, so the entry is counted.
    if (pid == ::getpid() && fd == own) continue;
    ++n;
  }
  ::closedir(dir);
  return n;
}

Result<int64_t> ThreadCount() {
  auto text = ReadFile("/proc/self/status");
  if (!text) return Fail(text.error());
  // The newline anchors the search at the start of a line; 9 below is the length of "\nThreads:".
  size_t pos = text->find("\nThreads:");
  if (pos == std::string::npos) return Fail(errors::New("no Threads line in /proc/self/status"));
  auto v = LeadingNumber(std::string_view(*text).substr(pos + 9));
  if (!v) return Fail(errors::New("bad Threads line in /proc/self/status"));
  return static_cast<int64_t>(*v);
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // This can fail when the kernel's CPU mask is larger than cpu_set_t; the number of online
  // processors is used then.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

Result<ProcStat> ReadProcStat(int pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  // The command name is in parentheses and may hold blanks; the fields follow its last ')'.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return Fail(errors::Errorf("couldn't parse {}", path));
  // Skips the parenthesis and the blank after it, so the first word read is the state.
  std::istringstream in(text->substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  // f[0] is field 3 (state): utime 14, stime 15, starttime 22, vsize 23, rss 24.
  if (f.size() < 22) return Fail(errors::Errorf("couldn't parse {}: {} fields", path, f.size() + 2));
  // Field 24 is f[21], hence the minimum of 22 words above. A word that is not a number counts as
  // 0.
  auto field = [&](int n) { return LeadingNumber(f[n - 3]).value_or(0); };
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  auto boot = BootTime();
  if (!boot) return Fail(boot.error());
  ProcStat s;
  // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks make 3
  // seconds.
  s.cpu_seconds = (field(14) + field(15)) / ticks;
  // The start is counted in ticks since boot, so a boot time of 1000 and 500 ticks at 100 a second
  // give 1005.
  s.start_time_seconds = *boot + field(22) / ticks;
  s.virtual_memory_bytes = static_cast<uint64_t>(field(23));
  s.resident_memory_bytes = static_cast<uint64_t>(field(24) * page);
  return s;
}

Result<ProcLimits> ReadProcLimits(int pid) {
  rlimit files{};
  rlimit as{};
  // With a null new limit prlimit only reads. The || stops at the first failure, so errno below
  // belongs to that call.
  if (::prlimit(pid, RLIMIT_NOFILE, nullptr, &files) != 0 || ::prlimit(pid, RLIMIT_AS, nullptr, &as) != 0) {
    return Fail(errors::Errorf("reading limits of process {}: {}", pid, std::strerror(errno)));
  }
  return ProcLimits{Limit(files.rlim_cur), Limit(as.rlim_cur)};
}

std::optional<uint64_t> StatusBytes(std::string_view field) {
  auto text = ReadFile("/proc/self/status");
  if (!text) return std::nullopt;
  // The newline and the colon make this match a whole field name at the start of a line. "VmStk:\t
  // 132 kB" gives 132 * 1024 = 135168; the unit is not read, so the field must be one given in kB.
  std::string key = "\n" + std::string(field) + ":";
  size_t pos = text->find(key);
  if (pos == std::string::npos) return std::nullopt;
  auto v = LeadingNumber(std::string_view(*text).substr(pos + key.size()));
  if (!v) return std::nullopt;
  return static_cast<uint64_t>(*v) * 1024;
}

}  // namespace quorv::instrument
