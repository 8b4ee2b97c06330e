#pragma once

#include <string>

namespace quorv::config {

// `debug`: the debug pages.
struct DebugConfiguration {
  bool enable_raw_config = false;                     // raw configuration pages open beyond loopback
  bool expose_debug_pages_on_all_interfaces = false;  // debug pages open beyond loopback
  std::string listen_address;                         // a listener of their own when set
  bool disabled = false;
};

template <class V>
void Describe(V& v, DebugConfiguration& c) {
  v("enableRawConfig", c.enable_raw_config);
  v("exposeDebugPagesOnAllInterfaces", c.expose_debug_pages_on_all_interfaces);
  v("listenAddress", c.listen_address);
  v("disabled", c.disabled);
}

}  // namespace quorv::config
