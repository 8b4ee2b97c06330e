#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"

// Signed JSON Web Tokens (compact form) for the token requests that assert an identity with a private key: a
// service-account assertion, the JWT-bearer grant of OAuth 2.
namespace quorv::http {

// The RSA PKCS#1 v1.5 signatures a token may carry.
enum class JWTAlgorithm { kRS256, kRS384, kRS512 };

// "RS256", "RS384" or "RS512"; none for any other word.
std::optional<JWTAlgorithm> ParseJWTAlgorithm(std::string_view name);
std::string_view JWTAlgorithmName(JWTAlgorithm alg);

// Whether pem holds a private key that can sign a token: "private key should be a PEM or plain PKCS1 or PKCS8" when
// it is none, "could not sign the JWT with the private key (an RSA key is needed)" for a key of another kind.
Result<void> CheckJWTKey(std::string_view pem);

// The compact token "<header>.<claims>.<signature>", each part base64url-encoded. header gets "alg" (the algorithm's
// name) and "typ" ("JWT") besides what it holds; claims are written as given. The key is a PEM RSA private key
// (PKCS#8 or PKCS#1), with the errors of CheckJWTKey.
Result<std::string> SignJWT(std::string_view private_key_pem, JWTAlgorithm alg, nlohmann::json header,
                            const nlohmann::json& claims);

}  // namespace quorv::http
