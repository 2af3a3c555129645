#include "internal/server/guide/zu_actions.h"

#include "internal/server/guide/zu_record.h"

namespace vemo::server {

core::Error zuRefuseArgs(int status, std::string_view format, std::span<const ZUArg> args) {
  std::string text = args.empty() ? std::string(format) : zuFormat(format, args);
  return core::NewTypedError(zuActError{status, text}, text);
}

core::Error zuCannotRecord(const core::Error& cause) {
  return zuRefuse(503,
                  "I did not do it, because I could not write it into my own record first, and I will not do "
                  "anything I cannot show you afterwards. %s",
                  cause ? cause.message() : std::string());
}

void zuWriteRefusal(httpserver::ResponseWriter& w, const core::Error& err) {
  if (const zuActError* refusal = err.As<zuActError>()) {
    httpserver::Error(w, refusal->Text, refusal->Status);
    return;
  }
  httpserver::Error(w, err ? err.message() : std::string(), 500);
}

std::string zuOutcomeNotRecorded(std::string_view outcome, const core::Error& closeErr) {
  return std::string(outcome) + " (I could not add the outcome to my record: " + closeErr.message() + ")";
}

std::string zuCloseWithOutcome(zuLedger& ledger, std::string_view id, std::string outcome) {
  if (core::Error err = ledger.Close(id, outcome)) return zuOutcomeNotRecorded(outcome, err);
  return outcome;
}

}  // namespace vemo::server
