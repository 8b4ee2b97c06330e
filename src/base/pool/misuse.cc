/*
 * Holds the two misuse errors, each built once on first use, and the fatal exit.
 */
#include "base/pool/misuse.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

namespace quorv::pool {

const Error& ErrPoolAlreadyInitialized() {
  static const Error err = errors::Plain("object pool already initialized");
  return err;
}

const Error& ErrPoolAccessBeforeInitialized() {
  static const Error err = errors::Plain("object pool accessed before it was initialized");
  return err;
}

void FatalMisuse(std::string_view message) {
  fmt::print(stderr, "fatal: {}\n", message);
  // abort need not flush stdio buffers, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace quorv::pool
