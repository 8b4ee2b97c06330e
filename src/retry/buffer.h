#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/errors/error.h"
#include "base/metrics/scope.h"
#include "core/context.h"
#include "core/log/logger.h"
#include "metricsingesterpb/metrics_ingester.pb.h"
#include "retry/commitlog/types.h"
#include "wire/metricsingesterpb/metrics_payload.h"

// The retry buffer: metric payloads that failed for a retryable reason, spooled to commit-log files and sent
// again while their time-to-live lasts. The metric clients write records through a MetricsBufferWriter; the
// metrics backend builds, opens, stops and closes the buffer.
namespace quorv::retry {

using MetricsEncoding = ::metricsingester::MetricsEncoding;

// One spooled payload: its first send time and time-to-live (the datapoint), its encoding and destination (the
// series), its bytes and, when it had any, its metadata (the labels and default time of a pushed body) in wire
// form. Neither the bytes nor the metadata are copied: they must stay valid until Write returns.
class BufferRecord {
 public:
  BufferRecord() = default;

  // The whole seconds of the time-to-live.
  std::chrono::seconds TTL() const;
  void SetTTL(std::chrono::nanoseconds ttl);
  std::chrono::system_clock::time_point Timestamp() const;
  MetricsEncoding Encoding() const;
  std::span<const uint8_t> Data() const { return data_; }
  // The payload's metadata as its wire bytes (MetricsPayload_Metadata); none for a payload sent without any. A
  // present metadata may be empty: it is sent again as the present, empty message it was.
  std::optional<std::span<const uint8_t>> Metadata() const {
    if (!has_metadata_) return std::nullopt;
    return metadata_;
  }
  bool ForMetaDestination() const { return for_meta_destination_; }

  const commitlog::Datapoint& Datapoint() const { return datapoint_; }
  const commitlog::Series& Series() const { return series_; }

 private:
  friend BufferRecord NewBufferRecord(std::chrono::system_clock::time_point first_send_time,
                                      std::chrono::nanoseconds ttl, MetricsEncoding encoding,
                                      std::span<const uint8_t> data, bool for_meta_destination,
                                      std::optional<std::span<const uint8_t>> metadata);
  friend Result<BufferRecord> BufferRecordFromLogEntry(const commitlog::LogEntry& entry);

  commitlog::Datapoint datapoint_;
  commitlog::Series series_;
  std::span<const uint8_t> data_;
  std::span<const uint8_t> metadata_;
  bool has_metadata_ = false;
  bool for_meta_destination_ = false;
  // The identifier of a series built for an encoding outside the table of known series, which the series points at.
  std::shared_ptr<const void> owned_series_;
};

// metadata: the payload's metadata in wire form, when it carries any.
BufferRecord NewBufferRecord(std::chrono::system_clock::time_point first_send_time, std::chrono::nanoseconds ttl,
                             MetricsEncoding encoding, std::span<const uint8_t> data, bool for_meta_destination,
                             std::optional<std::span<const uint8_t>> metadata = std::nullopt);

// Where metric clients append failed payloads. Safe for concurrent use.
class MetricsBufferWriter {
 public:
  virtual ~MetricsBufferWriter() = default;
  // May block until the commit log has flushed the record.
  virtual Error Write(const BufferRecord& record) = 0;
};

// The writer used while no retry buffer exists: keeps nothing.
class NoOpWriter final : public MetricsBufferWriter {
 public:
  Error Write(const BufferRecord&) override { return {}; }
};

// One payload as the replay resends it: its encoding, its data and the metadata it was first sent with (none when
// it had none). All of it is borrowed for the call.
struct ReplayPayload {
  MetricsEncoding encoding = ::metricsingester::UNKNOWN_METRICS_ENCODING;
  std::span<const uint8_t> data;
  const wire::metricsingesterpb::MetricsPayload_Metadata* metadata = nullptr;
};

// The client through which the replay resends spooled payloads (a plain metric client of the delivery pipeline).
class MetricsClient {
 public:
  virtual ~MetricsClient() = default;
  virtual Error IngestWithDeadline(const core::Context& ctx, std::chrono::system_clock::time_point first_send_time,
                                   std::chrono::nanoseconds ttl, std::span<const ReplayPayload> payloads) = 0;
};

// Called with a fatal write, flush or open failure of the commit log; true means handled.
using FatalErrorCallback = std::function<bool(const Error&)>;

struct MetricsBufferOptions {
  std::function<std::chrono::system_clock::time_point()> clock;  // the current time
  std::string directory;  // the commit-log files live in its sub-directory "commitlogs"
  log::Logger logger;
  int64_t max_size_in_bytes = 0;
  std::shared_ptr<metrics::Scope> scope;
  std::chrono::nanoseconds default_ttl{0};
  uint32_t max_batches_per_second = 0;  // 0: 100
  FatalErrorCallback error_callback;
  bool disable_reader = false;
  // How long a write may wait for the commit log's flush; 0: 2 s. Tests shorten it.
  std::chrono::nanoseconds flush_interval{0};
};

class MetricsRetryBuffer {
 public:
  virtual ~MetricsRetryBuffer() = default;
  // Ends the consumers, closes the commit log and waits at most 10 s for the buffer's tasks.
  virtual Error Close() = 0;
  // A new writer over the buffer; all writers share its commit log and stopped flag.
  virtual Result<std::shared_ptr<MetricsBufferWriter>> GetWriter() = 0;
  // Starts rotation, deletion and the replay consumers (tenant records through client, meta records through
  // meta_client), then opens the commit log. Only the first call does anything.
  virtual Error Open(std::shared_ptr<MetricsClient> client, std::shared_ptr<MetricsClient> meta_client) = 0;
  // Stops accepting records: later writes are dropped without error.
  virtual void Stop(const Error& err) = 0;
};

// Empties the directory's "commitlogs" folder and builds the commit log; not yet started.
Result<std::unique_ptr<MetricsRetryBuffer>> NewMetricsRetryBuffer(MetricsBufferOptions options);

}  // namespace quorv::retry
