#include "scrape/loop.h"

// The series texts of every sample are hashed here: inline, the short-input paths need no call into the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>

#include "absl/base/thread_annotations.h"
#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"
#include "absl/synchronization/mutex.h"
#include "base/labels/compact.h"
#include "base/pool/typed_pool.h"
#include "scrape/body_buffers.h"
#include "scrape/errors.h"
#include "scrape/parse_fiber.h"
#include "scrape/payload_state.h"
#include "scrape/textparse/parser.h"

namespace quorv::scrape {
namespace asio = boost::asio;
using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAcceptText =
    "application/openmetrics-text;version=0.0.1,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";
constexpr std::string_view kAcceptProto =
    "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited,"
    "application/openmetrics-text;version=0.0.1,text/plain;version=0.0.4;q=0.5,*/*;q=0.1";

constexpr std::string_view kBucketSuffix = "_bucket";
constexpr std::string_view kSumSuffix = "_sum";
constexpr std::string_view kCountSuffix = "_count";
constexpr std::string_view kTotalSuffix = "_total";
constexpr std::string_view kCreatedSuffix = "_created";
constexpr std::string_view kGSumSuffix = "_gsum";
constexpr std::string_view kGCountSuffix = "_gcount";
constexpr std::string_view kInfoSuffix = "_info";

int64_t UnixMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The family name followed by a suffix, built in one reused buffer.
class SuffixAppender {
 public:
  void SetFamily(std::string_view family) { family_ = family; }
  std::string_view Append(std::string_view suffix) {
    buf_.assign(family_);
    buf_.append(suffix);
    return buf_;
  }

 private:
  std::string_view family_;
  std::string buf_;
};

int ExtractStatusCode(const Error& err, int fallback) {
  const Error root = errors::RootCause(err);
  if (const auto* s = dynamic_cast<const HTTPStatusErr*>(root.node())) return s->StatusCode;
  return fallback;
}

// Answers the parser's question about a line's series from the series cache, and remembers the answer (and the
// text's hash) for the loop, which would otherwise look the text up itself.
class CacheProbe final : public textparse::SeriesProbe {
 public:
  explicit CacheProbe(PayloadState& ps) : ps_(ps) {}

  bool Known(std::string_view series) override {
    text_ = series;
    hash_ = PayloadState::CacheKey(XXH3_64bits(series.data(), series.size()), series.size());
    hit_ = ps_.FindCached(hash_);
    // Only texts that the same parser took for series: another format's series text may not be one in this one.
    return hit_ != nullptr && hit_->from_text;
  }
  // The cache entry of series and its text hash: what the probe found when it was asked about this very text,
  // else a lookup now.
  CachedSeries* Lookup(std::string_view series, uint64_t* hash) {
    if (series.data() == text_.data() && series.size() == text_.size()) {
      *hash = hash_;
      return hit_;
    }
    *hash = PayloadState::CacheKey(XXH3_64bits(series.data(), series.size()), series.size());
    return ps_.FindCached(*hash);
  }
  void Forget() { text_ = {}; }

 private:
  PayloadState& ps_;
  std::string_view text_;
  uint64_t hash_ = 0;
  CachedSeries* hit_ = nullptr;
};

}  // namespace

// What a pass reuses from sample to sample. Lent for the pass alone, so that its memory follows the scrapes running,
// not the many targets waiting for their next scrape.
struct SampleScratch {
  textparse::LabelViews views;
  labels::Labels lset;
  // Only native histograms need these.
  std::unique_ptr<histogram::Histogram> h;
  std::unique_ptr<histogram::FloatHistogram> fh;
  SuffixAppender suffixes;
  std::string md_name;  // the name whose metadata append holds
};

// One scrape from its start to the end of its flush. Between the passes and the flush's end nothing of it is a
// coroutine frame: a scrape may wait long for a shared send, and only this and its outcomes are held meanwhile.
struct ScrapeRun {
  Clock::time_point start;
  int64_t append_ms = 0;
  std::function<void()> cleanup;
  std::vector<ScrapeOutcome> outcomes;
  absl::AnyInvocable<void()> done;     // on the strand, once the flush has ended
  std::unique_ptr<MetricMetas> metas;  // lent by the scratch pool until the passes end
};

// The parse fiber of a pass whose body had not all come when its parse started, lent for that parse alone: with its
// two contexts it is near 2 KiB, and most bodies never need it.
struct FiberSlot {
  std::optional<ParseFiber> fiber;
};

// What one pass holds from its start to its end, lent by the scratch pool. None of it is in the pass's coroutine
// frame: asio keeps a thread's last frame for the next one only when it is at most about 1 KiB, and a frame larger
// than that is a real allocation and release at each pass.
struct PassState {
  bool proto = false;
  bool exclude_classic = false;
  int64_t append_ms = 0;
  bool* saw_proto = nullptr;
  ScrapeOutcome* out = nullptr;
  std::chrono::system_clock::time_point start;
  std::string url;
  std::unique_ptr<Tunnel> tunnel;
  std::unique_ptr<ReadAhead> body;
  std::unique_ptr<compress::GzipInflater> gz;
  std::unique_ptr<Transfer> transfer;
  FetchRequest req;
  std::unique_ptr<std::vector<char>> parse_scratch;
  std::unique_ptr<SampleScratch> sample_scratch;
  std::optional<BodyStream> body_stream;
  std::unique_ptr<FiberSlot> fiber;
  Error append_err;
};

class SampleScratchPool {
 public:
  std::unique_ptr<SampleScratch> Get() {
    auto sc = pool_.Get();
    sc->lset.Reset();
    return sc;
  }
  void Put(std::unique_ptr<SampleScratch> sc) { pool_.Put(std::move(sc)); }

  // The HTTP exchange of a pass: a transfer holds nothing between exchanges that its next one reads (each request
  // resets the response side, and a cancellation names the exchange it was meant for), so the pool's loops share
  // as many as they have scrapes in flight.
  std::unique_ptr<Transfer> GetTransfer() { return transfers_.Get(); }
  void PutTransfer(std::unique_ptr<Transfer> t) {
    // A transfer that still holds a handle may still be the client's: it is left to it rather than reused.
    if (t->handle() != nullptr) {
      (void)t.release();
      return;
    }
    transfers_.Put(std::move(t));
  }

  // The declarations of a scrape: needed only while its passes run, so lent like the scratch, and kept warm by
  // the scrapes of the pool's targets, which declare the same names as a rule.
  std::unique_ptr<MetricMetas> GetMetas() { return metas_.Get(); }
  void PutMetas(std::unique_ptr<MetricMetas> m) { metas_.Put(std::move(m)); }

  // Storage for a pass's body sample, lent from the pass's start until the target has kept the sample.
  std::string GetSampleStorage() { return samples_.Get(); }
  void PutSampleStorage(std::string s) {
    if (s.capacity() < kBodySampleSize || s.capacity() > 2 * kBodySampleSize) return;
    s.clear();
    samples_.Put(std::move(s));
  }

