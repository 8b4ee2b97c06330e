#include "delivery/appender/appender.h"

#include <absl/container/inlined_vector.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/errors/multi_error.h"
#include "delivery/appender/coalescer.h"
#include "delivery/appender/send.h"
#include "delivery/appender/series_encoder.h"

namespace quorv::delivery::appender {
namespace {

// Label names and values longer than this are counted and logged (and still written).
constexpr size_t kMaxLabelBytes = 65535;
constexpr size_t kPartialNameBytes = 32;

struct AppenderMetrics {
  instrument::scope::Counter add;
  instrument::scope::Counter sample_success;
  instrument::scope::Counter sample_no_metric_type;
  instrument::scope::Counter label_name_too_long;
  instrument::scope::Counter label_value_too_long;
  instrument::scope::Counter encode_error;
  instrument::scope::Counter compression_error;

  explicit AppenderMetrics(const instrument::scope::Scope& s)
      : add(s.Counter("scrape.add")),
        sample_success(s.Counter("scrape.sample-success")),
        sample_no_metric_type(s.Counter("scrape.sample-no-metric-type-total")),
        label_name_too_long(s.Tagged({{"reason", "label_name_too_long"}}).Counter("scrape.sample-drop")),
        label_value_too_long(s.Tagged({{"reason", "label_value_too_long"}}).Counter("scrape.sample-drop")),
        encode_error(s.Tagged({{"reason", "encode_error"}}).Counter("scrape.sample-drop")),
        compression_error(s.Tagged({{"reason", "compression_error"}}).Counter("scrape.payload-drop")) {}
};

// The writers of the appenders that send through a coalescer, between their scrapes. Such an appender holds its
// writer only while a scrape fills its buffer: the scrapes that run on a thread take the writers that the thread's
// earlier scrapes gave back, with their scratch buffers grown already. A writer is handed over with no series.
template <class Enc>
class IdleEncoders {
 public:
  static std::unique_ptr<Enc> Take() {
    auto& idle = List();
    if (idle.empty()) return std::make_unique<Enc>(proto::NewBufferContainerWithoutPreallocation());
    std::unique_ptr<Enc> e = std::move(idle.back());
    idle.pop_back();
    return e;
  }
  static void Give(std::unique_ptr<Enc> e) {
    e->Reset();
    auto& idle = List();
    if (idle.size() < kMaxIdle) idle.push_back(std::move(e));
  }

 private:
  // A thread's worker runs one scrape at a time; a few cover the threads that flush for others.
  static constexpr size_t kMaxIdle = 4;
  static std::vector<std::unique_ptr<Enc>>& List() {
    thread_local std::vector<std::unique_ptr<Enc>> idle;
    return idle;
  }
};

// The appender over either series writer. Enc is ProtoV1Encoder or LegacyEncoder.
template <class Enc>
class ScrapeAppender final : public model::OptimizedAppender {
  static constexpr bool kLegacy = std::is_same_v<Enc, LegacyEncoder>;

 public:
  ScrapeAppender(const Options& opts, std::shared_ptr<Forwarder> forwarder,
                 std::shared_ptr<DebugSampleCounter> debug_counter, std::shared_ptr<SendCoalescer> coalescer)
      : coalescer_(std::move(coalescer)),
        staleness_markers_(opts.config_provider->EnableStalenessMarkers()),
        metrics_(opts.instrument_opts->MetricsScope()),
        logger_(opts.instrument_opts->Logger()),
        debug_sample_metric_every_(opts.debug_sample_metric_every),
        debug_counter_(debug_counter ? std::move(debug_counter) : std::make_shared<DebugSampleCounter>(0)),
        scrape_interval_(opts.scrape_interval) {
    if constexpr (kLegacy) no_histograms_ = errors::New("legacy appender does not support native histograms");
    // Without a coalescer the appender sends on its own, and keeps its writer and what it sends with for that.
    if (!coalescer_) {
      MakeEncoder();
      solo_ = std::make_unique<SoloSends>(SoloSends{
          .forwarder = std::move(forwarder), .pool = opts.pool, .compressor = opts.encoder, .executor = opts.executor});
    }
  }

