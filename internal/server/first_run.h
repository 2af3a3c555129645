// FirstRunSetup: the progress record of the first start's local setup
// (waiting for the model server, downloading missing models). The launcher
// creates one per cycle and reports through it; the status route shows its
// snapshot. The record only describes; it decides nothing.
//
// Thread-safe: every operation holds the record's own lock for its whole
// run. Every operation is also a no-op on an absent record (a null
// pointer), so callers need not check whether a launcher made one.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/json.h"

namespace vemo::server {

// A copy of the record for the status answer. JSON keys in this order:
// preparing, finished, phase, detail, total, completed, current, failed
// (null when nothing failed).
struct FirstRunSnapshot {
  bool Preparing = false;
  bool Finished = false;
  std::string Phase;
  std::string Detail;
  int64_t Total = 0;
  int64_t Completed = 0;
  std::string Current;
  std::optional<std::vector<std::string>> Failed;
};

class FirstRunSetup {
 public:
  FirstRunSetup() = default;
  FirstRunSetup(const FirstRunSetup&) = delete;
  FirstRunSetup& operator=(const FirstRunSetup&) = delete;

  // Preparing, not finished; phase and detail replaced; no current model.
  static void SetPhase(FirstRunSetup* s, std::string_view phase, std::string_view detail);
  // Starts the model downloads: total = names, completed 0, nothing failed.
  // With names the record is preparing under "Getting local AI models";
  // without, it reads "Local AI ready" and keeps its preparing/finished.
  static void BeginModels(FirstRunSetup* s, const std::vector<std::string>& names);
  // The model being fetched now.
  static void StartModel(FirstRunSetup* s, std::string_view name);
  // One model done.
  static void FinishModel(FirstRunSetup* s);
  // One model given up; its name joins the failed list.
  static void FailModel(FirstRunSetup* s, std::string_view name);
  // A step stopped the setup: finished, phase and detail replaced; with
  // nothing failed yet, the phase becomes the failed list.
  static void Fail(FirstRunSetup* s, std::string_view phase, std::string_view detail);
  // The setup ended: finished; "Ready" / "Local setup finished." unless
  // something failed, in which case the failing step's texts stay.
  static void Finish(FirstRunSetup* s);
  // A copy taken under the lock; nullopt for an absent record.
  static std::optional<FirstRunSnapshot> Snapshot(const FirstRunSetup* s);

 private:
  mutable std::mutex mu_;
  bool preparing_ = false;
  bool finished_ = false;
  std::string phase_;
  std::string detail_;
  int64_t total_ = 0;
  int64_t completed_ = 0;
  std::string current_;
  std::vector<std::string> failed_;
};

}  // namespace vemo::server

template <>
struct vemo::core::json::Record<vemo::server::FirstRunSnapshot> {
  static constexpr std::string_view Name = "FirstRunSnapshot";
  static auto Fields() {
    using S = vemo::server::FirstRunSnapshot;
    return std::tuple{Field("preparing", &S::Preparing), Field("finished", &S::Finished),
                      Field("phase", &S::Phase),         Field("detail", &S::Detail),
                      Field("total", &S::Total),         Field("completed", &S::Completed),
                      Field("current", &S::Current),     Field("failed", &S::Failed)};
  }
};