  // A pass's state, lent from the pass's start to its end: it comes back holding nothing but its URL's storage.
  std::unique_ptr<PassState> GetPass() { return passes_.Get(); }
  void PutPass(std::unique_ptr<PassState> pass) { passes_.Put(std::move(pass)); }
  std::unique_ptr<FiberSlot> GetFiber() { return fibers_.Get(); }
  void PutFiber(std::unique_ptr<FiberSlot> f) {
    f->fiber.reset();
    fibers_.Put(std::move(f));
  }

  // A scrape's run, lent from its start to its flush's end: it comes back empty, its outcomes' storage kept.
  std::unique_ptr<ScrapeRun> GetRun() { return runs_.Get(); }
  void PutRun(std::unique_ptr<ScrapeRun> run) {
    run->cleanup = nullptr;
    run->outcomes.clear();
    run->done = nullptr;
    run->metas.reset();
    runs_.Put(std::move(run));
  }

 private:
  pool::TypedPool<std::unique_ptr<SampleScratch>> pool_{[] { return std::make_unique<SampleScratch>(); }, 256};
  pool::TypedPool<std::unique_ptr<Transfer>> transfers_{[] { return std::make_unique<Transfer>(); }, 256};
  pool::TypedPool<std::unique_ptr<MetricMetas>> metas_{[] { return std::make_unique<MetricMetas>(); }, 256};
  pool::TypedPool<std::unique_ptr<ScrapeRun>> runs_{[] { return std::make_unique<ScrapeRun>(); }, 256};
  pool::TypedPool<std::unique_ptr<PassState>> passes_{[] { return std::make_unique<PassState>(); }, 256};
  pool::TypedPool<std::unique_ptr<FiberSlot>> fibers_{[] { return std::make_unique<FiberSlot>(); }, 64};
  static std::string NewSampleStorage() {
    std::string s;
    s.reserve(kBodySampleSize);
    return s;
  }
  pool::TypedPool<std::string> samples_{NewSampleStorage, 256};
};

std::shared_ptr<SampleScratchPool> NewSampleScratchPool() { return std::make_shared<SampleScratchPool>(); }

namespace {

// The relabel processor of the report series, asked for only when the job has metric relabel rules.
using ProcessorRef = absl::FunctionRef<relabel::Processor&()>;

// Everything a loop carries over to its successor at a reload.
struct LoopState {
  explicit LoopState(bool staleness) : payload(staleness) {}

  PayloadState payload;
  std::shared_ptr<OptimizedAppender> base_appender;
  ExposureFormat text_exp_format = ExposureFormat::kPrometheusText;
  // The status of the last exchange: a pass that fails before its first request reports it, as it did when each
  // loop kept a transfer of its own.
  long last_status = 0;
  // "exported_" + name for each label of the target, for the generation of its labels they were built for. The
  // names are interned, as the targets of a job share them; exported_spill holds those the interned texts had no
  // room for (reserved to the count of names, so that the views of its texts stay put).
  std::vector<std::string_view> exported_names;
  std::vector<std::string> exported_spill;
  uint64_t exported_for = 0;
};

class ScrapeLoop final : public Loop, public std::enable_shared_from_this<ScrapeLoop> {
 public:
  ScrapeLoop(std::shared_ptr<const ScrapeLoopOptions> shared, std::shared_ptr<Target> target)
      : shared_(std::move(shared)),
        o_(*shared_),
        target_(std::move(target)),
        strand_(o_.runtime->executor()),
        timer_(strand_),
        state_(std::make_shared<LoopState>(o_.config_provider->EnableStalenessMarkers())) {
    const auto interval = o_.config->scrape_interval;
    aligner_ =
        TimestampAligner(interval, std::min<std::chrono::nanoseconds>(o_.scrape_timestamp_tolerance, interval / 100));
  }

  ~ScrapeLoop() override { o_.parent_ctx.Unregister(ctx_registration_); }

  void CloneState(Loop& other) override {
    auto* prev = dynamic_cast<ScrapeLoop*>(&other);
    if (prev == nullptr) return;
    state_ = prev->state_;
    // The successor keeps the appender but applies its own configuration's limits.
    if (state_->base_appender) BuildChains();
  }

  std::chrono::nanoseconds Interval() const override { return o_.config->scrape_interval; }
  bool StalenessMarkerEnabled() const override { return o_.config_provider->EnableStalenessMarkers(); }

  void Run() override {
    {
      absl::MutexLock lock(&mu_);
      if (started_) return;
      started_ = true;
    }
    std::weak_ptr<ScrapeLoop> weak = shared_from_this();
    ctx_registration_ = o_.parent_ctx.Register([weak] {
      if (auto self = weak.lock()) self->CancelWait();
    });
    asio::post(strand_, [self = shared_from_this()] { self->Start(); });
  }

  void RequestStop() override {
    if (stop_requested_.exchange(true)) return;
    CancelWait();
  }

  void ScrapeOnce(Clock::time_point append_time) {
    auto scraped = std::make_shared<std::promise<void>>();
    asio::post(strand_, [this, append_time, scraped] { Scrape(append_time, [scraped] { scraped->set_value(); }); });
    scraped->get_future().get();
  }

  void Stop() override {
    if (Hooks().stopped) Hooks().stopped(*this);
    RequestStop();
    absl::MutexLock lock(&mu_);
    if (!started_) return;
    mu_.Await(absl::Condition(&done_));
  }

  void EmitEndOfRunStalenessMarkers(const Context&, Clock::time_point stale_time, std::function<void()> done) override;

