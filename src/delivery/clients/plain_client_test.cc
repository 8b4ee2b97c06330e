#include "delivery/clients/plain_client.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>

#include "core/instrument/testing/capturing_logger.h"
#include "core/instrument/testing/capturing_reporter.h"
#include "delivery/components/grpc_client_conn_pool.h"
#include "delivery/grpc/interceptors.h"
#include "delivery/testing/fake_backend.h"

namespace quorv::delivery::clients {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

constexpr auto kSnappy = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_SNAPPY_METRICS_ENCODING;
constexpr auto kZstd = ::metricsingester::PROMETHEUS_WRITE_REQUEST_PROTO_ZSTD_METRICS_ENCODING;

// A view, not a copy: the characters must outlive the span and each payload made from it. String
// literals do, and so do strings held in a test's records.
std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Leaves the metadata pointer null, which the client must keep apart from metadata that is present
// but empty.
MetricsPayload Payload(MetricsEncoding encoding, std::string_view data) {
  return MetricsPayload{.encoding = encoding, .data = Bytes(data)};
}

// Wraps the status as an Error that still carries its code, so that InnermostStatusCode can find
// it again under further messages.
Error Status(::grpc::StatusCode code) { return grpc::StatusError(::grpc::Status(code, "from the backend")); }

// Ends each call on the calling thread, before Ingest returns. Tests can thus look at the outcome
// without waiting for a backend thread.
class FakeIngester final : public metricsingester::Client {
 public:
  struct Call {
    std::vector<std::pair<MetricsEncoding, std::string>> payloads;
    // One entry per payload, in the order of payloads; nullopt marks a payload that came without
    // metadata.
    std::vector<std::optional<wire::metricsingesterpb::MetricsPayload_Metadata>> payload_metadata;
    Context::OutgoingMetadata metadata;
  };
  // Unset means success. It is read without the lock, so set it before a send starts, not during
  // one. An answer that captures by reference also needs its captures alive for as long as calls
  // are made.
  std::function<Error()> answer;

  void Ingest(const Context& ctx, std::span<const MetricsPayload> payloads, grpc::InvokeCallback done) override {
    Call c;
    for (const auto& p : payloads) {
      // The bytes are copied here because the caller has to keep them valid only until done has
      // run, while tests read them later.
      c.payloads.emplace_back(p.encoding, std::string(p.data.begin(), p.data.end()));
      c.payload_metadata.push_back(p.metadata ? std::optional(*p.metadata) : std::nullopt);
    }
    c.metadata = ctx.GetOutgoingMetadata();
    {
      // The lock covers just the append and is released before done runs. The callback may
      // therefore call Calls() or send again without deadlocking on mu_.
      std::lock_guard l(mu_);
      calls_.push_back(std::move(c));
    }
    // The call is recorded before it is answered, so a failed call shows up in Calls() as well.
    std::move(done)(answer ? answer() : Error{});
  }
  // Returns a copy, so a list taken earlier does not grow with later sends.
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Keeps one record per Write, including writes that it then reports as failed.
class FakeWriter final : public retry::MetricsBufferWriter {
 public:
  struct Record {
    Clock::time_point first_send;
    seconds ttl;
    MetricsEncoding encoding;
    std::string data;
    bool meta;
    // nullopt when the record has no metadata, an empty string when it has metadata that encodes
    // to no bytes.
    std::optional<std::string> metadata;  // wire bytes
  };
  // Returned by each Write once set; the default is an empty Error, which means success.
  Error fail;

