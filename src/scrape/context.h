#pragma once

#include "core/context.h"

// A pool, its loops and their fetches share one cancellation signal (core/context.h); these names stay for the
// scrape engine's callers.
namespace quorv::scrape {

using Context = core::Context;
using ContextRegistration = core::ContextRegistration;

}  // namespace quorv::scrape
