#pragma once

#include <functional>

#include "core/http/request.h"
#include "core/http/response.h"

namespace quorv::http {

// A plain handler: reads the request, fills the response. Called on one of the server's threads; it must not
// block for long, since other connections share those threads.
using Handler = std::function<void(Request&, Response&)>;

// A handler of the router, given the matched path parameters (also in request.params).
using RouterHandle = std::function<void(Request&, Response&, const Params&)>;

}  // namespace quorv::http
