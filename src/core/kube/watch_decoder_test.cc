/*
 * Drives WatchDecoder with literal streams and checks both the events it hands over and the error
 * it ends with. A helper cuts each stream into pieces of a fixed size, so the same input meets the
 * decoder with its tokens split in different places.
 */
#include "core/kube/watch_decoder.h"

#include <gtest/gtest.h>

namespace quorv::kube {
namespace {

// piece must be above zero, or the loop would not advance. Feeding ends at the first failure, so
// err keeps that failure and the result holds the events completed before it.
std::vector<std::string> FeedInPieces(std::string_view stream, size_t piece, Error* err) {
  WatchDecoder d;
  std::vector<std::string> seen;
  for (size_t i = 0; i < stream.size(); i += piece) {
    *err = d.Feed(stream.substr(i, piece), [&](WatchEvent ev) {
      // An object without a name gives the empty default, which is why the bookmark is expected as
      // "BOOKMARK " with its trailing space.
      seen.push_back(std::string(EventTypeName(ev.type)) + " " + ev.object->value("/metadata/name"_json_pointer, ""));
    });
    if (*err) break;
  }
  return seen;
}

TEST(WatchDecoderTest, EventsSplitAnywhere) {
  // Braces and quotes inside strings, no newline between two events, white space between others.
  const std::string stream = R"({"type":"ADDED","object":{"metadata":{"name":"a","annotations":{"x":"}{\"\\"}}}})"
                             R"({"type":"MODIFIED","object":{"metadata":{"name":"b"},"spec":{"l":[1,{"k":"]"}]}}})"
                             "\n \r\n"
                             R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}}})"
                             "\n"
                             R"({"type":"DELETED","object":{"metadata":{"name":"c"}}})"
                             "\n";
  // Size 1 splits every escape and name; stream.size() delivers all four events in a single Feed.
  for (size_t piece : {size_t(1), size_t(2), size_t(7), stream.size()}) {
    SCOPED_TRACE(piece);
    Error err;
    auto seen = FeedInPieces(stream, piece, &err);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(seen, (std::vector<std::string>{"ADDED a", "MODIFIED b", "BOOKMARK ", "DELETED c"}));
  }
}

// The array case stops at its first byte, 0x5b being '[', because an event has to open with '{'.
TEST(WatchDecoderTest, BadStreamsFail) {
  struct Case {
    std::string stream;
    std::string message;
  } cases[] = {
      {R"({"type":"SYNC","object":{}})", "got invalid watch event type: SYNC"},
      {R"({"type":"ADDED"})", "unable to decode watch event ADDED: no object"},
      {R"({"object":{}})", "unable to decode watch event: no type"},
      {R"([1,2])", "unable to decode watch event: unexpected byte 0x5b between events"},
      {R"({"type":"ADDED","object":{"a":tru}})", "unable to decode watch event: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stream);
    Error err;
    FeedInPieces(c.stream, 3, &err);
    ASSERT_TRUE(err);
    // Only the beginning is compared, since in the last case more text follows the prefix.
    EXPECT_TRUE(err.Message().starts_with(c.message)) << err.Message();
  }
}

TEST(WatchDecoderTest, OversizedEventFailsAndNothingFollows) {
  WatchDecoder d(64);
  int events = 0;
  // The 46 bytes up to the name and the 100 that follow make 146, and the object is not closed:
  // the bound of 64 has to hold for an unfinished event too.
  Error err = d.Feed(R"({"type":"ADDED","object":{"metadata":{"name":")" + std::string(100, 'x'),
                     [&](WatchEvent) { ++events; });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "watch event larger than 64 bytes");
  // This event is small and well formed, yet it is refused, because the earlier failure sticks.
  EXPECT_TRUE(d.Feed(R"({"type":"ADDED","object":{}})", [&](WatchEvent) { ++events; }));
  EXPECT_EQ(events, 0);
}

}  // namespace
}  // namespace quorv::kube
