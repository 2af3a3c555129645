/*
 * Ties a service process to a record on disk by its pid, start token and executable, and treats it
 * as owned only while these agree. Writing identifies the process first, publishes the record and
 * keeps its exact bytes in ownedCommand. Loading reads those bytes back, falls back to the legacy
 * form, and compares the record with the caller's expectation and then with the live process. The
 * match check repeats this against the stored bytes, so that one changed since is noticed. A stale
 * record is withdrawn and counts as not owned, while a running process that cannot be identified
 * is an error and keeps its record.
 */
#include "internal/launcher/service_ownership.h"

#include <charconv>

#include "internal/core/strings.h"
#include "internal/launcher/identity.h"
#include "internal/launcher/ownership.h"

namespace vemo::launcher {

// The returned function captures nothing, so it can be stored in any ownedCommand and acts on
// whichever process the caller passes.
std::function<core::Error(platform::ServiceProcess&, int)> ownedProcessTreeStopper() {
  return [](platform::ServiceProcess& process, int sig) -> core::Error {
    core::Error err = process.SignalTree(sig);
    if (!err) return {};
    return core::Errorf("stop process tree {}: {}", process.Pid(), err);
  };
}

core::Result<writtenServiceRecord> writeLauncherServiceRecordForPID(const std::string& path,
                                                                    std::string_view expectedExecutable,
                                                                    std::string_view profile, int64_t pid,
                                                                    const persist::fileOps& ops) {
  auto expected = canonicalServiceExecutable(expectedExecutable);
  if (!expected) return std::unexpected(stageLauncherOwnership(ownStage::ExpectedImage, expected.error()));
  auto id = launcherServiceIdentity(pid);
  if (!id) return std::unexpected(stageLauncherOwnership(ownStage::OpenProcess, id.error()));
  // The image is compared before anything is written, so a mismatch leaves whatever is at path
  // untouched.
  if (!sameServiceExecutable(id->executable, *expected)) {
    return std::unexpected(stageLauncherOwnership(
        ownStage::ImageMismatch, core::NewError("started service executable does not match the expected executable")));
  }
  // The start token comes from the same identity reading as the image just checked, so the two
  // describe one process. The bytes are marshalled once and both written and returned, because
  // later checks compare the file with them byte for byte.
  writtenServiceRecord out{{pid, *expected, id->started, std::string(profile)}, {}};
  out.raw = out.record.marshal();
  if (core::Error err = writeServiceRecordAtomic(path, out.raw, ops)) return std::unexpected(err);
  return out;
}

core::Error writeLauncherServiceRecord(const std::string& path, std::string_view expectedExecutable,
                                       std::string_view profile, ownedCommand& owned, const persist::fileOps& ops) {
  if (!owned.process) return core::NewError("service process is unavailable");
  // A held process would fail the image check in writeLauncherServiceRecordForPID, so this branch
  // builds the record itself. The start token can be taken now because running the exec changes
  // the image but not the process.
  if (owned.process->Held()) {
    auto expected = canonicalServiceExecutable(expectedExecutable);
    if (!expected) return stageLauncherOwnership(ownStage::ExpectedImage, expected.error());
    auto id = launcherServiceIdentity(owned.process->Pid());
    if (!id) return stageLauncherOwnership(ownStage::OpenProcess, id.error());
    launcherServiceRecord record{owned.process->Pid(), *expected, id->started, std::string(profile)};
    std::string raw = record.marshal();
    if (core::Error err = writeServiceRecordAtomic(path, raw, ops)) return err;
    // The fields are filled only after the write succeeded. An empty recordPath means "no record"
    // to launcherOwnedServiceStillMatches, so a failed write must not set it.
    owned.recordPath = path;
    owned.record = std::move(record);
    owned.recordRaw = std::move(raw);
    return {};
  }
  auto written = writeLauncherServiceRecordForPID(path, expectedExecutable, profile, owned.process->Pid(), ops);
  if (!written) return written.error();
  owned.recordPath = path;
  owned.record = std::move(written->record);
  owned.recordRaw = std::move(written->raw);
  return {};
}

core::Result<std::optional<launcherServiceRecord>> migrateLegacyServiceRecord(const std::string& path,
                                                                              std::string_view raw,
                                                                              std::string_view expectedExecutable,
                                                                              std::string_view profile,
                                                                              const persist::fileOps& ops) {
  // Only the number is read from the trimmed text; the removals below get the untrimmed raw, since
  // they compare it with the file's content.
  const std::string_view text = core::TrimSpace(raw);
  int64_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be one number: "4321" with a trailing newline gives 4321, while "4321x"
  // stops at the x and is malformed, as is a number too large for int64_t. Zero and negative
  // values name process groups when signalled, and 1 is init, so none of them can be a service.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 1) {
    return std::unexpected(core::NewError("service ownership record is malformed; it was preserved"));
  }
  auto id = launcherServiceIdentity(pid);
  if (id) {
    if (sameServiceExecutable(id->executable, expectedExecutable)) {
      // A bare pid has no start token, so it is taken from the live process once the image
      // matched. The file keeps its legacy bytes.
      return launcherServiceRecord{pid, std::string(expectedExecutable), id->started, std::string(profile)};
    }
    removeLauncherServiceRecordIfSame(path, raw, ops);
    return std::nullopt;
  }
  // Without an identity, only a process that is gone proves the record stale; one that still runs
  // falls through to the error and keeps its record.
  if (!processAlive(pid)) {
    removeLauncherServiceRecordIfSame(path, raw, ops);
    return std::nullopt;
  }
  return std::unexpected(core::Errorf("legacy service ownership could not be verified: {}", id.error()));
}

