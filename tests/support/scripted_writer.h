// ScriptedWriter: an in-process llm::Writer for tests of budgeted writing.
// Each call plays a script: pauses and pieces handed to the callback, then a
// last pause and the result. A piece may be held until the test releases
// it (Release), so that what a test waits for happens while the writer is
// still writing, however slow the machine. A script may honour cancellation
// (a pause or a hold ends with the context's error) or ignore it (pauses
// run out in full and the writer goes on calling back). The writer records what each call was given
// (system, prompt, the context's deadline) and counts the calls running, so
// a test can wait for a writer thread that outlived its caller to end.
//
// Thread-safe: calls may run at once from any thread; the script is set
// before the writer is shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/llm/writer.h"

namespace vemo::testsupport {

class ScriptedWriter final : public llm::Writer {
 public:
  struct Step {
    std::chrono::milliseconds Pause{0};  // before the piece
    std::string Piece;
    // After the pause, the piece waits for Release(); a hold not released
    // within kHoldBound goes on (that bound only ends a test that hangs).
    bool Held = false;
  };
  static constexpr std::chrono::seconds kHoldBound{60};
  struct Script {
    std::vector<Step> Steps = {};
    std::chrono::milliseconds FinalPause{0};  // after the last piece, before returning
    bool IgnoreCancel = false;
    // Returned with Err empty; Text empty means the pieces joined.
    std::string Text = {};
    llm::GenStats Stats = {};
    core::Error Err = {};
  };
  struct Call {
    std::string System;
    std::string Prompt;
    std::optional<core::Clock::time_point> Deadline;
    core::Clock::time_point Started;
  };

  explicit ScriptedWriter(Script script) : script_(std::move(script)) {}

  llm::Generation GenerateStream(const core::Context& ctx, std::string_view system, std::string_view prompt,
                                 const llm::TokenFunc& onToken) const override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(Call{std::string(system), std::string(prompt), ctx.Deadline(), core::Clock::now()});
      ++running_;
    }
    llm::Generation g = play(ctx, onToken);
    {
      std::lock_guard lk(mu_);
      --running_;
      ++finished_;
      cv_.notify_all();
    }
    return g;
  }

  std::vector<Call> Calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  int Running() const {
    std::lock_guard lk(mu_);
    return running_;
  }
  // Pieces the callback returned from (relayed or dropped).
  int PiecesHandedOver() const {
    std::lock_guard lk(mu_);
    return handed_;
  }
  // Lets every held piece go on, now and in later calls.
  void Release() const {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until n calls have returned; false after timeout.
  bool WaitFinished(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return finished_ >= n; });
  }

 private:
  // Pauses d; false when the context ended first and the script honours it.
  bool pause(const core::Context& ctx, std::chrono::milliseconds d) const {
    if (d <= std::chrono::milliseconds::zero()) return script_.IgnoreCancel || !ctx.Done();
    if (script_.IgnoreCancel) {
      std::this_thread::sleep_for(d);
      return true;
    }
    return !core::Sleep(ctx, d);
  }

  // Waits for Release(); false when the context ended first and the script
  // honours it.
  bool hold(const core::Context& ctx) const {
    const auto bound = std::chrono::steady_clock::now() + kHoldBound;
    std::unique_lock lk(mu_);
    while (!released_ && std::chrono::steady_clock::now() < bound) {
      if (!script_.IgnoreCancel && ctx.Done()) return false;
      cv_.wait_for(lk, std::chrono::milliseconds(5));
    }
    return true;
  }

  llm::Generation play(const core::Context& ctx, const llm::TokenFunc& onToken) const {
    std::string text;
    for (const Step& s : script_.Steps) {
      if (!pause(ctx, s.Pause)) return llm::Generation{text, {}, ctx.Err()};
      if (s.Held && !hold(ctx)) return llm::Generation{text, {}, ctx.Err()};
      text += s.Piece;
      if (onToken) onToken(s.Piece);
      std::lock_guard lk(mu_);
      ++handed_;
    }
    if (!pause(ctx, script_.FinalPause)) return llm::Generation{text, {}, ctx.Err()};
    if (script_.Err) return llm::Generation{text, {}, script_.Err};
    return llm::Generation{script_.Text.empty() ? text : script_.Text, script_.Stats, core::Error()};
  }

  const Script script_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable std::vector<Call> calls_;
  mutable int running_ = 0;
  mutable int finished_ = 0;
  mutable int handed_ = 0;
  mutable bool released_ = false;
};

}  // namespace vemo::testsupport
