// The library search, the coverage reading, the base citation line and the
// gap log.
#include "internal/server/guide/zu_gap.h"

#include <algorithm>
#include <set>

#include "internal/agent/agent.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/llm/llm.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server {

// Finds which library documents hold passages close to a subject, phrases that as a reply, and
// remembers subjects the library could not answer. CoverSearch embeds the subject and returns
// passages, zuCoverage groups them by document, and zuAnswerCoverage writes the facts and cards
// and returns an outcome. noteCoverage later reads the outcome from the reply and counts misses in
// a session log that the server creates on first use. Answers hold titles and counts, never
// passage text. The log guards its entries with its own mutex.
core::Result<std::vector<store::Hit>> zuAgentSearch::CoverSearch(const core::Context& ctx, std::string_view subject,
                                                                 int limit) const {
  if (!agent_ || !agent_->LLM || !agent_->Store) return std::unexpected(errZUSearchUnavailable);
  // The deadline covers the embedding only; the passage search below is not given this context.
  auto [embedCtx, release] = core::WithTimeout(ctx, zuCoverEmbedDeadline);
  core::CancelScope scope(release);
  core::Result<std::vector<float>> vec = agent_->LLM->Embed(embedCtx, subject);
  if (!vec) return std::unexpected(vec.error());
  // Passages only: no summaries, lessons, notes, concepts or guide events.
  store::Filter leaves = store::EqualsFilter({{"level", core::json::Value("leaf")}});
  // Only passages the library's records name are counted or cited, however
  // many passages they no longer name rank above them.
  return agent_->searchRecordedPassages(*vec, leaves, limit);
}

