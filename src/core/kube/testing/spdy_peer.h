#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/kube/testing/fake_api_server.h"

namespace quorv::kube::testing {

// The pod side of port forwarding, as the API server and kubelet speak it: answers the upgrade with 101, replies to
// each SYN_STREAM, joins each data stream to host (127.0.0.1 unless given) at the stream's "port" header, and echoes
// the client's PINGs. Install it with FakeAPIServer::SetUpgradeHandler.
class SpdyPeer {
 public:
  void Serve(const FakeRequest& req, RawConn& conn, const std::string& host = "127.0.0.1");
  // The header lists of the streams opened so far, in order.
  std::vector<std::map<std::string, std::string>> Streams();

 private:
  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> streams_;
};

}  // namespace quorv::kube::testing
