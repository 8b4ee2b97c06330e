/*
 * Checks the tracker's arithmetic at its edges with a limit of 1000: the first test follows a file
 * from its writes through rotation to deletion, the second asks for more to be taken away than is
 * held.
 */
#include "retry/size_tracker.h"

#include <gtest/gtest.h>

#include "base/metrics/testing/fake_scope.h"

namespace quorv::retry {
namespace {

TEST(CommitLogSizeTrackerTest, LimitIsExclusiveAndFilesAccountSeparately) {
  auto scope = std::make_shared<metrics::testing::FakeScope>();
  CommitLogSizeTracker t(1000, scope);
  EXPECT_EQ(t.TrackWrite(600).value(), true);
  EXPECT_EQ(t.TrackWrite(400).value(), false);  // 1,000 is not below 1,000
  EXPECT_EQ(t.TrackWrite(399).value(), true);
  // 600 + 399 in two writes; the refused 400 is in neither number.
  EXPECT_EQ(t.RotateFile(), std::make_pair(int64_t{999}, int64_t{2}));
  EXPECT_EQ(t.RotateFile(), std::make_pair(int64_t{0}, int64_t{0}));
  EXPECT_EQ(t.TrackWrite(1).value(), false);  // the rotated file still counts until it is deleted

  t.UpdateMetrics();
  EXPECT_EQ(scope->GaugeValue("retry_buffer_bytes"), 999);
  EXPECT_EQ(scope->GaugeValue("retry_buffer_length"), 2);

  // Records first, then bytes, the reverse of the pair RotateFile returned. The totals drop to 0
  // and there is room again.
  t.DeleteFile(2, 999);
  EXPECT_EQ(t.TrackWrite(10).value(), true);
  ASSERT_FALSE(t.UntrackWrite(10));
  // Giving back the 10 bytes took the record off the current file as well.
  EXPECT_EQ(t.RotateFile(), std::make_pair(int64_t{0}, int64_t{0}));
  t.UpdateMetrics();
  EXPECT_EQ(scope->GaugeValue("retry_buffer_bytes"), 0);
  EXPECT_EQ(scope->GaugeValue("retry_buffer_length"), 0);
}

TEST(CommitLogSizeTrackerTest, TotalsNeverGoBelowZero) {
  CommitLogSizeTracker t(1000, std::make_shared<metrics::testing::FakeScope>());
  ASSERT_TRUE(t.TrackWrite(100).value());
  EXPECT_EQ(t.UntrackWrite(150).Message(),
            "untrackWrite: new commitlog size < 0: oldSize=100,newSize=-50,writeSize=150");
  // A negative size brings TrackWrite below 0: 100 - 150 = -50.
  EXPECT_EQ(t.TrackWrite(-150).error().Message(),
            "trackwrite: new commitlog size < 0: oldSize=100,newSize=-50,writeSize=-150");
  t.DeleteFile(1, 500);  // more than is held: nothing changes
  EXPECT_EQ(t.CommitLogSize(), 100);
  EXPECT_EQ(t.CommitLogEntryCount(), 1);
}

}  // namespace
}  // namespace quorv::retry
