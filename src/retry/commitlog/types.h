#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ident/types.h"
#include "base/timeunit/unit.h"
#include "retry/commitlog/msgpack.h"

// The values that go into a commit log and come back out of it.
namespace quorv::retry::commitlog {

// A series as the writer takes it and the reader returns it. The identifiers are borrowed: the writer reads their
// bytes during Write; the reader's stay valid as its mode says (Reader).
struct Series {
  // The key of the series within one file: its description is written once per file under it.
  uint64_t UniqueIndex = 0;
  const ident::ID* Namespace = nullptr;
  const ident::ID* ID = nullptr;
  msgpack::OptBytes EncodedTags;
  uint32_t Shard = 0;
};

struct Datapoint {
  int64_t TimestampNanos = 0;
  double Value = 0;

  // Floating-point equality: a NaN value is never equal.
  bool Equal(const Datapoint& other) const { return TimestampNanos == other.TimestampNanos && Value == other.Value; }
};

using Unit = timeunit::Unit;
using Annotation = msgpack::OptBytes;

struct LogEntryMetadata {
  // Which opening of a file the entry came from.
  uint64_t FileReadID = 0;
  // The unique index as stored; present on every entry, also where the series was described earlier.
  uint64_t SeriesUniqueIndex = 0;
};

struct LogEntry {
  commitlog::Series Series;
  commitlog::Datapoint Datapoint;
  commitlog::Unit Unit;
  commitlog::Annotation Annotation;
  LogEntryMetadata Metadata;
};

struct CommitLogFile {
  std::string FilePath;
  int64_t Index = 0;
};

struct CommitLogFiles : std::vector<CommitLogFile> {
  using std::vector<CommitLogFile>::vector;
  bool Contains(std::string_view path) const {
    for (const auto& f : *this) {
      if (f.FilePath == path) return true;
    }
    return false;
  }
};

enum class FileSetType : int { kFlush = 0, kSnapshot = 1 };
// "flush", "snapshot", else "unknown: <n>".
std::string String(FileSetType t);

}  // namespace quorv::retry::commitlog
