#include "internal/core/chan.h"

#include <random>
#include <set>
#include <thread>
#include <utility>

namespace vemo::core {

namespace detail {

Clock::time_point chanDeadline(Clock::duration timeout) {
  auto now = Clock::now();
  if (timeout > Clock::time_point::max() - now) return Clock::time_point::max();
  return now + timeout;
}

std::size_t selectStart(std::size_t n) {
  thread_local std::minstd_rand rng(std::random_device{}());
  return rng() % n;
}

}  // namespace detail

int TrySelect(std::initializer_list<SelectCase> cases) {
  const std::size_t n = cases.size();
  if (n == 0) return kSelectNone;
  const SelectCase* c = cases.begin();
  const std::size_t start = detail::selectStart(n);
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (start + k) % n;
    if (c[i].ops_->poll(c[i].chan_, c[i].out_)) return static_cast<int>(i);
  }
  return kSelectNone;
}

int Select(const Context& ctx, std::initializer_list<SelectCase> cases) {
  if (ctx.Done()) return kSelectNone;
  const std::size_t n = cases.size();
  if (n == 0) {
    ctx.Wait();
    return kSelectNone;
  }
  int chosen = TrySelect(cases);
  if (chosen != kSelectNone) return chosen;

  // Nothing was ready: park one waiter on every channel. The first channel
  // to fire it (or the context) decides the outcome.
  const SelectCase* c = cases.begin();
  const int ctxOutcome = static_cast<int>(n);
  const std::size_t start = detail::selectStart(n);
  detail::ChanWaiter w;
  chosen = -2;  // undecided
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t i = (start + k) % n;
    int r = c[i].ops_->arm(c[i].chan_, c[i].out_, &w, static_cast<int>(i));
    if (r == 1) {
      chosen = static_cast<int>(i);
      break;
    }
    if (r == -1) break;  // an earlier-armed channel fired meanwhile
  }
  if (chosen == -2) {
    DoneRegistration reg = ctx.OnDone([&w, ctxOutcome] { w.TryFire(ctxOutcome); });
    chosen = w.Wait();
  }
  for (std::size_t i = 0; i < n; ++i) c[i].ops_->disarm(c[i].chan_, &w);
  return chosen == ctxOutcome ? kSelectNone : chosen;
}

// Every Ticker of the process is served by one timer thread, as Go's
// runtime serves its tickers: making or stopping a ticker is a few steps
// under a lock instead of a thread started and joined. The thread starts
// with the first ticker and is joined at process exit; the clock object is
// built before main, so it outlives the statics of the code that uses
// tickers.
namespace {

class tickerClock {
 public:
  struct entry {
    Chan<Clock::time_point> c;
    Clock::duration period{};
    Clock::time_point next;
    bool scheduled = false;
  };

  ~tickerClock() {
    {
      std::lock_guard lk(mu_);
      quit_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

  void schedule(entry* e, Clock::duration period) {
    std::lock_guard lk(mu_);
    unscheduleLocked(e);
    e->period = period > Clock::duration::zero() ? period : std::chrono::milliseconds(1);
    e->next = Clock::now() + e->period;
    e->scheduled = true;
    auto it = due_.emplace(e->next, e).first;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // Only a new earliest tick changes how long the thread sleeps.
    if (it == due_.begin()) cv_.notify_one();
  }

  // No tick is sent for e once this returns: ticks are sent under mu_.
  void unschedule(entry* e) {
    std::lock_guard lk(mu_);
    unscheduleLocked(e);
  }

 private:
  void unscheduleLocked(entry* e) {
    if (!e->scheduled) return;
    due_.erase({e->next, e});
    e->scheduled = false;
  }

  void run() {
    std::unique_lock lk(mu_);
    while (!quit_) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      const auto [when, e] = *due_.begin();
      if (Clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      due_.erase(due_.begin());
      const auto now = Clock::now();
      // A full slot means the receiver is behind: this tick is lost.
      e->c.TrySend(now);
      e->next += e->period;
      if (e->next <= now) e->next += ((now - e->next) / e->period + 1) * e->period;
      due_.emplace(e->next, e);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<Clock::time_point, entry*>> due_;
  bool quit_ = false;
  std::thread thread_;
};

tickerClock theTickerClock;

}  // namespace

struct Ticker::Impl {
  std::mutex control;  // serialises Stop and Reset callers
  tickerClock::entry entry;
};

Ticker::Ticker(Clock::duration period) : impl_(std::make_unique<Impl>()) {
  impl_->entry.c = c_;
  theTickerClock.schedule(&impl_->entry, period);
}

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard lk(impl_->control);
  theTickerClock.unschedule(&impl_->entry);
}

void Ticker::Reset(Clock::duration period) {
  std::lock_guard lk(impl_->control);
  theTickerClock.schedule(&impl_->entry, period);
}

}  // namespace vemo::core
