#pragma once

#include <string>
#include <string_view>

namespace quorv::env {

// "quorvcollector/<version>-<revision>", with "UnknownVersion" and "UnknownRevision" standing in for empty
// values; every outgoing HTTP and gRPC request carries it.
std::string UserAgent(std::string_view version, std::string_view revision);
// The user agent of this build.
std::string UserAgent();

}  // namespace quorv::env
