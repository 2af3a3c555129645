/*
 * Keeps the ownership record of an installer-started Ollama on disk and decides what may be done
 * with it. A read takes the bytes first (retried while the file changes), then decodes strict
 * JSON, then validates the whole record. Replace and remove build on that read and also compare
 * the capability token. Clean-up persistence works through a transition callback from the caller
 * and ends in "stopped" or "cleanup-failed". Recovery reads the phase and process ids left behind
 * and either removes the record or refuses. The functions share no mutable memory; what links them
 * is the file.
 */
#include "internal/installer/ollama_ownership.h"

#include <thread>
#include <tuple>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/installer/build_settings.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/paths.h"
#include "internal/installer/private_mode.h"
#include "internal/net/hostport.h"
#include "internal/net/netip.h"
#include "internal/platform/proc.h"
#include "internal/platform/stdio.h"

// The JSON shape of the record, used for writing and reading alike. Reading refuses unknown
// fields, so renaming one here makes records already on disk unreadable. The two OmitEmpty fields
// are left out while 0 or empty: an "intent" record carries neither child_pid nor cleanup_failure.
template <>
struct vemo::core::json::Record<vemo::installer::ollamaOwnershipRecord> {
  static constexpr std::string_view Name = "ollamaOwnershipRecord";
  static auto Fields() {
    using R = vemo::installer::ollamaOwnershipRecord;
    return std::tuple{
        Field("schema", &R::Schema),
        Field("token", &R::Token),
        Field("control", &R::Control),
        Field("target", &R::Target),
        Field("executable", &R::Executable),
        Field("host", &R::Host),
        Field("phase", &R::Phase),
        Field("guardian_pid", &R::GuardianPID),
        Field("child_pid", &R::ChildPID, OmitEmpty),
        Field("cleanup_failure", &R::CleanupFailure, OmitEmpty),
    };
  }
};

namespace vemo::installer {
namespace {

// The protocol's domain tag: the build's, when it is 23 ASCII characters,
// else this one (both ends are the same program).
const std::string& guardianDomainTag() {
  // Chosen on first use and then kept; a function-local static is initialised once even when
  // threads race for it. The fallback is itself 23 characters long, so the tag has the same length
  // either way.
  static const std::string tag = [] {
    std::string configured = CompiledBuildSettings().GuardianDomainTag;
    if (configured.size() == 23 && core::IsASCII(configured)) return configured;
    return std::string("VE MO Ollama guardian 1");
  }();
  return tag;
}

// The path must already equal its cleaned form, so "/opt/a/../b" is refused instead of being
// quietly turned into "/opt/b".
bool isCleanAbsolute(const std::string& p) { return !p.empty() && core::filepath::IsAbs(p) && core::filepath::Clean(p) == p; }

}  // namespace

core::Result<std::string> newOllamaGuardianCapability() {
  auto bytes = core::RandomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return core::Base64RawURLEncoding.EncodeToString(*bytes);
}

core::Result<std::string> decodeOllamaGuardianCapability(std::string_view value) {
  auto decoded = core::Base64RawURLEncoding.DecodeString(value);
  if (!decoded) return std::unexpected(decoded.error());
  // The decoder skips line ends; a capability value has none.
  if (value.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(core::NewError("illegal base64 data in capability"));
  }
  // HMAC would accept a key of another length, so the length is settled here, before a proof is
  // made. For example, 42 characters decode to 31 bytes and are refused.
  if (decoded->size() != 32) return std::unexpected(core::Errorf("decoded length is {}, expected 32", decoded->size()));
  return *decoded;
}

core::Result<std::string> ollamaGuardianProof(std::string_view token, std::string_view role, std::string_view command,
                                              std::string_view clientNonce, std::string_view serverNonce) {
  auto key = decodeOllamaGuardianCapability(token);
  if (!key) return std::unexpected(key.error());
  std::string data;
  // The zero byte after each part keeps the boundaries in the MAC input. Without it, role "ab"
  // with command "c" would give the same bytes as role "a" with command "bc". Both ends must use
  // this same order of parts.
  for (std::string_view part : {std::string_view(guardianDomainTag()), role, command, clientNonce, serverNonce}) {
    data.append(part);
    data.push_back('\0');
  }
  auto mac = core::HMACSHA256(*key, data);
  return core::Base64RawURLEncoding.EncodeToString(std::span<const uint8_t>(mac.data(), mac.size()));
}

bool constantTimeStringEqual(std::string_view left, std::string_view right) {
  // A difference in length returns early and can show in the timing. The contents do not: the loop
  // gathers every differing bit in diff and has no early exit.
  if (left.size() != right.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < left.size(); ++i) diff |= static_cast<unsigned char>(left[i] ^ right[i]);
  return diff == 0;
}

core::Error validateOllamaGuardianInputs(const std::string& target, const std::string& path, const std::string& host) {
  if (!isCleanAbsolute(target)) return core::NewError("Ollama ownership target must be a clean absolute path");
  // The guard is opened and closed again only to prove that the target can be held at this moment.
  // It protects nothing afterwards, so the functions that change the record open a guard of their
  // own.
  auto held = openDirectoryIdentityGuard(target);
  if (!held) return core::Errorf("hold Ollama ownership target: {}", held.error());
  if (auto err = (*held)->Close()) return core::Errorf("close Ollama ownership target: {}", err);
  // The executable is checked as text only; nothing here looks for the file.
  if (!isCleanAbsolute(path)) return core::NewError("owned Ollama executable must be a clean absolute path");
  auto hp = net::SplitHostPort(host);
  if (!hp) return core::Errorf("owned Ollama host is invalid: {}", hp.error());
  // The limit of five digits keeps std::stoi inside int, so it cannot throw. "99999" passes this
  // test and fails the range check below, while "+80" fails here because of its sign.
  bool digits = !hp->port.empty() && hp->port.size() <= 5 &&
                std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; });
  int port = digits ? std::stoi(hp->port) : 0;
  if (!digits || port < 1 || port > 65535) return core::NewError("owned Ollama host has an invalid port");
  if (core::EqualFoldASCII(hp->host, "localhost")) return {};
  auto ip = net::ParseIP(hp->host);
  if (!ip || !ip->IsLoopback()) return core::NewError("owned Ollama host must be loopback");
  return {};
}

