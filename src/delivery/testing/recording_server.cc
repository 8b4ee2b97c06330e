#include "delivery/testing/recording_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <stdexcept>

namespace quorv::delivery::testing {

RecordingServer::RecordingServer(Respond respond) : respond_(std::move(respond)) {
  http::ServerOptions options;
  options.handler = [this](http::Request& req, http::Response& resp) {
    Respond respond;
    {
      // The callback is copied under the lock and run after its release, so it can itself call
      // Requests() or SetRespond() without deadlocking.
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      respond = respond_;
    }
    resp.SetStatus(204);
    if (respond) respond(req, resp);
  };
  auto server = http::Server::New(io_.get_executor(), std::move(options));
  if (!server) throw std::runtime_error(server.error().Message());
  server_ = std::move(*server);
  auto listener = http::NewTCPListener(io_.get_executor(), "127.0.0.1:0", std::chrono::seconds(10));
  if (!listener) throw std::runtime_error(listener.error().Message());
  address_ = (*listener)->AddrString();
  server_->Serve(std::move(*listener));
  for (int i = 0; i < 2; ++i) {
    threads_.emplace_back([this] {
      // run() returns once nothing is pending; the guard counts as work and keeps the thread in it
      // until io_.stop().
      auto guard = boost::asio::make_work_guard(io_);
      io_.run();
    });
  }
}

RecordingServer::~RecordingServer() {
  server_->Close();
  io_.stop();
  for (auto& t : threads_) t.join();
}

std::string RecordingServer::URL(std::string_view path) const { return "http://" + address_ + std::string(path); }

std::vector<http::Request> RecordingServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RecordingServer::SetRespond(Respond respond) {
  std::lock_guard lock(mu_);
  respond_ = std::move(respond);
}

}  // namespace quorv::delivery::testing
