#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/errors/error.h"
#include "core/http/handler.h"

namespace quorv::http {

// A prefix multiplexer in front of the router. A pattern ending in '/' serves its whole subtree, any other
// pattern only its exact path; the longest matching pattern wins. A request for a subtree's root without the
// slash ("/debug/pprof" when "/debug/pprof/" is registered and the bare path is not) is redirected (301) to it.
class ServeMux {
 public:
  // Fails on an empty pattern, one that does not start with '/', or one registered twice.
  Result<void> Handle(std::string_view pattern, Handler handler);

  void ServeHTTP(Request& request, Response& response) const;
  // A plain handler that serves through this multiplexer; the multiplexer must outlive it.
  Handler AsHandler() const;

 private:
  struct Entry {
    std::string pattern;
    Handler handler;
  };
  const Entry* Find(std::string_view path) const;
  bool HasExact(std::string_view pattern) const;

  std::vector<Entry> entries_;  // longest pattern first
};

}  // namespace quorv::http
