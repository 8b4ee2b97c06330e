/*
 * Resolves configured names into target groups, one group per name. Each refresh reads the
 * resolver file into a ResolvConf and runs a Lookups over it, in which every name walks through
 * its candidate names and servers, driven by callbacks from one poll loop, until an answer is
 * accepted or the candidates run out. ParseMessage decodes raw answers and GroupOf turns the
 * accepted one into targets. Throughout, a name known not to exist (an empty group, which clears
 * its targets) is kept apart from one that could not be looked up (no group, so the old targets
 * stay).
 */
#include "discovery/prometheus/sd/dns.h"

// c-ares does the DNS transport: its queries are asynchronous, so every name of a refresh is looked up at the same
// time on the discoverer's own thread (one poll loop, no thread per lookup), and it brings what the exchanges need
// (UDP with an EDNS0 size of 4096, the same query again over TCP when the answer is truncated, per-exchange
// time-outs, compressed-name expansion). The choice of servers and search names is ours, over one channel per
// server, because the rules of which answer counts are not c-ares's own.
#include <ares.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "discovery/prometheus/sd/refresh.h"
#include "discovery/prometheus/sd/values.h"

namespace quorv::discovery::prometheus::sd {
namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  // toupper is undefined for negative values, which a plain char can hold, hence the cast.
  for (auto& c : out) c = char(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Expects upper case. Zero means an unsupported type, which is how Validate finds out that it has
// to refuse one.
uint16_t QueryType(std::string_view upper) {
  if (upper == "SRV") return dns::kTypeSRV;
  if (upper == "A") return dns::kTypeA;
  if (upper == "AAAA") return dns::kTypeAAAA;
  if (upper == "MX") return dns::kTypeMX;
  if (upper == "NS") return dns::kTypeNS;
  return 0;
}

// Adds the closing dot where it is missing; the empty name becomes ".", the root.
std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

// Counts the dots that have something after them, plus one, so a closing dot adds no label:
// "web.example" and "web.example." both give 2.
int CountLabels(std::string_view name) {
  if (name.empty() || name == ".") return 0;
  int n = 1;
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '.') ++n;
  }
  return n;
}

// Reads two bytes in network order: 0x01 0xBB gives 443. There is no bounds check, so callers must
// first make sure that at + 1 lies inside b.
uint16_t Get16(std::span<const uint8_t> b, size_t at) { return uint16_t((b[at] << 8) | b[at + 1]); }

// A name at offset at; its encoded length goes to len.
Result<std::string> ExpandName(std::span<const uint8_t> msg, size_t at, size_t& len) {
  char* name = nullptr;
  long enclen = 0;
  // c-ares needs the whole message besides the position, because a compressed name points back to
  // earlier bytes. enclen is the space taken at this position, not the length of the text: a bare
  // pointer to a long name counts as 2.
  if (at >= msg.size() ||
      ares_expand_name(msg.data() + at, msg.data(), int(msg.size()), &name, &enclen) != ARES_SUCCESS) {
    return Fail(errors::New("dns: bad name in message"));
  }
  std::string out = Fqdn(name);  // c-ares gives names without the root's dot
  ares_free_string(name);
  len = size_t(enclen);
  return out;
}

