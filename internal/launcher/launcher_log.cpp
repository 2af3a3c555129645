#include "internal/launcher/launcher_log.h"

#include <fcntl.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/time.h"
#include "internal/launcher/version.h"

namespace vemo::launcher {

std::string launcherLogLeftOutNotice(size_t left) {
  return fmt::format("[{} bytes of this entry left out: it is longer than the log's limit]\n", left);
}

WriteResult launcherLogFile::Write(std::string_view p) {
  (void)Record(p);
  return {p.size(), {}};
}

core::Error launcherLogFile::Record(std::string_view p) {
  std::lock_guard lock(mu_);
  if (!file_ || stopped_ || p.empty()) return {};
  // The log holds whole lines: a write that leaves its line open is ended
  // here, so whatever comes next (another writer of this cycle, another
  // process's start) begins a line of its own.
  std::string ended;
  std::string_view text = p;
  if (text.back() != '\n') {
    ended.reserve(p.size() + 1);
    ended.append(p).push_back('\n');
    text = ended;
  }
  // A write no file could hold keeps its last whole lines that fit beside
  // the notice of what is left out; the notice is sized for the largest
  // count, so the two together never pass the limit.
  std::string shortened;
  if (static_cast<int64_t>(text.size()) > launcherLogRotateAt) {
    const size_t room =
        static_cast<size_t>(launcherLogRotateAt) - launcherLogLeftOutNotice(text.size()).size();
    const size_t cut = text.size() - room;
    const size_t lineEnd = text.find('\n', cut - 1);
    const size_t keep = lineEnd + 1;  // text ends with '\n', so lineEnd is found
    // Counted in the bytes the caller wrote (a line end added here is not).
    shortened = launcherLogLeftOutNotice(std::min(keep, p.size()));
    shortened.append(text.substr(keep));
    text = shortened;
  }
  if (size_ > 0 && size_ + static_cast<int64_t>(text.size()) > launcherLogRotateAt) {
    if (core::Error err = setAsideLocked()) {
      stopped_ = true;
      return err;
    }
  }
  core::Error err = file_->Write(text);
  size_ += static_cast<int64_t>(text.size());
  if (err) stopped_ = true;
  return err;
}

core::Error launcherLogFile::setAsideLocked() {
  const std::string path = file_->Name();
  // The name is renamed only while it still names this file: a second
  // process writing the same log may have set it aside already, and its
  // new file must not take the place of the older lines.
  auto mine = platform::Fstat(*file_);
  auto named = platform::Stat(path);
  (void)file_->Close();
  file_.reset();
  if (mine && named && mine->SameFile(*named)) {
    if (core::Error err = platform::Rename(path, path + ".1")) return err;
  }
  auto f = platform::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!f) return f.error();
  auto info = platform::Fstat(*f);
  size_ = info ? info->Size : 0;
  file_ = std::move(*f);
  return {};
}

core::Error launcherLogFile::Close() {
  std::lock_guard lock(mu_);
  if (!file_) return {};
  platform::File f = std::move(*file_);
  file_.reset();
  return f.Close();
}

std::string launcherLogBanner() {
  return fmt::format("\n--- {}  VE MO {} ({}) launcher start ---\n", core::Now().Local().FormatRFC3339(), version,
                     appCommit());
}

core::Result<std::shared_ptr<launcherLogFile>> openLauncherLog(const std::string& stateRoot) {
  return openStateLog(stateRoot, "launcher.log");
}

core::Result<std::shared_ptr<launcherLogFile>> openStateLog(const std::string& stateRoot, std::string_view name) {
  const std::string dir = core::filepath::Join(stateRoot, "logs");
  if (core::Error err = platform::MkdirAll(dir, 0700)) return std::unexpected(err);
  const std::string path = core::filepath::Join(dir, name);
  auto f = platform::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!f) return std::unexpected(f.error());
  // The size is read from the open file, and setting the file aside needs
  // no read, so even a huge or sparse log costs nothing here. A log past
  // the limit is set aside by the banner's write: the start after a kill
  // must not wipe the lines of the run that was killed.
  auto info = platform::Fstat(*f);
  if (!info) return std::unexpected(info.error());
  auto log = std::make_shared<launcherLogFile>(std::move(*f), info->Size);
  if (core::Error err = log->Record(launcherLogBanner())) return std::unexpected(err);
  return log;
}

WriteResult launcherTee::Write(std::string_view p) {
  if (log_) log_->Write(p);
  if (console_ != nullptr) {
    WriteResult r = console_->Write(p);
    if (!r.err) return r;
  }
  return {p.size(), {}};
}

launcherWriters launcherDiagnosticWriters(const std::string& stateRoot, Writer& stdout, Writer& stderr) {
  // The standard writers are process-wide; these pointers do not own them.
  auto borrowed = [](Writer& w) { return std::shared_ptr<Writer>(&w, [](Writer*) {}); };
  auto log = openLauncherLog(stateRoot);
  if (!log) return {borrowed(stdout), borrowed(stderr), [] {}};
  std::shared_ptr<launcherLogFile> file = *log;
  return {std::make_shared<launcherTee>(&stdout, file), std::make_shared<launcherTee>(&stderr, file),
          [file] { (void)file->Close(); }};
}

}  // namespace vemo::launcher
