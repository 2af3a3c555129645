/*
 * Builds the cards with which ZU offers an action, and carries out a card once the person has
 * decided on it. The first half fills a ZUReply: zuActionReply picks a proposal function by action
 * ID, and that function adds facts, candidates or a question back. The second half starts from a
 * card posted to the act route: zuApply checks it against the present library and capability list,
 * opens a line in the ledger, performs the effect and closes the line with the outcome. That order
 * matters, because an effect must not happen unless its line could be written first. The ledger
 * and the Server are the state both the act and record routes share.
 */
#include "internal/server/guide/zu_actions.h"

#include "internal/agent/agent.h"
#include "internal/agent/working_knowledge.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/learning/learning.h"
#include "internal/llm/llm.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_model.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/sources/crawl_guard.h"
#include "internal/sources/crawl_scope.h"

namespace vemo::server {

// Without arguments the format is taken as it stands, so a percent sign in a plain sentence is not
// read as a placeholder. The same text goes into the typed error and the general message, so it
// reads alike whether or not a caller looks for zuActError.
core::Error zuRefuseArgs(int status, std::string_view format, std::span<const ZUArg> args) {
  std::string text = args.empty() ? std::string(format) : zuFormat(format, args);
  return core::NewTypedError(zuActError{status, text}, text);
}

// zuApply returns this when the ledger refuses to open a line, at a point where no effect has
// begun. An empty cause leaves the end of the sentence blank.
core::Error zuCannotRecord(const core::Error& cause) {
  return zuRefuse(503,
                  "I did not do it, because I could not write it into my own record first, and I will not do "
                  "anything I cannot show you afterwards. %s",
                  cause ? cause.message() : std::string());
}

// A zuActError carries its own HTTP status and sentence to the client. Every other error becomes a
// 500 with its message, and an empty error gives a 500 with an empty body.
void zuWriteRefusal(httpserver::ResponseWriter& w, const core::Error& err) {
  if (const zuActError* refusal = err.As<zuActError>()) {
    httpserver::Error(w, refusal->Text, refusal->Status);
    return;
  }
  httpserver::Error(w, err ? err.message() : std::string(), 500);
}

// The effect has already happened by the time this is used, so the sentence keeps the outcome and
// adds the ledger's trouble to it.
std::string zuOutcomeNotRecorded(std::string_view outcome, const core::Error& closeErr) {
  return std::string(outcome) + " (I could not add the outcome to my record: " + closeErr.message() + ")";
}

// A failed Close is folded into the text instead of being returned as an error, because an error
// would tell the person that the action itself had failed. The id must be one that Open returned.
std::string zuCloseWithOutcome(zuLedger& ledger, std::string_view id, std::string outcome) {
  if (core::Error err = ledger.Close(id, outcome)) return zuOutcomeNotRecorded(outcome, err);
  return outcome;
}

ZUCandidate zuDraftCandidate(const appmanifest::Loaded& list, std::string_view subject,
                             const std::vector<ZUBaseCite>& found) {
  return zuDraftCandidateIn(list, "en", subject, found);
}

// Builds the card that zuApply later takes as kind "draft". A blank subject, no citations, an
// unloaded capability list or a missing learning screen gives an empty card, which
// zuAskWhichSubject recognises by its empty Label.
ZUCandidate zuDraftCandidateIn(const appmanifest::Loaded& list, std::string_view lang, std::string_view subject,
                               const std::vector<ZUBaseCite>& found) {
  const std::string topic(core::TrimSpace(subject));
  if (topic.empty() || found.empty() || list.Err) return {};
  std::optional<appmanifest::Entry> learning = list.List.Find("screen/learning");
  if (!learning) return {};
  std::vector<std::string> ids;
  std::vector<std::string> titles;
  for (const ZUBaseCite& c : found) {
    // A citation without an ID is dropped together with its title, so the card counts and names
    // exactly the documents it carries. Three citations, one of them without an ID, give two IDs,
    // two titles and an effect that speaks of two documents.
    if (c.DocID.empty()) continue;
    ids.push_back(c.DocID);
    titles.push_back(c.Title);
  }
  if (ids.empty()) return {};
  ZUCandidate c;
  c.Kind = "draft";
  c.Label = zuT(lang, "draft.label", topic);
  c.Screen = learning->Screen;
  c.ScreenLabel = learning->ScreenLabel;
  c.Target = learning->Selector;
  c.Topic = topic;
  // Counted here because ids is moved into the card at the end.
  const int64_t docs = static_cast<int64_t>(ids.size());
  c.Effect = zuT(lang, "draft.effect", topic,
                 lang == "mk" ? zuCount(docs, "документ", "документи") : zuCount(docs, "document", "documents"));
  c.Why = zuT(lang, "draft.why", core::JoinStrings(titles, "; "));
  c.Confirm = zuT(lang, "draft.confirm");
  c.DocIDs = std::move(ids);
  return c;
}

}  // namespace vemo::server

// --- Proposals. ---