// The phase decides which process fields may be set. "intent" has no control address and no ids;
// "awaiting-owner" and "starting" have a guardian but no child; the remaining phases need both.
// Records pass through here before create or replace writes them and after each read, so a phase
// missing from this list can be neither stored nor loaded.
core::Error validateOllamaOwnershipRecord(const ollamaOwnershipRecord& r, const std::string& target) {
  if (r.Schema != ollamaOwnershipRecordSchema) return core::Errorf("unsupported Ollama ownership record schema {}", r.Schema);
  if (auto t = decodeOllamaGuardianCapability(r.Token); !t) {
    return core::Errorf("invalid Ollama ownership record capability: {}", t.error());
  }
  // Compared with the cleaned folder the record was read from, so a record copied into another
  // install is refused.
  if (r.Target != core::filepath::Clean(target)) return core::NewError("Ollama ownership record targets a different install");
  if (auto err = validateOllamaGuardianInputs(r.Target, r.Executable, r.Host)) return err;
  // Failure text belongs to the terminal phase alone, which is why
  // persistStoppedOllamaOwnershipUntil clears it before it tries "stopped".
  if (!r.CleanupFailure.empty() && r.Phase != "cleanup-failed") {
    return core::Errorf("Ollama ownership {} state contains a cleanup failure", r.Phase);
  }
  if (r.Phase == "intent") {
    if (!r.Control.empty() || r.GuardianPID != 0 || r.ChildPID != 0) {
      return core::NewError("Ollama ownership intent contains premature process state");
    }
    // An intent ends here because it has no control address for the check below to examine.
    return {};
  }
  if (r.Phase == "awaiting-owner" || r.Phase == "starting") {
    if (r.GuardianPID <= 0 || r.ChildPID != 0) return core::Errorf("Ollama ownership {} state has invalid process identity", r.Phase);
  } else if (r.Phase == "running" || r.Phase == "stopping" || r.Phase == "stopped") {
    if (r.GuardianPID <= 0 || r.ChildPID <= 0) return core::Errorf("Ollama ownership {} state has invalid process identity", r.Phase);
  } else if (r.Phase == "cleanup-failed") {
    if (r.GuardianPID <= 0 || r.ChildPID <= 0) return core::NewError("Ollama ownership cleanup-failed state has invalid process identity");
    if (core::TrimSpace(r.CleanupFailure).empty()) return core::NewError("Ollama ownership cleanup-failed state has no terminal failure");
  } else {
    return core::Errorf("unknown Ollama ownership phase {}", core::Quote(r.Phase));
  }
  // From "awaiting-owner" on, a control address is required. Unlike Host, it must be a loopback IP
  // address; the name "localhost" is not accepted.
  auto hp = net::SplitHostPort(r.Control);
  if (!hp) return core::Errorf("invalid Ollama ownership control address: {}", hp.error());
  auto ip = net::ParseIP(hp->host);
  if (!ip || !ip->IsLoopback()) return core::NewError("Ollama ownership control address is not loopback");
  return {};
}