namespace {

// loadVerifiedLauncherServiceRecord; with keepExiting, a recorded process
// whose exit is under way (recordedProcess::exiting) is still owned.
core::Result<std::optional<ownedCommand>> loadServiceRecord(const std::string& path,
                                                            std::string_view expectedExecutable,
                                                            std::string_view profile, const persist::fileOps& ops,
                                                            bool keepExiting) {
  auto raw = ops.readFile(path);
  if (!raw) {
    // Only a missing file may lead to "nothing owned". Any other read failure says nothing about
    // whether a service runs.
    if (!raw.error().Is(core::ErrNotExist)) {
      return std::unexpected(stageLauncherOwnership(ownStage::RecordRead, raw.error()));
    }
    if (core::Error err = ensureNoDetachedServiceRecord(path, ops)) {
      return std::unexpected(stageLauncherOwnership(ownStage::RecordScan, err));
    }
    return std::nullopt;
  }
  auto expected = canonicalServiceExecutable(expectedExecutable);
  if (!expected) return std::unexpected(stageLauncherOwnership(ownStage::ExpectedImage, expected.error()));
  launcherServiceRecord record;
  if (auto parsed = parseLauncherServiceRecord(*raw)) {
    record = std::move(*parsed);
  } else {
    auto legacy = migrateLegacyServiceRecord(path, *raw, *expected, profile, ops);
    if (!legacy) return std::unexpected(stageLauncherOwnership(ownStage::RecordParse, legacy.error()));
    if (!*legacy) return std::nullopt;
    record = std::move(**legacy);
  }
  auto foreign = [&] {
    return std::unexpected(stageLauncherOwnership(
        ownStage::RecordParse,
        core::NewError("service ownership record belongs to a different executable or profile")));
  };
  // Moves record and *raw out, so it may run only once and nothing may read them afterwards; both
  // uses are return statements.
  auto owned = [&] {
    ownedCommand out;
    out.recordPath = path;
    out.record = std::move(record);
    out.recordRaw = std::move(*raw);
    return std::optional<ownedCommand>(std::move(out));
  };
  auto id = launcherServiceIdentity(record.PID);
  if (!id) {
    // A process whose main thread ended cannot be identified by its image,
    // but its start time still names it, and until its last thread ends it
    // holds the service's port.
    const recordedProcess state = recordedProcessState(record.PID, record.Started);
    if (state == recordedProcess::exiting && keepExiting) {
      if (record.Profile != profile || !sameServiceExecutable(record.Executable, *expected)) return foreign();
      return owned();
    }
    // The process can end between the two looks, so the error needs both to find it running.
    // Otherwise the record is withdrawn, also for an exiting process when keepExiting is false.
    if (state == recordedProcess::running && processAlive(record.PID)) {
      return std::unexpected(stageLauncherOwnership(ownStage::OpenProcess, id.error()));
    }
    removeLauncherServiceRecordIfSame(path, *raw, ops);
    return std::nullopt;
  }
  // This comes before the comparison with the live image, so that a live pid's record belonging to
  // another profile or executable is reported and kept, not withdrawn as stale.
  if (record.Profile != profile || !sameServiceExecutable(record.Executable, *expected)) return foreign();
  // Catches a reused pid: if the record says 4321 with token A and process 4321 now has token B,
  // the recorded service has ended, even if the executable is the same.
  if (!sameServiceExecutable(id->executable, record.Executable) || id->started != record.Started) {
    removeLauncherServiceRecordIfSame(path, *raw, ops);
    return std::nullopt;
  }
  return owned();
}

}  // namespace

