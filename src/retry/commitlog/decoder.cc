/*
 * Turns record bytes back into log infos, entries and metadata by two routes. The general Decoder
 * pulls one value at a time from a ByteDecoderStream it does not own, checks the frame and skips
 * surplus fields; it needs a Reset with a stream before it can read. The fast functions step over
 * the four frame bytes and read straight from a slice. Both routes keep the first error and let
 * later reads yield zero values, so a run of fields is checked once at its end. Decoded byte
 * strings point into the input, which must outlive them.
 */
#include "retry/commitlog/decoder.h"

#include <algorithm>

namespace quorv::retry::commitlog {
namespace {

using namespace msgpack;  // NOLINT(google-build-using-namespace)

// The tables have no slot for 0: type 7, a log info, sits at index 6. The type must therefore be
// at least 1, or the subtraction wraps around to a huge index.
int MinFields(ObjectType t) { return kMinNumObjectFields[static_cast<size_t>(t) - 1]; }
int CurrentFields(ObjectType t) { return kCurrNumObjectFields[static_cast<size_t>(t) - 1]; }

Error NotEnoughForFrame(const char* fn, size_t had) {
  return errors::Errorf("not enough bytes for msgpack decode in {}, expected {} but had {}", fn, 4, had);
}

}  // namespace

// One shared instance, built on first use, so callers can recognise it with errors::Is and no
// static initialisation order matters.
const Error& ErrEOF() {
  static const Error e = errors::Plain("EOF");
  return e;
}

const Error& ErrUnexpectedEOF() {
  static const Error e = errors::Plain("unexpected EOF");
  return e;
}

void ByteDecoderStream::Reset(msgpack::Bytes b) {
  bytes_ = b;
  pos_ = 0;
  // -1 stands for "no byte". Both fields are ints so that the values 0 to 255 all remain usable as
  // real bytes.
  last_read_byte_ = -1;
  unread_byte_ = -1;
}

Result<size_t> ByteDecoderStream::Read(std::span<uint8_t> out) {
  // An empty request succeeds with 0 even at the end of the stream, so it cannot be mistaken for
  // ErrEOF.
  if (out.empty()) return 0;
  size_t n = 0;
  if (unread_byte_ >= 0) {
    out[n++] = static_cast<uint8_t>(unread_byte_);
    unread_byte_ = -1;
  }
  // Limited by the room left in out and the bytes left in the slice. With 01 02 03, one byte read
  // and unread, a request for two gets 01 from the pending byte and then min(1, 2) = 1 byte from
  // the slice.
  const size_t take = std::min(out.size() - n, bytes_.size() - pos_);
  std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), take, out.begin() + static_cast<ptrdiff_t>(n));
  pos_ += take;
  n += take;
  // Only a read that delivers nothing is an error; a partly filled out is reported through the
  // smaller count.
  if (n == 0) return Fail(ErrEOF());
  last_read_byte_ = out[n - 1];
  return n;
}

Result<uint8_t> ByteDecoderStream::ReadByte() {
  uint8_t b = 0;
  if (unread_byte_ >= 0) {
    b = static_cast<uint8_t>(unread_byte_);
    unread_byte_ = -1;
  } else {
    if (pos_ >= bytes_.size()) return Fail(ErrEOF());
    b = bytes_[pos_++];
  }
  last_read_byte_ = b;
  return b;
}

// Sets the byte aside without moving the position. Forgetting the last read byte limits this to
// one step back: a second call fails until something has been read again.
Error ByteDecoderStream::UnreadByte() {
  if (last_read_byte_ < 0) return errors::New("no previous read byte or already unread byte");
  unread_byte_ = last_read_byte_;
  last_read_byte_ = -1;
  return {};
}

