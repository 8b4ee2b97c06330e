/*
 * Runs a UDP receiver as one reader thread and a set of worker threads joined by a queue under
 * mu_. Start binds the socket, launches the workers, arms the first receive and then starts the
 * reader, which runs io_; each completed receive copies its datagram into the queue and arms the
 * next. Workers take packets out one at a time, decode and translate them, and call the consumer.
 * Shutdown follows the direction of the data, reader first and workers second, so that what was
 * queued is still handled.
 */
#include "traces/receivers/jaeger_receiver.h"

#include <absl/synchronization/mutex.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <deque>
#include <thread>
#include <vector>

#include "core/http/listener.h"
#include "core/os/thread_name.h"
#include "traces/receivers/jaeger_thrift.h"
#include "traces/receivers/jaeger_translate.h"

namespace quorv::traces::receivers {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

// Checks the port first, then the host: an empty host becomes the IPv6 any address, a literal
// address is used as it stands, and anything else goes through a blocking name lookup whose first
// result is taken. For example, ":6831" gives [::]:6831.
Result<udp::endpoint> ResolveUDP(std::string_view address) {
  auto hp = http::SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  boost::system::error_code ec;
  uint16_t port = 0;
  try {
    const int p = std::stoi(hp->port);
    if (p < 0 || p > 65535) return Fail(errors::Errorf("invalid port \"{}\"", hp->port));
    port = static_cast<uint16_t>(p);
  } catch (const std::exception&) {
    return Fail(errors::Errorf("invalid port \"{}\"", hp->port));
  }
  if (hp->host.empty()) return udp::endpoint(asio::ip::address_v6::any(), port);
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) {
    asio::io_context io;
    udp::resolver resolver(io);
    auto results = resolver.resolve(hp->host, hp->port, ec);
    if (ec || results.empty()) return Fail(errors::Errorf("lookup {}: {}", hp->host, ec.message()));
    return results.begin()->endpoint();
  }
  return udp::endpoint(addr, port);
}

class JaegerReceiverImpl final : public JaegerReceiver {
 public:
  JaegerReceiverImpl(ReceiverSettings settings, ThriftCompactUDPSettings udp, std::shared_ptr<TracesConsumer> consumer)
      : settings_(std::move(settings)), udp_(std::move(udp)), consumer_(std::move(consumer)), socket_(io_) {}
  // Destroying a std::thread that is still joinable ends the process, so the threads must be
  // joined before the members go.
  ~JaegerReceiverImpl() override { (void)Shutdown(); }

  Error Start(Host* /*host*/) override {
    absl::MutexLock stop(&stop_mu_);
    // The flag is never cleared, so a receiver gets one Start: a later call returns this error,
    // also after Shutdown or a failed attempt.
    if (started_.exchange(true)) return errors::New("jaeger receiver already started");
    auto ep = ResolveUDP(udp_.endpoint);
    if (!ep) return errors::WithMessagef(ep.error(), "listen udp {}", udp_.endpoint);
    boost::system::error_code ec;
    (void)socket_.open(ep->protocol(), ec);
    if (!ec) (void)socket_.bind(*ep, ec);
    if (ec) {
      boost::system::error_code ignored;
      (void)socket_.close(ignored);
      return errors::Errorf("listen udp {}: {}", udp_.endpoint, ec.message());
    }
    if (udp_.socket_buffer_size > 0) {
      (void)socket_.set_option(udp::socket::receive_buffer_size(static_cast<int>(udp_.socket_buffer_size)), ec);
    }
    // Read back from the socket rather than from the configuration, so that with port 0 it shows
    // the port the system picked. IPv6 addresses get brackets to keep their colons apart from the
    // port's.
    address_ = ep->address().is_v6() ? "[" + socket_.local_endpoint().address().to_string() +
                                           "]:" + std::to_string(socket_.local_endpoint().port())
                                     : socket_.local_endpoint().address().to_string() + ":" +
                                           std::to_string(socket_.local_endpoint().port());
    const int64_t workers = udp_.workers > 0 ? udp_.workers : 10;
    for (int64_t i = 0; i < workers; ++i) {
      workers_.emplace_back([this, i] {
        os::SetThreadName("jaeger-work-" + std::to_string(i));
        Work();
      });
    }
    buf_.resize(static_cast<size_t>(udp_.max_packet_size > 0 ? udp_.max_packet_size : 65000));
    // Armed before the reader starts: io_.run() returns as soon as there is no pending work, and
    // the reader would end at once.
    Receive();
    reader_ = std::thread([this] {
      os::SetThreadName("jaeger-udp");
      io_.run();
    });
    // Set only once all threads exist, so Shutdown after a failed Start returns without joining
    // anything.
    running_ = true;
    return {};
  }