core::Result<std::optional<ownedCommand>> loadVerifiedLauncherServiceRecord(const std::string& path,
                                                                            std::string_view expectedExecutable,
                                                                            std::string_view profile,
                                                                            const persist::fileOps& ops) {
  return loadServiceRecord(path, expectedExecutable, profile, ops, false);
}

core::Result<std::optional<ownedCommand>> loadLauncherOwnedService(const std::string& path,
                                                                   std::string_view expectedExecutable,
                                                                   std::string_view profile,
                                                                   const persist::fileOps& ops) {
  auto verified = loadServiceRecord(path, expectedExecutable, profile, ops, true);
  // An error or an empty result goes back as it is; below this line a verified record exists.
  if (!verified || !*verified) return verified;
  ownedCommand& owned = **verified;
  auto process = platform::ServiceProcess::Adopt(static_cast<pid_t>(owned.record.PID));
  if (!process) return std::unexpected(stageLauncherOwnership(ownStage::ProcessHandle, process.error()));
  owned.process = std::shared_ptr<platform::ServiceProcess>(std::move(*process));
  // done stays absent, so launcherOwnedServiceStillMatches judges this command by its record, not
  // by an exit queue.
  owned.stopTree = ownedProcessTreeStopper();
  return verified;
}

core::Result<bool> launcherOwnedServiceStillMatches(const ownedCommand& owned, const persist::fileOps& ops) {
  if (!owned.process) return false;
  // Its handle saw it end: nothing is left to signal, and its record may
  // already name a successor started in its place (a search index started
  // again), which is not this process's to check.
  if (owned.done && (owned.done->Len() > 0 || owned.done->Closed())) return false;
  if (owned.recordPath.empty()) {
    // The queue was found empty and open above, so no exit has been delivered yet.
    if (owned.done) return true;
    return processAlive(owned.process->Pid());
  }
  auto raw = ops.readFile(owned.recordPath);
  if (!raw) {
    if (raw.error().Is(core::ErrNotExist)) return false;
    return std::unexpected(raw.error());
  }
  // An error, not false: false tells the caller there is nothing left to stop, whereas here the
  // path holds a record that owned did not write or verify.
  if (*raw != owned.recordRaw) {
    return std::unexpected(core::NewError("service ownership record changed; no process was signalled"));
  }
  const int64_t pid = owned.record.PID;
  auto id = launcherServiceIdentity(pid);
  if (!id) {
    const recordedProcess state = recordedProcessState(pid, owned.record.Started);
    // Its exit is under way: nothing is left to signal, and its record
    // stays until the last thread ended (waitForServiceGone).
    if (state == recordedProcess::exiting) return false;
    if (state == recordedProcess::running && processAlive(pid)) return std::unexpected(id.error());
    removeLauncherServiceRecordIfSame(owned.recordPath, owned.recordRaw, ops);
    return false;
  }
  if (sameServiceExecutable(id->executable, owned.record.Executable) && id->started == owned.record.Started) {
    return true;
  }
  // The pid now names another process. Passing the bytes read earlier ties the removal to that
  // record, not to one written in its place meanwhile.
  removeLauncherServiceRecordIfSame(owned.recordPath, owned.recordRaw, ops);
  return false;
}

core::Result<bool> launcherOwnedServiceOwnsListener(const ownedCommand& owned, std::string_view rawURL,
                                                    const persist::fileOps& ops) {
  auto before = launcherOwnedServiceStillMatches(owned, ops);
  if (!before || !*before) return before;
  // The listener lookup goes by pid alone, hence a check on either side. If the service ends after
  // the first check and its pid passes to another program that listens there, the lookup answers
  // true, but the second check sees a different start token and answers false.
  auto listens = launcherProcessOwnsListener(owned.process->Pid(), rawURL);
  if (!listens || !*listens) return listens;
  return launcherOwnedServiceStillMatches(owned, ops);
}

}  // namespace vemo::launcher
