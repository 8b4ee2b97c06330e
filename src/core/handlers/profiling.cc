/*
 * Serves the /debug/pprof/ pages of a profiler that has only a command line and a symbol lookup to
 * offer. Each page is registered behind a gate that checks, per request, whether the connection
 * arrived on loopback or exposure on all interfaces was switched on. Profile names that are known
 * but not collected get a 501, and other names a 404.
 */
#include "core/handlers/profiling.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/errors/symbolize.h"
#include "core/handlers/local_addr.h"

namespace quorv::handlers {
namespace {

constexpr std::string_view kPrefix = "/debug/pprof/";

// Profiles a Go-style profiler would serve; this build collects none of them.
constexpr std::string_view kKnownProfiles[] = {"profile", "trace", "heap",  "goroutine",
                                               "allocs",  "block", "mutex", "threadcreate"};

// The kernel ends each argument with a NUL, so "a\0b\0" yields "a" and "b" with no empty third
// entry. Empty arguments in between are kept. If the file cannot be read, the list is empty.
std::vector<std::string> ReadOwnArgs() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

void PlainText(http::Response& response) {
  response.headers().Set("Content-Type", "text/plain; charset=utf-8");
  response.headers().Set("X-Content-Type-Options", "nosniff");
}

// The symbol that contains address, demangled; empty when none is known.
std::string SymbolName(uintptr_t address) {
  void* pc = reinterpret_cast<void*>(address);
  // Leaves early so that whatever Format prints for an unresolved address does not reach the
  // answer.
  if (errors::SymbolAt(pc).empty()) return {};
  std::string name = errors::StackTrace{{pc}}.Format();
  // Format is used for its demangled text; the caller adds its own line end.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

// An empty args means the process's own command line, read once here and served from this copy
// afterwards.
ProfilingHandlers::ProfilingHandlers(bool expose_on_all_interfaces, std::vector<std::string> args)
    : expose_on_all_interfaces_(expose_on_all_interfaces), args_(args.empty() ? ReadOwnArgs() : std::move(args)) {}

bool ProfilingHandlers::Allowed(const http::Request& request) const {
  return expose_on_all_interfaces_ || ArrivedOnLoopback(request);
}

// The returned handler captures this, so the object must outlive the mux it is registered with.
http::Handler ProfilingHandlers::Gate(void (ProfilingHandlers::*page)(http::Request&, http::Response&) const) const {
  return [this, page](http::Request& request, http::Response& response) {
    if (!Allowed(request)) {
      http::PlainTextError(response, kLoopbackOnlyMessage, 403);
      return;
    }
    (this->*page)(request, response);
  };
}

Result<void> ProfilingHandlers::Register(http::ServeMux& mux) const {
  std::string prefix(kPrefix);
  // Index also deals with names below the prefix: "heap" and the other known profiles without a
  // route of their own are looked up there.
  if (auto ok = mux.Handle(prefix, Gate(&ProfilingHandlers::Index)); !ok) return ok;
  if (auto ok = mux.Handle(prefix + "cmdline", Gate(&ProfilingHandlers::Cmdline)); !ok) return ok;
  if (auto ok = mux.Handle(prefix + "symbol", Gate(&ProfilingHandlers::Symbol)); !ok) return ok;
  if (auto ok = mux.Handle(prefix + "profile", Gate(&ProfilingHandlers::Unavailable)); !ok) return ok;
  return mux.Handle(prefix + "trace", Gate(&ProfilingHandlers::Unavailable));
}

void ProfilingHandlers::Index(http::Request& request, http::Response& response) const {
  std::string_view name = request.path;
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  if (!name.empty()) {
    for (auto known : kKnownProfiles) {
      // A 501 tells a tool that the name is right but the data is not there, unlike the 404 below.
      if (name == known) return Unavailable(request, response);
    }
    http::PlainTextError(response, "Unknown profile", 404);
    return;
  }
  response.headers().Set("Content-Type", "text/html; charset=utf-8");
  response.headers().Set("X-Content-Type-Options", "nosniff");
  std::string& b = response.body();
  b = "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "<a href=\"cmdline\">cmdline</a>: the command line of this process<br>\n"
      "<a href=\"symbol\">symbol</a>: looks up program counters, POST them joined by '+'<br>\n<br>\n"
      "Not collected by this build (answered 501):";
  for (auto known : kKnownProfiles) {
    b += " ";
    b += known;
  }
  b += "\n</body>\n</html>\n";
}

void ProfilingHandlers::Cmdline(http::Request&, http::Response& response) const {
  PlainText(response);
  std::string& b = response.body();
  for (size_t i = 0; i < args_.size(); ++i) {
    // The NUL goes between arguments, with none after the last: "a" and "b" make three bytes.
    if (i) b.push_back('\0');
    b += args_[i];
  }
}

void ProfilingHandlers::Symbol(http::Request& request, http::Response& response) const {
  PlainText(response);
  // A POST carries the addresses in its body, other methods in the query string.
  std::string_view input = request.method == "POST" ? std::string_view(request.body) : request.raw_query;
  if (input.empty()) {
    // Tells profile tools that lookups work.
    response.body() = "num_symbols: 1\n";
    return;
  }
  std::string& b = response.body();
  while (!input.empty()) {
    std::string_view word = input.substr(0, input.find('+'));
    // Skips the word and its '+'; the min covers the last word, which has none. "0x10+20" gives
    // "0x10" and leaves "20", then gives "20" and leaves nothing.
    input.remove_prefix(std::min(input.size(), word.size() + 1));
    std::string_view digits = word;
    // from_chars does not accept a 0x prefix, even in base 16.
    if (digits.starts_with("0x") || digits.starts_with("0X")) digits.remove_prefix(2);
    uintptr_t address = 0;
    auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), address, 16);
    // Drops an empty word, one with trailing characters such as "12zz", and one too large for an
    // address, then goes on with the rest.
    if (err != std::errc() || end != digits.data() + digits.size()) continue;
    std::string name = SymbolName(address);
    // An address without a symbol gets no line, so the answer can hold fewer lines than the
    // request had words.
    if (!name.empty()) b += fmt::format("{:#x} {}\n", address, name);
  }
}

void ProfilingHandlers::Unavailable(http::Request& request, http::Response& response) const {
  std::string_view name = request.path;
  // The message names the profile alone, for example "heap" for /debug/pprof/heap.
  if (name.starts_with(kPrefix)) name.remove_prefix(kPrefix.size());
  http::PlainTextError(response, fmt::format("profile {} is not available in this build", name), 501);
}

}  // namespace quorv::handlers
