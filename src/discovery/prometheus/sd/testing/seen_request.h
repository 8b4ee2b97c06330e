#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/http/testing/test_server.h"

namespace quorv::discovery::prometheus::sd::testing {

// A request as a fake discovery source received it.
struct SeenRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string query;  // raw, undecoded
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case

  // The header's value, its name compared without case; empty when absent.
  std::string Header(std::string_view name) const;
};

SeenRequest Seen(const http::Request& req);

}  // namespace quorv::discovery::prometheus::sd::testing