void OnceInitLibrary() {
  static std::once_flag once;
  // ares_library_init must not run on two threads at once, and each discoverer runs on a thread of
  // its own.
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// The lookups of one refresh, all at once.
class Lookups {
 public:
  struct Result_ {
    std::string name;
    Result<dns::Message> message;
  };

  // Opens one channel per server, in the order of the resolver file. logger and conf are kept by
  // reference and must outlive this object.
  Lookups(const log::Logger& logger, const ResolvConf& conf, const DNSResolverOptions& options, uint16_t qtype)
      : logger_(logger), conf_(conf), qtype_(qtype) {
    OnceInitLibrary();
    for (const auto& server : conf.servers) {
      Channel ch;
      ch.server = server;
      ares_options opts{};
      // NOCHECKRESP makes c-ares pass on answers such as SERVFAIL or REFUSED instead of handling
      // them itself, so that OnAnswer decides what follows. With a single try, a silent server
      // costs one time-out before the next is asked.
      opts.flags = ARES_FLAG_NOCHECKRESP | ARES_FLAG_EDNS | ARES_FLAG_NOSEARCH;
      opts.timeout = int(options.timeout.count());
      opts.tries = 1;
      opts.ednspsz = 4096;
      const int mask = ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_EDNSPSZ;
      ares_addr_port_node node{};
      node.udp_port = node.tcp_port = options.port;
      bool ok = false;
      // Only literal addresses are taken; a host name matches neither family and leaves the
      // channel null.
      if (inet_pton(AF_INET, server.c_str(), &node.addr.addr4) == 1) {
        node.family = AF_INET;
        ok = true;
      } else if (inet_pton(AF_INET6, server.c_str(), &node.addr.addr6) == 1) {
        node.family = AF_INET6;
        ok = true;
      }
      if (ok && ares_init_options(&ch.channel, &opts, mask) == ARES_SUCCESS) {
        if (ares_set_servers_ports(ch.channel, &node) != ARES_SUCCESS) {
          ares_destroy(ch.channel);
          ch.channel = nullptr;
        }
      }
      // A server without a channel keeps its place in the list, so that Next can log it for each
      // query that would have gone there.
      channels_.push_back(ch);
    }
  }

  ~Lookups() {
    // ares_destroy calls OnAnswer for every query still open. The flag makes that callback stop
    // early rather than send a new query over channels that are being destroyed.
    destroying_ = true;
    for (auto& ch : channels_) {
      if (ch.channel != nullptr) ares_destroy(ch.channel);
    }
  }

  // Sends the first query of every name before waiting for any answer, then lets Loop drive the
  // rest. Results come in the order of names. An object serves for one Run, since the progress
  // kept in the states is not reset.
  std::vector<Result_> Run(const core::Context& ctx, const std::vector<std::string>& names) {
    // Sized before the first query goes out: c-ares holds pointers to these elements, and growing
    // the vector later would leave them dangling.
    states_.resize(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      states_[i].self = this;
      states_[i].name = names[i];
      states_[i].candidates = CandidateNames(names[i], conf_);
      Next(states_[i]);
    }
    Loop(ctx);
    std::vector<Result_> out;
    out.reserve(states_.size());
    for (auto& st : states_) {
      // Names still open when Loop stops early get a cancellation error.
      if (!st.done) st.result = Fail(core::ErrCanceled());
      out.push_back({st.name, std::move(st.result)});
    }
    return out;
  }

 private:
  struct Channel {
    std::string server;
    ares_channel channel = nullptr;
  };
  // Where one name stands in its search. The server index moves fastest: with two candidates and
  // two servers the order is (0,0), (0,1), (1,0), (1,1), cut short by a usable answer.
  struct State {
    Lookups* self = nullptr;
    std::string name;
    std::vector<std::string> candidates;
    size_t candidate = 0;
    size_t server = 0;
    // Stays true as long as every candidate left behind was denied by a server, rather than given
    // up for want of an answer.
    bool all_valid = true;
    bool done = false;
    Result<dns::Message> result = dns::Message{};
  };

  // Sends the current (candidate, server) query, or moves on when the server cannot be asked.
  void Next(State& st) {
    while (!st.done) {
      if (st.candidate >= st.candidates.size()) {
        // Out of candidates. If each one was answered with "no such name", the result is an empty
        // message, which counts as success and gives a group without targets; otherwise it is an
        // error.
        Finish(st, st.all_valid ? Result<dns::Message>(dns::Message{})
                                : Fail(errors::Errorf("could not resolve \"{}\": all servers responded with errors to "
                                                      "at least one search domain",
                                                      st.name)));
        return;
      }
      // With no nameserver in the file channels_ is empty, so every candidate ends here and the
      // name fails.
      if (st.server >= channels_.size()) {
        // No server gave a usable answer for this candidate: a later one may still succeed, but no longer can the
        // name be said not to exist.
        st.all_valid = false;
        ++st.candidate;
        st.server = 0;
        continue;
      }
      auto& ch = channels_[st.server];
      if (ch.channel == nullptr) {
        logger_.Warn("DNS resolution failed",
                     {log::String("server", ch.server), log::String("name", st.candidates[st.candidate]),
                      log::String("err", "not an IP address")});
        ++st.server;
        continue;
      }
      unsigned char* buf = nullptr;
      int len = 0;
      // The last argument is the UDP size to announce; a nonzero value is what adds the EDNS0
      // record. A name that cannot be encoded ends the lookup at once, since asking another server
      // would not help.
      if (ares_create_query(st.candidates[st.candidate].c_str(), 1 /* IN */, qtype_, 0, 1, &buf, &len, 4096) !=
          ARES_SUCCESS) {
        Finish(st, Fail(errors::Errorf("invalid DNS name {:?}", st.candidates[st.candidate])));
        return;
      }
      // Counted before sending, because ares_send may call OnAnswer before it returns, and
      // OnAnswer counts down. For the same reason st may already be finished or on its next query
      // afterwards, so it is not touched again here.
      ++pending_;
      ares_send(ch.channel, buf, len, &Lookups::OnAnswer, &st);
      ares_free_string(buf);
      return;
    }
  }

  void Finish(State& st, Result<dns::Message> r) {
    st.done = true;
    st.result = std::move(r);
  }

  static void OnAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
    auto& st = *static_cast<State*>(arg);
    Lookups& self = *st.self;
    // This query is over whatever its status; Next counts up again if it sends another.
    --self.pending_;
    if (self.destroying_ || status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
      if (!st.done) self.Finish(st, Fail(core::ErrCanceled()));
      return;
    }
    // Set for failed exchanges and unusable messages. An answer with another response code leaves
    // it empty, so the next server is asked without a warning.
    Error err;
    if (status != ARES_SUCCESS) {
      err = errors::New(ares_strerror(status));
    } else {
      auto msg = dns::ParseMessage(std::span<const uint8_t>(abuf, size_t(alen)));
      if (!msg) {
        err = msg.error();
      } else if (msg->truncated) {
        // c-ares repeats a truncated UDP answer over TCP itself: one that is still truncated came over TCP.
        err = errors::New("got truncated message on TCP (64kiB limit exceeded?)");
      } else if (msg->rcode == dns::kRcodeSuccess) {
        // Success ends the search even without any records, as when the name exists but has none
        // of this type; later candidates are then not tried.
        self.Finish(st, std::move(*msg));
        return;
      } else if (msg->rcode == dns::kRcodeNameError) {
        // One server's denial settles this candidate: the others are not asked about it, and the
        // next candidate starts again at the first server. all_valid is left as it is.
        ++st.candidate;
        st.server = 0;
        self.Next(st);
        return;
      }
      // Any other code: ask the next server.
    }
    if (err) {
      self.logger_.Warn("DNS resolution failed",
                        {log::String("server", self.channels_[st.server].server),
                         log::String("name", st.candidates[st.candidate]), log::String("err", err.Message())});
    }
    ++st.server;
    self.Next(st);
  }

  void Loop(const core::Context& ctx) {
    // Wakes poll when ctx is cancelled from another thread. If the descriptor cannot be made, the
    // one-second limit on each wait still lets the loop notice the cancellation.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    core::ContextRegistration reg(ctx, [wake] {
      const uint64_t one = 1;
      if (wake >= 0) (void)!write(wake, &one, sizeof one);
    });
    std::vector<pollfd> fds;
    // owner[i] is the channel index for fds[i]. The wake descriptor goes in last and has no owner,
    // so the loop over owner does not reach it.
    std::vector<size_t> owner;
    while (pending_ > 0 && !ctx.Cancelled()) {
      fds.clear();
      owner.clear();
      // No wait is longer than one second; ares_timeout lowers this to the earliest deadline among
      // the channels.
      timeval best{1, 0};
      for (size_t c = 0; c < channels_.size(); ++c) {
        auto* ch = channels_[c].channel;
        if (ch == nullptr) continue;
        ares_socket_t socks[ARES_GETSOCK_MAXNUM];
        const int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
          short ev = 0;
          if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
          if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
          if (ev == 0) continue;
          fds.push_back({socks[i], ev, 0});
          owner.push_back(c);
        }
        timeval tv{};
        if (timeval* t = ares_timeout(ch, &best, &tv); t != nullptr) best = *t;
      }
      if (wake >= 0) fds.push_back({wake, POLLIN, 0});
      // The division rounds down, so one millisecond is added: 250500 microseconds give 251 ms.
      // Otherwise poll could return just short of a deadline and the loop would spin until it
      // passed.
      const int ms = int(best.tv_sec * 1000 + best.tv_usec / 1000) + 1;
      const int n = poll(fds.data(), nfds_t(fds.size()), ms);
      // An interrupted wait simply goes round again; any other failure ends the loop and leaves
      // the open names to Run.
      if (n < 0 && errno != EINTR) break;
      for (size_t i = 0; i < owner.size(); ++i) {
        if (fds[i].revents == 0) continue;
        // Errors and hang-ups count as readable, so that c-ares reads the socket and learns of the
        // failure instead of waiting for the time-out.
        const bool r = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        const bool w = (fds[i].revents & POLLOUT) != 0;
        ares_process_fd(channels_[owner[i]].channel, r ? fds[i].fd : ARES_SOCKET_BAD, w ? fds[i].fd : ARES_SOCKET_BAD);
      }
      // Time-outs.
      for (auto& ch : channels_) {
        // Without sockets c-ares only checks its deadlines. When no descriptor is ready, this call
        // is what gives up on a silent server and lets OnAnswer move on.
        if (ch.channel != nullptr) ares_process_fd(ch.channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      }
    }
    if (wake >= 0) close(wake);
  }

  const log::Logger& logger_;
  const ResolvConf& conf_;
  uint16_t qtype_;
  std::vector<Channel> channels_;
  std::vector<State> states_;
  int pending_ = 0;
  bool destroying_ = false;
};