  Error Write(const retry::BufferRecord& r) override {
    std::lock_guard l(mu_);
    std::optional<std::string> md;
    // Tests whether metadata is there, not whether it has bytes, so the empty kind survives the
    // copy.
    if (auto b = r.Metadata()) md = std::string(b->begin(), b->end());
    records_.push_back({r.Timestamp(), r.TTL(), r.Encoding(), std::string(r.Data().begin(), r.Data().end()),
                        r.ForMetaDestination(), md});
    // Returned after the record has been stored, which makes the number of records the number of
    // attempts.
    return fail;
  }
  std::vector<Record> Records() const {
    std::lock_guard l(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// Builds a client whose every output can be read back. The default member initializers run before
// the constructor body, so reporter, log_core, ingester and writer already exist when the options
// are filled in. Both loggers share log_core, so a line is captured whichever of the two the
// client writes it to.
struct Fixture {
  explicit Fixture(config::RetryConfiguration retry = {}, bool with_buffer = true, int64_t failure_percentage = 0,
                   bool meta = false) {
    auto [root, closer] = instrument::scope::NewRootScope({.reporter = reporter}, instrument::scope::Duration::zero());
    scope = root;
    MetricsClientOptions o{
        .metrics_ingester_client = ingester,
        .retry_buffer = with_buffer ? writer : nullptr,
        .retry_config = retry,
        .for_meta_destination = meta,
        .logger = log::Logger(log_core),
        .sampled_logger = log::Logger(log_core),
        .scope = scope,
        .internal_only_failure_percentage = failure_percentage,
    };
    auto c = NewClient(std::move(o));
    EXPECT_TRUE(c) << c.error().Message();
    client = std::move(*c);
  }

  // Looks the counter up by name and tags in the scope that the client was given, so a wrong tag
  // in a test reads another counter and not the client's.
  int64_t Counter(const std::string& name, const instrument::scope::Tags& tags = {}) const {
    return scope.Tagged(tags).Counter(name).Value();
  }
  // The two tags together pick the counter: a failure counted with the wrong retryable flag does
  // not show up under the expected one.
  int64_t Errors(const std::string& reason, bool retryable) const {
    return Counter("gateway_push.errors", {{"reason", reason}, {"retryable_error", retryable ? "true" : "false"}});
  }
  // Matches the whole message, not a part of it, and returns copies of the entries in the order
  // logged.
  std::vector<instrument::testing::LoggedEntry> Logged(std::string_view msg) const {
    std::vector<instrument::testing::LoggedEntry> out;
    for (auto& e : log_core->Entries()) {
      if (e.message == msg) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<instrument::testing::CapturingReporter> reporter =
      std::make_shared<instrument::testing::CapturingReporter>();
  instrument::scope::Scope scope;
  std::shared_ptr<instrument::testing::CapturingCore> log_core = std::make_shared<instrument::testing::CapturingCore>();
  std::shared_ptr<FakeIngester> ingester = std::make_shared<FakeIngester>();
  std::shared_ptr<FakeWriter> writer = std::make_shared<FakeWriter>();
  std::shared_ptr<PlainMetricsClient> client;
};

// The last case lacks both logger and scope and expects the logger's message, which pins the order
// of the checks.
TEST(PlainMetricsClientTest, OptionsAreValidatedInOrder) {
  struct Case {
    const char* name;
    std::function<void(MetricsClientOptions&)> edit;
    std::string want;
  } cases[] = {
      {"no logger", [](auto& o) { o.logger.reset(); }, "logger not set"},
      {"no scope", [](auto& o) { o.scope.reset(); }, "metrics scope not set"},
      {"negative percentage", [](auto& o) { o.internal_only_failure_percentage = -1; },
       "failure percentage must be [0, 100]"},
      {"percentage above 100", [](auto& o) { o.internal_only_failure_percentage = 101; },
       "failure percentage must be [0, 100]"},
      {"no logger and no scope", [](auto& o) { o.logger.reset(), o.scope.reset(); }, "logger not set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Valid as it stands, so the error comes from the case's one edit. No ingester client or retry
    // buffer is given, as neither is needed to pass validation.
    MetricsClientOptions o{.logger = log::Nop(), .scope = instrument::scope::Scope()};
    c.edit(o);
    auto client = NewClient(o);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.want);
  }
  // The range includes its upper end: 100 is accepted where 101 is refused above.
  MetricsClientOptions ok{
      .logger = log::Nop(), .scope = instrument::scope::Scope(), .internal_only_failure_percentage = 100};
  EXPECT_TRUE(NewClient(ok));
}

// Buffering needs two things at once: retries not disabled in the configuration, and a buffer to
// write to. Taking away either one turns it off.
TEST(PlainMetricsClientTest, LogsWhetherRetryBufferingIsOn) {
  Fixture with;
  EXPECT_EQ(with.Logged("retry buffering enabled").size(), 1u);
  EXPECT_TRUE(with.client->RetriesEnabled());
  Fixture disabled(config::RetryConfiguration{.disabled = true});
  EXPECT_EQ(disabled.Logged("retry buffering disabled").size(), 1u);
  Fixture without_buffer({}, /*with_buffer=*/false);
  EXPECT_FALSE(without_buffer.client->RetriesEnabled());
}

// The for-meta flag changes the destination header and nothing else that is checked here, so both
// values go through the same expectations.
TEST(PlainMetricsClientTest, OneCallForTheWholeListWithItsDestination) {
  for (bool meta : {false, true}) {
    SCOPED_TRACE(meta);
    Fixture f({}, true, 0, meta);
    MetricsPayload list[] = {Payload(kSnappy, "first"), Payload(kZstd, "second!")};
    EXPECT_FALSE(f.client->IngestWithDeadline(Context(), Clock::now(), seconds(0), list));
    auto calls = f.ingester->Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].payloads,
              (std::vector<std::pair<MetricsEncoding, std::string>>{{kSnappy, "first"}, {kZstd, "second!"}}));
    // Compares the whole outgoing metadata, so an additional key would fail the test as surely as
    // a wrong destination.
    EXPECT_EQ(calls[0].metadata,
              (Context::OutgoingMetadata{{"quorvant-collector-destination", meta ? "meta" : "tenant"}}));
    EXPECT_EQ(f.Counter("gateway_push.success"), 1);
    // The lengths of both payloads are added up: 5 bytes of "first" and 7 of "second!" make 12.
    EXPECT_EQ(f.Counter("gateway_push.bytes"), 12);
    // Latency is measured per call, not per payload: two payloads still give one value in the
    // histogram and one in the older timer.
    EXPECT_EQ(f.reporter->HistogramValues("gateway_push.client_latency").size(), 1u);
    EXPECT_EQ(f.reporter->TimerValues("gateway_push.latency").size(), 1u);
    // Reported from the start.
    EXPECT_EQ(f.Errors("ResourceExhausted", false), 0);
    EXPECT_EQ(f.reporter->CounterTotal("gateway_push.errors",
                                       {{"reason", "ResourceExhausted"}, {"retryable_error", "false"}}),
              0);
  }
}

TEST(PlainMetricsClientTest, EmptyListsAndEmptyPayloads) {
  Fixture f;
  // With nothing to send, the client reports success but makes no call and records neither a
  // success nor a latency.
  EXPECT_FALSE(f.client->IngestWithDeadline(Context(), Clock::now(), seconds(0), std::span<const MetricsPayload>()));
  EXPECT_TRUE(f.ingester->Calls().empty());
  EXPECT_EQ(f.Counter("gateway_push.success"), 0);
  EXPECT_TRUE(f.reporter->HistogramValues("gateway_push.client_latency").empty());

  // Payloads without bytes still go, but add no bytes.
  MetricsPayload empty[] = {Payload(kSnappy, ""), Payload(kZstd, "")};
  EXPECT_FALSE(f.client->IngestWithDeadline(Context(), Clock::now(), seconds(0), empty));
  EXPECT_EQ(f.ingester->Calls().size(), 1u);
  EXPECT_EQ(f.Counter("gateway_push.bytes"), 0);
  EXPECT_EQ(f.Counter("gateway_push.success"), 1);
}

// Each case sends the same two payloads and follows one failure through all its effects: the
// returned error, the counters, the log line and the spooled records.
TEST(PlainMetricsClientTest, FailuresAreClassifiedByTheInnermostCode) {
  struct Case {
    const char* name;
    Error err;
    config::RetryConfiguration retry;
    // Both the counter's reason tag and the log line's grpcCode field are checked against this
    // name.
    std::string reason;
    // Depends on the code and on the client: Unavailable is retryable by default but counts as not
    // retryable once retries are disabled.
    bool retryable;
    // Set in the ResourceExhausted case, which has a counter of its own on top of the general
    // error counter.
    bool rate_limited = false;
  } cases[] = {
      {"unavailable", Status(::grpc::StatusCode::UNAVAILABLE), {}, "Unavailable", true},
      {"deadline", Status(::grpc::StatusCode::DEADLINE_EXCEEDED), {}, "DeadlineExceeded", true},
      {"aborted", Status(::grpc::StatusCode::ABORTED), {}, "Aborted", true},
      {"retries disabled", Status(::grpc::StatusCode::UNAVAILABLE), {.disabled = true}, "Unavailable", false},
      {"rate limited", Status(::grpc::StatusCode::RESOURCE_EXHAUSTED), {}, "ResourceExhausted", false, true},
      {"invalid", Status(::grpc::StatusCode::INVALID_ARGUMENT), {}, "InvalidArgument", false},
      {"wrapped",
       errors::WithMessage(errors::WithMessage(Status(::grpc::StatusCode::UNAVAILABLE), "a"), "b"),
       {},
       "Unavailable",
       true},
      {"no code", errors::New("broken pipe"), {}, "Unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.retry);
    f.ingester->answer = [&] { return c.err; };
    // Lies 30 seconds in the past, so a record stamped with the time of the failure instead of the
    // first send would not match.
    auto first = Clock::now() - seconds(30);
    MetricsPayload list[] = {Payload(kSnappy, "a"), Payload(kZstd, "bb")};
    Error err = f.client->IngestWithDeadline(Context(), first, seconds(120), list);
    ASSERT_TRUE(err);
    // The caller gets the failure with its message unchanged, also when the payloads have been
    // spooled for another try.
    EXPECT_EQ(err.Message(), c.err.Message());
    EXPECT_EQ(f.Errors(c.reason, c.retryable), 1);
    EXPECT_EQ(f.Counter("gateway_push.rate_limit_exceeded"), c.rate_limited ? 1 : 0);
    EXPECT_EQ(f.Counter("gateway_push.success"), 0);
    // Bytes count for a failed call too: 1 for "a" and 2 for "bb".
    EXPECT_EQ(f.Counter("gateway_push.bytes"), 3);
    auto logged = f.Logged("failed to push metrics");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].Field("grpcCode"), c.reason);
    auto records = f.writer->Records();
    // A failure that is not retryable must leave the buffer untouched, or it would be replayed.
    if (!c.retryable) {
      EXPECT_TRUE(records.empty());
      continue;
    }
    // One call failed, but each payload gets its own record, in list order and with its own
    // encoding.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].data, "a");
    EXPECT_EQ(records[0].encoding, kSnappy);
    EXPECT_EQ(records[1].data, "bb");
    EXPECT_EQ(records[1].encoding, kZstd);
    for (const auto& r : records) {
      // Compared in whole milliseconds, so a record that keeps no finer time than that still
      // matches.
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r.first_send.time_since_epoch()),
                std::chrono::duration_cast<std::chrono::milliseconds>(first.time_since_epoch()));
      EXPECT_EQ(r.ttl, seconds(120));
      EXPECT_FALSE(r.meta);
    }
  }
}

// Ingest takes no time-to-live, so the one from the retry configuration must end up in the record.
TEST(PlainMetricsClientTest, TheClientsTimeToLiveStandsInForNone) {
  // With 0 the record holds 0 seconds, which shows that no other default is put in its place; 600
  // is passed on as 600 seconds.
  for (uint64_t ttl : {0, 600}) {
    SCOPED_TRACE(ttl);
    Fixture f(config::RetryConfiguration{.ttl_in_seconds = ttl}, true, 0, /*meta=*/true);
    f.ingester->answer = [] { return Status(::grpc::StatusCode::UNAVAILABLE); };
    EXPECT_TRUE(f.client->Ingest(Context(), Payload(kSnappy, "x")));
    auto records = f.writer->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].ttl, seconds(ttl));
    EXPECT_TRUE(records[0].meta);
  }
}

