/*
 * Tracks the progress of the first start in one mutex-guarded object that a worker updates and
 * Snapshot copies out whole. BeginModels resets the counters; each model then takes StartModel and
 * one of FinishModel or FailModel, and Finish or Fail ends the run. A null object turns each call
 * into a no-op, so callers need no check of their own.
 */
#include "internal/server/first_run.h"

namespace vemo::server {

// Leaves the counters and the failure list alone; only BeginModels clears them.
void FirstRunSetup::SetPhase(FirstRunSetup* s, std::string_view phase, std::string_view detail) {
  if (!s) return;
  std::lock_guard lock(s->mu_);
  s->preparing_ = true;
  s->finished_ = false;
  s->phase_ = phase;
  s->detail_ = detail;
  s->current_.clear();
}

void FirstRunSetup::BeginModels(FirstRunSetup* s, const std::vector<std::string>& names) {
  if (!s) return;
  std::lock_guard lock(s->mu_);
  s->total_ = static_cast<int64_t>(names.size());
  s->completed_ = 0;
  s->current_.clear();
  s->failed_.clear();
  if (!names.empty()) {
    s->preparing_ = true;
    s->finished_ = false;
    s->phase_ = "Getting local AI models";
    s->detail_ = "The page stays open while the required models download.";
  } else {
    // With nothing to download the flags stay as they were, so Finish is still needed to end the
    // run.
    s->phase_ = "Local AI ready";
    s->detail_ = "The configured models are already on this computer.";
  }
}

void FirstRunSetup::StartModel(FirstRunSetup* s, std::string_view name) {
  if (!s) return;
  std::lock_guard lock(s->mu_);
  s->current_ = name;
}

void FirstRunSetup::FinishModel(FirstRunSetup* s) {
  if (!s) return;
  std::lock_guard lock(s->mu_);
  ++s->completed_;
  s->current_.clear();
}

void FirstRunSetup::FailModel(FirstRunSetup* s, std::string_view name) {
  if (!s) return;
  std::lock_guard lock(s->mu_);
  // A failure counts as completed, so three models with one failed still reach 3 of 3.
  ++s->completed_;
  s->current_.clear();
  s->failed_.emplace_back(name);
}

void FirstRunSetup::Fail(FirstRunSetup* s, std::string_view phase, std::string_view detail) {
  if (!s) return;
  std::lock_guard lock(s->mu_);
  s->preparing_ = false;
  s->finished_ = true;
  s->phase_ = phase;
  s->detail_ = detail;
  s->current_.clear();
  // A non-empty list is what marks failure, so the phase stands in when no model failed.
  if (s->failed_.empty()) s->failed_.emplace_back(phase);
}

void FirstRunSetup::Finish(FirstRunSetup* s) {
  if (!s) return;
  std::lock_guard lock(s->mu_);
  s->preparing_ = false;
  s->finished_ = true;
  s->current_.clear();
  // After a failure the last phase and detail stay visible instead of "Ready".
  if (s->failed_.empty()) {
    s->phase_ = "Ready";
    s->detail_ = "Local setup finished.";
  }
}

std::optional<FirstRunSnapshot> FirstRunSetup::Snapshot(const FirstRunSetup* s) {
  if (!s) return std::nullopt;
  std::lock_guard lock(s->mu_);
  FirstRunSnapshot snap;
  snap.Preparing = s->preparing_;
  snap.Finished = s->finished_;
  snap.Phase = s->phase_;
  snap.Detail = s->detail_;
  snap.Total = s->total_;
  snap.Completed = s->completed_;
  snap.Current = s->current_;
  if (!s->failed_.empty()) snap.Failed = s->failed_;
  return snap;
}

}  // namespace vemo::server
