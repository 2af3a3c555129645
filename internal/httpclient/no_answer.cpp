/*
 * Recognises requests that ran out of time and rewords them for a reader. Errors held as values
 * are judged by the kinds in their chain, text from elsewhere by its wording; SayNoAnswer joins
 * the first test to the new sentence and keeps the original error as its cause.
 */
#include "internal/httpclient/no_answer.h"

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/httpclient/httpclient.h"

namespace vemo::httpclient {

bool NoAnswerInTime(const core::Error& err) {
  return err && (err.Is(ErrClientTimeout) || err.Is(ErrResponseHeaderTimeout) || err.Is(core::ErrDeadlineExceeded));
}

bool NoAnswerInTimeText(std::string_view text) {
  for (std::string_view said : {"context deadline exceeded", "Client.Timeout exceeded", "timeout awaiting response headers",
                                "TLS handshake timeout", "i/o timeout"}) {
    // A case-sensitive substring match, so whatever surrounds the phrase does not matter.
    if (text.find(said) != std::string_view::npos) return true;
  }
  return false;
}

std::string DidNotAnswerWithin(std::string_view who, std::chrono::milliseconds within) {
  if (within <= std::chrono::milliseconds::zero()) return fmt::format("{} did not answer in time", who);
  if (within < std::chrono::seconds(1)) return fmt::format("{} did not answer within {} ms", who, within.count());
  // The cast drops the fraction: 1500 ms reads as "1 s".
  return fmt::format("{} did not answer within {} s", who,
                     std::chrono::duration_cast<std::chrono::seconds>(within).count());
}

core::Error SayNoAnswer(core::Error err, std::string_view who, std::chrono::milliseconds within,
                        std::string_view rest) {
  if (!NoAnswerInTime(err)) return err;
  return core::Wrap(DidNotAnswerWithin(who, within) + std::string(rest), {std::move(err)});
}

}  // namespace vemo::httpclient
