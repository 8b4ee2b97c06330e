// The entry of the quorvcollector binary: command line, configuration, logger, then the server host.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "core/config/load.h"
#include "core/env/env.h"
#include "core/flags/command_line.h"
#include "core/instrument/build_info.h"
#include "core/log/build.h"
#include "core/service/windows_server.h"
#include "scrape/runtime.h"
#include "server/server.h"

namespace {

using namespace quorv;

void PrintBuildInfo() { instrument::LogBuildInfoWithLogger(instrument::StandardLinePrinter(stderr)); }

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  flags::CommandLine command_line(argv[0], env::OSEnvVarLoader, std::cerr);
  if (auto code = command_line.Parse(args)) return *code;
  const flags::CollectorFlags& flags = command_line.flags();
  if (flags.version) {
    PrintBuildInfo();
    return 0;
  }
  if (flags.config_file.empty()) {
    command_line.PrintUsage();
    return 1;
  }

  auto cfg = std::make_shared<config::Configuration>();
  auto raw = config::LoadConfigurationFromFile(*cfg, flags.config_file);
  if (!raw) {
    PrintBuildInfo();
    std::fprintf(stderr, "config read error: %s\n", raw.error().Message().c_str());
    return 1;
  }
  auto built = log::BuildLoggerAndReturnConfig(cfg->logging);
  if (!built) {
    PrintBuildInfo();
    std::fprintf(stderr, "unable to create logger: %s", built.error().Message().c_str());
    return 1;
  }
  log::Logger logger = built->logger;
  instrument::LogBuildInfoWithStructuredLogger(logger);
  logger.Info("logger level set", {log::String("loggerLevel", cfg->logging.level)});

  // From here on the configuration is only read.
  server::RunOptions run_opts = server::RunOptions{}
                                    .Interactive()
                                    .WithEnvVarLoaderFn(env::OSEnvVarLoader)
                                    .WithConfig(std::move(cfg), std::move(*raw));
  run_opts.config_dir = std::filesystem::path(flags.config_file).parent_path().string();
  if (flags.winsvc) run_opts = run_opts.NoInteractive();

  service::WindowsServerOptions host_opts;
  host_opts.logger = logger;
  host_opts.interactive = run_opts.interactive;
  if (!run_opts.interactive) {
    host_opts.ready_ch = std::make_shared<os::SignalChannel>(0);
    host_opts.stop_ch = std::make_shared<os::ErrorChannel>(0);
    run_opts = run_opts.WithReadyCh(host_opts.ready_ch).WithInterruptOpts({host_opts.stop_ch, nullptr});
  }
  log::LoggerConfig logger_config = built->config;
  host_opts.new_server = [run_opts = std::move(run_opts),
                          logger_config](const log::Logger& l) -> Result<std::unique_ptr<service::Server>> {
    auto s = server::Server::New(l, logger_config, run_opts);
    if (!s) return Fail(s.error());
    return std::unique_ptr<service::Server>(std::move(*s));
  };
  auto host = service::WindowsServer::New(std::move(host_opts));
  if (!host) logger.Fatal("cannot start Collector", {log::Err(host.error())});
  if (auto r = (*host)->Run(); !r) logger.Fatal("cannot start Collector", {log::Err(r.error())});
  logger.Sync();
  return 0;
}

// glibc gives every thread that contends for the allocator an arena of its own, up to eight per core, and what one
// arena frees between the blocks it still holds stays with it. The scrape workers make most of the allocations, so
// there is an arena for each of them and the other threads share those: with one worker, 5,000 small targets take
// 69 MiB in one arena and 83 MiB in two. An explicit MALLOC_ARENA_MAX in the environment still wins.
void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) {
    mallopt(M_ARENA_MAX, static_cast<int>(scrape::DefaultWorkerThreads()));
  }
}

// Debian's Abseil is built with its debug checks, so every absl::Mutex the process locks would enter a global
// lock-order graph: memory for each mutex of each target, and a graph walk on every Lock(). The tests keep the
// detection; the collector runs without it.
void DisableMutexDeadlockDetection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace

int main(int argc, char** argv) {
  DisableMutexDeadlockDetection();
  LimitMallocArenas();
  return Main(argc, argv);
}
