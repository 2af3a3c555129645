// A private temporary folder ("vemo-test-XXXXXX" in $TMPDIR, or /tmp) for
// one test, fixture, stand-in or benchmark, removed with everything in it
// when its owner ends. Not thread-safe; one owner per folder.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/platform/file.h"

namespace vemo::testing {

class TempDir {
 public:
  // Makes the folder; when that fails, path() is empty and Err() says why.
  TempDir() {
    std::string tmpl = platform::TempDir() + "/vemo-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      err_ = core::NewPathError("mkdtemp", tmpl, errno);
      return;
    }
    path_ = std::move(tmpl);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  const std::string& path() const { return path_; }
  const core::Error& Err() const { return err_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  // Writes bytes to name (created or replaced) and returns its full path.
  std::string Write(std::string_view name, std::string_view bytes, mode_t mode = 0644) const {
    std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ::chmod(p.c_str(), mode);
    return p;
  }

 private:
  std::string path_;
  core::Error err_;
};

}  // namespace vemo::testing
