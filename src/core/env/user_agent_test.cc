/*
 * Pins the exact user agent text for the four combinations of present and empty parts, and checks
 * that the form without arguments equals the two-argument form given the build variables.
 */
#include "core/env/user_agent.h"

#include <gtest/gtest.h>

#include "core/instrument/build_vars.h"

namespace quorv::env {
namespace {

TEST(UserAgentTest, VersionAndRevisionWithStandIns) {
  EXPECT_EQ(UserAgent("v1.2.3", "abc123"), "quorvcollector/v1.2.3-abc123");
  EXPECT_EQ(UserAgent("", ""), "quorvcollector/UnknownVersion-UnknownRevision");
  EXPECT_EQ(UserAgent("v1.2.3", ""), "quorvcollector/v1.2.3-UnknownRevision");
  EXPECT_EQ(UserAgent("", "abc123"), "quorvcollector/UnknownVersion-abc123");
}

TEST(UserAgentTest, BuildFormUsesTheStampedVariables) {
  EXPECT_EQ(UserAgent(), UserAgent(instrument::Version, instrument::Revision));
}

}  // namespace
}  // namespace quorv::env
