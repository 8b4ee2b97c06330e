/*
 * Checks the record format byte by byte, the limits, the error texts and the reference counts of
 * encoder, decoder and their pools. The helper Encode turns pairs into a copy of the record, and
 * Decode turns a record back into pairs plus the error text, empty when there was none. Decode
 * also checks that the decoder gave back its references, so the table tests cover that for
 * malformed records too.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/ident/identifier.h"
#include "base/ident/tag_iterator.h"
#include "base/serialize/decoder.h"
#include "base/serialize/encoder.h"
#include "base/serialize/errors.h"

namespace quorv::serialize {
namespace {

using Bytes = std::vector<uint8_t>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Owns the identifiers of a tag list for the life of a test.
struct TagList {
  explicit TagList(const Pairs& pairs) {
    ids.reserve(pairs.size() * 2);
    for (const auto& [n, v] : pairs) {
      ids.emplace_back(n);
      ids.emplace_back(v);
    }
    // Names sit at even places and values right after them. The pointers are taken in a second
    // loop because a growing vector may move its elements.
    for (size_t i = 0; i < ids.size(); i += 2) tags.Append({&ids[i], &ids[i + 1]});
    iter.Reset(tags);
  }
  std::vector<ident::BytesID> ids;
  ident::Tags tags;
  ident::TagSliceIter iter;
};

Result<Bytes> Encode(const Pairs& pairs, TagEncoderOptions opts = NewTagEncoderOptions()) {
  TagList list(pairs);
  TagEncoder enc(opts);
  if (auto r = enc.Encode(list.iter); !r) return Fail(r.error());
  auto [data, ok] = enc.Data();
  EXPECT_TRUE(ok);
  // Copied out before Reset, since the bytes belong to the encoder's buffer.
  Bytes out(data->Value().begin(), data->Value().end());
  enc.Reset();
  return out;
}

TagDecoderOptions DynamicDecoderOptions() {
  TagDecoderOptionsConfig cfg;
  // A dynamic pool saves each Decode call from filling the default 16384 wrappers.
  cfg.CheckBytesWrapperPoolSize = -1;
  return NewTagDecoderOptions(cfg);
}

struct Decoded {
  Pairs tags;
  std::string error;
};

Decoded Decode(const Bytes& record, TagDecoderOptions opts = DynamicDecoderOptions()) {
  auto b = checked::NewBytes(record);
  b->IncRef();  // the caller's own reference keeps the record alive past the decoder
  TagDecoder dec(opts);
  dec.Reset(b.get());
  Decoded out;
  while (dec.Next()) out.tags.emplace_back(dec.Current().Name->String(), dec.Current().Value->String());
  // Read before Close, which clears the error.
  if (dec.Err()) out.error = dec.Err().Message();
  dec.Close();
  // Only the reference taken above may be left, even when decoding stopped between a name and its
  // value.
  EXPECT_EQ(b->NumRef(), 1);
  b->DecRef();
  return out;
}

TEST(TagEncoder, GoldenRecords) {
  EXPECT_EQ(*Encode({}), (Bytes{0x75, 0x27, 0x00, 0x00}));
  // Magic 10101 is 0x2775, so 0x75 comes first; then count 1, length 1, 'a', length 2, 'bc': 11
  // bytes.
  EXPECT_EQ(*Encode({{"a", "bc"}}), (Bytes{0x75, 0x27, 0x01, 0x00, 0x01, 0x00, 'a', 0x02, 0x00, 'b', 'c'}));
  // An empty value still writes its two length bytes.
  EXPECT_EQ(*Encode({{"k", ""}}), (Bytes{0x75, 0x27, 0x01, 0x00, 0x01, 0x00, 'k', 0x00, 0x00}));
}

TEST(TagSerialization, RoundTrip) {
  // The 300-byte value needs both length bytes: 300 is 0x012c, stored as 0x2c, 0x01.
  const Pairs cases[] = {
      {},
      {{"a", "bc"}},
      {{"empty", ""}},
      {{"service", "api"}, {"region", "eu-west-1"}, {"host", std::string(300, 'h')}},
      {{std::string(65535, 'n'), "v"}},  // the longest name the default limits accept
  };
  for (const Pairs& tags : cases) {
    auto record = Encode(tags);
    ASSERT_TRUE(record) << record.error().Message();
    Decoded d = Decode(*record);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.tags, tags);
  }
}

TEST(TagEncoder, Errors) {
  // A literal of exactly 10 bytes passes and one of 11 fails; the cases below try both sides.
  TagEncoderOptions limit10 =
      NewTagEncoderOptions().SetTagSerializationLimits(NewTagSerializationLimits().SetMaxTagLiteralLength(10));
  TagEncoderOptions one_tag =
      NewTagEncoderOptions().SetTagSerializationLimits(NewTagSerializationLimits().SetMaxNumberTags(1));
  struct Case {
    const char* name;
    Pairs tags;
    TagEncoderOptions opts;
    std::string error;
  };
  const Case cases[] = {
      {"empty name", {{"", "v"}}, NewTagEncoderOptions(), "tag name cannot be empty"},
      {"long name", {{std::string(11, 'n'), "v"}}, limit10, "literal is too long"},
      {"long value", {{"n", std::string(11, 'v')}}, limit10, "literal is too long"},
      {"name at the limit", {{std::string(10, 'n'), "v"}}, limit10, ""},
      {"too many tags", {{"a", "1"}, {"b", "2"}}, one_tag, "too many tags to encode (2), limit is: 1"},
      {"default literal limit", {{std::string(65536, 'n'), "v"}}, NewTagEncoderOptions(), "literal is too long"},
  };
  for (const Case& c : cases) {
    auto r = Encode(c.tags, c.opts);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

TEST(TagEncoder, InUseUntilReset) {
  TagList list(Pairs{{"a", "1"}});
  TagEncoder enc(NewTagEncoderOptions());
  EXPECT_FALSE(enc.Data().second);
  ASSERT_TRUE(enc.Encode(list.iter));
  // Refused before the buffer is touched, so the first result is still there for Data.
  auto again = enc.Encode(list.iter);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "encoder already in use");
  EXPECT_TRUE(enc.Data().second);
  enc.Reset();
  EXPECT_FALSE(enc.Data().second);
  ASSERT_TRUE(enc.Encode(list.iter));
  // The iterator is rewound on the way out.
  EXPECT_EQ(list.iter.Remaining(), 1);
  enc.Reset();

  // A failed Encode holds nothing.
  TagList bad(Pairs{{"", "1"}});
  // The empty name is found after the header is already in the buffer, but the reference is taken
  // only at the end, so Data has nothing and the encoder is free again.
  ASSERT_FALSE(enc.Encode(bad.iter));
  EXPECT_FALSE(enc.Data().second);
  ASSERT_TRUE(enc.Encode(list.iter));
}

TEST(TagDecoder, MalformedRecords) {
  TagDecoderOptions limits = DynamicDecoderOptions().SetTagSerializationLimits(
      NewTagSerializationLimits().SetMaxTagLiteralLength(10).SetMaxNumberTags(3));
  struct Case {
    const char* name;
    Bytes record;
    Pairs tags;  // yielded before the error
    std::string error;
  };
  // A tag is yielded only when both halves decode: where a value is too long or its length is cut
  // short, the name 'a' was read but tags stays empty.
  const Case cases[] = {
      {"swapped magic", {0x27, 0x75, 0x00, 0x00}, {}, "header magic number does not match expected value"},
      {"one byte", {0x75}, {}, "internal error, invalid byte stream while decoding uint"},
      {"no count", {0x75, 0x27}, {}, "internal error, invalid byte stream while decoding uint"},
      {"count says two, one tag",
       {0x75, 0x27, 0x02, 0x00, 0x01, 0x00, 'a', 0x02, 0x00, 'b', 'c'},
       {{"a", "bc"}},
       "internal error, invalid byte stream while decoding uint"},
      {"name longer than the record",
       {0x75, 0x27, 0x01, 0x00, 0x09, 0x00, 'a'},
       {},
       "internal error, invalid byte stream while decoding ID"},
      {"value longer than the record",
       {0x75, 0x27, 0x01, 0x00, 0x01, 0x00, 'a', 0x05, 0x00, 'b'},
       {},
       "internal error, invalid byte stream while decoding ID"},
      {"value length cut short",
       {0x75, 0x27, 0x01, 0x00, 0x01, 0x00, 'a', 0x05},
       {},
       "internal error, invalid byte stream while decoding uint"},
      {"empty name", {0x75, 0x27, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00}, {}, "tag name cannot be empty"},
      {"literal over the limit",
       [] {
         // Length 0x0b is 11, one over the limit of 10. All 11 bytes are present, so only the
         // limit can refuse it.
         Bytes b = {0x75, 0x27, 0x01, 0x00, 0x0b, 0x00};
         b.insert(b.end(), 11, 'n');
         b.insert(b.end(), {0x00, 0x00});
         return b;
       }(),
       {},
       "tag literal too long [ limit = 10, observed = 11 ]"},
      {"too many tags", {0x75, 0x27, 0x04, 0x00}, {}, "too many tags [ limit = 3, observed = 4 ]"},
      // A huge count over a tiny record costs nothing up front; the first read finds the bytes missing.
      {"huge count", {0x75, 0x27, 0xff, 0xff}, {}, "internal error, invalid byte stream while decoding uint"},
  };
  for (const Case& c : cases) {
    // With the limit of 3 tags, a count of 65535 would be refused by Reset; the default limits let
    // it through to the first Next.
    bool huge = std::string(c.name) == "huge count";
    Decoded d = Decode(c.record, huge ? DynamicDecoderOptions() : limits);
    EXPECT_EQ(d.tags, c.tags) << c.name;
    EXPECT_EQ(d.error, c.error) << c.name;
  }
}

// Every prefix of a valid record decodes to some of its tags and an error, never reading outside the record.
TEST(TagDecoder, EveryTruncationIsRefused) {
  auto record = Encode({{"service", "api"}, {"region", "eu"}, {"k", ""}});
  ASSERT_TRUE(record);
  // The record has 35 bytes: 4 of header, then 14, 12 and 5 for the tags. The longest cut, 34,
  // still lacks the second byte of the last value's length, so the third tag never completes.
  for (size_t n = 0; n < record->size(); ++n) {
    Bytes cut(record->begin(), record->begin() + n);
    Decoded d = Decode(cut);
    EXPECT_NE(d.error, "") << n;
    EXPECT_LT(d.tags.size(), 3u) << n;
  }
}

class CountingFinalizer final : public checked::BytesFinalizer {
 public:
  void FinalizeBytes(checked::Bytes*) override { ++calls; }
  int calls = 0;
};

TEST(TagDecoder, LendsViewsAndBalancesReferences) {
  auto record = Encode({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  ASSERT_TRUE(record);
  CountingFinalizer fin;
  auto b = checked::NewBytes(*record,
                             std::make_shared<const checked::BytesOptions>(checked::BytesOptions().SetFinalizer(&fin)));
  TagDecoderPool pool(DynamicDecoderOptions());
  pool.Init();
  TagDecoder* dec = pool.Get();
  // The test holds no reference of its own, so the decoder's is the only one until Next lends two
  // more.
  dec->Reset(b.get());
  EXPECT_EQ(dec->Len(), 3);
  ASSERT_TRUE(dec->Next());
  EXPECT_EQ(dec->CurrentIndex(), 1);
  EXPECT_EQ(dec->Remaining(), 2);
  EXPECT_EQ(b->NumRef(), 3);  // the decoder's own, plus name and value
  // Offset 6 skips magic, count and name length, two bytes each.
  b->IncRef();
  EXPECT_EQ(dec->Current().Name->Bytes().data(), b->Value().data() + 6);  // in place, no copy
  b->DecRef();

  // One Next is replayed, so the copy starts on the same tag; it then moves on through its own
  // wrappers.
  ident::TagIterator* dup = dec->Duplicate();
  EXPECT_EQ(dup->Current().Name->String(), "a");
  ASSERT_TRUE(dup->Next());
  EXPECT_EQ(dup->Current().Name->String(), "b");
  dup->Close();

  // With the decoder as sole holder, this shows that Rewind does not finalise the record on the
  // way.
  dec->Rewind();
  ASSERT_TRUE(dec->Next());
  EXPECT_EQ(dec->Current().Name->String(), "a");
  EXPECT_EQ(fin.calls, 0);
  dec->Close();
  // The last reference went with the decoder: the record was finalised.
  EXPECT_EQ(b->NumRef(), 0);
  EXPECT_EQ(fin.calls, 1);
}

TEST(TagSerializationPools, EncoderAndDecoderPoolsUnderContention) {
  auto record = Encode({{"shared", "record"}, {"n", "2"}});
  ASSERT_TRUE(record);
  auto shared = checked::NewBytes(*record);
  shared->IncRef();

  TagDecoderOptionsConfig cfg;
  cfg.CheckBytesWrapperPoolSize = 64;
  TagDecoderPool decoders(NewTagDecoderOptions(cfg));
  decoders.Init();
  TagEncoderPool encoders(NewTagEncoderOptions());
  encoders.Init();

  // Threads only count failures; the test asserts once they are joined.
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        TagDecoder* dec = decoders.Get();
        dec->Reset(shared.get());
        int n = 0;
        while (dec->Next()) ++n;
        if (n != 2 || dec->Err()) ++bad;
        dec->Close();

        TagList list(Pairs{{"t", std::to_string(t)}, {"i", std::to_string(i)}});
        TagEncoder* enc = encoders.Get();
        if (!enc->Encode(list.iter)) ++bad;
        // Header 4, then two bytes of length before each literal: for t = 3 and i = 1500 that is 4
        // + 3 + 3 + 3 + 6 = 19.
        if (enc->Data().first->Len() !=
            4 + 2 + 1 + 2 + std::to_string(t).size() + 2 + 1 + 2 + std::to_string(i).size()) {
          ++bad;
        }
        enc->Finalize();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // After 16000 decodes in eight threads, a reference lost or taken twice would show here.
  EXPECT_EQ(shared->NumRef(), 1);
  shared->DecRef();
}

}  // namespace
}  // namespace quorv::serialize
