// Go-style channels between tasks, a Select over several, and a Ticker.
//
// Chan<T> is a cheap shared handle (copies are the same channel, so its
// operations are const); every operation is safe from any thread. Capacity 0
// is a rendezvous, capacity n buffers n values; an abandoned send is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/core/context.h"
#include "internal/core/error.h"

namespace vemo::core {

// Receiving from a closed, drained channel; sending on a closed channel.
inline const Error ErrChanClosed = NewError("channel closed");
// A TryRecv or RecvFor that found no value in time.
inline const Error ErrChanEmpty = NewError("channel empty");

namespace detail {

// One blocked party: a sender, a receiver or a Select. Whoever fires it
// first decides its outcome; later attempts see it fired and move on. The
// deposit runs under the waiter's lock, before the owner can see it fired.
class ChanWaiter {
 public:
  template <class F>
  bool TryFire(int outcome, F&& deposit) {
    std::lock_guard lk(mu_);
    if (fired_) return false;
    deposit();
    fired_ = true;
    outcome_ = outcome;
    // Under the lock: the owner may return and destroy the waiter as soon as
    // it can see fired_.
    cv_.notify_one();
    return true;
  }
  bool TryFire(int outcome) {
    return TryFire(outcome, [] {});
  }
  // Fires only if ready() (run under the lock) returns true. Returns 1 when
  // fired, 0 when not ready, -1 when already fired (ready() not called).
  template <class F>
  int TryFireIf(int outcome, F&& ready) {
    std::lock_guard lk(mu_);
    if (fired_) return -1;
    if (!ready()) return 0;
    fired_ = true;
    outcome_ = outcome;
    cv_.notify_one();
    return 1;
  }

  // Blocks until fired; returns the outcome.
  int Wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [this] { return fired_; });
    return outcome_;
  }

  // Blocks until fired or `when`; at `when` fires itself with `timeout`.
  int WaitUntil(Clock::time_point when, int timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, when, [this] { return fired_; })) {
      fired_ = true;
      outcome_ = timeout;
    }
    return outcome_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;
  int outcome_ = -1;
};

// Operations Select needs from a channel of any element type.
struct SelectOps {
  // Receives into out if a value is ready or the channel is closed (out
  // stays empty); false when the receive would block.
  bool (*poll)(void* chan, void* out);
  // Like poll, but receives only while claiming w with index (returns 1);
  // -1 without receiving when w had already fired; otherwise parks w as a
  // receiver and returns 0.
  int (*arm)(void* chan, void* out, ChanWaiter* w, int index);
  // Removes w from the channel's parked receivers, if still there.
  void (*disarm)(void* chan, ChanWaiter* w);
};

Clock::time_point chanDeadline(Clock::duration timeout);
std::size_t selectStart(std::size_t n);

}  // namespace detail

template <class T>
class Chan;
class SelectCase;
template <class T>
SelectCase SelectRecv(const Chan<T>& ch, std::optional<T>& out);

template <class T>
class Chan {
 public:
  // capacity 0: unbuffered rendezvous; capacity 1: one-slot hand-off.
  explicit Chan(std::size_t capacity = 0) : s_(std::make_shared<State>()) { s_->cap = capacity; }

  // Hands v over, blocking until a receiver takes it (capacity 0) or a slot
  // is free. Returns ctx.Err() when ctx ends first and ErrChanClosed when the
  // channel is or gets closed; in both cases v is dropped. A context that
  // has already ended fails the send even if it could complete at once.
  Error Send(const Context& ctx, T v) const {
    std::unique_lock lk(s_->mu);
    if (s_->closed) return ErrChanClosed;
    if (Error err = ctx.Err()) return err;
    if (s_->sendLocked(v)) return Error();
    detail::ChanWaiter w;
    s_->senders.push_back({&w, &v});
    lk.unlock();
    int outcome;
    {
      DoneRegistration reg = ctx.OnDone([&w] { w.TryFire(kSendCanceled); });
      outcome = w.Wait();
    }  // reg is stopped before w goes away
    if (outcome != kSendTaken) {
      lk.lock();
      s_->dropSender(&w);
    }
    switch (outcome) {
      case kSendTaken:
        return Error();
      case kSendCanceled:
        return ctx.Err();
      default:
        return ErrChanClosed;
    }
  }
  Error Send(T v) const { return Send(Context::Background(), std::move(v)); }

  // Sends only when that completes at once (a free slot or a waiting
  // receiver); otherwise, or when closed, drops v and returns false.
  bool TrySend(T v) const {
    std::lock_guard lk(s_->mu);
    return !s_->closed && s_->sendLocked(v);
  }