TEST(PlainMetricsClientTest, AFailedSpoolIsLoggedAndTheRestStillSpooled) {
  Fixture f;
  f.writer->fail = errors::New("disk full");
  f.ingester->answer = [] { return Status(::grpc::StatusCode::UNAVAILABLE); };
  MetricsPayload list[] = {Payload(kSnappy, "a"), Payload(kSnappy, "b")};
  EXPECT_TRUE(f.client->IngestWithDeadline(Context(), Clock::now(), seconds(0), list));
  // FakeWriter stores before it fails, so 2 means that the first failed write did not stop the
  // second.
  EXPECT_EQ(f.writer->Records().size(), 2u);
  auto logged = f.Logged("error while trying to buffer failed write");
  // Each failed write logs its own line.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].Field("error"), "disk full");
}

TEST(PlainMetricsClientTest, ForcedFailuresOnlyWithRetriesOn) {
  // At 100 percent every call must fail, so the random choice has no say in the outcome.
  Fixture on({}, true, 100);
  for (int i = 0; i < 20; ++i) {
    Error err = on.client->Ingest(Context(), Payload(kSnappy, "x"));
    ASSERT_TRUE(err);
    // The forced failure carries InvalidArgument, which is not retryable. This is why the writer
    // stays empty below although retries are on.
    EXPECT_EQ(InnermostStatusCode(err), ::grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_NE(err.Message().find("batch selected for failure path testing"), std::string::npos);
  }
  EXPECT_TRUE(on.ingester->Calls().empty());
  EXPECT_TRUE(on.writer->Records().empty());
  EXPECT_EQ(on.Errors("InvalidArgument", false), 20);

  // With retries disabled the percentage is ignored: the same 100 lets the call through to the
  // ingester.
  Fixture off(config::RetryConfiguration{.disabled = true}, true, 100);
  EXPECT_FALSE(off.client->Ingest(Context(), Payload(kSnappy, "x")));
  EXPECT_EQ(off.ingester->Calls().size(), 1u);
}

TEST(PlainMetricsClientTest, ReplaysAndAsyncSendsTakeTheSamePath) {
  Fixture f;
  retry::ReplayPayload replay[] = {{kZstd, Bytes("spooled")}};
  // Called through the base class that the retry buffer's replay uses, with that interface's own
  // context and payload types.
  EXPECT_FALSE(static_cast<retry::MetricsClient&>(*f.client).IngestWithDeadline(core::Context(), Clock::now(),
                                                                                seconds(5), replay));
  ASSERT_EQ(f.ingester->Calls().size(), 1u);
  EXPECT_EQ(f.ingester->Calls()[0].payloads[0].second, "spooled");

  // From here on sends fail, so the asynchronous send has to count and spool its payload as a
  // synchronous one does.
  f.ingester->answer = [] { return Status(::grpc::StatusCode::UNAVAILABLE); };
  // Like list and ended, it is a local that the callback's run depends on, and it lives until the
  // end of the test.
  InlineExecutor inline_executor;
  MetricsPayload list[] = {Payload(kSnappy, "async")};
  std::promise<Error> ended;
  f.client->IngestWithDeadlineAsync(Context(), Clock::now(), seconds(0), list, &inline_executor,
                                    [&ended](Error err) { ended.set_value(std::move(err)); });
  // Waits for done, which runs after the outcome has been counted and spooled, so the checks that
  // follow need no waiting of their own.
  EXPECT_TRUE(ended.get_future().get());
  ASSERT_EQ(f.writer->Records().size(), 1u);
  EXPECT_EQ(f.writer->Records()[0].data, "async");
  EXPECT_EQ(f.Errors("Unavailable", true), 1);
}

// Goes the full round: metadata is sent, spooled as wire bytes, decoded again and replayed. The
// three payloads cover metadata with content, none at all, and present but empty.
TEST(PlainMetricsClientTest, SpooledPayloadsKeepTheirMetadataAndItsReplayCarriesIt) {
  wire::metricsingesterpb::MetricsPayload_Metadata pushed;
  pushed.common_labels = {{"job", "nightly"}, {"zone", "eu"}};
  pushed.default_unix_timestamp_millis = 1704067200005;
  const wire::metricsingesterpb::MetricsPayload_Metadata empty;
  Fixture f;
  f.ingester->answer = [] { return Status(::grpc::StatusCode::UNAVAILABLE); };
  MetricsPayload list[] = {
      {.metadata = &pushed, .encoding = kSnappy, .data = Bytes("pushed")},
      Payload(kZstd, "plain"),
      {.metadata = &empty, .encoding = kSnappy, .data = Bytes("empty")},
  };
  EXPECT_TRUE(f.client->IngestWithDeadline(Context(), Clock::now(), seconds(60), list));
  auto records = f.writer->Records();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_TRUE(records[0].metadata);
  wire::metricsingesterpb::MetricsPayload_Metadata back;
  // Unmarshal returns an Error, so false means that the bytes were decoded.
  ASSERT_FALSE(back.Unmarshal(Bytes(*records[0].metadata)));
  EXPECT_EQ(back, pushed);
  EXPECT_FALSE(records[1].metadata);
  // Present and empty stays present.
  EXPECT_EQ(records[2].metadata, std::optional<std::string>(""));

  // Clears the answer, so the replay succeeds and adds no further records.
  f.ingester->answer = nullptr;
  // Uses the decoded metadata and not the original, so the comparison below covers both encoding
  // and replay.
  const retry::ReplayPayload replay[] = {{.encoding = kSnappy, .data = Bytes("pushed"), .metadata = &back},
                                         {.encoding = kZstd, .data = Bytes("plain")}};
  EXPECT_FALSE(static_cast<retry::MetricsClient&>(*f.client).IngestWithDeadline(core::Context(), Clock::now(),
                                                                                seconds(5), replay));
  const auto calls = f.ingester->Calls();
  // The first call is the failed send and the second the replay, hence the index 1 below.
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].payload_metadata.size(), 2u);
  EXPECT_EQ(calls[1].payload_metadata[0], pushed);
  EXPECT_FALSE(calls[1].payload_metadata[1]);
}

