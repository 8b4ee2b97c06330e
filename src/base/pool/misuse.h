#pragma once

#include <string_view>

#include "base/errors/error.h"

namespace quorv::pool {

// Misuse of a pool is a programming error, never an error value that a caller could handle.
const Error& ErrPoolAlreadyInitialized();       // "object pool already initialized"
const Error& ErrPoolAccessBeforeInitialized();  // "object pool accessed before it was initialized"

// Ends the process with the message: the way pools and checked bytes stop on misuse.
[[noreturn]] void FatalMisuse(std::string_view message);

}  // namespace quorv::pool
