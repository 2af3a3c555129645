// Long-running service processes (the model server, the vector database):
// started in a session of their own, outliving any context, with their
// output going to files or streams the caller gives, and stopped only on
// purpose. Unlike Process (process.h), nothing here captures output or
// kills a child when a context ends.
//
// The child is held by a pidfd, so signals reach exactly the started
// process even after its id is reused. One ServiceProcess is waited on by
// one thread (Wait); Signal and SignalTree may be called from any thread,
// also while another waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/core/error.h"

namespace vemo::platform {

struct ServiceCommand {
  // The program, used as given (LookPath's result for a bare name).
  std::string Path;
  // The argument vector, argv[0] included; empty means {Path}.
  std::vector<std::string> Args;
  // "KEY=value" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> Env;
  // Working folder; empty keeps ours.
  std::string Dir;
  // Descriptors that become the child's standard output and error (open
  // files, or 1 and 2 for ours); -1 connects /dev/null. Not closed here.
  int StdoutFd = -1;
  int StderrFd = -1;
  // When not negative, the program started is the file open at this
  // descriptor (execveat with AT_EMPTY_PATH); Path names it in errors and is
  // argv[0] when Args is empty. Not closed here.
  int ExecFd = -1;
  // The child gets a process group of its own inside our session instead
  // of a new session.
  bool GroupOnly = false;
  // SIGKILL reaches the child when the thread that started it ends, so a
  // killed starter never leaves it running; start it from a thread that
  // lives as long as the starter.
  bool KillWithParent = false;
  // The child is prepared but waits before its exec until Release, so that
  // the starter can record the process first; closing the handle (or the
  // starter ending) before Release ends it without its exec. While it
  // waits, SIGKILL reaches it when the starting thread ends.
  bool Held = false;
};

class ServiceProcess {
 public:
  // Starts cmd with standard input on /dev/null, in a new session (its own
  // process group), with an empty signal mask and default dispositions.
  // "fork/exec <path>: …" or "chdir <dir>: …" on failure.
  static core::Result<std::unique_ptr<ServiceProcess>> Start(ServiceCommand cmd);

  // Holds a running process that is not our child (found through its
  // ownership record) by a pidfd, so that it can be signalled; it cannot
  // be waited for. "pidfd_open: …" (ESRCH when no such process runs).
  static core::Result<std::unique_ptr<ServiceProcess>> Adopt(pid_t pid);

  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;
  // Reaps the child when it has exited and Wait was not called; a child
  // still running is left running (a service outlives its handle).
  ~ServiceProcess();

  pid_t Pid() const { return pid_; }

  // Whether the child still waits for Release.
  bool Held() const { return releaseFd_ >= 0; }
  // Lets a held child exec and waits until it did: "fork/exec <path>: …"
  // when the exec failed or the child had ended (Wait then reaps it).
  // Nothing to do for a child that is not held.
  core::Error Release();

  // Blocks until the child exits and reaps it. Empty for exit status 0,
  // otherwise an error with an ExitError payload ("exit status 1",
  // "signal: killed"). Call once; an adopted process fails with
  // "waitid: no child processes".
  core::Error Wait();

  // Whether the process has exited, waiting at most wait: its pidfd turns
  // readable once it ended, after it closed its files and sockets. Works
  // for an adopted process too; it does not reap.
  bool ExitedWithin(std::chrono::milliseconds wait) const;

  // Sends sig to the child through its pidfd; ESRCH once it has exited.
  // "pidfd_send_signal: …".
  core::Error Signal(int sig);
  // Sends sig to the child's process group when the child still leads it
  // (getpgid(pid) == pid), then to the child itself. Descendants that left
  // the group are not reached. The first failure is returned, ESRCH
  // included; callers that saw the exit treat ESRCH as done.
  core::Error SignalTree(int sig);

 private:
  ServiceProcess(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
  // A held child's end of its hold and its exec report; -1 once released.
  int releaseFd_ = -1;
  int reportFd_ = -1;
  std::string path_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool child_ = true;
  bool reaped_ = false;
};

}  // namespace vemo::platform