 private:
  // The run: a timer wait between scrapes, each scrape started from its end. A waiting loop holds no coroutine
  // frame, only its timer's handler. All on the strand.
  void Start();
  void SleepThenScrape(std::chrono::nanoseconds d);
  void ScrapeNext();
  void Scraped();
  // Starts a scrape whose samples take append_time; done runs on the strand once its flush has ended.
  void Scrape(Clock::time_point append_time, absl::AnyInvocable<void()> done);
  asio::awaitable<void> ScrapePasses(int64_t append_ms, std::vector<ScrapeOutcome>& outcomes);
  void ReportAndFlush(std::unique_ptr<ScrapeRun> run);
  void Flushed(const Error& flush_err, ScrapeRun& run);
  // One pass of the scrape, which fills out.
  asio::awaitable<void> ScrapePass(bool proto, bool exclude_classic, int64_t append_ms, bool* saw_proto,
                                   ScrapeOutcome& out);
  asio::awaitable<void> EndExchange(PassState& ps);
  void ParseBody(PassState& ps);
  void FailPass(PassState& ps, Error err, int status);
  // Gives the pass's state back to the scratch pool, in the order its parts depend on each other.
  void EndPass(std::unique_ptr<PassState> ps);
  Error Append(textparse::Parser& p, SampleScratch& sc, std::string_view media_type, bool native_only,
               bool exclude_classic, int64_t default_ms, ScrapeOutcome& out);
  // The sample's labels after target labels and metric relabelling, in lset; false when dropped.
  bool MutateSamples(const labels::Labels& target_labels, labels::Labels& lset);
  bool MutateReportSampleLabels(ProcessorRef p, labels::Mutator& m, const Target::GenerationalLabels& target_labels,
                                labels::Labels& lset);
  void PrepareExportedNames(const Target::GenerationalLabels& target_labels);
  std::pair<int64_t, int64_t> AppendStaleSeries(bool force, int64_t ts);
  // The report series; lset is scratch for their labels.
  Error Report(ProcessorRef p, labels::Mutator& m, labels::Labels& lset, int64_t ts, std::chrono::nanoseconds duration,
               const ScrapeOutcome& merged, const Error& scrape_err);
  Error ReportStale(ProcessorRef p, labels::Mutator& m, labels::Labels& lset, int64_t ts);
  Error AddReportSample(ProcessorRef p, labels::Mutator& m, labels::Labels& lset, std::string_view name, double v,
                        int64_t ts);
  void LogOutcome(const Error& flush_err, const ScrapeOutcome& o);
  // The format of the text series, from the media type the parse chose for the body's Content-Type.
  void UpdateExposeFormat(std::string_view content_type, std::string_view media_type);
  void EnsureAppender();
  void BuildChains();
  void Finish();
  // Asked to stop, or the pool's context has ended.
  bool Ended() const { return stop_requested_.load(std::memory_order_acquire) || o_.parent_ctx.Done(); }
  // A stop posts a cancel of the timer: checking Ended right before each wait, on the strand, leaves no gap for it to
  // fall into.
  void CancelWait() {
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
  std::chrono::nanoseconds Wait(std::chrono::nanoseconds d) const { return Hooks().wait ? Hooks().wait(d) : d; }

  // The loggers with the field "target", made for the first entry that would be written: most targets never log.
  void Log(log::Level level, std::string_view msg, std::initializer_list<log::Field> fields = {}) {
    if (o_.logger.Enabled(level)) Logger().Log(level, msg, fields);
  }
  void LogUnsampled(log::Level level, std::string_view msg, std::initializer_list<log::Field> fields = {}) {
    if (o_.unsampled_logger.Enabled(level)) WithTarget(o_.unsampled_logger, unsampled_logger_).Log(level, msg, fields);
  }
  const log::Logger& Logger() { return WithTarget(o_.logger, logger_); }
  const log::Logger& WithTarget(const log::Logger& base, std::unique_ptr<log::Logger>& with) {
    if (!with) with = std::make_unique<log::Logger>(base.With({log::String("target", target_->String())}));
    return *with;
  }

  const LoopTestHooks& Hooks() const {
    static const LoopTestHooks kNone;
    return o_.test_hooks ? *o_.test_hooks : kNone;
  }

  // The options of every loop of the pool, shared: a loop of its own holds only its target and its state.
  const std::shared_ptr<const ScrapeLoopOptions> shared_;
  const ScrapeLoopOptions& o_;
  const std::shared_ptr<Target> target_;
  std::unique_ptr<log::Logger> logger_, unsampled_logger_;
  // The loop's worker, whose one thread runs the loop's handlers one after the other: the loop's strand, without a
  // strand's queue and locking.
  ScrapeRuntime::Executor strand_;
  // Of the worker's own executor type: a type-erased executor would be one more allocation per loop, and one per wait.
  asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                             ScrapeRuntime::Executor>
      timer_;
  // The schedule of the run, on the strand.
  TimestampAligner aligner_{0ns, 0ns};
  Clock::time_point prev_target_{}, aligned_{}, next_target_{};
  std::atomic<bool> stop_requested_{false};
  uint64_t ctx_registration_ = 0;  // on the pool's context
  std::shared_ptr<LoopState> state_;
  std::shared_ptr<OptimizedAppender> appender_;  // base behind the limit wrappers
  MetricMetas* metas_ = nullptr;                 // the running scrape's declarations, on the strand

  absl::Mutex mu_;
  bool started_ ABSL_GUARDED_BY(mu_) = false;
  bool done_ ABSL_GUARDED_BY(mu_) = false;
};

void ScrapeLoop::BuildChains() { appender_ = WrapWithLimits(state_->base_appender, o_.limits, o_.now); }

void ScrapeLoop::EnsureAppender() {
  if (state_->base_appender) return;
  state_->base_appender = o_.appender_factory(*target_, *o_.config);
  BuildChains();
}

void ScrapeLoop::Finish() {
  absl::MutexLock lock(&mu_);
  done_ = true;
}

void ScrapeLoop::Start() {
  if (Hooks().run) Hooks().run(*this);
  if (Ended()) return Finish();
  const Clock::time_point now = o_.now();
  const auto offset = target_->Offset(Interval(), o_.jitter_seed, now);
  SleepThenScrape(Wait(FirstScrapeWait(now, offset, std::min(o_.runtime->start_slot(), Interval() / 100))));
}

void ScrapeLoop::SleepThenScrape(std::chrono::nanoseconds d) {
  timer_.expires_after(d);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->ScrapeNext(); });
}

void ScrapeLoop::ScrapeNext() {
  if (Ended()) return Finish();
  const Clock::time_point scrape_time = o_.now();
  if (prev_target_ == Clock::time_point{}) prev_target_ = scrape_time;
  aligned_ = aligner_.AlignTimestamps(scrape_time);
  next_target_ = aligner_.Grid() + Interval();
  if (Hooks().scrape_started) Hooks().scrape_started(*this);
  Scrape(aligned_, [self = shared_from_this()] { self->Scraped(); });
}

void ScrapeLoop::Scraped() {
  if (Hooks().scrape_completed) Hooks().scrape_completed(*this);
  const auto interval = Interval();
  const auto to_sleep = next_target_ - o_.now();
  const auto delay = aligned_ - prev_target_;
  if (to_sleep > 0ns && delay < interval) {
    o_.metrics->IncrScrapeScheduled(true);
    if (Ended()) return Finish();
    prev_target_ = next_target_;
    SleepThenScrape(Wait(to_sleep));
    return;
  }
  Log(log::Level::kWarn, "scrape loop cannot keep up with target interval",
      {log::Duration("delay", delay), log::Time("prevTargetTime", prev_target_),
       log::Time("nextScrapeTime", next_target_), log::Time("lastScrapeTime", aligned_)});
  o_.metrics->IncrScrapeScheduled(false);
  prev_target_ = next_target_;
  asio::post(strand_, [self = shared_from_this()] { self->ScrapeNext(); });
}

