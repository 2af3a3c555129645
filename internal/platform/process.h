// Child processes run without a shell, with captured output and a deadline.
//
// A child is started in its own process group (or session); when its context ends (or
// Kill is called) the whole group gets SIGKILL, so a grandchild holding the
// output pipes cannot keep Wait blocked. Output is captured up to a limit per
// stream; the excess is read, dropped and counted. A Process is used from one
// thread at a time; its context may be cancelled from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::platform {

struct Command {
  // The program to run. Used as given (no $PATH search): pass LookPath's
  // result for a bare name.
  std::string Path;
  // The argument vector, argv[0] included; empty means {Path}.
  std::vector<std::string> Args;
  // "KEY=value" entries; nullopt inherits ours, an empty list gives an empty
  // environment. With duplicate keys the last one wins (MergeEnv's rule).
  std::optional<std::vector<std::string>> Env;
  // Working folder; empty keeps ours.
  std::string Dir;
  // Bytes fed to the child's standard input, which is then closed; nullopt
  // connects /dev/null.
  std::optional<std::string> Stdin;
  // Bytes kept of each output stream; the rest is drained and counted.
  size_t MaxStdout = 1 << 20;
  size_t MaxStderr = 1 << 20;
  // When set, a stream that passes its limit is closed at once instead of
  // drained, so the child's next write to it fails (EPIPE or SIGPIPE), as
  // with a writer that refuses more bytes; the excess read is still counted.
  bool CloseAtLimit = false;
  // Connects the child's standard output and error to /dev/null instead of
  // capturing them.
  bool DiscardOutput = false;
  // Starts the child in a session of its own (setsid) instead of only a
  // process group, so it has no controlling terminal and no terminal
  // signal reaches it; it still leads its own process group.
  bool NewSession = false;
  // When set, every piece of output is also given to it as it is read (1 for
  // standard output, 2 for standard error), on the thread that calls Wait,
  // before the limits above apply; a caller that only streams sets the
  // limits to 0.
  std::function<void(int stream, std::string_view chunk)> OnOutput;
};

// How a finished child ended. Carried as the typed payload of the error
// returned for a failed run; its text reads like Go's ("exit status 1",
// "signal: killed").
struct ExitError {
  int ExitCode = -1;  // -1 when ended by a signal
  int Signal = 0;     // the ending signal, or 0
};

struct RunResult {
  std::string Stdout;
  std::string Stderr;
  uint64_t StdoutDropped = 0;  // bytes read past MaxStdout
  uint64_t StderrDropped = 0;
  int ExitCode = -1;  // -1 when not started or ended by a signal
  // Empty when the child exited with status 0. Otherwise the start failure
  // ("fork/exec /x: no such file or directory", "chdir /d: ...") or an error
  // with an ExitError payload. When the context ended the child, the text is
  // "signal: killed" as in Go; callers check ctx.Err() to tell why.
  core::Error Err;
};

class Process {
 public:
  // Starts cmd. The child is killed with its group when ctx ends.
  static core::Result<std::unique_ptr<Process>> Start(const core::Context& ctx, Command cmd);

  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // Kills the group and waits, when Wait was not called.
  ~Process();

  pid_t Pid() const;

  // Sends SIGKILL to the child's process group; harmless after the end.
  void Kill();

  // Blocks until the child has exited and both output streams are closed
  // (or the group was killed). Call once; later calls return the same result.
  RunResult Wait();

  struct Impl;

 private:
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Start then Wait. A start failure comes back in RunResult::Err.
RunResult Run(const core::Context& ctx, Command cmd);

// Resolves a program name as Go's exec.LookPath does. A name holding '/' is
// used as given (checked to be executable). Otherwise each $PATH entry is
// tried in order and the first executable file wins; a hit through an empty
// or relative entry is refused with
//   exec: "x": cannot run executable found relative to current directory
// and no hit gives
//   exec: "x": executable file not found in $PATH
core::Result<std::string> LookPath(const std::string& name);

// LookPath with an explicit search list instead of $PATH.
core::Result<std::string> LookPathIn(const std::string& name, const std::string& pathList);

// Named causes of LookPath failures.
inline const core::Error ErrNotFound = core::NewError("executable file not found in $PATH");
inline const core::Error ErrDot = core::NewError("cannot run executable found relative to current directory");

}  // namespace vemo::platform
