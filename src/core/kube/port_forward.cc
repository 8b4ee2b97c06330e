#include "core/kube/port_forward.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "core/kube/api_error.h"
#include "core/kube/spdy_frames.h"

namespace quorv::kube {
namespace {

constexpr std::chrono::seconds kUpgradeTimeout{30};
constexpr size_t kReadChunk = 32 << 10;

// One forwarded local connection and its two streams.
struct LocalConn {
  int fd = -1;
  uint32_t error_stream = 0;
  uint32_t data_stream = 0;
  bool replied = false;      // the data stream's SYN_REPLY arrived: data may be sent
  bool local_done = false;   // the local side ended (FIN sent)
  bool remote_done = false;  // the pod's side ended
  std::string pending;       // local bytes waiting for the reply
};

class SpdyForwarder final : public PortForwarder {
 public:
  ~SpdyForwarder() override { Close(); }

  static Result<std::unique_ptr<PortForwarder>> Start(const RestConfig& cfg, const std::string& url, int local_port,
                                                      int remote_port, log::Logger logger) {
    std::unique_ptr<SpdyForwarder> f(new SpdyForwarder());
    f->remote_port_ = remote_port;
    f->logger_ = std::move(logger);
    if (Error err = f->Listen(local_port)) return Fail(err);
    if (Error err = f->Upgrade(cfg, url)) return Fail(err);
    if (pipe2(f->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(errors::Errorf("pipe: {}", std::strerror(errno)));
    SpdyForwarder* raw = f.get();
    f->thread_ = std::thread([raw] { raw->Run(); });
    pthread_setname_np(f->thread_.native_handle(), "quorv-portfwd");
    return std::unique_ptr<PortForwarder>(std::move(f));
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    if (wake_[1] >= 0) {
      char c = 1;
      (void)!write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    for (auto& [id, c] : conns_) ::close(c.fd);
    conns_.clear();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (curl_) curl_easy_cleanup(curl_);
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
    listen_fd_ = -1;
    curl_ = nullptr;
    wake_[0] = wake_[1] = -1;
  }

 private:
  SpdyForwarder() = default;

  Error Listen(int port) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listen_fd_ < 0) return errors::Errorf("socket: {}", std::strerror(errno));
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 16) != 0) {
      return errors::Errorf("unable to listen on port {}: {}", port, std::strerror(errno));
    }
    return {};
  }

  // Sends all of data over the upgraded connection, waiting while the socket is full.
  Error Send(std::string_view data) {
    while (!data.empty()) {
      size_t n = 0;
      CURLcode rc = curl_easy_send(curl_, data.data(), data.size(), &n);
      if (rc == CURLE_AGAIN) {
        pollfd p{sock_, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      if (rc != CURLE_OK) return errors::Errorf("spdy: send: {}", curl_easy_strerror(rc));
      data.remove_prefix(n);
    }
    return {};
  }

  // Reads what is there into in_; false at the end of the connection or on an error.
  bool Receive() {
    char buf[kReadChunk];
    for (;;) {
      size_t n = 0;
      CURLcode rc = curl_easy_recv(curl_, buf, sizeof buf, &n);
      if (rc == CURLE_AGAIN) return true;
      if (rc != CURLE_OK || n == 0) return false;
      in_.append(buf, n);
    }
  }

  Error Upgrade(const RestConfig& cfg, const std::string& url) {
    curl_ = curl_easy_init();
    CURL* e = curl_;
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Upgrades need HTTP/1.1: no HTTP/2 in ALPN.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_SSL_ENABLE_ALPN, 0L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kUpgradeTimeout.count() * 1000));
    ApplyTLS(e, cfg.tls);
    CURLcode rc = curl_easy_perform(e);
    if (rc != CURLE_OK) return errors::Errorf("error upgrading connection: {}", curl_easy_strerror(rc));
    curl_socket_t s = CURL_SOCKET_BAD;
    curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &s);
    sock_ = static_cast<int>(s);

