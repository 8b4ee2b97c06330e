#include "base/metric/payload.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/metric/source.h"

namespace quorv::metric {
namespace {

// A processor that keeps copies, as a real one must when it holds on to anything past SendBatch.
class CopyingProcessor final : public Processor {
 public:
  void SendBatch(std::span<const Payload> batch) override {
    for (const Payload& p : batch) got.push_back({std::string(p.data), p.metadata.ConnectionAddrString()});
  }
  std::vector<std::pair<std::string, std::string>> got;
};

TEST(PayloadTest, BatchCarriesBytesAndPeer) {
  std::string buffer = "a.b:1|c\na.c:2|g\n";
  Payload from_v4{buffer, {boost::asio::ip::make_address("10.0.0.7")}};
  Payload from_v6{std::string_view(buffer).substr(0, 8), {boost::asio::ip::make_address("fe80::1")}};
  Payload unknown{"x:1|c", {}};
  CopyingProcessor p;
  const Payload batch[] = {from_v4, from_v6, unknown};
  p.SendBatch(batch);
  buffer.assign(buffer.size(), '#');  // the front end reuses its buffer once the call returns
  ASSERT_EQ(p.got.size(), 3u);
  EXPECT_EQ(p.got[0], (std::pair<std::string, std::string>{"a.b:1|c\na.c:2|g\n", "10.0.0.7"}));
  EXPECT_EQ(p.got[1], (std::pair<std::string, std::string>{"a.b:1|c\n", "fe80::1"}));
  EXPECT_EQ(p.got[2], (std::pair<std::string, std::string>{"x:1|c", ""}));
  EXPECT_EQ(MXSourceTag, "__mx_source__");
  EXPECT_EQ(MXTaggedStatsdSource, "tagged_statsd");
}

}  // namespace
}  // namespace quorv::metric
