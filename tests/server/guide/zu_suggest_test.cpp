// Suggestions: the list's headline, order, back-off and citation; each rule
// over a small library as a table; the rules that read the stores (leaned
// on, compare, unused instruction, gap) over the stand-ins; the names and
// keys the rules group by; and the two routes with their bad bodies.
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/server/guide/zu_suggest.h"
#include "internal/store/index_watch.h"
#include "internal/store/store.h"
#include "tests/server/guide/base_fixture.h"
#include "tests/server/guide/learn_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using demo::QdrantStandIn;
using testsupport::ZoneScope;

// Builds a library record from just the fields the rules look at. SourceType is the same for each
// record and Hash follows from the id, so two records with different ids never share a hash. An
// empty `indexed` leaves IndexedAt at its default, which is how a test gets a source without a
// date. Any other value must be valid RFC 3339, because the parse result is dereferenced without a
// check.
indexer::DocRecord suggestDoc(std::string id, std::string title, std::string collection, int64_t chunks,
                       std::string indexed, std::vector<std::string> tags = {}, std::string origin = "") {
  indexer::DocRecord r;
  r.DocID = std::move(id);
  r.Title = std::move(title);
  r.Collection = std::move(collection);
  r.Chunks = chunks;
  r.Tags = std::move(tags);
  r.Origin = std::move(origin);
  r.SourceType = "book";
  // Reads r.DocID rather than `id`, which has already been moved from by this point.
  r.Hash = "h-" + r.DocID;
  if (!indexed.empty()) r.IndexedAt = *core::ParseRFC3339(indexed);
  return r;
}

// Stands in for what a rule returns when it has something to say, with wording derived from the
// kind so a test can tell items apart. Passing `source` overrides the default "from <kind>", which
// lets one kind carry a citation that does not follow from its own name.
ZUSuggestion found(std::string kind, std::string source = "") {
  ZUSuggestion s;
  s.Kind = kind;
  s.Says = "Says " + kind + ".";
  s.Source = source.empty() ? "from " + kind : source;
  s.Candidate.Label = "Open " + kind;
  return s;
}

// Flattens the result to its kinds in the order shown. An absent Items and an empty one both come
// back as an empty vector, so a test that cares about the difference has to check Items itself.
std::vector<std::string> kindsOf(const ZUSuggestions& s) {
  std::vector<std::string> out;
  if (s.Items) {
    for (const ZUSuggestion& i : *s.Items) out.push_back(i.Kind);
  }
  return out;
}

// Feeds hand-made findings straight to zuAssembleSuggestions, so no rule and no store takes part.
// Its three arguments are the findings by kind, the dismissal counts by kind, and the noticed
// habits that can change the order.
TEST(ZUSuggestList, HeadlineOrderBackOffAndCitation) {
  std::map<std::string, ZUSuggestion, std::less<>> none;
  ZUSuggestions empty = zuAssembleSuggestions(none, {}, {});
  // Compares the whole JSON text, which pins the field order as well as the wording. With nothing
  // found, `items` is null rather than an empty array, `quiet` carries the explanation, and there
  // is no field for further or backed-off suggestions.
  EXPECT_EQ(core::json::Marshal(empty).value(),
            R"({"noticed":0,"headline":"ZU noticed nothing this time.","items":null,"quiet":"Nothing stands out in )"
            R"(your library or your notes just now.","route":"noticed on this computer by re-reading your library )"
            R"(and your notes; no model was used and no document text was read","stage":"app and base knowledge",)"
            R"("citation":"read from your own base on this computer — nothing stood out"})");

  std::map<std::string, ZUSuggestion, std::less<>> seven;
  // Seven kinds are more than the list shows. "gap" is given the source text of "duplicate", a
  // kind that falls off the end of the list, so the citation check can tell an item's own Source
  // from text made out of its kind.
  for (const char* k : {"untagged", "duplicate", "gap", "topic", "stale-note", "unfiled", "empty-source"}) {
    seven[k] = found(k, std::string(k) == "gap" ? "from duplicate" : "");
  }
  seven["compare"] = ZUSuggestion{};  // a rule that found nothing
  ZUSuggestions s = zuAssembleSuggestions(seven, {}, {});
  // Eight entries go in and the blank one is not counted, so 7 are noticed. Five are shown and 7 -
  // 5 = 2 are left over; the headline's first number is the shown count, not the noticed count.
  EXPECT_EQ(s.Noticed, 7);
  EXPECT_EQ(s.More, 2);
  EXPECT_EQ(s.Headline, "ZU noticed 5 things, and 2 more.");
  // The map would iterate alphabetically, with "duplicate" first, so this sequence can only come
  // from the fixed order of kinds. "duplicate" and "untagged" rank last among the seven and are
  // the two cut off.
  EXPECT_EQ(kindsOf(s), (std::vector<std::string>{"empty-source", "unfiled", "stale-note", "topic", "gap"}));
  // The citation lists the sources of the shown items only, in their order: "from untagged" is
  // missing, and "from duplicate" is there because the shown "gap" item carries it.
  EXPECT_EQ(s.Citation,
            "read from your own base on this computer — from empty-source; from unfiled; from stale-note; from topic; "
            "from duplicate");

  std::map<std::string, ZUSuggestion, std::less<>> one = {{"gap", found("gap")}};
  EXPECT_EQ(zuAssembleSuggestions(one, {}, {}).Headline, "ZU noticed 1 thing.");

  // Twice dismissed is still offered; three times backs the kind off, named
  // only while it has something to say.
  ZUSuggestions twice = zuAssembleSuggestions(one, {{"gap", 2}}, {});
  EXPECT_EQ(kindsOf(twice), (std::vector<std::string>{"gap"}));
  ZUSuggestions thrice = zuAssembleSuggestions(one, {{"gap", 3}, {"untagged", 5}}, {});
  // A backed-off kind is not counted as noticed either. "untagged" was dismissed five times but
  // has no finding in `one`, so the BackedOff list below names "gap" alone.
  EXPECT_EQ(thrice.Noticed, 0);
  EXPECT_FALSE(thrice.Items.has_value());
  EXPECT_EQ(thrice.BackedOff,
            (std::vector<std::string>{"subjects you asked about that nothing in your library covers"}));

  // The filing habit puts unfiled first; the mode habit alone only changes
  // the route.
  zuPattern filing;
  // Setting `ok` is enough to change the order; the habit's other fields stay at their defaults.
  // The same goes for the mode habit below.
  filing.filing.ok = true;
  zuPattern mode;
  mode.mode.ok = true;
  std::map<std::string, ZUSuggestion, std::less<>> three = {
      {"untagged", found("untagged")}, {"unfiled", found("unfiled")}, {"empty-source", found("empty-source")}};
  // Only "unfiled" moves to the front. The other two keep their usual relative order, with
  // "empty-source" before "untagged".
  EXPECT_EQ(kindsOf(zuAssembleSuggestions(three, {}, filing)),
            (std::vector<std::string>{"unfiled", "empty-source", "untagged"}));
  ZUSuggestions byMode = zuAssembleSuggestions(three, {}, mode);
  EXPECT_EQ(kindsOf(byMode), (std::vector<std::string>{"empty-source", "unfiled", "untagged"}));
  EXPECT_NE(byMode.Route.find("ordered by what you let ZU notice"), std::string::npos);
}

