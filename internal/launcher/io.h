// The launcher's writers and readers: a small writer interface in the
// manner of Go's io.Writer (the launcher log, its tees and the standard
// streams all are one), a reader of standard input, and formatting helpers.
// Stdout() and Stderr() are process-wide and safe from any thread; other
// writers state their own contract.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/core/error.h"

namespace vemo::launcher {

// What one Write did: the bytes taken and, when fewer than given, why.
struct WriteResult {
  size_t n = 0;
  core::Error err;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual WriteResult Write(std::string_view p) = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to out.size() bytes; 0 bytes and no error only at the end of input.
  virtual core::Result<size_t> Read(std::span<char> out) = 0;
};

// The process's standard output and standard error (never closed).
Writer& Stdout();
Writer& Stderr();
// The process's standard input.
Reader& Stdin();

// Formats with {fmt} and writes the text as one Write (Go's fmt.Fprintf);
// the write's result is returned for the few callers that look.
template <class... Args>
WriteResult Fprintf(Writer& w, fmt::format_string<Args...> format, Args&&... args) {
  return w.Write(fmt::format(format, std::forward<Args>(args)...));
}
// The text and a line break as one Write (Go's fmt.Fprintln of one string).
WriteResult Fprintln(Writer& w, std::string_view line);

}  // namespace vemo::launcher
