/*
 * Reads a commit-log file back record by record and attaches a series to each entry. Open checks
 * that the first record is the log info; each Read then takes one record, decodes it and passes
 * its index and optional metadata to ResolveSeries. All records share one buffer, so whatever must
 * outlive the next Read is copied into containers that the reader owns. Close and the destructor
 * both release that state through DropState.
 */
#include "retry/commitlog/reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "retry/commitlog/decoder.h"

namespace quorv::retry::commitlog {
namespace {

using msgpack::OptBytes;

// Every Open takes the next number; readers on different tasks open files at the same time.
std::atomic<uint64_t> commit_log_file_read_counter{0};

bool SameBytes(msgpack::Bytes a, msgpack::Bytes b) { return std::ranges::equal(a, b); }

}  // namespace

const Error& ErrCommitLogReaderIsNotReusable() {
  static const Error e = errors::Plain("commit log reader is not reusable");
  return e;
}

const Error& ErrCommitLogReaderMissingMetadata() {
  static const Error e = errors::Plain("commit log reader encountered a datapoint without corresponding metadata");
  return e;
}

ReaderOptions NewReaderOptions(Options opts, bool return_metadata_as_ref) {
  return ReaderOptions{std::move(opts), return_metadata_as_ref};
}

// The chunk reader is sized from opts_, not from the moved-from parameter. This relies on opts_
// being declared before chunk_reader_ in the class.
Reader::Reader(ReaderOptions opts) : opts_(std::move(opts)), chunk_reader_(opts_.opts.FlushSize()) {
  // The floor of 1 keeps a zero or negative flush size from becoming a huge size_t in the cast.
  log_entry_bytes_.reserve(static_cast<size_t>(std::max(opts_.opts.FlushSize(), 1)));
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
  DropState();
}

Result<int64_t> Reader::Open(const std::string& path) {
  if (has_been_opened_) return Fail(errors::Propagate(ErrCommitLogReaderIsNotReusable()));
  // Set before the file is opened, so a failed attempt also uses up the reader.
  has_been_opened_ = true;
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return Fail(errors::Errorf("open {}: {}", path, std::strerror(errno)));
  chunk_reader_.Reset(fd_);

  auto record = ReadRecord(chunk_reader_, log_entry_bytes_);
  if (!record) {
    (void)Close();
    return Fail(errors::Propagate(record.error()));
  }
  ByteDecoderStream stream;
  stream.Reset(*record);
  Decoder decoder;
  decoder.Reset(&stream);
  auto info = decoder.DecodeLogInfo();
  if (!info) {
    (void)Close();
    return Fail(errors::Propagate(info.error()));
  }
  // fetch_add returns the old value, so the first successful Open gets 1. Failed opens return
  // earlier and take no number. Relaxed order is enough because only the uniqueness of the number
  // matters.
  file_read_id_ = commit_log_file_read_counter.fetch_add(1, std::memory_order_relaxed) + 1;
  return info->Index;
}

// A failure leaves the file open, so the caller may read on after a damaged record. Propagate
// keeps ErrEOF recognisable to errors::Is.
Result<LogEntry> Reader::Read() {
  if (fd_ < 0) return Fail(errors::New("commit log reader is not open"));
  auto record = ReadRecord(chunk_reader_, log_entry_bytes_);
  if (!record) return Fail(errors::Propagate(record.error()));
  auto entry = DecodeLogEntryFast(*record);
  if (!entry) return Fail(errors::Propagate(entry.error()));
  auto series = ResolveSeries(entry->Index, entry->Metadata);
  if (!series) return Fail(errors::Propagate(series.error()));
  LogEntry out;
  out.Series = *series;
  out.Datapoint = {entry->Timestamp, entry->Value};
  out.Unit = Unit(static_cast<uint16_t>(entry->Unit));
  out.Annotation = entry->Annotation;
  // The index comes from the entry itself, so a caller in reference mode can match later entries
  // whose Series is empty.
  out.Metadata = {file_read_id_, entry->Index};
  return out;
}

// Compares contents and returns one stable pointer per distinct namespace. The IDs are held by
// unique_ptr, so growth of the vector does not move them.
const ident::ID* Reader::Namespace(msgpack::Bytes ns) {
  for (const auto& id : namespaces_read_) {
    if (SameBytes(id->Bytes(), ns)) return id.get();
  }
  namespaces_read_.push_back(std::make_unique<ident::BytesID>(ns));
  return namespaces_read_.back().get();
}

Result<Series> Reader::ResolveSeries(uint64_t index, const OptBytes& metadata) {
  if (opts_.returnMetadataAsRef) {
    // The series was described on an earlier entry of the same unique index in this file.
    if (!metadata) return Series{};
    auto m = DecodeLogMetadataFast(*metadata);
    if (!m) return Fail(m.error());
    // One ID object is re-pointed at each described record, so the ID handed out earlier changes
    // with it.
    series_id_reused_.Reset(m->ID.value_or(msgpack::Bytes{}));
    return Series{.UniqueIndex = index,
                  .Namespace = Namespace(m->Namespace.value_or(msgpack::Bytes{})),
                  .ID = &series_id_reused_,
                  .EncodedTags = m->EncodedTags,
                  .Shard = m->Shard};
  }

  // The first description of an index wins; metadata on a later entry with the same index is not
  // even decoded.
  if (auto it = metadata_lookup_.find(index); it != metadata_lookup_.end()) return it->second;
  if (!metadata) return Fail(errors::Propagate(ErrCommitLogReaderMissingMetadata()));
  auto m = DecodeLogMetadataFast(*metadata);
  if (!m) return Fail(m.error());
  const msgpack::Bytes id_bytes = m->ID.value_or(msgpack::Bytes{});
  checked::Bytes* id_data = opts_.opts.BytesPool()->Get(static_cast<int>(id_bytes.size()));
  // The reference is held across the append and the hand-over to the identifier pool, then
  // dropped.
  id_data->IncRef();
  id_data->AppendAll(id_bytes);
  ident::ID* id = opts_.opts.IdentifierPool()->BinaryID(id_data);
  id_data->DecRef();
  owned_ids_.push_back(id);
  OptBytes tags;
  if (m->EncodedTags) {
    // Each tag copy has its own heap vector, so the views in stored series survive growth of
    // owned_tags_.
    owned_tags_.push_back(std::make_unique<std::vector<uint8_t>>(m->EncodedTags->begin(), m->EncodedTags->end()));
    tags = msgpack::Bytes(*owned_tags_.back());
  }
  Series s{.UniqueIndex = index,
           .Namespace = Namespace(m->Namespace.value_or(msgpack::Bytes{})),
           .ID = id,
           .EncodedTags = tags,
           .Shard = m->Shard};
  metadata_lookup_.emplace(index, s);
  return s;
}

// Finalizes the IDs before forgetting them. A second run, from the destructor after Close, finds
// the containers empty and finalizes nothing twice.
void Reader::DropState() {
  for (ident::ID* id : owned_ids_) id->Finalize();
  owned_ids_.clear();
  owned_tags_.clear();
  metadata_lookup_.clear();
  namespaces_read_.clear();
  series_id_reused_.Reset({});
  chunk_reader_.Reset(-1);
}

Error Reader::Close() {
  Error err;
  if (fd_ >= 0) {
    if (::close(fd_) != 0) err = errors::Errorf("close: {}", std::strerror(errno));
    // Cleared even when close fails, so the descriptor is never closed twice. Closing again, or
    // after a failed Open, reports an invalid argument.
    fd_ = -1;
  } else {
    err = errors::New("close: invalid argument");
  }
  DropState();
  return err;
}

}  // namespace quorv::retry::commitlog