void ScrapeLoop::Scrape(Clock::time_point append_time, absl::AnyInvocable<void()> done) {
  auto run = o_.scratch_pool->GetRun();
  run->start = o_.now();
  run->cleanup = state_->payload.PrepareForNextRun();
  run->done = std::move(done);
  EnsureAppender();
  run->metas = o_.scratch_pool->GetMetas();
  run->metas->Reset();
  metas_ = run->metas.get();
  run->append_ms = UnixMillis(append_time);
  ScrapeRun& r = *run;
  asio::co_spawn(strand_, ScrapePasses(r.append_ms, r.outcomes),
                 [self = shared_from_this(), run = std::move(run)](std::exception_ptr e) mutable {
                   self->metas_ = nullptr;
                   self->o_.scratch_pool->PutMetas(std::move(run->metas));
                   if (e) {
                     // Nothing of ours throws: a scrape that did anyway ends here, and the loop goes on.
                     self->LogUnsampled(log::Level::kError, "scrape ended unexpectedly");
                     run->cleanup();
                     run->done();
                     self->o_.scratch_pool->PutRun(std::move(run));
                     return;
                   }
                   self->ReportAndFlush(std::move(run));
                 });
}

asio::awaitable<void> ScrapeLoop::ScrapePasses(int64_t append_ms, std::vector<ScrapeOutcome>& outcomes) {
  if (o_.config_provider->EnableNativeHistograms()) {
    bool saw_proto = false;
    co_await ScrapePass(true, false, append_ms, &saw_proto, outcomes.emplace_back());
    if (!outcomes.back().Error && saw_proto && o_.config_provider->DualScrapeProtobufAndText()) {
      co_await ScrapePass(false, !o_.config->always_scrape_classic_histograms, append_ms, nullptr,
                          outcomes.emplace_back());
    }
  } else {
    co_await ScrapePass(false, false, append_ms, nullptr, outcomes.emplace_back());
  }
}

void ScrapeLoop::ReportAndFlush(std::unique_ptr<ScrapeRun> run) {
  std::vector<ScrapeOutcome>& outcomes = run->outcomes;
  const int64_t append_ms = run->append_ms;
  Error scrape_err;
  for (const auto& o : outcomes) {
    if (o.Error) {
      scrape_err = o.Error;
      break;
    }
  }
  if (scrape_err && Hooks().error) Hooks().error(*this, scrape_err);
  if (o_.config_provider->EnableStalenessMarkers()) {
    auto [written, succeeded] = AppendStaleSeries(static_cast<bool>(scrape_err), append_ms);
    if (!outcomes.empty()) {
      outcomes.back().AppendAttempt += written;
      outcomes.back().AppendSuccess += succeeded;
    }
  }
  target_->ReportOutcomes(outcomes);
  // The target keeps the samples: the run, which may wait long for its flush, does not.
  for (auto& o : outcomes) o_.scratch_pool->PutSampleStorage(std::move(o.BodySample));
  ScrapeOutcome merged;
  for (const auto& o : outcomes) {
    merged.Scraped += o.Scraped;
    merged.RelabelDropped += o.RelabelDropped;
    merged.DuplicateDropped += o.DuplicateDropped;
    merged.AppendAttempt += o.AppendAttempt;
    merged.AppendSuccess += o.AppendSuccess;
  }
  const auto duration = o_.now() - run->start;
  PayloadState& ps = state_->payload;
  auto sc = o_.scratch_pool->Get();
  if (Error err = Report([&ps]() -> relabel::Processor& { return ps.StatefulProcessor(); }, ps.LabelBuilder(), sc->lset,
                         append_ms, duration, merged, scrape_err)) {
    LogUnsampled(log::Level::kWarn, "appending scrape report failed", {log::Err(err)});
  }
  o_.scratch_pool->Put(std::move(sc));
  // The flush's end comes back on the strand, without a thread held for it.
  appender_->FlushAsync([self = shared_from_this(), run = std::move(run)](Error err) mutable {
    asio::post(self->strand_, [self, run = std::move(run), err = std::move(err)]() mutable {
      self->Flushed(err, *run);
      run->done();
      self->o_.scratch_pool->PutRun(std::move(run));
    });
  });
}

void ScrapeLoop::Flushed(const Error& flush_err, ScrapeRun& run) {
  o_.metrics->RecordScrapeAttempt(o_.now() - run.start);
  for (const auto& o : run.outcomes) {
    LogOutcome(flush_err, o);
    o_.metrics->RecordScrapeCompleted(
        FlushedScrapeOutcome{.outcome = o, .FlushedSeries = flush_err ? 0 : o.AppendSuccess}, o.Error);
  }
  state_->payload.SweepCache();
  run.cleanup();
}

void ScrapeLoop::UpdateExposeFormat(std::string_view content_type, std::string_view media_type) {
  if (content_type.empty()) return;
  state_->text_exp_format =
      media_type == textparse::kOpenMetricsMediaType ? ExposureFormat::kOpenMetrics : ExposureFormat::kPrometheusText;
}

void ScrapeLoop::FailPass(PassState& ps, Error err, int status) {
  ScrapeOutcome& out = *ps.out;
  out.Health = "down";
  out.Duration = o_.now() - ps.start;
  out.HTTPStatusCode = ExtractStatusCode(err, status);
  out.Error = std::move(err);
}

void ScrapeLoop::EndPass(std::unique_ptr<PassState> ps) {
  if (ps->fiber) o_.scratch_pool->PutFiber(std::move(ps->fiber));
  ps->body_stream.reset();
  ps->append_err = {};
  // A transfer is given back last of what the exchange used; the pass's status is what the next one starts with.
  if (ps->transfer) {
    state_->last_status = ps->transfer->status;
    o_.scratch_pool->PutTransfer(std::move(ps->transfer));
  }
  // Only a pass whose coroutine was destroyed unfinished still holds these.
  ps->parse_scratch.reset();
  ps->sample_scratch.reset();
  ps->gz.reset();
  ps->body.reset();
  if (ps->tunnel) {
    ps->tunnel->Close();
    ps->tunnel.reset();
  }
  ps->out = nullptr;
  ps->saw_proto = nullptr;
  o_.scratch_pool->PutPass(std::move(ps));
}

// The exchange ends however the pass does (the rest of a body the parser did not need is cancelled), and only then
// do the reader and decompressor go back to their pools.
asio::awaitable<void> ScrapeLoop::EndExchange(PassState& ps) {
  co_await o_.client->End(*ps.transfer, *ps.body, o_.parent_ctx);
  ScrapeRuntime& rt = *o_.runtime;
  rt.readaheads().Put(std::move(ps.body));
  if (ps.gz) rt.gzip().Put(std::move(ps.gz));
}

