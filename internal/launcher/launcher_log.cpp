#include "internal/launcher/launcher_log.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "internal/core/filepath.h"
#include "internal/core/time.h"
#include "internal/launcher/version.h"

namespace vemo::launcher {

WriteResult launcherLogFile::Write(std::string_view p) {
  std::lock_guard lock(mu_);
  if (!file_ || stopped_ || p.empty()) return {p.size(), {}};
  // The log holds whole lines: a write that leaves its line open is ended
  // here, so whatever comes next (another writer of this cycle, the limit
  // notice, another process's start) begins a line of its own.
  std::string ended;
  std::string_view text = p;
  if (text.back() != '\n') {
    ended.reserve(p.size() + 1);
    ended.append(p).push_back('\n');
    text = ended;
  }
  if (remaining_ < static_cast<int64_t>(text.size())) {
    stopped_ = true;
    (void)file_->Write(launcherLogLimitNotice);
    return {p.size(), {}};
  }
  core::Error err = file_->Write(text);
  remaining_ -= static_cast<int64_t>(text.size());
  if (err) stopped_ = true;
  return {p.size(), {}};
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
  // The size is read from the open file, and a rename needs no read, so even
  // a huge or sparse log costs nothing here. The full log is kept as
  // "<name>.1" (over an older one): the start after a kill must not wipe
  // the lines of the run that was killed.
  if (auto info = platform::Fstat(*f); info && info->Size > launcherLogRotateAt) {
    (void)f->Close();
    if (core::Error err = platform::Rename(path, path + ".1")) return std::unexpected(err);
    f = platform::OpenFile(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (!f) return std::unexpected(f.error());
  }
  auto log = std::make_shared<launcherLogFile>(std::move(*f));
  log->Write(launcherLogBanner());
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
