/*
 * Finds the working directory, makes paths absolute, resolves symbolic links and expands patterns
 * by asking the kernel, and leaves the purely lexical work to core::filepath. Abs builds on Getwd.
 * Glob recurses on the directory part of a pattern first, then matches the last element against
 * the names in each directory found. No state is kept between calls.
 */
#include "internal/platform/filepath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "internal/core/filepath.h"

namespace vemo::platform {

using core::Error;
using core::NewError;
using core::NewPathError;
using core::Result;
using core::filepath::Clean;
using core::filepath::ErrBadPattern;
using core::filepath::IsAbs;
using core::filepath::Join;
using core::filepath::Match;
using core::filepath::Split;

Result<std::string> Getwd() {
  struct stat dot;
  if (::stat(".", &dot) != 0) return std::unexpected(NewPathError("stat", ".", errno));
  if (const char* pwd = std::getenv("PWD"); pwd != nullptr && pwd[0] == '/') {
    struct stat d;
    // Device and inode must both match those of ".", so a path that runs through a symbolic link
    // is kept as $PWD spells it, while a stale value falls through to getcwd.
    if (::stat(pwd, &d) == 0 && d.st_dev == dot.st_dev && d.st_ino == dot.st_ino) return std::string(pwd);
  }
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) {
      buf.resize(std::char_traits<char>::length(buf.c_str()));
      return buf;
    }
    if (errno == ERANGE) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (errno == EINTR) continue;
    return std::unexpected(core::NewSyscallError("getwd", errno));
  }
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  auto wd = Getwd();
  if (!wd) return std::unexpected(wd.error());
  return Join(*wd, path);
}

// Walks path from left to right while dest holds the part already resolved. A link's target is put
// in front of the unread rest and the walk goes on over the new string, so links inside targets
// are resolved by the same loop. With a linking to b/c, "a/d" becomes "b/c/d" and dest is empty
// again.
Result<std::string> EvalSymlinks(std::string_view input) {
  std::string path(input);
  size_t volLen = 0;
  if (!path.empty() && path[0] == '/') volLen = 1;
  std::string vol = path.substr(0, volLen);
  std::string dest = vol;
  int linksWalked = 0;
  for (size_t start = volLen, end = volLen; start < path.size(); start = end) {
    while (start < path.size() && path[start] == '/') ++start;
    end = start;
    while (end < path.size() && path[end] != '/') ++end;
    std::string_view part = std::string_view(path).substr(start, end - start);
    if (part.empty()) break;
    if (part == ".") continue;
    if (part == "..") {
      // Back up one element unless there is none, or it is a ".." kept.
      size_t r = dest.rfind('/');
      bool none = r == std::string::npos || r < volLen;
      // Elements in dest are already resolved, so cutting the last one gives the real parent:
      // "/a/b" becomes "/a". For "/a" the only slash is at 0, below volLen, so dest becomes
      // "/a/.." and the final Clean reduces it to "/".
      if (none || dest.compare(r + 1, std::string::npos, "..") == 0) {
        if (dest.size() > volLen) dest += '/';
        dest += "..";
      } else {
        dest.resize(r);
      }
      continue;
    }
    if (!dest.empty() && dest.back() != '/') dest += '/';
    dest += part;

    struct stat st;
    if (::lstat(dest.c_str(), &st) != 0) return std::unexpected(NewPathError("lstat", dest, errno));
    if (!S_ISLNK(st.st_mode)) {
      // Any text left after the element counts, even a single trailing slash, so "file/" fails for
      // a regular file.
      if (!S_ISDIR(st.st_mode) && end < path.size()) return std::unexpected(core::ErrnoError(ENOTDIR));
      continue;
    }
    // Counts the links followed in the whole walk, which is what ends a link that points back to
    // itself.
    if (++linksWalked > 255) return std::unexpected(NewError("EvalSymlinks: too many links"));

    // st_size is only a hint, since some file systems report 0 for links. readlink cuts a long
    // target without an error, so a result that fills the buffer is read again with twice the
    // room.
    std::string link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 0) + 256, '\0');
    for (;;) {
      ssize_t n = ::readlink(dest.c_str(), link.data(), link.size());
      if (n < 0) return std::unexpected(NewPathError("readlink", dest, errno));
      if (static_cast<size_t>(n) < link.size()) {
        link.resize(static_cast<size_t>(n));
        break;
      }
      link.resize(link.size() * 2);
    }
    path = link + path.substr(end);
    if (!link.empty() && link[0] == '/') {
      dest = "/";
      vol = "/";
      // The loop copies end into start, so 1 resumes just after the leading slash that dest
      // already holds; a relative target resumes at 0.
      end = 1;
      volLen = 1;
    } else {
      // Relative link: it replaces the last element of dest.
      size_t r = dest.rfind('/');
      if (r == std::string::npos || r < volLen) {
        dest = vol;
      } else {
        dest.resize(r);
      }
      end = 0;
    }
  }
  return Clean(dest);
}

namespace {

bool hasMeta(std::string_view path) { return path.find_first_of("*?[\\") != std::string_view::npos; }

// Names in dir (not "." or ".."), sorted; empty when dir cannot be read.
std::vector<std::string> readNamesQuietly(const std::string& dir) {
  std::vector<std::string> names;
  int fd = ::open(dir.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return names;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return names;
  }
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  // readdir gives names in no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

// Appends to matches the entries of dir that fit pattern. A dir that is missing or is no directory
// adds nothing and is no error, because the expanded directory part of a pattern can match plain
// files too.
Error globIn(const std::string& dir, std::string_view pattern, std::vector<std::string>& matches) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Error();
  for (const std::string& n : readNamesQuietly(dir)) {
    auto m = Match(pattern, n);
    if (!m) return m.error();
    if (*m) matches.push_back(Join(dir, n));
  }
  return Error();
}

Result<std::vector<std::string>> globWithLimit(std::string_view pattern, int depth) {
  // Each recursion drops one element; a pattern cannot have more.
  constexpr int pathSeparatorsLimit = 10000;
  if (depth == pathSeparatorsLimit) return std::unexpected(ErrBadPattern);
  // Serves only as a syntax check, so that a malformed pattern is reported even when there are no
  // names to compare it with.
  if (auto m = Match(pattern, ""); !m) return std::unexpected(m.error());
  std::vector<std::string> matches;
  if (!hasMeta(pattern)) {
    struct stat st;
    // lstat rather than stat, so a link whose target is missing still counts as a match.
    if (::lstat(std::string(pattern).c_str(), &st) == 0) matches.emplace_back(pattern);
    return matches;
  }
  auto [dirPart, file] = Split(pattern);
  std::string dir;
  if (dirPart.empty()) {
    dir = ".";
  } else if (dirPart == "/") {
    dir = "/";
  } else {
    dir = std::string(dirPart.substr(0, dirPart.size() - 1));
  }
  if (!hasMeta(dir)) {
    if (Error err = globIn(dir, file, matches)) return std::unexpected(err);
    return matches;
  }
  // The recursion ends only if each step gets a shorter pattern.
  if (dir == pattern) return std::unexpected(ErrBadPattern);
  auto dirs = globWithLimit(dir, depth + 1);
  if (!dirs) return dirs;
  for (const std::string& d : *dirs) {
    if (Error err = globIn(d, file, matches)) return std::unexpected(err);
  }
  return matches;
}

}  // namespace

Result<std::vector<std::string>> Glob(std::string_view pattern) { return globWithLimit(pattern, 0); }

}  // namespace vemo::platform
