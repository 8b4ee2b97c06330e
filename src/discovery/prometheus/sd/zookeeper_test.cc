/*
 * Runs the ZooKeeper discoverer against a real server process and checks that its target groups
 * follow changes in the node tree. The fixture starts the server in a temporary directory, Watch
 * attaches a discoverer to it, and Registrar changes nodes through a client session of its own.
 * Groups are looked up by node path, and because changes reach the discoverer asynchronously, each
 * step waits for its result before the next write. Without a JRE and the server's jar the tests
 * are skipped.
 */
#include "discovery/prometheus/sd/zookeeper.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// Has to come before zookeeper.h, which declares the blocking calls used below (zoo_create,
// zoo_set, zoo_delete) only when THREADED is defined.
#define THREADED 1
#include <gtest/gtest.h>
#include <zookeeper/zookeeper.h>

#include <fstream>
#include <thread>

#include "discovery/prometheus/sd/nerve.h"
#include "discovery/prometheus/sd/serverset.h"
#include "discovery/prometheus/sd/testing/source_fakes.h"
#include "discovery/prometheus/testing/temp_dir.h"

namespace quorv::discovery::prometheus::sd {
namespace {

using fakes::Metrics;
using fakes::RunningDiscoverer;

constexpr const char* kJava = "/usr/bin/java";
constexpr const char* kJar = "/usr/share/java/zookeeper.jar";

// Binds with sin_port left at zero, so the kernel picks an unused port, then reads the choice back
// with getsockname. The port comes back in network byte order, hence ntohs.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A completed connect means that something accepts on the port; a refused one gives false.
bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// A standalone ZooKeeper server (Debian's zookeeper) on a loopback port, with its data in dir.
class ZookeeperServer {
 public:
  explicit ZookeeperServer(const std::string& dir) : dir_(dir), port_(FreePort()) {
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Start launches the server. The session bounds are set explicitly because ZooKeeper's default
    // maximum is 20 ticks: 20 x 200 ms = 4 s would cut Registrar's 5 s request. The admin server
    // is off because it would open a port of its own.
    std::ofstream(dir_ + "/zoo.cfg") << "tickTime=200\ndataDir=" << dir_ << "/data\nclientPort=" << port_
                                     << "\nclientPortAddress=127.0.0.1\nadmin.enableServer=false\n"
                                     << "minSessionTimeout=400\nmaxSessionTimeout=20000\n";
    Start();
  }
  ~ZookeeperServer() { Stop(); }

