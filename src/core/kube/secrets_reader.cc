/*
 * Implements SecretsReader on a shared Clientset: one GetSecret call per read, with no caching, so
 * a changed secret is seen by the next read.
 */
#include "core/kube/secrets_reader.h"

namespace quorv::kube {
namespace {

class APISecretsReader final : public SecretsReader {
 public:
  explicit APISecretsReader(std::shared_ptr<Clientset> client) : client_(std::move(client)) {}

  Result<std::string> ReadSecret(std::string_view ns, const SecretKeySelector& selector) override {
    // Each read gets its own 30-second limit, since the interface takes no context from the
    // caller.
    auto secret = client_->GetSecret(core::Context().WithTimeout(std::chrono::seconds(30)), ns, selector.name);
    if (!secret) return Fail(secret.error());
    auto it = secret->data.find(selector.key);
    // An absent key is an error even when selector.optional is set; this code does not look at
    // that flag.
    if (it == secret->data.end()) {
      return Fail(errors::Errorf("key \"{}\" in secret \"{}\" not found", selector.key, selector.name));
    }
    return it->second;
  }

 private:
  std::shared_ptr<Clientset> client_;
};

}  // namespace

std::unique_ptr<SecretsReader> NewSecretsReader(std::shared_ptr<Clientset> client) {
  return std::make_unique<APISecretsReader>(std::move(client));
}

}  // namespace quorv::kube
