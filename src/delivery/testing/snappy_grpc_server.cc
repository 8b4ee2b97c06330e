/*
 * Speaks HTTP/2 through nghttp2 over plain sockets and answers unary gRPC calls from a handler.
 * Accept() gives each connection its own thread running Serve(), which feeds received bytes to
 * nghttp2; the callbacks gather headers and body per stream until the client ends it. Respond()
 * then decodes the message, records the call, asks the handler and queues the response, whose body
 * and trailers ReadData() supplies. Connection state belongs to its thread, while mu_ guards the
 * recorded calls and the lists of sockets and threads shared with the destructor.
 */
#include "delivery/testing/snappy_grpc_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "delivery/clients/gateway/framed_snappy.h"

namespace quorv::delivery::testing {
namespace {

// One call in progress. It has to live until the stream closes, because ReadData() reads out and
// reply after Respond() has returned.
struct Stream {
  SnappyCall call;
  std::string body;
  std::string out;  // the framed response message
  size_t sent = 0;
  SnappyReply reply;
};

// State of one connection, passed to the nghttp2 callbacks as their user pointer. It is used by
// that connection's thread alone and so needs no lock.
struct Conn {
  int fd = -1;
  SnappyGRPCServer* server = nullptr;
  nghttp2_session* session = nullptr;
  std::map<int32_t, Stream> streams;
};

// Points at name and value, which must live until the frame is submitted (nghttp2 copies them then).
nghttp2_nv Header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

// Puts the gRPC prefix before a message: one flag byte, then the length as four bytes, highest
// first. A compressed message of 300 bytes starts with 01 00 00 01 2c.
std::string Frame(std::string_view message, bool compressed) {
  std::string out(1, compressed ? '\x01' : '\x00');
  const auto n = static_cast<uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(message);
  return out;
}

// Called by nghttp2 whenever it can send more of a response body; sent remembers how far earlier
// calls got, so a message larger than length goes out in several pieces.
ssize_t ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                 nghttp2_data_source*, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  Stream& s = it->second;
  const size_t n = std::min(length, s.out.size() - s.sent);
  std::memcpy(buf, s.out.data() + s.sent, n);
  s.sent += n;
  if (s.sent == s.out.size()) {
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    // NO_END_STREAM above keeps the stream open after the last body byte. Without it the final
    // DATA frame would end the stream and the trailers with the gRPC status could not follow.
    const std::string status = std::to_string(s.reply.grpc_status);
    std::vector<nghttp2_nv> trailers = {Header("grpc-status", status)};
    if (!s.reply.grpc_message.empty()) trailers.push_back(Header("grpc-message", s.reply.grpc_message));
    nghttp2_submit_trailer(session, stream_id, trailers.data(), trailers.size());
  }
  return static_cast<ssize_t>(n);
}

// Runs once the client has ended its side of the stream, so the body is complete here.
void Respond(Conn* c, int32_t stream_id) {
  Stream& s = c->streams[stream_id];
  std::string_view body = s.body;
  // The first five bytes are the flag and length prefix. A shorter body leaves the message empty
  // and the flag false, and the handler is still asked.
  if (body.size() >= 5) {
    s.call.compressed = body[0] == '\x01';
    std::string_view msg = body.substr(5);
    if (s.call.compressed) {
      // Decoding is capped at 4 << 20 bytes (4 MiB). A failure is recorded as a marker text
      // instead of ending the call, so the test can see it in Calls().
      auto decoded = clients::gateway::DecodeFramedSnappy(msg, 4 << 20);
      s.call.message = decoded ? *decoded : "<undecodable>";
    } else {
      s.call.message = std::string(msg);
    }
  }
  // Recorded before the handler runs, so the call is visible in Calls() even while the handler is
  // still busy.
  c->server->Record(s.call);
  // mu_ is not held here: the handler may call Calls(), and handlers for different connections can
  // run at the same time.
  s.reply = c->server->Handle(s.call);
  // With another status out stays empty; the first ReadData() call then finds 0 of 0 bytes left,
  // returns no data and submits the trailers at once.
  if (s.reply.grpc_status == 0) {
    s.out = s.reply.compress ? Frame(clients::gateway::EncodeFramedSnappy(s.reply.message), true)
                             : Frame(s.reply.message, false);
  }
  const std::string status = std::to_string(s.reply.http_status);
  const std::string ct = "application/grpc";
  const std::string enc = "snappy";
  std::vector<nghttp2_nv> headers = {Header(":status", status), Header("content-type", ct)};
  if (s.reply.compress) headers.push_back(Header("grpc-encoding", enc));
  const std::string grpc_status = std::to_string(s.reply.grpc_status);
  if (s.reply.trailers_only) {
    headers.push_back(Header("grpc-status", grpc_status));
    if (!s.reply.grpc_message.empty()) headers.push_back(Header("grpc-message", s.reply.grpc_message));
    // Without a data provider nghttp2 ends the stream with this HEADERS frame, which is what puts
    // the status in the response head.
    nghttp2_submit_response(c->session, stream_id, headers.data(), headers.size(), nullptr);
    return;
  }
  nghttp2_data_provider provider{};
  provider.read_callback = ReadData;
  nghttp2_submit_response(c->session, stream_id, headers.data(), headers.size(), &provider);
}

void Serve(Conn* c) {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(
      cbs, +[](nghttp2_session*, const uint8_t* data, size_t length, int, void* user) -> ssize_t {
        auto* c = static_cast<Conn*>(user);
        size_t done = 0;
        while (done < length) {
          // send() may take part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
          // closed peer into an error here instead of a SIGPIPE that would end the test process.
          ssize_t n = ::send(c->fd, data + done, length - done, MSG_NOSIGNAL);
          if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
          done += static_cast<size_t>(n);
        }
        return static_cast<ssize_t>(length);
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs,
      +[](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
          size_t valuelen, uint8_t, void* user) -> int {
        auto* c = static_cast<Conn*>(user);
        if (frame->hd.type != NGHTTP2_HEADERS) return 0;
        std::string n(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        // The first header of a stream creates its entry.
        Stream& s = c->streams[frame->hd.stream_id];
        if (n == ":path") s.call.method = v;
        s.call.headers.emplace(std::move(n), std::move(v));
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, +[](nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) -> int {
        static_cast<Conn*>(user)->streams[stream_id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, +[](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        // A client can end its side on a DATA frame or, when it sends no body, on the HEADERS
        // frame itself.
        if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
            (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
          Respond(static_cast<Conn*>(user), frame->hd.stream_id);
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cbs, +[](nghttp2_session*, int32_t stream_id, uint32_t, void* user) -> int {
        // Frees the call's buffers; references to this Stream are dead from here on.
        static_cast<Conn*>(user)->streams.erase(stream_id);
        return 0;
      });
  nghttp2_session_server_new(&c->session, cbs, c);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_settings_entry iv[1] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(c->session, NGHTTP2_FLAG_NONE, iv, 1);

  uint8_t buf[16384];
  while (!c->server->Stopping()) {
    // Sending comes first in the loop: it flushes the initial SETTINGS and then whatever the
    // callbacks queued during the previous receive.
    if (nghttp2_session_send(c->session) != 0) break;
    if (!nghttp2_session_want_read(c->session) && !nghttp2_session_want_write(c->session)) break;
    pollfd p{c->fd, POLLIN, 0};
    // The 50 ms limit lets an idle connection look at Stopping() again.
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(c->fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(c->session, buf, static_cast<size_t>(n)) < 0) break;
  }
  nghttp2_session_del(c->session);
}

}  // namespace

SnappyGRPCServer::SnappyGRPCServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so bind() picks a free one and getsockname() reads it back for
  // address_.
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("snappy gRPC server: cannot listen");
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  accept_thread_ = std::thread([this] { Accept(); });
}

SnappyGRPCServer::~SnappyGRPCServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Once the accept thread has ended, no connection can be added to the lists handled below.
  accept_thread_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    absl::MutexLock lock(&mu_);
    for (int fd : conn_fds_) ::shutdown(fd, SHUT_RDWR);
    // The threads are moved out so that they can be joined without mu_; a connection thread may
    // still need it in Record().
    threads = std::move(conn_threads_);
  }
  for (auto& t : threads) t.join();
  absl::MutexLock lock(&mu_);
  // Closed only after the joins, since the system could otherwise reuse a descriptor number that a
  // connection thread is still using.
  for (int fd : conn_fds_) ::close(fd);
}

void SnappyGRPCServer::Accept() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    // Held over both additions, so the socket and its thread are registered together.
    absl::MutexLock lock(&mu_);
    conn_fds_.push_back(fd);
    conn_threads_.emplace_back([this, fd] {
      Conn c;
      c.fd = fd;
      c.server = this;
      Serve(&c);
    });
  }
}

std::vector<SnappyCall> SnappyGRPCServer::Calls() const {
  absl::MutexLock lock(&mu_);
  return calls_;
}

void SnappyGRPCServer::Record(SnappyCall call) {
  absl::MutexLock lock(&mu_);
  calls_.push_back(std::move(call));
}

}  // namespace quorv::delivery::testing
