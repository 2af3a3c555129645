#include "internal/platform/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/core/filepath.h"

namespace vemo::platform {

core::Result<Dir> Dir::Open(const std::string& path) {
  auto f = OpenFile(path, O_RDONLY | O_DIRECTORY, 0);
  if (!f) return std::unexpected(f.error());
  return Dir(std::move(*f));
}

core::Result<std::vector<std::string>> Dir::Names() const {
  // The listing gets its own descriptor: closedir closes what it was given,
  // and the folder must stay open for the removals that follow.
  int fd = ::fcntl(f_.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(core::NewPathError("readdirent", Name(), errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int e = errno;
    ::close(fd);
    return std::unexpected(core::NewPathError("readdirent", Name(), e));
  }
  // A duplicated descriptor shares its offset with the original.
  ::rewinddir(d);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      int err = errno;
      ::closedir(d);
      if (err != 0) return std::unexpected(core::NewPathError("readdirent", Name(), err));
      return names;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
}

core::Error Dir::RemoveRegular(std::string_view name) const {
  const std::string n(name);
  const std::string shown = core::filepath::Join(Name(), n);
  if (n.empty() || n == "." || n == ".." || n.find('/') != std::string::npos) {
    return core::NewPathError("remove", shown, EINVAL);
  }
  struct stat st {};
  if (::fstatat(f_.fd(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return core::NewPathError("remove", shown, errno);
  if (!S_ISREG(st.st_mode)) return core::Errorf("remove {}: {}", shown, ErrNotRegular);
  // Should the name be swapped for a link after the check, unlinkat removes
  // the link itself: nothing outside this folder is ever touched.
  if (::unlinkat(f_.fd(), n.c_str(), 0) != 0) return core::NewPathError("remove", shown, errno);
  return {};
}

}  // namespace vemo::platform