    // The request line and Host from the URL.
    std::string_view rest = url;
    auto scheme = rest.find("://");
    if (scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    auto slash = rest.find('/');
    std::string host(rest.substr(0, slash));
    std::string target(slash == std::string_view::npos ? "/" : rest.substr(slash));
    std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n", target, host);
    if (cfg.token) {
      auto t = cfg.token->Token();
      if (!t) return errors::WithMessage(t.error(), "failed to get bearer token");
      if (!t->empty()) req += "Authorization: Bearer " + t->Reveal() + "\r\n";
    }
    if (!cfg.user_agent.empty()) req += "User-Agent: " + cfg.user_agent + "\r\n";
    for (const auto& h : cfg.headers) req += h + "\r\n";
    req +=
        "Connection: Upgrade\r\nUpgrade: SPDY/3.1\r\nX-Stream-Protocol-Version: portforward.k8s.io\r\n"
        "Content-Length: 0\r\n\r\n";
    if (Error err = Send(req)) return errors::WithMessage(err, "error upgrading connection");

    const auto deadline = std::chrono::steady_clock::now() + kUpgradeTimeout;
    size_t head_end;
    while ((head_end = in_.find("\r\n\r\n")) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return errors::New("error upgrading connection: timed out");
      pollfd p{sock_, POLLIN, 0};
      poll(&p, 1, 200);
      if (!Receive() && in_.find("\r\n\r\n") == std::string::npos) {
        return errors::New("error upgrading connection: the server closed the connection");
      }
      if (in_.size() > (1 << 20)) return errors::New("error upgrading connection: answer too large");
    }
    std::string head = in_.substr(0, head_end);
    in_.erase(0, head_end + 4);
    int status = 0;
    if (head.size() > 12) status = std::atoi(head.c_str() + 9);
    auto lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (status != 101 || lower.find("upgrade: spdy/3.1") == std::string::npos) {
      // What a refusing server said, as far as it arrived (a Status body, usually).
      pollfd p{sock_, POLLIN, 0};
      poll(&p, 1, 200);
      (void)Receive();
      Error cause = status ? StatusError(status, in_) : errors::New("malformed answer");
      return errors::WithMessagef(cause, "unable to upgrade connection (status {})", status);
    }
    return {};
  }

  void Accept() {
    for (;;) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      LocalConn c;
      c.fd = fd;
      c.error_stream = next_stream_;
      c.data_stream = next_stream_ + 2;
      next_stream_ += 4;
      const std::string port = std::to_string(remote_port_);
      const std::string id = std::to_string(request_id_++);
      std::string out;
      spdy::AppendSynStream(out, c.error_stream, z_, {{"streamtype", "error"}, {"port", port}, {"requestid", id}});
      // The client never writes on the error stream.
      spdy::AppendData(out, c.error_stream, spdy::kFlagFin, {});
      spdy::AppendSynStream(out, c.data_stream, z_, {{"streamtype", "data"}, {"port", port}, {"requestid", id}});
      out_ += out;
      conns_[c.data_stream] = std::move(c);
    }
  }

  LocalConn* ByStream(uint32_t id) {
    auto it = conns_.find(id);
    if (it != conns_.end()) return &it->second;
    it = conns_.find(id + 2);  // the error stream precedes its data stream
    if (it != conns_.end() && it->second.error_stream == id) return &it->second;
    return nullptr;
  }

  void Drop(uint32_t data_stream) {
    auto it = conns_.find(data_stream);
    if (it == conns_.end()) return;
    if (!it->second.local_done || !it->second.remote_done) spdy::AppendRst(out_, data_stream, spdy::kRstCancel);
    ::close(it->second.fd);
    conns_.erase(it);
  }

  // Handles the frames in in_; false when the session is over.
  bool HandleFrames() {
    spdy::Frame f;
    size_t n;
    while ((n = spdy::ParseFrame(in_, &f)) > 0) {
      bool keep = HandleFrame(f);
      in_.erase(0, n);
      if (!keep) return false;
    }
    return true;
  }

