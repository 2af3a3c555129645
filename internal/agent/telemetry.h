// Answer telemetry: running counters over the questions answered from the
// library (asked, fallbacks, judge runs and verdicts, sources shown and
// cited, top scores, per perspective), kept in memory and in stats.json in
// the data folder so that they survive restarts. Nothing here reports an
// error: an unreadable file starts the counters at zero and a failed write
// leaves the counters in memory correct for the next write.
//
// The file is written by a task of the Telemetry, not by the question that
// logged: a question counts its event and goes on, and the writer stores
// the newest counters (every event logged while a write was in progress
// goes into the next one). The counters are advisory, so a question does
// not wait for the disk; each write is still the whole file replaced
// atomically, so a crash leaves the old or a newer file, never a damaged
// one. Flush waits for the file to catch up; destruction flushes.
//
// Thread-safe: one lock guards the counters and the writer's state; an
// older set of counters never replaces a newer one on disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "internal/core/json.h"
#include "internal/core/task_group.h"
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

  ~Telemetry();

  // Adds one event and has the newest counters written to the file
  // (temporary file, flush, rename, mode 0644) without waiting for the
  // write. A failed write is ignored; the next successful one stores
  // everything.
  void Log(const TelemetryEvent& ev);
  // Blocks until a write has taken every event logged before the call
  // (whether or not that write succeeded).
  void Flush();
  // The counters as the file holds them after a write, and Questions.
  TelemetrySnapshot Snapshot() const;
  // A copy of the counters.
  TelemetryCounters Counters() const;
  // The data folder joined with "stats.json".
  const std::string& Path() const { return path_; }

 private:
  friend std::shared_ptr<Telemetry> LoadTelemetryWithOps(const std::string& dataDir, persist::fileOps ops);
  Telemetry() = default;

  void writeNewest();

  mutable std::mutex mu_;  // guards every field below but the path, ops and writer
  std::condition_variable settledCv_;
  TelemetryCounters counters_;
  uint64_t generation_ = 0;  // events logged since load
  uint64_t settled_ = 0;     // the newest generation a write has taken
  bool writing_ = false;     // the writer task is running

  std::string path_;
  persist::fileOps ops_;
  // Last, so that it is joined before the fields the writer uses go.
  core::TaskGroup writer_;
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