  // A scrape loop that goes away without a last flush still lets its sends finish before the state goes.
  ~ScrapeAppender() override {
    PublishCounts();
    std::unique_lock lock(request_errors_lock_);
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

  Error Add(model::ExposureFormat exp, const model::Metadata& md, const labels::Labels& lset, int64_t unix_millis,
            double v) override {
    const auto lock = LockUnlessBatch();
    BorrowBuffer();
    ++counts_.add;
    if (md.Type == model::MetricType::kUnknown) ++counts_.no_metric_type;
    HandleDebugSample(md, lset, unix_millis, v);
    ValidateLabels(lset);
    Written(encoder_->Add(static_cast<int>(exp), md.Type, lset, unix_millis, v));
    return {};
  }

  // A cached series: its label messages are copied as they are.
  Error AddEncoded(model::ExposureFormat exp, const model::Metadata& md, const model::EncodedLabels& lset,
                   int64_t unix_millis, double v) override {
    const auto lock = LockUnlessBatch();
    BorrowBuffer();
    ++counts_.add;
    if (md.Type == model::MetricType::kUnknown) ++counts_.no_metric_type;
    if (debug_sample_metric_every_ != 0) {
      labels::Labels ls;
      lset.ToLabels(ls);
      HandleDebugSample(md, ls, unix_millis, v);
    }
    // Plain labels are all short.
    if (!lset.Plain()) ValidateLabels(lset);
    Written(encoder_->Add(static_cast<int>(exp), md.Type, lset, unix_millis, v));
    return {};
  }

  Error AddHistogram(model::ExposureFormat exp, const model::Metadata& md, const labels::Labels& lset,
                     int64_t unix_millis, model::histogram::Histogram* h,
                     model::histogram::FloatHistogram* fh) override {
    if constexpr (kLegacy) {
      return no_histograms_;
    } else {
      const auto lock = LockUnlessBatch();
      BorrowBuffer();
      ++counts_.add;
      ValidateLabels(lset);
      Written(encoder_->AddHistogram(static_cast<int>(exp), md.Type, lset, unix_millis,
                                     static_cast<const model::histogram::Histogram*>(h),
                                     static_cast<const model::histogram::FloatHistogram*>(fh)));
      return {};
    }
  }

  Error FlushAndWait() override {
    const auto lock = LockUnlessBatch();
    std::promise<Error> result;
    FlushLocked([&result](Error err) { result.set_value(std::move(err)); });
    return result.get_future().get();
  }

  void FlushAsync(model::FlushDone done) override {
    const auto lock = LockUnlessBatch();
    FlushLocked(std::move(done));
  }

  // A scrape's samples take lock_ once for the whole run instead of once each.
  void BeginBatch() override {
    lock_.lock();
    batch_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void EndBatch() override {
    batch_thread_.store(std::thread::id(), std::memory_order_relaxed);
    lock_.unlock();
  }

  void CancelSends() override {
    if (coalescer_) coalescer_->Cancel();
    if (solo_) solo_->ctx.Cancel();
  }

 private:
  // lock_, unless this thread holds it for a batch already. Only the batch's thread ever finds its own id here.
  std::unique_lock<std::mutex> LockUnlessBatch() {
    if (batch_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id()) return {};
    return std::unique_lock(lock_);
  }

  // After the writer has taken (or refused) a series; holds lock_.
  void Written(const Result<void>& written) {
    if (!written) {
      // Only this series is lost; the scrape goes on and its flush reports the failure.
      metrics_.encode_error.Inc();
      AddRequestError(errors::WithMessage(written.error(), "cannot encode series"));
      return;
    }
    ++counts_.success;
    if (encoder_->Size() >= kMaxPayloadBytes) SendAsync(/*scrape_goes_on=*/true);
  }

  void AddRequestError(Error err) {
    std::lock_guard lock(request_errors_lock_);
    request_errors_ = request_errors_.Add(std::move(err));
  }

  // Sends what the buffer holds; done gets the joined failures of every send since the last flush once they have
  // all finished, at once when none is running. Holds lock_.
  void FlushLocked(model::FlushDone done) {
    PublishCounts();
    if (encoder_ && encoder_->Size() > 0) SendAsync(/*scrape_goes_on=*/false);
    // The memories of places this scrape did not reach go.
    if (recompressors_.size() > payloads_in_scrape_) recompressors_.resize(payloads_in_scrape_);
    payloads_in_scrape_ = 0;
    ReturnBuffer();
    Error err;
    {
      std::lock_guard elock(request_errors_lock_);
      if (pending_ > 0) {
        waiters_.push_back(std::move(done));
        return;
      }
      err = TakeErrorsLocked();
    }
    std::move(done)(std::move(err));
  }

  // The per-sample counters are shared by every appender: counted here and added once per flush, so that the
  // scrape workers do not contend for their cache lines on every sample. Holds lock_.
  void PublishCounts() {
    if (counts_.add != 0) metrics_.add.Inc(counts_.add);
    if (counts_.success != 0) metrics_.sample_success.Inc(counts_.success);
    if (counts_.no_metric_type != 0) metrics_.sample_no_metric_type.Inc(counts_.no_metric_type);
    counts_ = {};
  }

  // Between scrapes the series buffer goes back to the coalescer's lending pool. Both hold lock_.
  // The writer, with its scratch buffers, lives as long as the buffer is lent: between scrapes an appender holds
  // neither.
  void BorrowBuffer() {
    if (!coalescer_ || borrowed_) return;
    if (!encoder_) MakeEncoder();
    proto::RepeatedMessageBuilder lent = coalescer_->LendBuffer();
    std::swap(encoder_->SeriesBuffer(), lent);
    borrowed_ = true;
  }
  void ReturnBuffer() {
    if (borrowed_) {
      proto::RepeatedMessageBuilder empty(1);
      std::swap(encoder_->SeriesBuffer(), empty);
      coalescer_->ReturnBuffer(std::move(empty));
      borrowed_ = false;
    }
    if (coalescer_ && encoder_) IdleEncoders<Enc>::Give(std::move(encoder_));
  }

  void MakeEncoder() {
    // Nothing reserved ahead: its scratch buffers grow on first use. Everything the writer is set up with is set
    // here, whoever had it before.
    encoder_ = IdleEncoders<Enc>::Take();
    encoder_->SetStalenessMarkersEnabled(staleness_markers_);
    if constexpr (!kLegacy) {
      const int64_t ns = scrape_interval_.count();
      wire::Duration d;
      d.seconds = ns / 1'000'000'000;
      d.nanos = static_cast<int32_t>(ns % 1'000'000'000);
      encoder_->SetScrapeInterval(d);
    }
  }

  // Each failure is reported once. Holds request_errors_lock_.
  Error TakeErrorsLocked() {
    errors::MultiError errs;
    std::swap(errs, request_errors_);
    if (errs.Empty()) return {};
    // A single failure stays itself, so that its status (of the answer or the call) can still be read from it.
    if (errs.NumErrors() == 1) return errors::Propagate(errs.LastError());
    return errs.FinalError();
  }

  // The end of one send: its failure, if any, is kept for the flush, and the last one to end releases the
  // waiting flushes. Nothing of this appender is touched once the lock is released, since a destructor waiting
  // for the last send may go on from there.
  void SendDone(SendOutcome out) {
    if (out.compression_failed) metrics_.compression_error.Inc();
    Waiters ready;
    Error err;
    {
      std::lock_guard lock(request_errors_lock_);
      if (out.err) request_errors_ = request_errors_.Add(std::move(out.err));
      if (--pending_ > 0) return;
      if (!waiters_.empty()) {
        ready.swap(waiters_);
        err = TakeErrorsLocked();
      }
      idle_.notify_all();
    }
    for (auto& w : ready) std::move(w)(err);
  }

  template <class Labels>
  void ValidateLabels(const Labels& lset) {
    for (const auto& l : lset) {
      const std::string_view name = l.name;
      if (name.starts_with("__") && name != metric::PromMetricName) continue;
      if (name.size() > kMaxLabelBytes) {
        logger_.Debug("sample label name too long", {log::String("partialName", name.substr(0, kPartialNameBytes))});
        metrics_.label_name_too_long.Inc();
      }
      if (l.value.size() > kMaxLabelBytes) {
        logger_.Debug("sample label value too long",
                      {log::String("partialName", l.value.substr(0, kPartialNameBytes))});
        metrics_.label_value_too_long.Inc();
      }
    }
  }

  void HandleDebugSample(const model::Metadata& md, const labels::Labels& lset, int64_t unix_millis, double v) {
    if (debug_sample_metric_every_ == 0) return;
    if (debug_counter_->fetch_add(1, std::memory_order_relaxed) % debug_sample_metric_every_ != 0) return;
    std::string ls = lset.String();
    const auto ts = std::chrono::system_clock::time_point(std::chrono::milliseconds(unix_millis));
    if constexpr (kLegacy) {
      logger_.Debug("send series", {log::String("labels", ls), log::String("type", model::MetricTypeText(md.Type)),
                                    log::Time("timestamp", ts), log::Float("value", v)});
    } else {
      logger_.Debug("send series", {log::String("labels", ls), log::String("type", model::MetricTypeText(md.Type)),
                                    log::String("unit", md.Unit), log::String("help", md.Help),
                                    log::Time("timestamp", ts), log::Float("value", v)});
    }
  }

  // Hands the buffer itself to the coalescer, which lends another when the scrape goes on, or copies it out and
  // sends it on its own task; holds lock_.
  void SendAsync(bool scrape_goes_on) {
    auto& series = encoder_->SeriesBuffer();
    const int64_t n = series.NumMessages();
    {
      std::lock_guard lock(request_errors_lock_);
      ++pending_;
    }
    if (coalescer_) {
      proto::RepeatedMessageBuilder next = scrape_goes_on ? coalescer_->LendBuffer() : proto::RepeatedMessageBuilder(1);
      borrowed_ = scrape_goes_on;
      std::swap(series, next);
      // A target's payloads repeat their layout scrape after scrape: each has the compression memory of its place
      // in the scrape, kept for those large enough for it to pay.
      compress::SnappyRecompressor* memory = nullptr;
      if (next.Size() >= compress::SnappyRecompressor::kMinSource) {
        if (payloads_in_scrape_ >= recompressors_.size()) recompressors_.resize(payloads_in_scrape_ + 1);
        memory = &recompressors_[payloads_in_scrape_];
      }
      ++payloads_in_scrape_;
      coalescer_->Submit(
          std::move(next), [this](SendOutcome out) { SendDone(std::move(out)); }, memory);
      return;
    }
    SoloSends& solo = *solo_;
    proto::PayloadBytes copy = CopyToPool(*solo.pool, series.RawBytes());
    encoder_->Reset();
    solo.executor->Post([this, &solo, n, copy = std::move(copy)]() mutable {
      CompressAndForwardAsync(solo.ctx, *solo.compressor, *solo.forwarder, *solo.pool, std::move(copy), n,
                              [this](SendOutcome out) { SendDone(std::move(out)); });
    });
  }

  std::mutex lock_;
  std::atomic<std::thread::id> batch_thread_{};  // the thread holding lock_ for a batch
  std::shared_ptr<SendCoalescer> coalescer_;
  // What an appender without a coalescer sends with; the coalescer has its own.
  struct SoloSends {
    std::shared_ptr<Forwarder> forwarder;
    std::shared_ptr<proto::Pool> pool;
    std::shared_ptr<metricencoding::Encoder> compressor;
    std::shared_ptr<Executor> executor;
    const Context ctx;
  };
  std::unique_ptr<SoloSends> solo_;
  struct {
    int64_t add = 0;
    int64_t success = 0;
    int64_t no_metric_type = 0;
  } counts_;               // not yet published; under lock_
  bool borrowed_ = false;  // the encoder's series buffer is lent by the coalescer; under lock_
  // The compression memories of the payloads of a scrape, by their place in it, and the payloads sent in the
  // current scrape; under lock_.
  std::vector<compress::SnappyRecompressor> recompressors_;
  size_t payloads_in_scrape_ = 0;
  bool staleness_markers_;
  errors::MultiError request_errors_;
  std::mutex request_errors_lock_;
  // Under request_errors_lock_: sends started and not finished, and the flushes waiting for them.
  int64_t pending_ = 0;
  // A scrape's flush is the one waiter as a rule: it is kept in place rather than in storage of its own.
  using Waiters = absl::InlinedVector<model::FlushDone, 1>;
  Waiters waiters_;
  std::condition_variable idle_;
  // An appender lives as long as its target: with a coalescer its writer is made for each scrape.
  std::unique_ptr<Enc> encoder_;
  AppenderMetrics metrics_;
  log::Logger logger_;
  uint64_t debug_sample_metric_every_;
  std::shared_ptr<DebugSampleCounter> debug_counter_;
  Error no_histograms_;
  std::chrono::nanoseconds scrape_interval_;
};

}  // namespace

namespace {

// The checks that NewAppender makes.
Result<void> CheckOptions(const Options& opts) {
  if (auto ok = opts.Validate(); !ok) return Fail(errors::Propagate(ok.error()));
  if (!opts.metrics_client && opts.use_legacy_proto &&
      opts.encoder->CompressionFormat() != metricencoding::kCompressionSnappy) {
    return Fail(errors::New("only snappy compression is supported for remote writes"));
  }
  return {};
}

// The forwarder of the options' client, after the checks.
Result<std::shared_ptr<Forwarder>> ChooseForwarder(const Options& opts) {
  if (auto ok = CheckOptions(opts); !ok) return Fail(ok.error());
  if (opts.metrics_client) return NewGatewayForwarder(opts.metrics_client, opts.config_provider, *opts.instrument_opts);
  return NewPromRemoteForwarder(opts.prom_client, opts.config_provider, *opts.instrument_opts, opts.use_legacy_proto);
}

}  // namespace

Result<std::shared_ptr<SendCoalescer>> NewSendCoalescer(const Options& opts, std::chrono::nanoseconds linger) {
  auto fwd = ChooseForwarder(opts);
  if (!fwd) return Fail(fwd.error());
  return std::make_shared<SendCoalescer>(SendCoalescer::Options{.compressor = opts.encoder,
                                                                .forwarder = std::move(*fwd),
                                                                .pool = opts.pool,
                                                                .executor = opts.executor,
                                                                .linger = linger});
}

Result<std::shared_ptr<model::OptimizedAppender>> NewAppender(ScrapeAppenderOptions sopts) {
  const Options& opts = sopts.options;
  // An appender with a coalescer sends through the coalescer's forwarder alone.
  std::shared_ptr<Forwarder> fwd;
  if (sopts.coalescer) {
    if (auto ok = CheckOptions(opts); !ok) return Fail(ok.error());
  } else {
    auto made = ChooseForwarder(opts);
    if (!made) return Fail(made.error());
    fwd = std::move(*made);
  }
  if (opts.metrics_client || !opts.use_legacy_proto) {
    return std::make_shared<ScrapeAppender<ProtoV1Encoder>>(opts, std::move(fwd), std::move(sopts.debug_sample_counter),
                                                            sopts.coalescer);
  }
  return std::make_shared<ScrapeAppender<LegacyEncoder>>(opts, std::move(fwd), std::move(sopts.debug_sample_counter),
                                                         sopts.coalescer);
}

}  // namespace quorv::delivery::appender
