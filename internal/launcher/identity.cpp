#include "internal/launcher/identity.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

#include "internal/core/filepath.h"
#include "internal/core/strings.h"
#include "internal/launcher/ownership.h"
#include "internal/net/hostport.h"
#include "internal/net/url.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"
#include "internal/platform/proc.h"

namespace vemo::launcher {

core::Error launcherCallError(int errnum) {
  if (errnum == 0) return core::NewError("system call failed without an error number");
  return core::ErrnoError(errnum);
}

core::Result<std::string> canonicalServiceExecutable(std::string_view path) {
  auto abs = platform::Abs(path);
  if (!abs) return std::unexpected(abs.error());
  auto resolved = platform::EvalSymlinks(*abs);
  return core::filepath::Clean(resolved ? *resolved : *abs);
}

core::Result<processIdentity> launcherServiceIdentity(int64_t pid) {
  auto fail = [](std::string_view stage, core::Error err) {
    return std::unexpected(stageLauncherOwnership(stage, std::move(err)));
  };
  if (pid < 2 || pid > maxServicePID) return fail(ownStage::OpenProcess, core::NewError("invalid process identifier"));
  const auto id = static_cast<pid_t>(pid);
  auto before = platform::ReadProcessStat(id);
  if (!before) return fail(ownStage::OpenProcess, before.error());
  if (before->State == 'Z') return fail(ownStage::OpenProcess, core::NewError("process has exited"));
  auto image = platform::ProcessImage(id);
  // A process that is exiting loses its image before it becomes a zombie:
  // wait that moment out, so an exit in progress reads as an exit and not as
  // an image that cannot be read. Releasing a large memory takes a while on
  // a busy machine, so the wait lasts as long as the kernel says the exit
  // has begun (up to a minute, against an exit stuck in the kernel); a
  // process without an image that is not exiting (a kernel thread) gets a
  // few milliseconds.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  for (int tries = 0; !image && image.error().Is(core::ErrNotExist); ++tries) {
    auto now = platform::ReadProcessStat(id);
    if (!now || now->State == 'Z' || now->StartTicks != before->StartTicks) {
      return fail(ownStage::OpenProcess, core::NewError("process has exited"));
    }
    if ((!now->Exiting && tries >= 100) || std::chrono::steady_clock::now() > giveUp) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    image = platform::ProcessImage(id);
  }
  if (!image) return fail(ownStage::QueryImage, image.error());
  if (image->empty()) return fail(ownStage::QueryImage, core::NewError("the kernel returned an invalid process-image length"));
  // The id must still name the process whose start time was read: an image
  // read from a process that replaced it would make a false identity.
  auto after = platform::ReadProcessStat(id);
  if (!after || after->StartTicks != before->StartTicks || after->State == 'Z') {
    return fail(ownStage::OpenProcess, core::NewError("process identifier was reused while it was identified"));
  }
  auto canonical = canonicalServiceExecutable(*image);
  if (!canonical) return fail(ownStage::CanonicalImage, canonical.error());
  if (before->StartTicks == 0) {
    return fail(ownStage::ProcessTime, core::NewError("the kernel returned an empty process creation time"));
  }
  return processIdentity{*canonical, fmt::format("linux-start-{}", before->StartTicks)};
}

bool serviceExecutableFileIdentityMatches(std::string_view left, std::string_view right) {
  auto a = platform::Stat(std::string(left));
  auto b = platform::Stat(std::string(right));
  return a && b && a->SameFile(*b);
}

bool sameServiceExecutable(std::string_view left, std::string_view right) {
  if (left == right) return true;
  auto a = canonicalServiceExecutable(left);
  auto b = canonicalServiceExecutable(right);
  if (a && b && *a == *b) return true;
  return serviceExecutableFileIdentityMatches(left, right);
}

bool processAlive(int64_t pid) {
  if (pid < 2 || pid > maxServicePID) return false;
  return platform::ProcessAlive(static_cast<pid_t>(pid));
}

recordedProcess recordedProcessState(int64_t pid, std::string_view started) {
  if (pid < 2 || pid > maxServicePID) return recordedProcess::gone;
  auto st = platform::ReadProcessStat(static_cast<pid_t>(pid));
  if (!st) return st.error().Is(core::ErrNotExist) ? recordedProcess::gone : recordedProcess::running;
  if (fmt::format("linux-start-{}", st->StartTicks) != started) return recordedProcess::gone;
  if (!st->ThreadGroupRunning()) return recordedProcess::gone;
  return st->State == 'Z' ? recordedProcess::exiting : recordedProcess::running;
}

core::Result<serviceEndpoint> launcherServiceEndpoint(std::string_view rawURL) {
  auto u = net::URL::Parse(core::TrimSpace(rawURL));
  if (!u) return std::unexpected(u.error());
  std::string host = u->Hostname();
  if (core::EqualFoldASCII(host, "localhost")) host = "127.0.0.1";
  if (host != "127.0.0.1" && host != "::1") {
    return std::unexpected(core::NewError("service listener is not an explicit loopback address"));
  }
  auto hp = net::SplitHostPort(u->Host);
  if (!hp) return std::unexpected(hp.error());
  const std::string_view port = hp->port;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::unexpected(core::NewError("invalid local service port"));
  }
  const int n = std::stoi(std::string(port));
  if (n < 1 || n > 65535) return std::unexpected(core::NewError("invalid local service port"));
  return serviceEndpoint{host, static_cast<uint16_t>(n)};
}

core::Result<bool> launcherProcessOwnsListener(int64_t pid, std::string_view rawURL) {
  auto endpoint = launcherServiceEndpoint(rawURL);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (pid < 2 || pid > maxServicePID) return false;
  return platform::ProcessOwnsLoopbackListener(static_cast<pid_t>(pid), endpoint->host == "::1", endpoint->port);
}

}  // namespace vemo::launcher
