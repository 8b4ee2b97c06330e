#include "discovery/prometheus/file_discovery.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>

#include "core/instrument/testing/capturing_logger.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus {
namespace {

using instrument::testing::CapturingCore;
using testing::TempDir;

class FileDiscoveryTest : public ::testing::Test {
 protected:
  std::unique_ptr<FileDiscovery> Make(std::vector<std::string> patterns) {
    FileSDConfig cfg;
    for (auto& p : patterns) cfg.files.push_back(dir_.File(p));
    return std::make_unique<FileDiscovery>(cfg, log::Logger(core_));
  }
  // Sources of the groups, with their number of targets.
  static std::map<std::string, size_t> Sources(const std::vector<TargetGroup>& groups) {
    std::map<std::string, size_t> out;
    for (const auto& g : groups) out[g.source] = g.targets.size();
    return out;
  }
  size_t ErrorsLogged(std::string_view message) const {
    size_t n = 0;
    for (const auto& e : core_->Entries()) n += e.message == message;
    return n;
  }
  static bool Readable(int fd, int timeout_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }

  TempDir dir_;
  std::shared_ptr<CapturingCore> core_ = std::make_shared<CapturingCore>();
};

TEST_F(FileDiscoveryTest, ReadsJSONAndYAMLWithFileSourcesAndPathLabel) {
  dir_.Write("a.json", R"([{"targets": ["a:1", "b:1"], "labels": {"__meta_filepath": "mine", "env": "x"}},
                          {"targets": ["c:1"]}])");
  dir_.Write("b.yml", "- targets: [d:1]\n");
  dir_.Write("c.txt", "not matched");
  auto d = Make({"*.json", "*.yml", "a.json"});  // a.json matched twice: read once
  auto groups = d->Refresh();
  const std::string a = dir_.File("a.json"), b = dir_.File("b.yml");
  EXPECT_EQ(Sources(groups), (std::map<std::string, size_t>{{a + ":0", 2}, {a + ":1", 1}, {b + ":0", 1}}));
  for (const auto& g : groups) {
    const std::string file = g.source.substr(0, g.source.rfind(':'));
    EXPECT_EQ(g.labels.Get("__meta_filepath"), file);  // the file's own label does not win
  }
  EXPECT_EQ(groups[0].labels.Get("env"), "x");
  EXPECT_EQ(groups[0].targets[1], labels::Labels::FromStrings("__address__", "b:1"));
}

TEST_F(FileDiscoveryTest, BadFilesKeepTheirGroupsAndVanishedOnesAreEmptied) {
  const std::string a = dir_.File("a.json"), b = dir_.File("b.yaml");
  dir_.Write("a.json", R"([{"targets": ["a:1"]}, {"targets": ["b:1"]}])");
  dir_.Write("b.yaml", "- targets: [c:1]\n");
  auto d = Make({"*.json", "*.yaml"});
  ASSERT_EQ(d->Refresh().size(), 3u);

  // A half-written or broken file: logged, counted, nothing changes.
  dir_.Write("a.json", R"([{"targets": ["a:1"]},)");
  dir_.Write("b.yaml", "- null\n");
  EXPECT_TRUE(d->Refresh().empty());
  EXPECT_EQ(d->ReadErrors(), 2u);
  EXPECT_EQ(ErrorsLogged("Error reading file"), 2u);

  // A shorter file empties the sources it no longer fills; its earlier error does not matter any more.
  dir_.Write("a.json", R"([{"targets": ["z:1"]}])");
  EXPECT_EQ(Sources(d->Refresh()), (std::map<std::string, size_t>{{a + ":0", 1}, {a + ":1", 0}}));

  // An empty YAML file has no groups; a removed file none either.
  dir_.Write("b.yaml", "");
  std::filesystem::remove(a);
  EXPECT_EQ(Sources(d->Refresh()), (std::map<std::string, size_t>{{a + ":0", 0}, {b + ":0", 0}}));
  EXPECT_TRUE(d->Refresh().empty());
  // An empty JSON file is an error and keeps what the file had.
  dir_.Write("a.json", R"([{"targets": ["y:1"]}])");
  ASSERT_EQ(d->Refresh().size(), 1u);
  dir_.Write("a.json", "");
  EXPECT_TRUE(d->Refresh().empty());
  EXPECT_EQ(d->ReadErrors(), 4u);  // one more for b.yaml, still broken at the third refresh
}

TEST_F(FileDiscoveryTest, WatchSeesChangesAndDirectoriesMadeLater) {
  dir_.Write("a.json", R"([{"targets": ["a:1"]}])");
  auto d = Make({"*.json", "later/*.yml"});
  d->OpenWatch();
  ASSERT_GE(d->WatchFd(), 0);
  EXPECT_EQ(ErrorsLogged("Error adding file watch"), 1u);  // later/ does not exist yet
  d->Refresh();
  EXPECT_EQ(ErrorsLogged("Error adding file watch"), 1u);  // logged once, not at every refresh
  EXPECT_FALSE(d->DrainEvents());

  dir_.WriteAtomic("a.json", R"([{"targets": ["a:1", "a:2"]}])");
  ASSERT_TRUE(Readable(d->WatchFd(), 2000));
  EXPECT_TRUE(d->DrainEvents());
  EXPECT_FALSE(d->DrainEvents());  // drained
  auto groups = d->Refresh();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].targets.size(), 2u);

  std::filesystem::create_directory(dir_.path() / "later");
  ASSERT_TRUE(Readable(d->WatchFd(), 2000));  // the new directory shows in the watched one
  d->DrainEvents();
  d->Refresh();  // puts the watch on later/
  dir_.Write("later/x.yml", "- targets: [l:1]\n");
  ASSERT_TRUE(Readable(d->WatchFd(), 2000));
  EXPECT_TRUE(d->DrainEvents());
  EXPECT_EQ(Sources(d->Refresh()),
            (std::map<std::string, size_t>{{dir_.File("a.json") + ":0", 2}, {dir_.File("later/x.yml") + ":0", 1}}));
}

}  // namespace
}  // namespace quorv::discovery::prometheus