// Calls each rule directly on small inputs and compares the full sentences. Counts steer the
// grammar (source/sources, has/have, was/were), so a rule is tried with one item as well as
// several wherever its wording changes.
TEST(ZUSuggestRules, OverTheLibraryAndNotes) {
  ZoneScope zone("UTC");
  const appmanifest::Loaded list = baseList();
  std::vector<indexer::DocRecord> fourEmpty = {
      suggestDoc("a", "Alpha", "", 0, "2026-03-09T10:00:00Z"), suggestDoc("b", "Beta", "", 0, "2026-03-08T10:00:00Z"),
      suggestDoc("c", "Gamma", "", -1, "2026-03-07T10:00:00Z"), suggestDoc("d", "Delta", "", 0, "2026-03-06T10:00:00Z"),
      suggestDoc("e", "Full", "", 5, "2026-03-05T10:00:00Z")};
  // Alpha, Beta, Gamma and Delta count as empty; Gamma has -1 chunks, so the test is "not above
  // zero" rather than "equal to zero". That makes 4 out of 5, and only the first three are named,
  // which the closing sentence admits.
  ZUSuggestion empty = zuSuggestEmptySources(list, fourEmpty);
  EXPECT_EQ(empty.Says,
            "4 sources in your library have no indexed passage: Alpha; Beta; Gamma. A file like that carried no "
            "readable text, so nothing in it can be found or cited. The first 3 are named here.");
  EXPECT_EQ(empty.Why, "4 sources and no passages were indexed, out of 5 sources in all");
  EXPECT_EQ(empty.Source, "from your library, 5 sources");
  EXPECT_EQ(empty.Candidate.Label, "Open your library at these sources");
  ZUSuggestion oneEmpty = zuSuggestEmptySources(list, {fourEmpty[0], fourEmpty[4]});
  EXPECT_EQ(oneEmpty.Why, "1 source and no passage was indexed, out of 2 sources in all");
  EXPECT_TRUE(oneEmpty.Says.starts_with("1 source in your library has no indexed passage: Alpha."));
  EXPECT_FALSE(zuSuggestEmptySources(list, {fourEmpty[4]}).Found());

  ZUBase notes = readBase(5, 20);
  notes.Notes = 6;
  // Both notes are counted but only the first is named. "Rent" has no recorded reason, so its
  // sentence ends after the title, while the "Tax" case further down adds the reason after a dash.
  notes.Stale = std::vector<ZUBaseStale>{{"Rent", ""}, {"Tax", "a source changed"}};
  EXPECT_EQ(zuSuggestStaleNote(list, notes).Says,
            "2 notes need a source review: \"Rent\". A note that needs one does not influence an answer until you look "
            "at it.");
  notes.Stale = std::vector<ZUBaseStale>{{"Tax", "a source changed"}};
  ZUSuggestion stale = zuSuggestStaleNote(list, notes);
  EXPECT_EQ(stale.Says,
            "1 note needs a source review: \"Tax\" — a source changed. A note that needs one does not influence an "
            "answer until you look at it.");
  EXPECT_EQ(stale.Why, "1 note recorded as needing a source review");
  EXPECT_EQ(stale.Source, "from your Working Knowledge notes, 6 notes");
  EXPECT_EQ(stale.Candidate.Screen, "learning");

  // Waiting notes and approvals are counted apart: the 2 waiting notes are set against the 6 notes
  // in all, and the single approval gets a sentence of its own without being added to either
  // number.
  notes.Waiting = 2;
  notes.Approvals = 1;
  ZUSuggestion review = zuSuggestReviewWaiting(list, notes);
  EXPECT_EQ(review.Says,
            "2 notes are waiting for your review in the Review inbox. A candidate helps no answer until you approve "
            "it, and it costs one look to decide. 1 answer rule or instruction is also waiting under Other "
            "approvals.");
  EXPECT_EQ(review.Why, "2 candidates waiting, out of 6 notes");
  EXPECT_EQ(review.Source, "from the Review inbox, 2 notes");

  // Topic: 3, 3 and 1 sources; the smaller name in byte order wins.
  std::vector<indexer::DocRecord> topics = {
      suggestDoc("1", "a", "Zoo", 1, ""), suggestDoc("2", "b", "Zoo", 1, ""), suggestDoc("3", "c", " Zoo ", 1, ""),
      suggestDoc("4", "d", "Law", 1, ""), suggestDoc("5", "e", "Law", 1, ""), suggestDoc("6", "f", "Law", 1, ""),
      suggestDoc("7", "g", "Art", 1, ""), suggestDoc("8", "h", "", 1, "")};
  // The collection name is trimmed before counting, so " Zoo " brings Zoo to 3 sources, level with
  // Law. Art has 1 and the source with no collection counts for nothing. "Law" sorts before "Zoo",
  // so it wins although the Zoo records come first in the list.
  ZUBase lib = readBase(8, 8);
  lib.Collections = std::vector<std::string>{"Art", "Law", "Zoo"};
  ZUSuggestion topic = zuSuggestTopicInstruction(list, lib, topics);
  EXPECT_EQ(topic.Says,
            "3 sources are on \"Law\" and no instructions kept yet. An instruction saying how you want answers about "
            "that material written may help.");
  EXPECT_EQ(topic.Why, "3 sources on \"Law\", and no approved instruction in your base");
  EXPECT_EQ(topic.Candidate.Screen, "chat");
  // A single approved instruction silences the rule, whatever collection the sources are on.
  lib.Instructions = 1;
  EXPECT_FALSE(zuSuggestTopicInstruction(list, lib, topics).Found());
  lib.Instructions = 0;
  // Here Zoo has two sources and Law has one. Three on one collection was enough above; two is
  // not.
  EXPECT_FALSE(zuSuggestTopicInstruction(list, lib, {topics[0], topics[1], topics[3]}).Found());
}

