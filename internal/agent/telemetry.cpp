#include "internal/agent/telemetry.h"

#include <algorithm>

#include "internal/core/filepath.h"
#include "internal/persist/persist_json.h"

namespace vemo::agent {

namespace {

constexpr mode_t kStatsMode = 0600;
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

Telemetry::~Telemetry() { Flush(); }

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
    ++generation_;
    // A running writer looks for newer counters before it ends.
    if (writing_) return;
    writing_ = true;
  }
  writer_.Start([this] { writeNewest(); });
}

// One writer at a time, so an older set of counters never follows a newer
// one; it writes again while events arrived during its last write.
void Telemetry::writeNewest() {
  std::unique_lock lock(mu_);
  while (settled_ < generation_) {
    TelemetryCounters snapshot = counters_;
    const uint64_t gen = generation_;
    lock.unlock();
    (void)persist::WriteJSON(path_, snapshot, kStatsMode, ops_);
    lock.lock();
    settled_ = gen;
    settledCv_.notify_all();
  }
  writing_ = false;
}

void Telemetry::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = generation_;
  settledCv_.wait(lock, [&] { return settled_ >= target; });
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