namespace vemo::server {

namespace {

// A base with no collection list is treated like one with an empty list, so callers need a single
// test for both.
std::vector<std::string> collectionsOf(const ZUBase& base) {
  return base.Collections ? *base.Collections : std::vector<std::string>{};
}

// Trimmed, lower-cased, white space runs made one space.
std::string normalisedName(std::string_view name) {
  std::string lower = core::ToLower(core::TrimSpace(name));
  // The words are views into lower, so lower has to stay alive and unchanged until the loop has
  // joined them. "  Tax   RETURNS " comes out as "tax returns".
  std::vector<std::string_view> words = core::Fields(lower);
  std::string out;
  for (std::string_view w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

// These are the IDs zuActionReply dispatches on, and the two lists must be kept in step: an ID
// accepted here without a branch there would yield a reply with a route but no answer.
bool zuProposes(std::string_view actionID) {
  return actionID == "retrieve" || actionID == "draft" || actionID == "file" || actionID == "fetch";
}

// The language must be set on the reply before a proposal function runs, since those functions
// take their wording from the reply and not from a parameter.
ZUReply zuActionReply(const appmanifest::Loaded& list, std::string_view subject, const zuProposalReaders& readers,
                      const appmanifest::Action& action, const ZUBase& base, std::string_view lang) {
  ZUReply reply;
  reply.Route = zuRouteIn(lang, zuProposalRoute);
  reply.Stage = std::string(zuStage);
  // The proposals below write in the reply's language (zuCardLanguage).
  if (lang == "mk") reply.Language = "mk";
  if (action.ID == "retrieve") {
    zuProposeRetrieve(list, reply, subject, readers, base);
  } else if (action.ID == "draft") {
    zuProposeDraft(list, reply, subject, readers, base);
  } else if (action.ID == "file") {
    zuProposeFiling(list, reply, subject, base);
  } else if (action.ID == "fetch") {
    zuProposeFetch(list, reply, subject, readers);
  }
  // Whether the reply asks back is known only after the proposal function has run, so the route
  // set at the start is replaced here.
  if (reply.AskBack) reply.Route = zuRouteIn(lang, zuAskBackRoute);
  // The citation is derived from the facts, so it has to come after the last of them has been
  // added.
  reply.Citation = lang == "mk" ? zuBaseCitationMk(reply.Facts) : zuBaseCitation(reply.Facts);
  return reply;
}

namespace {

// A count with its noun in the language of the reply: English words or
// their Macedonian ones.
std::string countIn(std::string_view lang, int64_t n, std::string_view one, std::string_view many,
                    std::string_view oneMk, std::string_view manyMk) {
  return lang == "mk" ? zuCount(n, oneMk, manyMk) : zuCount(n, one, many);
}

std::string fromLibraryIn(std::string_view lang, int64_t sources) {
  return lang == "mk" ? zuFromLibraryMk(sources) : zuFromLibrary(sources);
}

std::string fromSearchIn(std::string_view lang, int64_t passages, int64_t sources) {
  return lang == "mk" ? zuFromSearchMk(passages, sources) : zuFromSearch(passages, sources);
}

}  // namespace

// With a subject the whole answer is left to zuAnswerCoverage. With a blank one the person is
// asked to choose, each option being a ready question about one collection.
void zuProposeRetrieve(const appmanifest::Loaded& list, ZUReply& reply, std::string_view subject,
                       const zuProposalReaders& readers, const ZUBase& base) {
  if (!core::TrimSpace(subject).empty()) {
    reply.Outcome = zuAnswerCoverage(list, reply, subject, readers.search, base, readers.engine);
    return;
  }
  const std::string lang(zuCardLanguage(reply));
  zuAskWhichSubject(
      list, reply, zuT(lang, "act.retrieve.question"), zuT(lang, "act.retrieve.why"),
      [&list, lang](const std::string& name) { return zuAskIn(list, lang, name); }, base);
}

// Ends in one of five ways: a question back for a blank subject, the add screen for an empty
// library, a plain report when the search fails, an ask card when nothing matched, or a draft card
// followed by an ask card.
void zuProposeDraft(const appmanifest::Loaded& list, ZUReply& reply, std::string_view subject,
                    const zuProposalReaders& readers, const ZUBase& base) {
  const std::string lang(zuCardLanguage(reply));
  const std::string topic(core::TrimSpace(subject));
  if (topic.empty()) {
    // Each option comes from zuDraftFor, which runs a search on the collection's name. A
    // collection whose name matches nothing gives an empty card and is left out, so there may be
    // more searches than options.
    zuAskWhichSubject(list, reply, zuT(lang, "act.draft.question"), zuT(lang, "act.draft.why"),
                      [&](const std::string& name) { return zuDraftFor(list, name, readers, lang); }, base);
    return;
  }
  reply.Note = zuT(lang, "act.draft.note");
  // Settled before the search, so a library with nothing to draft from is not searched at all.
  if (!base.LibraryRead || base.Sources == 0) {
    reply.Answer = zuT(lang, "act.draft.empty");
    reply.Fact(zuT(lang, "act.emptyLibrary"), fromLibraryIn(lang, base.Sources));
    reply.Propose(zuOpenIn(list, lang, "screen/add"));
    return;
  }
  core::Result<std::vector<ZUBaseCite>> found = zuCoverFor(topic, readers);
  // A search that failed is kept apart from one that found nothing: the reason is passed on and no
  // card is offered, because it is unknown whether the library covers the topic.
  if (!found) {
    reply.Answer = zuT(lang, "act.draft.failed", topic, zuT(lang, "act.searchReported", found.error().message()));
    return;
  }
  if (found->empty()) {
    reply.Answer = zuT(lang, "act.draft.none", topic);
    reply.Fact(zuT(lang, "act.nothingMatched"), fromSearchIn(lang, 0, 0));
    reply.Propose(zuAskIn(list, lang, topic));
    return;
  }
  reply.Answer = zuT(lang, "act.draft.can", topic);
  int64_t total = 0;
  // The passages are added up first because each fact below cites the same search. Two sources
  // with 3 and 2 matching passages give two facts, both cited to 5 passages in 2 sources.
  for (const ZUBaseCite& d : *found) total += d.Notes;
  const std::string from = fromSearchIn(lang, total, static_cast<int64_t>(found->size()));
  for (const ZUBaseCite& d : *found) {
    reply.Fact(d.Title + " — " +
                   countIn(lang, d.Notes, "matching passage", "matching passages", "пасус што одговара",
                           "пасуси што одговараат"),
               from);
  }
  reply.Propose(zuDraftCandidateIn(list, lang, topic, *found));
  reply.Propose(zuAskIn(list, lang, topic));
}

// Checks an address and offers a card for it; no page is fetched here. The check can still involve
// a name look-up, so this may wait on the network.
void zuProposeFetch(const appmanifest::Loaded& list, ZUReply& reply, std::string_view address,
                    const zuProposalReaders& readers) {
  const std::string lang(zuCardLanguage(reply));
  reply.Note = zuT(lang, "act.fetch.note");
  const std::string trimmed(core::TrimSpace(address));
  if (trimmed.empty()) {
    reply.Answer = zuT(lang, "act.fetch.blank");
    reply.Propose(zuOpenIn(list, lang, "control/seed"));
    return;
  }
  // The seed check has no deadline of its own here; the resolver's look-up
  // ends with the system's own.
  static const sources::crawlNetwork productNetwork;
  // A caller may supply its own network through the readers. Otherwise the static one is used,
  // which lives as long as the program, so the reference stays valid.
  const sources::crawlNetwork& network = readers.network ? *readers.network : productNetwork;
  core::Error refused;
  // The address has to parse before it can be validated, as the validation works on the parsed
  // URL. Failures of either step end up in refused and share one answer.
  core::Result<net::URL> seed = sources::parseCrawlSeed(trimmed);
  if (!seed) {
    refused = seed.error();
  } else {
    refused = sources::validatePublicCrawlSeed(core::Context::Background(), *seed, network);
  }
  if (refused) {
    // The refusal quotes the address as it was given, while the accepted card below carries the
    // trimmed form.
    reply.Answer = zuT(lang, "act.fetch.refused", std::string(address), refused.message());
    reply.Propose(zuOpenIn(list, lang, "control/seed"));
    return;
  }
  reply.Answer = zuT(lang, "act.fetch.can", trimmed);
  reply.Propose(zuFetchCandidate(list, trimmed, lang));
  reply.Propose(zuOpenIn(list, lang, "control/choosewebsite"));
}

// Here the subject is the name of a collection and not a topic. The cases run from least to most
// possible: library unreadable, no sources, nothing unfiled, no collections, a named collection, a
// single one, and last a question with several options. Later cases rely on the earlier ones
// having returned.
void zuProposeFiling(const appmanifest::Loaded& list, ZUReply& reply, std::string_view subject, const ZUBase& base) {
  const std::string lang(zuCardLanguage(reply));
  if (!base.LibraryRead) {
    reply.Answer = zuT(lang, "act.cannotReadLibrary");
    return;
  }
  if (base.Sources == 0) {
    reply.Answer = zuT(lang, "act.file.empty");
    reply.Fact(zuT(lang, "act.emptyLibrary"), fromLibraryIn(lang, 0));
    reply.Propose(zuOpenIn(list, lang, "screen/add"));
    return;
  }
  const std::vector<ZUBaseDoc>& unfiled = base.UnfiledSources;
  if (unfiled.empty()) {
    reply.Answer = zuT(lang, "act.file.allFiled");
    reply.Fact(zuT(lang, "act.file.noneUnfiled", countIn(lang, base.Sources, "source", "sources", "извор", "извори")),
               fromLibraryIn(lang, base.Sources));
    reply.Propose(zuOpenIn(list, lang, "screen/kb"));
    return;
  }
  const int64_t n = static_cast<int64_t>(unfiled.size());
  // Added before the collections are looked at, so the number of unfiled sources is shown
  // whichever of the remaining answers is given.
  reply.Fact(zuT(lang, "act.file.unfiled",
                 countIn(lang, n, "source is", "sources are", "извор сè уште не е", "извори сè уште не се")),
             fromLibraryIn(lang, base.Sources));
  const std::vector<std::string> collections = collectionsOf(base);
  if (collections.empty()) {
    reply.Answer = zuT(lang, "act.file.noCollections");
    reply.Propose(zuOpenIn(list, lang, "screen/kb"));
    return;
  }
  const std::string unfiledCount =
      countIn(lang, n, "unfiled source", "unfiled sources", "неподреден извор", "неподредени извори");
  // The match is returned in the collection's own spelling, so the answer and the card show the
  // stored name and not what the person typed.
  if (std::optional<std::string> match = zuMatchCollection(collections, subject)) {
    reply.Answer = zuT(lang, "act.file.can", unfiledCount, *match);
    reply.Propose(zuFileCandidate(list, *match, unfiled, lang));
    return;
  }
  // One collection leaves nothing to choose between, but the subject did not match it either. It
  // is named in the answer and the screen is offered, with no filing card.
  if (collections.size() == 1) {
    reply.Answer = zuT(lang, "act.file.one", collections[0]);
    reply.Propose(zuOpenIn(list, lang, "screen/kb"));
    return;
  }
  const std::string reason = zuT(lang, "act.file.reason");
  const std::string named(core::TrimSpace(subject));
  ZUAskBack ask;
  ask.Question = zuT(lang, n == 1 ? "act.file.questionOne" : "act.file.questionMany");
  // If the person did name something, the explanation says that it is not one of their collections
  // before giving the general reason.
  ask.Why = named.empty() ? reason : zuT(lang, "act.file.notYours", named, reason);
  for (const std::string& c : collections) {
    if (static_cast<int>(ask.Options.size()) == zuCollectionOptions) break;
    // Every option carries the same unfiled sources; what differs between the cards is the
    // collection.
    ask.Options.push_back(zuFileCandidate(list, c, unfiled, lang));
  }
  // Read before ask is moved into the reply, because the note below still needs the number.
  const size_t shown = ask.Options.size();
  reply.Ask(std::move(ask));
  reply.Answer = zuT(lang, "act.file.notUntil", unfiledCount);
  // With 9 collections and 4 options shown, the note gives both numbers, so the person can tell
  // that the list was cut short.
  if (collections.size() > shown) {
    reply.Note = zuT(lang, "act.file.firstShown",
                     countIn(lang, static_cast<int64_t>(collections.size()), "collection", "collections", "збирка",
                             "збирки"),
                     static_cast<int64_t>(shown));
  }
}

// Offers one card per collection, made by build, which is called during this function and not
// kept. A question needs at least two options; otherwise the question goes into the plain answer
// and the collections screen is offered.
void zuAskWhichSubject(const appmanifest::Loaded& list, ZUReply& reply, std::string_view question,
                       std::string_view why, const std::function<ZUCandidate(const std::string&)>& build,
                       const ZUBase& base) {
  const std::string lang(zuCardLanguage(reply));
  const std::vector<std::string> collections = collectionsOf(base);
  ZUAskBack ask{.Question = std::string(question), .Why = std::string(why), .Options = {}};
  for (const std::string& c : collections) {
    if (static_cast<int>(ask.Options.size()) == zuCollectionOptions) break;
    ZUCandidate card = build(c);
    // An empty Label means build had nothing to offer for that name. Such cards do not count
    // towards the limit, so later collections can take their place.
    if (!card.Label.empty()) ask.Options.push_back(std::move(card));
  }
  // Five collections of which one gives a usable card leave one option, and that is no choice, so
  // the fallback below is taken.
  if (!ask.Question.empty() && ask.Options.size() >= 2) {
    reply.Ask(std::move(ask));
    reply.Answer = zuT(lang, "act.ask.tell");
    // This counts all the collections in the library, which can be more than the options offered.
    reply.Fact(zuT(lang, "act.ask.choose",
                   countIn(lang, static_cast<int64_t>(collections.size()), "collection", "collections", "збирка",
                           "збирки")),
               fromLibraryIn(lang, base.Sources));
    return;
  }
  reply.Answer = zuT(lang, "act.ask.noCollections", question);
  reply.Propose(zuOpenIn(list, lang, "screen/kb"));
}

// A missing search is an error and not an empty result, so that zuProposeDraft can tell "could not
// look" from "found nothing". The search runs on a background context, so cancelling the web
// request does not stop it.
core::Result<std::vector<ZUBaseCite>> zuCoverFor(std::string_view subject, const zuProposalReaders& readers) {
  if (!readers.search) return std::unexpected(errZUSearchUnavailable);
  // The search keeps its own deadline.
  core::Result<std::vector<store::Hit>> hits =
      readers.search->CoverSearch(core::Context::Background(), subject, zuCoverPassages);
  if (!hits) return std::unexpected(hits.error());
  return zuCoverage(*hits, readers.engine, zuCoverShown);
}

// A failed search and an empty one both become an empty card here, since the caller merely leaves
// that option out.
ZUCandidate zuDraftFor(const appmanifest::Loaded& list, std::string_view subject, const zuProposalReaders& readers,
                       std::string_view lang) {
  core::Result<std::vector<ZUBaseCite>> found = zuCoverFor(subject, readers);
  if (!found || found->empty()) return {};
  return zuDraftCandidateIn(list, lang, subject, *found);
}

// Prepares one batch for filing, with at most zuFileBatch sources. The card is empty if the
// collection name is blank, no unfiled source has an ID, or the capability list cannot supply the
// control.
ZUCandidate zuFileCandidate(const appmanifest::Loaded& list, std::string_view collection,
                            const std::vector<ZUBaseDoc>& unfiled, std::string_view lang) {
  const std::string name(core::TrimSpace(collection));
  if (name.empty() || unfiled.empty() || list.Err) return {};
  std::optional<appmanifest::Entry> e = list.List.Find("control/doccollection");
  if (!e) return {};
  std::vector<std::string> ids;
  for (const ZUBaseDoc& d : unfiled) {
    // The limit is tested against the IDs already taken, so a source without an ID does not use up
    // a place in the batch.
    if (static_cast<int>(ids.size()) == zuFileBatch) break;
    if (!d.DocID.empty()) ids.push_back(d.DocID);
  }
  if (ids.empty()) return {};
  const int64_t n = static_cast<int64_t>(ids.size());
  const int64_t all = static_cast<int64_t>(unfiled.size());
  const std::string allSources = countIn(lang, all, "source", "sources", "извор", "извори");
  ZUCandidate c;
  c.Kind = "file";
  c.Label = zuT(lang, "act.file.label", countIn(lang, n, "source", "sources", "извор", "извори"), name);
  c.Screen = e->Screen;
  c.ScreenLabel = e->ScreenLabel;
  c.Section = e->Section;
  c.Target = e->Selector;
  c.Collection = name;
  c.Effect = zuT(lang, "act.file.effect",
                 countIn(lang, n, "unfiled source", "unfiled sources", "неподреден извор", "неподредени извори"), name);
  // If 60 sources are unfiled and the batch holds 25, the label says 25 and this adds that they
  // are 25 out of 60. It also applies when a source was left out for want of an ID.
  if (n < all) c.Effect += zuT(lang, "act.file.effectPart", allSources, n);
  c.Why = zuT(lang, "act.file.why", allSources, name);
  c.Confirm = zuT(lang, "act.file.confirm");
  c.DocIDs = std::move(ids);
  return c;
}

ZUCandidate zuFetchCandidate(const appmanifest::Loaded& list, std::string_view address, std::string_view lang) {
  const std::string a(core::TrimSpace(address));
  if (a.empty() || list.Err) return {};
  std::optional<appmanifest::Entry> e = list.List.Find("control/seed");
  if (!e) return {};
  ZUCandidate c;
  c.Kind = "fetch";
  c.Label = zuT(lang, "act.fetch.label", a);
  c.Screen = e->Screen;
  c.ScreenLabel = e->ScreenLabel;
  c.Section = e->Section;
  c.Target = e->Selector;
  // The address travels in the card's Question field, already trimmed.
  c.Question = a;
  c.Confirm = zuT(lang, "act.fetch.confirm");
  c.Effect = zuT(lang, "act.fetch.effect");
  c.Why = zuT(lang, "act.fetch.why");
  return c;
}

// Compares names without regard to case or spacing and returns the stored spelling. If two
// collections come out the same, the first in the list wins. A blank name matches nothing, even if
// a collection's own name is blank.
std::optional<std::string> zuMatchCollection(const std::vector<std::string>& collections, std::string_view named) {
  const std::string want = normalisedName(named);
  if (want.empty()) return std::nullopt;
  for (const std::string& c : collections) {
    if (normalisedName(c) == want) return c;
  }
  return std::nullopt;
}

// Works in three steps: plan the draft from the given documents, let the local model write it,
// then store it. An error in the first two returns before the library is touched.
core::Result<learning::Pattern> zuAgentDrafter::DraftCandidate(const core::Context& ctx, std::string_view topic,
                                                               const std::vector<std::string>& docIDs) const {
  // This copy of the shared pointer keeps the agent, and with it the raw model pointer passed
  // below, alive through a long drafting run even if the server replaces its own.
  std::shared_ptr<agent::Agent> a = s_.Agent;
  if (!a || !a->LLM) return std::unexpected(core::NewError("draft writer is unavailable"));
  core::Result<agent::WorkingDraftPlan> plan = agent::PrepareWorkingDraftWithBasis(
      *a, ctx, topic, "local_model", zuLocalProvider, s_.Cfg.GenModel, "sources", docIDs);
  if (!plan) return std::unexpected(plan.error());
  core::Result<learning::Pattern> note = agent::DraftWorkingKnowledge(*a, ctx, *plan, a->LLM.get(), {});
  if (!note) return std::unexpected(note.error());
  learning::PatternResult stored = library::addWorkingPattern(s_, ctx, std::move(*note));
  if (stored.err) return std::unexpected(stored.err);
  // The stored pattern is returned and not the draft that went in, because zuApply reports its ID
  // to the client.
  return std::move(stored.pattern);
}

// Null means drafting is not possible in this session. zuDraftNote turns that into a 503, while
// cards of other kinds still work.
std::shared_ptr<const zuNoteDrafter> zuDrafter(Server& s) {
  if (!s.Agent || !s.Agent->LLM || !s.Agent->Store || !s.Agent->Learning) return nullptr;
  return std::make_shared<zuAgentDrafter>(s);
}

}  // namespace vemo::server

// --- Applying a pressed card. ---

namespace vemo::server {

namespace {

constexpr std::string_view zuNoSuchAction =
    "ZU has no action called %q. It can open a screen, write a question into the Work screen's box, draft a Working "
    "Knowledge candidate, file unfiled sources onto one of your collections, or put what it read into a paragraph "
    "with the writer on this computer — nothing else.";
// Used by zuDocuments, which looks up every source before an effect starts, so stopping at this
// point leaves nothing half done.
constexpr std::string_view zuDocumentGone =
    "one of the sources this proposal named is no longer in your library, so I stopped rather than do part of it";
// Serves both an empty list of IDs and a list holding nothing but blank ones.
constexpr std::string_view zuNoDocument = "this proposal names no document, so there is nothing to act on";

// These are card kinds, not the action IDs of zuProposes. A retrieve action has no kind of its own
// because it leads to ask cards, and a posted card of kind "fetch" is refused by zuApply with a
// 400. A new kind also needs a branch in zuPrepare and in zuApply.
bool zuApplies(std::string_view kind) {
  return kind == "open" || kind == "ask" || kind == "draft" || kind == "file" || kind == "write";
}

// The text a refusal shows the person: its own sentence, else the error's.
std::string refusalText(const core::Error& err) {
  if (const zuActError* r = err.As<zuActError>()) return r->Text;
  return err.message();
}

}  // namespace

// Tells the person which model, if one, took part. Kinds other than draft and write share the last
// sentence, which says that no model was used, so a new kind that calls a model needs its own
// case.
std::string zuRouteAppliedFor(std::string_view kind, std::string_view genModel) {
  if (kind == "draft") {
    return "applied on this computer through the same control the screen uses, after you pressed it; the candidate "
           "was written by the local writer " +
           std::string(genModel) + " on this computer, and nothing was sent anywhere";
  }
  if (kind == "write") {
    return "written on this computer by the local writer " + std::string(genModel) +
           ", from the lines ZU had already read; nothing was sent anywhere and no document text was read";
  }
  return "applied on this computer through the same control the screen uses, after you pressed it; no model was used";
}

// The name must match exactly and belong to an entry of kind "screen"; a control that sits on that
// screen is not enough. An unloaded list knows no screens.
bool zuKnownScreen(const appmanifest::Loaded& list, std::string_view screen) {
  if (core::TrimSpace(screen).empty() || list.Err || !list.List.Entries) return false;
  for (const appmanifest::Entry& e : *list.List.Entries) {
    if (e.Kind == "screen" && e.Screen == screen) return true;
  }
  return false;
}

// Resolves the card's IDs to manifest records, all or none, in the order given. Filing and
// drafting both work from this result and not from the IDs in the card.
core::Result<std::vector<indexer::DocRecord>> zuDocuments(Server& s, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::unexpected(zuRefuse(400, zuNoDocument));
  if (!s.Indexer || !s.Indexer->Manifest) {
    return std::unexpected(zuRefuse(503, "I cannot read your library right now, so I will not act on it"));
  }
  std::vector<indexer::DocRecord> out;
  // Holds views into the strings of ids, which the caller keeps alive for the whole call.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    // Blank and repeated IDs are skipped without complaint: "a", "", "a", "b" gives the records of
    // a and b. This keeps a source from being filed or counted twice.
    if (core::TrimSpace(id).empty() || !seen.insert(id).second) continue;
    std::optional<indexer::DocRecord> rec = s.Indexer->Manifest->Get(id);
    if (!rec) return std::unexpected(zuRefuse(409, zuDocumentGone));
    out.push_back(std::move(*rec));
  }
  // Reached when ids had entries but each of them was blank.
  if (out.empty()) return std::unexpected(zuRefuse(400, zuNoDocument));
  return out;
}

// Checks a confirmed card again and gathers the facts for its ledger line, without carrying out
// the action. The library may have changed since the card was shown, so sources, collections and
// screens are read afresh. A refusal here comes before the ledger line is opened.
core::Result<zuPrepared> zuPrepare(Server& s, const ZUCandidate& card) {
  zuPrepared p;
  p.candidate = card;
  const std::string& kind = card.Kind;
  if (kind == "open" || kind == "ask") {
    appmanifest::Loaded list = s.zuCapabilityList();
    if (list.Err) return std::unexpected(zuRefuse(503, "the app's own capability list did not load in this build"));
    if (!zuKnownScreen(list, card.Screen)) {
      return std::unexpected(zuRefuse(400, "this app has no screen called %q", card.Screen));
    }
    p.facts.push_back(ZUFact{"Opening " + card.ScreenLabel, zuSourceName(list.List)});
  } else if (kind == "file") {
    core::Result<std::vector<indexer::DocRecord>> docs = zuDocuments(s, card.DocIDs);
    if (!docs) return std::unexpected(docs.error());
    ZUBase base = s.zuReadBase();
    const std::vector<std::string> collections = base.Collections ? *base.Collections : std::vector<std::string>{};
    // Matched against the collections as they are now. If the name is gone the card is refused
    // with a 409 that lists the present ones, and no collection is created to suit it.
    std::optional<std::string> match = zuMatchCollection(collections, card.Collection);
    if (!match) {
      return std::unexpected(zuRefuse(409, "%q is not one of your collections, and I will not make a new one. Your "
                                           "collections are: %s.",
                                      card.Collection, core::JoinStrings(collections, ", ")));
    }
    // The stored spelling is kept for filing and for the outcome text, in place of the one in the
    // card.
    p.collection = *match;
    for (const indexer::DocRecord& d : *docs) {
      p.facts.push_back(ZUFact{zuTitleOf(d) + " — on no collection", zuFromLibrary(base.Sources)});
    }
    p.docs = std::move(*docs);
  } else if (kind == "draft") {
    if (core::TrimSpace(card.Topic).empty()) {
      return std::unexpected(zuRefuse(400, "a note needs a subject, and this proposal carries none"));
    }
    core::Result<std::vector<indexer::DocRecord>> docs = zuDocuments(s, card.DocIDs);
    if (!docs) return std::unexpected(docs.error());
    const int64_t n = static_cast<int64_t>(docs->size());
    for (const indexer::DocRecord& d : *docs) p.facts.push_back(ZUFact{zuTitleOf(d), zuFromLibrary(n)});
    p.docs = std::move(*docs);
  } else if (kind == "write") {
    // The material is built anew from the card's question, so the writer gets lines read by this
    // server and not text sent along with the card.
    core::Result<zuMaterial> m = zuMaterialFor(s, card.Question);
    if (!m) return std::unexpected(m.error());
    // Copied before the next line moves the material away; in the other order the facts would be
    // lost.
    p.facts = m->Facts;
    p.material = std::move(*m);
  }
  return p;
}

// Files the sources one by one and returns how many it moved. There is no rollback: if the third
// of five unfiled sources has vanished, the first two stay filed and the refusal says it stopped
// after 2 sources.
core::Result<int64_t> zuFileDocuments(Server& s, const zuPrepared& prepared) {
  int64_t filed = 0;
  for (const indexer::DocRecord& d : prepared.docs) {
    // A source that already has a collection keeps it and is not counted. zuApply works out the
    // number left alone from the difference.
    if (!core::TrimSpace(d.Collection).empty()) continue;
    library::filingOutcome out = library::updateDocumentMetadata(s, d.DocID, prepared.collection, "", true, false);
    // Not found without an error means the source disappeared after zuPrepare looked it up, which
    // is a 409. A real error is handled below as a 503.
    if (!out.found && !out.err) {
      return std::unexpected(zuRefuse(409,
                                      "one of the sources this proposal named is no longer in your library, so I "
                                      "stopped after %s",
                                      zuCount(filed, "source", "sources")));
    }
    if (out.err) {
      return std::unexpected(zuRefuse(503, "I filed %s and then could not go on: %s",
                                      zuCount(filed, "source", "sources"), out.err.message()));
    }
    ++filed;
  }
  return filed;
}

// Hands the drafter the IDs of the prepared records, which are known to exist and hold no repeats.
// A missing drafter gives a 503, and an error from the drafter becomes a 409 with its own message.
core::Result<learning::Pattern> zuDraftNote(const core::Context& ctx, const zuNoteDrafter* drafter,
                                            const zuPrepared& prepared) {
  if (!drafter) {
    return std::unexpected(
        zuRefuse(503, "the writer on this computer is not available in this session, so I cannot draft anything"));
  }
  std::vector<std::string> ids;
  for (const indexer::DocRecord& d : prepared.docs) ids.push_back(d.DocID);
  core::Result<learning::Pattern> note = drafter->DraftCandidate(ctx, core::TrimSpace(prepared.candidate.Topic), ids);
  if (!note) return std::unexpected(zuRefuse(409, note.error().message()));
  return note;
}

// Carries out one decision on one card. Kind and decision are checked first, then the card is
// prepared, the ledger line opened, the effect performed, the line closed and the proposal
// noticed. Refusals before the line is opened leave no trace in the ledger; later ones close the
// line with their reason.
core::Result<ZUActOutcome> zuApply(Server& s, const core::Context& ctx, const zuNoteDrafter* drafter,
                                   const zuWriter* writer, const zuAct& act) {
  const ZUCandidate& card = act.Candidate;
  if (!zuApplies(card.Kind)) return std::unexpected(zuRefuse(400, zuNoSuchAction, card.Kind));
  // Case and outer spaces do not matter, so " Confirmed " counts as "confirmed". Other words are
  // refused, so an unclear decision is not taken as consent.
  const std::string decision = core::ToLower(core::TrimSpace(act.Decision));
  if (decision != "confirmed" && decision != "declined") {
    return std::unexpected(zuRefuse(400, "a proposal is either confirmed or declined"));
  }
  std::shared_ptr<zuLedger> ledger = s.zuRecords();
  ZURecord line;
  line.Action = card.Kind;
  line.What = card.Label;
  line.Request = std::string(core::TrimSpace(act.Request));
  line.Why = card.Why;
  line.Decision = decision;

  // A declined card is not prepared, so it can be turned down even when its sources or collection
  // no longer exist. The outcome is known beforehand and goes in with Open, which is why no Close
  // follows.
  if (decision == "declined") {
    line.Outcome = "You declined. Nothing was opened, drafted, filed or changed.";
    core::Result<std::string> id = ledger->Open(line);
    if (!id) return std::unexpected(zuCannotRecord(id.error()));
    s.zuNoticeProposal(ctx, card, decision);
    ZUActOutcome o;
    o.Applied = false;
    o.Decision = decision;
    o.Outcome = line.Outcome;
    o.Route = "recorded on this computer that you declined; nothing else happened and no model was used";
    o.RecordID = *id;
    return o;
  }

  core::Result<zuPrepared> prepared = zuPrepare(s, card);
  if (!prepared) return std::unexpected(prepared.error());
  line.Facts = prepared->facts;
  // This must stay between the checks and the effect. The line goes in with no outcome yet, and if
  // it cannot be written the function returns before anything is changed.
  core::Result<std::string> id = ledger->Open(line);
  if (!id) return std::unexpected(zuCannotRecord(id.error()));

  ZUActOutcome o;
  // Set before the effect has run, which is sound because o is returned only on success; a refused
  // effect returns the error instead.
  o.Applied = true;
  o.Decision = decision;
  o.RecordID = *id;
  o.Screen = card.Screen;
  o.Target = card.Target;
  o.Question = card.Question;
  o.Route = zuRouteAppliedFor(card.Kind, s.Cfg.GenModel);

  // A refused effect closes the line with the refusal and is not noticed.
  auto refuse = [&](std::string_view prefix, const core::Error& err) -> core::Result<ZUActOutcome> {
    (void)ledger->Close(*id, std::string(prefix) + refusalText(err));
    // The prefix goes into the ledger alone. The caller gets the original error, so its HTTP
    // status and sentence reach the client unchanged.
    return std::unexpected(err);
  };

  std::string outcome;
  // Opening and asking change nothing on the server. The screen, target and question already
  // copied into o are what the client needs to act on.
  if (card.Kind == "open") {
    outcome = "VE MO opens " + card.ScreenLabel + ". Nothing in your library, your notes or your settings was changed.";
  } else if (card.Kind == "ask") {
    outcome = "VE MO opens " + card.ScreenLabel +
              " with the question written in the box, unsent. Nothing was asked and nothing was changed.";
  } else if (card.Kind == "file") {
    core::Result<int64_t> filed = zuFileDocuments(s, *prepared);
    if (!filed) return refuse("Nothing was filed: ", filed.error());
    outcome = zuCount(*filed, "source is", "sources are") + " now on the " + core::Quote(prepared->collection) +
              " collection. No source was removed, re-read or altered.";
    // With five sources prepared and two already on a collection, three are filed and rest is 2,
    // which adds the sentence that 2 sources were left alone.
    const int64_t rest = static_cast<int64_t>(prepared->docs.size()) - *filed;
    if (rest > 0) {
      outcome += " " + zuCount(rest, "source", "sources") + " had been filed already and " +
                 zuAgree(rest, "was", "were") + " left alone.";
    }
  } else if (card.Kind == "draft") {
    core::Result<learning::Pattern> note = zuDraftNote(ctx, drafter, *prepared);
    if (!note) return refuse("The draft was not made: ", note.error());
    // Lets the client point to the new candidate, which still waits for approval.
    o.NoteID = note->ID;
    outcome = "One candidate on " + core::Quote(note->Topic) + " is waiting in the Review inbox, drafted from " +
              zuCount(static_cast<int64_t>(prepared->docs.size()), "document", "documents") +
              ". It is not approved and it does not affect an answer until you approve it.";
  } else if (card.Kind == "write") {
    // The local provider is fixed here, and the run is bounded by the server's write deadline. The
    // paragraph goes back in Summary and is not stored.
    ZUModelRequest request = zuRequestFor(zuLocalProvider, s.Cfg.GenModel, prepared->material);
    core::Result<std::string> text = zuRun(ctx, writer, request, s.zuWriteDeadline);
    if (!text) return refuse("Nothing was written: ", text.error());
    o.Summary = std::move(*text);
    outcome = "The writer on this computer, " + s.Cfg.GenModel + ", wrote one paragraph from the " +
              zuCount(static_cast<int64_t>(prepared->material.Facts.size()), "line", "lines") +
              " above. It was not saved, nothing was sent anywhere, and nothing in your library, your notes or your "
              "settings changed.";
  }
  // From here on the action counts as done. Trouble with closing the line shows up in the outcome
  // text and does not turn the result into an error.
  o.Outcome = zuCloseWithOutcome(*ledger, *id, std::move(outcome));
  // Comes last so that a refused effect, which returns earlier, is not noticed as a confirmed
  // proposal.
  s.zuNoticeProposal(ctx, card, decision);
  return o;
}

namespace {

// GET /api/zu/record.
struct zuRecordView {
  std::vector<ZURecord> Records;
  int64_t SchemaVersion = zuRecordSchemaVersion;
  // Holds the ledger's error text. When it is empty the field is left out of the JSON, so its
  // presence tells the client that something is wrong.
  std::string Unavailable;
};
struct zuErased {
  std::string Message;
  std::string Status;
};

}  // namespace
}  // namespace vemo::server

namespace vemo::core::json {
// The specialisation has to stand in the JSON namespace, which is why the server namespace is
// closed and reopened around it. The field names here are what clients see, so renaming a member
// is harmless but renaming a string is not.
template <>
struct Record<server::zuRecordView> {
  static constexpr std::string_view Name = "zuRecordView";
  static auto Fields() {
    using T = server::zuRecordView;
    return std::tuple{Field("records", &T::Records), Field("schema_version", &T::SchemaVersion),
                      Field("unavailable", &T::Unavailable, OmitEmpty)};
  }
};
template <>
struct Record<server::zuErased> {
  static constexpr std::string_view Name = "zuErased";
  static auto Fields() {
    using T = server::zuErased;
    return std::tuple{Field("message", &T::Message), Field("status", &T::Status)};
  }
};
}  // namespace vemo::core::json

namespace vemo::server {

// The handlers hold the server by reference, so it must outlive the routes handed to add.
void registerZUActionRoutes(Server& s, const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("POST /api/zu/act", [&s](httpserver::ResponseWriter& w, httpserver::Request& r) {
    zuAct in;
    // readJSON returns an error, so a true value here means the body could not be read.
    if (readJSON(r, in)) {
      httpserver::Error(w, "a decision and the proposal it is about are required", 400);
      return;
    }
    // Made afresh for each request. These shared pointers own the drafter and the writer while
    // zuApply uses them through raw pointers, so they must live until it returns.
    std::shared_ptr<const zuNoteDrafter> drafter = zuDrafter(s);
    std::shared_ptr<const zuWriter> writer = zuLocal(s);
    core::Result<ZUActOutcome> out = zuApply(s, r.Context(), drafter.get(), writer.get(), in);
    if (!out) {
      zuWriteRefusal(w, out.error());
      return;
    }
    writeJSON(w, *out);
  });
  add("GET /api/zu/record", [&s](httpserver::ResponseWriter& w, httpserver::Request&) {
    std::shared_ptr<zuLedger> ledger = s.zuRecords();
    zuRecordView view;
    view.Records = ledger->List();
    // A ledger error does not fail the request: the records that List returned are sent along with
    // the reason.
    if (core::Error err = ledger->Err()) view.Unavailable = err.message();
    writeJSON(w, view);
  });
  add("DELETE /api/zu/record", [&s](httpserver::ResponseWriter& w, httpserver::Request&) {
    // If the erasing reports an error the client gets a 503, and the message that everything is
    // gone is sent only after it succeeded.
    if (core::Error err = s.zuForgetEverything()) {
      httpserver::Error(w, err.message(), 503);
      return;
    }
    writeJSON(w, zuErased{"Everything ZU recorded is gone: what it did, and anything it had noticed about how you "
                          "work. Noticing is switched back off. Your sources, your notes, your instructions and your "
                          "settings were not touched.",
                          "erased"});
  });
}

}  // namespace vemo::server
