/*
 * Fills one Env from the host name and a fixed list of variables, reading both through functions
 * that a caller can supply, as the tests do. Each variable goes through SanitizeString before it
 * is checked for being empty or parsed, so a blank or merely quoted value counts as unset. Bad
 * input does not stop the read: it logs a warning and leaves the default.
 */
#include "core/env/env.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/strconv/parse.h"

namespace quorv::env {

namespace {

// Unicode white space beyond ASCII, UTF-8 encoded: U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000. Values pasted from documents bring these along.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the white space that s starts with (front) or ends with (back), or 0.
size_t LeadingSpace(std::string_view s) {
  if (!s.empty() && IsASCIISpace(s.front())) return 1;
  for (std::string_view w : kWideSpaces) {
    if (s.starts_with(w)) return w.size();
  }
  return 0;
}

size_t TrailingSpace(std::string_view s) {
  if (!s.empty() && IsASCIISpace(s.back())) return 1;
  for (std::string_view w : kWideSpaces) {
    // Each sequence begins with a UTF-8 lead byte, so in valid UTF-8 a match is a whole character
    // and never the tail of a longer one.
    if (s.ends_with(w)) return w.size();
  }
  return 0;
}

// White space removed at both ends, as strings.TrimSpace does.
std::string_view TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return s;
}

// Keeps references only, so the logger and loader must outlive it; GetEnv uses it as a local.
class Reader {
 public:
  Reader(const log::Logger& logger, const EnvVarLoaderFn& loader) : logger_(logger), loader_(loader) {}

  std::string Text(std::string_view name) const { return SanitizeString(loader_(name)); }

  bool Bool(std::string_view name) const {
    const std::string value = Text(name);
    if (value.empty()) return false;
    if (auto b = strconv::ParseBool(value)) return *b;
    logger_.Warn("failed to parse bool from env var", {log::String("name", name), log::String("value", value)});
    return false;
  }

  int64_t Int(std::string_view name) const {
    const std::string value = Text(name);
    if (value.empty()) return 0;
    if (auto i = strconv::ParseInt(value)) return *i;
    logger_.Warn("failed to parse int from env var", {log::String("name", name), log::String("value", value)});
    return 0;
  }

 private:
  const log::Logger& logger_;
  const EnvVarLoaderFn& loader_;
};

}  // namespace

std::string OSEnvVarLoader(std::string_view name) {
  const std::string key(name);
  // getenv needs a terminated string, which a string_view does not promise, hence the copy in key.
  // A variable set to nothing and an unset one both come back empty.
  const char* v = std::getenv(key.c_str());
  return v ? std::string(v) : std::string();
}

Result<std::string> OSHostname() {
  // gethostname need not terminate a name it cuts short; the zeroed extra byte, left out of the
  // size passed, does.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) {
    return Fail(errors::Errorf("gethostname: {}", std::strerror(errno)));
  }
  return std::string(buf);
}

Env GetEnv(const log::Logger& logger, const EnvVarLoaderFn& loader) { return GetEnv(logger, loader, OSHostname); }

Env GetEnv(const log::Logger& logger, const EnvVarLoaderFn& loader, const HostnameFn& hostname) {
  Env env;
  if (auto h = hostname()) {
    env.hostname = std::move(*h);
  } else {
    logger.Warn("failed to load OS hostname");
  }
  const Reader r(logger, loader);
  // Warnings come out in the order of these reads, which the tests check.
  env.api_token = r.Text("API_TOKEN");
  env.enable_extended_writes_retries = r.Bool("ENABLE_EXTENDED_WRITES_RETRIES");
  env.internal_failure_percentage = r.Int("INTERNAL_FAILURE_PERCENTAGE");
  env.kubernetes_cluster_name = r.Text("KUBERNETES_CLUSTER_NAME");
  env.kubernetes_namespace_name = r.Text("KUBERNETES_NAMESPACE");
  env.kubernetes_node_name = r.Text("KUBERNETES_NODE_NAME");
  env.kubernetes_node_ip = r.Text("KUBERNETES_NODE_IP");
  env.kubernetes_pod_name = r.Text("KUBERNETES_POD_NAME");
  env.running_in_quorvant = r.Bool("RUNNING_IN_QUORVANT");
  env.run_service_monitor_comparison = r.Bool("RUN_SERVICE_MONITOR_DIFFING");
  env.memory_limit = r.Text("GOMEMLIMIT");
  return env;
}

std::string SanitizeString(std::string_view s) {
  s = TrimSpace(s);
  if (!s.empty() && s.front() == '"') s.remove_prefix(1);
  // Tested for empty again because a lone quote is used up by the line above, and back() on an
  // empty view is undefined.
  if (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace quorv::env
