// Owned service commands: starting a service process with a watcher that
// notices its exit, stopping its whole process tree when (and only when) it
// is still the launcher's own, and the small operations the service Parts
// share (the cancellable pause, the environment merge, and the writer that
// keeps a child's output off the launcher log).
//
// The stop keeps no lock; the callers arrange that one path stops a given
// command. consoleOnly returns a writer that lives as long as the one given
// (or for the whole process). Safe from any thread.
#pragma once

#include <functional>

#include <map>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/core/task_group.h"
#include "internal/launcher/io.h"
#include "internal/launcher/service_ownership.h"

namespace vemo::launcher {

// Waits delay; no error when it passed, ctx's error as soon as ctx ends first.
core::Error waitContext(const core::Context& ctx, core::Duration delay);

// A new list: env without every entry that begins with exactly a name of
// values followed by "=" (letter case counts), in its order, then one
// "name=value" per pair of values (in name order).
std::vector<std::string> withEnvironment(const std::vector<std::string>& env,
                                         const std::map<std::string, std::string>& values);

// For the launcher's diagnostic tee: its console writer, or a writer that
// discards everything when it has none; any other writer unchanged. A
// started service's output and model downloads go there, so they reach a
// visible console but never the launcher log.
Writer& consoleOnly(Writer& w);

// The threads that wait for started services and reap them; process-wide,
// joined at exit.
core::TaskGroup& serviceWatchers();

// Starts cmd (platform::ServiceProcess) and its exit watcher, which puts
// the exit result into done and closes it. The service is killed when this
// process ends, however it ends (KillWithParent, forked on a thread that
// lives as long as the process). A start failure comes back unchanged. The record fields stay empty for the caller to write. A
// command started Held waits before its exec: the caller writes its record
// first, then calls releaseOwnedCommand, so that no service of ours ever
// runs without a record (a starter killed in between takes the held child
// with it).
core::Result<ownedCommand> startOwnedCommand(platform::ServiceCommand cmd);

// Lets owned's held process run its exec once its record is written, then
// proves it: the process must still carry the recorded start token and now
// run the recorded executable. An exec that failed comes back unchanged
// ("fork/exec …"); a process that is not the recorded one fails with
// OWN-IMAGE-MISMATCH and, being our own child held by its pidfd, is killed.
// On any failure the record is withdrawn (recordPath then empty). Nothing
// to do for a process that is not held.
// afterRelease, when given, is called once the process runs and before it is
// checked (tests order the process's own end there). A process that ended by
// itself before it could be checked (a service that exits as soon as it
// runs) fails with errServiceEndedAtStart joined to the check's error.
inline const core::Error errServiceEndedAtStart = core::NewError("the service ended as soon as it started");
core::Error releaseOwnedCommand(ownedCommand& owned, const persist::fileOps& ops = persist::osFileOps(),
                                const std::function<void(const ownedCommand&)>& afterRelease = nullptr);

// True once done holds the exit result or is closed (the record is then
// withdrawn when it still has its bytes); otherwise whether the process no
// longer matches its record, with that check's error.
core::Result<bool> ownedCommandExited(const ownedCommand& owned, const persist::fileOps& ops = persist::osFileOps());

// How long the first pass of a stop waits, and how often it looks.
struct stopTiming {
  core::Duration firstPass = 2 * core::Second;
  core::Duration poll = 50 * core::Millisecond;
  // Set by a caller that itself waits for a process whose main thread has
  // ended (a start's waitForServiceGone, which tells the person it waits):
  // the stop then returns once nothing of it is left to signal.
  bool leaveExiting = false;
};

// Stops owned's process tree when it is still the launcher's own: a
// process whose record changed is never signalled (that error comes back)
// and one that no longer matches needs nothing. First pass: SIGTERM to the
// tree, then to the process; up to firstPass for the exit. Second pass:
// SIGKILL the same way, then wait until the exit or ctx's end (its error).
// A tree signal that found the process already gone (ESRCH) is no failure
// once the exit is seen. The exit counts once no thread of the process runs
// any more: a process whose main thread ended while its other threads still
// run (found so, or left so by the signal) is waited for, through the first
// pass, then ended through its handle, and its record is withdrawn only once
// it is gone (unless timing.leaveExiting). Nothing to do for an absent command or process.
core::Error stopOwnedCommand(const core::Context& ctx, const ownedCommand* owned, const stopTiming& timing = {},
                             const persist::fileOps& ops = persist::osFileOps());

// How long a start waits for an earlier service of its own to be gone.
inline constexpr core::Duration serviceGoneWait = 30 * core::Second;
// What waitForServiceGone returns when the time is up.
inline const core::Error errServiceStillStopping = core::NewError("the earlier service has not finished stopping");

// Waits, at most bound, until no thread of owned's recorded process runs any
// more (recordedProcessState: a main thread that ended while others still
// hold the port is not enough) and address refuses connections twice in a
// row (closedProbePause apart); announce is called once, when that is not so
// at the first look. Its record is withdrawn once the process is gone.
// errLauncherCancelled when ctx ends; errServiceStillStopping joined with
// what was still there once bound passed; a port probe's error unchanged.
core::Error waitForServiceGone(const core::Context& ctx, const ownedCommand& owned, std::string_view address,
                               core::Duration bound, const std::function<void()>& announce);

// Stops owned within 8 s of its own (whatever context the caller had) and
// returns failure and the stop's error joined.
core::Error stopOwnedCommandAfterFailure(const ownedCommand* owned, const core::Error& failure);

}  // namespace vemo::launcher
