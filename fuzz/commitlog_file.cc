// Commit-log files as the replay reads them: the chunk reader, the record framing and the object decoders. A file
// must read without a crash or an unbounded allocation, every byte string handed out must lie inside the record
// that holds it, and whatever an entry decodes to must encode and decode back to the same values. An entry read
// back is also unpacked as a spooled payload: its data and metadata must lie inside its annotation, and metadata
// that decodes must encode and decode back to the same message.
#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "base/proto/buffer.h"
#include "retry/buffer_record.h"
#include "retry/commitlog/decoder.h"
#include "retry/commitlog/encoder.h"
#include "retry/commitlog/files.h"
#include "retry/commitlog/reader.h"

namespace {

namespace cl = quorv::retry::commitlog;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "commit log file: %s\n", what);
    std::abort();
  }
}

bool Inside(const cl::OptBytes& b, std::span<const uint8_t> record) {
  if (!b || b->empty()) return true;
  return b->data() >= record.data() && b->data() + b->size() <= record.data() + record.size();
}

bool SameBytes(const cl::OptBytes& a, const cl::OptBytes& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || std::ranges::equal(*a, *b);
}

void CheckEntry(std::span<const uint8_t> record) {
  auto e = cl::DecodeLogEntryFast(record);
  if (!e) return;
  Require(Inside(e->Metadata, record) && Inside(e->Annotation, record), "entry bytes outside the record");
  std::vector<uint8_t> again;
  Require(!cl::EncodeLogEntryFast(again, *e), "entry does not encode");
  auto back = cl::DecodeLogEntryFast(again);
  Require(back.has_value(), "encoded entry does not decode");
  Require(back->Index == e->Index && back->Create == e->Create && back->Timestamp == e->Timestamp &&
              std::bit_cast<uint64_t>(back->Value) == std::bit_cast<uint64_t>(e->Value) && back->Unit == e->Unit &&
              SameBytes(back->Metadata, e->Metadata) && SameBytes(back->Annotation, e->Annotation),
          "entry changed on a round trip");
  if (e->Metadata) {
    auto m = cl::DecodeLogMetadataFast(*e->Metadata);
    if (m) Require(Inside(m->ID, record) && Inside(m->EncodedTags, record), "metadata bytes outside the record");
  }
}

void CheckRecord(const cl::LogEntry& e) {
  auto r = quorv::retry::BufferRecordFromLogEntry(e);
  if (!r) return;
  const std::span<const uint8_t> annotation = e.Annotation.value_or(std::span<const uint8_t>());
  Require(Inside(r->Data(), annotation), "record data outside its annotation");
  const auto metadata = r->Metadata();
  if (!metadata) return;
  Require(Inside(*metadata, annotation), "record metadata outside its annotation");
  quorv::wire::metricsingesterpb::MetricsPayload_Metadata md;
  if (md.Unmarshal(*metadata)) return;
  quorv::proto::Buffer again;
  md.MarshalTo(again);
  quorv::wire::metricsingesterpb::MetricsPayload_Metadata back;
  Require(!back.Unmarshal(again.Bytes()) && back == md, "payload metadata changed on a round trip");
}

int MemFd() {
  static const int fd = memfd_create("commitlog", 0);
  return fd;
}

const cl::Options& Opts() {
  // A small read buffer makes chunk and record boundaries fall inside buffer refills.
  static const cl::Options opts = cl::NewOptions().SetFlushSize(64);
  return opts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  CheckEntry(in);
  {
    cl::ByteDecoderStream stream;
    stream.Reset(in);
    cl::Decoder d;
    d.Reset(&stream);
    (void)d.DecodeLogInfo();
    stream.Reset(in);
    d.Reset(&stream);
    (void)d.DecodeLogMetadata();
    stream.Reset(in);
    d.Reset(&stream);
    if (auto head = d.DecodeLogEntryUniqueIndex()) (void)d.DecodeLogEntryRemaining(head->first, head->second);
  }

  const int fd = MemFd();
  Require(fd >= 0, "no memfd");
  Require(ftruncate(fd, 0) == 0 && pwrite(fd, data, size, 0) == static_cast<ssize_t>(size), "memfd write");
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  (void)cl::ReadLogInfo(path, Opts());
  for (bool by_ref : {true, false}) {
    cl::Reader r(cl::NewReaderOptions(Opts(), by_ref));
    if (!r.Open(path)) continue;
    // A header whose length checksum fails is never consumed: the bound stops the retries.
    for (int i = 0; i < 256; ++i) {
      auto e = r.Read();
      if (!e && quorv::errors::Is(e.error(), cl::ErrEOF())) break;
      if (e) CheckRecord(*e);
    }
    (void)r.Close();
  }
  return 0;
}
