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

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/json.h"
#include "internal/httpserver/server.h"
#include "internal/indexer/manifest.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_lang.h"

namespace vemo::indexer {
struct Indexer;
}  // namespace vemo::indexer
namespace vemo::learning {
struct Pattern;
}
namespace vemo::sources {
struct crawlNetwork;
}

namespace vemo::server {

class zuLedger;
class zuLibrarySearch;
class zuWriter;
class Server;

// What may go to a writer for one question: the trimmed question and 2 to
// 12 facts read for it (guide/zu_model.h builds it).
struct zuMaterial {
  std::string Question;
  std::vector<ZUFact> Facts;
};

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
// zuDraftCandidateIn writes the card's texts in lang.
ZUCandidate zuDraftCandidate(const appmanifest::Loaded& list, std::string_view subject,
                             const std::vector<ZUBaseCite>& found);
ZUCandidate zuDraftCandidateIn(const appmanifest::Loaded& list, std::string_view lang, std::string_view subject,
                               const std::vector<ZUBaseCite>& found);

// --- Proposals: the reply to a question the list resolved to an action. ---

inline constexpr int zuFileBatch = 50;          // documents one file card names at most
inline constexpr int zuCollectionOptions = 6;   // options of an ask-back at most

inline constexpr std::string_view zuProposalRoute =
    "answered on this computer by working out what you asked for and offering it as a proposal; nothing was done, "
    "no model was used and no document text was read";
inline constexpr std::string_view zuAskBackRoute =
    "answered on this computer by noticing that your request did not say which one, and asking rather than "
    "choosing; nothing was done and no model was used";

// What a proposal reads besides the base: the library search (may be null),
// the indexing engine for titles (may be null), and how a named address is
// checked (the server's crawl network).
struct zuProposalReaders {
  const zuLibrarySearch* search = nullptr;
  const indexer::Indexer* engine = nullptr;
  const sources::crawlNetwork* network = nullptr;
};

// True for the four actions a proposal exists for: retrieve, draft, file
// and fetch.
bool zuProposes(std::string_view actionID);
// The proposal reply for the action, in lang ("en" or "mk"); its citation is
// the base citation of its facts. The zuPropose… builders write in the
// reply's language (zuCardLanguage).
ZUReply zuActionReply(const appmanifest::Loaded& list, std::string_view subject, const zuProposalReaders& readers,
                      const appmanifest::Action& action, const ZUBase& base, std::string_view lang = "en");
void zuProposeRetrieve(const appmanifest::Loaded& list, ZUReply& reply, std::string_view subject,
                       const zuProposalReaders& readers, const ZUBase& base);
void zuProposeDraft(const appmanifest::Loaded& list, ZUReply& reply, std::string_view subject,
                    const zuProposalReaders& readers, const ZUBase& base);
void zuProposeFetch(const appmanifest::Loaded& list, ZUReply& reply, std::string_view address,
                    const zuProposalReaders& readers);
void zuProposeFiling(const appmanifest::Loaded& list, ZUReply& reply, std::string_view subject, const ZUBase& base);
// The ask-back over the person's collections, one card per collection from
// build (cards without a label dropped), at most zuCollectionOptions.
void zuAskWhichSubject(const appmanifest::Loaded& list, ZUReply& reply, std::string_view question,
                       std::string_view why, const std::function<ZUCandidate(const std::string&)>& build,
                       const ZUBase& base);
// The documents that cover subject: one search of 60 passages, grouped into
// at most 5 documents. Without a search: errZUSearchUnavailable.
core::Result<std::vector<ZUBaseCite>> zuCoverFor(std::string_view subject, const zuProposalReaders& readers);
// A draft card for subject, in lang, or the empty card when the search fails
// or finds nothing.
ZUCandidate zuDraftFor(const appmanifest::Loaded& list, std::string_view subject, const zuProposalReaders& readers,
                       std::string_view lang = "en");
// The card filing the first 50 unfiled sources onto collection (kind
// "file", leading to "control/doccollection"); empty when it cannot be
// built. Its texts are in lang.
ZUCandidate zuFileCandidate(const appmanifest::Loaded& list, std::string_view collection,
                            const std::vector<ZUBaseDoc>& unfiled, std::string_view lang = "en");
// The card that previews reading one address (kind "fetch", leading to
// "control/seed"), in lang; empty for a blank address or a missing entry.
ZUCandidate zuFetchCandidate(const appmanifest::Loaded& list, std::string_view address, std::string_view lang = "en");
// The collection named (trimmed, lower-cased, white space collapsed), as
// the library writes it; nullopt when none or a blank name.
std::optional<std::string> zuMatchCollection(const std::vector<std::string>& collections, std::string_view named);

// The replaceable drafter of one Working Knowledge candidate: the stored
// note, or an error (nothing stored then).
class zuNoteDrafter {
 public:
  virtual ~zuNoteDrafter() = default;
  virtual core::Result<learning::Pattern> DraftCandidate(const core::Context& ctx, std::string_view topic,
                                                         const std::vector<std::string>& docIDs) const = 0;
};

// The production drafter: the agent's working draft with the local writer,
// stored through addWorkingPattern.
class zuAgentDrafter : public zuNoteDrafter {
 public:
  explicit zuAgentDrafter(Server& s) : s_(s) {}
  core::Result<learning::Pattern> DraftCandidate(const core::Context& ctx, std::string_view topic,
                                                 const std::vector<std::string>& docIDs) const override;

