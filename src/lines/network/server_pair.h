#pragma once

#include <memory>

#include "lines/network/server.h"

namespace quorv::lines::network {

// TCP and UDP served together on one address.
class TCPUDPServer final : public Server {
 public:
  // The two addresses must read the same: "servers must have the same listener address".
  static Result<std::unique_ptr<TCPUDPServer>> New(std::unique_ptr<Server> tcp, std::unique_ptr<Server> udp);

  // The TCP server's address under the network name "tcp/udp".
  NetAddr Addr() const override { return addr_; }
  // TCP first; UDP only when TCP is serving.
  Error Serve() override;
  // Closes both at once and waits for both; their failures combined.
  Error Close() override;

 private:
  TCPUDPServer(std::unique_ptr<Server> tcp, std::unique_ptr<Server> udp);

  NetAddr addr_;
  std::unique_ptr<Server> tcp_;
  std::unique_ptr<Server> udp_;
};

}  // namespace quorv::lines::network
