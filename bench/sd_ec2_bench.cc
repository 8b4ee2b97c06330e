// A refresh of 10,000 EC2 instances: the DescribeInstances pages (1,000 instances each, as the service pages them)
// read as a stream and made into targets, with the heap allocations of the refreshing thread (expat's own buffers
// come from malloc and are not counted).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "discovery/prometheus/sd/ec2.h"

namespace {

using quorv::discovery::prometheus::sd::EC2PageContext;
using quorv::discovery::prometheus::sd::ParseEC2Instances;

// Splits the instances into pages of at most per_page, the last one shorter when they don't divide
// evenly: 2,500 at 1,000 a page give 1,000, 1,000 and 500. per_page must be positive, or start
// never advances.
std::vector<std::string> Pages(int instances, int per_page) {
  std::vector<std::string> pages;
  for (int start = 0; start < instances; start += per_page) {
    std::string body =
        R"(<DescribeInstancesResponse xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r</requestId><reservationSet>)";
    for (int i = start; i < std::min(instances, start + per_page); ++i) {
      // The numbers after i are its base-256 digits, which keep each octet in range and the
      // private addresses distinct: instance 9999 gets 10.0.39.15. The IPv6 address puts i in one
      // group as hex, 270f here, so i must stay below 65,536.
      body += fmt::format(
          R"(<item><reservationId>r-{0}</reservationId><ownerId>123456789012</ownerId><instancesSet><item><instanceId>i-{0:017x}</instanceId><imageId>ami-0abcdef1234567890</imageId><instanceState><code>16</code><name>running</name></instanceState><privateDnsName>ip-10-{1}-{2}-{3}.ec2.internal</privateDnsName><dnsName>ec2-3-3-{2}-{3}.compute-1.amazonaws.com</dnsName><instanceType>t3.micro</instanceType><placement><availabilityZone>us-east-1a</availabilityZone><tenancy>default</tenancy></placement><subnetId>subnet-{1}</subnetId><vpcId>vpc-1</vpcId><privateIpAddress>10.{1}.{2}.{3}</privateIpAddress><ipAddress>3.3.{2}.{3}</ipAddress><architecture>x86_64</architecture><groupSet><item><groupId>sg-1</groupId><groupName>default</groupName></item></groupSet><networkInterfaceSet><item><networkInterfaceId>eni-{0}</networkInterfaceId><subnetId>subnet-{1}</subnetId><privateIpAddress>10.{1}.{2}.{3}</privateIpAddress><attachment><deviceIndex>0</deviceIndex></attachment><ipv6AddressesSet><item><ipv6Address>2001:db8::{0:x}</ipv6Address><isPrimaryIpv6>true</isPrimaryIpv6></item></ipv6AddressesSet></item></networkInterfaceSet><tagSet><item><key>Name</key><value>web-{0}</value></item><item><key>team</key><value>sre</value></item><item><key>aws:autoscaling:groupName</key><value>web-asg</value></item></tagSet></item></instancesSet></item>)",
          i, i / 65536 % 256, i / 256 % 256, i % 256);
    }
    body += R"(</reservationSet>)";
    // Every page but the last carries a token, as in a real paged answer: with 10,000 instances
    // the page from 8000 names page-9000, and the page from 9000 has none.
    if (start + per_page < instances) body += fmt::format("<nextToken>page-{}</nextToken>", start + per_page);
    body += "</DescribeInstancesResponse>";
    pages.push_back(std::move(body));
  }
  return pages;
}

void BM_EC2Refresh(benchmark::State& state) {
  const int instances = static_cast<int>(state.range(0));
  const auto pages = Pages(instances, 1000);
  size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  // The context keeps only a pointer to this map, so the map must outlive it. Its one key is the
  // zone that every generated instance names.
  const std::map<std::string, std::string, std::less<>> zones = {{"us-east-1a", "use1-az4"}};
  const EC2PageContext ctx{.region = "us-east-1", .port = 9100, .zone_ids = &zones};
  const uint64_t before = bench_alloc::t_allocs;
  for (auto _ : state) {
    // Fresh for each refresh, because the pages add up in it and the size check below expects one
    // refresh's targets. Its growth is part of the counted allocations.
    std::vector<quorv::labels::Labels> targets;
    for (const auto& p : pages) {
      // On success the result is not used further: the loop walks the prepared pages in order
      // instead of following tokens.
      auto next = ParseEC2Instances(p, ctx, targets);
      if (!next) state.SkipWithError(next.error().Message().c_str());
    }
    if (targets.size() != static_cast<size_t>(instances)) state.SkipWithError("lost instances");
    benchmark::DoNotOptimize(targets);
  }
  state.counters["allocs_per_instance"] =
      benchmark::Counter(double(bench_alloc::t_allocs - before) / double(state.iterations()) / instances);
  // kIsRate divides the total by the elapsed time: 10 refreshes of 10,000 instances in half a
  // second give 200,000 per second.
  state.counters["instances_per_second"] =
      benchmark::Counter(double(instances) * double(state.iterations()), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}
BENCHMARK(BM_EC2Refresh)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