Error ByteDecoderStream::Skip(int64_t n) {
  // Signed, so that a negative n can move back and a result before the start can be detected
  // before anything changes.
  const int64_t next = static_cast<int64_t>(pos_) + n;
  if (next < 0) return errors::New("bytes.Reader.Seek: negative position");
  // Seeking past the end is allowed; reads there find nothing.
  pos_ = static_cast<size_t>(std::min<int64_t>(next, static_cast<int64_t>(bytes_.size())));
  // A forward move drops both the pending byte and the chance to unread; with n of 0 or less they
  // stay as they are.
  if (n >= 1) {
    unread_byte_ = -1;
    last_read_byte_ = -1;
  }
  return {};
}

int64_t ByteDecoderStream::Remaining() const {
  // The position already lies past the unread byte, so that byte has to be added back.
  return static_cast<int64_t>(bytes_.size() - pos_) + (unread_byte_ >= 0 ? 1 : 0);
}

// Binds the stream and clears the stored error but leaves the stream's position alone, so objects
// that follow each other in one stream can be decoded in turn.
void Decoder::Reset(ByteDecoderStream* stream) {
  stream_ = stream;
  err_ = {};
}

Error Decoder::Store(Error err) {
  // Returns the kept error, which may be an earlier one than the error passed in.
  if (!err_) err_ = errors::Propagate(std::move(err));
  return err_;
}

// Each primitive reads one value at the stream's position and moves past it; on failure it stores the error and
// gives a zero value, so a body reads its fields in a row and checks the error once.
template <class T, class F>
T ReadWith(ByteDecoderStream* s, Error& err, F read) {
  if (err) return T{};
  if (s == nullptr) {
    err = errors::New("decoder has no stream");
    return T{};
  }
  // The read shortens this local slice from the front, so the difference in size is what the value
  // took: 1 byte for 05, 9 for a float64. A failed read leaves the stream where it was.
  msgpack::Bytes rest = s->Rest();
  const size_t before = rest.size();
  auto v = read(rest);
  if (!v) {
    err = errors::Propagate(v.error());
    return T{};
  }
  (void)s->Skip(static_cast<int64_t>(before - rest.size()));
  return *v;
}

int64_t Decoder::DecodeInt() { return ReadWith<int64_t>(stream_, err_, ReadInt); }
uint64_t Decoder::DecodeUint() { return ReadWith<uint64_t>(stream_, err_, ReadUint); }
double Decoder::DecodeFloat64() { return ReadWith<double>(stream_, err_, ReadFloat64); }
OptBytes Decoder::DecodeBytes() { return ReadWith<OptBytes>(stream_, err_, ReadBytes); }
int64_t Decoder::DecodeArrayLen() { return ReadWith<int64_t>(stream_, err_, ReadArrayLen); }

Error Decoder::Skip(int64_t count) {
  if (err_) return err_;
  if (count < 0) return Store(errors::Errorf("number of fields to skip is {}", count));
  if (count == 0) return {};
  if (stream_ == nullptr) return Store(errors::New("decoder has no stream"));
  msgpack::Bytes rest = stream_->Rest();
  const size_t before = rest.size();
  // Counts whole values, not bytes: a nested array is one value together with its elements.
  if (Error e = SkipValues(rest, static_cast<uint64_t>(count))) return Store(std::move(e));
  (void)stream_->Skip(static_cast<int64_t>(before - rest.size()));
  return {};
}

// Returns the surplus to skip and hands the raw count out through announced. With 3 known fields,
// 5 announced gives 2; a count between the minimum and the current one gives 0.
Result<int64_t> Decoder::AnnouncedFieldsFor(ObjectType type, std::optional<std::pair<int, int>> override,
                                            int64_t& announced) {
  announced = DecodeArrayLen();
  if (err_) return Fail(err_);
  const int min = override ? override->first : MinFields(type);
  const int current = override ? override->second : CurrentFields(type);
  if (announced < min) {
    return Fail(Store(errors::Errorf("number of fields mismatch: expected minimum of {} actual {}", min, announced)));
  }
  return std::max<int64_t>(0, announced - current);
}

