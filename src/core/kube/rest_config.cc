#include "core/kube/rest_config.h"

#include <openssl/evp.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/encoding/base64.h"
#include "core/config/yaml_tree.h"
#include "core/env/env.h"
#include "core/kube/in_cluster.h"

namespace quorv::kube {
namespace {

using nlohmann::json;

// A scalar of the document as text (YAML resolves "123" to a number; a kubeconfig means the text).
std::string Text(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_primitive()) return it->dump();
  return {};
}

bool Bool(const json& obj, std::string_view key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// The entry of a named list ("clusters", "users", "contexts") called name: its inner object, or null.
const json* Named(const json& doc, std::string_view list, std::string_view inner, const std::string& name) {
  auto it = doc.find(list);
  if (it == doc.end() || !it->is_array()) return nullptr;
  for (const auto& e : *it) {
    if (e.is_object() && Text(e, "name") == name) {
      auto in = e.find(inner);
      static const json kEmpty = json::object();
      return in != e.end() && in->is_object() ? &*in : &kEmpty;
    }
  }
  return nullptr;
}

std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || dir.empty() || std::filesystem::path(path).is_absolute()) return path;
  return (std::filesystem::path(dir) / path).string();
}

Result<std::string> Data(const json& obj, std::string_view key) {
  std::string text = Text(obj, key);
  if (text.empty()) return std::string();
  auto decoded = encoding::Base64Decode(text, {.skip_space = true});
  if (!decoded) return Fail(errors::Errorf("{}: illegal base64 data", key));
  return *decoded;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(errors::Errorf("open {}: no such file or directory", path));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The documents of the sources, merged: for each named entry the first file that defines the name wins whole; the
// first non-empty current-context wins.
Result<json> LoadMerged(const KubeConfigSources& sources, std::vector<std::string>* dirs) {
  std::vector<std::string> files = sources.files;
  if (files.empty()) {
    auto getenv = sources.getenv ? sources.getenv : [](std::string_view n) { return env::OSEnvVarLoader(n); };
    std::string list = getenv("KUBECONFIG");
    if (!list.empty()) {
      size_t start = 0;
      while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        std::string f = list.substr(start, end - start);
        if (!f.empty() && std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
        start = end + 1;
      }
    } else if (std::string home = getenv("HOME"); !home.empty()) {
      files.push_back(home + "/.kube/config");
    }
  }
  json merged = json::object();
  for (const auto& f : files) {
    std::error_code ec;
    if (!std::filesystem::exists(f, ec)) continue;
    auto text = ReadFile(f);
    if (!text) return Fail(text.error());
    auto node = config::ParseYAMLStrict(*text);
    if (!node) return Fail(errors::WithMessagef(node.error(), "error loading config file \"{}\"", f));
    json doc = config::YAMLToJSON(*node);
    if (doc.is_null()) continue;
    if (!doc.is_object()) return Fail(errors::Errorf("error loading config file \"{}\": not a kubeconfig", f));
    std::string dir = std::filesystem::path(f).parent_path().string();
    for (const char* list : {"clusters", "users", "contexts"}) {
      auto it = doc.find(list);
      if (it == doc.end() || !it->is_array()) continue;
      json& out = merged[list];
      if (!out.is_array()) out = json::array();
      for (auto e : *it) {
        if (!e.is_object()) continue;
        std::string name = Text(e, "name");
        bool seen = false;
        for (const auto& o : out) seen = seen || Text(o, "name") == name;
        if (seen) continue;
        e["__dir"] = dir;  // relative files of an entry resolve against its own file
        out.push_back(std::move(e));
      }
    }
    if (Text(merged, "current-context").empty()) merged["current-context"] = Text(doc, "current-context");
  }
  (void)dirs;
  return merged;
}

Result<RestConfig> FromDocument(const json& doc, const std::string& default_dir) {
  std::string current = Text(doc, "current-context");
  if (current.empty()) return Fail(errors::New("invalid configuration: no configuration has been provided"));
  const json* ctx = Named(doc, "contexts", "context", current);
  if (!ctx)
    return Fail(errors::Errorf("invalid configuration: context was not found for specified context: {}", current));
  std::string cluster_name = Text(*ctx, "cluster");
  std::string user_name = Text(*ctx, "user");
  const json* cluster = Named(doc, "clusters", "cluster", cluster_name);
  if (!cluster) {
    return Fail(
        errors::Errorf("invalid configuration: cluster \"{}\" of context \"{}\" was not found", cluster_name, current));
  }
  static const json kNoUser = json::object();
  const json* user = user_name.empty() ? &kNoUser : Named(doc, "users", "user", user_name);
  if (!user) {
    return Fail(
        errors::Errorf("invalid configuration: user \"{}\" of context \"{}\" was not found", user_name, current));
  }
  auto dir_of = [&](std::string_view list, const std::string& name) {
    auto it = doc.find(list);
    if (it != doc.end() && it->is_array()) {
      for (const auto& e : *it) {
        if (e.is_object() && Text(e, "name") == name) {
          std::string d = Text(e, "__dir");
          return d.empty() ? default_dir : d;
        }
      }
    }
    return default_dir;
  };
  const std::string cluster_dir = dir_of("clusters", cluster_name);
  const std::string user_dir = dir_of("users", user_name);

  RestConfig cfg;
  cfg.host = Text(*cluster, "server");
  if (cfg.host.empty())
    return Fail(errors::Errorf("invalid configuration: no server found for cluster \"{}\"", cluster_name));
  while (cfg.host.ends_with('/')) cfg.host.pop_back();
  cfg.namespace_name = Text(*ctx, "namespace");
  if (cfg.namespace_name.empty()) cfg.namespace_name = "default";

  if (user->contains("exec") && !(*user)["exec"].is_null()) {
    std::string command = Text((*user)["exec"], "command");
    return Fail(errors::Errorf(
        "user \"{}\" uses the exec credential plugin \"{}\", which is not supported: use a token, a token file or a "
        "client certificate",
        user_name, command));
  }
  if (user->contains("auth-provider") && !(*user)["auth-provider"].is_null()) {
    std::string name = Text((*user)["auth-provider"], "name");
    return Fail(errors::Errorf(
        "user \"{}\" uses the auth-provider plugin \"{}\", which is not supported: use a token, a token file or a "
        "client certificate",
        user_name, name));
  }

  // Trust.
  auto ca_data = Data(*cluster, "certificate-authority-data");
  if (!ca_data) return Fail(ca_data.error());
  cfg.tls.ca_data = *ca_data;
  if (cfg.tls.ca_data.empty()) cfg.tls.ca_file = Resolve(cluster_dir, Text(*cluster, "certificate-authority"));
  cfg.tls.insecure_skip_verify = Bool(*cluster, "insecure-skip-tls-verify");
  cfg.tls.server_name = Text(*cluster, "tls-server-name");
  if (cfg.tls.insecure_skip_verify && (!cfg.tls.ca_data.empty() || !cfg.tls.ca_file.empty())) {
    return Fail(errors::New(
        "invalid configuration: specifying a root certificates file with the insecure flag is not allowed"));
  }
  if (!cfg.tls.ca_file.empty()) {
    if (auto r = ReadFile(cfg.tls.ca_file); !r) {
      return Fail(errors::WithMessage(r.error(), "unable to read certificate-authority"));
    }
  }

  // Credentials: at most one kind.
  auto cert_data = Data(*user, "client-certificate-data");
  if (!cert_data) return Fail(cert_data.error());
  auto key_data = Data(*user, "client-key-data");
  if (!key_data) return Fail(key_data.error());
  cfg.tls.cert_data = *cert_data;
  cfg.tls.key_data = config::Secret(*key_data);
  if (cfg.tls.cert_data.empty()) cfg.tls.cert_file = Resolve(user_dir, Text(*user, "client-certificate"));
  if (cfg.tls.key_data.empty()) cfg.tls.key_file = Resolve(user_dir, Text(*user, "client-key"));
  const bool has_cert = !cfg.tls.cert_data.empty() || !cfg.tls.cert_file.empty();
  const bool has_key = !cfg.tls.key_data.empty() || !cfg.tls.key_file.empty();
  if (has_cert != has_key) {
    return Fail(errors::Errorf("invalid configuration: user \"{}\" has a client {} without a client {}", user_name,
                               has_cert ? "certificate" : "key", has_cert ? "key" : "certificate"));
  }
  std::string token = Text(*user, "token");
  std::string token_file = Resolve(user_dir, Text(*user, "tokenFile"));
  cfg.username = Text(*user, "username");
  cfg.password = config::Secret(Text(*user, "password"));
  const int kinds = int(!token.empty() || !token_file.empty()) + int(!cfg.username.empty()) + int(has_cert);
  if (kinds > 1) {
    return Fail(errors::Errorf(
        "invalid configuration: user \"{}\" has more than one authentication method (token, basic auth, client "
        "certificate)",
        user_name));
  }
  if (!token.empty()) {
    cfg.token = TokenSource::Static(config::Secret(token));
  } else if (!token_file.empty()) {
    cfg.token = TokenSource::File(token_file);
    if (auto t = cfg.token->Token(); !t) return Fail(t.error());
  }
  if (std::string as = Text(*user, "as"); !as.empty()) cfg.headers.push_back("Impersonate-User: " + as);
  if (std::string uid = Text(*user, "as-uid"); !uid.empty()) cfg.headers.push_back("Impersonate-Uid: " + uid);
  if (auto it = user->find("as-groups"); it != user->end() && it->is_array()) {
    for (const auto& g : *it) {
      if (g.is_string()) cfg.headers.push_back("Impersonate-Group: " + g.get<std::string>());
    }
  }
  return cfg;
}

}  // namespace

