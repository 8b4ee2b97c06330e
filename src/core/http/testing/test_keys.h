#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

// Keys for tests of signed tokens: a fresh private key as PEM, and the check a token endpoint makes of a signature.
namespace quorv::http::testing {

class TestKey {
 public:
  // A 2048-bit RSA key, or a P-256 key (which cannot sign an RS* token) when rsa is false.
  explicit TestKey(bool rsa = true);
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The private key, PKCS#8 PEM.
  const std::string& pem() const { return pem_; }
  // Whether sig is a signature of input under the key's public half, with the digest md.
  bool Verifies(const EVP_MD* md, std::string_view input, std::string_view sig) const;

 private:
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

// Base64 of the URL alphabet, padded or not; "" for text that is not.
std::string FromBase64URL(std::string_view in);

}  // namespace quorv::http::testing
