#include "tests/support/kill_points.h"

#include <signal.h>

#include <thread>

namespace vemo::testsupport {

void Settle(const std::vector<demo::StandIn*>& standins, std::chrono::milliseconds quiet) {
  auto total = [&] {
    size_t n = 0;
    for (demo::StandIn* s : standins) n += s->Requests().size();
    return n;
  };
  auto busy = [&] {
    for (demo::StandIn* s : standins) {
      if (s->Server().Active() != 0) return true;
    }
    return false;
  };
  size_t seen = total();
  auto quietSince = std::chrono::steady_clock::now();
  // Each new request or running handler moves quietSince forward, so the loop ends only after a
  // full quiet period in a row. An empty list simply waits that period once.
  while (std::chrono::steady_clock::now() - quietSince < quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    size_t now = total();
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
    // The number is taken before the file call. For an append, Write is step 1 and Sync step 2, so
    // n = 2 dies with the data written but not yet synced.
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
  // Reading the name leaves the disk alone, so it takes no step number.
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
  if (!h) return h;
  return persist::fileHandlePtr(std::make_unique<CountingHandle>(std::move(*h), steps));
}

}  // namespace

persist::fileOps KillAtFileStep(persist::fileOps base, int n, std::shared_ptr<std::atomic<int>> counter) {
  base = persist::withOSDefaults(std::move(base));
  // Copies of steps share the counter through the shared_ptr, so the lambdas and the handles draw
  // from one sequence.
  const StepCounter steps{n, std::move(counter)};
  persist::fileOps ops = base;
  ops.createTmp = [base, steps](const std::string& folder, const std::string& pattern) {
    steps.step();
    return wrap(base.createTmp(folder, pattern), steps);
  };
  ops.createTrunc = [base, steps](const std::string& path, mode_t perm) {
    steps.step();
    return wrap(base.createTrunc(path, perm), steps);
  };
  // Opening changes nothing on disk; the writes and flushes through the
  // handle are the steps.
  ops.openAppend = [base, steps](const std::string& path) { return wrap(base.openAppend(path), steps); };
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
