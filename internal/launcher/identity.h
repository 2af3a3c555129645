// Process and listener identity: who a process is (its canonical executable
// image and its start time), whether a process id still runs, and whether
// a process owns the listening socket of a loopback service address. The
// launcher never trusts a bare process id: a record names a process by
// image and start time together, so an id the kernel has since given to
// another program fails the comparison.
//
// Stateless: every call reads /proc afresh; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::launcher {

// The largest process id accepted (the kernel's ids are positive 32-bit
// integers).
inline constexpr int64_t maxServicePID = 2147483647;

struct processIdentity {
  std::string executable;  // canonical path of the image
  std::string started;     // "linux-start-" + start time in clock ticks since boot
  friend bool operator==(const processIdentity&, const processIdentity&) = default;
};

// The identity of a running process. Failures are staged ownership errors:
// OWN-OPEN-PROCESS ("invalid process identifier" for an id below 2 or above
// maxServicePID; the read error for a process that does not exist; "process
// has exited" for a zombie; "process identifier was reused while it was
// identified"), OWN-QUERY-IMAGE (the image cannot be read; "the kernel
// returned an invalid process-image length"), OWN-CANONICAL-IMAGE,
// OWN-PROCESS-TIME ("the kernel returned an empty process creation time").
core::Result<processIdentity> launcherServiceIdentity(int64_t pid);

// The path made absolute, with its links resolved when they can be (else
// the absolute path as it is), lexically cleaned.
core::Result<std::string> canonicalServiceExecutable(std::string_view path);

// Equal texts or equal canonical paths (letter case counts), else the same
// existing file (device and inode); any doubt answers false.
bool sameServiceExecutable(std::string_view left, std::string_view right);
// Both paths exist and are the same file.
bool serviceExecutableFileIdentityMatches(std::string_view left, std::string_view right);

// A process with that id exists and some thread of it still runs: a zombie
// main thread whose other threads have not ended counts as running (one that
// refuses our signals too); false for ids below 2 or above maxServicePID.
bool processAlive(int64_t pid);

// What became of the process a record names by its id and start time
// ("linux-start-" + ticks, as processIdentity::started):
//   gone     no process has the id, the one that has it started at another
//            time, or nothing of it runs any more (a zombie waiting to be
//            reaped);
//   exiting  its main thread ended (a zombie) while other threads of it still
//            run: its image can no longer be read, but it still holds its
//            sockets and memory, and its id is not reused before it is gone;
//   running  otherwise, and whenever /proc cannot tell.
enum class recordedProcess { gone, exiting, running };
recordedProcess recordedProcessState(int64_t pid, std::string_view started);

// The error reported for a failed system call: the errno error, or "system
// call failed without an error number" for errno 0.
core::Error launcherCallError(int errnum);

struct serviceEndpoint {
  std::string host;  // "127.0.0.1" or "::1"
  uint16_t port = 0;
};
// The loopback endpoint of a service address: localhost (any case) becomes
// 127.0.0.1; any host but 127.0.0.1 and ::1 fails with "service listener is
// not an explicit loopback address"; a port outside 1-65535 with "invalid
// local service port"; parse and host:port errors come back unchanged.
core::Result<serviceEndpoint> launcherServiceEndpoint(std::string_view rawURL);

// Whether pid holds a socket listening on exactly that endpoint; a socket
// on 0.0.0.0 or :: does not count, nor one of another process.
core::Result<bool> launcherProcessOwnsListener(int64_t pid, std::string_view rawURL);

}  // namespace vemo::launcher
