// The launcher log, <state folder>/logs/launcher.log: a copy of what the
// launcher tells the person on standard output and standard error (and, by
// openStateLog, the other logs of the logs folder, jobs.log among them).
// A log file never grows past launcherLogRotateAt bytes: a write that would
// take it past is preceded by setting the file aside as "<name>.1" (over an
// older one) and beginning a new one, so the latest lines are always kept,
// and what the log holds on disk, the file and the one set aside, stays
// within twice that size. Every write is recorded as whole lines in one of
// the two files, never split between them: one that does not end its line
// is ended in the log (the console gets it as written). A single write
// longer than the limit keeps its last whole lines that fit, after a line
// saying how much of it is left out.
//
// launcherLogFile serialises every write and the close under its own lock,
// so each call's bytes land whole; the tees write the console outside that
// lock. Writes to either never fail.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/error.h"
#include "internal/launcher/io.h"
#include "internal/platform/file.h"

namespace vemo::launcher {

inline constexpr int64_t launcherLogRotateAt = 524288;

// The line that stands for the first `left` bytes of a write longer than
// the log's limit.
std::string launcherLogLeftOutNotice(size_t left);

class launcherLogFile : public Writer {
 public:
  // file: opened for appending under the log's path (its Name), size bytes
  // long.
  launcherLogFile(platform::File file, int64_t size) : file_(std::move(file)), size_(size) {}
  // Records p whole (or, longer than the limit, its last lines), setting
  // the file aside first when p would take it past the limit; always
  // reports the whole input as written. A failed write or set-aside stops
  // the recording for the rest of this log's life.
  WriteResult Write(std::string_view p) override;
  // Write's recording with its failure: the write's, the set-aside's
  // rename or the new file's opening.
  core::Error Record(std::string_view p);
  // Closes the file; later writes do nothing. The close error, none when
  // already closed.
  core::Error Close();

 private:
  // Renames the file to "<name>.1" and opens a new empty one in its place.
  // When another process already set the name aside (the name no longer
  // names this file), only the file at the name is opened.
  core::Error setAsideLocked();

  std::mutex mu_;
  std::optional<platform::File> file_;
  int64_t size_ = 0;
  bool stopped_ = false;
};

// The banner line written at every open, for the local time now.
std::string launcherLogBanner();

// Opens the log of one cycle: creates <stateRoot>/logs (0700), opens the
// log for appending (created 0600), so the lines of a run that was killed
// stay, and writes the banner, which sets the file aside as above when it
// would take it past the limit (an older ".1" is replaced, never read).
// Errors of those steps come back unchanged.
core::Result<std::shared_ptr<launcherLogFile>> openLauncherLog(const std::string& stateRoot);
// The same for another log of the logs folder (name: its file name), with
// the same size bound.
core::Result<std::shared_ptr<launcherLogFile>> openStateLog(const std::string& stateRoot, std::string_view name);

// Copies every write to log (result ignored) and then to console. Reports
// the console's count when the console write succeeded, the whole input
// otherwise. Either side may be absent.
class launcherTee : public Writer {
 public:
  launcherTee(Writer* console, std::shared_ptr<Writer> log) : console_(console), log_(std::move(log)) {}
  WriteResult Write(std::string_view p) override;
  // The console side, or null.
  Writer* console() const { return console_; }

 private:
  Writer* console_;
  std::shared_ptr<Writer> log_;
};

// The two writers of a launcher cycle and the function that closes the log
// behind them. out and err stay valid while this record lives.
struct launcherWriters {
  std::shared_ptr<Writer> out;
  std::shared_ptr<Writer> err;
  std::function<void()> close;
};

// Tees of the cycle's log in stateRoot over the given console writers;
// when the log cannot be opened, the console writers themselves and a close
// that does nothing (the failure is reported nowhere).
launcherWriters launcherDiagnosticWriters(const std::string& stateRoot, Writer& stdout, Writer& stderr);

}  // namespace vemo::launcher