Result<int64_t> Decoder::CheckNumFieldsFor(ObjectType type, std::optional<std::pair<int, int>> override) {
  int64_t announced = 0;
  return AnnouncedFieldsFor(type, override, announced);
}

// Reads version, root array length and type in that order and leaves the stream at the object's
// own field array. The surplus root elements lie behind the object, so their number is returned
// for the caller to skip at the end.
Result<int64_t> Decoder::DecodeRootObject(ObjectType type) {
  const int64_t version = DecodeInt();
  if (err_) return Fail(err_);
  // Only newer versions are refused: with version 1 as the current one, 0 passes and 2 fails.
  if (version > kEncodingVersion) {
    return Fail(Store(errors::Errorf("version mismatch: expected {} actual {}", kEncodingVersion, version)));
  }
  auto root_skip = CheckNumFieldsFor(ObjectType::kRootArray);
  if (!root_skip) return Fail(root_skip.error());
  const int64_t actual = DecodeInt();
  if (err_) return Fail(err_);
  if (actual != static_cast<int64_t>(type)) {
    return Fail(
        Store(errors::Errorf("object type mismatch: expected {} actual {}", static_cast<int64_t>(type), actual)));
  }
  return *root_skip;
}

Result<schema::LogInfo> Decoder::DecodeLogInfo() {
  if (err_) return Fail(err_);
  auto root_skip = DecodeRootObject(ObjectType::kLogInfo);
  if (!root_skip) return Fail(root_skip.error());
  auto skip = CheckNumFieldsFor(ObjectType::kLogInfo);
  if (!skip) return Fail(skip.error());
  schema::LogInfo info;
  info.DeprecatedDoNotUseStart = DecodeInt();
  info.DeprecatedDoNotUseDuration = DecodeInt();
  info.Index = DecodeInt();
  (void)Skip(*skip);
  (void)Skip(*root_skip);
  if (err_) return Fail(err_);
  return info;
}

Result<std::pair<DecodeLogEntryRemainingToken, uint64_t>> Decoder::DecodeLogEntryUniqueIndex() {
  if (err_) return Fail(err_);
  auto root_skip = DecodeRootObject(ObjectType::kLogEntry);
  // The caller gets this general message, while the detailed error stays stored and is what later
  // calls return until Reset.
  if (!root_skip) return Fail(errors::New("unable to determine num fields to skip"));
  auto skip = CheckNumFieldsFor(ObjectType::kLogEntry);
  if (!skip) return Fail(errors::New("unable to determine num fields to skip"));
  // A failure here is only stored: the next call reports it.
  const uint64_t index = DecodeUint();
  return std::pair{DecodeLogEntryRemainingToken{*root_skip, *skip}, index};
}

// Continues directly behind Index, which the caller has already read and passes in. Surplus fields
// and surplus root elements follow each other in the bytes, so the two skips add up to the same
// end position in either order.
Result<schema::LogEntry> Decoder::DecodeLogEntryTail(const DecodeLogEntryRemainingToken& token, uint64_t index) {
  schema::LogEntry e;
  e.Index = index;
  e.Create = DecodeInt();
  e.Metadata = DecodeBytes();
  e.Timestamp = DecodeInt();
  e.Value = DecodeFloat64();
  e.Unit = static_cast<uint32_t>(DecodeUint());
  e.Annotation = DecodeBytes();
  (void)Skip(token.numFieldsToSkip1);
  (void)Skip(token.numFieldsToSkip2);
  if (err_) return Fail(err_);
  return e;
}

// Must follow DecodeLogEntryUniqueIndex on the same stream with no other read between them, as the
// token holds counts and no position.
Result<schema::LogEntry> Decoder::DecodeLogEntryRemaining(const DecodeLogEntryRemainingToken& token, uint64_t index) {
  if (err_) return Fail(err_);
  return DecodeLogEntryTail(token, index);
}

