#include "internal/agent/telemetry.h"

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
    generation_ += 1;
  }

  // The write takes the newest counters at the moment it starts, so a
  // writer that waited behind another finds its event already on disk and
  // skips its own flush; the counters lock is held only for the copy.
  std::lock_guard wlock(writeMu_);
  TelemetryCounters snapshot;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    gen = generation_;
    if (gen <= written_) return;
    snapshot = counters_;
  }
  if (persist::WriteJSON(path_, snapshot, kStatsMode, ops_).ok()) written_ = gen;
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
