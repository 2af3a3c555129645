/*
 * Finds the file that a command name stands for. A name with a slash is checked as it is; any
 * other is tried in the entries of a colon-separated list, in order, until one holds an executable
 * that is not a folder. Why an entry failed is dropped, so an unsuccessful search reports only
 * ErrNotFound.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/quote.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"

namespace vemo::platform {

namespace {

// Go's findExecutable: exists, not a folder, executable for our effective ids.
core::Error findExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::NewPathError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return core::ErrnoError(EISDIR);
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return core::ErrnoError(errno);
  return {};
}

core::Error execError(const std::string& name, const core::Error& cause) {
  return core::Errorf("exec: {}: {}", core::Quote(name), cause);
}

}  // namespace

core::Result<std::string> LookPathIn(const std::string& name, const std::string& pathList) {
  if (name.find('/') != std::string::npos) {
    if (core::Error err = findExecutable(name)) return std::unexpected(execError(name, err));
    return name;
  }
  size_t start = 0;
  for (;;) {
    // An empty list still makes one round, and "/bin:" makes two, the second with an empty entry.
    size_t colon = pathList.find(':', start);
    std::string_view entry =
        std::string_view(pathList).substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty entry means the current folder, as in the shell.
    std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    std::string candidate = dir.back() == '/' ? dir + name : dir + "/" + name;
    if (!findExecutable(candidate)) {
      // A hit through a relative entry ends the search: with "bin:/usr/bin" and an executable
      // bin/tool, looking up tool fails with ErrDot even if /usr/bin/tool exists.
      if (dir[0] != '/') return std::unexpected(execError(name, ErrDot));
      return candidate;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return std::unexpected(execError(name, ErrNotFound));
}

core::Result<std::string> LookPath(const std::string& name) { return LookPathIn(name, Getenv("PATH")); }

}  // namespace vemo::platform
