// The base readings and their dispatch; the runtime reading behind status.
#include "internal/server/guide/zu_readings.h"

#include "internal/core/strings.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/models.h"
#include "internal/server/server.h"

namespace vemo::server {

namespace {

// Used by the library reading and the status reading, so both give the totals in the same words.
// It does not look at base.LibraryRead itself; both callers test it first, because the numbers
// mean nothing when the library was not read.
std::string libraryHolds(const ZUBase& base) {
  return "Your library holds " + zuCount(base.Sources, "source", "sources") + " and " +
         zuCount(base.Passages, "indexed passage", "indexed passages") + ".";
}

// An absent list counts as zero. A result above zero therefore proves that the optional holds a
// list, which is what lets zuAnswerLibrary dereference it without a second check.
size_t sizeOf(const std::optional<std::vector<std::string>>& names) { return names ? names->size() : 0; }

}  // namespace

// Joins three parts: how many notes, what share came through Connected AI, and how many are
// approved. With Notes 5, NotesByConnectedAI 2 and Approved 3 the sentence goes on with ", 2 of
// them through Connected AI" and ends "; you approved 3 of them." A count of zero notes has no
// wording here, so zuAnswerLibrary calls it only when Notes is above zero.
std::string zuNotesDrafted(const ZUBase& base) {
  // Notes are drafted by VE MO (from the sources at import, or by the local
  // AI on request) or by Connected AI; the person reviews them, never writes
  // them, so the sentence says who drafted them and what was approved.
  std::string out = "VE MO has also drafted " +
                    zuCount(base.Notes, "Working Knowledge note", "Working Knowledge notes") + " from your sources";
  // A share equal to the total is said in words instead of as a number, and a single note drops
  // "all of them", which would read wrongly for one.
  if (base.NotesByConnectedAI > 0) {
    out += base.NotesByConnectedAI == base.Notes
               ? (base.Notes == 1 ? ", through Connected AI" : ", all of them through Connected AI")
               : ", " + std::to_string(base.NotesByConnectedAI) + " of them through Connected AI";
  }
  // Tested before the single-note case: once past this line at least one note is approved, so with
  // Notes at 1 the next line can say "you approved it" without comparing the two counts.
  if (base.Approved <= 0) return out + "; you have approved none of them yet.";
  if (base.Notes == 1) return out + "; you approved it.";
  return out + "; you approved " + std::to_string(base.Approved) + " of them.";
}

// Fills the reply in place and returns early when the library was not read or is empty. Past those
// two exits the facts run from totals to names to what is unfiled, then the notes, and the card to
// the knowledge base comes last.
void zuAnswerLibrary(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                     const appmanifest::Resolution& res) {
  reply.Answer = "Here is what your base holds.";
  // A failed read must not look like an empty library, so this exit comes before the zero test and
  // leaves no fact and no card.
  if (!base.LibraryRead) {
    reply.Answer = zuCannotRead("your library");
    return;
  }
  if (base.Sources == 0) {
    reply.Answer = "Your library holds no sources yet, so there is nothing for me to count.";
    reply.Fact("Nothing has been added to this library.", zuFromLibrary(0));
    reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "screen/add"));
    return;
  }
  // The focus changes only the opening sentence; the totals and names below are written whatever
  // was asked. The first match wins, so a question on both collections and perspectives opens with
  // collections.
  if (res.Focused("collection")) {
    reply.Answer = "These are the collections your sources are filed on.";
  } else if (res.Focused("perspective")) {
    reply.Answer = "These are the perspectives your sources are filed on.";
  } else if (res.Focused("unfiled")) {
    reply.Answer = "Here is what is not filed yet.";
  }
  // Built once and given to each library fact, so they all carry an identical source text and the
  // citation line can name it a single time.
  const std::string from = zuFromLibrary(base.Sources);
  const int64_t collections = static_cast<int64_t>(sizeOf(base.Collections));
  const int64_t perspectives = static_cast<int64_t>(sizeOf(base.Perspectives));
  reply.Fact(libraryHolds(base), from);
  reply.Fact("They are filed on " + zuCount(collections, "collection", "collections") + " and " +
                 zuCount(perspectives, "perspective", "perspectives") + ".",
             from);
  // The count above zero guards the dereference here and on the next line. Keep the test if the
  // sentence changes, since either list may be absent.
  if (collections > 0) reply.Fact("Your collections are: " + zuNames(*base.Collections, zuNamesShown) + ".", from);
  if (perspectives > 0) reply.Fact("Your perspectives are: " + zuNames(*base.Perspectives, zuNamesShown) + ".", from);
  // Unfiled sources are mentioned whenever there are some, but their absence is stated only to a
  // person who asked about it.
  if (base.Unfiled > 0) {
    reply.Fact(zuCount(base.Unfiled, "source is", "sources are") + " not on a collection yet.", from);
  } else if (res.Focused("unfiled")) {
    reply.Fact("Every source is on a collection; none is unfiled.", from);
  }
  // Notes are read apart from the library. If that read failed, this fact is left out and the rest
  // of the answer still stands.
  if (base.NotesRead && base.Notes > 0) {
    reply.Fact(zuNotesDrafted(base), zuFromNotes(base.Notes));
  }
  if (base.JobsRunning > 0) {
    reply.Note = zuCount(base.JobsRunning, "job is", "jobs are") + " running, so these numbers may still be growing.";
  }
  reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "screen/kb"));
}

