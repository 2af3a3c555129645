// What the person reads about the search index when it does not answer:
// the reply of a failed search in a launcher run (the index VE MO started,
// which it starts again when it ends and stops and starts again when it
// stays silent) and the start's warning when the index did not answer the
// collection's request. Each says what is happening and what brings the
// index back; none promises a restart VE MO will not make.
//
// Pure functions, safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/server/search_index.h"

namespace vemo::launcher {

// The advice after "Local search is unavailable…" for the index VE MO
// started: said is the launcher's last word on it, err the failed search's
// error (store::ErrNoAnswer in its chain: the index took no request or held
// it), silentFor how long it must stay silent before VE MO stops it and
// starts it again.
std::string ownSearchIndexAdvice(const server::SearchIndexRestarts::Snapshot& said, const core::Error& err,
                                 core::Duration silentFor);

// The start's warning line (with "warning: ", without a line feed) when the
// collection's request failed with err after waiting up to bound; ownIndex:
// the index is one the launcher started and watches.
std::string startIndexWarning(const core::Error& err, std::chrono::milliseconds bound, bool ownIndex);

}  // namespace vemo::launcher