// The group of one name: one target per usable record; every target carries every meta label, empty where it
// does not apply.
TargetGroup GroupOf(const std::string& name, const dns::Message& msg, int64_t port, const log::Logger& logger) {
  TargetGroup g;
  // The name as configured, not the candidate that answered, so that each refresh replaces the
  // same group.
  g.source = name;
  const std::string port_text = std::to_string(port);
  for (const auto& r : msg.answers) {
    std::string address, srv_target, srv_port, mx_target, ns_target;
    auto trimmed = [](const std::string& t) {
      std::string_view v = t;
      while (!v.empty() && v.back() == '.') v.remove_suffix(1);
      return v;
    };
    switch (r.type) {
      case dns::kTypeSRV:
        srv_target = r.target;
        srv_port = std::to_string(r.port);
        // SRV records bring their own port; the other types use the configured one. A target
        // "web.example.org." with port 9100 gives the address "web.example.org:9100", while the
        // target label keeps the closing dot.
        address = JoinHostPort(trimmed(r.target), srv_port);
        break;
      case dns::kTypeMX:
        mx_target = r.target;
        address = JoinHostPort(trimmed(r.target), port_text);
        break;
      case dns::kTypeNS:
        ns_target = r.target;
        address = JoinHostPort(trimmed(r.target), port_text);
        break;
      case dns::kTypeA:
      case dns::kTypeAAAA: address = JoinHostPort(r.address, port_text); break;
      case dns::kTypeCNAME: continue;  // an A or AAAA lookup may answer with the alias chain too
      default: logger.Warn("Invalid record", {log::Int("type", r.type), log::String("name", name)}); continue;
    }
    g.targets.push_back(
        labels::Labels::FromStrings("__address__", address, "__meta_dns_name", name, "__meta_dns_srv_record_target",
                                    srv_target, "__meta_dns_srv_record_port", srv_port, "__meta_dns_mx_record_target",
                                    mx_target, "__meta_dns_ns_record_target", ns_target));
  }
  return g;
}

