#include "core/config/load.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/config/decoder.h"
#include "core/config/yaml_tree.h"

namespace quorv::config {
namespace {

// The message of an unset variable, anywhere in the text: "default is empty for <something> (use "" for empty
// string)".
bool MentionsUnsetVariable(std::string_view msg) {
  constexpr std::string_view kHead = "default is empty for ";
  constexpr std::string_view kTail = " (use \"\" for empty string)";
  for (size_t at = msg.find(kHead); at != std::string_view::npos; at = msg.find(kHead, at + 1)) {
    size_t tail = msg.find(kTail, at + kHead.size() + 1);
    if (tail != std::string_view::npos) return true;
  }
  return false;
}

// Each stage is dropped as soon as the next one is made: a node tree takes many times the bytes of its text, and a
// configuration with thousands of static targets would otherwise hold three trees at once.
Result<void> Load(Configuration& cfg, std::string_view bytes, const EnvLookup& lookup) {
  Result<std::string> written = [&]() -> Result<std::string> {
    auto source = ParseYAMLStrict(bytes);
    if (!source) return Fail(errors::WithMessage(source.error(), "couldn't decode source"));
    auto text = WriteYAML(*source);
    if (!text) return Fail(errors::WithMessage(text.error(), "couldn't decode source"));
    return text;
  }();
  if (!written) return Fail(written.error());
  auto expanded = ExpandEnv(*written, lookup);
  if (!expanded) return Fail(errors::WithMessage(expanded.error(), "couldn't expand environment"));
  *written = std::string();
  Result<std::string> rewritten = [&]() -> Result<std::string> {
    auto merged = ParseYAMLStrict(*expanded);
    if (!merged) return Fail(errors::WithMessage(merged.error(), "couldn't decode merged YAML"));
    if (!merged->IsDefined() || merged->IsNull()) return std::string();
    // Decode from the re-written form, so that line numbers in messages count lines of that document.
    auto text = WriteYAML(*merged);
    if (!text) return Fail(errors::WithMessage(text.error(), "couldn't decode merged YAML"));
    return text;
  }();
  if (!rewritten) return Fail(rewritten.error());
  if (rewritten->empty()) return {};
  *expanded = std::string();
  auto tree = ParseYAMLStrict(*rewritten);
  if (!tree) return Fail(errors::WithMessage(tree.error(), "couldn't decode merged YAML"));
  return DecodeStrict(*tree, cfg);
}

}  // namespace

Result<void> ReadConfiguration(Configuration& cfg, std::string_view bytes, const EnvLookup& lookup) {
  auto loaded = Load(cfg, bytes, lookup);
  if (loaded) return {};
  std::string msg = loaded.error().Message();
  if (MentionsUnsetVariable(msg)) return Fail(errors::New(msg + "\n" + std::string(kUnsetVariableTip)));
  return Fail(errors::Propagate(loaded.error()));
}

Result<void> ReadConfiguration(Configuration& cfg, std::istream& in, const EnvLookup& lookup) {
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail(errors::New("couldn't read configuration source"));
  return ReadConfiguration(cfg, bytes, lookup);
}

Result<std::string> LoadConfigurationFromFile(Configuration& cfg, const std::string& path, const EnvLookup& lookup) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    int e = errno;
    return Fail(errors::Propagate(errors::Errorf("open {}: {}", path, std::strerror(e))));
  }
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) {
    int e = errno;
    return Fail(errors::Propagate(errors::Errorf("read {}: {}", path, std::strerror(e))));
  }
  if (auto ok = ReadConfiguration(cfg, raw, lookup); !ok) return Fail(errors::Propagate(ok.error()));
  return raw;
}

}  // namespace quorv::config
