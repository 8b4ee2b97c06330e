/*
 * Turns payloads recorded by the fakes back into write requests, so that tests compare messages
 * and not compressed bytes.
 */
#include "delivery/testing/fakes.h"

#include <gtest/gtest.h>
#include <snappy.h>

namespace quorv::delivery::testing {

std::vector<quorvprometheus::WriteRequest> DecodeSnappyRequests(const std::vector<Sent>& sent) {
  std::vector<quorvprometheus::WriteRequest> out;
  for (const auto& s : sent) {
    std::string plain;
    EXPECT_TRUE(snappy::Uncompress(s.data.data(), s.data.size(), &plain));
    // Added before parsing, so results keep the positions of their payloads.
    out.emplace_back();
    EXPECT_TRUE(out.back().ParseFromString(plain));
  }
  return out;
}

}  // namespace quorv::delivery::testing
