/*
 * Puts the process's standard streams behind the launcher's Writer and Reader interfaces, passing
 * each call straight to the platform layer.
 */
#include "internal/launcher/io.h"

#include <string>

#include "internal/platform/stdio.h"

namespace vemo::launcher {

namespace {

class stdWriter : public Writer {
 public:
  explicit stdWriter(platform::StdStream s) : stream_(s) {}
  WriteResult Write(std::string_view p) override {
    // WriteStd reports no count, so a failed write is given as 0 bytes taken.
    if (core::Error err = platform::WriteStd(stream_, p)) return {0, err};
    return {p.size(), {}};
  }

 private:
  platform::StdStream stream_;
};

class stdinReader : public Reader {
 public:
  core::Result<size_t> Read(std::span<char> out) override { return platform::ReadStdin(out); }
};

}  // namespace

Writer& Stdout() {
  // Built once on the first call, even when threads race for it, and shared by all callers.
  static stdWriter w(platform::StdStream::Out);
  return w;
}

Writer& Stderr() {
  static stdWriter w(platform::StdStream::Err);
  return w;
}

Reader& Stdin() {
  static stdinReader r;
  return r;
}

WriteResult Fprintln(Writer& w, std::string_view line) {
  // Joined first so that the text and its line break reach the writer in one call, and no other
  // writer's output can come between two calls.
  std::string s(line);
  s += '\n';
  return w.Write(s);
}

}  // namespace vemo::launcher