TEST(ZUSuggestRules, UntaggedWithAndWithoutADate) {
  // The rule prints a calendar day, and the day depends on the local zone: 10:00 UTC is already
  // the next day at UTC+14. Fixing the zone keeps "8 March 2026" the same on each machine that
  // runs the test.
  ZoneScope zone("UTC");
  const appmanifest::Loaded list = baseList();
  ZUBase lib = readBase(3, 3);
  // "Newer" stands last in the list, behind "Older", so naming it shows that the newest source is
  // found by its date and not by its position. "Tagged" is more recent than both but must not be
  // considered.
  std::vector<indexer::DocRecord> docs = {suggestDoc("1", "Tagged", "", 1, "2026-03-09T10:00:00Z", {"x"}),
                                          suggestDoc("2", "Older", "", 1, "2026-03-07T10:00:00Z"),
                                          suggestDoc("3", "Newer", "", 1, "2026-03-08T10:00:00Z")};
  ZUSuggestion s = zuSuggestUntagged(list, lib, docs);
  EXPECT_EQ(s.Says,
            "2 sources in your library carry no tag, out of 3 sources. The newest of them is \"Newer\", added 8 March "
            "2026. A tag is one word you can filter by later; \"Add tag\" on the Knowledge base screen puts one on "
            "every selected source.");
  EXPECT_EQ(s.Why, "2 sources with no tag, out of 3 sources");
  EXPECT_EQ(s.Candidate.Screen, "kb");  // the hand-made list has no bulk-tag control
  // A source without an indexing time: the date clause is left out.
  ZUSuggestion undated = zuSuggestUntagged(list, lib, {suggestDoc("4", "Undated", "", 1, "")});
  EXPECT_EQ(undated.Says,
            "1 source in your library carries no tag, out of 1 source. The newest of them is \"Undated\". A tag is "
            "one word you can filter by later; \"Add tag\" on the Knowledge base screen puts one on every selected "
            "source.");
  EXPECT_FALSE(zuSuggestUntagged(list, lib, {docs[0]}).Found());
}

