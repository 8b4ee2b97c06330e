#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/kube/http_client.h"
#include "core/kube/testing/fake_api_server.h"

namespace quorv::lines::testing {

// A kubelet whose pods endpoint lists the given pods, over HTTPS, and a client that it trusts.
struct FakeKubelet {
  explicit FakeKubelet(nlohmann::json pods) {
    server.SetHandler([pods](const kube::testing::FakeRequest& r) -> std::optional<kube::testing::FakeResponse> {
      if (r.path != "/pods") return std::nullopt;
      return kube::testing::FakeResponse{
          200, "application/json", nlohmann::json{{"kind", "PodList"}, {"items", pods}}.dump(), {}};
    });
  }
  std::string PodsURL() const { return server.URL() + "/pods"; }
  std::shared_ptr<kube::HTTPClient> Client() const {
    kube::HTTPClientOptions o;
    o.tls.ca_data = server.pki().ca_pem;
    o.token = kube::TokenSource::Static(config::Secret("test-token"));
    return *kube::HTTPClient::New(o);
  }

  kube::testing::FakeAPIServer server;
};

// A pod named "web-1" in "shop" at 10.1.2.3 whose container "abc" is named "app".
inline nlohmann::json WebPod(nlohmann::json labels, nlohmann::json annotations = nlohmann::json::object()) {
  return {{"metadata", {{"name", "web-1"}, {"namespace", "shop"}, {"labels", labels}, {"annotations", annotations}}},
          {"status",
           {{"podIP", "10.1.2.3"},
            {"containerStatuses", nlohmann::json::array({{{"name", "app"}, {"containerID", "containerd://abc"}}})}}}};
}

}  // namespace quorv::lines::testing
