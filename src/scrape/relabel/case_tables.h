#pragma once

#include <cstddef>
#include <cstdint>

namespace quorv::relabel::case_tables {

// Code points lo, lo+stride, ... hi map to themselves plus delta.
struct UpperRun {
  uint32_t lo, hi, stride;
  int32_t delta;
};

extern const UpperRun kUpper[];
extern const size_t kUpperLen;

}  // namespace quorv::relabel::case_tables