TEST(ZUSuggestRules, DuplicatesAndTitleKeys) {
  ZoneScope zone("UTC");
  // Titles that give the same key are treated as duplicates. The key is trimmed, lower-cased and
  // has inner runs of blanks and tabs reduced to one space. Only one trailing file extension goes
  // ("a.b.docx" gives "a.b"), an ending such as ".final" is kept as part of the name, and a
  // leading dot does not start an extension.
  struct Key {
    const char* title;
    const char* key;
  } keys[] = {{"Notes.md", "notes"},      {"notes", "notes"},          {"  NOTES  ", "notes"},
              {"report.final", "report.final"}, {".hidden", ".hidden"}, {"Field  Notes\t(final).pdf", "field notes (final)"},
              {"a.b.docx", "a.b"},        {"   ", ""}};
  for (const Key& k : keys) EXPECT_EQ(zuTitleKey(k.title), k.key) << k.title;

  const appmanifest::Loaded list = baseList();
  ZUBase lib = readBase(6, 6);
  // "Notes.md", " notes " and "NOTES" all give the key "notes". "report" and "report.final" give
  // different keys, so they do not form a second set and the first sentence mentions just one.
  std::vector<indexer::DocRecord> docs = {
      suggestDoc("1", "Notes.md", "", 1, "2026-03-09T10:00:00Z"), suggestDoc("2", "report", "", 1, "2026-03-08T10:00:00Z"),
      suggestDoc("3", " notes ", "", 1, "2026-03-07T10:00:00Z"),  suggestDoc("4", "report.final", "", 1, "2026-03-06T10:00:00Z"),
      suggestDoc("5", "NOTES", "", 1, "2026-03-05T10:00:00Z"),    suggestDoc("6", "Unique", "", 1, "2026-03-04T10:00:00Z")};
  ZUSuggestion one = zuSuggestDuplicates(list, lib, docs);
  EXPECT_EQ(one.Says,
            "3 sources share the title \"Notes.md\". They may be one document imported twice, or two documents with "
            "one name; the Knowledge base screen shows each one's origin and date so you can tell.");
  // The two dates are the newest and the oldest of the set, 9 and 5 March; the copy from 7 March
  // in between is not mentioned.
  EXPECT_EQ(one.Why, "3 sources with the same title, added 9 March 2026 and 5 March 2026");
  EXPECT_EQ(one.Candidate.Label, "Open your library at these sources");
  // "Unique.txt" and "Unique" now share a key, so there are two sets. The set of three stays the
  // one described and the set of two is only counted.
  docs.push_back(suggestDoc("7", "Unique.txt", "", 1, "2026-03-03T10:00:00Z"));
  EXPECT_TRUE(zuSuggestDuplicates(list, lib, docs).Says.starts_with(
      "3 sources share the title \"Notes.md\", and 1 other set of titles is shared. "));
  EXPECT_FALSE(zuSuggestDuplicates(list, lib, {docs[0]}).Found());
}

TEST(ZUSuggestRules, NamesAndWords) {
  struct Folder {
    const char* origin;
    const char* name;
  } folders[] = {
      {"https://www.example.com/guides/a.html", "example.com"},
      {"http://www.example.com:8080/a?q=1", "example.com:8080"},
      {"https://docs.example.com?x", "docs.example.com"},
      {"https://www.", ""},
      {"HTTPS://www.example.com/a", "www.example.com"},
      {"/home/me/Research/paper.pdf", "Research"},
      {"  /home/me/Research/  ", "me"},
      {"upload://upload-stable/notes.md", "upload-stable"},
      {"C:\\Users\\me\\Research\\paper.pdf", ""},
      {"paper.pdf", ""},
      {"", ""},
  };
  for (const Folder& f : folders) EXPECT_EQ(zuFolderName(f.origin), f.name) << f.origin;

  EXPECT_EQ(zuFirstWords("  short  ", 60), "short");
  // The text is 63 characters long. Cutting at 60 leaves 59 letters and a space, and the space is
  // dropped before the ellipsis is added.
  EXPECT_EQ(zuFirstWords(std::string(59, 'a') + " bcd", 60), std::string(59, 'a') + "…");
  std::string sixty;
  // Each of these letters takes two bytes in UTF-8, so 60 of them are 120 bytes. The text still
  // passes uncut, which shows that the limit counts characters; one more letter brings the
  // ellipsis. Counting bytes could split a letter in half.
  for (int i = 0; i < 60; ++i) sixty += "я";
  EXPECT_EQ(zuFirstWords(sixty, 60), sixty);
  EXPECT_EQ(zuFirstWords(sixty + "ю", 60), sixty + "…");

  const appmanifest::Loaded list = baseList();
  // The titles are trimmed, and a quotation mark inside a title is escaped so that it cannot end
  // the quoted title early in the question. A blank second title leaves nothing to compare, and
  // the candidate comes back without a label.
  ZUCandidate c = zuCompareCandidate(list, " Lease A ", "Lease \"B\"");
  EXPECT_EQ(c.Kind, "ask");
  EXPECT_EQ(c.Label, "Compare these two in Work");
  EXPECT_EQ(c.Question, "What do \"Lease A\" and \"Lease \\\"B\\\"\" each say, and where do they differ?");
  EXPECT_EQ(c.Topic, "Lease A");
  EXPECT_EQ(c.Confirm,
            "ZU does not ask questions for you. Choose this and VE MO opens Work with the comparison written in the "
            "box, ready for you to send or change.");
  EXPECT_TRUE(zuCompareCandidate(list, "A", "  ").Label.empty());

  EXPECT_EQ(zuSuggestOrder().size(), 11u);
  EXPECT_TRUE(zuSuggestKnown("unused-instruction"));
  // The lookup is exact and does not trim. A caller that accepts blanks around a kind, as the
  // dismiss route does, has to drop them first.
  EXPECT_FALSE(zuSuggestKnown(" gap"));
  EXPECT_EQ(zuSuggestKindWords("compare"), "comparing two sources the import linked");
}