void ScrapeLoop::ParseBody(PassState& ps) {
  Transfer& t = *ps.transfer;
  bool native_only = false;
  textparse::NewResult parsed;
  if (!ps.proto) {
    parsed = textparse::New(&*ps.body_stream, t.content_type, ps.parse_scratch.get(), false);
    UpdateExposeFormat(t.content_type, parsed.media_type);
  } else {
    const bool dual = o_.config_provider->DualScrapeProtobufAndText();
    parsed = textparse::New(&*ps.body_stream, t.content_type, ps.parse_scratch.get(),
                            dual ? false : o_.config->always_scrape_classic_histograms);
    const bool is_proto = parsed.media_type == textparse::kProtobufMediaType;
    native_only = is_proto && dual;
    if (ps.saw_proto) *ps.saw_proto = is_proto;
  }
  ps.append_err = Append(*parsed.parser, *ps.sample_scratch, parsed.media_type, native_only,
                         !ps.proto && ps.exclude_classic, ps.append_ms, *ps.out);
}

asio::awaitable<void> ScrapeLoop::ScrapePass(bool proto, bool exclude_classic, int64_t append_ms, bool* saw_proto,
                                             ScrapeOutcome& out) {
  // Given back however the pass ends, also when its coroutine is destroyed unfinished.
  struct LentPass {
    ScrapeLoop& loop;
    std::unique_ptr<PassState> ps;
    ~LentPass() { loop.EndPass(std::move(ps)); }
  } lent{*this, o_.scratch_pool->GetPass()};
  PassState& ps = *lent.ps;
  ps.proto = proto;
  ps.exclude_classic = exclude_classic;
  ps.append_ms = append_ms;
  ps.saw_proto = saw_proto;
  ps.out = &out;
  ps.start = o_.now();
  out.Protocol = proto ? "proto" : "text";
  out.Timestamp = ps.start;
  if (saw_proto) *saw_proto = false;

  ps.url = target_->URL();
  if (o_.tunnel_provider) {
    auto tt = target_->ToTunnelTarget();
    if (!tt) {
      FailPass(ps, errors::WithMessage(tt.error(), "failed to construct tunnel target from target"), 0);
      co_return;
    }
    ps.tunnel = o_.tunnel_provider->OpenTunnelForTarget(*tt);
    auto forwarded = ps.tunnel->PortForward(ps.url);
    if (!forwarded) {
      FailPass(ps, errors::WithMessage(forwarded.error(), "failed to port forward"), 0);
      co_return;
    }
    ps.url = *forwarded;
  }

  ScrapeRuntime& rt = *o_.runtime;
  ps.body = rt.readaheads().Get();
  // Borrowed for this pass and given back at its very end, after the exchange's end.
  ps.transfer = o_.scratch_pool->GetTransfer();
  Transfer& t = *ps.transfer;
  t.status = state_->last_status;
  ps.req = FetchRequest{.url = ps.url,
                        .accept = proto ? kAcceptProto : kAcceptText,
                        .enable_compression = o_.config->enable_compression,
                        .scrape_timeout = o_.config->scrape_timeout,
                        .deadline = std::chrono::steady_clock::now() + o_.config->scrape_timeout};
  if (Error err = co_await o_.client->Get(t, *ps.body, ps.req, o_.parent_ctx)) {
    co_await EndExchange(ps);
    FailPass(ps, std::move(err), static_cast<int>(t.status));
    co_return;
  }

  out.ContentType = t.content_type;
  out.ContentEncoding = t.content_encoding;
  out.HTTPStatusCode = static_cast<int>(t.status);
  if (t.content_encoding == "gzip") {
    ps.gz = rt.gzip().Get();
    ps.gz->Reset();
  }

  // The parse runs on a stack of its own: when it has read every byte that has come, it stops inside its read, and
  // goes on once more have arrived. Meanwhile the pass awaits the body without holding the thread, and the appender's
  // batch is closed, so nothing is locked across the wait. A body that has arrived whole already (most are small)
  // never makes the parse wait, so it is parsed here directly.
  ps.parse_scratch = rt.GetParseScratch();
  ps.sample_scratch = o_.scratch_pool->Get();
  ps.body_stream.emplace(
      *ps.body, ps.gz.get(), nullptr, [&ps] { return ScrapeClient::BodyError(*ps.transfer, *ps.body); },
      o_.scratch_pool->GetSampleStorage());
  if (ps.body->ended()) {
    AppendBatch batch(*appender_);
    ParseBody(ps);
  } else {
    ps.fiber = o_.scratch_pool->GetFiber();
    ParseFiber& fiber = ps.fiber->fiber.emplace(rt.stacks(), [this, &ps] { ParseBody(ps); });
    ps.body_stream->set_fiber(&fiber);
    ps.body_stream->set_slice(rt.parse_slice());
    for (;;) {
      const uint64_t seen = ps.body->events();
      bool done;
      {
        AppendBatch batch(*appender_);
        done = fiber.Resume();
      }
      if (done) break;
      if (ps.body_stream->TakeYield()) {
        // More of the body is there: the parse goes on as soon as the tasks that waited for the worker have run.
        co_await asio::post(strand_, asio::use_awaitable);
      } else {
        co_await ps.body->Changed(seen);
      }
    }
    o_.scratch_pool->PutFiber(std::move(ps.fiber));
  }
  // The parse has taken what it needs: the inflater, large for ISA-L, goes back before the exchange's end is
  // awaited on the client's thread.
  if (ps.gz) rt.gzip().Put(std::move(ps.gz));
  rt.PutParseScratch(std::move(ps.parse_scratch));
  o_.scratch_pool->Put(std::move(ps.sample_scratch));
  co_await EndExchange(ps);
  out.BodySize = ps.body_stream->bytes_read();
  out.BodySample = ps.body_stream->TakeSample();
  out.Duration = o_.now() - ps.start;
  out.Health = "up";
  if (ps.append_err) {
    out.Health = "down";
    out.Error = std::move(ps.append_err);
  }
}

void ScrapeLoop::PrepareExportedNames(const Target::GenerationalLabels& target_labels) {
  if (state_->exported_for == target_labels.generation) return;
  LoopState& st = *state_;
  const labels::Labels& ls = *target_labels.labels;
  st.exported_names.clear();
  st.exported_names.reserve(ls.Len());
  st.exported_spill.clear();
  std::string name;
  for (const auto& l : ls) {
    name.assign("exported_").append(l.name);
    std::string_view kept = Intern(name);
    if (kept.empty()) {
      if (st.exported_spill.capacity() < ls.Len()) st.exported_spill.reserve(ls.Len());
      kept = st.exported_spill.emplace_back(name);
    }
    st.exported_names.push_back(kept);
  }
  st.exported_for = target_labels.generation;
}

bool ScrapeLoop::MutateSamples(const labels::Labels& target_labels, labels::Labels& lset) {
  labels::Mutator& m = state_->payload.LabelBuilder();
  m.Reset();
  if (o_.config->honor_labels) {
    for (const auto& l : target_labels) {
      if (!lset.Has(l.name)) m.Set(l.name, l.value);
    }
  } else {
    size_t i = 0;
    for (const auto& l : target_labels) {
      std::string_view v = lset.Get(l.name);
      if (!v.empty()) m.Set(state_->exported_names[i], v);
      m.Set(l.name, l.value);
      ++i;
    }
  }
  m.Mutate(lset);
  if (o_.config->metric_relabel_configs.empty()) return true;
  return state_->payload.StatefulProcessor().Process(lset, o_.config->metric_relabel_configs);
}

