/*
 * Sends three messages through the callback into a recording logger and checks what arrives.
 */
#include "core/log/cache_log.h"

#include <gtest/gtest.h>

#include "core/env/testing/recording_core.h"

namespace quorv::log {
namespace {

TEST(CacheLogFuncTest, LevelsMessagesAndTheErrorField) {
  auto rec = env::testing::NewRecordingLogger(Level::kDebug);
  // The logger already carries a field, to show that its context reaches the entries next to the
  // error.
  const cache::LogFunc fn = CacheLogFunc(rec.logger.With({String("component", "lookup")}));
  fn(cache::LogLevel::kError, "lookup cache refresh error", errors::New("backend down"));
  fn(cache::LogLevel::kInfo, "got error refreshing cache", errors::New("timeout"));
  fn(cache::LogLevel::kInfo, "no error", Error());

  const auto entries = rec.core->Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].level, Level::kError);
  EXPECT_EQ(entries[0].message, "lookup cache refresh error");
  EXPECT_EQ(entries[0].fields.at("error"), "backend down");
  EXPECT_EQ(entries[0].fields.at("component"), "lookup");
  EXPECT_EQ(entries[1].level, Level::kInfo);
  // An info message keeps its level even when it comes with an error.
  EXPECT_EQ(entries[1].fields.at("error"), "timeout");
  // An empty Error must leave out the field altogether, not write an empty one.
  EXPECT_FALSE(entries[2].Has("error"));
}

}  // namespace
}  // namespace quorv::log
