#pragma once

#include <memory>
#include <string>

#include "core/config/configuration.h"
#include "core/env/env.h"
#include "core/os/interrupt.h"

namespace quorv::server {

// What the entry hands to the server. A value: each builder returns a changed copy, which shares the one
// loaded configuration.
struct RunOptions {
  std::shared_ptr<const config::Configuration> config;
  std::string raw_cfg;     // the configuration file's text, unexpanded
  std::string config_dir;  // relative file names in the configuration are joined to it
  os::InterruptOptions interrupt_opts;
  bool interactive = true;
  env::EnvVarLoaderFn env_loader;
  // Service mode only: the end of the start-up is handed over on it.
  std::shared_ptr<os::SignalChannel> ready_ch;

  RunOptions WithConfig(std::shared_ptr<const config::Configuration> cfg, std::string raw) const {
    RunOptions o = *this;
    o.config = std::move(cfg);
    o.raw_cfg = std::move(raw);
    return o;
  }
  RunOptions WithInterruptOpts(os::InterruptOptions opts) const {
    RunOptions o = *this;
    o.interrupt_opts = std::move(opts);
    return o;
  }
  RunOptions Interactive() const {
    RunOptions o = *this;
    o.interactive = true;
    return o;
  }
  RunOptions NoInteractive() const {
    RunOptions o = *this;
    o.interactive = false;
    return o;
  }
  RunOptions WithEnvVarLoaderFn(env::EnvVarLoaderFn fn) const {
    RunOptions o = *this;
    o.env_loader = std::move(fn);
    return o;
  }
  RunOptions WithReadyCh(std::shared_ptr<os::SignalChannel> ch) const {
    RunOptions o = *this;
    o.ready_ch = std::move(ch);
    return o;
  }
};

}  // namespace quorv::server