// Compares only what stays fixed during one ownership. Phase, control address, process ids and
// failure text are left out because they differ between stages of the same ownership.
bool sameOllamaOwnership(const ollamaOwnershipRecord& a, const ollamaOwnershipRecord& b) {
  return a.Schema == b.Schema && constantTimeStringEqual(a.Token, b.Token) && a.Target == b.Target &&
         a.Executable == b.Executable && a.Host == b.Host;
}

core::Result<std::string> marshalOllamaOwnershipRecord(const ollamaOwnershipRecord& record) {
  auto encoded = core::json::Marshal(record);
  if (!encoded) return std::unexpected(encoded.error());
  std::string bytes = *encoded + "\n";
  // The reader applies this same limit, and the size counts the final newline. A record that could
  // be written but not read back is therefore stopped here.
  if (static_cast<int64_t>(bytes.size()) > ollamaOwnershipRecordLimit) {
    return std::unexpected(core::Errorf("Ollama ownership record is {} bytes, maximum {}", bytes.size(), ollamaOwnershipRecordLimit));
  }
  return bytes;
}

std::string ollamaOwnershipRecordPath(const std::string& target) {
  return core::filepath::Join({core::filepath::Clean(target), std::string(ollamaOwnershipRecordName)});
}

// One attempt, with no retry. A missing file is a normal result: exists stays false and err stays
// empty. When err is set, info tells the retry loop whether the file had been seen; without info,
// the Lstat itself failed.
ollamaRecordBytes readOllamaOwnershipRecordBytesOnce(const std::string& target) {
  ollamaRecordBytes out;
  const std::string path = ollamaOwnershipRecordPath(target);
  auto info = platform::Lstat(path);
  if (!info) {
    if (!info.error().Is(core::ErrNotExist)) out.err = info.error();
    return out;
  }
  out.info = *info;
  // Lstat describes a symbolic link itself, not its destination, so a link under the record's name
  // is refused here.
  if (!info->IsRegular()) {
    out.err = core::NewError("Ollama ownership record must be a regular no-follow file");
    return out;
  }
  // The size is bounded before any content is read. It then serves as the exact length to read
  // below.
  if (info->Size < 1 || info->Size > ollamaOwnershipRecordLimit) {
    out.err = core::Errorf("Ollama ownership record size {} is outside the safety bound", info->Size);
    return out;
  }
  if (auto err = rejectPlatformReparsePoint(path)) {
    out.err = err;
    return out;
  }
  if (auto err = verifyPlacedPathMode(path, *info, 0600)) {
    out.err = err;
    return out;
  }
  auto bytes = readExactRegularNoFollowWithHook(path, info->Size, nullptr);
  if (!bytes) {
    out.err = bytes.error();
    return out;
  }
  out.bytes = std::move(*bytes);
  out.exists = true;
  return out;
}

