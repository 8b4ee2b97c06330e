#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/kube/testing/fake_api_server.h"

namespace quorv::kube::testing {

// The pod side of port forwarding, as the API server and kubelet speak it: answers the upgrade with 101, replies to
// each SYN_STREAM, and joins each data stream to 127.0.0.1 at the stream's "port" header. Install it with
// FakeAPIServer::SetUpgradeHandler (on a server without TLS, whose connections may be read and written from two
// threads).
class SpdyPeer {
 public:
  void Serve(const FakeRequest& req, RawConn& conn);
  // The header lists of the streams opened so far, in order.
  std::vector<std::map<std::string, std::string>> Streams();

 private:
  std::mutex mu_;
  std::vector<std::map<std::string, std::string>> streams_;
};

}  // namespace quorv::kube::testing
