#pragma once

#include <cstdint>

#include "base/errors/error.h"
#include "retry/buffer.h"
#include "retry/commitlog/engine.h"
#include "retry/commitlog/types.h"

// The buffer's side of its records: how they are keyed in the commit log and read back from it.
namespace quorv::retry {

// Destinations, kept in a series' shard: its unique index is destination × 100 + encoding.
inline constexpr uint32_t kTenantDestination = 0;
inline constexpr uint32_t kMetaDestination = 1;

// "unknown encoding errors": an entry whose unique index names no known series.
const Error& ErrUnknownEncoding();

// The record written at the head of every new file at rotation: the zero calendar time, no time-to-live, encoding
// 0 for the tenant and no data. Replay passes over it.
const BufferRecord& NullRecord();

// The unit of a record whose annotation leads with the payload's metadata (a varint length, then the metadata's
// wire bytes) before its data: seconds, marked by a bit that no time unit has. A record without metadata keeps
// the plain unit of seconds and its data alone as annotation.
inline constexpr commitlog::Unit kSecondsWithMetadataUnit{0x40 | timeunit::Second.raw()};

// Appends the record to the commit log: its series, its datapoint, and its data (led by its metadata when it has
// any) as annotation. The bytes are copied once, into the queued write.
Error WriteBufferRecord(commitlog::CommitLog& log, const BufferRecord& record);

// The record of an entry read back. Its data and metadata view the reader's buffer and live until the reader's
// next Read. An entry marked as led by metadata whose length runs past its annotation fails.
Result<BufferRecord> BufferRecordFromLogEntry(const commitlog::LogEntry& entry);

}  // namespace quorv::retry
