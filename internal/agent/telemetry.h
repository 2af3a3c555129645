// Answer telemetry: running counters over the questions answered from the
// library (asked, fallbacks, judge runs and verdicts, sources shown and
// cited, top scores, per perspective), kept in memory and in stats.json in
// the data folder so that they survive restarts. Nothing here reports an
// error: an unreadable file starts the counters at zero and a failed write
// leaves the counters in memory correct for the next write.
//
// Thread-safe: one lock guards the counters, a second one orders the file
// writes. One write at a time stores the newest counters, so an event waits
// for at most the write in progress and the next one, and an older set of
// counters never replaces a newer one on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/json.h"
#include "internal/persist/persist.h"

namespace vemo::agent {

// One perspective's entry. JSON: "n", "top_score_sum".
struct SysStat {
  int64_t N = 0;           // events whose top passage belonged to the perspective
  double TopScoreSum = 0;  // their top scores summed, zero and negative ones included
  friend bool operator==(const SysStat&, const SysStat&) = default;
};

// The counters, in the order and with the keys of stats.json: "questions",
// "fallbacks", "judge_runs", "judge_sufficient", "retrieved", "cited",
// "top_score_sum", "top_score_n", "by_system".
struct TelemetryCounters {
  int64_t Questions = 0;
  int64_t Fallbacks = 0;
  int64_t JudgeRuns = 0;
  int64_t JudgeSufficient = 0;
  int64_t Retrieved = 0;
  int64_t Cited = 0;
  double TopScoreSum = 0;
  int64_t TopScoreN = 0;
  std::map<std::string, SysStat> BySystem;
  friend bool operator==(const TelemetryCounters&, const TelemetryCounters&) = default;
};

// What one question contributes.
struct TelemetryEvent {
  bool Fallback = false;
  bool JudgeRan = false;
  bool JudgeSufficient = false;
  double TopScore = 0;      // the top passage's score
  std::string System = {};  // the top passage's perspective; may be empty
  int64_t Retrieved = 0;    // sources shown
  int64_t Cited = 0;        // sources cited
};

// Snapshot's result: the counters as two-space-indented JSON, and the
// number of questions among them.
struct TelemetrySnapshot {
  std::string json;
  int64_t questions = 0;
};

class Telemetry {
 public:
  Telemetry(const Telemetry&) = delete;
  Telemetry& operator=(const Telemetry&) = delete;

  // Adds one event, then writes the newest counters to the file (temporary
  // file, flush, rename, mode 0644). A failed write is ignored; the next
  // successful one stores everything.
  void Log(const TelemetryEvent& ev);
  // The counters as the file holds them after a write, and Questions.
  TelemetrySnapshot Snapshot() const;
  // A copy of the counters.
  TelemetryCounters Counters() const;
  // The data folder joined with "stats.json".
  const std::string& Path() const { return path_; }

 private:
  friend std::shared_ptr<Telemetry> LoadTelemetryWithOps(const std::string& dataDir, persist::fileOps ops);
  Telemetry() = default;

  mutable std::mutex mu_;  // guards counters_ and generation_
  TelemetryCounters counters_;
  uint64_t generation_ = 0;  // events logged since load

  // Orders the file writes; never held together with mu_.
  std::mutex writeMu_;
  std::condition_variable writeCv_;
  bool writing_ = false;  // a write is in progress
  int waiting_ = 0;       // questions waiting for a write
  uint64_t settled_ = 0;  // the newest generation a write has taken

  std::string path_;
  persist::fileOps ops_;
};

// Loads the counters from <dataDir>/stats.json. A missing, unreadable or
// invalid file starts every counter at zero; a value of the wrong type
// leaves that counter at zero; "by_system": null loads as empty. Removes
// temporary files left by an interrupted write. Never fails.
std::shared_ptr<Telemetry> LoadTelemetry(const std::string& dataDir);
// As LoadTelemetry, every file step through ops (empty slots take the
// operating system's); no stale temporary files are removed.
std::shared_ptr<Telemetry> LoadTelemetryWithOps(const std::string& dataDir, persist::fileOps ops);

}  // namespace vemo::agent

template <>
struct vemo::core::json::Record<vemo::agent::SysStat> {
  static constexpr std::string_view Name = "SysStat";
  static constexpr auto Fields() {
    using T = vemo::agent::SysStat;
    return std::tuple{Field("n", &T::N), Field("top_score_sum", &T::TopScoreSum)};
  }
};

template <>
struct vemo::core::json::Record<vemo::agent::TelemetryCounters> {
  static constexpr std::string_view Name = "Telemetry";
  static constexpr auto Fields() {
    using T = vemo::agent::TelemetryCounters;
    return std::tuple{Field("questions", &T::Questions),       Field("fallbacks", &T::Fallbacks),
                      Field("judge_runs", &T::JudgeRuns),      Field("judge_sufficient", &T::JudgeSufficient),
                      Field("retrieved", &T::Retrieved),       Field("cited", &T::Cited),
                      Field("top_score_sum", &T::TopScoreSum), Field("top_score_n", &T::TopScoreN),
                      Field("by_system", &T::BySystem)};
  }
};
