// The suggestion rules, the list over them and the two suggestion routes.
#include "internal/server/guide/zu_suggest.h"

#include <algorithm>
#include <set>

#include "internal/agent/agent.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/library/library.h"
#include "internal/server/server.h"
#include "internal/store/store.h"

namespace vemo::server {

namespace {

struct kindWords {
  std::string_view kind;
  std::string_view words;
};

// Row order is the order of suggestion: zuSuggestOrder copies it and zuAssembleSuggestions walks
// it, so an earlier row wins a place when there are more findings than are shown. A rule whose
// Kind has no row here is looked up by nobody and stays invisible, and the dismiss route refuses
// its name. The words are what the person reads in the list of kinds that were put aside.
constexpr kindWords kKinds[] = {
    {"empty-source", "sources that carried no readable text"},
    {"unfiled", "filing sources that are on no collection"},
    {"compare", "comparing two sources the import linked"},
    {"stale-note", "notes waiting on a source review"},
    {"leaned-on", "sources your notes rest on most"},
    {"unused-instruction", "instructions that cannot apply to your library"},
    {"topic", "an instruction for a collection"},
    {"review-waiting", "candidates waiting in the Review inbox"},
    {"gap", "subjects you asked about that nothing in your library covers"},
    {"duplicate", "sources that share a title"},
    {"untagged", "sources that carry no tag"},
};

constexpr std::string_view kLibraryCard = "Open your library at these sources";

// An empty Label marks a card that could not be made, and the rules test for it. It is kept empty
// here, because giving it a text would make a missing card look usable.
ZUCandidate relabelled(ZUCandidate c, std::string_view label) {
  if (!c.Label.empty()) c.Label = std::string(label);
  return c;
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

// Built once, on first use. The views point at string literals in kKinds, so they stay valid for
// the whole run.
const std::vector<std::string_view>& zuSuggestOrder() {
  static const std::vector<std::string_view> order = [] {
    std::vector<std::string_view> o;
    for (const kindWords& k : kKinds) o.push_back(k.kind);
    return o;
  }();
  return order;
}

// Works on a copy, so the shared order is untouched. The rotation brings "unfiled" to the front
// and keeps the rest in sequence: empty-source, unfiled, compare becomes empty-source after
// unfiled, then compare. The "unfiled" row must stay in kKinds, since otherwise the search gives
// the end and it + 1 steps beyond it.
std::vector<std::string_view> zuSuggestOrderFor(const zuPattern& p) {
  std::vector<std::string_view> order = zuSuggestOrder();
  if (p.filing.ok) {
    auto it = std::find(order.begin(), order.end(), "unfiled");
    std::rotate(order.begin(), it, it + 1);
  }
  return order;
}

std::string zuSuggestKindWords(std::string_view kind) {
  for (const kindWords& k : kKinds) {
    if (k.kind == kind) return std::string(k.words);
  }
  return "";
}

// The match is exact, blanks and letter case included, which is why the dismiss route trims a kind
// before asking.
bool zuSuggestKnown(std::string_view kind) {
  return std::any_of(std::begin(kKinds), std::end(kKinds), [&](const kindWords& k) { return k.kind == kind; });
}

// Equal source texts are cited once, in the order of their first appearance. A list whose items
// all lack a source reads the same as an empty list.
std::string zuSuggestCitation(const std::vector<ZUSuggestion>& items) {
  std::vector<std::string> sources;
  for (const ZUSuggestion& s : items) {
    if (s.Source.empty() || std::find(sources.begin(), sources.end(), s.Source) != sources.end()) continue;
    sources.push_back(s.Source);
  }
  if (sources.empty()) return "read from your own base on this computer — nothing stood out";
  return "read from your own base on this computer — " + joined(sources, "; ");
}

// Picks what is shown from what the rules found. A kind dismissed at least zuSuggestBackOff times
// is named in BackedOff and counts neither as noticed nor as more. Noticed is taken before the
// list is cut and the headline after it: if zuSuggestShown were 3, five live findings would give
// Noticed 5, More 2 and "ZU noticed 3 things, and 2 more."
ZUSuggestions zuAssembleSuggestions(const std::map<std::string, ZUSuggestion, std::less<>>& found,
                                    const std::map<std::string, int64_t>& dismissals, const zuPattern& p) {
  ZUSuggestions out;
  out.Stage = std::string(zuStage);
  out.Route =
      p.filing.ok || p.mode.ok
          ? "noticed on this computer by re-reading your library and your notes, and ordered by what you let ZU "
            "notice about how you work; no model was used, no document text was read and nothing about you left "
            "this computer"
          : "noticed on this computer by re-reading your library and your notes; no model was used and no document "
            "text was read";
  std::vector<ZUSuggestion> list;
  for (std::string_view kind : zuSuggestOrderFor(p)) {
    auto it = found.find(kind);
    if (it == found.end() || !it->second.Found()) continue;
    // The dismissal map has no transparent comparator, unlike found, so the lookup needs a real
    // string.
    auto d = dismissals.find(std::string(kind));
    if (d != dismissals.end() && d->second >= zuSuggestBackOff) {
      out.BackedOff.push_back(zuSuggestKindWords(kind));
    } else {
      list.push_back(it->second);
    }
  }
  out.Noticed = static_cast<int64_t>(list.size());
  if (list.size() > zuSuggestShown) {
    out.More = static_cast<int64_t>(list.size() - zuSuggestShown);
    list.resize(zuSuggestShown);
  }
  if (list.empty()) {
    out.Headline = "ZU noticed nothing this time.";
    out.Quiet = "Nothing stands out in your library or your notes just now.";
  } else if (out.More == 0) {
    out.Headline = "ZU noticed " + zuCount(static_cast<int64_t>(list.size()), "thing", "things") + ".";
  } else {
    out.Headline = "ZU noticed " + zuCount(static_cast<int64_t>(list.size()), "thing", "things") + ", and " +
                   std::to_string(out.More) + " more.";
  }
  // Cited after the cut, so the citation names sources of the shown suggestions and not of those
  // counted in More.
  out.Citation = zuSuggestCitation(list);
  if (!list.empty()) out.Items = std::move(list);
  return out;
}

// --- The rules over their arguments. ---

ZUSuggestion zuSuggestEmptySources(const appmanifest::Loaded& list, const std::vector<indexer::DocRecord>& docs) {
  // Every source without passages is counted, but no more than zuSuggestNamed titles are
  // collected, so a large import cannot make the sentence endless. The titles follow the order of
  // docs, which zuLibraryDocs asks to have newest first.
  std::vector<std::string> named;
  int64_t n = 0;
  for (const indexer::DocRecord& d : docs) {
    if (d.Chunks > 0) continue;
    ++n;
    if (named.size() < zuSuggestNamed) named.push_back(zuTitleOf(d));
  }
  // A default suggestion is how the rules say that they found nothing; zuSuggestions filters it
  // out with Found().
  if (n == 0) return {};
  ZUSuggestion s;
  s.Kind = "empty-source";
  s.Says = zuCount(n, "source", "sources") + " in your library " + zuAgree(n, "has", "have") +
           " no indexed passage: " + joined(named, "; ") +
           ". A file like that carried no readable text, so nothing in it can be found or cited.";
  if (n > static_cast<int64_t>(zuSuggestNamed)) s.Says += fmt::format(" The first {} are named here.", zuSuggestNamed);
  const int64_t all = static_cast<int64_t>(docs.size());
  s.Why = zuCount(n, "source", "sources") + " and " + zuAgree(n, "no passage was", "no passages were") +
          " indexed, out of " + zuCount(all, "source", "sources") + " in all";
  s.Source = zuFromLibrary(all);
  s.Candidate = relabelled(zuOpenIn(list, "en", "screen/kb"), kLibraryCard);
  return s;
}

ZUSuggestion zuSuggestStaleNote(const appmanifest::Loaded& list, const ZUBase& base) {
  // The emptiness test protects front() below. The total covers all stale notes, while the topic
  // and reason come from the first one alone.
  if (!base.NotesRead || !base.Stale || base.Stale->empty()) return {};
  const int64_t n = static_cast<int64_t>(base.Stale->size());
  const ZUBaseStale& first = base.Stale->front();
  ZUSuggestion s;
  s.Kind = "stale-note";
  s.Says = zuCount(n, "note needs", "notes need") + " a source review: " + core::Quote(first.Topic);
  if (!first.Reason.empty()) s.Says += " — " + first.Reason;
  s.Says += ". A note that needs one does not influence an answer until you look at it.";
  s.Why = zuCount(n, "note", "notes") + " recorded as needing a source review";
  s.Source = zuFromNotes(base.Notes);
  s.Candidate = zuOpenIn(list, "en", "tour_step/learning/your-review-inbox");
  return s;
}

ZUSuggestion zuSuggestTopicInstruction(const appmanifest::Loaded& list, const ZUBase& base,
                                       const std::vector<indexer::DocRecord>& docs) {
  // ApprovalsRead is required because a count of zero instructions means "none kept" only if they
  // were really read. One approved instruction, on whatever subject, is enough to silence this
  // rule.
  if (!base.LibraryRead || !base.ApprovalsRead || base.Instructions > 0 || !base.Collections ||
      base.Collections->empty()) {
    return {};
  }
  // Sources are counted under the trimmed collection name, so "Law" and " Law " add up to one
  // collection, and a blank name counts as unfiled.
  std::map<std::string, int64_t> counts;
  for (const indexer::DocRecord& d : docs) {
    std::string name(core::TrimSpace(d.Collection));
    if (!name.empty()) ++counts[name];
  }
  const std::string* best = nullptr;
  int64_t bestCount = 0;
  // The map runs in byte order of names and the comparison is strict, so a tie goes to the earlier
  // name: with Law 4 and Math 4, Law is chosen on every run. The pointer to the key stays good
  // because counts is not changed after this.
  for (const auto& [name, count] : counts) {
    if (count > bestCount) {
      best = &name;
      bestCount = count;
    }
  }
  if (!best || bestCount < zuTopicLeast) return {};
  ZUSuggestion s;
  s.Kind = "topic";
  s.Says = zuCount(bestCount, "source is", "sources are") + " on " + core::Quote(*best) +
           " and no instructions kept yet. An instruction saying how you want answers about that material written "
           "may help.";
  s.Why = zuCount(bestCount, "source", "sources") + " on " + core::Quote(*best) +
          ", and no approved instruction in your base";
  s.Source = zuFromLibrary(base.Sources);
  s.Candidate = zuOpenIn(list, "en", "quick_action/add-instruction");
  return s;
}

ZUSuggestion zuSuggestReviewWaiting(const appmanifest::Loaded& list, const ZUBase& base) {
  // Waiting notes are the trigger. Approvals are mentioned along with them but do not raise this
  // suggestion by themselves.
  if (!base.NotesRead || base.Waiting == 0) return {};
  const int64_t w = base.Waiting;
  ZUSuggestion s;
  s.Kind = "review-waiting";
  s.Says = zuCount(w, "note is", "notes are") +
           " waiting for your review in the Review inbox. A candidate helps no answer until you approve it, and it "
           "costs one look to decide.";
  if (base.ApprovalsRead && base.Approvals > 0) {
    s.Says += " " +
              zuCount(base.Approvals, "answer rule or instruction is", "answer rules or instructions are") +
              " also waiting under Other approvals.";
  }
  s.Why = zuCount(w, "candidate", "candidates") + " waiting, out of " + zuCount(base.Notes, "note", "notes");
  s.Source = zuFromReviewInbox(w);
  s.Candidate = zuOpenIn(list, "en", "tour_step/learning/your-review-inbox");
  return s;
}

ZUSuggestion zuSuggestUntagged(const appmanifest::Loaded& list, const ZUBase& base,
                               const std::vector<indexer::DocRecord>& docs) {
  if (!base.LibraryRead || docs.empty()) return {};
  int64_t u = 0;
  // Stays null until the first untagged source is met, so it is set whenever u is above zero and
  // can be dereferenced after the check for zero. With equal indexing times the source that comes
  // first in docs is kept.
  const indexer::DocRecord* newest = nullptr;
  for (const indexer::DocRecord& d : docs) {
    if (!d.Tags.empty()) continue;
    ++u;
    if (!newest || d.IndexedAt.After(newest->IndexedAt)) newest = &d;
  }
  if (u == 0) return {};
  const int64_t all = static_cast<int64_t>(docs.size());
  ZUSuggestion s;
  s.Kind = "untagged";
  s.Says = zuCount(u, "source", "sources") + " in your library " + zuAgree(u, "carries", "carry") +
           " no tag, out of " + zuCount(all, "source", "sources") + ". The newest of them is " +
           core::Quote(zuTitleOf(*newest));
  // A source without an indexing time has no date to give; the clause is
  // left out rather than written empty.
  if (std::string added = zuDate(newest->IndexedAt); !added.empty()) s.Says += ", added " + added;
  s.Says +=
      ". A tag is one word you can filter by later; \"Add tag\" on the Knowledge base screen puts one on every "
      "selected source.";
  s.Why = zuCount(u, "source", "sources") + " with no tag, out of " + zuCount(all, "source", "sources");
  s.Source = zuFromLibrary(all);
  s.Candidate = zuOpenIn(list, "en", "control/bulkaddtag");
  // The list may offer no card for the bulk tag control; the Knowledge base screen, where that
  // control is found, is then opened instead.
  if (s.Candidate.Label.empty()) s.Candidate = zuOpenIn(list, "en", "screen/kb");
  return s;
}

ZUSuggestion zuSuggestDuplicates(const appmanifest::Loaded& list, const ZUBase& base,
                                 const std::vector<indexer::DocRecord>& docs) {
  if (!base.LibraryRead || docs.size() < 2) return {};
  // Groups sources by normalised title, so "Report.PDF" and "report.docx" fall together. Sources
  // with an empty key are left out, as they would otherwise form one large group of unrelated
  // untitled files. The groups point into docs, and the list of shared titles points into this
  // map, so neither may change while they are in use.
  std::map<std::string, std::vector<const indexer::DocRecord*>> groups;
  for (const indexer::DocRecord& d : docs) {
    std::string key = zuTitleKey(zuTitleOf(d));
    if (!key.empty()) groups[key].push_back(&d);
  }
  std::vector<std::pair<const std::string*, const std::vector<const indexer::DocRecord*>*>> shared;
  for (const auto& [key, members] : groups) {
    if (members.size() >= 2) shared.emplace_back(&key, &members);
  }
  if (shared.empty()) return {};
  // Largest first; equal sizes keep the map's byte order of keys.
  std::stable_sort(shared.begin(), shared.end(),
                   [](const auto& a, const auto& b) { return a.second->size() > b.second->size(); });
  const auto& group = *shared.front().second;
  const int64_t size = static_cast<int64_t>(group.size());
  // The largest group is described and the others are just counted. With groups of 3 and 2, size
  // is 3 and sets is 2, which gives "3 sources share the title" and then "1 other set of titles is
  // shared".
  const int64_t sets = static_cast<int64_t>(shared.size());
  ZUSuggestion s;
  s.Kind = "duplicate";
  s.Says = zuCount(size, "source", "sources") + " share the title " + core::Quote(zuTitleOf(*group.front()));
  if (sets >= 2) {
    s.Says += ", and " + zuCount(sets - 1, "other set", "other sets") + " of titles " +
              (sets == 2 ? "is" : "are") + " shared";
  }
  s.Says +=
      ". They may be one document imported twice, or two documents with one name; the Knowledge base screen shows "
      "each one's origin and date so you can tell.";
  // Two dates are given whatever the size of the group: those of its first and last member in the
  // order of docs. With docs sorted newest first these are the latest and the earliest.
  s.Why = zuCount(size, "sources", "sources") + " with the same title, added " + zuDate(group.front()->IndexedAt) +
          " and " + zuDate(group.back()->IndexedAt);
  s.Source = zuFromLibrary(base.Sources);
  ZUCandidate card = zuOpenIn(list, "en", "control/docsearch");
  if (card.Label.empty()) card = zuOpenIn(list, "en", "screen/kb");
  s.Candidate = relabelled(std::move(card), kLibraryCard);
  return s;
}

std::optional<zuFolderMatch> zuFolderFiling(const std::vector<std::string>& collections,
                                            const std::vector<ZUBaseDoc>& unfiled,
                                            const std::vector<indexer::DocRecord>& docs) {
  // The views point into docs and are used within this call. If an id occurs twice, the first
  // origin is kept.
  std::map<std::string_view, std::string_view> origins;
  for (const indexer::DocRecord& d : docs) origins.emplace(d.DocID, d.Origin);
  std::map<std::string, zuFolderMatch> groups;
  for (const ZUBaseDoc& u : unfiled) {
    auto o = origins.find(u.DocID);
    // A source missing from docs has no known origin, gets an empty folder name and is passed
    // over, just like one whose folder matches no collection.
    std::string folder = zuFolderName(o == origins.end() ? std::string_view() : o->second);
    if (folder.empty()) continue;
    std::optional<std::string> match = zuMatchCollection(collections, folder);
    if (!match) continue;
    zuFolderMatch& g = groups[*match];
    g.collection = *match;
    g.sources.push_back(u);
    g.folder = std::move(folder);
  }
  // The collection with the most matching sources wins, and a tie goes to the name that comes
  // first in byte order. The result is returned as a copy because groups ends with this function.
  const zuFolderMatch* best = nullptr;
  for (const auto& [name, g] : groups) {
    if (!best || g.sources.size() > best->sources.size()) best = &g;
  }
  if (!best) return std::nullopt;
  return *best;
}

// Tries four cases from the most to the least specific: no collection exists, a folder name
// matches a collection, a noticed filing habit names a collection, and otherwise the collections
// are listed. The middle two offer to file the sources, while the first and last just open the
// Knowledge base screen, so nothing is filed onto a collection without a stated ground.
ZUSuggestion zuSuggestUnfiled(const appmanifest::Loaded& list, const ZUBase& base,
                              const std::vector<indexer::DocRecord>& docs, const zuPattern& pattern) {
  if (!base.LibraryRead || base.UnfiledSources.empty()) return {};
  const int64_t u = static_cast<int64_t>(base.UnfiledSources.size());
  ZUSuggestion s;
  s.Kind = "unfiled";
  s.Source = zuFromLibrary(base.Sources);
  if (!base.Collections || base.Collections->empty()) {
    s.Says = zuCount(u, "source is", "sources are") +
             " on no collection, and you have no collections yet. A collection is made on the Knowledge base screen, "
             "and once one exists I can offer to file them.";
    s.Why = zuCount(u, "source", "sources") + " unfiled and no collection to file onto";
    s.Candidate = zuOpenIn(list, "en", "screen/kb");
    return s;
  }
  const std::vector<std::string>& collections = *base.Collections;
  if (std::optional<zuFolderMatch> m = zuFolderFiling(collections, base.UnfiledSources, docs)) {
    s.Candidate = zuFileCandidate(list, m->collection, m->sources);
    // Without a filing card the rule gives up entirely instead of trying the next case. The count
    // that follows covers the matched sources, which can be fewer than all unfiled ones.
    if (s.Candidate.Label.empty()) return {};
    const int64_t n = static_cast<int64_t>(m->sources.size());
    s.Says = zuCount(n, "source is", "sources are") + " from the folder " + core::Quote(m->folder) +
             " on no collection, and " + core::Quote(m->collection) + " is one of your collections.";
    s.Why = "the folder " + core::Quote(m->folder) + " matches your collection " + core::Quote(m->collection) +
            ", and " + zuCount(n, "source is", "sources are") + " in it on no collection";
    return s;
  }
  const std::string unfiledOutOf =
      zuCount(u, "source", "sources") + " unfiled, out of " + zuCount(base.Sources, "source", "sources") +
      " in your library";
  // The habit may name a collection that has since gone, so it must still match one in the present
  // list before filing onto it is offered.
  if (pattern.filing.ok && zuMatchCollection(collections, pattern.filing.collection)) {
    // The card names the collection as it was noticed, not as the list spells it.
    s.Candidate = zuFileCandidate(list, pattern.filing.collection, base.UnfiledSources);
    if (s.Candidate.Label.empty()) return {};
    // The card itself has to state the habit it rests on, so the sentence is put before the card's
    // own reason. It is also kept apart in Pattern.
    s.Candidate.Why = pattern.filing.sentence + " " + s.Candidate.Why;
    s.Says = zuCount(u, "source is", "sources are") + " on no collection.";
    s.Why = unfiledOutOf;
    s.Pattern = pattern.filing.sentence;
    return s;
  }
  s.Says = zuCount(u, "source is", "sources are") + " on no collection. Your collections are: " +
           zuNames(collections, zuNamesShown) + ". I will not put them on one you did not name.";
  s.Why = unfiledOutOf;
  s.Candidate = zuOpenIn(list, "en", "screen/kb");
  return s;
}

// Reports the first gap and ignores the rest, so the order in which the caller passes them decides
// which subject is named. The two clock times are local and carry no date.
ZUSuggestion zuSuggestGapOf(const appmanifest::Loaded& list, const std::vector<zuGap>& gaps) {
  if (gaps.empty()) return {};
  const zuGap& g = gaps.front();
  const std::string times = fmt::format("{} times", g.Count);
  ZUSuggestion s;
  s.Kind = "gap";
  s.Says = "You asked me which documents cover " + core::Quote(g.Subject) + " " + times +
           " in this session, and each time nothing in your library covered it. Import something on it, and the "
           "next answer about it can cite a source.";
  s.Why = "asked " + times + " since " + g.First.Local().Format("15:04") + ", last at " +
          g.Last.Local().Format("15:04") + "; the library search found no passage each time";
  s.Source = "from this build of VE MO, on this computer";
  s.Candidate = zuOpenIn(list, "en", "screen/add");
  return s;
}

// Starts from the ordinary ask card for the first title and replaces its label, question, topic
// and confirmation, leaving its other fields as zuAskIn set them. A blank title, or a list that
// yields no ask card, gives an empty card, which callers recognise by its empty Label.
ZUCandidate zuCompareCandidate(const appmanifest::Loaded& list, std::string_view first, std::string_view second) {
  first = core::TrimSpace(first);
  second = core::TrimSpace(second);
  if (first.empty() || second.empty()) return {};
  ZUCandidate c = zuAskIn(list, "en", first);
  if (c.Label.empty()) return {};
  c.Label = "Compare these two in " + c.ScreenLabel;
  c.Question = "What do " + core::Quote(first) + " and " + core::Quote(second) + " each say, and where do they differ?";
  c.Topic = std::string(first);
  c.Confirm = "ZU does not ask questions for you. Choose this and VE MO opens " + c.ScreenLabel +
              " with the comparison written in the box, ready for you to send or change.";
  return c;
}

// The limit counts characters while substr counts bytes, so the loop adds up the byte sizes of the
// first limit characters and the cut cannot split one. It cannot run past the end, because shorter
// texts have already returned. The cut may fall inside a word, and a blank before it is dropped:
// "ab cd" with limit 3 gives "ab…".
std::string zuFirstWords(std::string_view text, size_t limit) {
  std::string_view t = core::TrimSpace(text);
  if (core::RuneCount(t) <= limit) return std::string(t);
  size_t bytes = 0;
  for (size_t i = 0; i < limit; ++i) bytes += core::DecodeRune(t, bytes).size;
  return std::string(core::TrimSpace(t.substr(0, bytes))) + "…";
}

// Makes titles comparable: lower case, a short ending removed, runs of white space reduced to one
// blank. An ending is what follows the last dot if it has at most 4 bytes and the dot is not the
// first character. So "Annual  Report.pdf" becomes "annual report", while "notes.final" keeps its
// 5-byte tail and ".env" stays whole.
std::string zuTitleKey(std::string_view title) {
  std::string t = core::ToLower(core::TrimSpace(title));
  size_t dot = t.rfind('.');
  if (dot != std::string::npos && dot > 0 && t.size() - dot - 1 <= 4) t.resize(dot);
  std::string out;
  for (std::string_view piece : core::Fields(t)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  return out;
}

std::string zuFolderName(std::string_view origin) {
  std::string_view o = core::TrimSpace(origin);
  if (o.empty()) return "";
  if (o.starts_with("http://") || o.starts_with("https://")) {
    std::string_view rest = o.substr(o.find("//") + 2);
    std::string_view host = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
    if (host.size() >= 4 && host.starts_with("www.")) host.remove_prefix(4);
    return std::string(host);
  }
  // One closing slash is dropped first, as it would add an empty last piece and shift the result:
  // "docs/law/" is read as "docs/law" and gives "docs".
  if (o.ends_with('/')) o.remove_suffix(1);
  std::vector<std::string_view> pieces = core::Split(o, "/");
  if (pieces.size() < 2) return "";
  return std::string(pieces[pieces.size() - 2]);
}

// --- The rules over the server's stores. ---

std::vector<indexer::DocRecord> Server::zuLibraryDocs() const {
  // Without an index the rules receive an empty list and treat it as a library with nothing in it.
  if (!Indexer || !Indexer->Manifest) return {};
  std::vector<indexer::DocRecord> docs = Indexer->Manifest->List();
  // The rules that name or date the first and last sources take this order as given and do not
  // sort again.
  library::sortLibrary(docs, "newest");
  return docs;
}

ZUSuggestion Server::zuSuggestLeanedOn(const ZUBase& base) {
  if (!base.NotesRead || !base.MostCited || base.MostCited->empty()) return {};
  const ZUBaseCite& top = base.MostCited->front();
  if (top.Notes < zuLeanedLeast || top.DocID.empty()) return {};
  // Notes can go on citing a source after it has left the library, and a draft resting on it would
  // point at nothing, so the manifest must still hold it.
  if (!Indexer || !Indexer->Manifest || !Indexer->Manifest->Get(top.DocID)) return {};
  ZUCandidate card = zuDraftCandidate(zuCapabilityList(), top.Title, {top});
  if (card.Label.empty()) return {};
  ZUSuggestion s;
  s.Kind = "leaned-on";
  s.Says = core::Quote(top.Title) + " is the source most of your Working Knowledge notes rest on — " +
           zuCount(top.Notes, "note", "notes") + " of them, more than any other source. It may be worth a note of its own.";
  s.Why = zuCount(top.Notes, "note", "notes") + " rest on it, out of " + zuCount(base.Notes, "note", "notes");
  s.Source = zuFromNotes(base.Notes);
  s.Candidate = std::move(card);
  return s;
}

ZUSuggestion Server::zuSuggestGap() {
  return zuSuggestGapOf(zuCapabilityList(), zuSession().gaps(zuGapAsks));
}

// Walks the newest sources and stops at the first stored link that yields a card, so the index is
// asked for no more summaries than needed. The ids of docs serve to reject links to sources that
// are no longer held.
ZUSuggestion Server::zuSuggestCompare(const ZUBase& base, const std::vector<indexer::DocRecord>& docs) {
  if (!Agent || !Agent->Store || !base.Newest || base.Newest->empty()) return {};
  std::set<std::string, std::less<>> ids;
  for (const indexer::DocRecord& d : docs) ids.insert(d.DocID);
  const appmanifest::Loaded list = zuCapabilityList();
  for (const ZUBaseDoc& doc : *base.Newest) {
    core::Result<std::optional<store::PayloadMap>> payload = Agent->Store->DocSummaryPayload(doc.DocID);
    // A search index that does not answer is asked no more: the suggestion
    // is left out, and the rest come from what VE MO holds itself.
    if (!payload && payload.error().Is(store::ErrNoAnswer)) return {};
    // Two different absences are skipped here: a failed read other than the one above, and a
    // source without a stored summary. Either way the next source is tried.
    if (!payload || !*payload) continue;
    auto related = (*payload)->find("related_docs");
    core::Result<std::vector<const core::json::Value*>> edges =
        library::edgeMaps(related == (*payload)->end() ? nullptr : &related->second);
    if (!edges) continue;
    for (const core::json::Value* edge : *edges) {
      const core::json::Value* idv = edge->Find("doc_id");
      const core::json::Value* titlev = edge->Find("title");
      std::string id = idv && idv->IsString() ? idv->String() : "";
      std::string title = titlev && titlev->IsString() ? titlev->String() : "";
      // A link is usable if it leads to another source that is still in the library and has a
      // title to show. A field that is missing or not text was read as empty above and is turned
      // away here too.
      if (id.empty() || id == doc.DocID || !ids.contains(id) || core::TrimSpace(title).empty()) continue;
      ZUCandidate card = zuCompareCandidate(list, doc.Title, title);
      if (card.Label.empty()) continue;
      ZUSuggestion s;
      s.Kind = "compare";
      s.Says = "When " + core::Quote(doc.Title) + " was brought in, VE MO linked it to " + core::Quote(title) +
               " as related material. Comparing the two may be worth an answer.";
      s.Why = core::Quote(doc.Title) + " carries a stored link to " + core::Quote(title) +
              ", made when it was imported";
      s.Source = "from the links the import stored on your sources";
      s.Candidate = std::move(card);
      return s;
    }
  }
  return {};
}

ZUSuggestion Server::zuSuggestUnusedInstruction(const ZUBase& base, const std::vector<indexer::DocRecord>& docs) {
  if (!Agent || !Agent->Learning || docs.empty()) return {};
  std::vector<std::string> titles;
  titles.reserve(docs.size());
  // Titles are lowered once, before the loop, since every instruction is compared with all of
  // them.
  for (const indexer::DocRecord& d : docs) titles.push_back(core::ToLower(zuTitleOf(d)));
  for (const learning::Lesson& lesson : Agent->Learning->List()) {
    std::string_view name = lesson.Scope;
    if (name.starts_with("book:")) name.remove_prefix(5);
    name = core::TrimSpace(name);
    // A name equal to the whole scope means that no "book:" prefix was taken off, so the
    // instruction is not tied to one source and is skipped. "book:Civil Code" goes on as "Civil
    // Code", and "book:" alone leaves an empty name and is skipped as well.
    if (name.empty() || name == lesson.Scope) continue;
    const std::string lower = core::ToLower(name);
    // Part of a title is enough: "civil code" is held by "civil code 2020.pdf", and letter case
    // does not matter.
    bool held = std::any_of(titles.begin(), titles.end(),
                            [&](const std::string& t) { return t.find(lower) != std::string::npos; });
    if (held) continue;
    ZUSuggestion s;
    s.Kind = "unused-instruction";
    s.Says = "One of your instructions is written for a source called " + core::Quote(name) +
             ", and no title in your library holds that name, so it cannot reach an answer as things stand.";
    s.Why = "the instruction begins " + core::Quote(zuFirstWords(lesson.Text, 60)) + " and no title of your " +
            zuCount(static_cast<int64_t>(docs.size()), "source", "sources") + " matches " + core::Quote(name);
    s.Source = zuFromLibrary(base.Sources);
    s.Candidate = zuOpenIn(zuCapabilityList(), "en", "screen/learning");
    return s;
  }
  return {};
}

// Reads the base, the library and the noticed patterns once, so the rules that take them as
// arguments judge the same state. All rules run before the loop starts, including those for kinds
// the person has put aside, since dismissals are applied in zuAssembleSuggestions. The order of
// the calls here does not decide the order shown.
ZUSuggestions Server::zuSuggestions() {
  const ZUBase base = zuReadBase();
  const std::vector<indexer::DocRecord> docs = zuLibraryDocs();
  const zuPattern pattern = zuPatterns();
  const appmanifest::Loaded list = zuCapabilityList();
  std::map<std::string, ZUSuggestion, std::less<>> found;
  for (ZUSuggestion s : {zuSuggestEmptySources(list, docs), zuSuggestUnfiled(list, base, docs, pattern),
                         zuSuggestCompare(base, docs),
                         zuSuggestStaleNote(list, base), zuSuggestLeanedOn(base),
                         zuSuggestUnusedInstruction(base, docs), zuSuggestTopicInstruction(list, base, docs),
                         zuSuggestReviewWaiting(list, base), zuSuggestGap(), zuSuggestDuplicates(list, base, docs),
                         zuSuggestUntagged(list, base, docs)}) {
    // The kind is copied into the key before the suggestion is moved, because a pair sets its
    // first member first. The rules use distinct kinds, so no finding displaces another.
    if (s.Found()) found.emplace(s.Kind, std::move(s));
  }
  return zuAssembleSuggestions(found, zuRecords()->Dismissals(), pattern);
}

void Server::registerZUSuggestionRoutes(const std::function<void(std::string_view, httpserver::Handler)>& add) {
  add("GET /api/zu/suggestions", [this](auto& w, auto&) { writeJSON(w, zuSuggestions()); });
  add("POST /api/zu/suggestions/dismiss", [this](auto& w, auto& r) {
    zuDismissRequest in;
    if (readJSON(r, in)) {
      httpserver::Error(w, "say which suggestion you are putting aside", 400);
      return;
    }
    // A request may name one kind, a list of kinds, or both, and the two are joined. A blank
    // single kind is ignored, but a blank entry in the list is refused as unknown.
    std::vector<std::string> wanted = in.Kinds;
    if (!core::TrimSpace(in.Kind).empty()) wanted.push_back(in.Kind);
    if (wanted.empty()) {
      httpserver::Error(w, "say which suggestion you are putting aside", 400);
      return;
    }
    // All names are checked before the first one is recorded, so one unknown kind refuses the
    // whole request and leaves the ledger as it was.
    for (const std::string& kind : wanted) {
      if (!zuSuggestKnown(core::TrimSpace(kind))) {
        httpserver::Error(w, "ZU has nothing it suggests called " + core::Quote(kind), 400);
        return;
      }
    }
    std::shared_ptr<zuLedger> ledger = zuRecords();
    // Kinds are recorded one by one, each with its own write, so if a later one fails the earlier
    // ones stay dismissed although the reply is 503.
    for (const std::string& kind : wanted) {
      if (core::Error err = ledger->Dismiss(core::TrimSpace(kind))) {
        httpserver::Error(w, err.message(), 503);
        return;
      }
    }
    // The suggestions are worked out again after the writes, so the reply already reflects the new
    // dismissal counts.
    writeJSON(w, zuSuggestions());
  });
}

}  // namespace vemo::server