// Takes the same steps as the two-part calls in one go, but passes a frame error on with its own
// message.
Result<schema::LogEntry> Decoder::DecodeLogEntry() {
  if (err_) return Fail(err_);
  auto root_skip = DecodeRootObject(ObjectType::kLogEntry);
  if (!root_skip) return Fail(root_skip.error());
  auto skip = CheckNumFieldsFor(ObjectType::kLogEntry);
  if (!skip) return Fail(skip.error());
  const uint64_t index = DecodeUint();
  return DecodeLogEntryTail({*root_skip, *skip}, index);
}

Result<schema::LogMetadata> Decoder::DecodeLogMetadata() {
  if (err_) return Fail(err_);
  auto root_skip = DecodeRootObject(ObjectType::kLogMetadata);
  if (!root_skip) return Fail(root_skip.error());
  auto skip = CheckNumFieldsFor(ObjectType::kLogMetadata);
  if (!skip) return Fail(skip.error());
  // Three fields announced, four values stored: the count of 3 in the table keeps the fourth from being skipped.
  schema::LogMetadata m;
  m.ID = DecodeBytes();
  m.Namespace = DecodeBytes();
  m.Shard = static_cast<uint32_t>(DecodeUint());
  m.EncodedTags = DecodeBytes();
  (void)Skip(*skip);
  (void)Skip(*root_skip);
  // One check covers the four reads and both skips.
  if (err_) return Fail(err_);
  return m;
}

namespace {

// Reads values in a row from the front of a record; the first failure is kept and later reads give zero values.
struct FastReader {
  // The part of the record not read yet; a successful read cuts its value off the front.
  Bytes rest;
  Error err;

  template <class T, class F>
  T Read(F read) {
    if (err) return T{};
    auto v = read(rest);
    if (!v) {
      err = errors::Propagate(v.error());
      return T{};
    }
    return *v;
  }
  int64_t Int() { return Read<int64_t>(ReadInt); }
  uint64_t Uint() { return Read<uint64_t>(ReadUint); }
  double Float64() { return Read<double>(ReadFloat64); }
  OptBytes ByteString() { return Read<OptBytes>(ReadBytes); }
};

}  // namespace

Result<schema::LogEntry> DecodeLogEntryFast(Bytes b) {
  // Has to come before subspan, whose offset must not exceed the slice.
  if (b.size() < kLogEntryHeader.size()) return Fail(errors::Propagate(NotEnoughForFrame("decodeLogEntry", b.size())));
  FastReader r{b.subspan(kLogEntryHeader.size())};
  schema::LogEntry e;
  // The bytes carry no field names, so this order is the format and must match the encoder's.
  // After the frame, 05 00 c0 00, cb with eight zeros, 01 c0 gives Index 5, Create 0, no Metadata,
  // Timestamp 0, Value 0, Unit 1 and no Annotation.
  e.Index = r.Uint();
  e.Create = r.Int();
  e.Metadata = r.ByteString();
  e.Timestamp = r.Int();
  e.Value = r.Float64();
  e.Unit = static_cast<uint32_t>(r.Uint());
  e.Annotation = r.ByteString();
  // A record cut short yields the error and never a half-filled entry.
  if (r.err) return Fail(r.err);
  return e;
}

Result<schema::LogMetadata> DecodeLogMetadataFast(Bytes b) {
  if (b.size() < kLogMetadataHeader.size()) {
    return Fail(errors::Propagate(NotEnoughForFrame("decodeLogMetadata", b.size())));
  }
  // The field count is in the skipped frame, so a record announcing 94 decodes just like one
  // announcing 93.
  FastReader r{b.subspan(kLogMetadataHeader.size())};
  schema::LogMetadata m;
  m.ID = r.ByteString();
  m.Namespace = r.ByteString();
  m.Shard = static_cast<uint32_t>(r.Uint());
  m.EncodedTags = r.ByteString();
  if (r.err) return Fail(r.err);
  return m;
}

}  // namespace quorv::retry::commitlog