TEST(ZUSuggestRules, GapOfTheSession) {
  // On 7 March Berlin is one hour ahead of UTC, so 08:05Z is shown as 09:05 and 13:40Z as 14:40. A
  // zone other than UTC is used so that printing the stored time unconverted would fail the check.
  ZoneScope zone("Europe/Berlin");
  const appmanifest::Loaded list = baseList();
  EXPECT_FALSE(zuSuggestGapOf(list, {}).Found());
  std::vector<zuGap> gaps = {{"rent caps", 3, *core::ParseRFC3339("2026-03-07T08:05:00Z"),
                              *core::ParseRFC3339("2026-03-07T13:40:00Z")}};
  ZUSuggestion s = zuSuggestGapOf(list, gaps);
  EXPECT_EQ(s.Says,
            "You asked me which documents cover \"rent caps\" 3 times in this session, and each time nothing in your "
            "library covered it. Import something on it, and the next answer about it can cite a source.");
  EXPECT_EQ(s.Why, "asked 3 times since 09:05, last at 14:40; the library search found no passage each time");
  EXPECT_EQ(s.Source, "from this build of VE MO, on this computer");
  EXPECT_EQ(s.Candidate.Screen, "add");
}

// The rules that read the stores, over the stand-ins and real stores.
TEST(ZUSuggestServer, StoreRulesAndTheGapAfterFailedSearches) {
  ZoneScope zone("UTC");
  LearnHarness l;
  // Puts the small hand-made list in place of the capabilities the server would otherwise use. The
  // rule checks below run with it, and it is taken away again before the route is called.
  l.srv().zuCapabilities = [] { return baseList(); };
  ASSERT_OK(l.h.manifest->RecordMany({suggestDoc("d1", "Lease", "", 3, "2026-03-09T10:00:00Z"),
                                      suggestDoc("d2", "Tenancy Guide", "", 3, "2026-03-08T10:00:00Z"),
                                      suggestDoc("d3", "Field Notes (final).pdf", "", 3, "2026-03-07T10:00:00Z")}));
  // The newest document's summary links to a removed document first, then
  // to d2.
  store::Client st(l.h.qdrant->URL(), "vemo");
  // The links are meant to be passed over one by one: "gone" is not in the library, and "d1" is
  // the document the summary belongs to. Both remaining links lead to d2, whose title in the
  // manifest is "Tenancy Guide", so the expected sentence is the same whichever of the two is
  // used.
  Value edges = Value::NewArray({Value::NewMap({{"doc_id", Value("gone")}, {"title", Value("Removed")}}),
                                 Value::NewMap({{"doc_id", Value("d1")}, {"title", Value("Self")}}),
                                 Value::NewMap({{"doc_id", Value("d2")}, {"title", Value("  ")}}),
                                 Value::NewMap({{"doc_id", Value("d2")}, {"title", Value("Tenancy Guide")}})});
  // The compare rule works from this payload: the level marks the point as a document's summary,
  // doc_id ties it to d1, the newest record, and related_docs holds the links. The vector is only
  // filler.
  std::vector<store::Point> summary = {{"00000000-0000-0000-0000-00000000000d", std::vector<float>(kLearnDim, 0.2f),
                                        store::PayloadMap{{"level", Value("doc_summary")},
                                                          {"doc_id", Value("d1")},
                                                          {"related_docs", edges}}}};
  ASSERT_OK(st.Upsert(summary));
  ZUBase base = l.srv().zuReadBase();
  std::vector<indexer::DocRecord> docs = l.srv().zuLibraryDocs();
  ZUSuggestion compare = l.srv().zuSuggestCompare(base, docs);
  EXPECT_EQ(compare.Says,
            "When \"Lease\" was brought in, VE MO linked it to \"Tenancy Guide\" as related material. Comparing the "
            "two may be worth an answer.");
  EXPECT_EQ(compare.Source, "from the links the import stored on your sources");
  EXPECT_EQ(compare.Candidate.Label, "Compare these two in Work");

  // Leaned on: three notes on a source the manifest holds.
  ZUBase cited = base;
  // Changes are made on a copy, because `base` is used again for the instruction rule further down
  // and has to keep what the server read.
  cited.NotesRead = true;
  cited.Notes = 4;
  cited.MostCited = std::vector<ZUBaseCite>{{"d2", "Tenancy Guide", 3}};
  ZUSuggestion leaned = l.srv().zuSuggestLeanedOn(cited);
  EXPECT_EQ(leaned.Says,
            "\"Tenancy Guide\" is the source most of your Working Knowledge notes rest on — 3 notes of them, more "
            "than any other source. It may be worth a note of its own.");
  EXPECT_EQ(leaned.Why, "3 notes rest on it, out of 4 notes");
  EXPECT_EQ(leaned.Candidate.Kind, "draft");
  // Three notes were enough above and two are not. The case after it has five notes, well over
  // that number, but rests on a document the manifest does not hold, so there is nothing to offer
  // either.
  cited.MostCited = std::vector<ZUBaseCite>{{"d2", "Tenancy Guide", 2}};
  EXPECT_FALSE(l.srv().zuSuggestLeanedOn(cited).Found());
  cited.MostCited = std::vector<ZUBaseCite>{{"gone", "Removed", 5}};
  EXPECT_FALSE(l.srv().zuSuggestLeanedOn(cited).Found());

  // Unused instruction: only scopes that name a source are looked at.
  l.h.dir.Write("learning.json", R"({"schema_version":2,"lessons":[
    {"id":"l1","text":"Be brief.","scope":"global","created":"2026-01-01T00:00:00Z"},
    {"id":"l2","text":"Quote the clause.","scope":"book: Field Notes","created":"2026-01-01T00:00:00Z"},
    {"id":"l3","text":")" + std::string(70, 'w') + R"(","scope":"book:Garden Plans","created":"2026-01-01T00:00:00Z"}],"patterns":[],"proposals":{}})");
  // The file was written after the harness had been set up, so the agent is given a freshly loaded
  // Learning from that folder. The check below it stops the test on a load error, which might
  // otherwise look like a rule that found nothing.
  l.agent->Learning = learning::LoadLearning(l.h.dir.path(), nullptr, nullptr);
  ASSERT_OK(l.agent->Learning->PersistenceError());
  ZUSuggestion unused = l.srv().zuSuggestUnusedInstruction(base, docs);
  EXPECT_EQ(unused.Says,
            "One of your instructions is written for a source called \"Garden Plans\", and no title in your library "
            "holds that name, so it cannot reach an answer as things stand.");
  // The instruction is quoted through the same 60-character limit as other long texts: 60 of the
  // 70 letters, then the ellipsis.
  EXPECT_EQ(unused.Why, "the instruction begins \"" + std::string(60, 'w') +
                            "…\" and no title of your 3 sources matches \"Garden Plans\"");
  EXPECT_EQ(unused.Candidate.Screen, "learning");

  // Three coverage questions whose search fails make the gap suggestion,
  // answered by the route with the embedded list.
  l.srv().zuCapabilities = nullptr;
  // Only searches fail. The compare rule reads its summary by another kind of request, so
  // "compare" can still appear in the route's answer below.
  l.h.qdrant->FailWith(QdrantStandIn::kSearch, 0, 500, "index offline");
  // The three questions differ only in the case of the subject, and the answer later says "3 times
  // in this session", so the subject is grouped without regard to case. The chat itself still
  // answers 200 while the search is down.
  for (const char* q : {"which documents cover rent caps", "which documents cover Rent Caps",
                        "which documents cover RENT CAPS"}) {
    auto r = l.h.send("POST", "/api/zu/chat", std::string(R"({"message":")") + q + "\"}");
    ASSERT_OK(r);
    ASSERT_EQ(r->Status, 200);
  }
  auto r = l.h.get("/api/zu/suggestions");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  Value list;
  ASSERT_OK(core::json::Unmarshal(r->Body, list));
  std::vector<std::string> kinds;
  for (const Value& item : list.Find("items")->Items()) kinds.push_back(item.Find("kind")->String());
  // All three documents have passages, so "empty-source" is absent; none has a collection or a
  // tag, which gives "unfiled" and "untagged". The other three come from the stored links, the
  // lessons file and the questions asked above. The order is the fixed order of kinds again.
  EXPECT_EQ(kinds, (std::vector<std::string>{"unfiled", "compare", "unused-instruction", "gap", "untagged"})) << r->Body;
  EXPECT_NE(r->Body.find("3 times in this session"), std::string::npos);
  EXPECT_EQ(list.Find("stage")->String(), "app and base knowledge");
}

