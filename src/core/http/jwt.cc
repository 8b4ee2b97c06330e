/*
 * Signs JSON claims into a compact token with OpenSSL. SignJWT parses the PEM key on each call,
 * encodes header and claims, signs that text and appends the signature. CheckJWTKey runs the same
 * key reading alone, so a bad key gives the same error in both.
 */
#include "core/http/jwt.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

#include "base/encoding/base64.h"

namespace quorv::http {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Result<Key> ReadRSAKey(std::string_view pem) {
  // The BIO reads pem in place without copying it, and the parsed key no longer needs it, so it
  // can be freed before the key is checked.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Key key(bio == nullptr ? nullptr : PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  if (key == nullptr) return Fail(errors::New("private key should be a PEM or plain PKCS1 or PKCS8"));
  // RSA-PSS keys carry another id and are refused here too.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return Fail(errors::New("could not sign the JWT with the private key (an RSA key is needed)"));
  }
  return key;
}

const EVP_MD* Digest(JWTAlgorithm alg) {
  switch (alg) {
    case JWTAlgorithm::kRS384: return EVP_sha384();
    case JWTAlgorithm::kRS512: return EVP_sha512();
    case JWTAlgorithm::kRS256: break;
  }
  return EVP_sha256();
}

}  // namespace

std::optional<JWTAlgorithm> ParseJWTAlgorithm(std::string_view name) {
  if (name == "RS256") return JWTAlgorithm::kRS256;
  if (name == "RS384") return JWTAlgorithm::kRS384;
  if (name == "RS512") return JWTAlgorithm::kRS512;
  return std::nullopt;
}

std::string_view JWTAlgorithmName(JWTAlgorithm alg) {
  switch (alg) {
    case JWTAlgorithm::kRS384: return "RS384";
    case JWTAlgorithm::kRS512: return "RS512";
    case JWTAlgorithm::kRS256: break;
  }
  return "RS256";
}

Result<void> CheckJWTKey(std::string_view pem) {
  auto key = ReadRSAKey(pem);
  if (!key) return Fail(key.error());
  return {};
}

Result<std::string> SignJWT(std::string_view private_key_pem, JWTAlgorithm alg, nlohmann::json header,
                            const nlohmann::json& claims) {
  auto key = ReadRSAKey(private_key_pem);
  if (!key) return Fail(key.error());
  // Set after the caller's fields, so an "alg" passed in header is overwritten and the name agrees
  // with the digest used below. A null header becomes an object here.
  header["alg"] = std::string(JWTAlgorithmName(alg));
  header["typ"] = "JWT";
  const std::string input = encoding::Base64Encode(header.dump(), encoding::kBase64RawURL) + "." +
                            encoding::Base64Encode(claims.dump(), encoding::kBase64RawURL);
  std::string sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, Digest(alg), nullptr, key->get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    // The second call stores the length really written in len, so the text is cut to it before
    // encoding.
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return Fail(errors::New("could not sign the JWT with the private key (an RSA key is needed)"));
  return input + "." + encoding::Base64Encode(sig, encoding::kBase64RawURL);
}

}  // namespace quorv::http
