// Processes named by their id, as /proc shows them: the executable image,
// the start time, whether one still runs, and which loopback listeners it
// holds. A process id alone never proves who a process is (ids are
// reused), so callers compare the image and the start time together.
//
// Every function reads /proc afresh and keeps nothing; safe from any
// thread. Errors carry errno where a system call failed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "internal/core/error.h"

namespace vemo::platform {

// This process's id.
pid_t Getpid();
// This process's parent's id (getppid).
pid_t Getppid();

// The target of /proc/<pid>/exe: the image the process runs (" (deleted)"
// appended by the kernel when that file was removed or replaced).
// "readlink /proc/<pid>/exe: …".
core::Result<std::string> ProcessImage(pid_t pid);

// What /proc/<pid>/stat says of a process: its state letter, whether it is
// exiting, and its start time in clock ticks since boot (the fields after
// the command name, whose parentheses may hold anything, so the text is read
// after the last ')').
struct ProcessStat {
  char State = 0;           // 'R', 'S', 'Z' (zombie), ...
  bool Exiting = false;     // the kernel's exiting flag in field 9: the exit has begun
  int64_t Threads = 0;      // field 20: the threads of its group not yet released, a zombie main thread included
  uint64_t StartTicks = 0;  // field 22
  // Some thread of the process still runs: its main thread is no zombie, or
  // is one whose other threads have not all ended. A process whose main
  // thread ended first keeps its sockets and memory until its last thread
  // ends, and its id is not given to another process before that.
  bool ThreadGroupRunning() const { return State != 'Z' || Threads > 1; }
};
// "open /proc/<pid>/stat: …", "read …", or "/proc/<pid>/stat: malformed".
core::Result<ProcessStat> ReadProcessStat(pid_t pid);

// True when a process with that id exists and some thread of it still runs
// (ProcessStat::ThreadGroupRunning: a zombie main thread whose other threads
// run counts as running); a process that refuses signals from us (EPERM)
// counts as existing. False for ids <= 1.
bool ProcessAlive(pid_t pid);

// Whether pid holds a socket listening on exactly 127.0.0.1 (v6 false) or
// ::1 (v6 true) at port: a listening socket of that address and port whose
// inode is one of the process's descriptors. Other addresses (0.0.0.0, ::)
// never count. The sockets come from the kernel's socket diagnostics
// (netlink) when pid shares our network namespace, else from
// ProcessOwnsLoopbackListenerByTable's text table. Errors:
// "inspect TCP listeners: malformed table" for a row that does not parse,
// "inspect TCP listeners: <cause>" for a read failure.
core::Result<bool> ProcessOwnsLoopbackListener(pid_t pid, bool v6, uint16_t port);
// The same answer from the LISTEN rows of /proc/<pid>/net/tcp or tcp6.
core::Result<bool> ProcessOwnsLoopbackListenerByTable(pid_t pid, bool v6, uint16_t port);

}  // namespace vemo::platform