TEST(ZUSuggestRoutes, DismissBodiesAndBackOff) {
  LearnHarness l;
  l.srv().zuCapabilities = [] { return baseList(); };
  ASSERT_OK(l.h.manifest->Record(suggestDoc("d1", "Empty", "", 0, "2026-03-09T10:00:00Z")));
  // Each body must be refused with exactly this status and text. In the mixed case one unknown
  // kind sinks the whole request although "gap" is valid, and the reply quotes the name with its
  // blanks. In the last case the value alone is as long as the limit, so the JSON around it takes
  // the body over.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  } cases[] = {
      {"not JSON", "kind=gap", 400, "say which suggestion you are putting aside\n"},
      {"a number", R"({"kind":3})", 400, "say which suggestion you are putting aside\n"},
      {"nothing named", R"({"kind":"  ","kinds":[]})", 400, "say which suggestion you are putting aside\n"},
      {"a made-up kind beside gap", R"({"kinds":["gap"," nonsense "]})", 400,
       "ZU has nothing it suggests called \" nonsense \"\n"},
      {"over 1 MiB", R"({"kind":")" + std::string(maxJSONRequestBytes, 'g') + "\"}", 413, "request is too large\n"},
  };
  for (const Case& c : cases) {
    auto r = l.h.send("POST", "/api/zu/suggestions/dismiss", c.body);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name;
    EXPECT_EQ(r->Body, c.reply) << c.name;
  }
  // No refused body may leave a trace. The "gap" named beside the unknown kind was not counted, so
  // the names have to be checked before the first one is recorded.
  EXPECT_TRUE(l.ledger().Dismissals().empty());

  // Blanks around a kind are dropped; a kind named twice counts twice.
  auto r = l.h.send("POST", "/api/zu/suggestions/dismiss", R"({"kind":" empty-source ","kinds":["gap","gap"]})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  // `kind` and `kinds` are added together in one request: one count for "empty-source" and two for
  // "gap".
  EXPECT_EQ(l.ledger().Dismissals(), (std::map<std::string, int64_t>{{"empty-source", 1}, {"gap", 2}}));
  Value list;
  ASSERT_OK(core::json::Unmarshal(r->Body, list));
  // One dismissal does not hide a suggestion; the reply, which is the refreshed list, still puts
  // it first.
  EXPECT_EQ(list.Find("items")->Items()[0].Find("kind")->String(), "empty-source");

  // With the dismissal above these two make three, the count at which a kind is backed off. `r`
  // keeps the last reply, and that is the one examined next.
  for (int i = 0; i < 2; ++i) {
    r = l.h.send("POST", "/api/zu/suggestions/dismiss", R"({"kind":"empty-source"})");
    ASSERT_OK(r);
  }
  ASSERT_OK(core::json::Unmarshal(r->Body, list));
  EXPECT_EQ(list.Find("backed_off")->Items()[0].String(), "sources that carried no readable text");
  // d1 also has no collection and no tag, so other kinds still have something to say and the list
  // is there to be walked.
  for (const Value& item : list.Find("items")->Items()) EXPECT_NE(item.Find("kind")->String(), "empty-source");

  // A ledger that cannot be written: 503 with its text.
  *l.failRename = true;
  r = l.h.send("POST", "/api/zu/suggestions/dismiss", R"({"kind":"gap"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_TRUE(r->Body.starts_with("write ZU's record: ")) << r->Body;
}

// The Work screen asks for its suggestions while the search index takes
// every request and answers none. The compare rule's read of the newest
// document's summary waits out its bound; the index is then asked nothing
// more, so the route answers within about one bound rather than one per
// newest document, with the suggestions VE MO finds in what it holds itself.
// Through a client of its own, and through a watched one whose quiet pause
// after a request that got no answer is shorter than a bound (each later
// read would go as a probe).
TEST(ZUSuggestRoutes, AnIndexThatHoldsEveryRequestIsAskedOnce) {
  using namespace std::chrono_literals;
  constexpr auto bound = 1500ms;
  const struct {
    const char* name;
    bool watched;
  } cases[] = {{"a client of its own", false}, {"a watched client with a short quiet pause", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LearnHarness l;
    l.srv().zuCapabilities = [] { return baseList(); };
    std::vector<indexer::DocRecord> docs;
    // Six documents, each a day newer than the one before, give the compare rule several newest
    // documents to try. The day is written as "0" plus one digit, so the loop must stay below 10.
    for (int i = 1; i <= 6; ++i) {
      docs.push_back(suggestDoc(fmt::format("d{}", i), fmt::format("Source {}", i), "", 3,
                                fmt::format("2026-03-0{}T10:00:00Z", i)));
    }
    ASSERT_OK(l.h.manifest->RecordMany(docs));
    store::ClientOptions o;
    // Both bounds get the same value, so a wait on either kind of request takes equally long and
    // the elapsed time can be judged in multiples of one bound.
    o.Bounds.ScrollPage = bound;
    o.Bounds.Count = bound;
    o.HeldAfter = 50ms;
    // The client and the server must share the same watch, so it is handed to the server here,
    // before the options are moved into the client below.
    if (c.watched) {
      o.Watch = store::IndexWatch::New(0ms);
      l.srv().IndexWatch = o.Watch;
    }
    l.agent->Store = std::make_shared<store::Client>(l.h.qdrant->URL(), "vemo", std::move(o));
    l.h.qdrant->HoldWhen([](const demo::RecordedRequest&) { return true; });
    // The record is cleared after the hold is in place and just before the route is called, so the
    // requests counted below are the route's own.
    l.h.qdrant->ClearRecord();

    const auto start = std::chrono::steady_clock::now();
    auto r = l.h.get("/api/zu/suggestions");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_OK(r);
    ASSERT_EQ(r->Status, 200) << r->Body;
    // One bound and a generous margin, still short of the newest documents'
    // bounds added up.
    EXPECT_LT(took, static_cast<int>(zuNewestShown - 1) * bound) << "each newest document's read waited its own bound";
    std::vector<std::string> asked;
    for (const demo::RecordedRequest& q : l.h.qdrant->Requests()) asked.push_back(q.Method + " " + q.Path);
    // One scroll and nothing else: after the first unanswered read, neither a further document's
    // summary nor a count is requested. The elapsed time alone would not show this, since a quick
    // extra request would fit within the margin.
    EXPECT_EQ(asked, (std::vector<std::string>{"POST /collections/vemo/points/scroll"}));
    Value list;
    ASSERT_OK(core::json::Unmarshal(r->Body, list));
    std::vector<std::string> kinds;
    for (const Value& item : list.Find("items")->Items()) kinds.push_back(item.Find("kind")->String());
    // These two need only the manifest, so they survive an index that does not answer. "compare"
    // is missing because the one read it made brought nothing back.
    EXPECT_EQ(kinds, (std::vector<std::string>{"unfiled", "untagged"})) << r->Body;
  }
}

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::server::testing {
namespace {

// Extends the guide entries with the control that sets a document's collection. The unfiled rule
// needs it to offer filing; the last checks of the test show the same input giving no suggestion
// with baseList().
appmanifest::Loaded fileList() {
  std::vector<Entry> e = guideEntries();
  e.push_back({.ID = "control/doccollection",
               .Kind = "control",
               .Name = "Collection",
               .Screen = "kb",
               .ScreenLabel = "Knowledge base",
               .Section = "Filing",
               .Selector = "#doc-collection"});
  return guideList(std::move(e));
}

// Derives the unfiled sources from the same records the test passes to the rule, so the two inputs
// cannot disagree. A collection made only of blanks counts as none.
ZUBase unfiledBase(std::vector<std::string> collections, const std::vector<indexer::DocRecord>& docs) {
  ZUBase b = readBase(static_cast<int64_t>(docs.size()), 10);
  b.Collections = std::move(collections);
  for (const indexer::DocRecord& d : docs) {
    if (core::TrimSpace(d.Collection).empty()) b.UnfiledSources.push_back({d.DocID, d.Title, ""});
  }
  return b;
}

TEST(ZUSuggestRules, UnfiledByFolderHabitOrList) {
  const appmanifest::Loaded list = fileList();
  // Browser uploads from a folder Research, a local import under
  // /home/me/Research, and a collection spelt "research " by the list.
  std::vector<indexer::DocRecord> docs = {
      suggestDoc("u1", "One", "", 1, "", {}, "upload://upload-abc/Research/one.md"),
      suggestDoc("u2", "Two", "", 1, "", {}, "/home/me/Research/two.pdf"),
      suggestDoc("w1", "Win", "", 1, "", {}, "C:\\Users\\me\\Research\\win.pdf"),
      suggestDoc("f1", "Filed", "Work", 1, "", {}, "/home/me/Research/filed.md"),
  };
  // Folder and collection are matched without regard to case or outer blanks, yet the texts keep
  // "research " as the list spells it. u1 and u2 both lie in a folder Research. The back-slash
  // path of w1 yields no folder, and f1 is already filed, so 2 sources remain.
  ZUBase base = unfiledBase({"research ", "Work"}, docs);
  ZUSuggestion s = zuSuggestUnfiled(list, base, docs, {});
  EXPECT_EQ(s.Says, "2 sources are from the folder \"Research\" on no collection, and \"research \" is one of your "
                    "collections.");
  EXPECT_EQ(s.Why, "the folder \"Research\" matches your collection \"research \", and 2 sources are in it on no "
                   "collection");
  EXPECT_EQ(s.Candidate.Kind, "file");
  EXPECT_EQ(s.Candidate.DocIDs, (std::vector<std::string>{"u1", "u2"}));
  EXPECT_EQ(s.Pattern, "");

  // Two folders of two sources each: the collection that sorts first wins.
  std::vector<indexer::DocRecord> two = {
      suggestDoc("a1", "A1", "", 1, "", {}, "/x/Zeta/a1.md"), suggestDoc("a2", "A2", "", 1, "", {}, "/x/Zeta/a2.md"),
      suggestDoc("b1", "B1", "", 1, "", {}, "https://www.alpha:8080/b1"), suggestDoc("b2", "B2", "", 1, "", {}, "/y/alpha:8080/b2")};
  ZUSuggestion tie = zuSuggestUnfiled(list, unfiledBase({"zeta", "alpha:8080"}, two), two, {});
  EXPECT_EQ(tie.Candidate.Collection, "alpha:8080");
  EXPECT_EQ(tie.Candidate.DocIDs, (std::vector<std::string>{"b1", "b2"}));

  // Only back-slash paths: no folder; the habit's collection as noticed.
  std::vector<indexer::DocRecord> win = {docs[2]};
  zuPattern habit;
  // A noticed habit supplies both the target collection and the sentence that explains it. That
  // sentence appears as the suggestion's Pattern and again at the start of the card's Why.
  habit.filing = {true, "Reading", 3, "HABIT."};
  ZUBase winBase = unfiledBase({"reading"}, win);
  ZUSuggestion byHabit = zuSuggestUnfiled(list, winBase, win, habit);
  EXPECT_EQ(byHabit.Says, "1 source is on no collection.");
  EXPECT_EQ(byHabit.Why, "1 source unfiled, out of 1 source in your library");
  EXPECT_EQ(byHabit.Pattern, "HABIT.");
  // The card keeps the habit's spelling "Reading", although the base lists the collection as
  // "reading".
  EXPECT_EQ(byHabit.Candidate.Collection, "Reading");
  EXPECT_TRUE(byHabit.Candidate.Why.starts_with("HABIT. ")) << byHabit.Candidate.Why;
  // The same base and records without the habit: neither a folder nor a habit points to a
  // collection, so the rule only lists what exists and the card opens a screen instead of filing
  // anything.
  ZUSuggestion byList = zuSuggestUnfiled(list, winBase, win, {});
  EXPECT_EQ(byList.Says, "1 source is on no collection. Your collections are: reading. I will not put them on one "
                         "you did not name.");
  EXPECT_EQ(byList.Candidate.Kind, "open");

  ZUSuggestion none = zuSuggestUnfiled(list, unfiledBase({}, win), win, {});
  EXPECT_EQ(none.Says, "1 source is on no collection, and you have no collections yet. A collection is made on the "
                       "Knowledge base screen, and once one exists I can offer to file them.");
  EXPECT_EQ(none.Why, "1 source unfiled and no collection to file onto");
  // Without the filing control there is no file card and no suggestion.
  EXPECT_FALSE(zuSuggestUnfiled(baseList(), base, docs, {}).Found());
  // An upload without a folder is named after its staging folder.
  std::vector<indexer::DocRecord> single = {suggestDoc("s1", "S", "", 1, "", {}, "upload://upload-stable/s.md")};
  // The folder name read from this origin is "upload-stable". It matches no collection called
  // "Research", so nothing is filed; the next line adds a collection of that very name and the
  // card turns into a filing one.
  EXPECT_EQ(zuSuggestUnfiled(list, unfiledBase({"Research"}, single), single, {}).Candidate.Kind, "open");
  EXPECT_EQ(zuSuggestUnfiled(list, unfiledBase({"upload-stable"}, single), single, {}).Candidate.Kind, "file");
}

}  // namespace
}  // namespace vemo::server::testing