Error ScrapeLoop::Append(textparse::Parser& p, SampleScratch& sc, std::string_view media_type, bool native_only,
                         bool exclude_classic, int64_t default_ms, ScrapeOutcome& out) {
  if (media_type == "text/plain") {
    o_.metrics->IncrTextPayloadsParsed();
  } else if (media_type == textparse::kOpenMetricsMediaType) {
    o_.metrics->IncrOpenMetricsPayloadsParsed();
  } else if (media_type == textparse::kProtobufMediaType) {
    o_.metrics->IncrProtobufPayloadsParsed();
  } else {
    o_.metrics->IncrUnknownPayloadsParsed();
  }
  const bool debug = o_.logger.Enabled(log::Level::kDebug);
  const bool drop_duplicates = o_.config_provider->DropDuplicateSeries();
  LoopState& st = *state_;
  PayloadState& ps = st.payload;
  MetricMetas& metas = *metas_;
  const Target::GenerationalLabels target = target_->RelabelingLabelsWithGeneration();
  const labels::Labels* target_labels = target.labels.get();
  PrepareExportedNames(target);
  ps.SetCacheValidity(target.generation, o_.config);

  // The parser that textparse::New chose for this body is the Prometheus text parser.
  const bool prom_text = media_type != textparse::kOpenMetricsMediaType && media_type != textparse::kProtobufMediaType;
  CacheProbe probe(ps);
  p.SetSeriesProbe(&probe);
  // The metadata of the last sample's name, until the next declaration.
  Metadata md;
  std::string& md_name = sc.md_name;
  bool md_valid = false;
  Error result;
  Error sample_limit_err;
  int64_t out_of_bounds = 0;
  for (;;) {
    probe.Forget();
    auto next = p.Next();
    if (!next) {
      if (!textparse::IsEOF(next.error())) result = next.error();
      break;
    }
    const textparse::Entry entry = *next;
    if (entry != textparse::Entry::kSeries) md_valid = false;
    switch (entry) {
      case textparse::Entry::kType: {
        auto tr = p.Type();
        const uint32_t id = metas.AddOrUpdate(tr.metric, tr.type, 0);
        SuffixAppender& sfx = sc.suffixes;
        sfx.SetFamily(tr.metric);
        const MetricType t = tr.type;
        if (t == MetricType::kInfo) {
          if (!tr.metric.ends_with(kInfoSuffix)) metas.AddOrUpdate(sfx.Append(kInfoSuffix), MetricType::kInfo, 0);
        } else if (t == MetricType::kCounter) {
          if (!tr.metric.ends_with(kTotalSuffix)) metas.AddOrUpdate(sfx.Append(kTotalSuffix), MetricType::kCounter, id);
          metas.AddOrUpdate(sfx.Append(kCreatedSuffix), MetricType::kGauge, 0);
        } else if (t == MetricType::kSummary) {
          metas.AddOrUpdate(sfx.Append(kSumSuffix), MetricType::kSummary, id);
          metas.AddOrUpdate(sfx.Append(kCountSuffix), MetricType::kSummary, id);
          metas.AddOrUpdate(sfx.Append(kCreatedSuffix), MetricType::kGauge, 0);
        } else if (t == MetricType::kHistogram) {
          metas.AddOrUpdate(sfx.Append(kBucketSuffix), MetricType::kHistogram, id);
          metas.AddOrUpdate(sfx.Append(kSumSuffix), MetricType::kHistogram, id);
          metas.AddOrUpdate(sfx.Append(kCountSuffix), MetricType::kHistogram, id);
          metas.AddOrUpdate(sfx.Append(kCreatedSuffix), MetricType::kGauge, 0);
        } else if (t == MetricType::kGaugeHistogram) {
          metas.AddOrUpdate(sfx.Append(kBucketSuffix), MetricType::kGaugeHistogram, id);
          metas.AddOrUpdate(sfx.Append(kGSumSuffix), MetricType::kGaugeHistogram, id);
          metas.AddOrUpdate(sfx.Append(kGCountSuffix), MetricType::kGaugeHistogram, id);
          metas.AddOrUpdate(sfx.Append(kCreatedSuffix), MetricType::kGauge, 0);
        }
        continue;
      }
      case textparse::Entry::kHelp: {
        auto hr = p.Help();
        metas.SetHelp(hr.metric, hr.help);
        continue;
      }
      case textparse::Entry::kUnit: {
        auto ur = p.Unit();
        metas.SetUnit(ur.metric, ur.unit);
        continue;
      }
      case textparse::Entry::kComment: continue;
      default: break;
    }

    const bool is_histogram = entry == textparse::Entry::kHistogram;
    std::string_view series;
    std::optional<int64_t> own_ts;
    double value = 0;
    histogram::Histogram* h = nullptr;
    histogram::FloatHistogram* fh = nullptr;
    if (is_histogram) {
      auto hr = p.Histogram();
      series = hr.series;
      own_ts = hr.timestamp;
      if (hr.histogram != nullptr) {
        if (!sc.h) sc.h = std::make_unique<histogram::Histogram>();
        *sc.h = *hr.histogram;
        h = sc.h.get();
      } else if (hr.float_histogram != nullptr) {
        if (!sc.fh) sc.fh = std::make_unique<histogram::FloatHistogram>();
        *sc.fh = *hr.float_histogram;
        fh = sc.fh.get();
      }
    } else {
      auto sr = p.Series();
      series = sr.series;
      own_ts = sr.timestamp;
      value = sr.value;
      if (native_only) continue;
    }

    // A float series seen in an earlier scrape: its final labels come from the cache, without parsing them.
    CachedSeries* cached = nullptr;
    uint64_t text_hash = 0;
    if (!is_histogram) cached = probe.Lookup(series, &text_hash);
    std::string_view exposed_name;
    if (cached != nullptr) {
      exposed_name = series.substr(0, cached->name_size);
    } else {
      p.MetricNoAlloc(sc.views);
      sc.lset.Reset();
      for (const auto& v : sc.views) {
        if (v.name == labels::MetricName) exposed_name = v.value;
        sc.lset.Push(v.name, v.value);
      }
    }
    if (is_histogram) {
      metas.MarkNativeHistogram(exposed_name);
    } else if (exclude_classic && metas.MetricTypeOf(exposed_name) == MetricType::kHistogram) {
      const uint32_t root = metas.IdOf(HistogramRootName(exposed_name));
      if (root != 0 && metas.GetMetadataByID(root).IsNativeHistogram) continue;
    }
    ++out.Scraped;
    const bool has_own_ts = o_.config->honor_timestamps && own_ts.has_value();
    const int64_t ts = has_own_ts ? *own_ts : default_ms;

    uint64_t hash;
    // Set when the series' final labels are in the cache: they go to the appender in wire form.
    CachedSeries* from_cache = nullptr;
    if (cached != nullptr) {
      if (cached->dropped) {
        ++out.RelabelDropped;
        continue;
      }
      if (!cached->has_name) {
        result = ErrNameLabelMandatory();
        break;
      }
      hash = cached->hash;
      from_cache = cached;
    } else {
      const bool kept = MutateSamples(*target_labels, sc.lset);
      const bool cacheable = !is_histogram && series.starts_with(exposed_name) && series.size() < UINT32_MAX &&
                             exposed_name.size() <= CachedSeries::kMaxNameSize;
      if (!kept) {
        if (cacheable) {
          CachedSeries& c = ps.StoreCached(text_hash);
          c = CachedSeries{.last_seen = ps.CacheStamp(),
                           .name_size = static_cast<uint16_t>(exposed_name.size()),
                           .dropped = true,
                           .from_text = prom_text};
        }
        ++out.RelabelDropped;
        continue;
      }
      hash = sc.lset.Hash();
      const bool has_name = sc.lset.Has(labels::MetricName);
      if (cacheable && sc.lset.Len() <= LabelPairStore::kMaxLabels) {
        CachedSeries& c = ps.StoreCached(text_hash);
        c = CachedSeries{.hash = hash,
                         .last_seen = ps.CacheStamp(),
                         .name_size = static_cast<uint16_t>(exposed_name.size()),
                         .has_name = has_name,
                         .from_text = prom_text};
        ps.StoreCachedLabels(c, sc.lset);
        ps.NoteCachedLabels(text_hash, c);
        from_cache = &c;
      }
      if (!has_name) {
        result = ErrNameLabelMandatory();
        break;
      }
    }
    const EncodedLabels encoded = from_cache != nullptr ? ps.CachedLabels(*from_cache) : EncodedLabels();

    const bool duplicate =
        from_cache != nullptr ? ps.AlreadyProcessedCached(*from_cache) : ps.AlreadyProcessedSeries(hash);
    if (drop_duplicates && !has_own_ts && duplicate) {
      ++out.DuplicateDropped;
      const std::string_view metric_name =
          from_cache != nullptr ? encoded.Get(labels::MetricName) : sc.lset.Get(labels::MetricName);
      if (debug) {
        Log(log::Level::kDebug, "series was already appended, will ignore",
            {log::String("metricName", metric_name), log::String("series", series)});
      } else {
        Log(log::Level::kInfo, "series was already appended, will ignore; use DEBUG logging for full series labels",
            {log::String("metricName", metric_name)});
      }
      continue;
    }

    // Samples of one family come one after the other: the metadata of the last name is looked up once.
    if (!md_valid || exposed_name != md_name) {
      md = metas.GetMetadataByID(metas.IdOf(exposed_name));
      md_name.assign(exposed_name);
      md_valid = true;
    }
    Error err;
    if (is_histogram) {
      err = appender_->AddHistogram(ExposureFormat::kPrometheusText, md, sc.lset, ts, h, fh);
    } else if (from_cache != nullptr) {
      err = appender_->AddEncoded(st.text_exp_format, md, encoded, ts, value);
    } else {
      err = appender_->Add(st.text_exp_format, md, sc.lset, ts, value);
    }
    ++out.AppendAttempt;
    if (err) {
      if (errors::Is(err, ErrOutOfBounds())) {
        ++out_of_bounds;
        LogUnsampled(log::Level::kDebug, "out of bounds metric", {log::String("series", series)});
        continue;
      }
      if (errors::Is(err, ErrSampleLimit())) {
        sample_limit_err = err;
        continue;
      }
      LogUnsampled(log::Level::kDebug, "unexpected error", {log::String("series", series)});
      result = err;
      break;
    }
    if (!sample_limit_err) {
      ++out.AppendSuccess;
      if (from_cache == nullptr) {
        ps.RecordSeries(sc.lset, hash, is_histogram, md);
      } else if (!ps.RecordCached(*from_cache)) {
        // A series new to the staleness tracking: its labels are kept there.
        encoded.ToLabels(sc.lset);
        ps.RecordSeries(sc.lset, hash, is_histogram, md);
      }
    }
  }
  p.SetSeriesProbe(nullptr);
  if (out_of_bounds > 0) {
    Log(log::Level::kWarn, "error on ingesting samples that are too old or are too far into the future",
        {log::Int("num_dropped", out_of_bounds)});
  }
  if (result) return result;
  return sample_limit_err;
}

