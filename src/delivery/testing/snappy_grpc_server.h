#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A gRPC server for unary calls over cleartext HTTP/2 that reads and writes messages compressed as "snappy" (the
// framed stream format), which grpc++ cannot: the backend's gateway does. For tests, on a loopback port; one
// thread per connection.
namespace quorv::delivery::testing {

struct SnappyCall {
  std::string method;  // the :path
  std::multimap<std::string, std::string> headers;
  bool compressed = false;  // the request message's flag
  std::string message;      // decompressed
};

struct SnappyReply {
  int grpc_status = 0;
  std::string grpc_message;  // sent as it is: the test percent-encodes what needs it
  std::string message;       // sent only with status 0
  bool compress = true;      // as framed snappy, with "grpc-encoding: snappy"
  int http_status = 200;
  bool trailers_only = false;  // the status in the response head, as servers answer errors
};

class SnappyGRPCServer {
 public:
  using Handler = std::function<SnappyReply(const SnappyCall&)>;

  explicit SnappyGRPCServer(Handler handler);
  ~SnappyGRPCServer();
  SnappyGRPCServer(const SnappyGRPCServer&) = delete;
  SnappyGRPCServer& operator=(const SnappyGRPCServer&) = delete;

  // "127.0.0.1:<port>"
  const std::string& Address() const { return address_; }
  std::vector<SnappyCall> Calls() const;
  // Kept by the connection threads.
  void Record(SnappyCall call);
  SnappyReply Handle(const SnappyCall& call) { return handler_(call); }
  bool Stopping() const { return stop_.load(); }

 private:
  void Accept();

  Handler handler_;
  int listen_fd_ = -1;
  std::string address_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;

  mutable absl::Mutex mu_;
  std::vector<SnappyCall> calls_ ABSL_GUARDED_BY(mu_);
  std::vector<int> conn_fds_ ABSL_GUARDED_BY(mu_);
  std::vector<std::thread> conn_threads_ ABSL_GUARDED_BY(mu_);
};

}  // namespace quorv::delivery::testing
