/*
 * Checks DNS target discovery against name servers run inside the test, and its config loading,
 * resolv.conf parsing and message reading on their own. FakeDNS answers on a loopback UDP socket
 * from its own thread, while the test thread fills its table and reads back what was asked. The
 * fixture writes a resolv.conf pointing at these servers, and Refresh loads a YAML config, runs a
 * discoverer and returns its first update. Zones and answer codes must be set before Refresh,
 * because that first update is what the tests look at.
 */
#include "discovery/prometheus/sd/dns.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <thread>

#include "discovery/prometheus/sd/testing/fake_source.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using ::testing::ElementsAre;
using testing::LabelMap;
using ::testing::UnorderedElementsAre;

// A record the fake server answers with.
struct FakeRecord {
  uint16_t type;
  std::string target;  // SRV, MX, NS: a name; A, AAAA: an address; TXT: the text
  uint16_t port = 0;
};

// The answer to one question. Left at its defaults it says that the name exists but has no records
// of the type asked for.
struct FakeZone {
  int rcode = 0;
  std::vector<FakeRecord> records;
};

// Writes a name in wire form, each label after its length byte and a zero byte at the end:
// "db1.example.com" becomes 3 db1 7 example 3 com 0. A trailing dot changes nothing, and "." or an
// empty name gives the zero byte alone. Names are never compressed here.
void PutName(std::string& out, std::string_view name) {
  while (!name.empty() && name != ".") {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(char(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back('\0');
}

// High byte first, as DNS wants it: 3306 (0x0CEA) goes out as 0C EA.
void Put16(std::string& out, uint16_t v) {
  out.push_back(char(v >> 8));
  out.push_back(char(v & 0xFF));
}

// A name server on a loopback address answering from a table keyed by "name type", over UDP.
class FakeDNS {
 public:
  // With port 0 the kernel picks a free port, which getsockname reads back for port(). The thread
  // starts last, once the socket is bound and every member is built, as Serve uses them at once.
  FakeDNS(const char* ip, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDNS() {
    // The thread must have ended before the socket closes, since Serve polls and reads fd_. It
    // sees stop_ within one poll timeout, about 50 ms.
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  void Set(const std::string& name, uint16_t type, FakeZone zone) {
    std::lock_guard l(mu_);
    // Serve builds the same key from the question and puts a dot after each label, so name must
    // end in "." to be found: "web.example.com." with type 1 is "web.example.com. 1". A second Set
    // for the same key replaces the zone.
    zones_[name + " " + std::to_string(type)] = std::move(zone);
  }
  // A server that answers every query with this code and no records.
  void AnswerAll(int rcode) { all_rcode_ = rcode; }
  // Every question so far in order of arrival, in the key form of zones_, including those answered
  // by the AnswerAll code. Returns a copy, as the server thread may still be adding to the list.
  std::vector<std::string> Asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // A timeout or an error only leads back to the check of stop_.
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // Shorter than a DNS header, so there is no question to answer.
      if (n < 12) continue;
      // The question: labels from offset 12, then type and class.
      std::string name;
      size_t at = 12;
      while (at < size_t(n) && buf[at] != 0) {
        const size_t l = buf[at];
        name.append(reinterpret_cast<char*>(buf + at + 1), l);
        name.push_back('.');
        at += l + 1;
      }
      // at stands on the zero byte that ends the name; two bytes of type and two of class follow.
      // For "web.corp.example." the labels take 5 + 8 + 4 = 17 bytes, so at is 29 and the question
      // ends before offset 34.
      const size_t qend = at + 5;
      const uint16_t qtype = uint16_t(buf[at + 1] << 8 | buf[at + 2]);
      // A question missing from the table gets NXDOMAIN (3), so a test sets up just the names that
      // exist.
      FakeZone zone{.rcode = 3, .records = {}};
      {
        std::lock_guard l(mu_);
        asked_.push_back(name + " " + std::to_string(qtype));
        if (auto it = zones_.find(name + " " + std::to_string(qtype)); it != zones_.end()) zone = it->second;
      }
      // Comes after the table lookup and so overrides zones made with Set; the question has been
      // logged in asked_ either way.
      if (all_rcode_ >= 0) zone = FakeZone{.rcode = all_rcode_, .records = {}};
      // The reply starts with the query's own two id bytes, by which a resolver matches it to its
      // question.
      std::string out(reinterpret_cast<char*>(buf), 2);
      // 0x8180 marks a response with recursion desired and available; the code sits in the low
      // four bits, so NXDOMAIN gives 0x8183. The four counts follow: one question, the answers, no
      // authority and no additional records.
      Put16(out, uint16_t(0x8180 | zone.rcode));
      Put16(out, 1);
      Put16(out, uint16_t(zone.records.size()));
      Put16(out, 0);
      Put16(out, 0);
      out.append(reinterpret_cast<char*>(buf + 12), qend - 12);
      for (const auto& r : zone.records) {
        // A compression pointer to offset 12, the name in the question, so each record belongs to
        // the name asked for and the parser has to follow pointers.
        Put16(out, 0xC00C);
        Put16(out, r.type);
        Put16(out, 1);
        // The TTL has 32 bits, written as two halves: 60 seconds.
        Put16(out, 0);
        Put16(out, 60);
        std::string rd;
        switch (r.type) {
          case dns::kTypeA: {
            in_addr a;
            inet_pton(AF_INET, r.target.c_str(), &a);
            rd.assign(reinterpret_cast<char*>(&a), 4);
            break;
          }
          case dns::kTypeAAAA: {
            in6_addr a;
            inet_pton(AF_INET6, r.target.c_str(), &a);
            rd.assign(reinterpret_cast<char*>(&a), 16);
            break;
          }
          case dns::kTypeSRV:
            // Priority and weight come before the port; the values are arbitrary, as no test looks
            // at them.
            Put16(rd, 10);
            Put16(rd, 5);
            Put16(rd, r.port);
            PutName(rd, r.target);
            break;
          case dns::kTypeMX:
            Put16(rd, 10);
            PutName(rd, r.target);
            break;
          case 16:  // TXT
            // A TXT string carries one length byte, so the text may have at most 255 bytes.
            rd.push_back(char(r.target.size()));
            rd += r.target;
            break;
          default: PutName(rd, r.target);
        }
        Put16(out, uint16_t(rd.size()));
        out += rd;
      }
      sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  // Negative means that the table decides; AnswerAll(-1) goes back to it. Atomic because Serve
  // reads it without holding mu_.
  std::atomic<int> all_rcode_{-1};
  // Guards zones_ and asked_, which the test thread and the server thread share.
  std::mutex mu_;
  std::map<std::string, FakeZone> zones_;
  std::vector<std::string> asked_;
  std::thread thread_;
};

// Plain testing is a namespace of this project here, which is why gtest and gmock names are
// written with a leading ::.
Result<DNSSDConfig> Load(const std::string& yaml) { return testing::LoadSDConfig<DNSSDConfig>(yaml); }

// Each config breaks one rule and is matched on part of its message. The TXT case has no port
// either, yet expects the type error, so the type has to be checked before the port.
TEST(DNSSDConfigTest, LoadErrors) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"names: []", "DNS-SD config must contain at least one SRV record name"},
      {"{names: [a], type: TXT}", "invalid DNS-SD records type TXT"},
      {"{names: [a], type: a}", "a port is required in DNS-SD configs for all record types except SRV"},
      {"{names: [a], type: NS}", "a port is required in DNS-SD configs for all record types except SRV"},
      {"{names: [a], refresh_interval: 0s}", "dns_sd_configs: refresh_interval must be greater than 0"},
      {"{names: [a], nameservers: [x]}", "field nameservers not found in type dns.plain"},
  };
  for (const auto& c : cases) {
    auto r = Load(c.yaml);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_THAT(r.error().Message(), ::testing::HasSubstr(c.error)) << c.yaml;
  }
  // A lower-case type is accepted once it has a port.
  auto ok = Load("{names: [a], type: mx, port: 25}");
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto d = Load("names: [_x._tcp.example.com]");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->type, "SRV");
  EXPECT_EQ(d->refresh_interval.get(), std::chrono::seconds(30));
}

// The domain line must not show up in search, and the search entries gain the final dot they lack
// in the text. With ndots 2, the three labels of "x.y.z" are more than ndots and the two of "x.y"
// are not.
TEST(ResolvConfTest, CandidatesFollowNdotsAndSearch) {
  const ResolvConf conf = ParseResolvConf(
      "# comment\nnameserver 10.0.0.1\nnameserver ::1\ndomain ignored.\nsearch a.example b.example.\n"
      "options timeout:1 ndots:2\n");
  EXPECT_THAT(conf.servers, ElementsAre("10.0.0.1", "::1"));
  EXPECT_THAT(conf.search, ElementsAre("a.example.", "b.example."));
  EXPECT_EQ(conf.ndots, 2);
  // More labels than ndots: the name first.
  EXPECT_THAT(CandidateNames("x.y.z", conf), ElementsAre("x.y.z.", "x.y.z.a.example.", "x.y.z.b.example."));
  // Not more: the search forms first.
  EXPECT_THAT(CandidateNames("x.y", conf), ElementsAre("x.y.a.example.", "x.y.b.example.", "x.y."));
  // Rooted: alone.
  EXPECT_THAT(CandidateNames("x.", conf), ElementsAre("x."));
  // Large values are capped at 15, and a text without options keeps the default of 1.
  EXPECT_EQ(ParseResolvConf("options ndots:99").ndots, 15);
  EXPECT_EQ(ParseResolvConf("").ndots, 1);
}

TEST(DNSMessageTest, MalformedMessagesFail) {
  const uint8_t header_only[] = {0, 1, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0};  // one answer that is not there
  EXPECT_FALSE(dns::ParseMessage(header_only).has_value());
  // Five bytes end inside the 12-byte header itself.
  EXPECT_FALSE(dns::ParseMessage(std::span<const uint8_t>(header_only, 5)).has_value());
  // A compression pointer to itself.
  const uint8_t loop[] = {0, 1, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  // The question's name at offset 12 points back to offset 12; a reader that follows pointers
  // without a limit would never return.
  EXPECT_FALSE(dns::ParseMessage(loop).has_value());
}

// Two servers, a resolv.conf and metrics of its own for each test. Counters add up over the
// Refresh calls of one test, since they share opts_.
class DNSDiscoveryTest : public ::testing::Test {
 protected:
  // DNSResolverOptions has one port for all servers, so the second server must take the port the
  // first was given, on another loopback address. This relies on primary_ being declared before
  // secondary_.
  DNSDiscoveryTest() : primary_("127.0.0.1", 0), secondary_("127.0.0.2", primary_.port()) {
    WriteResolvConf("nameserver 127.0.0.1\n");
  }

  void WriteResolvConf(const std::string& text) { std::ofstream(dir_.File("resolv.conf")) << text; }

  // One refresh's groups, through the discoverer as the manager runs it.
  std::vector<TargetGroup> Refresh(const std::string& yaml) {
    auto c = Load(yaml);
    EXPECT_TRUE(c.has_value()) << c.error().Message();
    DNSResolverOptions r{
        .resolv_conf = dir_.File("resolv.conf"), .port = primary_.port(), .timeout = std::chrono::milliseconds(500)};
    auto d = c->NewDiscoverer(opts_.options, r);
    EXPECT_TRUE(d.has_value());
    testing::RunningDiscoverer run(std::move(*d));
    // Waits for an update, not for a group: when every name fails, the update still comes and
    // holds no groups.
    EXPECT_TRUE(run.WaitFor([](const auto& u) { return !u.empty(); }));
    return run.Updates().at(0);
  }

  prometheus::testing::TempDir dir_;
  FakeDNS primary_;
  FakeDNS secondary_;
  testing::TestOptions opts_;
};

TEST_F(DNSDiscoveryTest, RecordsBecomeTargetsWithTheirMetaLabels) {
  // The TXT record sits between the two SRV records to show that a foreign type is skipped without
  // losing what follows it.
  primary_.Set(
      "_db._tcp.example.com.", dns::kTypeSRV,
      {.rcode = 0, .records = {{dns::kTypeSRV, "db1.example.com", 3306}, {16, "ignored", 0}, {dns::kTypeSRV, ".", 9}}});
  auto groups = Refresh("names: [_db._tcp.example.com]");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].source, "_db._tcp.example.com");
  ASSERT_EQ(groups[0].targets.size(), 2u);  // the TXT record is dropped
  // The address drops the final dot of the target, while the meta label keeps the name as
  // received.
  EXPECT_EQ(LabelMap(groups[0].targets[0]),
            (std::map<std::string, std::string>{{"__address__", "db1.example.com:3306"},
                                                {"__meta_dns_name", "_db._tcp.example.com"},
                                                {"__meta_dns_srv_record_target", "db1.example.com."},
                                                {"__meta_dns_srv_record_port", "3306"},
                                                {"__meta_dns_mx_record_target", ""},
                                                {"__meta_dns_ns_record_target", ""}}));
  // A refused service ("."): no host.
  EXPECT_EQ(groups[0].targets[1].Get("__address__"), ":9");
  EXPECT_EQ(opts_.Counter("prometheus_sd_dns_lookups_total"), 1);

  struct Case {
    const char* type;
    uint16_t qtype;
    FakeRecord record;
    const char* address;
    const char* label;
    const char* label_value;
  };
  const Case cases[] = {
      {"A", dns::kTypeA, {dns::kTypeA, "192.0.2.1"}, "192.0.2.1:80", "__meta_dns_srv_record_target", ""},
      {"AAAA", dns::kTypeAAAA, {dns::kTypeAAAA, "::1"}, "[::1]:80", "__meta_dns_srv_record_target", ""},
      {"MX",
       dns::kTypeMX,
       {dns::kTypeMX, "smtp1.example.com"},
       "smtp1.example.com:80",
       "__meta_dns_mx_record_target",
       "smtp1.example.com."},
      {"NS",
       dns::kTypeNS,
       {dns::kTypeNS, "ns1.example.com"},
       "ns1.example.com:80",
       "__meta_dns_ns_record_target",
       "ns1.example.com."},
  };
  for (const auto& c : cases) {
    // The table is keyed by type as well, so the zones of earlier cases stay in place without
    // being asked for.
    primary_.Set("web.example.com.", c.qtype, {.rcode = 0, .records = {c.record}});
    auto g = Refresh(std::string("{names: [web.example.com], port: 80, type: ") + c.type + "}");
    ASSERT_EQ(g.size(), 1u) << c.type;
    ASSERT_EQ(g[0].targets.size(), 1u) << c.type;
    EXPECT_EQ(g[0].targets[0].Get("__address__"), c.address) << c.type;
    EXPECT_EQ(g[0].targets[0].Get(c.label), c.label_value) << c.type;
  }
}