std::pair<int64_t, int64_t> ScrapeLoop::AppendStaleSeries(bool force, int64_t ts) {
  int64_t written = 0, succeeded = 0;
  labels::Labels lset;
  state_->payload.ForEachStaleSeries(force, [&](const SeriesEntry& e) {
    lset.Reset();
    e.lset.Range([&](std::string_view n, std::string_view v) {
      lset.Push(n, v);
      return true;
    });
    Metadata md{.Unit = e.unit, .Help = e.help, .Type = e.typ};
    Error err;
    if (e.entry_type == 1) {
      md.IsNativeHistogram = true;
      histogram::Histogram stale;
      stale.sum = StaleNaN();
      err = appender_->AddHistogram(ExposureFormat::kPrometheusText, md, lset, ts, &stale, nullptr);
    } else {
      err = appender_->Add(state_->text_exp_format, md, lset, ts, StaleNaN());
    }
    if (err) {
      Log(log::Level::kWarn, "failed to write staleness markers", {log::Err(err)});
    } else {
      ++succeeded;
    }
    ++written;
  });
  return {written, succeeded};
}

bool ScrapeLoop::MutateReportSampleLabels(ProcessorRef p, labels::Mutator& m,
                                          const Target::GenerationalLabels& target_labels, labels::Labels& lset) {
  PrepareExportedNames(target_labels);
  m.Reset();
  size_t i = 0;
  for (const auto& l : *target_labels.labels) {
    m.Set(state_->exported_names[i++], lset.Get(l.name));
    m.Set(l.name, l.value);
  }
  m.Mutate(lset);
  if (o_.config->metric_relabel_configs.empty()) return true;
  return p().Process(lset, o_.config->metric_relabel_configs);
}