  bool HandleFrame(const spdy::Frame& f) {
    if (f.control) {
      switch (f.type) {
        case spdy::kSynReply:
          if (LocalConn* c = ByStream(f.stream_id); c && c->data_stream == f.stream_id) {
            c->replied = true;
            if (!c->pending.empty()) {
              spdy::AppendData(out_, c->data_stream, 0, c->pending);
              c->pending.clear();
            }
            if (c->local_done) spdy::AppendData(out_, c->data_stream, spdy::kFlagFin, {});
          }
          return true;
        case spdy::kRstStream:
          if (LocalConn* c = ByStream(f.stream_id)) {
            c->remote_done = true;
            c->local_done = true;
            Drop(c->data_stream);
          }
          return true;
        case spdy::kPing:
          // The server's pings (even ids) are echoed.
          if (f.payload.size() == 4 && (spdy::ReadU32(f.payload) % 2) == 0) {
            spdy::AppendControl(out_, spdy::kPing, 0, f.payload);
          }
          return true;
        case spdy::kGoAway: return false;
        default: return true;  // SETTINGS, WINDOW_UPDATE, HEADERS: nothing to do
      }
    }
    LocalConn* c = ByStream(f.stream_id);
    if (!c) return true;
    if (f.stream_id == c->error_stream) {
      if (!f.payload.empty()) {
        logger_.Warn("port forwarding error", {log::String("message", std::string(f.payload))});
        c->remote_done = true;
        Drop(c->data_stream);
      }
      return true;
    }
    std::string_view data = f.payload;
    while (!data.empty()) {
      ssize_t w = ::send(c->fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        pollfd p{c->fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
      if (w <= 0) {
        c->local_done = true;
        Drop(c->data_stream);
        return true;
      }
      data.remove_prefix(static_cast<size_t>(w));
    }
    if (f.flags & spdy::kFlagFin) {
      c->remote_done = true;
      ::shutdown(c->fd, SHUT_WR);
      if (c->local_done) Drop(c->data_stream);
    }
    return true;
  }

  void ReadLocal(LocalConn& c) {
    char buf[kReadChunk];
    for (;;) {
      ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;  // EAGAIN
      if (r == 0) {
        c.local_done = true;
        if (c.replied) spdy::AppendData(out_, c.data_stream, spdy::kFlagFin, {});
        if (c.remote_done) Drop(c.data_stream);
        return;
      }
      if (c.replied) {
        spdy::AppendData(out_, c.data_stream, 0, std::string_view(buf, static_cast<size_t>(r)));
      } else {
        c.pending.append(buf, static_cast<size_t>(r));
      }
    }
  }

  void Run() {
    if (!HandleFrames()) return;
    for (;;) {
      if (!out_.empty()) {
        if (Send(out_)) return;
        out_.clear();
      }
      std::vector<pollfd> fds;
      fds.push_back({wake_[0], POLLIN, 0});
      fds.push_back({listen_fd_, POLLIN, 0});
      fds.push_back({sock_, POLLIN, 0});
      std::vector<uint32_t> ids;
      for (auto& [id, c] : conns_) {
        if (c.local_done) continue;
        fds.push_back({c.fd, POLLIN, 0});
        ids.push_back(id);
      }
      if (poll(fds.data(), fds.size(), 5000) < 0 && errno != EINTR) return;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) Accept();
      if (fds[2].revents) {
        bool open = Receive();
        if (!HandleFrames() || !open) break;
      }
      for (size_t i = 0; i < ids.size(); ++i) {
        if (!fds[i + 3].revents) continue;
        auto it = conns_.find(ids[i]);
        if (it != conns_.end()) ReadLocal(it->second);
      }
    }
    // A polite end of the session.
    std::string bye;
    std::string body;
    spdy::AppendU32(body, 0);
    spdy::AppendU32(body, 0);
    spdy::AppendControl(bye, spdy::kGoAway, 0, body);
    (void)Send(out_ + bye);
  }

  int listen_fd_ = -1;
  CURL* curl_ = nullptr;
  int sock_ = -1;
  int wake_[2] = {-1, -1};
  int remote_port_ = 0;
  log::Logger logger_;
  spdy::HeaderCompressor z_;
  std::string in_;
  std::string out_;
  uint32_t next_stream_ = 1;
  uint64_t request_id_ = 0;
  std::map<uint32_t, LocalConn> conns_;  // by data stream
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<PortForwarder>> PortForwarder::Start(const RestConfig& cfg, const std::string& url,
                                                            int local_port, int remote_port, log::Logger logger) {
  return SpdyForwarder::Start(cfg, url, local_port, remote_port, std::move(logger));
}

}  // namespace quorv::kube
