/*
 * Resolves a host name without holding the caller past the end of its context. LookupHost hands
 * resolve to LookupHostWith, which runs it on a thread of the task group. Worker and caller share
 * one LookupState: its mutex guards done and result, and its condition variable is signalled both
 * when the worker finishes and when the context ends.
 */
#include "internal/platform/lookup.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "internal/core/task_group.h"

namespace vemo::platform {

namespace {

// The outcome of one look-up, shared by its worker and its caller.
struct LookupState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  core::Result<std::vector<std::string>> result = std::vector<std::string>{};
};

core::Result<std::vector<std::string>> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With no socket type set, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    std::string reason;
    if (rc == EAI_NONAME || rc == EAI_NODATA) {
      reason = "no such host";
    } else if (rc == EAI_SYSTEM) {
      // errno carries the reason only for EAI_SYSTEM; the other codes have their own texts.
      reason = core::ErrnoText(errno);
    } else {
      reason = ::gai_strerror(rc);
    }
    return std::unexpected(core::NewError("lookup " + host + ": " + reason));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    char text[NI_MAXHOST];
    if (::getnameinfo(ai->ai_addr, ai->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return std::unexpected(core::NewError("lookup " + host + ": no such host"));
  return out;
}

// Owns the look-up threads: a finished one is joined by the next look-up,
// the ones still running at process exit are joined then (getaddrinfo gives
// up after the resolver's own time-outs).
core::TaskGroup& workers() {
  static core::TaskGroup group;
  return group;
}

}  // namespace

core::Result<std::vector<std::string>> LookupHost(const core::Context& ctx, std::string_view host) {
  return detail::LookupHostWith(ctx, host, resolve);
}

core::Result<std::vector<std::string>> detail::LookupHostWith(const core::Context& ctx, std::string_view host,
                                                              BlockingLookup lookup) {
  if (core::Error err = ctx.Err()) return std::unexpected(err);
  // Shared ownership, because a caller that gives up returns while the worker still has to write
  // here. The worker gets its own copy of host for the same reason.
  auto state = std::make_shared<LookupState>();
  workers().Start([host = std::string(host), state, lookup = std::move(lookup)] {
    // Runs before the mutex is taken; otherwise a caller whose context has ended could not leave
    // its wait until the look-up was over.
    auto result = lookup(host);
    std::lock_guard stateLock(state->mu);
    state->result = std::move(result);
    state->done = true;
    state->cv.notify_all();
  });
  // Wake the wait below when the context ends.
  core::DoneRegistration reg = ctx.OnDone([state] {
    // Taking the mutex keeps this signal from falling between the caller's test of ctx.Done() and
    // its going to sleep, where it would be lost.
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  std::unique_lock lock(state->mu);
  state->cv.wait(lock, [&] { return state->done || ctx.Done(); });
  // A result that is ready wins even if the context has ended meanwhile.
  if (state->done) return state->result;
  return std::unexpected(ctx.Err());
}

}  // namespace vemo::platform
