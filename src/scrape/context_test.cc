#include "scrape/context.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorv::scrape {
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

}  // namespace
}  // namespace quorv::scrape