namespace {

// Repeats an attempt only when its failure can be explained by another process replacing the file
// meanwhile.
ollamaRecordBytes readOllamaOwnershipRecordBytes(const std::string& target, const ollamaOwnershipRecordReadAttempt& attempt) {
  core::Error last;
  for (int i = 0; i < ollamaOwnershipReadAttempts; ++i) {
    ollamaRecordBytes got = attempt(target);
    if (!got.err) return got;
    // Without info there is no earlier file to compare with, so this error is final.
    if (!got.info) return got;
    last = got.err;
    // A second look separates a race from a lasting fault. If the file is gone, the record was
    // removed and counts as absent. If it is the same file with the same size, the error is real
    // and is returned. Otherwise it was replaced, say a 300-byte record by a new file of 312
    // bytes, and the next attempt reads the new one.
    auto again = platform::Lstat(ollamaOwnershipRecordPath(target));
    if (!again) {
      if (again.error().Is(core::ErrNotExist)) return {};
      got.err = core::Join(got.err, core::Errorf("recheck Ollama ownership record after snapshot failure: {}", again.error()));
      return got;
    }
    if (again->SameFile(*got.info) && again->Size == got.info->Size) return got;
    std::this_thread::yield();
  }
  ollamaRecordBytes out;
  out.err = core::Errorf("Ollama ownership record kept changing across {} coherent-snapshot attempts: {}",
                         ollamaOwnershipReadAttempts, last);
  return out;
}

}  // namespace

ollamaRecordRead readOllamaOwnershipRecordWithAttempt(const std::string& target,
                                                      const ollamaOwnershipRecordReadAttempt& attempt) {
  ollamaRecordRead out;
  const std::string clean = core::filepath::Clean(target);
  ollamaRecordBytes got = readOllamaOwnershipRecordBytes(clean, attempt);
  if (got.err) {
    out.err = got.err;
    return out;
  }
  // An absent record gives exists false with an empty err, so callers must test err before they
  // trust exists.
  if (!got.exists) return out;
  core::json::Decoder decoder(got.bytes);
  decoder.DisallowUnknownFields();
  ollamaOwnershipRecord r;
  if (auto err = decoder.Decode(r)) {
    out.err = core::Errorf("decode Ollama ownership record: {}", err);
    return out;
  }
  // A second decode must meet the end of the input; the newline written by
  // marshalOllamaOwnershipRecord is only white space. If this decode succeeds, there was another
  // value and trailer is empty, which is why an error has to be made for that case.
  core::json::Value rest;
  core::Error trailer = decoder.Decode(rest);
  if (!trailer.Is(core::json::ErrEOF)) {
    out.err = trailer ? trailer : core::NewError("Ollama ownership record contains a second JSON value");
    return out;
  }
  if (auto err = validateOllamaOwnershipRecord(r, clean)) {
    out.err = err;
    return out;
  }
  out.record = std::move(r);
  out.exists = true;
  return out;
}

ollamaRecordRead readOllamaOwnershipRecord(const std::string& target) {
  return readOllamaOwnershipRecordWithAttempt(target, readOllamaOwnershipRecordBytesOnce);
}

core::Error createOllamaOwnershipRecord(const ollamaOwnershipRecord& record) {
  // The record's own Target is passed as the expected one, so the comparison inside can only fail
  // when that path is not clean.
  if (auto err = validateOllamaOwnershipRecord(record, record.Target)) return err;
  auto bytes = marshalOllamaOwnershipRecord(record);
  if (!bytes) return bytes.error();
  auto held = openDirectoryIdentityGuard(record.Target);
  if (!held) return held.error();
  core::Error err = writeExclusiveSynced(ollamaOwnershipRecordPath(record.Target), *bytes, 0600);
  // Checked after the write, to notice a target folder that was exchanged meanwhile. An error from
  // here does not mean that no file was written.
  if (!err) err = (*held)->Verify();
  return core::Join(err, (*held)->Close());
}

