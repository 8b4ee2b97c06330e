// A stand-in for the backend's metrics-ingester and gateway services, for end-to-end tests: it listens on a given
// address and writes every call it receives as one JSON line, to a file or to stdout.
//
//   fake_backend [--listen 127.0.0.1:0] [--out FILE|-] [--address-file FILE] [--statuses CODE,CODE*N,...]
//                [--delay-ms N] [--tls-dns NAME,NAME --cert-out FILE] [--h2-snappy] [--push-timeout-s N]
//
// A line: {"method": ..., "metadata": {key: value}, "peer": ..., "code": <answered gRPC code>,
//          "payloads": [{"encoding": 12, "encodingName": "...", "data": "<base64>",
//                        "payloadMetadata": {"commonLabels": {...}, "defaultUnixTimestampMillis": N,
//                                            "unsetTimestampDefault": {"seconds": S, "nanos": N}}}, ...]}
// ("payloadMetadata" only for a payload that has metadata, "unsetTimestampDefault" only when it is set).
// Each Ingest request is one line with all of its payloads; a GetConfiguration call has no payloads.
// --statuses answers the first calls with these codes in turn (a name or number; "*N" repeats it), then OK.
// The address actually listened on is written to --address-file once the server is up.
// --h2-snappy serves cleartext HTTP/2 of its own instead of grpc++, which also takes messages compressed as
// "snappy" (the gateway calls), on a loopback port of its choice; --push-timeout-s sets the push timeout that
// GetConfiguration answers.
#include <absl/strings/escaping.h>
#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "delivery/testing/fake_backend.h"
#include "delivery/testing/snappy_grpc_server.h"

