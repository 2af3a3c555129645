#include "internal/server/guide/zu_actions.h"

#include "internal/core/quote.h"
#include "internal/core/strings.h"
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

ZUCandidate zuDraftCandidate(const appmanifest::Loaded& list, std::string_view subject,
                             const std::vector<ZUBaseCite>& found) {
  const std::string topic(core::TrimSpace(subject));
  if (topic.empty() || found.empty() || list.Err) return {};
  std::optional<appmanifest::Entry> learning = list.List.Find("screen/learning");
  if (!learning) return {};
  std::vector<std::string> ids;
  std::vector<std::string> titles;
  for (const ZUBaseCite& c : found) {
    if (c.DocID.empty()) continue;
    ids.push_back(c.DocID);
    titles.push_back(c.Title);
  }
  if (ids.empty()) return {};
  ZUCandidate c;
  c.Kind = "draft";
  c.Label = "Draft a note on " + topic;
  c.Screen = learning->Screen;
  c.ScreenLabel = learning->ScreenLabel;
  c.Target = learning->Selector;
  c.Topic = topic;
  c.Effect = "Drafts one Working Knowledge candidate on " + core::Quote(topic) + " from " +
             zuCount(static_cast<int64_t>(ids.size()), "document", "documents") +
             ", and puts it in the Review inbox unapproved. Your sources are not changed and nothing is approved.";
  c.Why = "these documents hold passages matching it: " + core::JoinStrings(titles, "; ");
  c.Confirm =
      "ZU never writes into your notes on its own. Choose this and VE MO drafts one candidate with the writer on this "
      "computer.";
  c.DocIDs = std::move(ids);
  return c;
}

}  // namespace vemo::server