// Lists the sources in the order base.Newest holds them; nothing is sorted here, so "newest first"
// in the answer depends on that list arriving in that order.
void zuAnswerRecent(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base) {
  if (!base.LibraryRead) {
    reply.Answer = zuCannotRead("your library");
    return;
  }
  // An absent list and an empty one take the same path. Past this point the list has at least one
  // entry.
  if (!base.Newest || base.Newest->empty()) {
    reply.Answer = "Nothing has been added to your library yet.";
    reply.Fact("Your library holds no sources.", zuFromLibrary(0));
    reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "screen/add"));
    return;
  }
  const std::vector<ZUBaseDoc>& newest = *base.Newest;
  // The length of the list, not of the library: with 10 entries in Newest and 25 in Sources the
  // answer speaks of 10 and the note further down gives the 25.
  const int64_t listed = static_cast<int64_t>(newest.size());
  reply.Answer = "These are the " + zuCount(listed, "source most recently", "sources most recently") +
                 " added to your library, newest first.";
  const std::string from = zuFromLibrary(base.Sources);
  for (const ZUBaseDoc& d : newest) {
    std::string text = d.Title;
    if (!d.Added.empty()) text += " — added " + d.Added;
    // The size is taken before the call so that the title and origin are set only if a fact was
    // really appended. Without the comparison, back() could be an earlier source's fact, or be
    // called on an empty list.
    const size_t before = reply.Facts.size();
    reply.Fact(std::move(text), from);
    // Sources of one title are told apart by where each is.
    if (reply.Facts.size() > before) {
      reply.Facts.back().Title = d.Title;
      reply.Facts.back().Origin = d.Origin;
    }
  }
  if (listed < base.Sources) {
    reply.Note = "Your library holds " + zuCount(base.Sources, "source", "sources") +
                 " in all; the Knowledge base screen lists them.";
  }
  reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "screen/kb"));
}

