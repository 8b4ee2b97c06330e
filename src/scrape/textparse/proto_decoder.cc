/*
 * Decodes a protobuf metric family from raw bytes into flat records, leaving names, help and label
 * texts as views into the input. Calls nest from family to metric to value message to quantile,
 * bucket or span; each routine runs a shared key loop over its own slice of the parent's bytes and
 * picks fields by number in a callback. Sibling messages share a read cursor, so one must be
 * finished before the next of its level starts. Repeated items are appended to the lists behind
 * store_, and records keep index ranges into them. The first failure ends the decoding and travels
 * up through the callers, some of which add context to it.
 */
#include "scrape/textparse/proto_decoder.h"

#include <bit>
#include <limits>
#include <string_view>

namespace quorv::textparse {
namespace {

using Bytes = std::span<const uint8_t>;

// Reinterprets the bytes in place, without copying or checking the encoding, so the view is valid
// only while the input bytes are.
std::string_view AsText(Bytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// What a message's field reader made of one field.
enum class Field : uint8_t { kRead, kUnknown };

// The loop every message shares: key, checks, then the message's own reader for known fields; unknown fields (whole
// groups included) are measured and skipped. in_family adds the family's suffix to the loop's own errors.
template <class ReadField>
Error MessageLoop(proto::Buffer& b, Bytes data, bool in_family, ReadField&& read_field) {
  // The loop does not reset the target: a field that is absent from the body keeps the value the
  // caller left there, and an empty body succeeds without touching anything.
  b.Reset(data);
  while (!b.Eof()) {
    // Taken before the key is read, because DecodeUnknown is given the offset where the whole
    // field starts.
    int64_t pos = b.Index();
    // The key, as DecodeTagAndWireType reads it, kept inline: this loop runs for every field of the body.
    auto key = b.DecodeVarint();
    if (!key) return errors::Propagate(key.error());
    // The low three bits of a key are the wire type and the rest is the field number: key 10
    // (0x0a) is field 1 with wire type 2, a length-prefixed value.
    uint64_t field_number = *key >> 3;
    // Must come before the cast to int32_t. Key 2^34 gives field 2^31 = 2147483648, one past the
    // limit, which would turn negative when narrowed.
    if (field_number > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return errors::Errorf("tag number out of range: {}", field_number);
    }
    int wire = static_cast<int>(*key & 7);
    int32_t field = static_cast<int32_t>(field_number);
    // Groups in skipped fields are consumed whole further down, so an end marker met here has no
    // start in this message. This test precedes the one for field 0, so an end marker with number
    // 0 is reported as an end group.
    if (wire == proto::kWireEndGroup) {
      return errors::New(in_family ? "wire type end group for non-group in MetricFamily"
                                   : "wire type end group for non-group");
    }
    // The range check above has ruled out negative numbers, so this catches only field 0.
    if (field < 1) {
      return errors::Errorf("illegal tag {} (wire type {}){}", field, wire, in_family ? " in MetricFamily" : "");
    }
    Field what = Field::kRead;
    // A reader must either consume the field's value completely or set what to kUnknown and
    // consume nothing. Otherwise the next pass would take bytes from the middle of a value for a
    // key.
    if (Error err = read_field(field, wire, what)) return err;
    if (what == Field::kUnknown) {
      auto n = b.DecodeUnknown(pos);
      if (!n) return errors::Propagate(n.error());
      if (!b.Skip(*n)) return errors::Propagate(proto::ErrUnexpectedEOF());
    }
  }
  return {};
}

// For example, a varint sent as the family name gives "wrong wire type = 0 for field Name in
// MetricFamily".
Error WrongWire(std::string_view what, int wire) { return errors::Errorf("wrong wire type = {} for {}", wire, what); }

// Copies the bit pattern rather than converting the number, so infinities and NaN payload bits
// arrive exactly as sent.
Error ReadDouble(proto::Buffer& b, double& out) {
  auto v = b.DecodeFixed64();
  if (!v) return errors::Propagate(v.error());
  out = std::bit_cast<double>(*v);
  return {};
}

// Writes out only on success; a failed read leaves the target's old value.
Error ReadUint64(proto::Buffer& b, uint64_t& out) {
  auto v = b.DecodeVarint();
  if (!v) return errors::Propagate(v.error());
  out = *v;
  return {};
}

// DecodeRawBytes, kept inline: a view of the length-prefixed bytes at the position.
Error ReadBytes(proto::Buffer& b, Bytes& out) {
  auto n = b.DecodeVarint();
  if (!n) return errors::Propagate(n.error());
  // Rejects lengths with the top bit set, so the later cast to int64_t for Skip cannot turn
  // negative. A length varint with all 64 bits set is reported as -1.
  if (static_cast<int64_t>(*n) < 0) return errors::Errorf("proto: bad byte length {}", static_cast<int64_t>(*n));
  Bytes all = b.Bytes();
  size_t pos = static_cast<size_t>(b.Index());
  // Compares with the bytes that are left, because subspan requires its range to lie inside the
  // span. In the body 0a 05 01 the position is 2 after the length, one byte is left, and a length
  // of 5 fails here.
  if (*n > all.size() - pos) return errors::Propagate(proto::ErrUnexpectedEOF());
  out = all.subspan(pos, static_cast<size_t>(*n));
  // Steps over the value at once: the caller decodes the returned slice with another cursor, while
  // this one already stands on the next key.
  b.Skip(static_cast<int64_t>(*n));
  return {};
}

Error ReadText(proto::Buffer& b, std::string_view& out) {
  Bytes raw;
  if (Error err = ReadBytes(b, raw)) return err;
  out = AsText(raw);
  return {};
}

Error NilTarget(std::string_view what) { return errors::New("cannot unmarshal into nil " + std::string(what)); }

}  // namespace

// Empties the lists but keeps their capacity. A list added to the store has to be cleared here
// too, or entries of the previous family would stay in front of the new ones.
void FamilyStore::Clear() {
  labels.clear();
  quantiles.clear();
  buckets.clear();
  for (Side* s : {&negative, &positive}) {
    s->spans.clear();
    s->deltas.clear();
    s->counts.clear();
  }
}

// Metrics and store are cleared together because the ranges inside the metrics are positions in
// the store's lists. The texts are dropped as well, since they may point into the bytes of an
// earlier message.
void resetMetricFamily(MetricFamily& mf) {
  mf.metrics.clear();
  mf.store.Clear();
  mf.name = {};
  mf.help = {};
  mf.type = 0;
}

Error decoder::unmarshalMetricFamilyInto(MetricFamily* mf, Bytes data) {
  if (mf == nullptr) return NilTarget("MetricFamily");
  resetMetricFamily(*mf);
  // From here on the nested routines append to this family's lists; they reach them through store_
  // and not through a parameter.
  store_ = &mf->store;
  proto::Buffer& b = metric_family_buffer_;
  // The result is held in err instead of being returned directly, so that the line resetting
  // store_ runs after failures too.
  Error err = MessageLoop(b, data, true, [&](int32_t field, int wire, Field& what) -> Error {
    switch (field) {
      case 1:
        if (wire != proto::kWireBytes) return WrongWire("field Name in MetricFamily", wire);
        return ReadText(b, mf->name);
      case 2:
        if (wire != proto::kWireBytes) return WrongWire("field Help in MetricFamily", wire);
        return ReadText(b, mf->help);
      case 3: {
        if (wire != proto::kWireVarint) return WrongWire("field Type in MetricFamily", wire);
        uint64_t v = 0;
        if (Error err = ReadUint64(b, v)) return err;
        // Keeps the low 32 bits: 2^32 + 4 is stored as 4, and a -1 sent as a 64-bit varint comes
        // out as -1. The value is not checked against the known metric types, so a reader of type
        // has to expect others.
        mf->type = static_cast<int32_t>(static_cast<uint32_t>(v));
        return {};
      }
      case 4: {
        if (wire != proto::kWireBytes) return WrongWire("field Metric in MetricFamily", wire);
        Bytes raw;
        if (Error err = ReadBytes(b, raw)) return err;
        // The metric is built in place at the end of the list. The pointer to back() stays valid
        // during the nested call because decoding a metric appends to the store's lists but never
        // to metrics.
        mf->metrics.emplace_back();
        if (Error err = unmarshalMetricInto(&mf->metrics.back(), raw)) {
          return errors::WithMessage(err, "error unmarshalling Metric in MetricFamily");
        }
        return {};
      }
      default: what = Field::kUnknown; return {};
    }
  });
  // Without this, a later call of a nested routine on its own would write into the store of a
  // family that may no longer exist.
  store_ = &own_store_;
  return err;
}

// Decodes into the record as it stands, resetting only the label range, so the caller should pass
// a fresh Metric.
Error decoder::unmarshalMetricInto(Metric* m, Bytes data) {
  if (m == nullptr) return NilTarget("Metric");
  proto::Buffer& b = metric_buffer_;
  std::vector<LabelPair>& labels = store_->labels;
  // Starts as an empty range at the current end of the shared list. If the first metric has two
  // labels and the second has one, their ranges are [0, 2) and [2, 3). Positions are kept instead
  // of pointers because the list may move when it grows.
  m->label = {labels.size(), labels.size()};
  return MessageLoop(b, data, false, [&](int32_t field, int wire, Field& what) -> Error {
    Bytes raw;
    switch (field) {
      case 1: {
        if (wire != proto::kWireBytes) return WrongWire("Label in Metric", wire);
        if (Error err = ReadBytes(b, raw)) return err;
        labels.emplace_back();
        // The range is contiguous because nothing else appends to labels until this metric is
        // finished.
        m->label.end = labels.size();
        if (Error err = unmarshalLabelInto(&labels.back(), raw)) {
          return errors::WithMessage(err, "error unmarshalling Label in Metric");
        }
        return {};
      }
      case 2:
        if (wire != proto::kWireBytes) return WrongWire("Gauge in Metric", wire);
        if (Error err = ReadBytes(b, raw)) return err;
        // Set before the nested decode, so a gauge message with an empty body still counts as
        // present, with value 0.
        m->has_gauge = true;
        // Starting from defaults means that a repeated gauge in one metric keeps only what its
        // last occurrence holds. The other value messages below follow the same pattern.
        m->gauge = {};
        return errors::Propagate(unmarshalGaugeInto(&m->gauge, raw));
      case 3:
        if (wire != proto::kWireBytes) return WrongWire("Counter in Metric", wire);
        if (Error err = ReadBytes(b, raw)) return err;
        m->has_counter = true;
        m->counter = {};
        return errors::Propagate(unmarshalCounterInto(&m->counter, raw));
      case 4:
        if (wire != proto::kWireBytes) return WrongWire("Summary in Metric", wire);
        if (Error err = ReadBytes(b, raw)) return err;
        m->has_summary = true;
        // The summary routine then opens a new quantile range at the end of the list. Quantiles of
        // an earlier summary in the same metric stay in the store, but no range refers to them.
        m->summary = {};
        return errors::Propagate(unmarshalSummaryInto(&m->summary, raw));
      case 5:
        if (wire != proto::kWireBytes) return WrongWire("Untyped in Metric", wire);
        if (Error err = ReadBytes(b, raw)) return err;
        m->has_untyped = true;
        m->untyped = {};
        return errors::Propagate(unmarshalUntypedInto(&m->untyped, raw));
      case 6: {
        if (wire != proto::kWireVarint) return WrongWire("TimestampMs in Metric", wire);
        uint64_t v = 0;
        if (Error err = ReadUint64(b, v)) return err;
        // A plain two's complement value, not zig-zag: a negative time arrives as a varint with
        // its top bit set and the cast restores the sign.
        m->timestamp_ms = static_cast<int64_t>(v);
        return {};
      }
      case 7:
        if (wire != proto::kWireBytes) return WrongWire("Histogram in Metric", wire);
        if (Error err = ReadBytes(b, raw)) return err;
        m->has_histogram = true;
        m->histogram = {};
        return errors::Propagate(unmarshalHistogramInto(&m->histogram, raw));
      default: what = Field::kUnknown; return {};
    }
  });
}

// Has a cursor of its own, since the metric's cursor is still in use by the loop that called it.
// Both texts are views, and a part that is not sent stays empty in a fresh pair.
Error decoder::unmarshalLabelInto(LabelPair* l, Bytes data) {
  if (l == nullptr) return NilTarget("LabelPair");
  proto::Buffer& b = label_buffer_;
  return MessageLoop(b, data, false, [&](int32_t field, int wire, Field& what) -> Error {
    switch (field) {
      case 1:
        if (wire != proto::kWireBytes) return WrongWire("Name in LabelPair", wire);
        return ReadText(b, l->name);
      case 2:
        if (wire != proto::kWireBytes) return WrongWire("Value in LabelPair", wire);
        return ReadText(b, l->value);
      default: what = Field::kUnknown; return {};
    }
  });
}

namespace {

// Gauge, Counter and Untyped: one double in field 1.
template <class T>
Error UnmarshalValue(proto::Buffer& b, T* t, Bytes data, std::string_view what_msg) {
  // Works on any type with a double member called value; what_msg only names the field in the wire
  // type error. All three callers pass the same cursor, which is possible because value messages
  // of a metric are decoded one after another.
  return MessageLoop(b, data, false, [&](int32_t field, int wire, Field& what) -> Error {
    if (field != 1) {
      what = Field::kUnknown;
      return {};
    }
    if (wire != proto::kWireFixed64) return WrongWire(what_msg, wire);
    return ReadDouble(b, t->value);
  });
}

}  // namespace

Error decoder::unmarshalGaugeInto(Gauge* g, Bytes data) {
  if (g == nullptr) return NilTarget("Gauge");
  return UnmarshalValue(metric_internal_buffer_, g, data, "Value in Gauge");
}

Error decoder::unmarshalCounterInto(Counter* c, Bytes data) {
  if (c == nullptr) return NilTarget("Counter");
  return UnmarshalValue(metric_internal_buffer_, c, data, "Value in Counter");
}

Error decoder::unmarshalUntypedInto(Untyped* u, Bytes data) {
  if (u == nullptr) return NilTarget("Untyped");
  return UnmarshalValue(metric_internal_buffer_, u, data, "Value in Untyped");
}

// Runs on the cursor for value messages while its quantiles use the next level's, so this loop
// keeps its place during each nested call.
Error decoder::unmarshalSummaryInto(Summary* s, Bytes data) {
  if (s == nullptr) return NilTarget("Summary");
  proto::Buffer& b = metric_internal_buffer_;
  std::vector<Quantile>& quantiles = store_->quantiles;
  // An empty range at the end of the family's quantile list, so the quantiles of earlier summaries
  // stay outside it.
  s->quantile = {quantiles.size(), quantiles.size()};
  return MessageLoop(b, data, false, [&](int32_t field, int wire, Field& what) -> Error {
    switch (field) {
      case 1:
        if (wire != proto::kWireVarint) return WrongWire("SampleCount in Summary", wire);
        return ReadUint64(b, s->sample_count);
      case 2:
        if (wire != proto::kWireFixed64) return WrongWire("SampleSum in Summary", wire);
        return ReadDouble(b, s->sample_sum);
      case 3: {
        if (wire != proto::kWireBytes) return WrongWire("Quantile in Summary", wire);
        Bytes raw;
        if (Error err = ReadBytes(b, raw)) return err;
        // The new entry is zeroed, so a quantile message that sends only one of its two fields
        // leaves the other at 0.
        quantiles.emplace_back();
        s->quantile.end = quantiles.size();
        if (Error err = unmarshalQuantileInto(&quantiles.back(), raw)) {
          return errors::WithMessage(err, "error unmarshalling Quantile in Summary");
        }
        return {};
      }
      default: what = Field::kUnknown; return {};
    }
  });
}

Error decoder::unmarshalQuantileInto(Quantile* q, Bytes data) {
  if (q == nullptr) return NilTarget("Quantile");
  proto::Buffer& b = sum_hist_internal_buffer_;
  return MessageLoop(b, data, false, [&](int32_t field, int wire, Field& what) -> Error {
    switch (field) {
      case 1:
        if (wire != proto::kWireFixed64) return WrongWire("Quantile in Quantile", wire);
        return ReadDouble(b, q->quantile);
      case 2:
        if (wire != proto::kWireFixed64) return WrongWire("Value in Quantile", wire);
        return ReadDouble(b, q->value);
      default: what = Field::kUnknown; return {};
    }
  });
}

Error decoder::unmarshalHistogramInto(Histogram* h, Bytes data) {
  if (h == nullptr) return NilTarget("Histogram");
  proto::Buffer& b = metric_internal_buffer_;
  FamilyStore& st = *store_;
  // Each list of this histogram starts at the current end of its store and grows only while it is decoded.
  h->bucket = {st.buckets.size(), st.buckets.size()};
  // Negative and positive fields may interleave in the body. Each side has separate vectors for
  // spans, deltas and counts, so every range stays contiguous whatever the order.
  for (auto [ss, hs] : {std::pair{&st.negative, &h->negative}, std::pair{&st.positive, &h->positive}}) {
    hs->span = {ss->spans.size(), ss->spans.size()};
    hs->delta = {ss->deltas.size(), ss->deltas.size()};
    hs->count = {ss->counts.size(), ss->counts.size()};
  }
  // Each occurrence of the field adds one span. The nested call moves another cursor, so b is
  // already past the span when the loop goes on.
  auto spans = [&](FamilyStore::Side& ss, Histogram::Side& hs) -> Error {
    Bytes raw;
    if (Error err = ReadBytes(b, raw)) return err;
    ss.spans.emplace_back();
    hs.span.end = ss.spans.size();
    return errors::Propagate(unmarshalBucketSpanInto(&ss.spans.back(), raw));
  };
  // Deltas and counts come one per field occurrence or as packed runs; both accumulate in order.
  auto deltas = [&](FamilyStore::Side& ss, Histogram::Side& hs, int wire, std::string_view name) -> Error {
    Error err;
    // The wire type alone tells the two encodings apart: a varint is one delta, a length-prefixed
    // value is a packed run of them. A packed run {1, -1} followed by a single 5 gives 1, -1, 5.
    if (wire == proto::kWireVarint) {
      auto v = b.DecodeZigzag64();
      if (!v) return errors::Propagate(v.error());
      ss.deltas.push_back(static_cast<int64_t>(*v));
    } else if (wire == proto::kWireBytes) {
      Bytes raw;
      if (Error e = ReadBytes(b, raw)) return e;
      err = errors::Propagate(unmarshalHistogramDeltaInto(&ss.deltas, raw));
    } else {
      return WrongWire(name, wire);
    }
    // Taken from the list's size because the number of deltas in a packed run is known only once
    // it has been decoded.
    hs.delta.end = ss.deltas.size();
    return err;
  };
  // Same scheme as for deltas, except that a single count is a fixed64 double, so a varint is a
  // wire type error here.
  auto counts = [&](FamilyStore::Side& ss, Histogram::Side& hs, int wire, std::string_view name) -> Error {
    Error err;
    if (wire == proto::kWireFixed64) {
      double v = 0;
      if (Error e = ReadDouble(b, v)) return e;
      ss.counts.push_back(v);
    } else if (wire == proto::kWireBytes) {
      Bytes raw;
      if (Error e = ReadBytes(b, raw)) return e;
      err = errors::Propagate(unmarshalHistogramCountInto(&ss.counts, raw));
    } else {
      return WrongWire(name, wire);
    }
    hs.count.end = ss.counts.size();
    return err;
  };
  return MessageLoop(b, data, false, [&](int32_t field, int wire, Field& what) -> Error {
    switch (field) {
      case 1:
        if (wire != proto::kWireVarint) return WrongWire("SampleCount in Histogram", wire);
        return ReadUint64(b, h->sample_count);
      case 2:
        if (wire != proto::kWireFixed64) return WrongWire("SampleSum in Histogram", wire);
        return ReadDouble(b, h->sample_sum);
      case 3: {
        if (wire != proto::kWireBytes) return WrongWire("Bucket in Histogram", wire);
        Bytes raw;
        if (Error err = ReadBytes(b, raw)) return err;
        st.buckets.emplace_back();
        h->bucket.end = st.buckets.size();
        if (Error err = unmarshalBucketInto(&st.buckets.back(), raw)) {
          return errors::WithMessage(err, "error unmarshalling Bucket in Histogram");
        }
        return {};
      }
      case 4:
        if (wire != proto::kWireFixed64) return WrongWire("SampleCountFloat in Histogram", wire);
        return ReadDouble(b, h->sample_count_float);
      case 5: {
        if (wire != proto::kWireVarint) return WrongWire("Schema in Histogram", wire);
        auto v = b.DecodeZigzag32();
        if (!v) return errors::Propagate(v.error());
        // Zig-zag maps small negative numbers to small varints: schema -3 is sent as 5 and decoded
        // back here. The casts only reinterpret the low 32 bits.
        h->schema = static_cast<int32_t>(static_cast<uint32_t>(*v));
        return {};
      }
      case 6:
        if (wire != proto::kWireFixed64) return WrongWire("ZeroThreshold in Histogram", wire);
        return ReadDouble(b, h->zero_threshold);
      case 7:
        if (wire != proto::kWireVarint) return WrongWire("ZeroCount in Histogram", wire);
        return ReadUint64(b, h->zero_count);
      case 8:
        if (wire != proto::kWireFixed64) return WrongWire("ZeroCountFloat in Histogram", wire);
        return ReadDouble(b, h->zero_count_float);
      case 9:
        if (wire != proto::kWireBytes) return WrongWire("NegativeSpan in Histogram", wire);
        return spans(st.negative, h->negative);
      // The wire type is checked inside the helper, since the delta and count fields accept two of
      // them.
      case 10: return deltas(st.negative, h->negative, wire, "NegativeDelta in Histogram");
      case 11: return counts(st.negative, h->negative, wire, "NegativeCount in Histogram");
      case 12:
        if (wire != proto::kWireBytes) return WrongWire("PositiveSpan in Histogram", wire);
        return spans(st.positive, h->positive);
      case 13: return deltas(st.positive, h->positive, wire, "PositiveDelta in Histogram");
      case 14: return counts(st.positive, h->positive, wire, "PositiveCount in Histogram");
      default: what = Field::kUnknown; return {};
    }
  });
}

// Field 3 has no case and is skipped like any unknown field. Counts are stored as sent; nothing
// here checks that buckets are sorted or cumulative.
Error decoder::unmarshalBucketInto(Bucket* bk, Bytes data) {
  if (bk == nullptr) return NilTarget("Bucket");
  proto::Buffer& b = sum_hist_internal_buffer_;
  return MessageLoop(b, data, false, [&](int32_t field, int wire, Field& what) -> Error {
    switch (field) {
      case 1:
        if (wire != proto::kWireVarint) return WrongWire("CumulativeCount in Bucket", wire);
        return ReadUint64(b, bk->cumulative_count);
      case 2:
        if (wire != proto::kWireFixed64) return WrongWire("UpperBound in Bucket", wire);
        return ReadDouble(b, bk->upper_bound);
      case 4:
        if (wire != proto::kWireFixed64) return WrongWire("CumulativeCountFloat in Bucket", wire);
        return ReadDouble(b, bk->cumulative_count_float);
      default: what = Field::kUnknown; return {};
    }
  });
}

// Shares its cursor with quantiles, buckets and packed runs. None of these contains another, so
// the cursor is never needed twice at once.
Error decoder::unmarshalBucketSpanInto(BucketSpan* s, Bytes data) {
  if (s == nullptr) return NilTarget("BucketSpan");
  proto::Buffer& b = sum_hist_internal_buffer_;
  return MessageLoop(b, data, false, [&](int32_t field, int wire, Field& what) -> Error {
    switch (field) {
      case 1: {
        if (wire != proto::kWireVarint) return WrongWire("Offset in BucketSpan", wire);
        auto v = b.DecodeZigzag32();
        if (!v) return errors::Propagate(v.error());
        s->offset = static_cast<int32_t>(static_cast<uint32_t>(*v));
        return {};
      }
      case 2: {
        if (wire != proto::kWireVarint) return WrongWire("Length in BucketSpan", wire);
        uint64_t v = 0;
        if (Error err = ReadUint64(b, v)) return err;
        // Keeps the low 32 bits, so a length of 2^32 + 7 becomes 7 without an error.
        s->length = static_cast<uint32_t>(v);
        return {};
      }
      default: what = Field::kUnknown; return {};
    }
  });
}

// Appends to out without clearing it, which lets several runs and single values of one histogram
// add up. The body holds bare values without keys, so the shared message loop does not apply; an
// empty run adds nothing.
Error decoder::unmarshalHistogramDeltaInto(std::vector<int64_t>* out, Bytes data) {
  if (out == nullptr) return NilTarget("slice");
  proto::Buffer& b = sum_hist_internal_buffer_;
  b.Reset(data);
  while (!b.Eof()) {
    auto v = b.DecodeZigzag64();
    if (!v) return errors::Propagate(v.error());
    out->push_back(static_cast<int64_t>(*v));
  }
  return {};
}

// Every value takes eight bytes. In a run of nine, the first double is appended and the leftover
// byte then fails with unexpected EOF, so out may have grown even on an error.
Error decoder::unmarshalHistogramCountInto(std::vector<double>* out, Bytes data) {
  if (out == nullptr) return NilTarget("slice");
  proto::Buffer& b = sum_hist_internal_buffer_;
  b.Reset(data);
  while (!b.Eof()) {
    auto v = b.DecodeFixed64();
    if (!v) return errors::Propagate(v.error());
    out->push_back(std::bit_cast<double>(*v));
  }
  return {};
}

}  // namespace quorv::textparse