// "web" has one label, which is not more than the default ndots of 1, so "web.corp.example." is
// asked first. The first server fails on it and the second one answers.
TEST_F(DNSDiscoveryTest, ServersAndSearchDomainsAreTriedInOrder) {
  WriteResolvConf("nameserver 127.0.0.1\nnameserver 127.0.0.2\nsearch corp.example\n");
  primary_.AnswerAll(2);  // SERVFAIL: the next server is asked
  secondary_.Set("web.corp.example.", dns::kTypeA, {.rcode = 0, .records = {{dns::kTypeA, "192.0.2.7"}}});
  auto groups = Refresh("{names: [web], type: A, port: 9100}");
  ASSERT_EQ(groups.size(), 1u);
  ASSERT_EQ(groups[0].targets.size(), 1u);
  EXPECT_EQ(groups[0].targets[0].Get("__address__"), "192.0.2.7:9100");
  // One question only: the search ends at the first success, so plain "web." is never asked.
  EXPECT_THAT(primary_.Asked(), ElementsAre("web.corp.example. 1"));

  // NXDOMAIN for every candidate: an empty group, which removes the name's targets.
  primary_.AnswerAll(3);
  // The final dot rules out the search domain, leaving a single candidate.
  auto empty = Refresh("{names: [gone.example.com.], type: A, port: 9100}");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].source, "gone.example.com.");
  EXPECT_TRUE(empty[0].targets.empty());
}