// Over a real connection: one Ingest call holding every payload, with the destination beside the connection's
// own metadata.
TEST(PlainMetricsClientTest, DeliversToTheIngesterWithTheMetadata) {
  // Declared first and so destroyed last, after the connection and the client that talk to it.
  testing::FakeBackend backend;
  instrument::pair::Options iopts;
  iopts.default_options = instrument::NewOptions().SetLogger(log::Nop());
  iopts.extended_options = iopts.default_options;
  env::Env env;
  env.api_token = "the-token";
  config::BackendConfiguration cfg;
  auto o = components::LocalGRPCOptions(cfg, env, iopts, std::nullopt, backend.Address());
  ASSERT_TRUE(o) << o.error().Message();
  auto md = grpc::ToMetadata(*o);
  auto dial = grpc::ToDialOptions(*o);
  ASSERT_TRUE(md && dial);
  // Changes the dial options in place, so it has to come before Dial for the connection to carry
  // the metadata.
  grpc::DefaultClientInterceptors(*dial, *md, log::Nop(), std::nullopt);
  auto conn = grpc::ClientConn::Dial(backend.Address(), *dial);
  ASSERT_TRUE(conn);

  // The client is built on a connection that conn goes on owning; conn is declared earlier and
  // therefore outlives it. Without a retry buffer, retries are off.
  auto client = NewClient({.metrics_ingester_client = metricsingester::NewClient(**conn),
                           .for_meta_destination = true,
                           .logger = log::Nop(),
                           .scope = instrument::scope::Scope()});
  ASSERT_TRUE(client);
  wire::metricsingesterpb::MetricsPayload_Metadata meta;
  meta.common_labels = {{"job", "push"}};
  MetricsPayload list[] = {Payload(kSnappy, "one"), Payload(kZstd, "two")};
  list[1].metadata = &meta;
  // The timeout turns a backend that does not answer into a failed assertion instead of a test
  // that hangs.
  ASSERT_FALSE((*client)->IngestWithDeadline(Context().WithTimeout(seconds(10)), Clock::now(), seconds(0), list));

  auto calls = backend.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "/metricsingester.MetricsIngester/Ingest");
  EXPECT_EQ(calls[0].metadata.find("quorvant-collector-destination")->second, "meta");
  // find would be content with duplicates; the count shows that the destination was sent once.
  EXPECT_EQ(calls[0].metadata.count("quorvant-collector-destination"), 1u);
  EXPECT_EQ(calls[0].metadata.find("api-token")->second, "the-token");
  auto reqs = backend.IngestRequests();
  ASSERT_EQ(reqs.size(), 1u);
  ASSERT_EQ(reqs[0].metrics_payload_size(), 2);
  EXPECT_EQ(reqs[0].metrics_payload(0).data(), "one");
  EXPECT_EQ(reqs[0].metrics_payload(0).encoding(), kSnappy);
  // Absent metadata must stay absent on the wire and not turn into an empty message.
  EXPECT_FALSE(reqs[0].metrics_payload(0).has_metadata());
  EXPECT_EQ(reqs[0].metrics_payload(1).data(), "two");
  EXPECT_EQ(reqs[0].metrics_payload(1).metadata().common_labels().at("job"), "push");

  // Makes the backend refuse the next call, to show that a code from a real connection is found
  // like those of the fake.
  backend.PushStatuses({::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "no")});
  Error err = (*client)->Ingest(Context().WithTimeout(seconds(10)), Payload(kSnappy, "x"));
  ASSERT_TRUE(err);
  EXPECT_EQ(InnermostStatusCode(err), ::grpc::StatusCode::PERMISSION_DENIED);
}

TEST(NoopClientTest, TakesEverything) {
  // Needs no backend, logger or scope, and reports success for both kinds of send.
  auto c = NewNoopClient();
  MetricsPayload list[] = {Payload(kSnappy, "x")};
  EXPECT_FALSE(c->Ingest(Context(), list[0]));
  EXPECT_FALSE(c->IngestWithDeadline(Context(), Clock::now(), seconds(1), list));
}

}  // namespace
}  // namespace quorv::delivery::clients
