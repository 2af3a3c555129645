// What a test scripts for one route of a stand-in or test server: answers
// for single call numbers, a queue of answers for the next calls, and a
// script that answers every other call. The harness keeps its replies and
// transport faults in it, the stand-ins their failures and their scripted
// generate and responses answers.
//
// Thread-safe: every method may be called from any thread. The script runs
// outside the lock, so concurrent calls of one route run their scripts
// concurrently.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vemo::demo {

template <class Call, class Answer>
class Scripted {
 public:
  using Script = std::function<Answer(const Call&)>;

  // Answers call number n (1-based) only; wins over the queue and the script.
  void SetCall(int n, Answer answer) {
    std::lock_guard lock(mu_);
    calls_.insert_or_assign(n, std::move(answer));
  }
  // Answers the next calls, one each, in order, before the script.
  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    for (auto& a : answers) queue_.push_back(std::move(a));
  }
  // Answers every call that nothing else answers; a null script answers none.
  void SetScript(Script script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // The same answer for every call that nothing else answers.
  void SetAnswer(Answer answer) {
    SetScript([answer = std::move(answer)](const Call&) { return answer; });
  }
  // Forgets everything scripted.
  void Reset() {
    std::lock_guard lock(mu_);
    calls_.clear();
    queue_.clear();
    script_ = nullptr;
  }

  // The answer for call number n (0: no number), else the next queued one
  // (taken off the queue), else the script's answer to call; nullopt when
  // none applies.
  std::optional<Answer> Next(const Call& call, int n = 0) {
    Script script;
    {
      std::lock_guard lock(mu_);
      if (auto it = calls_.find(n); n > 0 && it != calls_.end()) return it->second;
      if (!queue_.empty()) {
        Answer a = std::move(queue_.front());
        queue_.pop_front();
        return a;
      }
      if (!script_) return std::nullopt;
      script = script_;
    }
    return script(call);
  }

 private:
  std::mutex mu_;
  std::map<int, Answer> calls_;
  std::deque<Answer> queue_;
  Script script_;
};

}  // namespace vemo::demo
