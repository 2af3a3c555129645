/*
 * Implements contexts as a tree of nodes, where ending one node ends the nodes below it. The With*
 * functions derive a context from a parent, and newNode links its node under the parent's. An end
 * comes from a CancelFunc, from the timer thread at a deadline, or from an ended parent, and each
 * of these goes through cancelNode, which records the error, wakes waiters, ends the children and
 * runs the OnDone callbacks. Node locks and the timer lock are released before cancelNode runs
 * callbacks, because callbacks and node destructors take those locks themselves.
 */
#include "internal/core/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace vemo::core {

namespace {

struct Node;
using TimerQueue = std::multimap<Clock::time_point, std::pair<Node*, std::weak_ptr<Node>>>;

// The cancellable part of a context. Value contexts share their parent's
// node; a context that never ends has none. err and cause are written once
// under mu before done is set, and are immutable afterwards, so readers that
// saw done (acquire) read them without the lock.
struct Node : std::enable_shared_from_this<Node> {
  Node(std::shared_ptr<Node> p, std::optional<Clock::time_point> effective, std::optional<Clock::time_point> own,
       Error c)
      : parent(std::move(p)), deadline(effective), ownDeadline(own), deadlineCause(std::move(c)) {}
  // Unhooks the node from the timer queue and from its parent, which both hold raw pointers to it.
  ~Node();

  void removeChild(const Node* child) {
    std::lock_guard lk(mu);
    children.erase(child);
  }

  const std::shared_ptr<Node> parent;                  // nearest cancellable ancestor
  // The earlier of the node's own deadline and the parent's, used for reporting; an inherited
  // deadline arms no timer here because the parent's end reaches this node.
  const std::optional<Clock::time_point> deadline;     // effective deadline
  const std::optional<Clock::time_point> ownDeadline;  // armed on the timer
  const Error deadlineCause;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  Error cause;
  // Weak, so a parent does not keep its children alive, while children do own their parent. Keyed
  // by raw pointer because a node in its destructor can no longer be found through its weak
  // pointer.
  std::unordered_map<const Node*, std::weak_ptr<Node>> children;
  std::map<std::uint64_t, std::shared_ptr<DoneRegistration::Impl>> callbacks;
  std::uint64_t nextCallback = 0;

  // Guarded by the timer service's mutex.
  bool timerArmed = false;
  // Valid only while timerArmed is true.
  TimerQueue::iterator timerPos;
};

void cancelNode(const std::shared_ptr<Node>& n, bool removeFromParent, const Error& err, const Error& cause);

// Ends contexts at their deadlines. One thread for the whole process,
// started on first use and joined at exit. The object itself is never freed:
// contexts destroyed during static destruction still unregister from it.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService* service = new TimerService;
    static struct Joiner {
      ~Joiner() { service->shutdown(); }
    } joiner;
    return *service;
  }

  // Requires ownDeadline to be set. Cancellation sets done and then calls Remove under the same
  // lock, so whichever order the two threads take, no ended node stays queued.
  void Add(const std::shared_ptr<Node>& n) {
    std::lock_guard lk(mu_);
    // A node cancelled before it got here needs no timer; see cancelNode,
    // which sets done before it calls Remove.
    if (stopping_ || n->done.load(std::memory_order_acquire) || n->timerArmed) return;
    n->timerPos = queue_.emplace(*n->ownDeadline, std::make_pair(n.get(), std::weak_ptr<Node>(n)));
    n->timerArmed = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    // The thread already sleeps no longer than the previous earliest deadline, so only a new head
    // has to wake it.
    if (n->timerPos == queue_.begin()) cv_.notify_one();
  }

  std::size_t Size() {
    std::lock_guard lk(mu_);
    return queue_.size();
  }

  void Remove(Node* n) {
    std::lock_guard lk(mu_);
    if (!n->timerArmed) return;
    queue_.erase(n->timerPos);
    n->timerArmed = false;
  }

 private:
  TimerService() = default;

  void shutdown() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto now = Clock::now();
      auto first = queue_.begin()->first;
      if (first > now) {
        // Bounded waits keep far-future deadlines clear of time-point overflow.
        auto limit = now + std::chrono::hours(1);
        // A deadline 150 minutes away is reached in sleeps of 60, 60 and 30 minutes. After each
        // wake the loop looks at the queue afresh, so an earlier deadline or a spurious wake needs
        // no special handling.
        cv_.wait_until(lk, first < limit ? first : limit);
        continue;
      }
      std::vector<std::shared_ptr<Node>> due;
      while (!queue_.empty() && queue_.begin()->first <= now) {
        auto it = queue_.begin();
        // The raw pointer is still valid even if the weak one has expired: a dying node must pass
        // through Remove, which waits for mu_, before its members go. Clearing the flag keeps that
        // Remove from erasing an iterator that is already gone.
        it->second.first->timerArmed = false;
        if (auto n = it->second.second.lock()) due.push_back(std::move(n));
        queue_.erase(it);
      }
      // cancelNode calls Remove, which locks mu_, so holding it here would deadlock. Callbacks
      // then run on this thread, and later deadlines wait until they return.
      lk.unlock();
      for (auto& n : due) cancelNode(n, true, ErrDeadlineExceeded, n->deadlineCause);
      // The last reference to a node may go here; its destructor takes mu_.
      due.clear();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  TimerQueue queue_;
  std::thread thread_;
};