instrument::scope::Counter LookupsCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_dns_lookups_total");
}
instrument::scope::Counter LookupFailuresCounter(const instrument::scope::Scope& scope) {
  return scope.Counter("prometheus_sd_dns_lookup_failures_total");
}

}  // namespace

DNSResolverOptions DNSResolverOptions::FromEnvironment() {
  DNSResolverOptions o;
  // A variable that is set but empty counts as unset.
  if (const char* v = std::getenv("QUORV_DNS_SD_RESOLV_CONF"); v != nullptr && *v != '\0') o.resolv_conf = v;
  if (const char* v = std::getenv("QUORV_DNS_SD_PORT"); v != nullptr && *v != '\0') {
    uint16_t port = 0;
    const std::string_view s(v);
    // Accepted only if the whole text is a number that fits 16 bits: "53x" and "70000" both leave
    // the default port.
    if (auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), port); ec == std::errc() && p == s.end()) {
      o.port = port;
    }
  }
  return o;
}

Result<void> DNSSDConfig::Validate() {
  if (names.empty()) return Fail(errors::New("DNS-SD config must contain at least one SRV record name"));
  const std::string t = Upper(type);
  // Compared in upper case, so "srv" passes too, while type itself stays as written. SRV needs no
  // configured port because its records carry one.
  if (t != "SRV") {
    if (QueryType(t) == 0) return Fail(errors::Errorf("invalid DNS-SD records type {}", type));
    if (port == 0) return Fail(errors::New("a port is required in DNS-SD configs for all record types except SRV"));
  }
  if (auto ok = ValidateRefreshInterval("dns_sd_configs", refresh_interval.get()); !ok) return ok;
  return {};
}

