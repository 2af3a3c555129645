// The citation-safe emitter: it stands between an answer writer and the
// answer's event callback so that no drafted text reaches the person before
// the citation checks have settled it. Text pieces ("token" events) are
// withheld and counted as words, reported as "progress" events at least ten
// words apart; every other event passes through unchanged; the settled
// answer is sent later as one "token" event.
//
// One emitter serves one answer, both of its writer attempts included, and is
// called from one task at a time: its state has no lock. The two functions
// share that state and may be copied freely.
#pragma once

#include <functional>
#include <string_view>

#include "internal/agent/emit.h"

namespace vemo::agent {

// The least number of new words between two "progress" events.
inline constexpr int progressWordStep = 10;

struct citationSafeEmitterFunctions {
  // Hand to the writer in place of the answer's callback.
  Emit filtered;
  // Call once with the text the citation checks produced; an empty text
  // sends nothing.
  std::function<void(std::string_view text)> sendFinal;
};

// Both functions bound to one fresh state (no words, not inside a word).
// With an empty callback nothing is ever sent.
citationSafeEmitterFunctions citationSafeEmitter(Emit emit);

}  // namespace vemo::agent