Error ScrapeLoop::AddReportSample(ProcessorRef p, labels::Mutator& m, labels::Labels& lset, std::string_view name,
                                  double v, int64_t ts) {
  const Target::GenerationalLabels target_labels = target_->RelabelingLabelsWithGeneration();
  lset.Reset();
  lset.Reserve(2 + o_.config_provider->ExtraLabelsForScrapeMetrics().Len() + target_labels.labels->Len() * 2);
  lset.Push(labels::MetricName, name);
  for (const auto& l : o_.config_provider->ExtraLabelsForScrapeMetrics()) lset.Push(l.name, l.value);
  lset.Sort();
  if (!MutateReportSampleLabels(p, m, target_labels, lset)) {
    Log(log::Level::kDebug, "dropping sample report metric after relabeling", {log::String("reportSampleName", name)});
    return {};
  }
  static const Metadata kReportMetadata{.Type = MetricType::kGauge};
  // The base appender: report series obey no sample limit.
  return state_->base_appender->Add(ExposureFormat::kPrometheusText, kReportMetadata, lset, ts, v);
}

Error ScrapeLoop::Report(ProcessorRef p, labels::Mutator& m, labels::Labels& lset, int64_t ts,
                         std::chrono::nanoseconds duration, const ScrapeOutcome& merged, const Error& scrape_err) {
  const double failed = scrape_err ? 1 : 0;
  const std::pair<std::string_view, double> series[] = {
      {"up", 1 - failed},
      {"scrape_duration_seconds", std::chrono::duration<double>(duration).count()},
      {"scrape_samples_scraped", static_cast<double>(merged.Scraped)},
      {"scrape_samples_post_metric_relabeling", static_cast<double>(merged.AppendAttempt)},
      {"scrape_series_added", static_cast<double>(merged.AppendSuccess)},
      {"scrape_failed", failed},
  };
  for (const auto& [name, v] : series) {
    if (Error err = AddReportSample(p, m, lset, name, v, ts)) return err;
  }
  return {};
}

Error ScrapeLoop::ReportStale(ProcessorRef p, labels::Mutator& m, labels::Labels& lset, int64_t ts) {
  for (std::string_view name : {"up", "scrape_duration_seconds", "scrape_samples_scraped",
                                "scrape_samples_post_metric_relabeling", "scrape_series_added", "scrape_failed"}) {
    if (Error err = AddReportSample(p, m, lset, name, StaleNaN(), ts)) return err;
  }
  return {};
}

void ScrapeLoop::EmitEndOfRunStalenessMarkers(const Context&, Clock::time_point stale_time,
                                              std::function<void()> done) {
  if (Hooks().end_of_run) Hooks().end_of_run(*this);
  LogUnsampled(log::Level::kDebug, "target will no longer be scraped, emitting end of run staleness markers");
  EnsureAppender();
  const int64_t ts = UnixMillis(stale_time);
  AppendStaleSeries(true, ts);
  std::unique_ptr<relabel::Processor> p;
  labels::Mutator m;
  auto processor = [&p]() -> relabel::Processor& {
    if (!p) p = relabel::NewProcessor();
    return *p;
  };
  labels::Labels lset;
  if (Error err = ReportStale(processor, m, lset, ts)) Log(log::Level::kWarn, "stale report failed", {log::Err(err)});
  // Not waited for here: the markers of many ended targets may be sent at once, and none of them should hold a
  // worker thread while its payload waits to share a request. The caller learns of the end through done; the
  // callback keeps the appender until its sends are over.
  appender_->FlushAsync([appender = appender_, logger = Logger(), done = std::move(done)](Error err) {
    if (err) logger.Warn("flush failed", {log::Err(err)});
    if (done) done();
  });
}

void ScrapeLoop::LogOutcome(const Error& flush_err, const ScrapeOutcome& o) {
  log::Level level = log::Level::kDebug;
  std::string_view msg = "scrape completed";
  if (o.Error) {
    level = log::Level::kInfo;
    msg = "scrape failed";
  } else if (flush_err) {
    level = log::Level::kInfo;
    msg = "scrape successful but could not flush metrics";
  }
  if (!o_.logger.Enabled(level)) return;
  log::Field fields[7] = {log::String("protocol", o.Protocol), log::String("health", o.Health),
                          log::Int("numScraped", o.Scraped), log::Int("numPersisted", o.AppendSuccess),
                          log::Duration("scrapeLatency", o.Duration)};
  size_t n = 5;
  if (o.Error) fields[n++] = log::Err(o.Error, "scrapeErr");
  if (flush_err) fields[n++] = log::Err(flush_err, "flushErr");
  Logger().Log(level, msg, std::span<const log::Field>(fields, n));
}

}  // namespace

std::chrono::nanoseconds FirstScrapeWait(Clock::time_point now, std::chrono::nanoseconds offset,
                                         std::chrono::nanoseconds slot) {
  if (slot <= 0ns) return offset;
  const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()) + offset;
  const auto past = at % slot;  // negative before the epoch
  return offset + (past > 0ns ? slot - past : -past);
}

Clock::time_point TimestampAligner::AlignTimestamps(Clock::time_point t) {
  if (!started_) {
    grid_ = t;
    started_ = true;
  }
  if (t - grid_ >= interval_) {
    const auto steps = (t - grid_) / interval_;
    grid_ += std::chrono::duration_cast<Clock::duration>(interval_ * steps);
  }
  if (t - grid_ <= tolerance_) return grid_;
  const auto next = grid_ + std::chrono::duration_cast<Clock::duration>(interval_);
  const auto diff = t - next;
  if (diff <= tolerance_ && -diff <= tolerance_) {
    grid_ = next;
    return grid_;
  }
  return t;
}

std::string_view HistogramRootName(std::string_view name) {
  if (name.size() >= 7 && name.ends_with(kBucketSuffix)) return name.substr(0, name.size() - 7);
  if (name.size() >= 6 && name.ends_with(kCountSuffix)) return name.substr(0, name.size() - 6);
  if (name.size() >= 4 && name.ends_with(kSumSuffix)) return name.substr(0, name.size() - 4);
  return name;
}

std::shared_ptr<const ScrapeLoopOptions> ShareScrapeLoopOptions(ScrapeLoopOptions options) {
  options.target = nullptr;
  if (options.scrape_timestamp_tolerance < 2ms) options.scrape_timestamp_tolerance = 2ms;
  if (!options.scratch_pool) options.scratch_pool = NewSampleScratchPool();
  if (!options.now) options.now = [] { return Clock::now(); };
  return std::make_shared<const ScrapeLoopOptions>(std::move(options));
}

std::shared_ptr<Loop> NewScrapeLoop(std::shared_ptr<const ScrapeLoopOptions> shared, std::shared_ptr<Target> target) {
  return std::make_shared<ScrapeLoop>(std::move(shared), std::move(target));
}

std::shared_ptr<Loop> NewScrapeLoop(ScrapeLoopOptions options) {
  std::shared_ptr<Target> target = std::move(options.target);
  return NewScrapeLoop(ShareScrapeLoopOptions(std::move(options)), std::move(target));
}

void ScrapeOnceForTest(Loop& loop, Clock::time_point append_time) {
  auto* scrape_loop = dynamic_cast<ScrapeLoop*>(&loop);
  if (scrape_loop == nullptr) std::abort();
  scrape_loop->ScrapeOnce(append_time);
}

}  // namespace quorv::scrape
