/*
 * Turns log entries into text and hands them to a sink. Each write borrows a per-thread buffer,
 * encodes the entry as JSON or console text, and passes the whole result to the sink in one call.
 * A failed write is reported on the error sink and not returned to the caller.
 */
#include "core/log/io_core.h"

#include "core/log/time_format.h"

namespace quorv::log {
namespace {

// Buffers above this size are given back after use, so one huge entry does not pin memory per thread.
constexpr size_t kMaxKeptBuffer = 64 * 1024;

struct ThreadBuffer {
  std::string buf;
  bool in_use = false;
};

ThreadBuffer& Local() {
  thread_local ThreadBuffer b;
  return b;
}

}  // namespace

// The first user on a thread takes the shared buffer and marks it; a nested one sees the mark and
// uses its own string.
ScratchBuffer::ScratchBuffer() {
  ThreadBuffer& local = Local();
  borrowed_ = !local.in_use;
  if (borrowed_) {
    local.in_use = true;
    local.buf.clear();
    buf_ = &local.buf;
  } else {
    buf_ = &own_;
  }
}

// Must run on the constructing thread, since the mark cleared here is thread-local. A nested user
// returns early and leaves the outer one's mark alone.
ScratchBuffer::~ScratchBuffer() {
  if (!borrowed_) return;
  ThreadBuffer& local = Local();
  if (local.buf.capacity() > kMaxKeptBuffer) std::string().swap(local.buf);
  local.in_use = false;
}

Result<void> IOCoreOptions::Validate() const {
  if (!out) return Fail(errors::Plain("output sink is required"));
  return {};
}

Result<std::shared_ptr<IOCore>> IOCore::New(IOCoreOptions options) {
  if (auto r = options.Validate(); !r) return Fail(r.error());
  return std::shared_ptr<IOCore>(new IOCore(std::move(options)));
}

// The fallback copies out_, not options.out, which is already moved from; this relies on out_
// being declared before error_out_. The initial fields are encoded once here and reused for every
// entry.
IOCore::IOCore(IOCoreOptions options)
    : encoder_(std::move(options.encoder)),
      encoding_(options.encoding),
      level_(options.level),
      out_(std::move(options.out)),
      error_out_(options.error_out ? std::move(options.error_out) : out_),
      initial_(EncodeInitialFields(options.initial_fields)) {}

void IOCore::Write(const Entry& entry, std::span<const OwnedField> context, std::span<const Field> fields) {
  ScratchBuffer scratch;
  std::string& buf = scratch.get();
  if (encoding_ == Encoding::kJSON) {
    EncodeJSONEntry(encoder_, entry, initial_, context, fields, buf);
  } else {
    EncodeConsoleEntry(encoder_, entry, initial_, context, fields, buf);
  }
  if (auto r = out_->Write(buf); !r) ReportWriteError(*error_out_, entry, r.error());
  // Entries above Error level may be the last ones before the process ends.
  if (entry.level > Level::kError) Sync();
}

void IOCore::Sync() { (void)out_->Sync(); }

void ReportWriteError(Sink& error_out, const Entry& entry, const Error& err) {
  std::string line;
  AppendRFC3339(line, InLocalZone(entry.time), true);
  line += " write error: ";
  line += err.Message();
  line += '\n';
  (void)error_out.Write(line);
  (void)error_out.Sync();
}

}  // namespace quorv::log
