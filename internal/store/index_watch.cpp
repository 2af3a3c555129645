/*
 * Keeps the shared picture of whether a search index answers and decides from it how a request
 * goes. A request passes admit first, holdStarted once it has waited too long, and ended last;
 * each works on the state under mu_, and the last two then tell observers through notify. notify
 * takes notifyMu_ and then mu_ (inside Now), so it must be called with mu_ released. End functions
 * also run with mu_ released, since ending a request leads back into ended.
 */
#include "internal/store/index_watch.h"

#include <algorithm>
#include <utility>

namespace vemo::store {

IndexWatch::IndexWatch(std::chrono::milliseconds quiet) : quiet_(quiet) {}

std::shared_ptr<IndexWatch> IndexWatch::New(std::chrono::milliseconds quiet) {
  std::shared_ptr<IndexWatch> w(new IndexWatch(quiet));
  // A weak reference: the watch must not keep itself alive, and Subscribe hands it to
  // subscriptions that may outlive it.
  w->self_ = w;
  return w;
}

IndexWatch::State IndexWatch::Now() const {
  std::lock_guard l(mu_);
  return State{static_cast<int>(held_.size()), notAnswering_};
}

void IndexWatch::EndHeld() {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard l(mu_);
    for (const auto& [id, end] : held_) ends.push_back(end);
  }
  // Outside the lock: each end cancels its request, whose own thread then
  // reports it ended.
  for (const auto& end : ends) end();
}

void IndexWatch::EndHeldUntil(core::Context until) {
  {
    std::lock_guard l(mu_);
    if (!until.Done()) ending_.push_back(std::move(until));
  }
  EndHeld();
}

void IndexWatch::Answered() {
  {
    std::lock_guard l(mu_);
    notAnswering_ = false;
    why_.clear();
    quietUntil_ = {};
  }
  notify();
}

bool IndexWatch::endingLocked() {
  std::erase_if(ending_, [](const core::Context& c) { return c.Done(); });
  return !ending_.empty();
}

IndexWatch::Admission IndexWatch::admit() {
  std::lock_guard l(mu_);
  if (!notAnswering_) return {};
  Admission a;
  // probing_ is set under the same lock that tests it, so of two requests arriving after the pause
  // one becomes the probe and the other is refused.
  if (!probing_ && !endingLocked() && std::chrono::steady_clock::now() >= quietUntil_) {
    probing_ = true;
    a.probe = true;
    return a;
  }
  a.send = false;
  a.refusal = core::Wrap(fmt::format("{}: {}, so this request was not sent", ErrNotAnswering.message(), why_),
                         {ErrNotAnswering, ErrNoAnswer, ErrHeld});
  return a;
}

uint64_t IndexWatch::holdStarted(std::function<void()> end) {
  uint64_t id = 0;
  bool endNow = false;
  {
    std::lock_guard l(mu_);
    // Read under the lock that adds the request: EndHeldUntil adds its context under mu_ before
    // EndHeld copies held_, so a request held meanwhile is in that copy or sees the context here.
    endNow = endingLocked();
    id = nextID_++;
    held_.emplace(id, end);
  }
  notify();
  if (endNow) end();
  return id;
}

void IndexWatch::ended(bool probe, uint64_t holdID, Outcome outcome, std::string why) {
  {
    std::lock_guard l(mu_);
    if (probe) probing_ = false;
    if (holdID != 0) held_.erase(holdID);
    // Other changes neither the flag nor the pause, so a cancelled probe just frees its place for
    // the next one.
    if (outcome == Outcome::Answered) {
      notAnswering_ = false;
      why_.clear();
    } else if (outcome == Outcome::NoAnswer) {
      notAnswering_ = true;
      why_ = std::move(why);
      quietUntil_ = std::chrono::steady_clock::now() + quiet_;
    }
  }
  notify();
}

void IndexWatch::notify() {
  std::lock_guard n(notifyMu_);
  const State now = Now();
  if (now == told_) return;
  told_ = now;
  for (const auto& [id, f] : observers_) f(now);
}

IndexWatch::Subscription IndexWatch::Subscribe(Observer f) {
  std::lock_guard n(notifyMu_);
  const uint64_t id = nextObserver_++;
  observers_.emplace(id, std::move(f));
  return Subscription(self_, id);
}

void IndexWatch::unsubscribe(uint64_t id) {
  std::lock_guard n(notifyMu_);
  observers_.erase(id);
}

IndexWatch::Subscription::Subscription(Subscription&& o) noexcept
    : watch_(std::move(o.watch_)), id_(std::exchange(o.id_, 0)) {}

IndexWatch::Subscription& IndexWatch::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    watch_ = std::move(o.watch_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void IndexWatch::Subscription::Reset() {
  if (id_ == 0) return;
  if (std::shared_ptr<IndexWatch> w = watch_.lock()) w->unsubscribe(id_);
  id_ = 0;
  watch_.reset();
}

}  // namespace vemo::store
