#pragma once

#include "core/context.h"

// What bounds one delivery call is the core context (core/context.h); these names stay for the pipeline's callers.
namespace quorv::delivery {

using Context = core::Context;
using core::ErrCanceled;
using core::ErrDeadlineExceeded;

}  // namespace quorv::delivery
