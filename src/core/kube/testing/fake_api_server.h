#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/kube/testing/pki.h"

// A small Kubernetes API server for tests, from the wire format: HTTPS with a test CA, a bearer-token (or client
// certificate) check, lists with selectors and paging, watches from a resource version with bookmarks, 410s once
// history is compacted, Status errors, and hooks for anything else (a kubelet's /pods, node proxies, faults).
// One thread per connection.
namespace quorv::kube::testing {

struct FakeRequest {
  std::string method;
  std::string target;  // as sent
  std::string path;    // decoded
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool client_cert = false;  // a verified client certificate came with the connection

  std::string Query(const std::string& k) const {
    auto it = query.find(k);
    return it == query.end() ? std::string() : it->second;
  }
};

struct FakeResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// A connection taken over after a "101 Switching Protocols" answer (port forwarding).
class RawConn {
 public:
  virtual ~RawConn() = default;
  // Reads some bytes; 0 at the end or on an error.
  virtual size_t Read(char* buf, size_t n) = 0;
  virtual bool Write(std::string_view data) = 0;
  virtual void Close() = 0;
};

struct FakeAPIServerOptions {
  bool tls = true;
  std::string token = "test-token";  // empty: no authentication
  const TestPKI* pki = nullptr;      // none: SharedTestPKI()
};

// A Status object as the API server writes it.
FakeResponse StatusResponse(int code, const std::string& reason, const std::string& message);

class FakeAPIServer {
 public:
  using Handler = std::function<std::optional<FakeResponse>(const FakeRequest&)>;
  // Handles an upgrade request; takes the connection once it has answered 101 on it.
  using UpgradeHandler = std::function<void(const FakeRequest&, RawConn& conn)>;

  explicit FakeAPIServer(FakeAPIServerOptions options = {});
  ~FakeAPIServer();
  FakeAPIServer(const FakeAPIServer&) = delete;
  FakeAPIServer& operator=(const FakeAPIServer&) = delete;

  std::string URL() const;
  unsigned short port() const { return port_; }
  const TestPKI& pki() const { return *pki_; }

  // Stores obj (at collection, e.g. "/api/v1/pods") as a new version and tells the watches.
  void Add(const std::string& collection, nlohmann::json obj);
  void Modify(const std::string& collection, nlohmann::json obj);
  void Delete(const std::string& collection, const std::string& ns, const std::string& name);
  // Changes objects without any watch seeing it (as while a watch was down and history was lost).
  void AddSilently(const std::string& collection, nlohmann::json obj);
  void DeleteSilently(const std::string& collection, const std::string& ns, const std::string& name);
  // History before now is gone: watches and exact lists from older versions get 410.
  void Compact();
  // Every open watch of collection gets a BOOKMARK at the current version.
  void SendBookmark(const std::string& collection);
  // Every open watch ends (the stream is closed in order).
  void CutWatches();
  // Continue tokens handed out so far expire.
  void ExpireContinueTokens();
  // The stored objects of collection, and one of them.
  std::vector<nlohmann::json> Objects(const std::string& collection) const;
  std::optional<nlohmann::json> Object(const std::string& collection, const std::string& ns,
                                       const std::string& name) const;
  int64_t ResourceVersion() const;
  size_t OpenWatches() const;

  void SetToken(std::string token);
  void SetVersion(nlohmann::json version);
  // Consulted first for every request; nothing lets the server answer.
  void SetHandler(Handler handler);
  void SetUpgradeHandler(UpgradeHandler handler);

  std::vector<FakeRequest> Requests() const;
  // Requests whose path is path.
  std::vector<FakeRequest> RequestsTo(const std::string& path) const;
  bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  const TestPKI* pki_;
  unsigned short port_ = 0;
};

}  // namespace quorv::kube::testing
