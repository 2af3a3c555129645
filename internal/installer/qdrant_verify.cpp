/*
 * Proves that a placed Qdrant executable is the approved build and that it runs. Its SHA-256 is
 * compared with the digest in the build settings, its --version output is parsed strictly, and a
 * throwaway server is polled on loopback until it answers. Before either execution the file is
 * opened and held, hashed through that descriptor, matched against its path again and then started
 * from the same descriptor. The smoke test first ends servers left by earlier runs, found through
 * a random mark kept in their folder and their environment, and removes its own folder on the way
 * out. verifyCompletedStack turns the outcome into a pass or fail check.
 */
#include "internal/installer/qdrant_verify.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <optional>
#include <future>
#include <thread>

#include "internal/core/context.h"
#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/installer/paths.h"
#include "internal/installer/private_mode.h"
#include "internal/net/url.h"
#include "internal/payloadformat/payloadformat.h"
#include "internal/platform/dial.h"
#include "internal/platform/env.h"
#include "internal/platform/nofollow.h"
#include "internal/platform/proc.h"
#include "internal/platform/process.h"
#include "internal/platform/service_process.h"
#include "internal/platform/walk.h"

namespace vemo::installer {
namespace {

// Bytes of --version output kept; the excerpt shows at most 512 of them.
constexpr size_t maxVersionOutput = 65536;
// Goes with LimitMode::Truncate in the readiness client: a longer body is cut, not treated as a
// failure, because only the status code decides.
constexpr uint64_t maxReadinessBody = 1 << 20;

// Anchored at both ends, so the whole line must be the version: "qdrant v1.2.3" and "qdrant 1.2.3"
// both capture "1.2.3", while "qdrant 1.2" and "qdrant 1.2.3-dev" do not match. The static is
// built once, on first use.
const RE2& qdrantVersionLinePattern() {
  static const RE2 re(R"(^qdrant v?([0-9]+\.[0-9]+\.[0-9]+)$)");
  return re;
}

// An empty Error means success. A lone failure is returned as it is, and only two real failures
// are joined.
core::Error joinErrors(core::Error first, core::Error second) {
  if (!first) return second;
  if (!second) return first;
  return core::Join(first, second);
}

// Hashes through the held descriptor first and compares the path with it afterwards, so a digest
// that passes belongs to the file the path still names. Both the --version run and the smoke start
// call this right before they execute the file.
core::Error verifyHeldQdrantIntegrity(const std::string& path, const heldExecutable& held, std::string_view goos,
                                      std::string_view goarch, const BuildSettings& settings) {
  auto digest = hashHeldRegularFile(held.file, held.info, payloadformat::MaxFileBytes);
  if (!digest) return digest.error();
  if (auto err = revalidateExecutablePathForVersion(path, held)) return err;
  auto approved = approvedQdrantHash(settings, goos, goarch);
  if (!approved) return approved.error();
  // The comparison is on text, so an approved digest has to be written exactly as SumHex prints
  // it.
  if (*digest != *approved) return core::Errorf("held Qdrant hash {} does not match approved hash {}", *digest, *approved);
  return {};
}

// Closes the file and then the parent guard, and goes on to the parent even when the file failed
// to close. A missing file or guard is skipped, so a partly filled heldExecutable may be passed.
// Callers that already have an error to report drop this result.
core::Error closeHeld(heldExecutable& held) {
  core::Error err;
  if (held.file.fd() >= 0) err = held.file.Close();
  if (held.parent) err = joinErrors(err, held.parent->Close());
  return err;
}

}  // namespace

// Binds and listens on the port for a moment and gives it back before returning, so that the smoke
// server can take it. A failure carries the address in a typed error, with the system error as its
// cause.
core::Error probeFreeLoopbackPort(int port) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  core::Error cause;
  const int on = 1;
  // SO_REUSEADDR lets the bind succeed while old connections of an ended server are still in
  // TIME_WAIT. On Linux a socket that is still listening on the port makes the bind fail all the
  // same.
  if (fd < 0) {
    cause = core::NewSyscallError("socket", errno);
  } else if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    cause = core::NewSyscallError("setsockopt", errno);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // The cast loses nothing for the smoke test's ports: the configured one is checked to be 1 to
    // 65535, and the one after it to be at most 65535.
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      cause = core::NewSyscallError("bind", errno);
    } else if (::listen(fd, 1) != 0) {
      cause = core::NewSyscallError("listen", errno);
    }
  }
  if (cause) {
    // The cause was built from errno before this close, which could overwrite it.
    if (fd >= 0) ::close(fd);
    return core::NewTypedError(qdrantSmokePortInUse{address},
                               fmt::format("required Qdrant smoke-test listener {} is already in use", address),
                               {cause});
  }
  if (::close(fd) != 0) {
    return core::Errorf("close Qdrant smoke-test port probe {}: {}", address, core::NewSyscallError("close", errno));
  }
  return {};
}

