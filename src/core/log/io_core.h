#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/log/encoder.h"
#include "core/log/logger.h"
#include "core/log/sink.h"

namespace quorv::log {

enum class Encoding : uint8_t { kJSON, kConsole };

struct IOCoreOptions {
  EncoderConfig encoder;
  Encoding encoding = Encoding::kJSON;
  AtomicLevel level = AtomicLevel(Level::kInfo);
  std::shared_ptr<Sink> out;
  // Where failures to write are reported; nullptr: the same sink as out.
  std::shared_ptr<Sink> error_out;
  // Written into every entry before the logger's own fields, in ascending order of their names.
  std::map<std::string, nlohmann::json> initial_fields;

  Result<void> Validate() const;
};

// The core that encodes entries and writes them to a sink; the level decides what passes.
class IOCore final : public Core {
 public:
  static Result<std::shared_ptr<IOCore>> New(IOCoreOptions options);

  bool Enabled(Level level) const override { return level_.Enabled(level); }
  void Write(const Entry& entry, std::span<const OwnedField> context, std::span<const Field> fields) override;
  void Sync() override;

 private:
  explicit IOCore(IOCoreOptions options);

  EncoderConfig encoder_;
  Encoding encoding_;
  AtomicLevel level_;
  std::shared_ptr<Sink> out_;
  std::shared_ptr<Sink> error_out_;
  std::string initial_;
};

// Reports a failed write of an entry on the error output as "<time> write error: <err>" and a line feed.
// Failures to report are dropped: there is nowhere left to tell.
void ReportWriteError(Sink& error_out, const Entry& entry, const Error& err);

// A buffer for encoding one entry, reused by the calling thread so steady logging allocates nothing.
// Nested use on one thread (a sink that logs) gets a fresh buffer.
class ScratchBuffer {
 public:
  ScratchBuffer();
  ~ScratchBuffer();
  ScratchBuffer(const ScratchBuffer&) = delete;
  ScratchBuffer& operator=(const ScratchBuffer&) = delete;
  std::string& get() { return *buf_; }

 private:
  std::string* buf_;
  std::string own_;
  bool borrowed_;
};

}  // namespace quorv::log
