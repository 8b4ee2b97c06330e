#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/errors/error.h"
#include "base/ident/identifier.h"
#include "retry/commitlog/chunk.h"
#include "retry/commitlog/options.h"
#include "retry/commitlog/types.h"

namespace quorv::retry::commitlog {

// "commit log reader is not reusable"
const Error& ErrCommitLogReaderIsNotReusable();
// "commit log reader encountered a datapoint without corresponding metadata"
const Error& ErrCommitLogReaderMissingMetadata();

struct ReaderOptions {
  Options opts;
  // Reference mode: series come back as views of the current record, described only on the entry that carries
  // the metadata. Copy mode: every entry's series is resolved, from a copy kept per unique index.
  bool returnMetadataAsRef = false;
};
ReaderOptions NewReaderOptions(Options opts, bool return_metadata_as_ref);

// Reads one commit-log file back: Open once, Read until it fails (ErrEOF at the end), Close once. Used by one task.
//
// In reference mode the series, tags and annotation of an entry point into the reader's record buffer and stay
// valid only until the next Read. In copy mode the series stay valid until Close; the annotation still only until
// the next Read.
class Reader {
 public:
  explicit Reader(ReaderOptions opts);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The index stored in the file's log info. A failed Open leaves the reader closed.
  Result<int64_t> Open(const std::string& path);
  Result<LogEntry> Read();
  Error Close();

 private:
  Result<Series> ResolveSeries(uint64_t index, const msgpack::OptBytes& metadata);
  const ident::ID* Namespace(msgpack::Bytes ns);
  void DropState();

  ReaderOptions opts_;
  std::vector<uint8_t> log_entry_bytes_;
  ChunkReader chunk_reader_;
  int fd_ = -1;
  bool has_been_opened_ = false;
  uint64_t file_read_id_ = 0;
  // Copy mode: the series of every unique index described so far, with the identifiers they own.
  absl::flat_hash_map<uint64_t, Series> metadata_lookup_;
  std::vector<ident::ID*> owned_ids_;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> owned_tags_;
  // Namespaces met so far, each a private copy; files hold very few.
  std::vector<std::unique_ptr<ident::BytesID>> namespaces_read_;
  ident::ReusableBytesID series_id_reused_;
};

}  // namespace quorv::retry::commitlog
