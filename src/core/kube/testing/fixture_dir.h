#pragma once

#include <string>

#include "core/kube/testing/fake_api_server.h"

namespace quorv::kube::testing {

// A temporary directory holding the test PKI's files (ca.crt, other-ca.crt, client.crt, client.key), a token
// file and the service-account layout (token, ca.crt, namespace), removed with the object.
class FixtureDir {
 public:
  explicit FixtureDir(const FakeAPIServer& server);
  ~FixtureDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  void Write(const std::string& name, const std::string& content) const;
  // Copies the kubeconfig fixture src/core/kube/testdata/<name> with SERVER and CA_DATA filled in; its path.
  std::string KubeConfig(const std::string& name) const;

 private:
  std::string path_;
  std::string server_url_;
  std::string ca_pem_;
};

}  // namespace quorv::kube::testing
