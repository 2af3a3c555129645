// What a program does to its own process: forks of it, a descendant that
// keeps its listening sockets after it ended, ending one thread or the whole
// process at once, and pausing the whole process. The demo services use
// them to act as a real service that misbehaves does, for the launcher's
// tests. Safe from any thread unless a function says otherwise.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "internal/core/error.h"

namespace vemo::platform {

// fork(2): 0 in the child, the child's id in this process. The child holds
// a copy of the calling thread alone, so call it while the process has one
// thread. "fork: …".
core::Result<pid_t> ForkProcess();

// Forks a child that does nothing until a signal ends it. It stays in this
// process's group and session, with the signal actions this process had.
// "fork: …".
core::Result<pid_t> StartIdleChild();

// Starts a descendant that keeps this process's listening sockets (at most
// eight) after this process has ended, as a service whose port outlives it.
// It leaves this process's group and session (setsid), so a stop sent to
// either never reaches it, takes the default actions of SIGINT and SIGTERM,
// puts its standard streams on /dev/null and closes every other descriptor.
// Once this process has ended, however it ends, it accepts and closes every
// connection on those sockets for hold, then exits; SIGTERM or SIGKILL ends
// it sooner. Returns its id once it has left this process's group and
// session (or died before). The process may have threads: the child makes
// only async-signal-safe calls. "pipe2: …" or "fork: …".
core::Result<pid_t> StartListenerSurvivor(std::chrono::seconds hold);

// Ends the calling thread alone (the exit system call, not exit_group): no
// destructor or exit handler runs, and the process lives on while another
// thread runs. A main thread ended so stays a zombie until the last thread
// ends, keeping the process's memory and descriptors.
[[noreturn]] void EndCallingThread();

// Ends the whole process at once with status code (_exit): no destructor or
// exit handler runs, and standard output is not flushed.
[[noreturn]] void ExitAtOnce(int code);

// Stops the whole process (SIGSTOP) as the system pauses one: it keeps its
// ports and connections and returns here once continued (SIGCONT).
// "kill: …".
core::Error SuspendProcess();

}  // namespace vemo::platform
