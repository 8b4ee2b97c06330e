#pragma once

#include <string>

namespace quorv::kube::testing {

// A test certificate authority with a server certificate (127.0.0.1 and localhost) and a client certificate that
// it signed, all PEM.
struct TestPKI {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
};

// Made once per process (key generation is slow) and shared.
const TestPKI& SharedTestPKI();
// A second, unrelated authority: certificates of the first do not verify against it.
const TestPKI& OtherTestPKI();

}  // namespace quorv::kube::testing
