#pragma once

#include <cstdint>
#include <string_view>

struct evp_md_st;
struct evp_md_ctx_st;

namespace quorv::relabel {

// The hashmod action's number: the last 8 bytes of the MD5 digest of the text, read big-endian, modulo m. One
// digest context is kept for reuse, so a hasher belongs to one task.
class HashMod {
 public:
  HashMod();
  ~HashMod();
  HashMod(const HashMod&) = delete;
  HashMod& operator=(const HashMod&) = delete;

  // m must not be 0 (validation refuses such rules).
  uint64_t Sum(std::string_view text, uint64_t m);

 private:
  evp_md_st* md_ = nullptr;
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace quorv::relabel
