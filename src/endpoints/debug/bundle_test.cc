#include "endpoints/debug/bundle.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include "core/log/testing/log_test_util.h"
#include "endpoints/debug/testing/fakes.h"

namespace quorv::endpoints::debug {
namespace {

using testing::Harness;
namespace fs = std::filesystem;

// Gives every test a temporary directory of its own, so that what is left in it can be counted.
class ScopedTmpDir {
 public:
  ScopedTmpDir() {
    dir_ = fs::temp_directory_path() / ("bundle_test_" + std::to_string(::getpid()) + "_" + std::to_string(next_++));
    fs::create_directories(dir_);
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.c_str(), 1);
  }
  ~ScopedTmpDir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    fs::remove_all(dir_);
  }
  size_t Count() const { return size_t(std::distance(fs::directory_iterator(dir_), fs::directory_iterator())); }

 private:
  static inline int next_ = 0;
  fs::path dir_;
  std::optional<std::string> old_;
};

class FakeProfiler final : public RuntimeProfiler {
 public:
  Error StartCPUProfile(int fd) override {
    if (cpu_busy) return errors::New("cpu profiling already in use");
    return Write(fd, "cpu-profile");
  }
  void StopCPUProfile() override {}
  Error StartTrace(int fd) override { return Write(fd, "trace"); }
  void StopTrace() override {}
  std::string TaskProfileName() const override { return "threads"; }
  Result<bool> WriteProfile(std::string_view name, bool force_gc, int fd) override {
    if (name == "mutex") return false;
    if (Error err = Write(fd, std::string(name) + (force_gc ? "+gc" : ""))) return Fail(err);
    return true;
  }
  bool cpu_busy = false;

 private:
  static Error Write(int fd, std::string_view s) {
    return ::write(fd, s.data(), s.size()) == ssize_t(s.size()) ? Error() : errors::New("write failed");
  }
};

struct Entry {
  std::string name;
  std::string content;
};

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 31), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

