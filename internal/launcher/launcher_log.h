// The launcher log, <state folder>/logs/launcher.log: a copy of what the
// launcher tells the person on standard output and standard error. At open,
// a log grown past launcherLogRotateAt bytes becomes "launcher.log.1" (over
// an older one) and a new one begins, and a
// cycle may add at most launcherLogSessionLimit bytes (its banner included);
// then one notice is written and the rest of that cycle reaches the console
// only. A write that does not fit is not recorded at all, never in part.
// Every write is recorded as whole lines: one that does not end its line
// is ended in the log (the console gets it as written).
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
inline constexpr int64_t launcherLogSessionLimit = 131072;
inline constexpr std::string_view launcherLogLimitNotice =
    "[launcher log limit reached; further lines are not recorded]\n";

class launcherLogFile : public Writer {
 public:
  explicit launcherLogFile(platform::File file) : file_(std::move(file)) {}
  // Records p whole or (once the budget cannot take it) not at all; always
  // reports the whole input as written.
  WriteResult Write(std::string_view p) override;
  // Closes the file; later writes do nothing. The close error, none when
  // already closed.
  core::Error Close();

 private:
  std::mutex mu_;
  std::optional<platform::File> file_;
  int64_t remaining_ = launcherLogSessionLimit;
  bool stopped_ = false;
};

// The banner line written at every open, for the local time now.
std::string launcherLogBanner();

// Opens the log of one cycle: creates <stateRoot>/logs (0700), renames a
// file larger than launcherLogRotateAt to its name with ".1" (replacing an
// older one; never read), opens it for appending (created 0600) and writes
// the banner. Errors of those steps come back unchanged.
core::Result<std::shared_ptr<launcherLogFile>> openLauncherLog(const std::string& stateRoot);
// The same for another log of the logs folder (name: its file name), with
// the same size and session bounds.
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