  // Blocks until a value arrives; nullopt once the channel is closed and
  // drained.
  std::optional<T> Recv() const {
    auto r = Recv(Context::Background());
    if (!r) return std::nullopt;
    return std::move(*r);
  }

  // Blocks until a value arrives or ctx ends. Errors: ErrChanClosed (closed
  // and drained) or ctx.Err() (checked first, also when a value is ready).
  Result<T> Recv(const Context& ctx) const { return recvWait(&ctx, std::nullopt); }

  // Waits at most timeout. Errors: ErrChanClosed or ErrChanEmpty.
  Result<T> RecvFor(Clock::duration timeout) const { return recvWait(nullptr, detail::chanDeadline(timeout)); }

  // Never blocks. Errors: ErrChanClosed or ErrChanEmpty.
  Result<T> TryRecv() const {
    std::lock_guard lk(s_->mu);
    std::optional<T> out;
    if (s_->recvLocked(out)) return std::move(*out);
    return std::unexpected(s_->closed ? ErrChanClosed : ErrChanEmpty);
  }

  // Ends the channel: blocked and later senders fail with ErrChanClosed,
  // receivers drain buffered values and then see the channel closed.
  // Closing twice is harmless.
  void Close() const {
    std::lock_guard lk(s_->mu);
    if (s_->closed) return;
    s_->closed = true;
    for (auto& r : s_->receivers) r.w->TryFire(r.index);  // out stays empty: closed
    for (auto& snd : s_->senders) snd.w->TryFire(kSendClosed);
    s_->receivers.clear();
    s_->senders.clear();
  }

  // Buffered values right now.
  std::size_t Len() const {
    std::lock_guard lk(s_->mu);
    return s_->buf.size();
  }
  std::size_t Cap() const { return s_->cap; }
  bool Closed() const {
    std::lock_guard lk(s_->mu);
    return s_->closed;
  }

 private:
  friend SelectCase SelectRecv<T>(const Chan<T>& ch, std::optional<T>& out);

  static constexpr int kSendTaken = 0;
  static constexpr int kSendCanceled = 1;
  static constexpr int kSendClosed = 2;
  static constexpr int kRecvGot = 0;
  static constexpr int kRecvCanceled = 1;
  static constexpr int kRecvTimedOut = 2;

  struct State {
    struct Receiver {
      detail::ChanWaiter* w;
      int index;
      std::optional<T>* out;
    };
    struct Sender {
      detail::ChanWaiter* w;
      T* value;
    };

    // Completes a send without blocking if it can: into a parked receiver
    // (which only exist while the buffer is empty) or a free slot.
    bool sendLocked(T& v) {
      while (!receivers.empty()) {
        Receiver r = receivers.front();
        receivers.pop_front();
        if (r.w->TryFire(r.index, [&] { r.out->emplace(std::move(v)); })) return true;
      }
      if (buf.size() < cap) {
        buf.push_back(std::move(v));
        return true;
      }
      return false;
    }

    // Completes a receive without blocking if it can: from the buffer
    // (refilling it from a parked sender) or straight from a parked sender.
    bool recvLocked(std::optional<T>& out) {
      if (!buf.empty()) {
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        while (!senders.empty()) {
          Sender snd = senders.front();
          senders.pop_front();
          if (snd.w->TryFire(kSendTaken, [&] { buf.push_back(std::move(*snd.value)); })) break;
        }
        return true;
      }
      while (!senders.empty()) {
        Sender snd = senders.front();
        senders.pop_front();
        if (snd.w->TryFire(kSendTaken, [&] { out.emplace(std::move(*snd.value)); })) return true;
      }
      return false;
    }

    void dropSender(detail::ChanWaiter* w) {
      std::erase_if(senders, [w](const Sender& s) { return s.w == w; });
    }
    void dropReceiver(detail::ChanWaiter* w) {
      std::erase_if(receivers, [w](const Receiver& r) { return r.w == w; });
    }

    std::mutex mu;
    std::size_t cap = 0;
    bool closed = false;
    std::deque<T> buf;
    std::deque<Receiver> receivers;
    std::deque<Sender> senders;
  };