// Moves the record to a new state, provided the one on disk carries the same token. Only the token
// is compared, not the old phase, so keeping the phases in order is up to the caller.
core::Error replaceOllamaOwnershipRecord(const ollamaOwnershipRecord& record) {
  if (auto err = validateOllamaOwnershipRecord(record, record.Target)) return err;
  auto current = readOllamaOwnershipRecord(record.Target);
  if (current.err) return current.err;
  if (!current.exists || !constantTimeStringEqual(current.record.Token, record.Token)) {
    return core::NewError("Ollama ownership record changed before state transition");
  }
  auto bytes = marshalOllamaOwnershipRecord(record);
  if (!bytes) return bytes.error();
  auto held = openDirectoryIdentityGuard(record.Target);
  if (!held) return held.error();
  core::Error err = [&]() -> core::Error {
    // The stage lies in the target folder itself, so the later replacement stays within one
    // directory.
    auto stage = platform::CreateTemp(record.Target, std::string(".") + std::string(ollamaOwnershipRecordName) + ".stage.*");
    if (!stage) return stage.error();
    const std::string stagePath = stage->Name();
    // The order matters: mode, contents, sync and close all come before the replacement. The
    // record's name therefore moves to the new file only after its contents were synced, and a
    // failure before that leaves the old record in place.
    core::Error e = [&]() -> core::Error {
      if (auto x = setOpenFileMode(*stage, 0600)) return x;
      if (auto x = stage->Write(*bytes)) return x;
      if (auto x = stage->Sync()) return x;
      if (auto x = stage->Close()) return x;
      if (auto x = atomicReplace(stagePath, ollamaOwnershipRecordPath(record.Target))) return x;
      return (*held)->Verify();
    }();
    // An early return above can leave the stage open; after a successful Close there is no
    // descriptor left to close. The removal that follows clears a stage left by a failure, and its
    // result is ignored because after a replacement the stage name is normally gone.
    if (stage->fd() >= 0) e = core::Join(e, stage->Close());
    (void)platform::Remove(stagePath);
    return e;
  }();
  return core::Join(err, (*held)->Close());
}

// Removing an absent record succeeds, so the call can be repeated. A record that cannot be read or
// validated is left in place and its error returned, because its token cannot be compared.
core::Error removeOllamaOwnershipRecordWithRemove(const std::string& target, std::string_view token,
                                                  const std::function<core::Error(const std::string&)>& remove) {
  auto current = readOllamaOwnershipRecord(target);
  if (current.err) return current.err;
  if (!current.exists) return {};
  if (!constantTimeStringEqual(current.record.Token, token)) {
    return core::NewError("refusing to remove a different Ollama ownership record");
  }
  auto held = openDirectoryIdentityGuard(current.record.Target);
  if (!held) return held.error();
  core::Error err = remove(ollamaOwnershipRecordPath(current.record.Target));
  // Another process may remove the file between the read and this call; the wanted state is
  // reached all the same.
  if (err && err.Is(core::ErrNotExist)) err = {};
  if (!err) err = (*held)->Verify();
  return core::Join(err, (*held)->Close());
}

core::Error removeOllamaOwnershipRecord(const std::string& target, std::string_view token) {
  return removeOllamaOwnershipRecordWithRemove(target, token, [](const std::string& p) { return platform::Remove(p); });
}

std::string boundedOllamaCleanupFailure(const core::Error& err) {
  // The prefix counts towards the limit. It takes 26 of the 512 bytes, which leaves 486 for the
  // cause.
  std::string text = "TERMINAL CLEANUP FAILURE: " + cleanDiagnostic(err.message());
  if (text.size() <= ollamaCleanupFailureLimit) return text;
  // The cut can fall inside a multi-byte character. If a three-byte one starts at offset 510, two
  // of its bytes remain; each decodes as an error of size 1 and is dropped, giving 510 bytes. A
  // genuine U+FFFD has size 3 and is kept.
  std::string cut = text.substr(0, ollamaCleanupFailureLimit);
  std::string out;
  for (size_t i = 0; i < cut.size();) {
    core::DecodedRune d = core::DecodeRune(cut, i);
    if (d.size == 0) break;
    if (!(d.rune == core::RuneError && d.size == 1)) out.append(cut, i, d.size);
    i += d.size;
  }
  return out;
}

void logOllamaCleanupTerminalFailure(std::string_view message) {
  (void)platform::WriteStd(platform::StdStream::Err, std::string(message) + "\n");
}

// Returns an error in both outcomes: the cause alone when the terminal phase was stored, or the
// cause joined with the storage error. The failure line goes to logFailure either way, if one was
// given.
core::Error persistTerminalOllamaCleanupFailure(const ollamaOwnershipRecord& record, const core::Error& cause,
                                               const ollamaTransition& transition, const ollamaLogFailure& logFailure) {
  ollamaOwnershipRecord terminal = record;
  terminal.Phase = "cleanup-failed";
  terminal.CleanupFailure = boundedOllamaCleanupFailure(cause);
  const std::string line = "VE MO TERMINAL OLLAMA CLEANUP FAILURE: " + terminal.CleanupFailure;
  core::Error err = transition(terminal);
  if (!err) {
    if (logFailure) logFailure(line);
    return cause;
  }
  if (logFailure) logFailure(line + "; TERMINAL STATE PERSISTENCE FAILED: " + cleanDiagnostic(err.message()));
  return core::Join(cause, core::Errorf("persist terminal Ollama cleanup failure: {}", err));
}