 private:
  Server& s_;
};
// zuAgentDrafter when the agent has a model-server client, a vector store
// and a learning store; else null.
std::shared_ptr<const zuNoteDrafter> zuDrafter(Server& s);

// --- Applying a pressed card: POST /api/zu/act, GET and DELETE /api/zu/record. ---

// The body of POST /api/zu/act.
struct zuAct {
  std::string Decision;
  std::string Request;
  ZUCandidate Candidate;
};

// A card that passed its checks, with what was read for it.
struct zuPrepared {
  ZUCandidate candidate;
  std::vector<indexer::DocRecord> docs;
  std::string collection;
  std::vector<ZUFact> facts;
  zuMaterial material;
};

// Applies a decided card: checks, ledger line first, the one effect, the
// line closed with the outcome. Refusals are zuActError records.
core::Result<ZUActOutcome> zuApply(Server& s, const core::Context& ctx, const zuNoteDrafter* drafter,
                                   const zuWriter* writer, const zuAct& act);
// The checks of a confirmed card against the stores as they are now.
core::Result<zuPrepared> zuPrepare(Server& s, const ZUCandidate& card);
// True when an entry of kind "screen" has exactly this (non-blank) screen.
bool zuKnownScreen(const appmanifest::Loaded& list, std::string_view screen);
// The manifest records of ids (blank and repeated ids skipped), in order.
core::Result<std::vector<indexer::DocRecord>> zuDocuments(Server& s, const std::vector<std::string>& ids);
// Files the prepared documents that are still unfiled; the number filed.
core::Result<int64_t> zuFileDocuments(Server& s, const zuPrepared& prepared);
// The drafter's stored note for the card's topic and documents.
core::Result<learning::Pattern> zuDraftNote(const core::Context& ctx, const zuNoteDrafter* drafter,
                                            const zuPrepared& prepared);
// The route sentence of an applied card of kind.
std::string zuRouteAppliedFor(std::string_view kind, std::string_view genModel);
// POST /api/zu/act, GET /api/zu/record and DELETE /api/zu/record.
void registerZUActionRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add);

// outcome followed by " (I could not add the outcome to my record: <cause>)".
std::string zuOutcomeNotRecorded(std::string_view outcome, const core::Error& closeErr);
// Closes ledger line id with outcome; returns the outcome, lengthened by
// zuOutcomeNotRecorded when the close failed (the effect stands either way).
std::string zuCloseWithOutcome(zuLedger& ledger, std::string_view id, std::string outcome);

}  // namespace vemo::server

namespace vemo::core::json {
template <>
struct Record<server::zuAct> {
  static constexpr std::string_view Name = "zuAct";
  static auto Fields() {
    using T = server::zuAct;
    return std::tuple{Field("decision", &T::Decision), Field("request", &T::Request),
                      Field("candidate", &T::Candidate)};
  }
};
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
