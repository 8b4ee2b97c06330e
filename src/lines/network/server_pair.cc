/*
 * Runs a TCP and a UDP server as one, under one shared address.
 */
#include "lines/network/server_pair.h"

#include <future>

#include "base/errors/multi_error.h"

namespace quorv::lines::network {

// `addr_` must be initialised before `tcp_`, since the move leaves `tcp` null.
TCPUDPServer::TCPUDPServer(std::unique_ptr<Server> tcp, std::unique_ptr<Server> udp)
    : addr_(tcp->Addr()), tcp_(std::move(tcp)), udp_(std::move(udp)) {
  addr_.network = "tcp/udp";
}

Result<std::unique_ptr<TCPUDPServer>> TCPUDPServer::New(std::unique_ptr<Server> tcp, std::unique_ptr<Server> udp) {
  if (!tcp || !udp) return Fail(errors::New("servers must both be set"));
  // The text holds IP and port but not the network name, which differs.
  if (tcp->Addr().String() != udp->Addr().String()) {
    return Fail(errors::New("servers must have the same listener address"));
  }
  return std::unique_ptr<TCPUDPServer>(new TCPUDPServer(std::move(tcp), std::move(udp)));
}

Error TCPUDPServer::Serve() {
  if (Error err = tcp_->Serve()) return err;
  return udp_->Serve();
}

Error TCPUDPServer::Close() {
  // UDP closes on another thread while TCP closes here; `get` waits for it, so both errors are
  // collected.
  auto udp_closed = std::async(std::launch::async, [this] { return udp_->Close(); });
  errors::MultiError errs;
  errs = errs.Add(tcp_->Close());
  errs = errs.Add(udp_closed.get());
  return errs.FinalError();
}

}  // namespace quorv::lines::network
