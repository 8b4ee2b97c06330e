#pragma once

#include <zlib.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/http/request.h"
#include "core/http/response.h"
#include "core/http/router.h"
#include "delivery/clients/metrics.h"
#include "wire/metricsingesterpb/metrics_payload.h"

// Test support of the push endpoints: a metric client that keeps a copy of each payload, metadata included, and
// small helpers to drive a router.
namespace quorv::endpoints::push::testing {

struct RecordedPayload {
  std::optional<wire::metricsingesterpb::MetricsPayload_Metadata> metadata;
  delivery::clients::MetricsEncoding encoding{};
  std::string data;
  std::optional<std::chrono::nanoseconds> time_left;  // of the call's context
};

class RecordingMetrics final : public delivery::clients::Metrics {
 public:
  // Answers each call; no error when unset. Set before use.
  std::function<Error()> fail;

  Error Ingest(const core::Context& ctx, const delivery::clients::MetricsPayload& p) override {
    RecordedPayload r;
    if (p.metadata) r.metadata = *p.metadata;
    r.encoding = p.encoding;
    r.data.assign(reinterpret_cast<const char*>(p.data.data()), p.data.size());
    r.time_left = ctx.Remaining();
    {
      std::lock_guard lock(mu_);
      payloads_.push_back(std::move(r));
    }
    return fail ? fail() : Error();
  }
  Error IngestWithDeadline(const core::Context& ctx, std::chrono::system_clock::time_point, std::chrono::nanoseconds,
                           std::span<const delivery::clients::MetricsPayload> payloads) override {
    for (const auto& p : payloads) {
      if (Error err = Ingest(ctx, p)) return err;
    }
    return {};
  }

  std::vector<RecordedPayload> Payloads() const {
    std::lock_guard lock(mu_);
    return payloads_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<RecordedPayload> payloads_;
};

// A request as a server would hand it over: target, method, body and headers.
inline http::Request MakeRequest(std::string_view method, std::string_view target, std::string body = {},
                                 std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::string(method);
  if (!r.SetTarget(target)) r.path = std::string(target);
  r.body = std::move(body);
  for (const auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

inline http::Response Serve(const http::Router& router, http::Request request) {
  http::Response response;
  router.ServeHTTP(request, response);
  return response;
}

// The text of a gzip stream (all of its members), or nothing when it is not one.
inline std::optional<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  char buf[16384];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  int rc = Z_OK;
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - zs.avail_out);
    if (rc == Z_STREAM_END && zs.avail_in > 0) {
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace quorv::endpoints::push::testing