ResolvConf ParseResolvConf(std::string_view text) {
  ResolvConf conf;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::vector<std::string> f;
    for (std::string w; ls >> w;) f.push_back(w);
    // The words were split at white space, so none is empty and f[0][0] exists.
    if (f.empty() || f[0][0] == '#' || f[0][0] == ';') continue;
    if (f[0] == "nameserver" && f.size() > 1) {
      conf.servers.push_back(f[1]);
    } else if (f[0] == "domain" && f.size() > 1) {
      // domain and search lines replace each other's list, so the last one in the file counts.
      conf.search = {Fqdn(f[1])};
    } else if (f[0] == "search") {
      conf.search.clear();
      for (size_t i = 1; i < f.size(); ++i) conf.search.push_back(Fqdn(f[i]));
    } else if (f[0] == "options") {
      for (size_t i = 1; i < f.size(); ++i) {
        if (!f[i].starts_with("ndots:")) continue;
        int n = 0;
        // n stays 0 if no number follows the six characters of "ndots:". Others are brought into
        // range: "ndots:99" gives 15.
        std::from_chars(f[i].data() + 6, f[i].data() + f[i].size(), n);
        conf.ndots = std::clamp(n, 0, 15);
      }
    }
  }
  return conf;
}

std::vector<std::string> CandidateNames(std::string_view name, const ResolvConf& conf) {
  // A closing dot marks a complete name, which is tried alone, without the search domains.
  if (!name.empty() && name.back() == '.') return {std::string(name)};
  // With ndots 1 and the search domain "example.org.", "web" has one label and is tried as
  // "web.example.org." and then "web."; "web.prod" has two and is tried as "web.prod." first.
  const bool has_ndots = CountLabels(name) > conf.ndots;
  const std::string fq = Fqdn(name);
  std::vector<std::string> out;
  if (has_ndots) out.push_back(fq);
  for (const auto& s : conf.search) out.push_back(Fqdn(fq + s));
  if (!has_ndots) out.push_back(fq);
  return out;
}

