#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/http/serve_mux.h"

namespace quorv::handlers {

// The runtime profiling pages under "/debug/pprof/": what a native process can give honestly.
//   /debug/pprof/          an HTML index of the pages
//   /debug/pprof/cmdline   the process arguments separated by NUL bytes
//   /debug/pprof/symbol    "num_symbols: 1" for GET; for POST (or a query) a list of "0x..." addresses joined by
//                          '+', answered "0x<addr> <symbol>" per line for those found
//   /debug/pprof/profile, trace, heap, goroutine, allocs, block, mutex, threadcreate
//                          501: this build does not collect that profile
// Like the debug pages, they answer only requests that arrived on a loopback address (403 otherwise), unless the
// debug pages are exposed on all interfaces.
class ProfilingHandlers {
 public:
  // args: the process arguments; empty reads them from the system.
  explicit ProfilingHandlers(bool expose_on_all_interfaces, std::vector<std::string> args = {});

  // Registers the pages on mux under "/debug/pprof/".
  Result<void> Register(http::ServeMux& mux) const;

  void Index(http::Request& request, http::Response& response) const;
  void Cmdline(http::Request& request, http::Response& response) const;
  void Symbol(http::Request& request, http::Response& response) const;
  void Unavailable(http::Request& request, http::Response& response) const;

  // True when the request may see the pages.
  bool Allowed(const http::Request& request) const;

 private:
  http::Handler Gate(void (ProfilingHandlers::*page)(http::Request&, http::Response&) const) const;

  bool expose_on_all_interfaces_;
  std::vector<std::string> args_;
};

}  // namespace quorv::handlers
