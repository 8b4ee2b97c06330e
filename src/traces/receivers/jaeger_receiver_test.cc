/*
 * Drives the Jaeger receiver over real loopback sockets with a recording consumer behind it.
 * StartedJaeger builds a receiver through the same configuration and factory calls a program would
 * use, SendTo delivers raw datagrams to its bound address, and the tests then look at the recorded
 * requests, the counters and the errors.
 */
#include "traces/receivers/jaeger_receiver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <set>

#include "traces/receivers/inbound.h"
#include "traces/receivers/jaeger_thrift.h"
#include "traces/receivers/testing/recording_consumer.h"

namespace quorv::traces::receivers {
namespace {

namespace asio = boost::asio;

void SendTo(const std::string& address, const std::string& datagram) {
  asio::io_context io;
  asio::ip::udp::socket sock(io, asio::ip::udp::v4());
  const auto colon = address.rfind(':');
  asio::ip::udp::endpoint ep(asio::ip::make_address(address.substr(0, colon)),
                             static_cast<unsigned short>(std::stoi(address.substr(colon + 1))));
  sock.send_to(asio::buffer(datagram), ep);
}

// The constructor only creates the receiver; each test calls Start itself, so that it can check
// the result.
struct StartedJaeger {
  std::shared_ptr<testing::RecordingConsumer> consumer = std::make_shared<testing::RecordingConsumer>();
  std::unique_ptr<TracesReceiver> receiver;
  // Points into the object that receiver owns, to reach Address and stats.
  JaegerReceiver* jaeger = nullptr;

  // Port 0 lets the system choose a free port, so tests do not collide.
  StartedJaeger(std::string address = "127.0.0.1:0") {
    auto setup = inbound::NewJaegerReceiverConfig(address, 0, 2);
    EXPECT_TRUE(setup.has_value());
    auto r = setup->factory->CreateTracesReceiver({}, *setup->config, consumer);
    EXPECT_TRUE(r.has_value());
    receiver = std::move(*r);
    jaeger = dynamic_cast<JaegerReceiver*>(receiver.get());
  }
};

TEST(JaegerReceiverTest, EachDatagramIsOneRequest) {
  StartedJaeger s;
  ASSERT_FALSE(s.receiver->Start(nullptr));
  jaeger::Batch batch;
  batch.process = jaeger::Process{"svc", {}};
  jaeger::Span span;
  span.trace_id_low = 1;
  span.span_id = 2;
  span.operation_name = "op";
  batch.spans = {span};
  // The first byte, 'g' (0x67), is not the protocol id 0x82, so decoding stops there and the
  // consumer never sees this datagram.
  SendTo(s.jaeger->Address(), "garbage");
  SendTo(s.jaeger->Address(), jaeger::EncodeEmitBatch(batch));
  batch.process->service_name = "svc2";
  SendTo(s.jaeger->Address(), jaeger::EncodeEmitBatch(batch));
  ASSERT_TRUE(s.consumer->WaitFor(2));
  // Shutting down handles what was taken in; nothing more arrives after it.
  EXPECT_FALSE(s.receiver->Shutdown());
  auto got = s.consumer->requests();
  ASSERT_EQ(got.size(), 2u);
  // A set, because two workers share the queue and may deliver the two batches in either order.
  std::set<std::string> services;
  for (const auto& td : got) {
    ASSERT_EQ(td.resource_spans.size(), 1u);
    services.insert(td.resource_spans[0].resource.attributes.at(0).value.string_value);
    EXPECT_EQ(td.resource_spans[0].scope_spans.at(0).spans.at(0).name, "op");
  }
  EXPECT_EQ(services, (std::set<std::string>{"svc", "svc2"}));
  // Read after Shutdown has joined the workers, so the counts are final. The garbage datagram
  // counts as received and as bad.
  const auto stats = s.jaeger->stats();
  EXPECT_EQ(stats.received, 3u);
  EXPECT_EQ(stats.bad_datagrams, 1u);
  EXPECT_FALSE(s.receiver->Shutdown());
}

TEST(JaegerReceiverTest, StartAndCreateFailures) {
  StartedJaeger first;
  ASSERT_FALSE(first.receiver->Start(nullptr));
  // Takes the port that first has already bound, so its bind must fail.
  StartedJaeger second(first.jaeger->Address());
  Error err = second.receiver->Start(nullptr);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("listen udp " + first.jaeger->Address()), std::string::npos) << err.Message();
  StartedJaeger bad("nonsense");
  EXPECT_TRUE(bad.receiver->Start(nullptr));

  // The builder passes 5000 on unchanged; it is the factory that refuses it.
  auto setup = inbound::NewJaegerReceiverConfig("127.0.0.1:0", 0, 5000);
  ASSERT_TRUE(setup.has_value());
  auto r = setup->factory->CreateTracesReceiver({}, *setup->config, std::make_shared<testing::RecordingConsumer>());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "jaeger receiver: 5000 workers is above the limit of 1024");
}

}  // namespace
}  // namespace quorv::traces::receivers
