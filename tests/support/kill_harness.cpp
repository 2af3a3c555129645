#include "tests/support/kill_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

extern char** environ;

namespace vemo::testsupport {

core::Result<std::unique_ptr<Helper>> Helper::SpawnSelf(std::string_view testFilter,
                                                        const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  // The pointers are taken only after vars is complete, since a push_back that reallocates would
  // move the strings and leave them dangling.
  std::vector<char*> envp;
  for (std::string& e : vars) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::error_code ec;
  std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return std::unexpected(core::Errorf("read /proc/self/exe: {}", ec.message()));
  std::string filter = "--gtest_filter=" + std::string(testFilter);
  char* argv[] = {self.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno, so rc is what gets formatted.
  if (rc != 0) return std::unexpected(core::Errorf("spawn {}: {}", self, core::ErrnoError(rc)));
  return std::unique_ptr<Helper>(new Helper(pid));
}

Helper::~Helper() {
  // A stored status means the process is already reaped and its pid may belong to another process,
  // so no signal is sent.
  if (!status_) Kill();
}

bool Helper::Running() {
  if (status_) return false;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the helper runs. When it returns the pid it has also
  // reaped the helper, so the status must be stored here.
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) status_ = status;
  return !status_;
}

int Helper::Kill() {
  if (status_) return *status_;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  return status;
}

std::optional<int> Helper::WaitExit(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Running comes before the deadline check, so even a zero timeout polls once and can return a
  // status.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

bool KilledBySIGKILL(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

void Settle(const std::vector<StandIn*>& standins, std::chrono::milliseconds quiet) {
  auto total = [&] {
    size_t n = 0;
    for (StandIn* s : standins) n += s->Requests().size();
    return n;
  };
  auto busy = [&] {
    for (StandIn* s : standins) {
      if (s->Server().Active() != 0) return true;
    }
    return false;
  };
  size_t seen = total();
  auto quietSince = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - quietSince < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t now = total();
    // A handler that outlasts quiet leaves the count unchanged, so busy must restart the window
    // too. With quiet at 100 ms, a request seen at 60 ms moves the earliest return to about 160
    // ms.
    if (now != seen || busy()) {
      seen = now;
      quietSince = std::chrono::steady_clock::now();
    }
  }
}

namespace {

struct StepCounter {
  int n;
  std::shared_ptr<std::atomic<int>> counter;
  void step() const {
    // fetch_add gives each step its own number across threads. With n = 3, two steps pass and the
    // third gets k = 3 and dies before its file call.
    int k = counter->fetch_add(1) + 1;
    if (n > 0 && k >= n) ::raise(SIGKILL);
  }
};

class CountingHandle : public persist::fileHandle {
 public:
  CountingHandle(persist::fileHandlePtr inner, StepCounter steps) : inner_(std::move(inner)), steps_(steps) {}
  core::Error Chmod(mode_t mode) override {
    steps_.step();
    return inner_->Chmod(mode);
  }
  core::Error Close() override {
    steps_.step();
    return inner_->Close();
  }
  const std::string& Name() const override { return inner_->Name(); }
  core::Error Sync() override {
    steps_.step();
    return inner_->Sync();
  }
  core::Error Write(std::string_view data) override {
    steps_.step();
    return inner_->Write(data);
  }

 private:
  persist::fileHandlePtr inner_;
  StepCounter steps_;
};

core::Result<persist::fileHandlePtr> wrap(core::Result<persist::fileHandlePtr> h, const StepCounter& steps) {
  // A failed open is handed back as it is; its step has already been counted by the caller.
  if (!h) return h;
  return persist::fileHandlePtr(std::make_unique<CountingHandle>(std::move(*h), steps));
}

}  // namespace

persist::fileOps KillAtFileStep(persist::fileOps base, int n, std::shared_ptr<std::atomic<int>> counter) {
  base = persist::withOSDefaults(std::move(base));
  const StepCounter steps{n, std::move(counter)};
  // Starting from a copy of base keeps the operations not replaced below working, uncounted.
  persist::fileOps ops = base;
  ops.createTmp = [base, steps](const std::string& folder, const std::string& pattern) {
    steps.step();
    return wrap(base.createTmp(folder, pattern), steps);
  };
  ops.createTrunc = [base, steps](const std::string& path, mode_t perm) {
    steps.step();
    return wrap(base.createTrunc(path, perm), steps);
  };
  ops.createExclusive = [base, steps](const std::string& path, mode_t perm) {
    steps.step();
    return wrap(base.createExclusive(path, perm), steps);
  };
  ops.openDir = [base, steps](const std::string& path) {
    steps.step();
    return wrap(base.openDir(path), steps);
  };
  ops.rename = [base, steps](const std::string& from, const std::string& to) {
    steps.step();
    return base.rename(from, to);
  };
  ops.remove = [base, steps](const std::string& path) {
    steps.step();
    return base.remove(path);
  };
  ops.link = [base, steps](const std::string& from, const std::string& to) {
    steps.step();
    return base.link(from, to);
  };
  return ops;
}

}  // namespace vemo::testsupport