namespace {

// Whether the environment file at path holds exactly the entry marker;
// nullopt when it reads empty (a kernel thread, or a process whose main
// thread has ended) or cannot be read.
std::optional<bool> environmentHolds(const std::string& path, const std::string& marker) {
  auto env = platform::ReadFile(path);
  if (!env || env->empty()) return std::nullopt;
  // The entries of a /proc environment are separated by NUL bytes. The separator needs its
  // explicit length of 1, since a view made from the bare literal would stop at the NUL and be
  // empty. Whole entries are compared, so a longer value that starts with the marker does not
  // count.
  for (std::string_view entry : core::Split(*env, std::string_view("\0", 1))) {
    if (entry == marker) return true;
  }
  return false;
}

}  // namespace

// The processes (of any user we can read) whose environment holds exactly
// the entry marker, each with the start time it had when its environment
// was read. A process whose main thread has ended reads as an empty
// environment while its other threads still run and hold its sockets (a
// killed server tearing down its threads): its threads' own environments
// still tell it. An id whose start time changed while it was read (the
// process ended and its id went to another) is left out.
std::vector<qdrantSmokeProcess> qdrantSmokeProcessesWithMark(const std::string& marker) {
  std::vector<qdrantSmokeProcess> out;
  platform::DirEntries procs = platform::ReadDir("/proc");
  for (const auto& e : procs.entries) {
    const std::string& name = e.Name();
    // /proc also lists names that are not processes; only names made of digits are process ids.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    int pid = 0;
    // A number too large for int leaves pid at 0, which the next check drops.
    std::from_chars(name.data(), name.data() + name.size(), pid);
    if (pid <= 1 || pid == platform::Getpid()) continue;
    // The start time is read before and after the environment. Equal values mean that the
    // environment in between came from one and the same process.
    auto before = platform::ReadProcessStat(pid);
    if (!before) continue;
    const std::string dir = "/proc/" + name;
    std::optional<bool> holds = environmentHolds(dir + "/environ", marker);
    // Only an empty or unreadable environment sends the search to the threads. One that was read
    // and lacks the marker has already answered false.
    if (!holds) {
      for (const auto& task : platform::ReadDir(dir + "/task").entries) {
        if (task.Name() == name) continue;
        // The condition tests whether the optional has a value, not whether that value is true:
        // the first thread whose environment can be read decides, even with false.
        if ((holds = environmentHolds(dir + "/task/" + task.Name() + "/environ", marker))) break;
      }
    }
    if (!holds.value_or(false)) continue;
    auto after = platform::ReadProcessStat(pid);
    if (!after || after->StartTicks != before->StartTicks) continue;
    out.push_back({pid, before->StartTicks});
  }
  return out;
}

// Has three outcomes: a handle on the process found, null when that process is gone or its id now
// belongs to another, and an error when the handle could not be opened for a reason other than
// ESRCH. Callers must test for null as well as for an error.
core::Result<std::unique_ptr<platform::ServiceProcess>> holdQdrantSmokeProcess(const qdrantSmokeProcess& found) {
  auto held = platform::ServiceProcess::Adopt(found.Pid);
  if (!held) {
    if (held.error().errnum() == ESRCH) return nullptr;
    return std::unexpected(held.error());
  }
  // The handle names whichever process had the id when it was opened: it is
  // the one found only if that process still started at the same moment.
  // Once this holds, the handle keeps naming it, whatever becomes of the id.
  auto now = platform::ReadProcessStat(found.Pid);
  // For example, a process found as id 700 with start 5000 ends and the id goes to one started at
  // 9000: the handle then names the newcomer, the ticks differ, and null keeps the caller from
  // signalling it.
  if (!now || now->StartTicks != found.StartTicks) return nullptr;
  return std::move(*held);
}

