/*
 * Turns a file-set type into its word, with a fallback that shows the number of a value outside
 * the enumeration.
 */
#include "retry/commitlog/types.h"

#include <fmt/format.h>

namespace quorv::retry::commitlog {

std::string String(FileSetType t) {
  switch (t) {
    case FileSetType::kFlush: return "flush";
    case FileSetType::kSnapshot: return "snapshot";
  }
  return fmt::format("unknown: {}", static_cast<int>(t));
}

}  // namespace quorv::retry::commitlog
