#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "core/kube/clientset.h"

namespace quorv::kube {

// Names one key of a secret.
struct SecretKeySelector {
  std::string name;
  std::string key;
  bool optional = false;
};

class SecretsReader {
 public:
  virtual ~SecretsReader() = default;
  // The value of the selector's key in the secret's data, as text.
  virtual Result<std::string> ReadSecret(std::string_view ns, const SecretKeySelector& selector) = 0;
};

// Reads through the API server. A key absent from the secret's data fails with "key %q in secret %q not found"
// (the string data of a secret is never returned by the server, so it is not consulted).
std::unique_ptr<SecretsReader> NewSecretsReader(std::shared_ptr<Clientset> client);

}  // namespace quorv::kube
