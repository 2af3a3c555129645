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

// Whether text, an error another program wrote (Ollama relays the one of its
// model library's download), tells of a request that ran out of time: the
// time-out texts of Go's HTTP client and of this one ("context deadline
// exceeded", "Client.Timeout exceeded", "timeout awaiting response
// headers", "TLS handshake timeout", "i/o timeout").
bool NoAnswerInTimeText(std::string_view text);

// "<who> did not answer within <time>" (no full stop) with the time in
// whole seconds ("10 s"; under a second in milliseconds, "500 ms"), or
// "<who> did not answer in time" when within is not positive.
std::string DidNotAnswerWithin(std::string_view who, std::chrono::milliseconds within);

// err said in words when it is a request that ran out of time
// (NoAnswerInTime): an error reading DidNotAnswerWithin(who, within)
// followed by rest (". Try again …", ", so nothing was changed.") whose
// chain holds err, so its kinds still answer Is. Any other err (a refused
// connection, a status reply, success) comes back unchanged.
core::Error SayNoAnswer(core::Error err, std::string_view who, std::chrono::milliseconds within,
                        std::string_view rest = ".");

}  // namespace vemo::httpclient