std::vector<Entry> Untar(const std::string& tar) {
  std::vector<Entry> out;
  size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    std::string_view h(tar.data() + pos, 512);
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    EXPECT_EQ(h.substr(257, 5), "ustar");
    std::string name(h.substr(0, h.find('\0')));
    size_t size = std::stoul(std::string(h.substr(124, 11)), nullptr, 8);
    out.push_back({name, tar.substr(pos + 512, size)});
    pos += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

std::string Drain(http::Response& r) {
  std::string out;
  if (!r.body_stream()) return r.body();
  std::string chunk;
  while (true) {
    chunk.clear();
    auto more = r.body_stream()(chunk);
    EXPECT_TRUE(more);
    out += chunk;
    if (!more || !*more) break;
  }
  return out;
}

// The entry names with their random numbers replaced by NNN, sorted.
std::vector<std::string> Shapes(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(std::regex_replace(e.name, std::regex("-[0-9]+\\."), "-NNN."));
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kAlways = {"collector-runtime-stats-NNN.json",
                                          "endpoint-slices-NNN.json",
                                          "index-NNN.json",
                                          "pods-NNN.json",
                                          "pprof_0_mutex-NNN.out",
                                          "pprof_1_threads-NNN.out",
                                          "pprof_2_heap-NNN.out",
                                          "pprof_3_cpu-NNN.out",
                                          "pprof_4_trace-NNN.out",
                                          "pprof_5_heap-NNN.out",
                                          "push-handlers-NNN.json",
                                          "quorvdiscovery-snapshot-NNN.json",
                                          "service-monitors-NNN.json",
                                          "services-NNN.json",
                                          "targets-NNN.json",
                                          "version-NNN.json"};

TEST(Bundle, ArchiveHoldsThePagesAndTheProfiles) {
  ScopedTmpDir tmp;
  Harness h;
  h.cfg.debug.expose_debug_pages_on_all_interfaces = true;
  h.env.kubernetes_pod_name = "p1";
  auto profiler = std::make_shared<FakeProfiler>();
  h.profiler = profiler;
  h.Start();

  struct Case {
    std::string local;
    bool enable_raw;
    bool config_files;
  };
  for (const Case& c : {Case{"127.0.0.1", false, true}, Case{"10.0.0.1", false, false}, Case{"10.0.0.1", true, true}}) {
    h.cfg.debug.enable_raw_config = c.enable_raw;
    std::string body;
    {
      http::Response r = h.Get("/debug/bundle", c.local);
      ASSERT_EQ(r.status(), 200) << r.body();
      EXPECT_EQ(r.headers().Get("Content-Type"), "application/gzip");
      EXPECT_TRUE(std::regex_match(
          std::string(r.headers().Get("Content-Disposition")),
          std::regex("attachment; filename=p1-\\d\\d-\\d\\d-\\d\\d--\\d\\d-\\d\\d-\\d\\d\\.tar\\.gz")));
      EXPECT_TRUE(r.headers().Get("Content-Length").empty());
      body = Drain(r);
    }
    EXPECT_EQ(tmp.Count(), 0u) << "temporary files left behind";
    auto entries = Untar(Gunzip(body));
    std::vector<std::string> want = kAlways;
    if (c.config_files) {
      want.push_back("config-NNN.yaml");
      want.push_back("config-dump-NNN.json");
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(Shapes(entries), want) << c.local;
    // Pages first, profiles after them in step order.
    ASSERT_EQ(entries.size(), want.size());
    size_t first_profile = entries.size() - 6;
    for (size_t i = 0; i < 6; ++i)
      EXPECT_TRUE(entries[first_profile + i].name.starts_with(fmt::format("pprof_{}_", i)));
    EXPECT_EQ(entries[first_profile + 0].content, "");  // no mutex profile here
    EXPECT_EQ(entries[first_profile + 2].content, "heap+gc");
    EXPECT_EQ(entries[first_profile + 3].content, "cpu-profile");
    for (const auto& e : entries) {
      if (e.name.starts_with("pods-")) {
        EXPECT_EQ(nlohmann::json::parse(e.content)["pods"], nullptr);
      }
      if (e.name.starts_with("push-handlers-")) {
        EXPECT_EQ(nlohmann::json::parse(e.content)["handlers"], nullptr);
      }
      if (e.name.starts_with("config-") && !e.name.starts_with("config-dump")) {
        EXPECT_EQ(e.content, h.raw_cfg);
      }
    }
  }
  auto mutex = h.log.core->Find("skipping execution of pprof profile due to an error");
  ASSERT_EQ(mutex.size(), 3u);
  EXPECT_EQ(mutex[0].fields["step"], "mutex");
  EXPECT_EQ(mutex[0].fields["filenamePattern"], "pprof_0_mutex-*.out");
  EXPECT_EQ(mutex[0].fields["error"], "invalid pprof profile mutex");
}

TEST(Bundle, ABusyCPUProfilerLeavesAnEmptyEntry) {
  ScopedTmpDir tmp;
  Harness h;
  auto profiler = std::make_shared<FakeProfiler>();
  profiler->cpu_busy = true;
  h.profiler = profiler;
  h.Start();
  http::Response r = h.Get("/debug/bundle");
  ASSERT_EQ(r.status(), 200);
  auto entries = Untar(Gunzip(Drain(r)));
  bool found = false;
  for (const auto& e : entries) {
    if (e.name.starts_with("pprof_3_cpu-")) {
      found = true;
      EXPECT_EQ(e.content, "");
    }
  }
  EXPECT_TRUE(found);
  bool logged = false;
  for (const auto& e : h.log.core->Find("skipping execution of pprof profile due to an error")) {
    if (e.fields.at("step") == "cpu") logged = e.fields.at("error") == "cpu profiling already in use";
  }
  EXPECT_TRUE(logged);
}

TEST(Bundle, AFailedPageIsLeftOutAndNamed) {
  ScopedTmpDir tmp;
  Harness h;
  h.profiler = std::make_shared<FakeProfiler>();
  h.handlers.push_back([]() -> lines::DebugInfo { throw std::runtime_error("handler went away"); });
  h.Start();
  {
    http::Response r = h.Get("/debug/bundle");
    ASSERT_EQ(r.status(), 200);
    auto entries = Untar(Gunzip(Drain(r)));
    EXPECT_EQ(entries.size(), 17u);
    for (const auto& e : entries) EXPECT_FALSE(e.name.starts_with("push-handlers-")) << e.name;
  }
  EXPECT_EQ(tmp.Count(), 0u);
  auto logged = h.log.core->Find("failed to materialize temporary file, will skip");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields["filenamePattern"], "push-handlers-*.json");
  EXPECT_NE(logged[0].fields["error"].find("handler went away"), std::string::npos);
}

TEST(Bundle, PlatformProfilerFailsEveryStepAtOnce) {
  ScopedTmpDir tmp;
  Harness h;
  h.Start();  // the build's own profiler
  http::Response r = h.Get("/debug/bundle");
  ASSERT_EQ(r.status(), 200);
  auto entries = Untar(Gunzip(Drain(r)));
  EXPECT_EQ(entries.size(), 18u);
  EXPECT_EQ(h.log.core->Find("skipping execution of pprof profile due to an error").size(), 6u);
}

TEST(Bundle, OutputFileName) {
  log::testing::ScopedTimeZone tz("EST5");
  auto at = log::testing::At(1741374309'000000000);  // 2025-03-07 14:05:09 in EST5
  Harness h;
  h.env.kubernetes_pod_name = "p1";
  h.Start();
  EXPECT_EQ(h.server->OutputFileName(at), "p1-03-07-25--14-05-09.tar.gz");
  Harness nobody;
  nobody.env.hostname = "";
  nobody.Start();
  EXPECT_EQ(nobody.server->OutputFileName(at), "debug-03-07-25--14-05-09.tar.gz");
}

TEST(TempFile, PatternsAndFinalize) {
  EXPECT_EQ(FillPattern("a-*.json", 42), "a-42.json");
  EXPECT_EQ(FillPattern("a*-*.json", 42), "a*-42.json");
  EXPECT_EQ(FillPattern("p1.tar.gz", 42), "p1.tar.gz42");
  ScopedTmpDir tmp;
  TempFile f("x-*.txt");
  EXPECT_TRUE(f.path().empty());
  ASSERT_FALSE(f.Writer([](int fd) { return ::write(fd, "hi", 2) == 2 ? Error() : errors::New("short"); }));
  EXPECT_TRUE(fs::exists(f.path()));
  EXPECT_EQ(tmp.Count(), 1u);
  f.Finalize();
  EXPECT_EQ(tmp.Count(), 0u);
  // An archive of a file that was never created fails and names it.
  TempFile never("pprof_3_cpu-*.out");
  TempFile out("out-*");
  ASSERT_FALSE(out.MaybeInit());
  auto log = env::testing::NewRecordingLogger();
  Error err = WriteArchive(out.fd(), {&never}, log.logger);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "failed to add temp file \"pprof_3_cpu-*.out\" to tar archive: file was never created");
  EXPECT_EQ(log.core->Find("failed to add temp file to tar archive").size(), 1u);
}

}  // namespace
}  // namespace quorv::endpoints::debug
