/*
 * Confines file operations to one folder by working relative to its descriptor. Methods that take
 * a relative path first check its text with localRelative, then the handle, and then either let
 * openat2 resolve the whole path or use openParent to reach the folder that holds the last element
 * and act on that element with an *at call. Errno is saved before a borrowed or owned parent is
 * dealt with, and failures become errors that name the full path. Open must come first: it sets
 * the descriptor and decides once which kind of resolution all later calls use.
 */
#include "internal/platform/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/core/filepath.h"
#include "internal/platform/stat_record.h"

namespace vemo::platform {

namespace {

// With RESOLVE_BENEATH the kernel answers EXDEV for a path that would leave the folder, which
// fail() turns into ErrEscapesRoot; the two link flags answer ELOOP.
constexpr uint64_t kResolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
// O_NOCTTY matters because the type is checked only after the open: a terminal device found under
// the name must not become the controlling terminal in between.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
// O_PATH is enough for a descriptor that only serves as the starting point of further *at calls,
// and it needs no read permission on the folder.
constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// openat2 through syscall (glibc has no wrapper): a descriptor, or -errno.
int openat2Raw(int dirfd, const std::string& path, int flags, mode_t mode = 0) {
#ifdef SYS_openat2
  // Zeroed in full because the kernel refuses unknown bits that are set.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags);
  // openat2 answers EINVAL for a mode given without a creating flag, so callers that create
  // nothing must leave it 0.
  how.mode = mode;
  how.resolve = kResolve;
  long fd = ::syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how);
  if (fd < 0) return -errno;
  return static_cast<int>(fd);
#else
  (void)dirfd, (void)path, (void)flags, (void)mode;
  // Built without the call number, this looks to Root::Open like a kernel without openat2, so the
  // walk is chosen.
  return -ENOSYS;
#endif
}

// A local relative path: not empty, not absolute, no empty, "." or ".."
// element.
bool localRelative(std::string_view relative) {
  if (relative.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = relative.find('/', start);
    // Each pass takes the text up to the next slash, or the rest. "a//b" gives "a" and then an
    // empty element, and "a/" ends with an empty one, so doubled and trailing slashes are refused
    // as well as a leading one.
    std::string_view element = relative.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

core::Error escapes(std::string_view op, const std::string& path) {
  return core::Errorf("{} {}: {}", op, path, ErrEscapesRoot);
}

core::Error fail(std::string_view op, const std::string& path, int errnum) {
  // EXDEV is how openat2 reports a path that leaves the root, so callers see the same named cause
  // as for a path refused by its text.
  if (errnum == EXDEV) return escapes(op, path);
  return core::NewPathError(std::string(op), path, errnum);
}

// One element below dirfd as a folder, without following a link: the
// descriptor, or -errno (ELOOP for a link, whatever the open said).
int openFolderElement(int dirfd, const std::string& element) {
  int fd = ::openat(dirfd, element.c_str(), kDirFlags);
  if (fd >= 0) return fd;
  // Saved first, since fstatat below may overwrite errno. The second look is needed because
  // O_DIRECTORY together with O_NOFOLLOW can report a link as ENOTDIR, which would hide the
  // reason.
  int err = errno;
  struct stat st {};
  if (::fstatat(dirfd, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return -ELOOP;
  return -err;
}

}  // namespace

// The source is left with -1, so its destructor closes nothing and the descriptor keeps a single
// owner.
Root::Root(Root&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), name_(std::move(other.name_)), openat2_(other.openat2_) {}

Root& Root::operator=(Root&& other) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    name_ = std::move(other.name_);
    openat2_ = other.openat2_;
  }
  return *this;
}

Root::~Root() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<Root> Root::Open(const std::string& path, RootResolve mode) {
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(core::NewPathError("open", path, errno));
  Root root;
  // Handed to root before the probe, so that the error return further down closes it through the
  // destructor.
  root.fd_ = fd;
  root.name_ = path;
  if (mode == RootResolve::Auto) {
    // One probe decides: a kernel without openat2, or a filter that refuses
    // it, answers ENOSYS or EPERM and the walk takes over.
    int probe = openat2Raw(fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (probe >= 0) {
      ::close(probe);
      root.openat2_ = true;
    } else if (probe != -ENOSYS && probe != -EPERM) {
      // Other errors are not taken as a sign that openat2 is absent; Open fails with them instead
      // of quietly choosing the walk.
      return std::unexpected(core::NewPathError("openat2", path, -probe));
    }
  }
  return root;
}

core::Result<FileInfo> Root::Stat() const {
  struct stat st {};
  if (fd_ < 0) return std::unexpected(core::NewPathError("stat", name_, EBADF));
  if (::fstat(fd_, &st) != 0) return std::unexpected(core::NewPathError("stat", name_, errno));
  return fileInfoOf(core::filepath::Base(name_), st);
}

// Splits relative at its last slash and opens what stands before it: for "a/b/c" the leaf is "c"
// and the folder "a/b". The caller must have passed relative through localRelative and checked
// fd_. The leaf is a view into relative, so it is valid only as long as that text, and the caller
// closes the descriptor only when owned is set.
int Root::openParent(std::string_view relative, Parent& out) const {
  size_t slash = relative.rfind('/');
  if (slash == std::string_view::npos) {
    out = {fd_, false, relative};
    return 0;
  }
  out.leaf = relative.substr(slash + 1);
  std::string_view dir = relative.substr(0, slash);
  // The kernel resolves the whole folder part in one call, so no intermediate descriptors are
  // needed.
  if (openat2_) {
    int fd = openat2Raw(fd_, std::string(dir), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -fd;
    out.fd = fd;
    out.owned = true;
    return 0;
  }
  int current = fd_;
  size_t start = 0;
  // For "a/b" (size 3) the first pass opens "a" and sets start to 2, the second opens "b" and sets
  // it to 4, which ends the loop.
  while (start <= dir.size()) {
    size_t next = dir.find('/', start);
    if (next == std::string_view::npos) next = dir.size();
    int fd = openFolderElement(current, std::string(dir.substr(start, next - start)));
    // The previous folder is closed before the result is tested, so a failure leaves no
    // intermediate descriptor open. The error is already held in fd as -errno, so this close
    // cannot disturb it. The root's own descriptor is spared.
    if (current != fd_) ::close(current);
    if (fd < 0) return -fd;
    current = fd;
    start = next + 1;
  }
  // A checked path has at least one element in dir, so the loop has run and current is a
  // descriptor opened here, not fd_.
  out.fd = current;
  out.owned = true;
  return 0;
}

core::Result<FileInfo> Root::Lstat(std::string_view relative) const {
  const std::string path = name_ + "/" + std::string(relative);
  if (!localRelative(relative)) return std::unexpected(escapes("lstat", path));
  if (fd_ < 0) return std::unexpected(core::NewPathError("lstat", path, EBADF));
  Parent parent;
  if (int err = openParent(relative, parent)) return std::unexpected(fail("lstat", path, err));
  struct stat st {};
  int rc = ::fstatat(parent.fd, std::string(parent.leaf).c_str(), &st, AT_SYMLINK_NOFOLLOW);
  // Copied at once because closing the parent may change errno; the other methods that use a
  // Parent do the same.
  int err = errno;
  if (parent.owned) ::close(parent.fd);
  if (rc != 0) return std::unexpected(fail("lstat", path, err));
  return fileInfoOf(std::string(parent.leaf), st);
}

// Opens relative with flags (O_NOFOLLOW | O_NONBLOCK among them; mode for a
// file it creates) without following a link on the way, and keeps it only
// when it is a regular file, switched back to blocking mode. O_NONBLOCK keeps
// a FIFO from blocking the open.
core::Result<RegularFile> Root::openRegularFile(std::string_view relative, const std::string& path, int flags,
                                                mode_t mode) const {
  int fd = -1;
  int err = 0;
  // openat2 takes the full path and confines every element itself. The walk reaches the parent
  // first and leaves the last element to O_NOFOLLOW in flags.
  if (openat2_) {
    fd = openat2Raw(fd_, std::string(relative), flags, mode);
    if (fd < 0) err = -fd;
  } else {
    Parent parent;
    err = openParent(relative, parent);
    if (err == 0) {
      fd = ::openat(parent.fd, std::string(parent.leaf).c_str(), flags, mode);
      if (fd < 0) err = errno;
      if (parent.owned) ::close(parent.fd);
    }
  }
  auto notRegular = [&path] { return std::unexpected(core::Errorf("open {}: {}", path, ErrNotRegular)); };
  if (fd < 0) {
    // A link as the last element (ELOOP), a socket (ENXIO): what is there is
    // not a regular file. A failure on the way keeps its own error.
    auto there = Lstat(relative);
    // When the look-up fails too, or finds a regular file that merely could not be opened (for
    // example EACCES), the error of the open is the one reported.
    if (there && !there->IsRegular()) return notRegular();
    return std::unexpected(fail("open", path, err));
  }
  File file(fd, path);
  // The type is taken from the open descriptor rather than the name, so it describes the very file
  // that is returned even if the name is replaced meanwhile.
  auto info = Fstat(file);
  if (!info) return std::unexpected(info.error());
  if (!info->IsRegular()) return notRegular();
  // F_SETFL replaces the status flags as a whole, so they are read first and only O_NONBLOCK is
  // cleared.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return RegularFile{std::move(file), *info};
}

core::Result<RegularFile> Root::OpenRegular(std::string_view relative) const {
  const std::string path = name_ + "/" + std::string(relative);
  if (!localRelative(relative)) return std::unexpected(escapes("open", path));
  if (fd_ < 0) return std::unexpected(core::NewPathError("open", path, EBADF));
  return openRegularFile(relative, path, kReadFlags, 0);
}

core::Result<Dir> Root::OpenDir(std::string_view relative) const {
  auto f = OpenFolder(relative);
  if (!f) return std::unexpected(f.error());
  return Dir(std::move(*f));
}

core::Result<std::vector<std::string>> Root::ReadDirNames(std::string_view relative) const {
  auto dir = OpenDir(relative);
  if (!dir) return std::unexpected(dir.error());
  auto names = dir->Names();
  if (!names) return std::unexpected(names.error());
  // A folder yields its names in no dependable order; sorting gives callers a stable one.
  std::sort(names->begin(), names->end());
  return names;
}

core::Error Root::Symlink(std::string_view target, std::string_view relative) const {
  const std::string path = name_ + "/" + std::string(relative);
  if (!localRelative(relative)) return escapes("symlink", path);
  if (fd_ < 0) return core::NewPathError("symlink", path, EBADF);
  Parent parent;
  if (int err = openParent(relative, parent)) return fail("symlink", path, err);
  // Only the place of the new link is confined. The target is not checked and may name something
  // outside, which is why the other methods refuse to follow links.
  int rc = ::symlinkat(std::string(target).c_str(), parent.fd, std::string(parent.leaf).c_str());
  int err = errno;
  if (parent.owned) ::close(parent.fd);
  if (rc != 0) return fail("symlink", path, err);
  return {};
}

core::Result<std::string> Root::Readlink(std::string_view relative) const {
  const std::string path = name_ + "/" + std::string(relative);
  if (!localRelative(relative)) return std::unexpected(escapes("readlink", path));
  if (fd_ < 0) return std::unexpected(core::NewPathError("readlink", path, EBADF));
  Parent parent;
  if (int err = openParent(relative, parent)) return std::unexpected(fail("readlink", path, err));
  std::string buf(8192, '\0');
  ssize_t n = ::readlinkat(parent.fd, std::string(parent.leaf).c_str(), buf.data(), buf.size());
  int err = errno;
  if (parent.owned) ::close(parent.fd);
  if (n < 0) return std::unexpected(fail("readlink", path, err));
  // readlinkat cuts a long target without an error and adds no terminating zero. A full buffer may
  // therefore hold a cut text: 8191 bytes are accepted, 8192 are answered with ENAMETOOLONG.
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(fail("readlink", path, ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

core::Error Root::Remove(std::string_view relative) const {
  const std::string path = name_ + "/" + std::string(relative);
  if (!localRelative(relative)) return escapes("remove", path);
  if (fd_ < 0) return core::NewPathError("remove", path, EBADF);
  Parent parent;
  if (int err = openParent(relative, parent)) return fail("remove", path, err);
  const std::string leaf(parent.leaf);
  int rc = ::unlinkat(parent.fd, leaf.c_str(), 0);
  int err = errno;
  // Linux answers EISDIR for unlinking a folder and POSIX allows EPERM, but EPERM can also mean a
  // file that may not be removed. The type is looked up before rmdir is tried.
  if (rc != 0 && (err == EISDIR || err == EPERM)) {
    // Go's os.Remove: a folder is removed by rmdir; the unlink error stands
    // when the name is no folder.
    struct stat st {};
    if (::fstatat(parent.fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      rc = ::unlinkat(parent.fd, leaf.c_str(), AT_REMOVEDIR);
      // From here the rmdir error counts, such as ENOTEMPTY for a folder that still has entries.
      // If the look-up fails, err still holds the unlink error, because fstatat changes only
      // errno.
      err = errno;
    }
  }
  if (parent.owned) ::close(parent.fd);
  if (rc != 0) return fail("remove", path, err);
  return {};
}

core::Result<File> Root::OpenFolder(std::string_view relative) const {
  const std::string path = relative == "." ? name_ : name_ + "/" + std::string(relative);
  if (relative != "." && !localRelative(relative)) return std::unexpected(escapes("open", path));
  if (fd_ < 0) return std::unexpected(core::NewPathError("open", path, EBADF));
  // O_RDONLY instead of O_PATH, since neither listing nor fchmod works on an O_PATH descriptor.
  constexpr int kListFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = -1;
  int err = 0;
  // "." would fail localRelative, so it has its own branch. The folder is opened anew because fd_
  // is an O_PATH descriptor, and a separate one also has its own listing position.
  if (relative == ".") {
    fd = ::openat(fd_, ".", kListFlags);
    if (fd < 0) err = errno;
  } else if (openat2_) {
    fd = openat2Raw(fd_, std::string(relative), kListFlags);
    if (fd < 0) err = -fd;
  } else {
    Parent parent;
    err = openParent(relative, parent);
    if (err == 0) {
      fd = ::openat(parent.fd, std::string(parent.leaf).c_str(), kListFlags);
      if (fd < 0) err = errno;
      if (parent.owned) ::close(parent.fd);
    }
  }
  if (fd < 0) return std::unexpected(fail("open", path, err));
  return File(fd, path);
}

core::Error Root::Mkdir(std::string_view relative, mode_t mode) const {
  const std::string path = name_ + "/" + std::string(relative);
  if (!localRelative(relative)) return escapes("mkdir", path);
  if (fd_ < 0) return core::NewPathError("mkdir", path, EBADF);
  Parent parent;
  if (int err = openParent(relative, parent)) return fail("mkdir", path, err);
  const std::string leaf(parent.leaf);
  int rc = ::mkdirat(parent.fd, leaf.c_str(), mode);
  int err = errno;
  if (rc == 0) {
    // mkdir's mode is reduced by the umask; the folder gets exactly mode.
    rc = ::fchmodat(parent.fd, leaf.c_str(), mode, 0);
    err = errno;
  }
  if (parent.owned) ::close(parent.fd);
  if (rc != 0) return fail("mkdir", path, err);
  return {};
}

core::Result<File> Root::Create(std::string_view relative, mode_t mode) const {
  const std::string path = name_ + "/" + std::string(relative);
  if (!localRelative(relative)) return std::unexpected(escapes("open", path));
  if (fd_ < 0) return std::unexpected(core::NewPathError("open", path, EBADF));
  constexpr int kWriteFlags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // Anything but a regular file is refused before it is truncated or written.
  auto opened = openRegularFile(relative, path, kWriteFlags, mode);
  if (!opened) return std::unexpected(opened.error());
  // Truncation is a step of its own instead of O_TRUNC in the flags, because the open would
  // otherwise empty the file before its type is known.
  if (::ftruncate(opened->file.fd(), 0) != 0) return std::unexpected(core::NewPathError("truncate", path, errno));
  // The mode given to open applies only to a file it creates and is reduced by the umask; this
  // gives an existing file the same permissions as a new one.
  if (auto e = opened->file.Chmod(mode)) return std::unexpected(e);
  // A member of a local object is not moved implicitly on return, so the move is spelled out.
  return std::move(opened->file);
}

core::Result<File> Root::CreateExclusive(std::string_view relative, mode_t mode) const {
  const std::string path = name_ + "/" + std::string(relative);
  if (!localRelative(relative)) return std::unexpected(escapes("open", path));
  if (fd_ < 0) return std::unexpected(core::NewPathError("open", path, EBADF));
  // O_EXCL makes the call fail on an existing name, a link included, so a success means a new
  // regular file. No type check and no O_NONBLOCK are needed, unlike in Create.
  constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  Parent parent;
  if (int err = openParent(relative, parent)) return std::unexpected(fail("open", path, err));
  int fd = ::openat(parent.fd, std::string(parent.leaf).c_str(), kFlags, mode);
  int err = errno;
  if (parent.owned) ::close(parent.fd);
  if (fd < 0) return std::unexpected(fail("open", path, err));
  File file(fd, path);
  // The creation mode is reduced by the umask; the file gets exactly mode.
  if (auto e = file.Chmod(mode)) return std::unexpected(e);
  return file;
}

core::Error Root::Rename(std::string_view from, std::string_view to) const {
  const std::string fromPath = name_ + "/" + std::string(from);
  const std::string toPath = name_ + "/" + std::string(to);
  // The counterpart of fail() for errors that name two paths.
  auto failed = [&](int errnum) {
    if (errnum == EXDEV) return core::Errorf("rename {} {}: {}", fromPath, toPath, ErrEscapesRoot);
    return core::NewLinkError("rename", fromPath, toPath, errnum);
  };
  if (!localRelative(from) || !localRelative(to))
    return core::Errorf("rename {} {}: {}", fromPath, toPath, ErrEscapesRoot);
  if (fd_ < 0) return failed(EBADF);
  Parent a;
  if (int err = openParent(from, a)) return failed(err);
  Parent b;
  if (int err = openParent(to, b)) {
    // The first parent is already open when the second fails. For a name of one element it is the
    // root's own descriptor, which owned keeps from being closed.
    if (a.owned) ::close(a.fd);
    return failed(err);
  }
  int rc = ::renameat(a.fd, std::string(a.leaf).c_str(), b.fd, std::string(b.leaf).c_str());
  int err = errno;
  if (a.owned) ::close(a.fd);
  if (b.owned) ::close(b.fd);
  if (rc != 0) return failed(err);
  return {};
}

core::Error Root::Close() {
  // A default-constructed or moved-from Root also ends here, as its descriptor is -1.
  if (fd_ < 0) return core::Errorf("close {}: file already closed", name_);
  // fd_ is cleared before the result is known. Linux releases the descriptor even when close
  // reports an error, and a second close by the destructor could hit an unrelated file that has
  // since received the same number.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0) return core::NewPathError("close", name_, errno);
  return {};
}

}  // namespace vemo::platform