core::Error persistStoppedOllamaOwnershipUntil(const core::Context& cleanup, const ollamaOwnershipRecord& record,
                                               const ollamaTransition& transition, const ollamaWait& wait,
                                               const ollamaLogFailure& logFailure) {
  ollamaOwnershipRecord candidate = record;
  candidate.Phase = "stopped";
  candidate.CleanupFailure.clear();
  core::Error last;
  // An already expired context skips this loop, so "stopped" is not tried at all. Without a wait
  // function the retries follow each other with no pause.
  while (!cleanup.Err()) {
    last = transition(candidate);
    if (!last) return {};
    if (wait) wait(ollamaStoppedRetryDelay);
  }
  core::Error cause = core::Join(
      core::Errorf("stopped-state persistence exceeded the {} total cleanup bound",
                   core::Duration(ollamaGuardianCleanupTimeout).String()),
      last, cleanup.Err());
  // One further transition is made after the bound has passed, because the record should not be
  // left in a phase that looks unfinished. It overwrites the "stopped" phase set in candidate.
  return persistTerminalOllamaCleanupFailure(candidate, cause, transition, logFailure);
}

core::Error persistStoppedOllamaOwnership(const ollamaOwnershipRecord& record, const ollamaTransition& transition,
                                          const ollamaWait& wait) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), ollamaGuardianCleanupTimeout);
  core::CancelScope scope(cancel);
  return persistStoppedOllamaOwnershipUntil(ctx, record, transition, wait, logOllamaCleanupTerminalFailure);
}

core::Error recoverInstallerOwnedOllama(const std::string& target, std::chrono::milliseconds wait) {
  const std::string clean = core::filepath::Clean(target);
  const std::string path = ollamaOwnershipRecordPath(clean);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto current = readOllamaOwnershipRecord(clean);
    if (current.err) return current.err;
    if (!current.exists) return {};
    const ollamaOwnershipRecord& r = current.record;
    // Decided before any process id is looked at. Waiting would not help, since this phase is
    // terminal, so the record stays until someone removes it.
    if (r.Phase == "cleanup-failed") {
      return core::Errorf(
          "prior installer-owned Ollama cleanup reached a terminal failure: {}; refusing to adopt or signal any PID "
          "(remove {} once nothing runs under it)",
          r.CleanupFailure, path);
    }
    // Nothing can run under a record whose guardian and child are both gone
    // (a guardian killed with its session leaves its last phase behind).
    const bool guardianGone = !platform::ProcessAlive(static_cast<pid_t>(r.GuardianPID));
    // A child id of 0 means that none was recorded.
    const bool childGone = r.ChildPID == 0 || !platform::ProcessAlive(static_cast<pid_t>(r.ChildPID));
    // With guardian 4100 and child 4101 both gone, even a "running" record is settled; with 4101
    // still alive it is not. An id since reused by another process counts as alive, which leads to
    // waiting and refusal, not to removal.
    const bool settled = r.Phase == "intent" || r.Phase == "stopped" || (r.GuardianPID > 0 && guardianGone && childGone);
    if (settled) {
      // Removal does not end the loop. Success is returned only when a later read finds no record,
      // so one that appears in between is judged by itself.
      if (auto err = removeOllamaOwnershipRecord(clean, r.Token)) {
        return core::Errorf("clean recoverable Ollama ownership {}: {}", r.Phase, err);
      }
    } else if (std::chrono::steady_clock::now() >= deadline) {
      return core::Errorf(
          "owned Ollama remains in {} state with unavailable guardian; refusing to adopt or signal any PID (record {})",
          core::Quote(r.Phase), path);
    }
    std::this_thread::sleep_for(ollamaStoppedRetryDelay);
  }
}

// Read errors count as "not removed yet" and are tried again until the time is up. A timeout of 0
// returns false without looking.
bool waitForOllamaOwnershipRecordRemoval(const std::string& target, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto current = readOllamaOwnershipRecord(target);
    if (!current.err && !current.exists) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace vemo::installer
