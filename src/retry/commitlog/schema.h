#pragma once

#include <array>
#include <cstdint>

#include "retry/commitlog/msgpack.h"

// The objects of a commit-log file and the counts that frame them.
namespace quorv::retry::commitlog {

using msgpack::Bytes;
using msgpack::OptBytes;

enum class ObjectType : int64_t {
  kRootArray = 1,
  kIndexInfo = 2,
  kIndexSummariesInfo = 3,
  kIndexBloomFilterInfo = 4,
  kIndexEntry = 5,
  kIndexSummary = 6,
  kLogInfo = 7,
  kLogEntry = 8,
  kLogMetadata = 9,
};

inline constexpr int64_t kEncodingVersion = 1;

// Slot k-1 holds object type k; readers need the minimum, writers announce the current count.
inline constexpr std::array<int, 10> kMinNumObjectFields = {2, 6, 1, 2, 5, 3, 3, 7, 3, 0};
inline constexpr std::array<int, 10> kCurrNumObjectFields = {2, 11, 1, 2, 7, 3, 3, 7, 3, 0};

// The frame and field array header of a log entry and of a log metadata object, copied in one move by the fast
// encoders and skipped by length by the fast decoders.
inline constexpr std::array<uint8_t, 4> kLogEntryHeader = {0x01, 0x92, 0x08, 0x97};
// Log metadata announces 3 fields and carries 4 values; every reader expects exactly that.
inline constexpr std::array<uint8_t, 4> kLogMetadataHeader = {0x01, 0x92, 0x09, 0x93};

// The objects as stored; the values a reader hands out are in types.h.
namespace schema {

struct LogInfo {
  int64_t DeprecatedDoNotUseStart = 0;
  int64_t DeprecatedDoNotUseDuration = 0;
  int64_t Index = 0;
};

// Byte strings are views: into the caller's bytes when encoding, into the decoded record when decoding.
struct LogEntry {
  uint64_t Index = 0;
  int64_t Create = 0;
  OptBytes Metadata;
  int64_t Timestamp = 0;
  double Value = 0;
  uint32_t Unit = 0;
  OptBytes Annotation;
};

struct LogMetadata {
  OptBytes ID;
  OptBytes Namespace;
  uint32_t Shard = 0;
  OptBytes EncodedTags;
};

struct IndexSummariesInfo {
  int64_t Summaries = 0;
};

struct IndexBloomFilterInfo {
  int64_t NumElementsM = 0;
  int64_t NumHashesK = 0;
};

struct IndexInfo {
  int64_t MajorVersion = 0;
  int64_t BlockStart = 0;
  int64_t BlockSize = 0;
  int64_t Entries = 0;
  IndexSummariesInfo Summaries;
  IndexBloomFilterInfo BloomFilter;
  int64_t SnapshotTime = 0;
  int64_t FileType = 0;  // 0 flush, 1 snapshot
  OptBytes SnapshotID;
  int64_t VolumeIndex = 0;
  int64_t MinorVersion = 0;
};

struct IndexEntry {
  int64_t Index = 0;
  OptBytes ID;
  int64_t Size = 0;
  int64_t Offset = 0;
  int64_t DataChecksum = 0;
  OptBytes EncodedTags;
  int64_t IndexChecksum = 0;
};

struct IndexSummary {
  int64_t Index = 0;
  OptBytes ID;
  int64_t IndexEntryOffset = 0;
};

}  // namespace schema

// The layouts of the index-file objects that an encoder writes and a decoder expects: index info 1 to 5, index
// entry 1 to 3. The defaults are the current layouts.
struct LegacyEncodingOptions {
  int EncodeLegacyIndexInfoVersion = 5;
  int DecodeLegacyIndexInfoVersion = 5;
  int EncodeLegacyIndexEntryVersion = 3;
  int DecodeLegacyIndexEntryVersion = 3;
};
inline constexpr LegacyEncodingOptions DefaultLegacyEncodingOptions{};
}  // namespace quorv::retry::commitlog
