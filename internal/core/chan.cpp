#include "internal/core/chan.h"

#include <random>
#include <thread>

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

struct Ticker::Impl {
  explicit Impl(Chan<Clock::time_point> ch) : c(std::move(ch)) {}

  void start(Clock::duration p) {
    std::lock_guard lk(mu);
    period = p > Clock::duration::zero() ? p : std::chrono::milliseconds(1);
    next = Clock::now() + period;
    stopped = false;
    thread = std::thread([this] { run(); });
  }

  void stop() {
    {
      std::lock_guard lk(mu);
      stopped = true;
      cv.notify_all();
    }
    if (thread.joinable()) thread.join();
  }

  void run() {
    std::unique_lock lk(mu);
    while (!stopped) {
      if (cv.wait_until(lk, next, [this] { return stopped; })) break;
      auto now = Clock::now();
      // Sent under mu, so stop() cannot return while a tick is on its way.
      // A full slot means the receiver is behind: this tick is lost.
      c.TrySend(now);
      next += period;
      if (next <= now) next += ((now - next) / period + 1) * period;
    }
  }

  Chan<Clock::time_point> c;
  std::mutex control;  // serialises Stop and Reset callers
  std::mutex mu;
  std::condition_variable cv;
  Clock::duration period{};
  Clock::time_point next;
  bool stopped = true;
  std::thread thread;
};

Ticker::Ticker(Clock::duration period) : impl_(std::make_unique<Impl>(c_)) { impl_->start(period); }

Ticker::~Ticker() { Stop(); }

void Ticker::Stop() {
  std::lock_guard lk(impl_->control);
  impl_->stop();
}

void Ticker::Reset(Clock::duration period) {
  std::lock_guard lk(impl_->control);
  impl_->stop();
  impl_->start(period);
}

}  // namespace vemo::core
