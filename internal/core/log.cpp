/*
 * Turns each message into one stamped line and hands it to the installed sink, or to standard
 * error when there is none. One mutex covers both writing and replacing the sink, so SetLogOutput
 * waits for a line in progress. The sink runs with that mutex held and must not call SetLogOutput
 * either.
 */
#include "internal/core/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/core/time.h"

namespace vemo::core {

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

LogSink& logSink() {
  static LogSink sink;
  return sink;
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    // write may take only part of the line; the loop sends the rest.
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report the failure
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLogLine(std::string_view stamp, std::string_view message) {
  std::string line;
  line.reserve(stamp.size() + message.size() + 1);
  line.append(stamp);
  line.append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

void Log(std::string_view message) {
  std::lock_guard lock(logMutex());
  // Stamped under the lock, so lines come out in the order their times were read.
  const std::string line = FormatLogLine(Now().Format("2006/01/02 15:04:05 "), message);
  if (const LogSink& sink = logSink()) {
    sink(line);
  } else {
    writeStderr(line);
  }
}

LogSink SetLogOutput(LogSink sink) {
  std::lock_guard lock(logMutex());
  LogSink previous = std::move(logSink());
  logSink() = std::move(sink);
  return previous;
}

}  // namespace vemo::core