TEST_F(DNSDiscoveryTest, AFailedNameIsLeftOutAndCounted) {
  primary_.AnswerAll(5);  // REFUSED everywhere
  // Has no effect while AnswerAll is on, so both names fail in the first refresh.
  primary_.Set("ok.example.com.", dns::kTypeA, {.rcode = 0, .records = {{dns::kTypeA, "192.0.2.1"}}});
  auto groups = Refresh("{names: [bad.example.com., ok.example.com.], type: A, port: 1}");
  // Unlike NXDOMAIN, a failed lookup yields no group at all, not even an empty one.
  EXPECT_TRUE(groups.empty());
  EXPECT_EQ(opts_.Counter("prometheus_sd_dns_lookups_total"), 2);
  EXPECT_EQ(opts_.Counter("prometheus_sd_dns_lookup_failures_total"), 2);

  // Back to the table, where only the first name fails: one group remains and the failure count
  // goes from 2 to 3.
  primary_.AnswerAll(-1);
  primary_.Set("bad.example.com.", dns::kTypeA, {.rcode = 2, .records = {}});
  groups = Refresh("{names: [bad.example.com., ok.example.com.], type: A, port: 1}");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].source, "ok.example.com.");
  EXPECT_EQ(opts_.Counter("prometheus_sd_dns_lookup_failures_total"), 3);
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