// Counts what waits for review, then what went stale, then what is paused, then the other
// approvals. The opening sentence is chosen first and may be replaced at the end, once the counts
// are known.
void zuAnswerAttention(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                       const appmanifest::Resolution& res) {
  if (!base.NotesRead) {
    reply.Answer = zuCannotRead("your Working Knowledge notes");
    return;
  }
  // Kept in a variable because it decides three things: the opening sentence, whether a paused
  // count of zero is stated, and whether the closing "nothing is waiting" may replace the opening.
  const bool namedPaused = res.Focused("paused");
  if (namedPaused) {
    reply.Answer = "Here is what is paused in your notes.";
  } else if (res.Focused("stale")) {
    reply.Answer = "Here is what needs a source review.";
  } else {
    reply.Answer = "Here is what is waiting on you.";
  }
  // Written even when the count is zero, unlike the stale and approval facts below.
  reply.Fact(zuCount(base.Waiting, "note is", "notes are") + " waiting for your review.",
             zuFromReviewInbox(base.Waiting));
  const std::string fromNotes = zuFromNotes(base.Notes);
  // Zero also stands for an absent list, so the test on stale is what makes the loop over
  // *base.Stale valid.
  const int64_t stale = base.Stale ? static_cast<int64_t>(base.Stale->size()) : 0;
  if (stale > 0) {
    reply.Fact(zuCount(stale, "note needs", "notes need") +
                   " a source review, because a source changed after the note was drafted.",
               fromNotes);
    for (const ZUBaseStale& s : *base.Stale) {
      std::string text = s.Topic;
      if (!s.Reason.empty()) text += " — " + s.Reason;
      reply.Fact(std::move(text), fromNotes);
    }
  }
  if (base.Paused > 0) {
    std::string text = zuCount(base.Paused, "note is", "notes are") + " paused and cannot influence an answer.";
    // The paused count already contains the stale notes. With 5 paused and 2 stale the total is 5,
    // not 7, and this sentence keeps the reader from adding them.
    if (stale > 0) {
      text += " That count includes the " + zuCount(stale, "note", "notes") + " waiting on a source review.";
    }
    reply.Fact(std::move(text), fromNotes);
  } else if (namedPaused) {
    reply.Fact("No note is paused; every note you have kept can still influence an answer.", fromNotes);
  }
  if (base.ApprovalsRead && base.Approvals > 0) {
    reply.Fact(zuCount(base.Approvals, "answer rule or instruction is", "answer rules or instructions are") +
                   " also waiting under Other approvals.",
               zuFromApprovals(base.Approvals));
  }
  // Has to follow the counting. It replaces the general and the stale opening, while a question
  // about paused notes keeps its own, since that answer is about the paused count.
  if (base.Waiting == 0 && stale == 0 && !namedPaused) reply.Answer = "Nothing is waiting for your review.";
  reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "tour_step/learning/your-review-inbox"));
}

// The note is set before any return, so the limit on past answers is told even when the notes
// could not be read or rest on no source.
void zuAnswerCitations(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base) {
  reply.Note =
      "I cannot tell you what a past answer cited: an answer's citations stay in the conversation that produced them "
      "and are not kept anywhere I can read.";
  if (!base.NotesRead) {
    reply.Answer = zuCannotRead("your Working Knowledge notes");
    return;
  }
  if (!base.MostCited || base.MostCited->empty()) {
    reply.Answer = "None of your Working Knowledge notes rest on a source yet, so I have nothing to count.";
    reply.Fact("You have " + zuCount(base.Notes, "Working Knowledge note", "Working Knowledge notes") + ".",
               zuFromNotes(base.Notes));
    return;
  }
  reply.Answer = "These sources are the ones your Working Knowledge notes rest on most, out of " +
                 zuCount(base.Notes, "note", "notes") + ".";
  const std::string from = zuFromNotes(base.Notes);
  // Facts keep the order of MostCited. The number counts notes that rest on the source, and the
  // verb is chosen from that same number.
  for (const ZUBaseCite& c : *base.MostCited) {
    reply.Fact(c.Title + " — " + zuCount(c.Notes, "note", "notes") + " " + zuAgree(c.Notes, "rests", "rest") + " on it",
               from);
  }
  reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "tour_step/learning/your-review-inbox"));
}