  // Also used after Stop to bring the server back: port and data directory stay the same, so
  // clients find the same address and the same nodes.
  void Start() {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Appending keeps the first run's output when the server is restarted.
      const int log = ::open((dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(log, 1);
      ::dup2(log, 2);
      // execl returns only on failure. _exit then ends the child at once, without running the test
      // process's exit handlers or flushing its copied stdio buffers.
      const std::string cfg = dir_ + "/zoo.cfg";
      ::execl(kJava, kJava, "-Xmx128m", "-cp", kJar, "org.apache.zookeeper.server.ZooKeeperServerMain", cfg.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 300 x 100 ms = 30 s, and stops as soon as the port accepts.
    for (int i = 0; i < 300 && !Listening(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(Listening(port_)) << "ZooKeeper did not start; see " << dir_ << "/server.log";
  }

  // SIGKILL ends the server without an orderly shutdown, and waitpid returns only once the process
  // is gone. The guard lets the destructor follow an explicit Stop; it also matters because kill
  // with -1 would signal every process the user may signal.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::string dir_;
  int port_;
  pid_t pid_ = -1;
};

// Writes to the server as a registering service would.
class Registrar {
 public:
  explicit Registrar(const std::string& address) {
    zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
    // Returns before the session exists, so the loop below polls for up to 100 x 50 ms = 5 s. The
    // empty callback drops the client's log lines.
    zh_ = zookeeper_init2(address.c_str(), nullptr, 5000, nullptr, nullptr, 0, [](const char*) {});
    for (int i = 0; i < 100 && zoo_state(zh_) != ZOO_CONNECTED_STATE; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~Registrar() { zookeeper_close(zh_); }

  // Flag 0 makes a persistent node, which outlives this session. The parent must already exist, so
  // callers create paths from the top down.
  void Create(const std::string& path, const std::string& data) {
    EXPECT_EQ(
        zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0),
        ZOK)
        << path;
  }
  // Version -1 matches whatever version the node has; Delete does the same.
  void Set(const std::string& path, const std::string& data) {
    EXPECT_EQ(zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1), ZOK) << path;
  }
  void Delete(const std::string& path) { EXPECT_EQ(zoo_delete(zh_, path.c_str(), -1), ZOK) << path; }

 private:
  zhandle_t* zh_ = nullptr;
};

std::string Member(const std::string& host, int port) {
  return R"({"serviceEndpoint":{"host":")" + host + R"(","port":)" + std::to_string(port) + R"(},"status":"ALIVE"})";
}

// Gives 0 both for an unknown source and for a group without targets; a test that must tell them
// apart also checks contains.
size_t Targets(const RunningDiscoverer::Groups& g, const std::string& source) {
  auto it = g.find(source);
  return it == g.end() ? 0 : it->second.targets.size();
}

// Empty unless the source has exactly one target.
std::string Address(const RunningDiscoverer::Groups& g, const std::string& source) {
  auto it = g.find(source);
  if (it == g.end() || it->second.targets.size() != 1) return "";
  return std::string(it->second.targets[0].Get("__address__"));
}

class ZookeeperTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so server_ is not used while null.
    if (::access(kJava, X_OK) != 0 || ::access(kJar, R_OK) != 0) {
      GTEST_SKIP() << "Debian's zookeeper and a JRE are not installed (scripts/install-deps.sh installs them)";
    }
    server_ = std::make_unique<ZookeeperServer>(dir_.path().string());
  }

  std::unique_ptr<RunningDiscoverer> Watch(std::vector<std::string> paths, ZookeeperMemberParser parse) {
    ZookeeperOptions zk;
    zk.servers = {server_->Address()};
    zk.paths = std::move(paths);
    zk.session_timeout = std::chrono::seconds(4);
    zk.parse = std::move(parse);
    zk.resync_interval = std::chrono::milliseconds(200);
    auto d = NewZookeeperDiscoverer(std::move(zk), fakes::Options(metrics_));
    EXPECT_TRUE(d) << d.error().Message();
    return std::make_unique<RunningDiscoverer>(std::move(*d));
  }

  prometheus::testing::TempDir dir_;
  Metrics metrics_;
  // Declared after dir_ and so destroyed before it: the process is killed before its directory is
  // removed.
  std::unique_ptr<ZookeeperServer> server_;
};

TEST_F(ZookeeperTreeTest, MembersFollowTheTree) {
  Registrar reg(server_->Address());
  reg.Create("/services", "");
  reg.Create("/services/web", "");
  reg.Create("/services/web/m1", Member("10.0.0.1", 80));
  auto run = Watch({"/services/web"}, &ServersetMember);
  ASSERT_TRUE(run->WaitFor(
      [](const auto& g) { return Address(g, "/services/web/m1") == "10.0.0.1:80" && g.contains("/services/web"); }));
  EXPECT_EQ(Targets(run->Latest(), "/services/web"), 0u);  // the path itself: empty data, no target

  reg.Create("/services/web/m2", Member("10.0.0.2", 81));
  ASSERT_TRUE(run->WaitFor([](const auto& g) { return Address(g, "/services/web/m2") == "10.0.0.2:81"; }));
  // The node path is the source, so new data replaces the old target instead of adding a second
  // one.
  reg.Set("/services/web/m1", Member("10.0.0.9", 90));
  ASSERT_TRUE(run->WaitFor([](const auto& g) { return Address(g, "/services/web/m1") == "10.0.0.9:90"; }));
  reg.Set("/services/web/m1", "not a member");
  ASSERT_TRUE(run->WaitFor([](const auto& g) { return Targets(g, "/services/web/m1") == 0; }));
  // A deletion has to arrive as a group without targets under the same source, since that is what
  // removes the targets downstream. contains rules out a source that was merely never seen.
  reg.Delete("/services/web/m2");
  ASSERT_TRUE(run->WaitFor(
      [](const auto& g) { return g.contains("/services/web/m2") && Targets(g, "/services/web/m2") == 0; }));
  // A deeper node counts too.
  reg.Create("/services/web/shard", "");
  reg.Create("/services/web/shard/m3", Member("10.0.0.3", 83));
  ASSERT_TRUE(run->WaitFor([](const auto& g) { return Address(g, "/services/web/shard/m3") == "10.0.0.3:83"; }));
  // Neither the unreadable data nor the deletion counts as a failure.
  EXPECT_EQ(metrics_.Counter("prometheus_treecache_zookeeper_failures_total"), 0);
}

TEST_F(ZookeeperTreeTest, MissingPathAndServerRestart) {
  auto run = Watch({"/nerve"}, &NerveMember);
  EXPECT_GE(metrics_.Counter("prometheus_treecache_zookeeper_failures_total", {}, 1), 1);  // "path does not exist"
  {
    // The block closes this session before the server is stopped; the persistent nodes stay.
    Registrar reg(server_->Address());
    reg.Create("/nerve", "");
    reg.Create("/nerve/a", R"({"host":"10.1.0.1","port":8080,"name":"a"})");
  }
  ASSERT_TRUE(run->WaitFor([](const auto& g) { return Address(g, "/nerve/a") == "10.1.0.1:8080"; }));

  // The missing path has already raised the counter, so the outage is measured from here.
  const int64_t before = metrics_.Counter("prometheus_treecache_zookeeper_failures_total");
  server_->Stop();
  EXPECT_GT(metrics_.Counter("prometheus_treecache_zookeeper_failures_total", {}, before + 1), before);
  EXPECT_EQ(Address(run->Latest(), "/nerve/a"), "10.1.0.1:8080");  // the last targets stand
  server_->Start();
  Registrar reg(server_->Address());
  // Needs /nerve from before the kill, which the restarted server reads back from its data
  // directory.
  reg.Create("/nerve/b", R"({"host":"10.1.0.2","port":8080,"name":"b"})");
  ASSERT_TRUE(
      run->WaitFor([](const auto& g) { return Address(g, "/nerve/b") == "10.1.0.2:8080"; }, std::chrono::seconds(20)));
  EXPECT_EQ(Address(run->Latest(), "/nerve/a"), "10.1.0.1:8080");
}

}  // namespace
}  // namespace quorv::discovery::prometheus::sd
