// What every client of one served search index knows of it together: the
// requests it holds without answering, and whether it answers at all. The
// clients of one index share one IndexWatch through ClientOptions::Watch
// (Client::Derive keeps it), so a job, a route and a page read all see the
// same state instead of each finding it out by waiting a full bound.
//
// A request that has waited ClientOptions::HeldAfter without an answer is
// held until it ends; EndHeld ends the held requests of every client at
// once. A request that got no answer (its bound passed, or EndHeld ended
// it) makes the index "not answering"; any reply, whatever its status,
// makes it answering again. While it does not answer, nothing is sent for
// a quiet pause after each request that got no answer, and then one request
// at a time as a probe, bounded by the client's Count bound; the others fail
// at once (ErrNotAnswering, ErrNoAnswer and ErrHeld in their chain). So work
// that asks request after request meets one bound, not one per request, and
// stops cut short. While a stop or a cancel runs (EndHeldUntil), no probe is
// sent at all: nothing it waits for waits on an index that does not answer.
//
// Thread-safe: every method may be called from any thread. Observers are
// called without the watch's state lock, one change after another in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::store {

// A request of a client got no answer: the index could not be reached,
// cut the connection, or held the request past its bound. In the chain of
// every transport failure of the client (never of a status reply), beside
// the transport's own error.
inline const core::Error ErrNoAnswer = core::NewError("the search index did not answer");
// Beside ErrNoAnswer when the index took the request and held it without
// answering: past its bound, until the job of a job's client ended, or until
// the watch ended it (IndexWatch::EndHeld).
inline const core::Error ErrHeld = core::NewError("the search index held the request without answering");
// Beside ErrNoAnswer and ErrHeld in the error of a request a client did not
// send because the index it watches does not answer.
inline const core::Error ErrNotAnswering = core::NewError("the search index is not answering");

class IndexWatch {
 public:
  struct State {
    // Requests waiting past HeldAfter for their answer.
    int Held = 0;
    // A request got no answer and no request has been answered since.
    bool NotAnswering = false;
    // Whatever runs against the index waits on it now.
    bool Troubled() const { return Held > 0 || NotAnswering; }
    bool operator==(const State&) const = default;
  };
  using Observer = std::function<void(const State&)>;

  // Keeps an observer subscribed until destroyed or Reset(); movable. Reset
  // waits for a call of the observer running on another thread, so it must
  // not be called from inside an observer.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept;
    Subscription& operator=(Subscription&& o) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { Reset(); }
    void Reset();

   private:
    friend class IndexWatch;
    Subscription(std::weak_ptr<IndexWatch> watch, uint64_t id) : watch_(std::move(watch)), id_(id) {}
    std::weak_ptr<IndexWatch> watch_;
    uint64_t id_ = 0;
  };

  // How long nothing is sent after a request got no answer, before the
  // next request goes as a probe.
  static constexpr std::chrono::milliseconds kQuietAfterNoAnswer = std::chrono::seconds(5);

  // A watch is always shared (clients and the server hold it). quiet is the
  // pause after a request that got no answer (kQuietAfterNoAnswer).
  static std::shared_ptr<IndexWatch> New(std::chrono::milliseconds quiet = kQuietAfterNoAnswer);
  IndexWatch(const IndexWatch&) = delete;
  IndexWatch& operator=(const IndexWatch&) = delete;

  State Now() const;

  // Ends every request held now, of every client sharing the watch: each
  // fails with ErrNoAnswer and ErrHeld in its chain, and the index counts
  // as not answering.
  void EndHeld();
  // EndHeld, and each request held from now until `until` ends is ended as
  // soon as it is held (a stop or a cancel in progress: nothing it waits
  // for waits on the index again). Until then, while the index does not
  // answer, every request fails at once, unsent, without a probe.
  void EndHeldUntil(core::Context until);

  // A look of its own outside the clients found the index answering (the
  // launcher started it again and it is ready): it counts as answering at
  // once, without waiting for the quiet pause or a probe.
  void Answered();

  // Calls f with the new state after each change (not with the current
  // one). f must not block for long, nor subscribe or reset a subscription;
  // it may call Now and EndHeld.
  [[nodiscard]] Subscription Subscribe(Observer f);

 private:
  friend class Client;
  explicit IndexWatch(std::chrono::milliseconds quiet);

  // How a request goes (Client::send).
  struct Admission {
    bool send = true;   // false: fail at once with refusal
    bool probe = false;  // the one request sent while the index does not answer
    core::Error refusal;
  };
  Admission admit();
  // The request has waited HeldAfter; end ends it. Returns its id.
  uint64_t holdStarted(std::function<void()> end);
  // How a request ended, for the state.
  enum class Outcome { Answered, NoAnswer, Other };
  // The request ended: holdID is holdStarted's id (0: it was never held),
  // why says what happened when Outcome::NoAnswer.
  void ended(bool probe, uint64_t holdID, Outcome outcome, std::string why);
  void unsubscribe(uint64_t id);
  void notify();

  std::weak_ptr<IndexWatch> self_;
  mutable std::mutex mu_;
  uint64_t nextID_ = 1;
  std::map<uint64_t, std::function<void()>> held_;
  bool notAnswering_ = false;
  std::string why_;
  bool probing_ = false;
  const std::chrono::milliseconds quiet_;
  // No probe is sent before this moment (the quiet pause after no answer).
  std::chrono::steady_clock::time_point quietUntil_{};
  // The stops and cancels in progress (EndHeldUntil); the ended ones are
  // dropped when looked at.
  std::vector<core::Context> ending_;
  bool endingLocked();

  // Held while observers are called, so changes are told in order.
  std::mutex notifyMu_;
  std::map<uint64_t, Observer> observers_;
  uint64_t nextObserver_ = 1;
  State told_;
};

}  // namespace vemo::store
