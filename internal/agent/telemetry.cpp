#include "internal/agent/telemetry.h"

#include <algorithm>

#include "internal/core/filepath.h"
#include "internal/persist/persist_json.h"

namespace vemo::agent {

namespace {

constexpr mode_t kStatsMode = 0644;
constexpr const char* kStatsFile = "stats.json";

}  // namespace

std::shared_ptr<Telemetry> LoadTelemetryWithOps(const std::string& dataDir, persist::fileOps ops) {
  std::shared_ptr<Telemetry> t(new Telemetry());
  t->path_ = core::filepath::Join(dataDir, kStatsFile);
  t->ops_ = persist::withOSDefaults(std::move(ops));
  auto raw = t->ops_.readFile(t->path_);
  if (raw) {
    // A syntax error changes nothing; a type error leaves that counter at
    // zero and the others decoded. Either way the counters stand.
    TelemetryCounters decoded;
    (void)core::json::Unmarshal(*raw, decoded);
    t->counters_ = std::move(decoded);
  }
  return t;
}

std::shared_ptr<Telemetry> LoadTelemetry(const std::string& dataDir) {
  (void)persist::RemoveStaleTemps(dataDir, {kStatsFile});
  return LoadTelemetryWithOps(dataDir, {});
}

void Telemetry::Log(const TelemetryEvent& ev) {
  uint64_t mine = 0;
  {
    std::lock_guard lock(mu_);
    TelemetryCounters& c = counters_;
    c.Questions += 1;
    if (ev.Fallback) c.Fallbacks += 1;
    if (ev.JudgeRan) {
      c.JudgeRuns += 1;
      if (ev.JudgeSufficient) c.JudgeSufficient += 1;
    }
    c.Retrieved += ev.Retrieved;
    c.Cited += ev.Cited;
    if (ev.TopScore > 0) {
      c.TopScoreSum += ev.TopScore;
      c.TopScoreN += 1;
    }
    if (!ev.System.empty()) {
      SysStat& s = c.BySystem[ev.System];
      s.N += 1;
      s.TopScoreSum += ev.TopScore;
    }
    mine = ++generation_;
  }

  // One writer at a time stores the newest counters. A question whose event
  // a write has already taken (or a write that failed after taking it)
  // returns at once. The writer writes a second time when questions came to
  // wait during its first write, so those need not wake to write their own;
  // an event thus waits for at most the write in progress and one more, and
  // an older set of counters never follows a newer one.
  std::unique_lock wlock(writeMu_);
  ++waiting_;
  writeCv_.wait(wlock, [&] { return settled_ >= mine || !writing_; });
  --waiting_;
  if (settled_ >= mine) return;
  writing_ = true;
  for (int round = 0; round < 2; ++round) {
    wlock.unlock();
    TelemetryCounters snapshot;
    uint64_t gen = 0;
    {
      std::lock_guard lock(mu_);
      snapshot = counters_;
      gen = generation_;
    }
    (void)persist::WriteJSON(path_, snapshot, kStatsMode, ops_);
    wlock.lock();
    settled_ = std::max(settled_, gen);
    if (waiting_ == 0) break;
  }
  writing_ = false;
  writeCv_.notify_all();
}

TelemetrySnapshot Telemetry::Snapshot() const {
  TelemetryCounters copy = Counters();
  auto bytes = core::json::MarshalIndent(copy, "", "  ");
  return TelemetrySnapshot{bytes ? std::move(*bytes) : std::string(), copy.Questions};
}

TelemetryCounters Telemetry::Counters() const {
  std::lock_guard lock(mu_);
  return counters_;
}

}  // namespace vemo::agent
