// Words for a request to one of VE MO's services that got no answer in its
// time, for the terminal, the page and the library's report: the client's
// own error text ("context deadline exceeded (Client.Timeout exceeded …)")
// is a maintainer's, kept in a log where it helps. Pure functions, safe from
// any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/core/error.h"

namespace vemo::httpclient {

// Whether err (anywhere in its chain) is a request that ran out of time:
// the client's Options::Timeout, its ResponseHeaderTimeout or the deadline
// of the call's context.
bool NoAnswerInTime(const core::Error& err);

// "<who> did not answer within <time>" (no full stop) with the time in
// whole seconds ("10 s"; under a second in milliseconds, "500 ms"), or
// "<who> did not answer in time" when within is not positive.
std::string DidNotAnswerWithin(std::string_view who, std::chrono::milliseconds within);

}  // namespace vemo::httpclient
