/*
 * Checks the path, listing and numbering functions against real files in temporary directories.
 * PutLogFile writes a file whose name and stored index are chosen separately, which lets the tests
 * show which of the two a function follows. Damage is made in two ways, by an empty file and by a
 * flipped bit, and must be told apart from a file that cannot be opened.
 */
#include "retry/commitlog/files.h"

#include <gtest/gtest.h>

#include "retry/commitlog/encoder.h"
#include "retry/commitlog/testing/fixtures.h"

namespace quorv::retry::commitlog {
namespace {

using testing::Chunk;
using testing::Record;
using testing::TempDir;

// The prefix is the one setting changed, so reading uses the default flush size.
Options TestOptions(const std::string& dir) {
  return NewOptions().SetFilesystemOptions(NewFilesystemOptions().SetFilePathPrefix(dir));
}

// A commit-log file of the given name whose log info stores index.
void PutLogFile(const std::string& prefix, const std::string& name, int64_t index) {
  // The directory has to exist before the file is written, and a repeated call for the same prefix
  // does no harm.
  std::filesystem::create_directories(CommitLogsDir(prefix));
  Encoder enc;
  // An Error tests true when it holds a failure, hence ASSERT_FALSE for success. In a helper, a
  // failed ASSERT leaves the helper but not the calling test.
  ASSERT_FALSE(enc.EncodeLogInfo({.Index = index}));
  testing::WriteFile(JoinPath(CommitLogsDir(prefix), name), Chunk(Record(enc.Bytes())));
}

TEST(FilesTest, PathsUseForwardSlashesAndAreCleaned) {
  EXPECT_EQ(CommitLogFilePath("/var/buf/", 0), "/var/buf/commitlogs/commitlog-0-0.db");
  EXPECT_EQ(CommitLogFilePath("/var/buf", 7), "/var/buf/commitlogs/commitlog-0-7.db");
  struct Case {
    const char* in;
    const char* want;
  };
  // The backslash case shows that only "/" separates elements: "a\\b/c" comes back as it was.
  const Case cases[] = {
      {"", "."},       {"a//b", "a/b"},   {"/a/./b/", "/a/b"},  {"a/b/../c", "a/c"},
      {"/../a", "/a"}, {"../a/..", ".."}, {"a\\b/c", "a\\b/c"}, {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(FilesTest, NameComponents) {
  struct Case {
    const char* name;
    int64_t first = 0;
    int64_t second = 0;
    bool ok = true;
  };
  // A name without an extension is accepted, as its last component runs to the end. The failing
  // rows cover too few delimiters, a component that is not a number, an empty one and one too
  // large for 64 bits.
  const Case cases[] = {
      {"commitlog-0-12.db", 0, 12},
      {"/dir/commitlog-3-9.db", 3, 9},
      {"commitlog-0-12", 0, 12},
      {"commitlog.db", 0, 0, false},
      {"commitlog-x-1.db", 0, 0, false},
      {"commitlog-0-.db", 0, 0, false},
      {"commitlog-0-99999999999999999999.db", 0, 0, false},
  };
  for (const auto& c : cases) {
    auto r = TimeAndIndexFromFileName(c.name);
    // This must stop the test on a mismatch, because the lines below read the value or the error
    // that it promises.
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r->first, c.first) << c.name;
      EXPECT_EQ(r->second, c.second) << c.name;
    } else {
      // The message holds the name without its directory. When there is no slash, rfind gives
      // npos, and npos + 1 wraps to 0, which keeps the whole name.
      EXPECT_EQ(r.error().Message(),
                fmt::format("unexpected filename: {}",
                            std::string_view(c.name).substr(std::string_view(c.name).rfind('/') + 1)));
    }
  }
}

TEST(FilesTest, NextFileFollowsTheLargestStoredIndex) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> files;  // name, stored index (-1: an empty file)
    int64_t want;
    size_t corrupt = 0;
  };
  // In the last row, counting the two foreign names would give 8, from the stored 7. In the row
  // before it, going by the name would give 3 instead of 10.
  const std::vector<Case> cases = {
      {"no directory", {}, 0},
      {"0, 1 and 5", {{"commitlog-0-0.db", 0}, {"commitlog-0-1.db", 1}, {"commitlog-0-5.db", 5}}, 6},
      // Unreadable files do not count, but their names are stepped over.
      {"empty file 3",
       {{"commitlog-0-0.db", 0}, {"commitlog-0-1.db", 1}, {"commitlog-0-2.db", 2}, {"commitlog-0-3.db", -1}},
       4,
       1},
      {"stored index beats the name", {{"commitlog-0-2.db", 9}}, 10},
      {"other names are ignored", {{"commitlog-0-0.db", 0}, {"other-0-7.db", 7}, {"commitlog-0-1.db.tmp", 4}}, 1},
  };
  for (const auto& c : cases) {
    TempDir dir;
    for (const auto& [name, index] : c.files) {
      // A file without a first record has no index to read, so it must turn up in Corrupt and not
      // fail the listing.
      if (index < 0) {
        std::filesystem::create_directories(CommitLogsDir(dir.path()));
        testing::WriteFile(JoinPath(CommitLogsDir(dir.path()), name), {});
      } else {
        PutLogFile(dir.path(), name, index);
      }
    }
    auto files = Files(TestOptions(dir.path()));
    ASSERT_TRUE(files) << c.name << ": " << files.error().Message();
    EXPECT_EQ(files->Corrupt.size(), c.corrupt) << c.name;
    auto next = NextFile(TestOptions(dir.path()));
    ASSERT_TRUE(next) << c.name << ": " << next.error().Message();
    EXPECT_EQ(next->Index, c.want) << c.name;
    // The returned path has to carry the same index as the returned number.
    EXPECT_EQ(next->FilePath, CommitLogFilePath(dir.path(), c.want)) << c.name;
  }
}

TEST(FilesTest, FilesAreSortedByStoredIndex) {
  TempDir dir;
  // As text, 10 would come before 9. The third file is named 2 but stores 11, so it must come
  // last.
  PutLogFile(dir.path(), "commitlog-0-10.db", 10);
  PutLogFile(dir.path(), "commitlog-0-9.db", 9);
  PutLogFile(dir.path(), "commitlog-0-2.db", 11);
  auto files = Files(TestOptions(dir.path()));
  ASSERT_TRUE(files);
  ASSERT_EQ(files->Files.size(), 3U);
  EXPECT_EQ(files->Files[0].Index, 9);
  EXPECT_EQ(files->Files[1].Index, 10);
  EXPECT_EQ(files->Files[2].Index, 11);
  // Contains goes by path: the file named 2 is found although its index is 11.
  EXPECT_TRUE(files->Files.Contains(CommitLogFilePath(dir.path(), 2)));
  EXPECT_FALSE(files->Files.Contains(CommitLogFilePath(dir.path(), 3)));
}

TEST(FilesTest, ReadLogInfoTellsBrokenFilesFromBrokenFileSystems) {
  TempDir dir;
  PutLogFile(dir.path(), "commitlog-0-0.db", 3);
  const std::string good = CommitLogFilePath(dir.path(), 0);
  EXPECT_EQ(*ReadLogInfo(good, TestOptions(dir.path())), 3);

  // No file has index 1, so the open fails and the error must carry the file-system mark.
  auto missing = ReadLogInfo(CommitLogFilePath(dir.path(), 1), TestOptions(dir.path()));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsFsError(missing.error()));

  auto bytes = testing::ReadFile(good);
  // One flipped bit leaves the file readable but breaks a checksum. That counts as damage to the
  // file, without the mark.
  bytes[14] ^= 1;
  testing::WriteFile(good, bytes);
  auto damaged = ReadLogInfo(good, TestOptions(dir.path()));
  ASSERT_FALSE(damaged);
  EXPECT_FALSE(IsFsError(damaged.error()));
  EXPECT_NE(damaged.error().Message().find("checksum mismatch"), std::string::npos);
}

TEST(FilesTest, FileExists) {
  TempDir dir;
  // A directory counts as existing. The star reads the answer itself, while the last check of this
  // test has no star and asks whether the call succeeded at all.
  EXPECT_TRUE(*FileExists(dir.path()));
  EXPECT_FALSE(*FileExists(dir.path() + "/none"));
  testing::WriteFile(dir.path() + "/f", {});
  // A path through a regular file is neither there nor absent: the failure is reported.
  EXPECT_FALSE(FileExists(dir.path() + "/f/x"));
}

}  // namespace
}  // namespace quorv::retry::commitlog