// Counts passages per document in one pass, then settles titles, sorts and cuts. Hits for A, B, B,
// A, C give A 2, B 2, C 1, and a limit of 2 leaves A and B.
std::vector<ZUBaseCite> zuCoverage(const std::vector<store::Hit>& hits, const indexer::Indexer* engine, int limit) {
  std::vector<ZUBaseCite> docs;
  std::map<std::string, size_t> at;
  for (const store::Hit& h : hits) {
    auto id = h.Payload.find("doc_id");
    // A hit without a usable document id cannot be credited to any document and is left out of the
    // counts.
    if (id == h.Payload.end() || !id->second.IsString() || id->second.String().empty()) continue;
    const std::string& docID = id->second.String();
    // The map holds positions in docs, not pointers, because docs may reallocate as it grows.
    // Documents stay in the order of their first hit.
    auto [it, added] = at.try_emplace(docID, docs.size());
    if (added) {
      ZUBaseCite c{.DocID = docID, .Title = "", .Notes = 0};
      auto title = h.Payload.find("title");
      if (title != h.Payload.end() && title->second.IsString()) c.Title = title->second.String();
      docs.push_back(std::move(c));
    }
    ++docs[it->second].Notes;
  }
  const indexer::Manifest* manifest = engine && engine->Manifest ? engine->Manifest.get() : nullptr;
  std::vector<ZUBaseCite> out;
  out.reserve(docs.size());
  for (ZUBaseCite& c : docs) {
    if (manifest) {
      // The manifest's record decides the title when there is one; otherwise the title stored with
      // the document's first hit stays.
      if (std::optional<indexer::DocRecord> rec = manifest->Get(c.DocID)) c.Title = zuTitleOf(*rec);
    }
    // A document without a title could not be named to the person, so it is dropped before the
    // limit is applied and takes no place in the list.
    if (c.Title.empty()) continue;
    out.push_back(std::move(c));
  }
  // The sort is stable, so documents with equal counts keep the order in which the search first
  // returned them.
  std::stable_sort(out.begin(), out.end(), [](const ZUBaseCite& a, const ZUBaseCite& b) { return a.Notes > b.Notes; });
  // A negative limit would turn into a huge number in the cast to size_t, so it is made zero and
  // gives an empty list.
  if (limit < 0) limit = 0;
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

// Fills the reply step by step and leaves at the first state that settles the answer: empty
// library, no search, failed search, no match, or named documents. The route and note are set
// before any of these, so every outcome carries them. The outcome is returned and not stored in
// the reply here.
zuCoverOutcome zuAnswerCoverage(const appmanifest::Loaded& list, ZUReply& reply, std::string_view subject,
                                const zuLibrarySearch* search, const ZUBase& base, const indexer::Indexer* engine) {
  // A Macedonian reply says the same in Macedonian; the subject and the
  // titles are the person's own and stay as they are.
  const std::string_view lang = zuCardLanguage(reply);
  const bool mk = lang == "mk";
  const std::string quoted = mk ? "„" + std::string(subject) + "“" : core::Quote(subject);
  reply.Route = zuRouteIn(lang, zuCoverRoute);
  reply.Note = mk ? "Ова се наслови и броеви. Тука не одговарам од твоите извори — тоа го прави полето за прашање на "
                    "екранот „Work“, со цитати."
                  : "These are titles and counts. I do not answer from your sources here — the question box on the "
                    "Work screen does that, with citations.";
  if (!base.LibraryRead || base.Sources == 0) {
    reply.Answer = mk ? "Твојата библиотека сè уште нема извори, па ништо не може да го покрие тоа."
                      : "Your library holds no sources yet, so nothing can cover that.";
    reply.Fact(mk ? "Во оваа библиотека сè уште ништо не е додадено." : "Nothing has been added to this library.",
               mk ? zuFromLibraryMk(base.Sources) : zuFromLibrary(base.Sources));
    reply.Propose(zuOpenIn(list, lang, "screen/add"));
    return zuCoverOutcome::emptyLibrary;
  }
  // Proposed before the search runs, so the ask card and the library card are offered even when
  // the search is missing, fails or matches nothing.
  reply.Propose(zuAskIn(list, lang, subject));
  reply.Propose(zuOpenIn(list, lang, "screen/kb"));
  if (!search) {
    reply.Answer = mk ? "Во моментов не можам да го користам пребарувањето на твојата библиотека, па нема да ти дадам "
                        "број за него."
                      : zuCannotRead("your library's search");
    return zuCoverOutcome::unavailable;
  }
  // Runs on a background context, so cancelling the person's request does not stop it.
  core::Result<std::vector<store::Hit>> hits =
      search->CoverSearch(core::Context::Background(), subject, zuCoverPassages);
  if (!hits) {
    // The search's own error text is the program's, and stays as it was reported.
    reply.Answer = mk ? "Токму сега не можев да ја пребарам твојата библиотека за " + quoted +
                            ", па нема да именувам ниту еден документ. Пребарувањето јави: " + hits.error().message() +
                            "."
                      : "I could not search your library for " + quoted + " just now, so I will not name any document. " +
                            zuCannotReadWhy(hits.error());
    return zuCoverOutcome::failed;
  }
  std::vector<ZUBaseCite> docs = zuCoverage(*hits, engine, zuCoverShown);
  // Also reached when there were hits but none had both a document id and a title.
  if (docs.empty()) {
    reply.Answer = mk ? "Ниту еден пасус во твојата библиотека не одговара на " + quoted + "."
                      : "No passage in your library matched " + quoted + ".";
    reply.Fact(mk ? "Ништо не одговара." : "Nothing matched.", mk ? zuFromSearchMk(0, 0) : zuFromSearch(0, 0));
    return zuCoverOutcome::nothingMatched;
  }
  // Summed over the documents listed, so the source line agrees with the facts above it: documents
  // with 3 and 2 passages give 5 passages in 2 documents.
  int64_t total = 0;
  for (const ZUBaseCite& d : docs) total += d.Notes;
  reply.Answer = mk ? "Овие документи содржат пасуси што одговараат на " + quoted + "."
                    : "These documents hold passages that match " + quoted + ".";
  const int64_t found = static_cast<int64_t>(docs.size());
  const std::string from = mk ? zuFromSearchMk(total, found) : zuFromSearch(total, found);
  for (const ZUBaseCite& d : docs) {
    reply.Fact(d.Title + " — " + (mk ? zuCount(d.Notes, "пасус што одговара", "пасуси што одговараат")
                                     : zuCount(d.Notes, "matching passage", "matching passages")),
               from);
  }
  // Drafting needs found documents, so this card exists only here, and it goes ahead of the two
  // proposed earlier.
  reply.ProposeFirst(zuDraftCandidateIn(list, lang, subject, docs));
  return zuCoverOutcome::named;
}

std::string zuBaseCitation(const std::vector<ZUFact>& facts) {
  std::vector<std::string> sources;
  // The views point into the caller's facts, which outlive this set. Sources keep the order of
  // their first appearance, so A, B, A is cited as "A; B".
  std::set<std::string_view> seen;
  for (const ZUFact& f : facts) {
    if (f.Source.empty() || !seen.insert(f.Source).second) continue;
    sources.push_back(f.Source);
  }
  if (sources.empty()) return "read from your own base on this computer — " + zuT("en", "cite.nothingRead");
  return "read from your own base on this computer — " + core::JoinStrings(sources, "; ");
}

std::string zuCannotReadWhy(const core::Error& err) { return "The search reported: " + err.message() + "."; }

void zuSessionLog::noteCoverage(const appmanifest::Resolution& res, const ZUReply& reply) {
  if (!res.Reading || res.Reading->ID != "coverage") return;
  // The key ignores case and outer spaces, so "Tax Law" and "tax law " share one entry, while the
  // entry keeps the spelling that was seen first.
  const std::string key(core::TrimSpace(core::ToLower(res.Subject)));
  if (key.empty()) return;
  // Only a search that was missing, failed or matched nothing counts as a gap. An empty library or
  // a named document is not logged.
  switch (reply.Outcome) {
    case zuCoverOutcome::unavailable:
    case zuCoverOutcome::failed:
    case zuCoverOutcome::nothingMatched:
      break;
    default:
      return;
  }
  std::lock_guard lock(mu_);
  if (!bySubject_) bySubject_.emplace();
  const core::Time now = clock_ ? clock_() : core::Now();
  auto [it, added] = bySubject_->try_emplace(key);
  if (added) {
    it->second.Subject = res.Subject;
    it->second.First = now;
  }
  ++it->second.Count;
  it->second.Last = now;
  // One call adds at most one subject, so removing a single entry restores the limit. The one
  // asked about longest ago goes, however high its count.
  if (bySubject_->size() > zuGapKeep) {
    auto oldest = bySubject_->begin();
    for (auto i = bySubject_->begin(); i != bySubject_->end(); ++i) {
      if (i->second.Last.Before(oldest->second.Last)) oldest = i;
    }
    bySubject_->erase(oldest);
  }
}

// Returns copies of the subjects missed at least n times, the most frequent first and, among
// equals, the most recent first. The lock ends before the sort, which works on the copies alone.
std::vector<zuGap> zuSessionLog::gaps(int64_t n) const {
  std::vector<zuGap> out;
  {
    std::lock_guard lock(mu_);
    if (!bySubject_) return out;
    for (const auto& [key, g] : *bySubject_) {
      if (g.Count >= n) out.push_back(g);
    }
  }
  std::sort(out.begin(), out.end(), [](const zuGap& a, const zuGap& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    return b.Last.Before(a.Last);
  });
  return out;
}

// A null result is an expected answer: zuAnswerCoverage turns it into the "unavailable" outcome
// instead of giving a count.
std::shared_ptr<zuLibrarySearch> Server::zuSearch() const {
  if (!Agent || !Agent->LLM || !Agent->Store) return nullptr;
  return std::make_shared<zuAgentSearch>(Agent);
}

zuSessionLog& Server::zuSession() {
  // The lock covers only the creation of the log. The reference is used after it is released, so
  // the stored log must not be replaced while callers may still hold it.
  std::lock_guard lock(zuMu);
  if (!zuSessionStore) zuSessionStore = std::make_shared<zuSessionLog>([this] { return zuNow(); });
  return *zuSessionStore;
}

}  // namespace vemo::server
