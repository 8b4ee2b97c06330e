#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/labels/labels.h"
#include "core/http/handler.h"
#include "discovery/prometheus/sd/cloud_common.h"
#include "discovery/prometheus/sd/discoverer.h"
#include "discovery/prometheus/sd/testing/fake_source.h"

// Test support for the cloud discoverers: their requests handed to a fake's handler in process, and the checks a
// cloud's server makes of them.
namespace quorv::discovery::prometheus::sd::testing {

// Hands each request to handler as a server would receive it (Host from the URL, Content-Type, the headers, the
// body) and returns what the handler answered.
RequestFunc InProcess(http::Handler handler);

// Checks an AWS Signature Version 4 request as AWS does, with the secret of its access key: recomputes the
// signature over the headers the Authorization header names. Empty when valid, else why not.
std::string VerifySigV4(const http::Request& request, std::string_view secret);

// The value of a form field of a url-encoded body.
std::string FormValue(std::string_view body, std::string_view key);

struct LoadErrorCase {
  std::string yaml;   // one list entry
  std::string error;  // a part of the expected message
};

// Each entry fails to load as the mechanism C with a message holding its error.
template <class C>
void ExpectLoadErrors(std::span<const LoadErrorCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto r = ParseSDConfig<C>(YAML::Load(c.yaml), 0);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.error));
  }
}

}  // namespace quorv::discovery::prometheus::sd::testing
