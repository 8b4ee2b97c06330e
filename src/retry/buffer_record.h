#pragma once

#include <cstdint>

#include "base/errors/error.h"
#include "retry/buffer.h"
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

// The record of an entry read back. Its data views the reader's buffer and lives until the reader's next Read.
Result<BufferRecord> BufferRecordFromLogEntry(const commitlog::LogEntry& entry);

}  // namespace quorv::retry
