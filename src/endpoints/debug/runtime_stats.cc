/*
 * Collects figures about the running process from getrusage, /proc and the allocator, and writes
 * such lists as compact JSON. ReadRuntimeStats leaves out the entries of getrusage or statm when
 * that source cannot be read, while a directory that cannot be opened counts as 0.
 * RuntimeStatsJSON works on any list it is given and builds the text by hand, picking the form by
 * the kind of value held.
 */
#include "endpoints/debug/runtime_stats.h"

#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "core/handlers/json_error_response.h"

namespace quorv::endpoints::debug {
namespace {

// JSON has no literals for NaN and the infinities, so these become quoted strings, and a reader
// has to accept a string where it expects a number.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "\"NaN\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    // fmt's default form is the shortest that reads back exactly.
    out += fmt::format("{}", v);
  }
}

void AppendString(std::string& out, std::string_view s) {
  // The error body's escaping is the JSON string escaping we want: {"error":"..."} minus the frame.
  std::string body = handlers::HTTPJSONErrorResponseBody(s);
  constexpr std::string_view kOpen = "{\"error\":";
  // Cuts off the 9 bytes of kOpen and the closing brace but keeps the quotes: {"error":"ab"} has
  // 14 bytes, so 14 - 9 - 1 = 4 are copied, "ab" with its quotes. This relies on the body ending
  // in the brace, with no line feed after it.
  out.append(body, kOpen.size(), body.size() - kOpen.size() - 1);
}

uint64_t CountEntries(const char* dir) {
  uint64_t n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) {
      // Skips "." and ".."; the entries to count in the two directories are named by numbers.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// For example, 2 s and 500000 us give 2.5.
double Seconds(const timeval& tv) { return double(tv.tv_sec) + double(tv.tv_usec) / 1e6; }

}  // namespace

std::vector<RuntimeStat> ReadRuntimeStats() {
  std::vector<RuntimeStat> out;
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    out.push_back({"/process/cpu/user:seconds", Seconds(usage.ru_utime)});
    out.push_back({"/process/cpu/system:seconds", Seconds(usage.ru_stime)});
    // Linux reports this figure in kilobytes.
    out.push_back({"/process/memory/max-resident:bytes", uint64_t(usage.ru_maxrss) * 1024});
    out.push_back({"/process/context-switches/voluntary:switches", uint64_t(usage.ru_nvcsw)});
    out.push_back({"/process/context-switches/involuntary:switches", uint64_t(usage.ru_nivcsw)});
  }
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0, resident_pages = 0;
  // The first two fields of statm are the total and the resident size in pages; with pages of 4096
  // bytes, 100 resident pages give 409600. Both must parse, or neither entry is added.
  if (statm >> size_pages >> resident_pages) {
    auto page = uint64_t(sysconf(_SC_PAGESIZE));
    out.push_back({"/process/memory/virtual:bytes", size_pages * page});
    out.push_back({"/process/memory/resident:bytes", resident_pages * page});
  }
  out.push_back({"/process/threads:threads", CountEntries("/proc/self/task")});
  out.push_back({"/process/fds/open:descriptors", CountEntries("/proc/self/fd")});
  struct mallinfo2 mi = mallinfo2();
  out.push_back({"/malloc/heap/arena:bytes", uint64_t(mi.arena)});
  out.push_back({"/malloc/heap/in-use:bytes", uint64_t(mi.uordblks)});
  out.push_back({"/malloc/heap/free:bytes", uint64_t(mi.fordblks)});
  out.push_back({"/malloc/mmap:bytes", uint64_t(mi.hblkhd)});
  return out;
}

std::string RuntimeStatsJSON(const std::vector<RuntimeStat>& stats) {
  std::string out = "{\"runtime_stats\":[";
  bool first = true;
  for (const RuntimeStat& s : stats) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    AppendString(out, s.name);
    out += ",\"value\":";
    // A histogram whose shape does not fit fails its own test in this chain and so ends in the
    // last branch, together with BadStatKind.
    if (const auto* u = std::get_if<uint64_t>(&s.value)) {
      out += std::to_string(*u);
    } else if (const auto* f = std::get_if<double>(&s.value)) {
      AppendFloat(out, *f);
    } else if (const auto* h = std::get_if<StatHistogram>(&s.value); h && h->buckets.size() == h->counts.size() + 1) {
      out += '[';
      // Bucket i reaches from boundary i to boundary i + 1; the shape test above guarantees that
      // the last i + 1 exists. Counts {1, 2} with boundaries {0, 5, 9} give 0 to 5 with 1 and 5 to
      // 9 with 2.
      for (size_t i = 0; i < h->counts.size(); ++i) {
        if (i) out += ',';
        out += "{\"lower\":";
        AppendFloat(out, h->buckets[i]);
        out += ",\"upper\":";
        AppendFloat(out, h->buckets[i + 1]);
        out += ",\"count\":";
        out += std::to_string(h->counts[i]);
        out += '}';
      }
      out += ']';
    } else {
      out += "null,\"invalid\":true";
    }
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace quorv::endpoints::debug
