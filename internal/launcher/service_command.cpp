#include "internal/launcher/service_command.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/launcher/identity.h"
#include "internal/launcher/launcher_log.h"
#include "internal/launcher/ownership.h"
#include "internal/launcher/port_probe.h"

namespace vemo::launcher {

namespace {
class discardWriter : public Writer {
 public:
  WriteResult Write(std::string_view p) override { return {p.size(), {}}; }
};
}  // namespace

core::Error waitContext(const core::Context& ctx, core::Duration delay) { return core::Sleep(ctx, delay.Chrono()); }

std::vector<std::string> withEnvironment(const std::vector<std::string>& env,
                                         const std::map<std::string, std::string>& values) {
  std::vector<std::string> out;
  out.reserve(env.size() + values.size());
  for (const std::string& entry : env) {
    bool replaced = false;
    for (const auto& [name, value] : values) {
      if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(entry);
  }
  for (const auto& [name, value] : values) out.push_back(name + "=" + value);
  return out;
}

Writer& consoleOnly(Writer& w) {
  static discardWriter discard;
  if (auto* tee = dynamic_cast<launcherTee*>(&w)) {
    Writer* console = tee->console();
    return console != nullptr ? *console : discard;
  }
  return w;
}

core::TaskGroup& serviceWatchers() {
  static core::TaskGroup group;
  return group;
}

namespace {

// The one thread that forks every owned service. A service is sent SIGKILL
// when the thread that forked it ends (KillWithParent), so it is forked
// here, on a thread that ends only with the process: a vemo killed outright
// takes its services with it, and one that ends in order has stopped them
// already. A starting thread that ends early (the setup that starts the
// local AI after the page opens) leaves its service running.
class serviceStarter {
 public:
  using started = core::Result<std::unique_ptr<platform::ServiceProcess>>;

  started start(platform::ServiceCommand cmd) {
    std::packaged_task<started()> task([&cmd] { return platform::ServiceProcess::Start(std::move(cmd)); });
    std::future<started> result = task.get_future();
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(task));
    }
    wake_.notify_one();
    return result.get();
  }

  // At the process's end: the thread ends, and with it every service it
  // started that is still running.
  ~serviceStarter() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::packaged_task<started()> task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<started()>> queue_;
  bool stopping_ = false;
  // Last: it starts once the members it uses exist.
  std::thread thread_{[this] { run(); }};
};

serviceStarter& ownedServiceStarter() {
  static serviceStarter starter;
  return starter;
}

}  // namespace

core::Result<ownedCommand> startOwnedCommand(platform::ServiceCommand cmd) {
  // The service ends when vemo does, however vemo ends. The watchers are
  // made first, so that at an orderly exit the starter (made after them)
  // ends first and no watcher waits on a service that still runs.
  (void)serviceWatchers();
  cmd.KillWithParent = true;
  auto started = ownedServiceStarter().start(cmd);
  if (!started) return std::unexpected(started.error());
  ownedCommand owned;
  owned.cmd = std::move(cmd);
  owned.process = std::shared_ptr<platform::ServiceProcess>(std::move(*started));
  owned.done = core::Chan<core::Error>(1);
  owned.stopTree = ownedProcessTreeStopper();
  serviceWatchers().Start([process = owned.process, done = *owned.done] {
    core::Error result = process->Wait();
    done.TrySend(result);  // room for the one result: never blocks
    done.Close();
  });
  return owned;
}

core::Error releaseOwnedCommand(ownedCommand& owned, const persist::fileOps& ops,
                                const std::function<void(const ownedCommand&)>& afterRelease) {
  if (!owned.process || !owned.process->Held()) return {};
  core::Error err = owned.process->Release();
  if (!err && afterRelease) afterRelease(owned);
  if (!err) {
    auto id = launcherServiceIdentity(owned.process->Pid());
    if (!id) {
      err = id.error();
    } else if (!sameServiceExecutable(id->executable, owned.record.Executable) ||
               id->started != owned.record.Started) {
      err = stageLauncherOwnership(
          ownStage::ImageMismatch, core::NewError("started service executable does not match the expected executable"));
    }
    // Ended by itself already (its pidfd is readable before any signal of
    // ours): the check failed because the process is gone, not because it
    // is another program.
    if (err && owned.process->ExitedWithin(std::chrono::milliseconds(0))) {
      err = core::Join(errServiceEndedAtStart, err);
    } else if (err) {
      (void)owned.process->Signal(SIGKILL);
    }
  }
  if (err && !owned.recordPath.empty()) {
    removeLauncherServiceRecordIfSame(owned.recordPath, owned.recordRaw, ops);
    owned.recordPath.clear();
  }
  return err;
}

core::Result<bool> ownedCommandExited(const ownedCommand& owned, const persist::fileOps& ops) {
  if (owned.done && (owned.done->Len() > 0 || owned.done->Closed())) {
    if (!owned.recordPath.empty()) removeLauncherServiceRecordIfSame(owned.recordPath, owned.recordRaw, ops);
    return true;
  }
  auto matches = launcherOwnedServiceStillMatches(owned, ops);
  if (!matches) return std::unexpected(matches.error());
  return !*matches;
}