namespace dns {

Result<Message> ParseMessage(std::span<const uint8_t> b) {
  if (b.size() < 12) return Fail(errors::New("dns: message shorter than its header"));
  Message m;
  // The flags word holds the truncation mark in bit 0x0200 and the response code in its low four
  // bits.
  const uint16_t flags = Get16(b, 2);
  m.truncated = (flags & 0x0200) != 0;
  m.rcode = flags & 0x000F;
  const uint16_t qd = Get16(b, 4);
  const uint16_t an = Get16(b, 6);
  size_t at = 12;
  // Questions are only stepped over to reach the first answer: each is a name followed by two
  // bytes of type and two of class.
  for (uint16_t i = 0; i < qd; ++i) {
    size_t len = 0;
    if (auto n = ExpandName(b, at, len); !n) return Fail(n.error());
    at += len + 4;
    if (at > b.size()) return Fail(errors::New("dns: question cut short"));
  }
  // The count comes from the header and can be 65535 in a tiny message, so the memory set aside up
  // front is capped; the vector still grows if more records really follow.
  m.answers.reserve(std::min<size_t>(an, 4096));
  // Reads the answer section only; the authority and additional records after it are left alone.
  for (uint16_t i = 0; i < an; ++i) {
    size_t len = 0;
    if (auto n = ExpandName(b, at, len); !n) return Fail(n.error());
    at += len;
    // Ten fixed bytes follow the name: type (2), class (2), time to live (4) and data length (2),
    // which puts the length at offset 8.
    if (at + 10 > b.size()) return Fail(errors::New("dns: record cut short"));
    Record r;
    r.type = Get16(b, at);
    const size_t rdlen = Get16(b, at + 8);
    at += 10;
    if (at + rdlen > b.size()) return Fail(errors::New("dns: record data cut short"));
    // at moves to the next record before the data is decoded, so the cases below work from rd, and
    // a type without a case is passed over by its length.
    const size_t rd = at;
    at += rdlen;
    switch (r.type) {
      case kTypeA: {
        if (rdlen != 4) return Fail(errors::New("dns: bad A record"));
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, b.data() + rd, text, sizeof text);
        r.address = text;
        break;
      }
      case kTypeAAAA: {
        if (rdlen != 16) return Fail(errors::New("dns: bad AAAA record"));
        in6_addr a;
        // Copied because the record can start at any offset, while in6_addr and the macro below
        // may need alignment.
        std::copy_n(b.data() + rd, 16, reinterpret_cast<uint8_t*>(&a));
        char text[INET6_ADDRSTRLEN];
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
          inet_ntop(AF_INET, b.data() + rd + 12, text, sizeof text);  // written as the IPv4 address it holds
        } else {
          inet_ntop(AF_INET6, &a, text, sizeof text);
        }
        r.address = text;
        break;
      }
      case kTypeSRV: {
        if (rdlen < 7) return Fail(errors::New("dns: bad SRV record"));
        r.port = Get16(b, rd + 4);
        // Priority, weight and port take six bytes, so the target starts at offset 6 and the
        // shortest record has 7. The span ends with this record, so that the name cannot run into
        // the next one, but begins with the message, because compression pointers count from
        // there.
        auto t = ExpandName(b.first(rd + rdlen), rd + 6, len);
        if (!t) return Fail(t.error());
        r.target = std::move(*t);
        break;
      }
      case kTypeMX: {
        if (rdlen < 3) return Fail(errors::New("dns: bad MX record"));
        // The name follows two bytes of preference.
        auto t = ExpandName(b.first(rd + rdlen), rd + 2, len);
        if (!t) return Fail(t.error());
        r.target = std::move(*t);
        break;
      }
      case kTypeNS: {
        auto t = ExpandName(b.first(rd + rdlen), rd, len);
        if (!t) return Fail(t.error());
        r.target = std::move(*t);
        break;
      }
      // Records of other types are kept with their type alone; GroupOf skips aliases and logs the
      // rest.
      default: break;
    }
    m.answers.push_back(std::move(r));
  }
  return m;
}

}  // namespace dns