// Works only from the base and the runtime it is handed and asks the system nothing itself, so one
// snapshot serves the whole reply.
void zuAnswerStatusWith(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                        const appmanifest::Resolution& res, const zuRuntime& rt) {
  if (res.Focused("job")) {
    reply.Answer = "Here is what VE MO is working on right now.";
  } else if (res.Focused("version")) {
    reply.Answer = "Here is which VE MO this is, and what it is running with.";
  } else if (res.Focused("memory") || res.Focused("loaded")) {
    reply.Answer = "Here is what the local AI is holding in memory right now.";
  } else {
    reply.Answer = "Here is what is true on this computer right now.";
  }
  static constexpr std::string_view fromBuild = "from this build of VE MO, on this computer";
  static constexpr std::string_view fromLocalAI = "from the local AI on this computer, asked just now";
  static constexpr std::string_view fromSettings = "from the settings this app is running with";
  // Four states, and the order matters: localAIUp is false both when no address is set and when
  // the address gave no answer. Testing localAIRead first keeps the last branch from naming an
  // empty address.
  if (!rt.localAIRead) {
    reply.Fact("No local AI address is set, so there is nothing for me to ask.", std::string(fromBuild));
  } else if (rt.localAIUp && !rt.loaded.empty()) {
    reply.Fact("The local AI is running, holding " +
                   zuCount(static_cast<int64_t>(rt.loaded.size()), "model", "models") +
                   " in memory: " + core::JoinStrings(rt.loaded, ", ") + ".",
               std::string(fromLocalAI));
  } else if (rt.localAIUp) {
    reply.Fact("The local AI is running, and it is holding no model in memory at the moment.", std::string(fromLocalAI));
  } else {
    reply.Fact("The local AI is not answering at " + rt.address +
                   ", so VE MO cannot read or write anything right now.",
               std::string(fromLocalAI));
  }
  // An empty model name means the setting is blank, so the sentence is left out rather than ending
  // in nothing.
  if (!rt.writer.empty()) reply.Fact("The model that writes your answers is " + rt.writer + ".", std::string(fromSettings));
  if (!rt.reader.empty()) reply.Fact("The model that reads your library is " + rt.reader + ".", std::string(fromSettings));
  // Uses the count taken with the runtime, not base.JobsRunning, so it belongs to the same moment
  // as the other runtime facts. Zero is stated here.
  if (rt.jobsRunning == 0) {
    reply.Fact("No job is running.", zuFromJobs(0));
  } else {
    reply.Fact(zuCount(rt.jobsRunning, "job is", "jobs are") + " running: the Jobs list on the Add sources screen shows what.",
               zuFromJobs(rt.jobsRunning));
  }
  if (base.LibraryRead) reply.Fact(libraryHolds(base), zuFromLibrary(base.Sources));
  if (!rt.version.empty()) reply.Fact("This is VE MO " + rt.version + ".", std::string(fromBuild));
  // Comes first among the cards, as the address is the setting to look at when the local AI does
  // not answer.
  if (rt.localAIRead && !rt.localAIUp) reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "setting/ollama-url"));
  reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "control/settings-models"));
  if (rt.jobsRunning > 0) reply.Propose(zuOpenIn(list, zuCardLanguage(reply), "control/jobstoggle"));
}

// Takes mu itself and holds it for the whole walk, so the list cannot change under the loop
// through code that honours the same lock.
int64_t Server::zuJobsRunning() const {
  std::lock_guard lock(mu);
  int64_t n = 0;
  for (const auto& j : jobs) {
    if (j->Status == "running") ++n;
  }
  return n;
}

