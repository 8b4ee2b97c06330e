/*
 * Sets up a temporary directory of credentials for a fake server, starting in the constructor and
 * ending with its removal in the destructor. Write puts every file in place, and KubeConfig uses
 * it too, after filling in the server's URL and CA.
 */
#include "core/kube/testing/fixture_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding/base64.h"

namespace quorv::kube::testing {
namespace {

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again.
void Replace(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
}

}  // namespace

FixtureDir::FixtureDir(const FakeAPIServer& server) : server_url_(server.URL()), ca_pem_(server.pki().ca_pem) {
  std::string templ = (std::filesystem::temp_directory_path() / "kube-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable buffer.
  path_ = mkdtemp(templ.data());
  Write("ca.crt", server.pki().ca_pem);
  Write("other-ca.crt", OtherTestPKI().ca_pem);
  Write("client.crt", server.pki().client_cert_pem);
  Write("client.key", server.pki().client_key_pem);
  Write("token", "test-token\n");
  Write("namespace", "monitoring");
}

FixtureDir::~FixtureDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void FixtureDir::Write(const std::string& name, const std::string& content) const {
  // Written aside and renamed, as the kubelet replaces a rotated token.
  std::string tmp = File(name + ".tmp");
  {
    // The inner block closes and flushes the stream before the rename, so readers never find a
    // partly written file under the final name.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
  }
  std::filesystem::rename(tmp, File(name));
}

std::string FixtureDir::KubeConfig(const std::string& name) const {
  std::ifstream in(std::string(QUORV_SOURCE_DIR) + "/src/core/kube/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  Replace(text, "SERVER", server_url_);
  // A kubeconfig carries inline CA data as base64 of the PEM.
  Replace(text, "CA_DATA", encoding::Base64Encode(ca_pem_));
  Write(name, text);
  return File(name);
}

}  // namespace quorv::kube::testing
