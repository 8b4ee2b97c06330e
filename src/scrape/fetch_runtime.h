#pragma once

#include "core/http/client.h"

// The scrapes of a manager run on the process's HTTP client (core/http/client.h); these names stay for its callers.
namespace quorv::scrape {

using EasyHandle = http::EasyHandle;
using Transfer = http::Transfer;
using FetchRuntime = http::Client;
using FetchRuntimeOptions = http::ClientOptions;

}  // namespace quorv::scrape
