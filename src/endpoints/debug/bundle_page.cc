#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <future>

#include "endpoints/debug/bundle.h"
#include "endpoints/debug/debug_server.h"

namespace quorv::endpoints::debug {
namespace {

struct ProfileStep {
  std::string profile_name;
  std::chrono::nanoseconds duration{0};
  bool force_gc = false;
};

std::vector<ProfileStep> RuntimeProfileStepsForDebugBundle(const RuntimeProfiler& profiler) {
  using std::chrono::seconds;
  return {
      {"mutex", {}, false},         {profiler.TaskProfileName(), {}, false},
      {"heap", {}, true},           {"cpu", seconds(20), false},
      {"trace", seconds(5), false}, {"heap", {}, true},
  };
}

// The bundle's temporary files, removed when the answer that streams the archive is done with them.
struct BundleFiles {
  std::vector<std::unique_ptr<TempFile>> files;
  std::unique_ptr<TempFile> archive;
  ~BundleFiles() {
    if (archive) archive->Finalize();
    for (auto& f : files) f->Finalize();
  }
};

}  // namespace

std::string DebugServer::OutputFileName(std::chrono::system_clock::time_point now) const {
  std::string who = opts_.env->PodNameOrHostname();
  if (who.empty()) who = "debug";
  time_t tt = std::chrono::system_clock::to_time_t(now);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return fmt::format("{}-{:02}-{:02}-{:02}--{:02}-{:02}-{:02}.tar.gz", who, tm.tm_mon + 1, tm.tm_mday, tm.tm_year % 100,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void DebugServer::BundleDebugInfo(http::Request& request, http::Response& response) const {
  struct PageFile {
    std::string pattern;
    Page page;
  };
  std::vector<PageFile> pages = {
      {"index-*.json", &DebugServer::ListDebugEndpointsJSON},
      {"targets-*.json", &DebugServer::ListTargetsHandler},
      {"endpoint-slices-*.json", &DebugServer::ListEndpointsSlicesHandler},
      {"services-*.json", &DebugServer::ListServicesHandler},
      {"pods-*.json", &DebugServer::ListPodsHandler},
      {"service-monitors-*.json", &DebugServer::ServiceMonitorHandler},
      {"quorvdiscovery-snapshot-*.json", &DebugServer::QuorvdiscoverySnapshotHandler},
      {"version-*.json", &DebugServer::VersionHandler},
      {"collector-runtime-stats-*.json", &DebugServer::ListCollectorRuntimeStats},
      {"push-handlers-*.json", &DebugServer::PushHandlersDebugHandler},
  };
  if (RawConfigAllowed(request)) {
    pages.push_back({"config-*.yaml", &DebugServer::RawConfig});
    pages.push_back({"config-dump-*.json", &DebugServer::ConfigDump});
  }

  auto bundle = std::make_shared<BundleFiles>();
  absl::Mutex files_mu;
  std::vector<std::future<void>> tasks;
  tasks.reserve(pages.size());
  for (const PageFile& pf : pages) {
    tasks.push_back(std::async(std::launch::async, [this, &pf, &files_mu, &bundle] {
      auto file = std::make_unique<TempFile>(pf.pattern);
      Error err = file->Writer([&](int fd) -> Error {
        http::Request empty;
        empty.method = "GET";
        http::Response page_response;
        page_response.SetStatus(0);  // a page that writes nothing leaves no status
        // The router's panic recovery does not reach these tasks: a page that throws is a failed page.
        try {
          (this->*pf.page)(empty, page_response);
        } catch (const std::exception& e) {
          return errors::Errorf("handler failed for file {}: {}", pf.pattern, e.what());
        }
        int status = page_response.status();
        if (status != 200) {
          return errors::Errorf("handler failed for file {} with non-200 {}", pf.pattern, status);
        }
        return WriteAll(fd, page_response.body());
      });
      if (err) {
        logger_.Error(
            "failed to materialize temporary file, will skip",
            {log::Err(err), log::String("filenamePattern", pf.pattern), log::String("filename", file->path())});
        file->Finalize();
        return;
      }
      absl::MutexLock lock(&files_mu);
      bundle->files.push_back(std::move(file));
    }));
  }
  for (auto& t : tasks) t.wait();

  std::vector<ProfileStep> steps = RuntimeProfileStepsForDebugBundle(*opts_.profiler);
  for (size_t i = 0; i < steps.size(); ++i) {
    const ProfileStep& step = steps[i];
    std::string pattern = fmt::format("pprof_{}_{}-*.out", i, step.profile_name);
    auto file = std::make_unique<TempFile>(pattern);
    Error err = file->Writer([&](int fd) -> Error {
      RuntimeProfiler& profiler = *opts_.profiler;
      if (step.profile_name == "cpu") {
        if (Error e = profiler.StartCPUProfile(fd)) return e;
        opts_.sleep(step.duration);
        profiler.StopCPUProfile();
        return {};
      }
      if (step.profile_name == "trace") {
        if (Error e = profiler.StartTrace(fd)) return e;
        opts_.sleep(step.duration);
        profiler.StopTrace();
        return {};
      }
      auto found = profiler.WriteProfile(step.profile_name, step.force_gc, fd);
      if (!found) return found.error();
      if (!*found) return errors::Errorf("invalid pprof profile {}", step.profile_name);
      return {};
    });
    if (err) {
      logger_.Error("skipping execution of pprof profile due to an error",
                    {log::String("filenamePattern", pattern), log::String("step", step.profile_name), log::Err(err)});
    }
    bundle->files.push_back(std::move(file));
  }

  std::string name = OutputFileName(opts_.now());
  bundle->archive = std::make_unique<TempFile>(name);
  std::vector<const TempFile*> list;
  for (const auto& f : bundle->files) list.push_back(f.get());
  Error err = bundle->archive->Writer([&](int fd) -> Error { return WriteArchive(fd, list, logger_); });
  if (err) {
    logger_.Error("failed to write debug tarball", {log::Err(err)});
    http::PlainTextError(response, err.Message(), 500);
    return;
  }

  response.SetStatus(200);
  response.headers().Set("Content-Disposition", "attachment; filename=" + name);
  response.headers().Set("Content-Type", "application/gzip");
  // The archive goes out from its file piece by piece; the files go when the answer is done with them.
  auto offset = std::make_shared<off_t>(0);
  log::Logger logger = logger_;
  response.SetBodyStream([bundle, offset, logger](std::string& chunk) -> Result<bool> {
    chunk.resize(64 << 10);
    ssize_t n;
    do {
      n = ::pread(bundle->archive->fd(), chunk.data(), chunk.size(), *offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      Error err = errors::Errorf("read {}: {}", bundle->archive->path(), std::strerror(errno));
      logger.Error("failed to send debug tarball", {log::Err(err)});
      chunk.clear();
      return Fail(err);
    }
    chunk.resize(size_t(n));
    *offset += n;
    return n > 0;
  });
}

}  // namespace quorv::endpoints::debug
