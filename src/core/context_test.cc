#include "core/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::core {
namespace {

TEST(ContextTest, CancelRunsWhatIsStillRegisteredInOrderOnce) {
  Context ctx;
  std::string ran;
  std::vector<uint64_t> ids;
  for (char c = 'a'; c <= 'j'; ++c) ids.push_back(ctx.Register([&ran, c] { ran += c; }));
  // Enough removals to compact the list, with ids looked up before and after it.
  for (size_t i : {1, 3, 4, 5, 6, 8}) ctx.Unregister(ids[i]);
  ctx.Unregister(ids[3]);  // twice: nothing happens
  ids.push_back(ctx.Register([&ran] { ran += 'k'; }));
  ctx.Unregister(ids[9]);
  ctx.Unregister(12345);  // never handed out
  EXPECT_FALSE(ctx.Done());
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ran, "achk");

  // Registering on a done context runs the callback at once; its id removes nothing.
  uint64_t late = ctx.Register([&ran] { ran += '!'; });
  EXPECT_EQ(ran, "achk!");
  ctx.Unregister(late);
}

TEST(ContextTest, ChildrenFollowTheirParentAndLeaveItWhenGone) {
  Context parent;
  int cancelled = 0;
  std::vector<Context> children;
  for (int i = 0; i < 1000; ++i) {
    children.push_back(parent.Child());
    children.back().Register([&cancelled] { ++cancelled; });
  }
  // Dropping children unregisters them from the parent; the rest still hear of its cancellation.
  children.erase(children.begin(), children.begin() + 600);
  Context own = children.back();
  own.Cancel();
  EXPECT_EQ(cancelled, 1);
  parent.Cancel();
  EXPECT_EQ(cancelled, 400);
  for (const auto& c : children) EXPECT_TRUE(c.Done());
}

TEST(ContextTest, DeadlinesAndCancellationTravelTogether) {
  using namespace std::chrono_literals;
  Context root;
  EXPECT_FALSE(root.Err());
  EXPECT_FALSE(root.Remaining().has_value());
  // A passed deadline, inherited by a child; the copy with the deadline still shares the root's signal.
  Context expired = root.WithTimeout(-1s);
  EXPECT_EQ(expired.Err(), ErrDeadlineExceeded());
  EXPECT_EQ(expired.Remaining(), std::chrono::nanoseconds(0));
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Child().Err(), ErrDeadlineExceeded());
  // The earlier deadline wins.
  Context later = root.WithTimeout(1h);
  EXPECT_LE(*later.WithTimeout(2h).Deadline(), *later.Deadline());
  EXPECT_FALSE(later.Done());
  Context child = later.WithCancel();
  root.Cancel();
  // Cancelled beats the deadline, in copies and children alike.
  EXPECT_EQ(expired.Err(), ErrCanceled());
  EXPECT_EQ(later.Err(), ErrCanceled());
  EXPECT_EQ(child.Err(), ErrCanceled());
  EXPECT_EQ(ErrCanceled().Message(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded().Message(), "context deadline exceeded");
}

}  // namespace
}  // namespace quorv::core

namespace quorv::core {
namespace {

TEST(ContextTest, OutgoingMetadataAddsUpAndTravelsToChildren) {
  Context root;
  EXPECT_FALSE(root.HasOutgoingMetadata());
  auto a = std::make_shared<const Context::OutgoingMetadata>(Context::OutgoingMetadata{{"k", "1"}});
  auto b = std::make_shared<const Context::OutgoingMetadata>(Context::OutgoingMetadata{{"k", "2"}, {"x", "y"}});
  Context ca = root.WithOutgoingMetadata(a);
  Context cb = ca.WithTimeout(std::chrono::seconds(5)).WithOutgoingMetadata(b);
  EXPECT_FALSE(root.HasOutgoingMetadata());
  EXPECT_EQ(ca.GetOutgoingMetadata(), *a);
  EXPECT_EQ(cb.GetOutgoingMetadata(), (Context::OutgoingMetadata{{"k", "1"}, {"k", "2"}, {"x", "y"}}));
  EXPECT_EQ(cb.Child().GetOutgoingMetadata(), cb.GetOutgoingMetadata());
  // An empty piece adds nothing; the signal stays shared.
  Context same = ca.WithOutgoingMetadata(std::make_shared<const Context::OutgoingMetadata>());
  EXPECT_EQ(same.GetOutgoingMetadata(), *a);
  root.Cancel();
  EXPECT_TRUE(cb.Cancelled());
}

}  // namespace
}  // namespace quorv::core