  Result<T> recvWait(const Context* ctx, std::optional<Clock::time_point> until) const {
    std::unique_lock lk(s_->mu);
    if (ctx) {
      if (Error err = ctx->Err()) return std::unexpected(err);
    }
    std::optional<T> out;
    if (s_->recvLocked(out)) return std::move(*out);
    if (s_->closed) return std::unexpected(ErrChanClosed);
    detail::ChanWaiter w;
    s_->receivers.push_back({&w, kRecvGot, &out});
    lk.unlock();
    int outcome;
    if (ctx) {
      DoneRegistration reg = ctx->OnDone([&w] { w.TryFire(kRecvCanceled); });
      outcome = w.Wait();
    } else {
      outcome = w.WaitUntil(*until, kRecvTimedOut);
    }
    if (outcome != kRecvGot) {
      lk.lock();
      s_->dropReceiver(&w);
    }
    // Only a context can cancel the wait.
    if (outcome == kRecvCanceled && ctx) return std::unexpected(ctx->Err());
    if (outcome == kRecvTimedOut) return std::unexpected(ErrChanEmpty);
    if (!out) return std::unexpected(ErrChanClosed);
    return std::move(*out);
  }

  // Type-erased entry points for Select.
  static bool pollOp(void* chan, void* out) {
    State& s = *static_cast<State*>(chan);
    std::lock_guard lk(s.mu);
    return s.recvLocked(*static_cast<std::optional<T>*>(out)) || s.closed;
  }
  static int armOp(void* chan, void* out, detail::ChanWaiter* w, int index) {
    State& s = *static_cast<State*>(chan);
    auto& o = *static_cast<std::optional<T>*>(out);
    std::lock_guard lk(s.mu);
    // Receiving inside the claim leaves the value in the channel when
    // another case has already won.
    int r = w->TryFireIf(index, [&] { return s.recvLocked(o) || s.closed; });
    if (r == 0) s.receivers.push_back({w, index, &o});
    return r;
  }
  static void disarmOp(void* chan, detail::ChanWaiter* w) {
    State& s = *static_cast<State*>(chan);
    std::lock_guard lk(s.mu);
    s.dropReceiver(w);
  }
  static constexpr detail::SelectOps kOps{&pollOp, &armOp, &disarmOp};

  std::shared_ptr<State> s_;
};

// One receive case of a Select: made by SelectRecv(ch, out). The channel and
// out must outlive the Select call.
class SelectCase {
 private:
  template <class T>
  friend SelectCase SelectRecv(const Chan<T>& ch, std::optional<T>& out);
  friend int Select(const Context& ctx, std::initializer_list<SelectCase> cases);
  friend int TrySelect(std::initializer_list<SelectCase> cases);

  SelectCase(void* chan, void* out, const detail::SelectOps* ops) : chan_(chan), out_(out), ops_(ops) {}
  void* chan_;
  void* out_;
  const detail::SelectOps* ops_;
};

// A case receiving from ch into out: out holds the value, or stays empty
// when the case was chosen because ch is closed and drained.
template <class T>
SelectCase SelectRecv(const Chan<T>& ch, std::optional<T>& out) {
  out.reset();
  return SelectCase(ch.s_.get(), &out, &Chan<T>::kOps);
}

// Returned by Select when the context ended first, and by TrySelect when no
// case was ready.
inline constexpr int kSelectNone = -1;

// Blocks until one case can receive (a value, or closed) or ctx ends.
// Returns the chosen case's position, or kSelectNone when ctx ended (then
// ctx.Err() says why; an ended context wins over ready cases). Among ready
// cases the choice starts at a random position, so none is starved.
int Select(const Context& ctx, std::initializer_list<SelectCase> cases);

// Like Select but never blocks: kSelectNone when no case is ready.
int TrySelect(std::initializer_list<SelectCase> cases);

// Sends the time on C() every period (Go's time.Ticker). C() holds at most
// one pending tick: a slow receiver loses ticks instead of piling them up.
// Every Ticker of the process is served by one shared timer thread; a
// Ticker starts no thread of its own. Stop() and the destructor return only
// once no tick of this Ticker can still be sent. Safe to use from any
// thread.
class Ticker {
 public:
  // The first tick comes one period from now. A period that is not
  // positive counts as 1 ms.
  explicit Ticker(Clock::duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<Clock::time_point>& C() const { return c_; }

  // No tick is sent after Stop returns; a tick already pending stays in
  // C(), which is not closed. Idempotent.
  void Stop();
  // Restarts the schedule with a new period, next tick one period from now.
  // Restarts a stopped ticker too.
  void Reset(Clock::duration period);

 private:
  struct Impl;
  Chan<Clock::time_point> c_{1};
  std::unique_ptr<Impl> impl_;
};

}  // namespace vemo::core
