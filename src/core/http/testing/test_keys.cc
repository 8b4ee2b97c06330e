/*
 * Generates a throwaway OpenSSL key, keeps its private half as PEM for the code that signs, and
 * checks signatures with the same key object. The PEM is made once, at construction.
 */
#include "core/http/testing/test_keys.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "base/encoding/base64.h"

namespace quorv::http::testing {

TestKey::TestKey(bool rsa) : key_(rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256")) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer leads into the BIO's own memory, so the text is copied before the BIO is freed.
  pem_.assign(data, static_cast<size_t>(n));
  BIO_free(bio);
}

TestKey::~TestKey() { EVP_PKEY_free(key_); }

bool TestKey::Verifies(const EVP_MD* md, std::string_view input, std::string_view sig) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL returns 1 only for success; a mismatch and an error both differ from 1 and give false.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key_) == 1 &&
                  EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string FromBase64URL(std::string_view in) {
  return encoding::Base64Decode(in, {.standard = false, .url = true, .padding_optional = true}).value_or("");
}

}  // namespace quorv::http::testing
