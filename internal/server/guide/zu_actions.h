// The shared refusal and outcome records of the guide's acting routes: a
// refusal carries an HTTP status and one sentence for the person
// (zuActError, made by zuRefuse, recognised also when wrapped), the refusal
// of an action whose ledger line could not be written first
// (zuCannotRecord), the plain-text writer of refusals (zuWriteRefusal), the
// outcome record of an action (ZUActOutcome), and the closing of a ledger
// line whose failure lengthens the outcome instead of undoing the effect.
// Pure functions and plain records, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpserver/server.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_lang.h"

namespace vemo::server {

class zuLedger;

// A refusal with its HTTP status; the error's text is Text alone.
struct zuActError {
  int Status = 0;
  std::string Text;
};

// A zuActError whose text is format filled like zuT's messages.
core::Error zuRefuseArgs(int status, std::string_view format, std::span<const ZUArg> args);
template <class... A>
core::Error zuRefuse(int status, std::string_view format, const A&... args) {
  if constexpr (sizeof...(A) == 0) {
    return zuRefuseArgs(status, format, {});
  } else {
    const ZUArg list[] = {ZUArg(args)...};
    return zuRefuseArgs(status, format, list);
  }
}

// 503: the action was not done because its ledger line could not be written.
core::Error zuCannotRecord(const core::Error& cause);

// Writes err as a plain-text refusal: the status and text of the zuActError
// it is or wraps, else status 500 with err's own text.
void zuWriteRefusal(httpserver::ResponseWriter& w, const core::Error& err);

// The reply of an applied or declined action.
struct ZUActOutcome {
  bool Applied = false;
  std::string Decision;
  std::string Outcome;
  std::string Route;
  std::string RecordID;
  std::string Screen;
  std::string Target;
  std::string Question;
  std::string NoteID;
  std::string Summary;
};

// The card that drafts one Working Knowledge note on subject from the found
// documents (kind "draft", leading to the "screen/learning" entry). Empty
// when the trimmed subject is blank, nothing was found, the list did not
// load or has no "screen/learning" entry, or no found document has an id.
ZUCandidate zuDraftCandidate(const appmanifest::Loaded& list, std::string_view subject,
                             const std::vector<ZUBaseCite>& found);

// outcome followed by " (I could not add the outcome to my record: <cause>)".
std::string zuOutcomeNotRecorded(std::string_view outcome, const core::Error& closeErr);
// Closes ledger line id with outcome; returns the outcome, lengthened by
// zuOutcomeNotRecorded when the close failed (the effect stands either way).
std::string zuCloseWithOutcome(zuLedger& ledger, std::string_view id, std::string outcome);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::ZUActOutcome> {
  static constexpr std::string_view Name = "ZUActOutcome";
  static auto Fields() {
    using T = server::ZUActOutcome;
    return std::tuple{Field("applied", &T::Applied),
                      Field("decision", &T::Decision),
                      Field("outcome", &T::Outcome),
                      Field("route", &T::Route),
                      Field("record_id", &T::RecordID, OmitEmpty),
                      Field("screen", &T::Screen, OmitEmpty),
                      Field("target", &T::Target, OmitEmpty),
                      Field("question", &T::Question, OmitEmpty),
                      Field("note_id", &T::NoteID, OmitEmpty),
                      Field("summary", &T::Summary, OmitEmpty)};
  }
};
}  // namespace vemo::core::json
