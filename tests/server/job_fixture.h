// Small helpers for the job-system tests: a Server without serving over a
// manifest in a temporary folder, a gate a job body waits on, a fake
// learning store, and waits for a job's end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/server/server.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::server::testing {

using namespace std::chrono_literals;

// Opens once; bodies wait on it (or their own context).
class Gate {
 public:
  void Open() { open_.store(true); }
  // Waits until opened or ctx ends; false when ctx ended first.
  bool Wait(const core::Context& ctx) const {
    while (!open_.load()) {
      if (ctx.Done()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  bool IsOpen() const { return open_.load(); }

 private:
  std::atomic<bool> open_{false};
};

// A learning store holding notes with the given statuses, recording every
// MarkPatternsStaleForDocs call.
class FakePatternStore : public PatternStore {
 public:
  explicit FakePatternStore(std::vector<std::string> statuses = {}) : statuses_(std::move(statuses)) {}
  std::vector<std::string> PatternStatuses() const override {
    std::lock_guard l(m_);
    return statuses_;
  }
  core::Error MarkPatternsStaleForDocs(const std::vector<std::string>& docIDs, std::string_view reason) override {
    std::lock_guard l(m_);
    for (const auto& id : docIDs) marked.push_back(id + "|" + std::string(reason));
    return markErr;
  }
  std::vector<std::string> Marked() const {
    std::lock_guard l(m_);
    return marked;
  }
  core::Error markErr;

 private:
  mutable std::mutex m_;
  std::vector<std::string> statuses_;
  std::vector<std::string> marked;
};

// Waits until the job is no longer running (a minute at most: the bound
// only says "it never ended", and a loaded machine may be slow).
inline jobResponse waitEnded(Server& s, const Job& job) {
  for (const auto giveUp = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < giveUp;) {
    jobResponse r = s.jobSnapshot(job);
    if (r.Status != "running") return r;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "job " << job.ID << " did not end";
  return s.jobSnapshot(job);
}

// Waits until pred(snapshot) holds (a minute at most).
template <class Pred>
inline jobResponse waitFor(Server& s, const Job& job, Pred pred) {
  for (const auto giveUp = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < giveUp;) {
    jobResponse r = s.jobSnapshot(job);
    if (pred(r)) return r;
    std::this_thread::sleep_for(1ms);
  }
  ADD_FAILURE() << "job " << job.ID << " never reached the awaited state";
  return s.jobSnapshot(job);
}

// A Server that is not serving, over a manifest in a temporary folder.
class JobServer {
 public:
  JobServer() {
    cfg = config::Default();
    cfg.DataDir = dir.path();
    cfg.PolicyPath = dir / "policy.json";
    manifest = indexer::LoadManifest(dir.path());
    auto ix = std::make_shared<indexer::Indexer>();
    ix->Manifest = manifest;
    ix->DataDir = dir.path();
    srv = Server::New(nullptr, ix, cfg);
  }

  vemo::testing::TempDir dir;
  config::Config cfg;
  std::shared_ptr<indexer::Manifest> manifest;
  std::unique_ptr<Server> srv;
};

}  // namespace vemo::server::testing
