// Manifest loading on arbitrary file contents: no crash; a manifest that
// loads healthy is written back by a change that removes nothing, and the
// file then loads healthy again with the same records.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "internal/indexer/manifest.h"
#include "internal/platform/file.h"

namespace {

void clear(const std::string& dir);

// One folder for the whole run, removed at exit. Never destroyed itself, so
// the exit handler can still read it.
const std::string& dataDir() {
  static const std::string* dir = [] {
    auto* tmpl = new std::string(vemo::platform::TempDir() + "/vemo-fuzz-manifest-XXXXXX");
    if (::mkdtemp(tmpl->data()) == nullptr) __builtin_trap();
    std::atexit([] {
      clear(dataDir());
      ::rmdir(dataDir().c_str());
    });
    return tmpl;
  }();
  return *dir;
}

// Everything the load left (quarantine copies, the file) goes.
void clear(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    ::unlink((dir + "/" + std::string(n)).c_str());
  }
  ::closedir(d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vemo::indexer;
  const std::string& dir = dataDir();
  clear(dir);
  {
    auto f = vemo::platform::OpenFile(dir + "/manifest.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f || f->Write(std::string_view(reinterpret_cast<const char*>(data), size))) __builtin_trap();
  }
  auto m = LoadManifest(dir);
  auto before = m->List();
  if (m->PersistenceError().ok()) {
    if (m->RemoveMany({})) __builtin_trap();
    auto again = LoadManifest(dir);
    if (!again->PersistenceError().ok()) __builtin_trap();
    auto after = again->List();
    if (after.size() != before.size()) __builtin_trap();
    for (size_t i = 0; i < after.size(); ++i) {
      if (!docRecordsEqual(after[i], before[i])) __builtin_trap();
    }
  }
  clear(dir);
  return 0;
}
