/*
 * Defines the cache's fixed errors as function-local statics, each built once on first call, even
 * with concurrent callers, and returned by reference.
 */
#include "base/cache/lru_cache.h"

namespace quorv::cache {

const Error& ErrEntryNotFound() {
  static const Error err = errors::WithStatusCode(5, "not found");
  return err;
}

const Error& ErrCacheFull() {
  static const Error err = errors::WithStatusCode(8, "try again later");
  return err;
}

const Error& ErrContextCanceled() {
  static const Error err = errors::Plain("context canceled");
  return err;
}

}  // namespace quorv::cache
