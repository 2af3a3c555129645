// The process's standard logger, in the manner of Go's log package with its
// default flags: each line is "YYYY/MM/DD HH:MM:SS " in local time, the
// message, and a "\n" only when the message does not end with one.
//
// Safe from any number of threads: every line reaches the output whole, in
// one write, and lines never interleave.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vemo::core {

// Receives each complete line, newline included. Called with the logger's
// lock held, so it must not log itself.
using LogSink = std::function<void(std::string_view line)>;

// Writes one line (Go's log.Print of a single string).
void Log(std::string_view message);

// Formats with {fmt} and writes one line (Go's log.Printf).
template <class... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  Log(fmt::format(format, std::forward<Args>(args)...));
}

// Sends lines to sink instead of standard error; an empty sink restores
// standard error. Returns the previous sink (empty for standard error).
LogSink SetLogOutput(LogSink sink);

// The line Log(message) would write at the given local time stamp, without
// writing it.
std::string FormatLogLine(std::string_view stamp, std::string_view message);

}  // namespace vemo::core
