/*
 * Plays the kubelet's end of a SPDY port forward over a connection that has been taken over. The
 * calling thread reads and handles frames, opening one TCP connection to host for each data
 * stream, while a pump thread per connection carries the replies back. Serve returns only after
 * all pumps have been joined. The headers of every stream opened are kept under mu_, so a test can
 * read them through Streams meanwhile.
 */
#include "core/kube/testing/spdy_peer.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <thread>

#include "core/kube/spdy_frames.h"

namespace quorv::kube::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void SpdyPeer::Serve(const FakeRequest&, RawConn& conn, const std::string& host) {
  if (!conn.Write("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n"
                  "X-Stream-Protocol-Version: portforward.k8s.io\r\n\r\n")) {
    return;
  }
  std::mutex write_mu;
  // The read loop and the pumps all send on conn; the lock keeps their frames from interleaving.
  auto write = [&](const std::string& frames) {
    std::lock_guard l(write_mu);
    return conn.Write(frames);
  };
  // SPDY header compression carries its state from one block to the next, so a connection needs a
  // single inflater and deflater, used in frame order. Only the reading thread touches them.
  spdy::HeaderDecompressor inflater;
  spdy::HeaderCompressor deflater;
  asio::io_context io;
  std::map<uint32_t, std::shared_ptr<tcp::socket>> pods;
  std::vector<std::thread> pumps;
  std::string in;
  char buf[16384];
  bool open = true;
  while (open) {
    size_t n = conn.Read(buf, sizeof buf);
    if (n == 0) break;
    in.append(buf, n);
    spdy::Frame f;
    size_t used;
    // One read may bring several frames or part of one. A result of 0 leaves the remainder in the
    // buffer for the next read to extend.
    while (open && (used = spdy::ParseFrame(in, &f)) > 0) {
      if (f.control && f.type == spdy::kSynStream && f.payload.size() >= 10) {
        // The header block follows 10 fixed bytes: two 4-byte stream ids, then priority and slot.
        // The size check above keeps substr in range.
        auto headers = inflater.Decompress(f.payload.substr(10));
        std::map<std::string, std::string> h;
        if (headers) h.insert(headers->begin(), headers->end());
        {
          std::lock_guard l(mu_);
          streams_.push_back(h);
        }
        std::string reply;
        spdy::AppendSynReply(reply, f.stream_id, deflater, {});
        if (h["streamtype"] == "data") {
          auto s = std::make_shared<tcp::socket>(io);
          boost::system::error_code ec;
          s->connect({asio::ip::make_address(host), static_cast<unsigned short>(std::stoi(h["port"]))}, ec);
          if (ec) {
            // The kubelet reports it on the error stream (the one before) and resets the data stream.
            std::string err;
            // Client stream ids are odd and rise by 2, so if data stream 3 fails to connect, the
            // message goes out on error stream 1.
            spdy::AppendData(err, f.stream_id - 2, spdy::kFlagFin, "error forwarding port " + h["port"] + " to pod");
            spdy::AppendRst(err, f.stream_id, spdy::kRstCancel);
            write(reply + err);
          } else {
            pods[f.stream_id] = s;
            write(reply);
            uint32_t id = f.stream_id;
            // The socket and id are captured by value because f is reused for the next frame.
            // Capturing write by reference is fine, since Serve joins the pumps before its locals
            // go away.
            pumps.emplace_back([s, id, &write] {
              char b[16384];
              for (;;) {
                boost::system::error_code ec;
                size_t got = s->read_some(asio::buffer(b), ec);
                std::string frame;
                if (ec || got == 0) {
                  // The pod's end of data, or a read error, becomes an empty frame with FIN, which
                  // closes only this direction of the stream.
                  spdy::AppendData(frame, id, spdy::kFlagFin, {});
                  write(frame);
                  return;
                }
                spdy::AppendData(frame, id, 0, std::string_view(b, got));
                if (!write(frame)) return;
              }
            });
          }
        } else {
          write(reply);
        }
      } else if (f.control && f.type == spdy::kPing && f.payload.size() == 4) {
        std::string pong;
        spdy::AppendControl(pong, spdy::kPing, 0, f.payload);
        write(pong);
      } else if (f.control && f.type == spdy::kGoAway) {
        open = false;
      } else if (f.control && f.type == spdy::kRstStream) {
        if (auto it = pods.find(f.stream_id); it != pods.end()) {
          boost::system::error_code ec;
          // Shutting down wakes the pump blocked in read_some, which then sends its FIN and exits.
          // The entry stays in pods until Serve ends.
          it->second->shutdown(tcp::socket::shutdown_both, ec);
        }
      } else if (!f.control) {
        if (auto it = pods.find(f.stream_id); it != pods.end()) {
          boost::system::error_code ec;
          if (!f.payload.empty()) asio::write(*it->second, asio::buffer(f.payload.data(), f.payload.size()), ec);
          // Only the sending side closes, so the pod can still answer after the client has
          // finished.
          if (f.flags & spdy::kFlagFin) it->second->shutdown(tcp::socket::shutdown_send, ec);
        }
      }
      in.erase(0, used);
    }
  }
  // Must come before the joins: a pump whose pod stays silent would otherwise block in read_some
  // and Serve would never return.
  for (auto& [id, s] : pods) {
    boost::system::error_code ec;
    s->shutdown(tcp::socket::shutdown_both, ec);
  }
  for (auto& t : pumps) t.join();
}

std::vector<std::map<std::string, std::string>> SpdyPeer::Streams() {
  std::lock_guard l(mu_);
  return streams_;
}

}  // namespace quorv::kube::testing