namespace {

using quorv::delivery::testing::FakeBackend;
using quorv::delivery::testing::ReceivedCall;

std::vector<std::string> Split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool ParseInt(std::string_view text, int* out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

const std::map<std::string, ::grpc::StatusCode>& CodeNames() {
  static const std::map<std::string, ::grpc::StatusCode> names = {
      {"OK", ::grpc::StatusCode::OK},
      {"CANCELLED", ::grpc::StatusCode::CANCELLED},
      {"UNKNOWN", ::grpc::StatusCode::UNKNOWN},
      {"INVALID_ARGUMENT", ::grpc::StatusCode::INVALID_ARGUMENT},
      {"DEADLINE_EXCEEDED", ::grpc::StatusCode::DEADLINE_EXCEEDED},
      {"NOT_FOUND", ::grpc::StatusCode::NOT_FOUND},
      {"ALREADY_EXISTS", ::grpc::StatusCode::ALREADY_EXISTS},
      {"PERMISSION_DENIED", ::grpc::StatusCode::PERMISSION_DENIED},
      {"RESOURCE_EXHAUSTED", ::grpc::StatusCode::RESOURCE_EXHAUSTED},
      {"FAILED_PRECONDITION", ::grpc::StatusCode::FAILED_PRECONDITION},
      {"ABORTED", ::grpc::StatusCode::ABORTED},
      {"OUT_OF_RANGE", ::grpc::StatusCode::OUT_OF_RANGE},
      {"UNIMPLEMENTED", ::grpc::StatusCode::UNIMPLEMENTED},
      {"INTERNAL", ::grpc::StatusCode::INTERNAL},
      {"UNAVAILABLE", ::grpc::StatusCode::UNAVAILABLE},
      {"DATA_LOSS", ::grpc::StatusCode::DATA_LOSS},
      {"UNAUTHENTICATED", ::grpc::StatusCode::UNAUTHENTICATED},
  };
  return names;
}

bool ParseCode(std::string_view word, ::grpc::StatusCode* out) {
  if (auto it = CodeNames().find(std::string(word)); it != CodeNames().end()) {
    *out = it->second;
    return true;
  }
  int n = 0;
  if (!ParseInt(word, &n) || n < 0 || n > 16) return false;
  *out = static_cast<::grpc::StatusCode>(n);
  return true;
}

// "UNAVAILABLE*3,14,OK" -> the statuses in turn.
bool ParseStatuses(std::string_view text, std::vector<::grpc::Status>* out) {
  for (const std::string& item : Split(text, ',')) {
    size_t star = item.find('*');
    ::grpc::StatusCode code;
    if (!ParseCode(std::string_view(item).substr(0, star), &code)) return false;
    int times = 1;
    if (star != std::string::npos && (!ParseInt(std::string_view(item).substr(star + 1), &times) || times < 0)) {
      return false;
    }
    for (int i = 0; i < times; ++i) {
      out->emplace_back(code, code == ::grpc::StatusCode::OK ? "" : "answered by the fake backend");
    }
  }
  return true;
}

nlohmann::json CallJSON(const ReceivedCall& call, const ::grpc::Status& answer) {
  nlohmann::json line;
  line["method"] = call.method;
  nlohmann::json md = nlohmann::json::object();
  for (const auto& [k, v] : call.metadata) {
    if (!md.contains(k)) md[k] = v;
  }
  line["metadata"] = md;
  line["peer"] = call.peer;
  line["code"] = static_cast<int>(answer.error_code());
  nlohmann::json payloads = nlohmann::json::array();
  if (call.method == "/metricsingester.MetricsIngester/Ingest") {
    ::metricsingester::IngestRequest req;
    if (req.ParseFromString(call.request)) {
      for (const auto& p : req.metrics_payload()) {
        nlohmann::json entry = {{"encoding", static_cast<int>(p.encoding())},
                                {"encodingName", ::metricsingester::MetricsEncoding_Name(p.encoding())},
                                {"data", absl::Base64Escape(p.data())}};
        if (p.has_metadata()) {
          const auto& m = p.metadata();
          nlohmann::json labels = nlohmann::json::object();
          for (const auto& [k, v] : m.common_labels()) labels[k] = v;
          entry["payloadMetadata"] = {{"commonLabels", labels},
                                      {"defaultUnixTimestampMillis", m.default_unix_timestamp_millis()}};
          if (m.has_unset_timestamp_default()) {
            entry["payloadMetadata"]["unsetTimestampDefault"] = {{"seconds", m.unset_timestamp_default().seconds()},
                                                                 {"nanos", m.unset_timestamp_default().nanos()}};
          }
        }
        payloads.push_back(std::move(entry));
      }
    } else {
      line["decodeError"] = true;
    }
  }
  line["payloads"] = payloads;
  return line;
}

int Usage() {
  std::cerr << "usage: fake_backend [--listen HOST:PORT] [--out FILE|-] [--address-file FILE] "
               "[--statuses CODE[*N],...] [--delay-ms N] [--tls-dns NAME,... --cert-out FILE] [--h2-snappy] "
               "[--push-timeout-s N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", out_path = "-", address_file, statuses_text, tls_dns, cert_out;
  int delay_ms = 0;
  int push_timeout_s = 0;
  bool h2_snappy = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&](std::string* into) {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string delay_text;
    bool ok = true;
    if (arg == "--listen") {
      ok = value(&listen);
    } else if (arg == "--out") {
      ok = value(&out_path);
    } else if (arg == "--address-file") {
      ok = value(&address_file);
    } else if (arg == "--statuses") {
      ok = value(&statuses_text);
    } else if (arg == "--delay-ms") {
      ok = value(&delay_text) && ParseInt(delay_text, &delay_ms) && delay_ms >= 0;
    } else if (arg == "--tls-dns") {
      ok = value(&tls_dns);
    } else if (arg == "--cert-out") {
      ok = value(&cert_out);
    } else if (arg == "--h2-snappy") {
      h2_snappy = true;
    } else if (arg == "--push-timeout-s") {
      ok = value(&delay_text) && ParseInt(delay_text, &push_timeout_s) && push_timeout_s >= 0;
    } else {
      ok = false;
    }
    if (!ok) return Usage();
  }
  std::vector<::grpc::Status> statuses;
  if (!ParseStatuses(statuses_text, &statuses)) {
    std::cerr << "fake_backend: bad --statuses: " << statuses_text << "\n";
    return 2;
  }
  if (!tls_dns.empty() && cert_out.empty()) {
    std::cerr << "fake_backend: --tls-dns needs --cert-out, where the collector finds the certificate to trust\n";
    return 2;
  }

  // The signals that end the server are taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  quorv::delivery::testing::TestCertificate cert;
  if (!tls_dns.empty()) {
    cert = quorv::delivery::testing::SelfSignedCertificate(Split(tls_dns, ','));
    std::ofstream(cert_out) << cert.cert_pem;
  }

  std::ofstream file;
  std::ostream* out = &std::cout;
  if (out_path != "-") {
    file.open(out_path, std::ios::app);
    if (!file) {
      std::cerr << "fake_backend: cannot open " << out_path << "\n";
      return 1;
    }
    out = &file;
  }
  std::mutex out_mu;

  auto write_address = [&address_file](const std::string& address) {
    if (address_file.empty()) return;
    // Written whole under another name first, so that a reader never sees a part of it.
    std::string tmp = address_file + ".tmp";
    std::ofstream(tmp) << address << '\n';
    std::rename(tmp.c_str(), address_file.c_str());
  };
  ::gateway::GetConfigurationResponse configuration;
  if (push_timeout_s > 0) configuration.mutable_metric_push_timeout()->set_seconds(push_timeout_s);
  if (h2_snappy) {
    std::mutex status_mu;
    std::deque<::grpc::Status> pending(statuses.begin(), statuses.end());
    quorv::delivery::testing::SnappyGRPCServer server([&](const quorv::delivery::testing::SnappyCall& c) {
      ReceivedCall call;
      call.method = c.method;
      for (const auto& [k, v] : c.headers) {
        if (!k.starts_with(':')) call.metadata.emplace(k, v);
      }
      call.request = c.message;
      ::grpc::Status answer;
      {
        std::lock_guard lock(status_mu);
        if (!pending.empty()) {
          answer = pending.front();
          pending.pop_front();
        }
      }
      if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      std::string line = CallJSON(call, answer).dump();
      {
        std::lock_guard lock(out_mu);
        *out << line << '\n';
        out->flush();
      }
      quorv::delivery::testing::SnappyReply reply;
      reply.grpc_status = static_cast<int>(answer.error_code());
      reply.grpc_message = answer.error_message();
      auto enc = c.headers.find("grpc-encoding");
      reply.compress = enc != c.headers.end() && enc->second == "snappy";
      if (c.method == "/gateway.Gateway/GetConfiguration") reply.message = configuration.SerializeAsString();
      return reply;
    });
    write_address(server.Address());
    std::cerr << "fake_backend (HTTP/2, snappy) listening on " << server.Address() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    return 0;
  }

  FakeBackend backend(cert, listen);
  if (backend.Port() == 0) {
    std::cerr << "fake_backend: cannot listen on " << listen << "\n";
    return 1;
  }
  backend.PushStatuses(std::move(statuses));
  backend.SetDelay(std::chrono::milliseconds(delay_ms));
  backend.SetConfiguration(configuration);
  backend.OnCall(
      [out, &out_mu](const ReceivedCall& call, const ::grpc::Status& answer) {
        std::string line = CallJSON(call, answer).dump();
        std::lock_guard lock(out_mu);
        *out << line << '\n';
        out->flush();
      },
      /*keep=*/false);
  write_address(backend.Address());
  std::cerr << "fake_backend listening on " << backend.Address() << std::endl;

  int sig = 0;
  sigwait(&stop_signals, &sig);
  return 0;
}