Result<std::unique_ptr<Discoverer>> DNSSDConfig::NewDiscoverer(const DiscovererOptions& options) const {
  return NewDiscoverer(options, DNSResolverOptions::FromEnvironment());
}

Result<std::unique_ptr<Discoverer>> DNSSDConfig::NewDiscoverer(const DiscovererOptions& options,
                                                               const DNSResolverOptions& resolver) const {
  struct Shared {
    DNSSDConfig config;
    DNSResolverOptions resolver;
    uint16_t qtype;
    log::Logger logger;
    instrument::scope::Counter lookups, failures;
  };
  // Holds its own copy of the configuration, so the refresh does not depend on this object staying
  // alive, and the query type is worked out once for all refreshes.
  auto s = std::make_shared<Shared>(Shared{*this, resolver, QueryType(Upper(type)), options.logger,
                                           LookupsCounter(options.scope), LookupFailuresCounter(options.scope)});
  RefreshOptions ro;
  ro.mechanism = "dns";
  ro.interval = refresh_interval.get();
  ro.refresh = [s](const core::Context& ctx) -> Result<std::vector<TargetGroup>> {
    std::vector<TargetGroup> groups;
    // The resolver file is read at every refresh, so that its changes apply without a restart.
    std::ifstream in(s->resolver.resolv_conf);
    if (!in) {
      // Every name counts as one failed lookup. Returning no groups, rather than empty ones,
      // leaves the targets found earlier in place.
      for (const auto& name : s->config.names) {
        s->lookups.Inc();
        s->failures.Inc();
        s->logger.Error("Error refreshing DNS targets",
                        {log::String("name", name),
                         log::String("err", fmt::format("could not load resolv.conf: open {}: cannot read",
                                                        s->resolver.resolv_conf))});
      }
      return groups;
    }
    std::stringstream text;
    text << in.rdbuf();
    const ResolvConf conf = ParseResolvConf(text.str());
    Lookups lookups(s->logger, conf, s->resolver, s->qtype);
    for (auto& r : lookups.Run(ctx, s->config.names)) {
      s->lookups.Inc();
      if (!r.message) {
        // A cancelled refresh says nothing about the name, so it is neither counted as a failure
        // nor logged.
        if (ctx.Cancelled()) continue;
        s->failures.Inc();
        s->logger.Error("Error refreshing DNS targets", {log::String("err", r.message.error().Message())});
        continue;  // the name's last targets stay
      }
      // Also reached with an empty message, for a name that does not exist: its group then has no
      // targets and removes the earlier ones.
      groups.push_back(GroupOf(r.name, *r.message, s->config.port, s->logger));
    }
    return groups;
  };
  return std::unique_ptr<Discoverer>(new RefreshDiscoverer(options, std::move(ro)));
}

// Uses the same two helpers as NewDiscoverer, so that the counters made at start-up and those
// counted on later have the same names; the handles returned here are not needed.
void DNSSDConfig::RegisterMetrics(const instrument::scope::Scope& scope) {
  LookupsCounter(scope);
  LookupFailuresCounter(scope);
}

}  // namespace quorv::discovery::prometheus::sd
