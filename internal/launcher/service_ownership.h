// Owned service processes and the proof that they are still ours: the
// owned-command record, writing a service ownership record for a proven
// process, verifying a record against the live process (withdrawing it when
// its process ended or its id now names another process), and the checks
// made before a process is signalled or a listener is trusted.
//
// Starting a command and stopping it are in service_command.h. Functions keep no state and may run on any task;
// one ownedCommand is used by one task at a time (the services controller
// hands it on).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/core/chan.h"
#include "internal/core/error.h"
#include "internal/launcher/service_record.h"
#include "internal/persist/persist.h"
#include "internal/platform/service_process.h"

namespace vemo::launcher {

// One service process the launcher started or found recorded as its own.
struct ownedCommand {
  // The command as started; absent for a process found through its record.
  std::optional<platform::ServiceCommand> cmd;
  // The running process; absent for a record not yet adopted.
  std::shared_ptr<platform::ServiceProcess> process;
  // The process's exit result, delivered once, then closed; absent for a
  // process found through its record.
  std::optional<core::Chan<core::Error>> done;
  std::string recordPath;  // empty until the record is written
  launcherServiceRecord record;
  std::string recordRaw;  // the exact bytes written or verified at recordPath
  // Stops the process and its descendants with a signal.
  std::function<core::Error(platform::ServiceProcess&, int sig)> stopTree;
};

// The tree stopper of every owned process: platform::ServiceProcess::
// SignalTree, its failure reading "stop process tree <pid>: <cause>".
std::function<core::Error(platform::ServiceProcess&, int)> ownedProcessTreeStopper();

struct writtenServiceRecord {
  launcherServiceRecord record;
  std::string raw;
};
// Proves that pid runs expectedExecutable and publishes its record with
// profile at path. Staged failures: OWN-EXPECTED-IMAGE, the identity's own
// code (OWN-OPEN-PROCESS where it has none), OWN-IMAGE-MISMATCH ("started
// service executable does not match the expected executable"), and the
// publication's codes.
core::Result<writtenServiceRecord> writeLauncherServiceRecordForPID(const std::string& path,
                                                                    std::string_view expectedExecutable,
                                                                    std::string_view profile, int64_t pid,
                                                                    const persist::fileOps& ops = persist::osFileOps());
// The same for the process of owned, filling its recordPath, record and
// recordRaw; "service process is unavailable" without a process. A process
// still held before its exec (platform::ServiceCommand::Held) still runs
// our own image: its record names the expected executable and the start
// token without the image check, which releaseOwnedCommand
// (service_command.h) makes once it ran its exec.
core::Error writeLauncherServiceRecord(const std::string& path, std::string_view expectedExecutable,
                                       std::string_view profile, ownedCommand& owned,
                                       const persist::fileOps& ops = persist::osFileOps());

// A legacy record (a bare decimal pid) read as a record of the expected
// executable and profile. nullopt when it was stale and has been withdrawn;
// "service ownership record is malformed; it was preserved" when it is not
// a pid above 1; "legacy service ownership could not be verified: <cause>"
// when its process runs but cannot be identified.
core::Result<std::optional<launcherServiceRecord>> migrateLegacyServiceRecord(
    const std::string& path, std::string_view raw, std::string_view expectedExecutable, std::string_view profile,
    const persist::fileOps& ops = persist::osFileOps());

// Reads and verifies the record at path. nullopt when nothing is owned (no
// record, or a stale one, now withdrawn); an ownedCommand carrying only the
// record (path, values, bytes read) when its process is the recorded one.
// Staged failures: OWN-RECORD-SCAN, OWN-RECORD-READ, OWN-EXPECTED-IMAGE,
// OWN-RECORD-PARSE (malformed, or "service ownership record belongs to a
// different executable or profile"), OWN-OPEN-PROCESS (runs but cannot be
// identified). A record that fails is left in place.
core::Result<std::optional<ownedCommand>> loadVerifiedLauncherServiceRecord(
    const std::string& path, std::string_view expectedExecutable, std::string_view profile,
    const persist::fileOps& ops = persist::osFileOps());

// loadVerifiedLauncherServiceRecord, and for an owned record also a handle
// on its process (platform::ServiceProcess::Adopt; failure
// OWN-PROCESS-HANDLE) and the tree stopper, ready to be stopped. Such a
// command has no exit queue. A recorded process whose exit is under way
// (recordedProcess::exiting: its main thread ended, other threads still run
// and hold its port) is owned here too, so that a start waits for it
// (waitForServiceGone); loadVerifiedLauncherServiceRecord withdraws its
// record instead.
core::Result<std::optional<ownedCommand>> loadLauncherOwnedService(const std::string& path,
                                                                   std::string_view expectedExecutable,
                                                                   std::string_view profile,
                                                                   const persist::fileOps& ops = persist::osFileOps());

// Whether owned's process is still the one its record names. A changed
// record fails with "service ownership record changed; no process was
// signalled"; a deleted one answers false; a stale one is withdrawn; one
// whose exit is under way (recordedProcess::exiting) answers false and keeps
// its record.
// Without a process: false. Without a record: the exit queue (nothing
// delivered yet) or, without one, whether the process id runs.
core::Result<bool> launcherOwnedServiceStillMatches(const ownedCommand& owned,
                                                    const persist::fileOps& ops = persist::osFileOps());

// True only when owned still matches its record before and after its
// process is found to own the loopback listener of rawURL.
core::Result<bool> launcherOwnedServiceOwnsListener(const ownedCommand& owned, std::string_view rawURL,
                                                    const persist::fileOps& ops = persist::osFileOps());

}  // namespace vemo::launcher
