#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace quorv::discovery::prometheus::testing {

// A directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "prometheus-sd-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string File(std::string_view name) const { return (path_ / name).string(); }

  // Writes through a temporary name and a rename, as deployment tools do, so readers never see half a file.
  void WriteAtomic(std::string_view name, std::string_view content) const {
    const auto tmp = path_ / (std::string(name) + ".tmp");
    std::filesystem::create_directories(tmp.parent_path());
    std::ofstream(tmp, std::ios::binary) << content;
    std::filesystem::rename(tmp, path_ / name);
  }
  void Write(std::string_view name, std::string_view content) const {
    std::filesystem::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name, std::ios::binary | std::ios::trunc) << content;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace quorv::discovery::prometheus::testing
