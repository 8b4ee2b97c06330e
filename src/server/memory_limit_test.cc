/*
 * Runs AvailableMemory against a small fixture tree in the temp directory, so the results do not
 * depend on the machine's own memory or cgroups. SetUp writes the host total, and the tests add
 * the cgroup files they need.
 */
#include "server/memory_limit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quorv::server {
namespace {

namespace fs = std::filesystem;

class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep parallel runs out of each other's tree.
    root_ = fs::temp_directory_path() / fs::path("memlimit-" + std::to_string(::getpid()) + "-" +
                                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(root_ / "proc");
    Write("proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  1 kB\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  fs::path root_;
};

TEST_F(MemoryLimitTest, PrefersACgroupLimitBelowHostMemory) {
  EXPECT_EQ(*AvailableMemory(root_), 16000000ull * 1024);
  Write("sys/fs/cgroup/memory.max", "max\n");
  EXPECT_EQ(*AvailableMemory(root_), 16000000ull * 1024) << "max is no limit";
  Write("sys/fs/cgroup/memory.max", "1073741824\n");
  EXPECT_EQ(*AvailableMemory(root_), 1073741824ull);
}

TEST_F(MemoryLimitTest, CgroupV1HugeValueIsNoLimit) {
  Write("sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  // The v1 number is far above the fixture's 16384000000 bytes, so the host total wins.
  EXPECT_EQ(*AvailableMemory(root_), 16000000ull * 1024);
}

}  // namespace
}  // namespace quorv::server
