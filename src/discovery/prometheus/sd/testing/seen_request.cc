/*
 * Turns a received request into a plain record whose headers can be looked up without regard to
 * case: Seen lowers the names it stores, and Header lowers the name asked for.
 */
#include "discovery/prometheus/sd/testing/seen_request.h"

#include <cctype>

namespace quorv::discovery::prometheus::sd::testing {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string SeenRequest::Header(std::string_view name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? std::string() : it->second;
}

SeenRequest Seen(const http::Request& req) {
  SeenRequest s{.method = req.method,
                .target = req.target,
                .path = req.path,
                .query = req.raw_query,
                .body = req.body,
                .headers = {}};
  // A repeated header keeps its last value.
  for (const auto& f : req.headers.fields()) s.headers[Lower(f.first)] = f.second;
  return s;
}

}  // namespace quorv::discovery::prometheus::sd::testing