Node::~Node() {
  if (ownDeadline) TimerService::Get().Remove(this);
  if (parent) parent->removeChild(this);
}

}  // namespace

// State shared by the handle and the node's callback list. The phase goes from Pending to Running
// to Finished, or from Pending to Stopped; mu decides whether the run or the stop comes first.
struct DoneRegistration::Impl {
  enum class Phase { Pending, Running, Finished, Stopped };

  // Weak because the node's callback list owns this object; a strong pointer would make a cycle.
  std::weak_ptr<Node> node;
  std::uint64_t seq = 0;
  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::Pending;
  std::thread::id runner;
  std::function<void()> f;
};

namespace {

void runCallback(const std::shared_ptr<DoneRegistration::Impl>& r) {
  using Phase = DoneRegistration::Impl::Phase;
  std::function<void()> f;
  {
    std::lock_guard lk(r->mu);
    if (r->phase != Phase::Pending) return;
    r->phase = Phase::Running;
    r->runner = std::this_thread::get_id();
    f = std::move(r->f);
  }
  // Called without the lock, so the callback may call Stop() on its own registration.
  if (f) f();
  // Captures are released before Stop() learns the callback has finished.
  f = nullptr;
  {
    std::lock_guard lk(r->mu);
    r->phase = Phase::Finished;
    r->cv.notify_all();
  }
}

// The first end wins: a CancelFunc called after the deadline has passed leaves ErrDeadlineExceeded
// in place. An empty cause falls back to err.
void cancelNode(const std::shared_ptr<Node>& n, bool removeFromParent, const Error& err, const Error& cause) {
  std::unordered_map<const Node*, std::weak_ptr<Node>> children;
  std::map<std::uint64_t, std::shared_ptr<DoneRegistration::Impl>> callbacks;
  {
    std::lock_guard lk(n->mu);
    if (n->done.load(std::memory_order_relaxed)) return;
    n->err = err;
    n->cause = cause ? cause : err;
    n->done.store(true, std::memory_order_release);
    // Taken out under the lock and handled after it, since a child released below locks this
    // node's mu in its destructor.
    children.swap(n->children);
    callbacks.swap(n->callbacks);
    n->cv.notify_all();
  }
  if (n->ownDeadline) TimerService::Get().Remove(n.get());
  if (removeFromParent && n->parent) n->parent->removeChild(n.get());
  // Children end before this node's callbacks run. They need not unlink themselves, because the
  // map they were in has been swapped out.
  for (auto& [raw, weak] : children) {
    // A child that cannot be locked is being destroyed and needs nothing.
    if (auto child = weak.lock()) cancelNode(child, false, n->err, n->cause);
  }
  // Map order is registration order.
  for (auto& [seq, r] : callbacks) runCallback(r);
}

// Builds a node below parent (null: a root) and links it in. A node made
// under an ended parent ends at once with the parent's error and cause.
std::shared_ptr<Node> newNode(const std::shared_ptr<Node>& parent, std::optional<Clock::time_point> own,
                              Error deadlineCause) {
  std::optional<Clock::time_point> effective = own;
  // With a parent at 5 s and an own deadline of 3 s the result is 3 s; with no own deadline it is
  // 5 s.
  if (parent && parent->deadline && (!effective || *parent->deadline < *effective)) effective = parent->deadline;
  auto n = std::make_shared<Node>(parent, effective, own, std::move(deadlineCause));
  if (parent) {
    std::unique_lock lk(parent->mu);
    if (parent->done.load(std::memory_order_relaxed)) {
      lk.unlock();
      cancelNode(n, false, parent->err, parent->cause);
      return n;
    }
    // Linked under the same lock that checked done, so a parent ending concurrently either is seen
    // above or finds this child in its map.
    parent->children.emplace(n.get(), n);
  }
  if (own) {
    if (Clock::now() >= *own) {
      cancelNode(n, true, ErrDeadlineExceeded, n->deadlineCause);
    } else {
      TimerService::Get().Add(n);
    }
  }
  return n;
}

// Caps at the largest time point: with 5 ticks left before max, adding 10 gives max and adding 3
// gives t + 3.
Clock::time_point saturatingAdd(Clock::time_point t, Clock::duration d) {
  if (d > Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

}  // namespace

struct Context::State {
  std::shared_ptr<const State> parent;  // for value lookup
  std::shared_ptr<Node> node;           // null: never ends
  bool hasValue = false;
  const void* key = nullptr;
  std::any value;
};

struct ContextFactory {
  static Context make(std::shared_ptr<Context::State> s) { return Context(std::move(s)); }
  static CancelFunc cancelFunc(std::shared_ptr<Context::State> s) { return CancelFunc(std::move(s)); }
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.state_; }
  static std::shared_ptr<Node> node(const Context& c) { return c.state_ ? c.state_->node : nullptr; }
  static std::size_t childCount(const Context& c) {
    auto n = node(c);
    if (!n) return 0;
    std::lock_guard lk(n->mu);
    return n->children.size();
  }

  // The context and its CancelFunc share one state, so either of them keeps the node alive.
  static WithCancelResult derive(const Context& parent, std::optional<Clock::time_point> own, Error cause) {
    auto s = std::make_shared<Context::State>();
    s->parent = parent.state_;
    s->node = newNode(node(parent), own, std::move(cause));
    return WithCancelResult{make(s), cancelFunc(s)};
  }
};

namespace {
Node* nodeOf(const std::shared_ptr<Context::State>& s) { return s ? s->node.get() : nullptr; }
}  // namespace

// ---- DoneRegistration ----

DoneRegistration::DoneRegistration(DoneRegistration&& other) noexcept : impl_(std::move(other.impl_)) {}

DoneRegistration& DoneRegistration::operator=(DoneRegistration&& other) noexcept {
  if (this != &other) {
    Stop();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

DoneRegistration::~DoneRegistration() { Stop(); }

// True only if this call prevented the callback. If it is running on another thread, waits for it
// to finish, so what it refers to may be destroyed afterwards.
bool DoneRegistration::Stop() {
  if (!impl_) return false;
  std::function<void()> drop;
  {
    std::unique_lock lk(impl_->mu);
    switch (impl_->phase) {
      case Impl::Phase::Pending:
        impl_->phase = Impl::Phase::Stopped;
        drop = std::move(impl_->f);
        break;
      case Impl::Phase::Running:
        // A callback stopping itself must not wait for its own end.
        if (impl_->runner != std::this_thread::get_id()) {
          impl_->cv.wait(lk, [&] { return impl_->phase == Impl::Phase::Finished; });
        }
        return false;
      case Impl::Phase::Finished:
      case Impl::Phase::Stopped:
        return false;
    }
  }
  // The registration's lock is released by now. If cancelNode has already taken the list, the
  // erase finds nothing and runCallback skips the Stopped entry.
  if (auto n = impl_->node.lock()) {
    std::lock_guard lk(n->mu);
    n->callbacks.erase(impl_->seq);
  }
  return true;
}

// ---- Context ----

Context::Context() = default;

Context Context::Background() { return Context(); }

Error Context::Err() const {
  Node* n = nodeOf(state_);
  if (n && n->done.load(std::memory_order_acquire)) return n->err;
  return Error();
}

Error Context::Cause() const {
  Node* n = nodeOf(state_);
  if (n && n->done.load(std::memory_order_acquire)) return n->cause;
  return Error();
}

Error Context::Wait() const {
  Node* n = nodeOf(state_);
  if (!n) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(n->mu);
  n->cv.wait(lk, [n] { return n->done.load(std::memory_order_relaxed); });
  return n->err;
}

bool Context::WaitFor(Clock::duration timeout) const { return WaitUntil(saturatingAdd(Clock::now(), timeout)); }

bool Context::WaitUntil(Clock::time_point when) const {
  Node* n = nodeOf(state_);
  if (!n) {
    std::this_thread::sleep_until(when);
    return false;
  }
  std::unique_lock lk(n->mu);
  return n->cv.wait_until(lk, when, [n] { return n->done.load(std::memory_order_relaxed); });
}

std::optional<Clock::time_point> Context::Deadline() const {
  Node* n = nodeOf(state_);
  return n ? n->deadline : std::nullopt;
}

// The nearest value for a key hides those further up. The pointer refers into the context chain
// and is valid only while that chain is held.
const std::any* Context::Value(const void* key) const {
  for (const State* s = state_.get(); s; s = s->parent.get()) {
    if (s->hasValue && s->key == key) return &s->value;
  }
  return nullptr;
}

DoneRegistration Context::OnDone(std::function<void()> f) const {
  auto r = std::make_shared<DoneRegistration::Impl>();
  std::shared_ptr<Node> n = state_ ? state_->node : nullptr;
  if (!n) return DoneRegistration(std::move(r));  // never runs; Stop() reports true
  {
    std::lock_guard lk(n->mu);
    if (!n->done.load(std::memory_order_relaxed)) {
      r->node = n;
      r->seq = n->nextCallback++;
      r->f = std::move(f);
      n->callbacks.emplace(r->seq, r);
      return DoneRegistration(std::move(r));
    }
  }
  // The context has already ended, so f runs on the calling thread before OnDone returns, outside
  // the node's lock.
  r->f = std::move(f);
  runCallback(r);
  return DoneRegistration(std::move(r));
}

// ---- CancelFunc and constructors ----

void CancelFunc::operator()(Error cause) const {
  if (!state_ || !state_->node) return;
  cancelNode(state_->node, true, ErrCanceled, cause);
}

WithCancelResult WithCancel(const Context& parent) { return ContextFactory::derive(parent, std::nullopt, Error()); }

WithCancelResult WithDeadline(const Context& parent, Clock::time_point deadline, Error cause) {
  // With a parent ending at 5 s and a request for 10 s, the child gets no timer and the cause
  // argument goes unused.
  if (auto cur = parent.Deadline(); cur && *cur < deadline) {
    // The parent ends first and its deadline and cause decide.
    return WithCancel(parent);
  }
  return ContextFactory::derive(parent, deadline, std::move(cause));
}

// A zero or negative timeout gives a deadline that has already passed, and newNode ends the
// context before returning it.
WithCancelResult WithTimeout(const Context& parent, Clock::duration timeout, Error cause) {
  return WithDeadline(parent, saturatingAdd(Clock::now(), timeout), std::move(cause));
}

Context WithValue(const Context& parent, const void* key, std::any value) {
  auto s = std::make_shared<Context::State>();
  s->parent = ContextFactory::state(parent);
  s->node = ContextFactory::node(parent);
  s->hasValue = true;
  s->key = key;
  s->value = std::move(value);
  return ContextFactory::make(std::move(s));
}

// Leaves the node null, so neither the parent's cancellation nor its deadline applies, while value
// lookup still follows the parent link.
Context WithoutCancel(const Context& parent) {
  if (!ContextFactory::state(parent)) return parent;
  auto s = std::make_shared<Context::State>();
  s->parent = ContextFactory::state(parent);
  return ContextFactory::make(std::move(s));
}

Error Sleep(const Context& ctx, Clock::duration d) {
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

namespace detail {
std::size_t ChildCount(const Context& ctx) { return ContextFactory::childCount(ctx); }
std::size_t PendingTimerCount() { return TimerService::Get().Size(); }
}  // namespace detail

}  // namespace vemo::core