// Takes a fresh snapshot on each call. Trimming turns a setting of blanks only into an empty
// string, which the status readings treat as not set.
zuRuntime Server::zuReadRuntime() {
  zuRuntime rt;
  rt.writer = std::string(core::TrimSpace(Cfg.GenModel));
  rt.reader = std::string(core::TrimSpace(Cfg.EmbedModel));
  rt.address = std::string(core::TrimSpace(Cfg.OllamaURL));
  rt.version = std::string(core::TrimSpace(Version));
  // With no address there is no request, and localAIRead and localAIUp both keep their default of
  // false.
  if (!rt.address.empty()) {
    rt.localAIRead = true;
    // Ollama's /api/ps lists the models loaded in memory at the moment, not those installed. An
    // answered but empty list therefore means the server is up and idle.
    ollamaModelList models = ollamaMetadata(zuStatusHTTP(), Cfg.OllamaURL, "/api/ps");
    if (models.Answered) {
      rt.localAIUp = true;
      for (const ollamaModelMetadata& m : models.Models) rt.loaded.push_back(m.Name);
    }
  }
  // Counted after the request, and mu is taken only inside this call, so a slow local AI does not
  // keep the lock busy.
  rt.jobsRunning = zuJobsRunning();
  return rt;
}

// Takes the language from the reply, so zuBaseReply must set reply.Language before it gets here.
// Both branches read the runtime afresh.
void Server::zuAnswerStatus(const appmanifest::Loaded& list, ZUReply& reply, const ZUBase& base,
                            const appmanifest::Resolution& res) {
  if (zuCardLanguage(reply) == "mk") {
    zuAnswerStatusWithMk(list, reply, base, res, zuReadRuntime());
    return;
  }
  zuAnswerStatusWith(list, reply, base, res, zuReadRuntime());
}

// Sets route, stage and language, lets the reading that matches the id fill the reply, then
// derives the citation from the facts. A new reading needs a branch in both language chains.
ZUReply Server::zuBaseReply(const appmanifest::Loaded& list, const appmanifest::Resolution& res, const ZUBase& base,
                            const zuLibrarySearch* search, std::string_view lang) {
  ZUReply reply;
  reply.Route = std::string(zuBaseRoute);
  reply.Stage = std::string(zuStage);
  reply.Language = std::string(lang);
  // Without a resolved reading the id is empty and matches no branch, so the reply comes back with
  // its route and citation but no facts.
  const std::string id = res.Reading ? res.Reading->ID : "";
  if (lang == "mk") {
    if (id == "library") {
      zuAnswerLibraryMk(list, reply, base, res);
    } else if (id == "recent") {
      zuAnswerRecentMk(list, reply, base);
    } else if (id == "attention") {
      zuAnswerAttentionMk(list, reply, base, res);
    } else if (id == "citations") {
      zuAnswerCitationsMk(list, reply, base);
    } else if (id == "status") {
      zuAnswerStatus(list, reply, base, res);
    } else if (id == "coverage") {
      // The only reading that sets Outcome, and the only one that takes the search result and the
      // index. The raw pointer is lent for the call.
      reply.Outcome = zuAnswerCoverage(list, reply, res.Subject, search, base, Indexer.get());
    }
    // Done after the reading has run, so that the route the reply ends up with is the one put into
    // Macedonian.
    reply.Route = zuRouteIn(lang, reply.Route);
    reply.Citation = zuBaseCitationMk(reply.Facts);
    // "cited" needs at least one fact; a reply that only says something could not be read is
    // marked "reading".
    reply.Basis = reply.Facts.empty() ? "reading" : "cited";
    return reply;
  }
  if (id == "library") {
    zuAnswerLibrary(list, reply, base, res);
  } else if (id == "recent") {
    zuAnswerRecent(list, reply, base);
  } else if (id == "attention") {
    zuAnswerAttention(list, reply, base, res);
  } else if (id == "citations") {
    zuAnswerCitations(list, reply, base);
  } else if (id == "status") {
    zuAnswerStatus(list, reply, base, res);
  } else if (id == "coverage") {
    reply.Outcome = zuAnswerCoverage(list, reply, res.Subject, search, base, Indexer.get());
  }
  // Must stay after the chain above, because the citation is built from the facts the reading
  // wrote.
  reply.Citation = zuBaseCitation(reply.Facts);
  return reply;
}

}  // namespace vemo::server