  Error Shutdown() override {
    absl::MutexLock stop(&stop_mu_);
    // Makes a second call, such as the destructor's after an explicit Shutdown, do nothing.
    if (!running_) return {};
    running_ = false;
    // The close is posted so that it runs on the reader thread, which owns the socket by now. It
    // cancels the pending receive, io_ runs out of work and the reader returns.
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      (void)socket_.close(ignored);
    });
    reader_.join();
    {
      // Only after the reader is joined can nothing more enter the queue. Setting closing_ earlier
      // could let the workers leave while a datagram was still being added.
      absl::MutexLock lock(&mu_);
      closing_ = true;
    }
    for (auto& w : workers_) w.join();
    workers_.clear();
    return {};
  }

  std::string Address() const override { return address_; }

  Stats stats() const override { return Stats{received_.load(), queue_full_.load(), bad_.load(), refused_.load()}; }

 private:
  void Receive() {
    socket_.async_receive_from(asio::buffer(buf_), sender_, [this](boost::system::error_code ec, size_t n) {
      // The second test covers a receive that completed before the close ran. Arming again on a
      // closed socket would fail at once, over and over, and the reader would never end.
      if (ec == asio::error::operation_aborted || !socket_.is_open()) return;
      if (!ec) {
        received_.fetch_add(1, std::memory_order_relaxed);
        absl::MutexLock lock(&mu_);
        // A full queue drops the new datagram and keeps the older ones. It was already counted in
        // received_, so that figure includes the drops.
        if (static_cast<int64_t>(queue_.size()) >= (udp_.queue_size > 0 ? udp_.queue_size : 1000)) {
          queue_full_.fetch_add(1, std::memory_order_relaxed);
        } else {
          // The bytes are copied because buf_ is reused by the receive armed below.
          queue_.emplace_back(buf_.data(), n);
        }
      }
      // Also reached after a receive error other than an abort, so one failed receive does not
      // stop the reader.
      Receive();
    });
  }

  void Work() {
    while (true) {
      std::string packet;
      {
        absl::MutexLock lock(&mu_);
        // Await gives up mu_ while it waits and tests the condition again when another thread
        // releases the mutex, so no explicit signal is needed on push or on close.
        mu_.Await(absl::Condition(
            +[](JaegerReceiverImpl* self)
                 ABSL_EXCLUSIVE_LOCKS_REQUIRED(self->mu_) { return self->closing_ || !self->queue_.empty(); },
            this));
        if (queue_.empty()) return;  // closing, and every datagram taken in is handled
        packet = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs without mu_, so a slow consumer holds up this worker but neither the reader nor the
      // other workers. The consumer can therefore be called from several threads at once.
      Handle(packet);
    }
  }

  void Handle(const std::string& packet) {
    auto batch = jaeger::DecodeEmitBatch(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
    if (!batch) {
      bad_.fetch_add(1, std::memory_order_relaxed);
      settings_.logger.Debug("dropped a jaeger datagram that does not decode", {log::Err(batch.error())});
      return;
    }
    wire::otlp::ExportTraceServiceRequest td;
    jaeger::AppendBatch(std::move(*batch), td);
    if (Error e = consumer_->ConsumeTraces(td)) {
      refused_.fetch_add(1, std::memory_order_relaxed);
      settings_.logger.Debug("the pipeline refused a jaeger batch", {log::Err(e)});
    }
  }

  const ReceiverSettings settings_;
  const ThriftCompactUDPSettings udp_;
  const std::shared_ptr<TracesConsumer> consumer_;
  // Declared before socket_, which is constructed from it and must be destroyed before it.
  asio::io_context io_;
  udp::socket socket_;  // used on the reader thread only, once started
  udp::endpoint sender_;
  std::vector<char> buf_;
  std::string address_;
  std::thread reader_;
  std::vector<std::thread> workers_;
  std::atomic<bool> started_{false};
  absl::Mutex stop_mu_;
  // True only between a successful Start and Shutdown, unlike started_, which stays set.
  bool running_ ABSL_GUARDED_BY(stop_mu_) = false;
  absl::Mutex mu_;
  std::deque<std::string> queue_ ABSL_GUARDED_BY(mu_);
  bool closing_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> received_{0}, queue_full_{0}, bad_{0}, refused_{0};
};

// Each worker is a thread: a mistyped count must not ask for millions of them.
constexpr int64_t kMaxWorkers = 1024;

class JaegerFactory final : public ReceiverFactory {
 public:
  std::string_view Type() const override { return "jaeger"; }

  std::unique_ptr<ReceiverConfig> CreateDefaultConfig() const override {
    return std::make_unique<JaegerReceiverConfig>();
  }

  // Refuses a bad configuration before any thread or socket exists. The address is not looked at
  // here; a wrong one shows up in Start.
  Result<std::unique_ptr<TracesReceiver>> CreateTracesReceiver(
      const ReceiverSettings& settings, const ReceiverConfig& config,
      std::shared_ptr<TracesConsumer> consumer) const override {
    const auto* cfg = dynamic_cast<const JaegerReceiverConfig*>(&config);
    if (!cfg) return Fail(errors::New("jaeger receiver: configuration of another receiver type"));
    if (!consumer) return Fail(errors::New("jaeger receiver: nil consumer"));
    if (!cfg->thrift_compact)
      return Fail(errors::New("must specify at least one protocol when using the Jaeger receiver"));
    if (cfg->thrift_compact->workers > kMaxWorkers) {
      return Fail(errors::Errorf("jaeger receiver: {} workers is above the limit of {}", cfg->thrift_compact->workers,
                                 kMaxWorkers));
    }
    // The receive buffer is allocated at this size, so the accepted range is 1 to 65536 bytes.
    if (cfg->thrift_compact->max_packet_size <= 0 || cfg->thrift_compact->max_packet_size > 65536) {
      return Fail(
          errors::Errorf("jaeger receiver: max packet size {} out of range", cfg->thrift_compact->max_packet_size));
    }
    return std::unique_ptr<TracesReceiver>(
        std::make_unique<JaegerReceiverImpl>(settings, *cfg->thrift_compact, std::move(consumer)));
  }
};

}  // namespace

std::shared_ptr<const ReceiverFactory> NewJaegerFactory() { return std::make_shared<JaegerFactory>(); }

}  // namespace quorv::traces::receivers