HTTPClientOptions RestConfig::ClientOptions() const {
  HTTPClientOptions o;
  o.tls = tls;
  o.token = token;
  o.username = username;
  o.password = password;
  o.user_agent = user_agent;
  o.headers = headers;
  o.headers.push_back("Accept: " + accept);
  o.request_headers = request_headers;
  o.configure_transport = configure_transport;
  return o;
}

Result<RestConfig> ParseKubeConfig(std::string_view text, const std::string& dir) {
  auto node = config::ParseYAMLStrict(text);
  if (!node) return Fail(node.error());
  json doc = config::YAMLToJSON(*node);
  if (!doc.is_object()) return Fail(errors::New("invalid configuration: no configuration has been provided"));
  return FromDocument(doc, dir);
}

Result<RestConfig> LoadKubeConfig(const KubeConfigSources& sources) {
  auto merged = LoadMerged(sources, nullptr);
  if (!merged) return Fail(merged.error());
  return FromDocument(*merged, "");
}

Result<RestConfig> NewKubeConfig(bool out_of_cluster, std::string_view user_agent,
                                 const KubeConfigSources& kubeconfig) {
  Result<RestConfig> cfg;
  if (out_of_cluster) {
    auto merged = LoadMerged(kubeconfig, nullptr);
    if (!merged) return Fail(errors::WithMessage(merged.error(), "error creating kube client config"));
    bool empty = true;
    for (const char* list : {"clusters", "users", "contexts"}) {
      if (auto it = merged->find(list); it != merged->end() && !it->empty()) empty = false;
    }
    if (empty && Text(*merged, "current-context").empty()) {
      // No kubeconfig at all: the in-cluster settings, when the process runs in a pod.
      InClusterSources in;
      in.getenv = kubeconfig.getenv;
      cfg = InClusterConfig(in);
      if (!cfg) {
        return Fail(errors::WithMessage(
            errors::WithMessage(cfg.error(), "invalid configuration: no configuration has been provided"),
            "error creating kube client config"));
      }
    } else {
      cfg = FromDocument(*merged, "");
      if (!cfg) return Fail(errors::WithMessage(cfg.error(), "error creating kube client config"));
    }
  } else {
    InClusterSources in;
    in.getenv = kubeconfig.getenv;
    cfg = InClusterConfig(in);
    if (!cfg) return Fail(errors::WithMessage(cfg.error(), "could not create kube cluster config"));
  }
  cfg->user_agent = std::string(user_agent);
  cfg->accept = "application/json";
  return cfg;
}

}  // namespace quorv::kube
