/*
 * Computes the hashmod number with an MD5 digest and a context that are acquired once, reused by
 * each Sum and released in the destructor.
 */
#include "scrape/relabel/hashmod.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace quorv::relabel {

HashMod::HashMod() : md_(EVP_MD_fetch(nullptr, "MD5", nullptr)), ctx_(EVP_MD_CTX_new()) {
  if (!md_ || !ctx_) {
    std::fputs("OpenSSL provides no MD5 digest\n", stderr);
    std::abort();
  }
}

HashMod::~HashMod() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_free(md_);
}

uint64_t HashMod::Sum(std::string_view text, uint64_t m) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx_, md_, nullptr);
  EVP_DigestUpdate(ctx_, text.data(), text.size());
  EVP_DigestFinal_ex(ctx_, digest, &len);
  uint64_t s = 0;
  for (int i = 8; i < 16; ++i) s = (s << 8) | digest[i];
  // The zero case is answered before the division, which would be undefined for m == 0.
  return m == 0 ? 0 : s % m;
}

}  // namespace quorv::relabel