namespace {

// The run mark of a smoke folder's record: 32 lower-case hex digits, or ""
// when the record is missing or damaged.
std::string readSmokeRunRecord(const std::string& folder) {
  auto f = platform::OpenRegularNoFollow(core::filepath::Join({folder, std::string(qdrantSmokeRecordName)}));
  if (!f) return "";
  // A valid record is 33 bytes, the 32 digits and a newline, so 256 leaves ample room while
  // keeping the read small.
  auto text = f->file.ReadAll(256);
  if (!text) return "";
  std::string mark(core::TrimSpace(*text));
  // The strict shape matters because the mark chooses which processes are killed. Anything else
  // becomes "", and the caller then searches for no process.
  if (mark.size() != 32 || mark.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  return mark;
}

}  // namespace

// For each smoke folder directly under target: reads its mark, kills the processes that carry it,
// waits until they are gone and then removes the folder. A failure in one folder is collected and
// the others are still handled. The bound starts afresh for each folder, so the whole call can
// take longer than bound.
core::Error endEarlierQdrantSmokes(const std::string& target, std::chrono::milliseconds bound) {
  platform::DirEntries listed = platform::ReadDir(target);
  if (listed.err) return core::Errorf("look for earlier Qdrant smoke tests: {}", listed.err);
  std::vector<core::Error> errs;
  for (const auto& e : listed.entries) {
    if (!e.Name().starts_with(qdrantSmokePrefix) || e.Type() != platform::FileType::Dir) continue;
    const std::string folder = core::filepath::Join(std::vector<std::string>{target, e.Name()});
    const std::string mark = readSmokeRunRecord(folder);
    bool stopped = true;
    // Without a valid mark there is nothing to search for, stopped stays true and the folder is
    // removed directly. verifyQdrantSmoke writes the record before it starts a server.
    if (!mark.empty()) {
      const std::string marker = std::string(qdrantSmokeRunEnv) + "=" + mark;
      std::vector<std::unique_ptr<platform::ServiceProcess>> killed;
      for (const qdrantSmokeProcess& found : qdrantSmokeProcessesWithMark(marker)) {
        auto held = holdQdrantSmokeProcess(found);
        // A process that could not be held is passed over here, but the second search below still
        // sees it while it runs and reports it at the deadline.
        if (!held || !*held) continue;
        (void)(*held)->Signal(SIGKILL);
        killed.push_back(std::move(*held));
      }
      // One deadline serves both the waits and the second search: with a bound of 5000 ms, a first
      // process that takes 3000 ms to exit leaves 2000 ms for all the rest. The signals go out
      // before any wait, so the processes exit side by side.
      const auto deadline = std::chrono::steady_clock::now() + bound;
      // A process is gone once its pidfd says so: its environment becomes
      // unreadable earlier in its exit, while its listener is still open.
      for (const auto& p : killed) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The time left is raised to zero once the deadline has passed, so a process that has
        // already exited is still recognised and not reported as running.
        if (!p->ExitedWithin(std::max(left, std::chrono::milliseconds(0)))) {
          stopped = false;
          errs.push_back(core::Errorf("an earlier Qdrant smoke test of {} is still running", folder));
          break;
        }
      }
      // Searches by the mark again, for a process that was not in the first list or could not be
      // held. Nothing is signalled here; the loop only waits for the search to come back empty.
      while (stopped && !qdrantSmokeProcessesWithMark(marker).empty()) {
        if (std::chrono::steady_clock::now() >= deadline) {
          stopped = false;
          errs.push_back(core::Errorf("an earlier Qdrant smoke test of {} is still running", folder));
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // The folder goes only once nothing of its run can write there.
    if (stopped) {
      if (core::Error err = platform::RemoveAll(folder)) {
        errs.push_back(core::Errorf("remove earlier Qdrant smoke storage: {}", err));
      }
    }
  }
  return core::Join(std::move(errs));
}

namespace {

// Connects to 127.0.0.1:port until a connection fails, within bound.
core::Error waitForClosedLoopbackPort(int port, std::chrono::milliseconds bound) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    // The connection is tried before the clock is read, so even a zero bound gets one attempt. An
    // attempt may itself last up to two seconds, so the call can end later than bound.
    if (!platform::AcceptsTCP(address, std::chrono::milliseconds(2000))) return {};
    if (std::chrono::steady_clock::now() >= deadline) {
      return core::Errorf("Qdrant smoke-test port {} was still open {} after the process was stopped", address,
                          core::Duration(bound).String());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

// Entries have the form os/arch=digest. The first entry with the right key and a non-empty digest
// wins, and one with nothing after the equals sign is passed over.
core::Result<std::string> approvedQdrantHash(const BuildSettings& settings, std::string_view goos,
                                             std::string_view goarch) {
  // The equals sign is part of the key, so "linux/arm=" cannot match an entry that starts with
  // "linux/arm64=".
  const std::string key = std::string(goos) + "/" + std::string(goarch) + "=";
  for (const std::string& entry : settings.ApprovedQdrantDigests) {
    if (entry.starts_with(key) && entry.size() > key.size()) return entry.substr(key.size());
  }
  return std::unexpected(core::Errorf("no approved Qdrant hash for {}/{}", goos, goarch));
}

core::Result<std::string> approvedQdrantHash(std::string_view goos, std::string_view goarch) {
  return approvedQdrantHash(CompiledBuildSettings(), goos, goarch);
}

// Compares the digest recorded in the manifest with the approved one and reads no file contents;
// the bytes are hashed once the file is placed. The platform comes from the manifest, not from the
// host.
core::Error verifyPayloadQdrantPreflight(const validatedPayload& payload, const BuildSettings& settings) {
  if (!payload.Files) return errPayloadUnavailable;
  const payloadformat::Manifest& m = payload.Manifest;
  auto path = payloadformat::QdrantPath(m.GOOS);
  if (!path) return path.error();
  const payloadformat::File* record = nullptr;
  for (const payloadformat::File& f : m.Files) {
    // The loop does not stop at a match, so if the path were listed twice the last record would
    // count.
    if (f.Path == *path) record = &f;
  }
  if (record == nullptr) return core::Errorf("embedded payload is missing Qdrant at {}", *path);
  auto approved = approvedQdrantHash(settings, m.GOOS, m.GOARCH);
  if (!approved) return approved.error();
  if (record->SHA256 == *approved) return {};
  return core::Errorf("embedded Qdrant hash {} does not match approved {}/{} hash {}", record->SHA256, m.GOOS, m.GOARCH,
                      *approved);
}

core::Error verifyPayloadQdrantPreflight(const validatedPayload& payload) {
  return verifyPayloadQdrantPreflight(payload, CompiledBuildSettings());
}

core::Result<openedNoFollow> openExecutableGuardNoFollow(const std::string& path) {
  auto opened = openNoFollow(path, false);
  if (!opened) {
    // A symbolic link gets its own message without a cause; other open failures keep theirs.
    if (opened.error().Is(errSymbolicLink)) {
      return std::unexpected(core::Errorf("{} is not a stable guarded executable", path));
    }
    return std::unexpected(core::Errorf("hold executable {}: {}", path, opened.error()));
  }
  if (auto err = rejectPlatformReparseHandle(opened->file, path)) return std::unexpected(err);
  return opened;
}

// Opens the parent guard first and the executable second, then checks that the path still leads to
// what was opened. On success the caller owns both handles and passes them to closeHeld; on
// failure whatever was opened is closed here.
core::Result<heldExecutable> holdExecutablePathForVersion(const std::string& path) {
  heldExecutable held;
  auto parent = openDirectoryIdentityGuard(core::filepath::Dir(path));
  if (!parent) return std::unexpected(core::Errorf("hold Qdrant parent before --version: {}", parent.error()));
  held.parent = std::move(*parent);
  auto leaf = openExecutableGuardNoFollow(path);
  if (!leaf) {
    (void)held.parent->Close();
    return std::unexpected(core::Errorf("hold Qdrant leaf before --version: {}", leaf.error()));
  }
  held.file = std::move(leaf->file);
  held.info = leaf->info;
  if (auto err = revalidateExecutablePathForVersion(path, held)) {
    (void)closeHeld(held);
    return std::unexpected(err);
  }
  return held;
}

// Checks the parent guard and then the path itself, without following a link, against the file
// information taken at opening. This compares identity and not contents: a file rewritten in place
// keeps its identity, and it is the hash that covers its bytes.
core::Error revalidateExecutablePathForVersion(const std::string& path, const heldExecutable& held) {
  if (!held.parent) return core::Errorf("Qdrant parent changed before --version: {}",
                                        core::NewError("directory identity guard is unavailable"));
  if (auto err = held.parent->Verify()) return core::Errorf("Qdrant parent changed before --version: {}", err);
  auto now = platform::Lstat(path);
  if (!now) return core::Errorf("reinspect Qdrant immediately before --version: {}", now.error());
  if (now->IsSymlink() || !now->IsRegular() || !now->SameFile(held.info)) {
    return core::NewError("Qdrant leaf changed identity immediately before --version");
  }
  return {};
}

// Hashes the open file and accepts the digest only if the byte count equals the size known at
// opening and the file has the same size and identity afterwards. The descriptor's own offset
// plays no part, so the same handle can be hashed again and then executed.
core::Result<std::string> hashHeldRegularFile(const platform::File& file, const platform::FileInfo& initial,
                                              int64_t maximum) {
  if (file.fd() < 0) return std::unexpected(core::NewError("held regular file is unavailable for hashing"));
  const std::string name = file.Name();
  if (maximum < 0 || initial.Size > maximum) {
    return std::unexpected(core::Errorf("{} exceeds the {}-byte verification bound", name, maximum));
  }
  core::Sha256Hasher h;
  int64_t read = 0;
  std::vector<char> buf(1 << 20);
  // Positional reads from the start, whatever the descriptor's offset.
  while (read <= maximum) {
    // Allows one byte beyond maximum, so that growth shows: with a maximum of 10 and a file that
    // grew from 10 to 12 bytes, 11 are read, the loop ends and the check below refuses it. Inside
    // the loop want is at least 1, so a read of 0 means the end of the file.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), maximum + 1 - read));
    auto n = platform::ReadAt(file, std::span<char>(buf.data(), want), read);
    if (!n) return std::unexpected(core::Errorf("hash {}: {}", name, n.error()));
    if (*n == 0) break;
    h.Write(std::string_view(buf.data(), *n));
    read += static_cast<int64_t>(*n);
  }
  auto after = platform::Fstat(file);
  if (!after) return std::unexpected(core::Errorf("stat {} after hashing: {}", name, after.error()));
  // If 5 bytes are appended to a 100-byte file during the hashing and get read, read is 105
  // against an initial size of 100, and the digest is discarded.
  if (read != initial.Size || read > maximum || after->Size != read || !after->SameFile(initial)) {
    return std::unexpected(core::Errorf("{} changed size or identity during bounded hashing", name));
  }
  return h.SumHex();
}

// Checks the file without running it. The first look at the path gives a plain message for a link
// or a non-regular file; the hash is then taken through a held descriptor. goos and goarch only
// select the approved digest.
core::Error verifyPlacedQdrantIntegrity(const std::string& path, std::string_view goos, std::string_view goarch,
                                        const BuildSettings& settings) {
  auto info = platform::Lstat(path);
  if (!info) return core::Errorf("inspect placed Qdrant: {}", info.error());
  if (info->IsSymlink() || !info->IsRegular()) return core::NewError("placed Qdrant must be a regular file");
  if (auto err = rejectPlatformReparsePoint(path)) return err;
  auto held = holdExecutablePathForVersion(path);
  if (!held) return held.error();
  auto digest = hashHeldRegularFile(held->file, held->info, payloadformat::MaxFileBytes);
  core::Error err;
  // The first failing step decides the message. The path is checked before the digests are
  // compared, so a file replaced during the hashing is reported as changed and not as a wrong
  // hash.
  if (!digest) {
    err = digest.error();
  } else if (auto changed = revalidateExecutablePathForVersion(path, *held)) {
    err = core::Errorf("placed Qdrant changed across integrity hashing: {}", changed);
  } else if (auto approved = approvedQdrantHash(settings, goos, goarch); !approved) {
    err = approved.error();
  } else if (*digest != *approved) {
    err = core::Errorf("placed Qdrant hash {} does not match approved hash {}", *digest, *approved);
  }
  core::Error closed = closeHeld(*held);
  // A failed check outranks a failed close, which is reported only when the checks passed.
  return err ? err : closed;
}

core::Error verifyPlacedQdrantIntegrity(const std::string& path, std::string_view goos, std::string_view goarch) {
  return verifyPlacedQdrantIntegrity(path, goos, goarch, CompiledBuildSettings());
}

// Runs the executable with --version, but only after its hash matched, so a file with another
// digest is not executed. The result must equal qdrantExpectedVersion exactly, and the path must
// still name the held file when the run is over.
core::Error verifyPlacedQdrantVersion(const std::string& path, const BuildSettings& settings,
                                      std::chrono::milliseconds timeout) {
  auto held = holdExecutablePathForVersion(path);
  if (!held) return held.error();
  const hostPlatform host = currentHostPlatform();
  if (auto err = verifyHeldQdrantIntegrity(path, *held, host.OS, host.Arch, settings)) {
    (void)closeHeld(*held);
    return core::Errorf("verify the held Qdrant immediately before execution: {}", err);
  }
  // The timeout starts after the hashing and covers only the run.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), timeout);
  core::CancelScope scope(cancel);
  platform::Command cmd;
  cmd.Path = path;
  cmd.Args = {path, "--version"};
  // The run uses the descriptor that was just hashed. Looking the path up again could reach a
  // different file.
  cmd.ExecFd = held->file.fd();
  cmd.CombinedOutput = true;
  cmd.MaxStdout = maxVersionOutput;
  platform::RunResult r = platform::Run(ctx, std::move(cmd));

  core::Error result;
  // Asked before r.Err, so that a run stopped by the timeout is reported as stopped and not as a
  // failed command.
  if (core::Error ended = ctx.Err()) {
    result = core::Errorf("Qdrant --version was stopped before it answered: {}", ended);
  } else if (r.Err) {
    result = core::Errorf("Qdrant --version failed: {} (output: {})", r.Err, boundedCommandOutput(r.Stdout));
  } else if (auto version = parseExactQdrantVersionOutput(r.Stdout); !version) {
    result = version.error();
  } else if (*version != qdrantExpectedVersion) {
    result = core::Errorf("Qdrant version is {}, expected exactly {}", *version, qdrantExpectedVersion);
  }
  core::Error after;
  // Done after a failed run too; when both go wrong the two errors are joined.
  if (auto err = revalidateExecutablePathForVersion(path, *held)) {
    after = core::Errorf("Qdrant path changed across --version execution: {}", err);
  }
  core::Error err = joinErrors(result, after);
  core::Error closed = closeHeld(*held);
  return err ? err : closed;
}

core::Error verifyPlacedQdrantVersion(const std::string& path) {
  return verifyPlacedQdrantVersion(path, CompiledBuildSettings());
}

// Accepts blank lines, the jemalloc notice and exactly one version line; any other text fails the
// parse. For example, "qdrant 1.2.3\r\n" gives "1.2.3".
core::Result<std::string> parseExactQdrantVersionOutput(std::string_view output) {
  std::string text(output);
  // Removes the carriage return in front of a newline and searches again from the start, so
  // several in a row before one newline all go.
  for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  int found = 0;
  std::string version;
  for (std::string_view line : core::Split(text, "\n")) {
    line = core::TrimSpace(line);
    if (line.empty()) continue;
    std::string captured;
    if (RE2::FullMatch(line, qdrantVersionLinePattern(), &captured)) {
      ++found;
      version = captured;
      continue;
    }
    if (line == qdrantJemallocNotice) continue;
    return std::unexpected(
        core::Errorf("Qdrant version output contains unrecognized text: {}", boundedCommandOutput(line)));
  }
  // Zero and several version lines are both refused, even when the same line is merely repeated.
  if (found != 1) {
    return std::unexpected(core::Errorf("Qdrant version output must contain exactly one full version line, found {}: {}",
                                        found, boundedCommandOutput(output)));
  }
  return version;
}

// Makes command output fit for a one-line error message: line breaks and tabs become spaces, and
// blank output becomes a visible placeholder.
std::string boundedCommandOutput(std::string_view output) {
  std::string s(output);
  for (char& c : s) {
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  }
  std::string t(core::TrimSpace(s));
  if (t.empty()) return "<no output>";
  // The limit counts bytes, and the ellipsis comes on top: 600 bytes give the first 512 and the
  // mark.
  if (t.size() > 512) t = t.substr(0, 512) + "…";
  return t;
}

// Drops the inherited QDRANT__ settings and adds this run's own, so that the user's environment
// cannot point the throwaway server at other storage, another host or other ports. The remaining
// variables are passed on.
std::vector<std::string> controlledQdrantSmokeEnvironment(const std::vector<std::string>& environment,
                                                          const std::string& storage, int httpPort, int grpcPort) {
  std::vector<std::string> out;
  for (const std::string& entry : environment) {
    // An entry without an equals sign is taken whole as the name. The name is upper-cased for the
    // comparison, so a lower-case spelling of the prefix is dropped too.
    const std::string name = entry.substr(0, entry.find('='));
    if (core::ToUpper(name).starts_with("QDRANT__")) continue;
    out.push_back(entry);
  }
  out.push_back("QDRANT__STORAGE__STORAGE_PATH=" + storage);
  out.push_back("QDRANT__STORAGE__SNAPSHOTS_PATH=" + core::filepath::Join({storage, "snapshots"}));
  out.push_back("QDRANT__SERVICE__HOST=127.0.0.1");
  out.push_back("QDRANT__SERVICE__HTTP_PORT=" + std::to_string(httpPort));
  out.push_back("QDRANT__SERVICE__GRPC_PORT=" + std::to_string(grpcPort));
  out.push_back("QDRANT__TELEMETRY_DISABLED=true");
  return out;
}

// Returns the address without trailing slashes, together with its port as a number. Loopback is
// enforced by the validator shared with the Ollama address, whose messages are reworded to name
// qdrant_url.
core::Result<qdrantOrigin> verifiedQdrantOrigin(std::string_view value) {
  std::string_view trimmed = core::TrimSpace(value);
  if (trimmed.empty()) return std::unexpected(core::NewError("config.json qdrant_url is required for verification"));
  if (auto host = validateLoopbackOllamaURL(trimmed); !host) {
    std::string text = host.error().message();
    // The replacement does not contain the text searched for, so the loop ends. The 10 is the
    // length of "ollama_url".
    for (size_t at; (at = text.find("ollama_url")) != std::string::npos;) text.replace(at, 10, "qdrant_url");
    return std::unexpected(core::NewError(text));
  }
  auto u = net::URL::Parse(trimmed);
  if (!u) return std::unexpected(u.error());
  const std::string port = u->Port();
  int p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p, 10);
  // An empty port is refused; no default is assumed. Comparing end with the end of the text
  // refuses trailing characters, as in "6333x", and the range check refuses values such as 0 or
  // 70000.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || p < 1 || p > 65535) {
    return std::unexpected(core::NewError("config.json qdrant_url has an invalid port"));
  }
  std::string origin(trimmed);
  while (origin.ends_with('/')) origin.pop_back();
  return qdrantOrigin{origin, p};
}

// Starts the placed server on throwaway storage, waits for a 2xx answer, kills it and waits for
// its port to close. Leftovers of earlier runs must go before the ports are probed, since such a
// server would still hold them. Once the smoke folder is set up, every return goes through finish.
core::Error verifyQdrantSmoke(const std::string& target, const ollamaSetupConfig& config,
                              const qdrantSmokeOptions& options) {
  auto origin = verifiedQdrantOrigin(config.QdrantURL);
  if (!origin) return origin.error();
  const int port = origin->Port;
  // gRPC takes the port after the HTTP one, so 65534 is the highest usable value: 65535 would need
  // 65536.
  if (port + 1 > 65535) return core::NewError("configured Qdrant HTTP port leaves no bounded gRPC smoke-test port");
  // A smoke server of an earlier run that was killed holds the port and its
  // folder: it is ended (found by its run's record) and the folder removed.
  if (auto err = endEarlierQdrantSmokes(target, options.ReleaseBound)) return err;
  // Both ports must be free before the start; otherwise another server could give the readiness
  // answer in place of the one under test.
  if (auto err = probeFreeLoopbackPort(port)) return err;
  if (auto err = probeFreeLoopbackPort(port + 1)) return err;
  auto relative = payloadformat::QdrantPath(currentHostPlatform().OS);
  if (!relative) return relative.error();
  const std::string qdrantPath = core::filepath::Join({target, *relative});
  const hostPlatform host = currentHostPlatform();
  if (auto err = verifyPlacedQdrantIntegrity(qdrantPath, host.OS, host.Arch, options.Settings)) {
    return core::Errorf("reverify placed Qdrant integrity: {}", err);
  }
  if (auto err = verifyPlacedQdrantVersion(qdrantPath, options.Settings, options.VersionTimeout)) {
    return core::Errorf("reverify placed Qdrant version: {}", err);
  }

  // Eight random bytes become 16 hex digits behind the prefix by which endEarlierQdrantSmokes
  // recognises these folders.
  auto suffix = core::RandomBytes(8);
  if (!suffix) return core::Errorf("create throwaway Qdrant storage: {}", suffix.error());
  const std::string smoke = core::filepath::Join({target, std::string(qdrantSmokePrefix) + core::HexEncode(*suffix)});
  if (core::Error err = platform::Mkdir(smoke, 0700)) {
    return core::Errorf("create throwaway Qdrant storage: {}", err);
  }
  // The mode given to mkdir is narrowed by the umask, and a default ACL on the parent would be
  // inherited. This step sets exactly 0700 and removes such entries.
  if (auto err = setPlacedPathMode(smoke, 0700)) {
    (void)platform::RemoveAll(smoke);
    return core::Errorf("restrict throwaway Qdrant storage: {}", err);
  }
  // From here on the folder goes on every way out, after the process.
  std::unique_ptr<platform::ServiceProcess> process;
  std::thread waiter;
  std::future<core::Error> ended;
  // A future can be read only once. This flag records that ended was already consumed, so that
  // finish does not read it again.
  bool endTaken = false;
  core::Error endStatus;
  // Ends the run in a fixed order: kill, collect the exit status, join the waiter, remove the
  // folder. The server must be gone first, because it could still write into the folder. Before
  // the start process is null and only the removal happens. A failed removal is reported only when
  // there is no earlier error.
  auto finish = [&](core::Error err) {
    if (process && !endTaken) {
      (void)process->Signal(SIGKILL);
      endStatus = ended.get();
      endTaken = true;
    }
    if (waiter.joinable()) waiter.join();
    if (core::Error removed = platform::RemoveAll(smoke); removed && !err) {
      return core::Errorf("remove throwaway Qdrant storage: {}", removed);
    }
    return err;
  };

  const std::string storage = core::filepath::Join({smoke, "storage"});
  if (core::Error err = platform::Mkdir(storage, 0700)) {
    return finish(core::Errorf("create Qdrant smoke storage directory: {}", err));
  }
  if (auto err = setPlacedPathMode(storage, 0700)) {
    return finish(core::Errorf("create Qdrant smoke storage directory: {}", err));
  }
  // The run's record, flushed before the spawn: a rerun after this run was
  // killed finds the server by the mark its environment carries.
  auto mark = core::RandomBytes(16);
  if (!mark) return finish(core::Errorf("create Qdrant smoke record: {}", mark.error()));
  // 16 random bytes give 32 lower-case hex digits, the only form readSmokeRunRecord accepts.
  const std::string runMark = core::HexEncode(*mark);
  if (auto err = writeExclusiveSynced(core::filepath::Join({smoke, std::string(qdrantSmokeRecordName)}),
                                      runMark + "\n", 0600)) {
    return finish(core::Errorf("create Qdrant smoke record: {}", err));
  }
  const std::string logPath = core::filepath::Join({smoke, "qdrant.log"});
  auto log = platform::OpenFile(logPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!log) return finish(core::Errorf("create Qdrant smoke log: {}", log.error()));

  // The server runs from the file held and hashed just before its start.
  auto held = holdExecutablePathForVersion(qdrantPath);
  if (!held) return finish(core::Errorf("start bundled Qdrant smoke process: {}", held.error()));
  // Hashed once more, because the file was opened anew after the --version run and the earlier
  // result belongs to a handle that is closed.
  if (auto err = verifyHeldQdrantIntegrity(qdrantPath, *held, host.OS, host.Arch, options.Settings)) {
    (void)closeHeld(*held);
    return finish(core::Errorf("verify the held Qdrant immediately before execution: {}", err));
  }
  platform::ServiceCommand cmd;
  cmd.Path = qdrantPath;
  cmd.Args = {qdrantPath};
  cmd.Env = controlledQdrantSmokeEnvironment(platform::Environ(), storage, port, port + 1);
  // Removes a mark inherited from the installer's own environment, so that the server carries only
  // this run's and is not taken for a process of another run.
  std::erase_if(*cmd.Env, [](const std::string& e) { return e.starts_with(std::string(qdrantSmokeRunEnv) + "="); });
  cmd.Env->push_back(std::string(qdrantSmokeRunEnv) + "=" + runMark);
  // The server dies with this thread: a killed installer leaves none.
  cmd.KillWithParent = true;
  cmd.Dir = target;
  cmd.StdoutFd = log->fd();
  cmd.StderrFd = log->fd();
  cmd.ExecFd = held->file.fd();
  auto started = platform::ServiceProcess::Start(std::move(cmd));
  (void)closeHeld(*held);
  (void)log->Close();
  // The installer's copies of the executable and log descriptors are closed by now, whether or not
  // the start succeeded.
  if (!started) return finish(core::Errorf("start bundled Qdrant smoke process: {}", started.error()));
  process = std::move(*started);
  if (options.OnPhase) options.OnPhase("started");
  std::promise<core::Error> slot;
  ended = slot.get_future();
  // The thread blocks in Wait and delivers the exit status through the promise, so the readiness
  // loop can ask without blocking. It uses a plain pointer, so process must outlive it, and it
  // must be joined before the function returns: destroying a joinable std::thread terminates the
  // program.
  waiter = std::thread([p = process.get(), slot = std::move(slot)]() mutable { slot.set_value(p->Wait()); });

  // Readiness: Qdrant listens on 127.0.0.1:P whatever loopback spelling
  // qdrant_url uses, so that is the address asked.
  httpclient::Options opts;
  opts.Timeout = options.RequestTimeout;
  opts.ConnectTimeout = options.RequestTimeout;
  // A proxy from the user's settings must not receive a request meant for this machine.
  opts.Proxy = httpclient::ProxyMode::None;
  opts.KeepAlive = false;
  opts.MaxResponseBytes = maxReadinessBody;
  opts.ResponseLimit = httpclient::LimitMode::Truncate;
  // Redirects are not followed, so a 3xx answer counts as not ready and the polling goes on.
  opts.CheckRedirect = [](const httpclient::RedirectRequest&, std::span<const httpclient::RedirectRequest>) {
    return httpclient::ErrUseLastResponse;
  };
  httpclient::Client client(opts);
  const std::string readyURL = "http://127.0.0.1:" + std::to_string(port) + "/";
  const auto readyDeadline = std::chrono::steady_clock::now() + options.ReadyBound;
  for (;;) {
    // Looks for an early exit before each request, so that a crashed server is reported at once
    // and not only when ReadyBound runs out.
    if (ended.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      endStatus = ended.get();
      endTaken = true;
      // Even an exit with a clean status is a failure here, since the server was supposed to keep
      // running; it gets a cause text of its own.
      core::Error cause = endStatus ? endStatus : core::NewError("process exited before its API became ready");
      return finish(core::Errorf("bundled Qdrant smoke process stopped early: {}", cause));
    }
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), options.RequestTimeout);
    core::CancelScope scope(cancel);
    httpclient::Request req;
    req.URL = readyURL;
    auto resp = client.Do(ctx, req);
    if (resp && resp->StatusCode >= 200 && resp->StatusCode <= 299) break;
    // Read after the request, so at least one is made and a 2xx answer counts even if it arrives
    // past the deadline.
    if (std::chrono::steady_clock::now() >= readyDeadline) {
      return finish(core::Errorf("bundled Qdrant did not answer at {} within {}", readyURL,
                                 core::Duration(options.ReadyBound).String()));
    }
    std::this_thread::sleep_for(options.PollInterval);
  }

  // ESRCH means that the process has already ended, which is the state wanted here.
  if (auto err = process->Signal(SIGKILL); err && err.errnum() != ESRCH) {
    return finish(core::Errorf("stop Qdrant smoke process: {}", err));
  }
  // Blocks until the waiter has collected the process. The status is not judged, because a kill is
  // the expected end. Setting endTaken keeps finish from signalling and reading a second time.
  endStatus = ended.get();
  endTaken = true;
  if (waiter.joinable()) waiter.join();
  core::Error released = waitForClosedLoopbackPort(port, options.ReleaseBound);
  // Reported once the port refuses connections but before the folder is removed, so the call can
  // still fail after this phase.
  if (!released && options.OnPhase) options.OnPhase("released");
  return finish(released);
}

completedStackVerificationHooks defaultCompletedStackVerificationHooks() {
  return {
      .LoadConfig = [](const std::string& target) { return loadPlacedOllamaConfig(target); },
      .VerifyQdrant = [](const std::string& target,
                         const ollamaSetupConfig& config) { return verifyQdrantSmoke(target, config); },
  };
}

// An empty error becomes "pass" without detail. Error text goes through cleanDiagnostic before it
// is put into the check.
verificationCheck resultOfVerification(const core::Error& err) {
  if (!err) return {"pass", ""};
  return {"fail", cleanDiagnostic(err.message())};
}

// Loads the placed configuration and hands it to the Qdrant step. The error beside the check is
// filled only from that step: missing hooks or an unreadable configuration give a "fail" check
// with an empty error, so callers must judge by the check.
completedStackVerification verifyCompletedStackWithHooks(const std::string& target, const lineWriter& stdout,
                                                         const completedStackVerificationHooks& hooks) {
  // Calling an empty std::function throws, so both hooks are tested before either is used.
  if (!hooks.LoadConfig || !hooks.VerifyQdrant) {
    return {{"fail", "installer verification dependencies are incomplete"}, {}};
  }
  auto config = hooks.LoadConfig(target);
  if (!config) {
    return {{"fail", cleanDiagnostic("read placed verification configuration: " +
                                     cleanDiagnostic(config.error().message()))}};
  }
  // The progress line is optional and is written only once the configuration has been read, just
  // before the slow step begins.
  if (stdout) stdout("  • Starting the bundled private search index with throwaway storage …\n");
  core::Error err = hooks.VerifyQdrant(target, *config);
  return {resultOfVerification(err), err};
}

completedStackVerification verifyCompletedStack(const std::string& target, const lineWriter& stdout) {
  return verifyCompletedStackWithHooks(target, stdout, defaultCompletedStackVerificationHooks());
}

}  // namespace vemo::installer
