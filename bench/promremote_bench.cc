// The cost of one remote-write POST on the HTTP client's own thread (sending the head and body, reading the answer,
// handing it back), against a receiver on loopback that reads each request and answers 204 at once.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <string>
#include <thread>

#include "delivery/promremote/http_client.h"

namespace {

using namespace quorv;
namespace asio = boost::asio;

// Reads requests (head, then Content-Length bytes of body) on one connection after the other and answers 204.
class Sink {
 public:
  Sink() : acceptor_(io_) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    url_ = "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/api/v1/write";
    thread_ = std::thread([this] { Serve(); });
  }
  ~Sink() {
    // The client has gone, and with it the connection. Wakes the accept that waits on the thread, which closing the
    // socket would not.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& url() const { return url_; }

 private:
  void Serve() {
    for (;;) {
      auto socket = std::make_shared<asio::ip::tcp::socket>(io_);
      boost::system::error_code ec;
      acceptor_.accept(*socket, ec);
      if (ec) return;
      std::string buf;
      std::string chunk(256 << 10, '\0');
      for (;;) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          size_t n = socket->read_some(asio::buffer(chunk), ec);
          if (ec) break;
          buf.append(chunk.data(), n);
        }
        if (ec) break;
        size_t length = 0;
        if (auto at = buf.find("\r\nContent-Length: "); at != std::string::npos && at < end) {
          length = std::stoul(buf.substr(at + 18, 20));
        }
        size_t want = end + 4 + length;
        while (buf.size() < want) {
          size_t n = socket->read_some(asio::buffer(chunk), ec);
          if (ec) break;
          buf.append(chunk.data(), n);
        }
        if (ec) break;
        buf.erase(0, want);
        asio::write(*socket, asio::buffer(std::string_view("HTTP/1.1 204 No Content\r\n\r\n")), ec);
        if (ec) break;
      }
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::string url_;
  std::thread thread_;
};

// Nanoseconds on the CPU of this process's thread of the given name; 0 when there is none.
uint64_t ThreadCPU(const std::string& name) {
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return 0;
  uint64_t ns = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm;
    std::getline(std::ifstream(dir + "/comm"), comm);
    if (comm != name) continue;
    std::ifstream(dir + "/schedstat") >> ns;
    break;
  }
  closedir(d);
  return ns;
}

// A write request of range(0) bytes, as the remote-write client posts it, one after the other.
void BM_RemoteWritePost(benchmark::State& state) {
  Sink sink;
  delivery::promremote::CurlHTTPClient client(std::chrono::seconds(10));
  const std::vector<uint8_t> body(static_cast<size_t>(state.range(0)), 0x5a);
  delivery::promremote::HTTPRequest req;
  req.url = sink.url();
  req.headers = {{"Content-Type", "application/x-protobuf"}, {"Content-Length", std::to_string(body.size())},
                 {"User-Agent", "quorvcollector/bench"},     {"X-Prometheus-Remote-Write-Version", "0.1.0"},
                 {"X-Quorvant-Metrics-Encoding", "12"},      {"Content-Encoding", "snappy"}};
  req.body = body;
  // The first request connects; the measured ones reuse the connection.
  if (auto r = client.Post(delivery::Context(), req); !r || r->status != 204) {
    state.SkipWithError("no answer");
    return;
  }
  const uint64_t before = ThreadCPU("quorv-remotewr");
  for (auto _ : state) {
    auto r = client.Post(delivery::Context(), req);
    if (!r || r->status != 204) {
      state.SkipWithError("failed request");
      break;
    }
  }
  const uint64_t after = ThreadCPU("quorv-remotewr");
  state.counters["http_thread_us"] =
      benchmark::Counter(static_cast<double>(after - before) / 1e3 / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RemoteWritePost)->Arg(4 << 10)->Arg(74 << 10)->Arg(256 << 10)->Arg(1 << 20)->UseRealTime();

}  // namespace