namespace {

// A tree signal that found no process: the process ended before the
// signal, which is what the stop wanted.
core::Error unlessGone(const core::Error& err) { return ownershipOSError(err) == ESRCH ? core::Error() : err; }

// Whether owned's recorded process has its main thread ended while other
// threads of it still run: it no longer matches its record, but it still
// holds its port and its record stays until its last thread ended.
bool ownedCommandStillExiting(const ownedCommand& owned) {
  if (owned.done && (owned.done->Len() > 0 || owned.done->Closed())) return false;
  const int64_t pid = owned.record.PID;
  return pid != 0 && recordedProcessState(pid, owned.record.Started) == recordedProcess::exiting;
}

// True once owned's process is gone as a whole: exited (ownedCommandExited)
// and not merely without its main thread. Its record is withdrawn by then.
core::Result<bool> ownedCommandGone(const ownedCommand& owned, const persist::fileOps& ops) {
  auto exited = ownedCommandExited(owned, ops);
  if (!exited || !*exited) return exited;
  if (ownedCommandStillExiting(owned)) return false;
  // The last thread ended between the two looks: the record goes now.
  if (!owned.recordPath.empty()) (void)launcherOwnedServiceStillMatches(owned, ops);
  return true;
}

}  // namespace

core::Error stopOwnedCommand(const core::Context& ctx, const ownedCommand* owned, const stopTiming& timing,
                             const persist::fileOps& ops) {
  if (owned == nullptr || !owned->process) return {};
  auto matches = launcherOwnedServiceStillMatches(*owned, ops);
  if (!matches) return matches.error();
  // A process already on its way out (its main thread ended) needs no
  // signal yet, but the stop waits for its last thread, as a start does.
  if (!*matches && (timing.leaveExiting || !ownedCommandStillExiting(*owned))) return {};
  platform::ServiceProcess& process = *owned->process;
  auto tree = owned->stopTree ? owned->stopTree : ownedProcessTreeStopper();

  core::Error termErr;
  if (*matches) {
    termErr = tree(process, SIGTERM);
    (void)process.Signal(SIGTERM);
  }
  const core::Clock::time_point firstEnd = core::Clock::now() + timing.firstPass.Chrono();
  while (core::Clock::now() < firstEnd) {
    auto gone = timing.leaveExiting ? ownedCommandExited(*owned, ops) : ownedCommandGone(*owned, ops);
    if (!gone) return gone.error();
    if (*gone) return unlessGone(termErr);
    if (waitContext(ctx, timing.poll)) break;
  }

  matches = launcherOwnedServiceStillMatches(*owned, ops);
  if (!matches) return matches.error();
  core::Error killErr;
  if (*matches) {
    killErr = tree(process, SIGKILL);
    (void)process.Signal(SIGKILL);
  } else if (!timing.leaveExiting && ownedCommandStillExiting(*owned)) {
    // Its main thread has ended, so its group is no longer told apart by
    // its id: the rest of it is ended through the handle alone, which
    // names exactly this process.
    (void)process.Signal(SIGKILL);
  } else {
    // It ended after the first pass's last look: a tree signal that failed
    // there is still reported, as when the first pass sees the exit.
    return unlessGone(termErr);
  }
  for (;;) {
    auto exited = timing.leaveExiting ? ownedCommandExited(*owned, ops) : ownedCommandGone(*owned, ops);
    if (!exited) return exited.error();
    if (*exited) return core::Join(unlessGone(termErr), unlessGone(killErr));
    if (core::Error err = waitContext(ctx, timing.poll)) return err;
  }
}

core::Error waitForServiceGone(const core::Context& ctx, const ownedCommand& owned, std::string_view address,
                               core::Duration bound, const std::function<void()>& announce) {
  const auto deadline = core::Clock::now() + bound.Chrono();
  bool announced = false;
  int refused = 0;
  for (;;) {
    std::string still;
    const int64_t pid = owned.record.PID;
    if (pid != 0 && recordedProcessState(pid, owned.record.Started) != recordedProcess::gone) {
      still = fmt::format("process {} is still running", pid);
      refused = 0;
    } else {
      if (!owned.recordPath.empty()) removeLauncherServiceRecordIfSame(owned.recordPath, owned.recordRaw);
      auto listening = qdrantPortListening(ctx, address);
      if (!listening) {
        if (ctx.Err()) return errLauncherCancelled;
        return listening.error();
      }
      if (!*listening) {
        if (++refused >= 2) return {};
      } else {
        refused = 0;
        still = "its port still accepts connections";
      }
    }
    if (!still.empty() && !announced) {
      announced = true;
      if (announce) announce();
    }
    if (!still.empty() && core::Clock::now() >= deadline)
      return core::Join(errServiceStillStopping, core::NewError(still));
    if (waitContext(ctx, closedProbePause)) return errLauncherCancelled;
  }
}

core::Error stopOwnedCommandAfterFailure(const ownedCommand* owned, const core::Error& failure) {
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(8));
  core::CancelScope scope(cancel);
  return core::Join(failure, stopOwnedCommand(ctx, owned));
}

}  // namespace vemo::launcher
