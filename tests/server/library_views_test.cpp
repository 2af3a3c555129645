// The library views: paging, filters, search and sort over tables of
// records, the option lists, the filing summary, the cleaned titles and the
// first question; then the read routes over a served library (owner-facing
// kinds and display origins, huge page numbers, the status route's
// suggested question).
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/systems.h"
#include "internal/server/library/library.h"
#include "internal/server/library/library_json.h"
#include "tests/server/harness.h"

namespace vemo::server::testing {
namespace {

using library::LibraryPage;

// A fixed day and hour, so a higher minute means a newer record and results do not depend on the
// clock.
core::Time at(int minute) { return core::Date(2026, 3, 1, 10, minute, 0, 0, core::Location::UTC()); }

// Records made with the defaults share one time and one chunk count, so a test that needs a
// certain order must set them apart or rely on tie-breaking.
indexer::DocRecord doc(std::string id, std::string title, int64_t chunks = 1, core::Time when = at(0)) {
  indexer::DocRecord r;
  r.DocID = std::move(id);
  r.Title = std::move(title);
  r.SourceType = "book";
  r.Origin = "/lib/" + r.DocID + ".md";
  r.Chunks = chunks;
  r.IndexedAt = when;
  return r;
}

// Keeps the order, so comparing the result checks the sorting as well as the selection.
std::vector<std::string> ids(const std::vector<indexer::DocRecord>& docs) {
  std::vector<std::string> out;
  for (const auto& d : docs) out.push_back(d.DocID);
  return out;
}

// No filters and an empty sort order, which means newest first.
LibraryPage page(const std::vector<indexer::DocRecord>& docs, int64_t p, int64_t size) {
  return library::libraryPage(docs, "", "", "", "", "", "", p, size);
}

// Page 0 and size 0 become page 1 and size 50. The exact JSON matters: empty lists must be written
// as [] and not as null, and no field may be left out.
TEST(LibraryViews, EmptyLibrary) {
  LibraryPage p = page({}, 0, 0);
  EXPECT_TRUE(p.Documents.empty());
  EXPECT_EQ(p.Total, 0);
  EXPECT_EQ(p.Page, 1);
  EXPECT_EQ(p.PageSize, 50);
  std::string out;
  ASSERT_OK(core::json::AppendMarshal(out, p));
  EXPECT_EQ(out,
            R"({"documents":[],"total":0,"total_filed":0,"total_chunks":0,"page":1,"page_size":50,)"
            R"("collections":[],"perspectives":[],"source_types":[],"tags":[],"needs_reimport":[]})");
  EXPECT_EQ(library::suggestedFirstQuestion({}), "");
}

TEST(LibraryViews, PagingNeverOverflows) {
  std::vector<indexer::DocRecord> docs;
  // 120 records over 60 minutes: d000 and d060 share a time, as do the other pairs, so paging is
  // also tested across ties.
  for (int i = 0; i < 120; ++i) docs.push_back(doc(fmt::format("d{:03}", i), "t", 1, at(i % 60)));
  struct Case {
    int64_t page, size;
    int64_t wantPage, wantSize;
    size_t wantDocs;
  };
  // Sizes from 1 to 100 are accepted; anything else becomes 50, so 101 gives 50 and not 100. Pages
  // below 1 become 1, while pages past the end keep their number and come back empty. The row with
  // INT64_MAX / 50 + 1 is the subtle one: its start, INT64_MAX / 50 * 50, still fits, but adding
  // 50 to find the end would overflow.
  const Case cases[] = {
      {1, 100, 1, 100, 100},
      {1, 101, 1, 50, 50},
      {1, 0, 1, 50, 50},
      {1, -5, 1, 50, 50},
      {0, 50, 1, 50, 50},
      {-3, 50, 1, 50, 50},
      {3, 50, 3, 50, 20},
      {4, 50, 4, 50, 0},
      {INT64_MAX, 50, INT64_MAX, 50, 0},
      {INT64_MAX, 1, INT64_MAX, 1, 0},
      {INT64_MAX / 50 + 1, 50, INT64_MAX / 50 + 1, 50, 0},
      {120, 1, 120, 1, 1},
      {121, 1, 121, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page, c.size));
    LibraryPage p = page(docs, c.page, c.size);
    EXPECT_EQ(p.Page, c.wantPage);
    EXPECT_EQ(p.PageSize, c.wantSize);
    EXPECT_EQ(p.Documents.size(), c.wantDocs);
    // Total counts the matching records, not those on the page, so it stays 120 even for an empty
    // page.
    EXPECT_EQ(p.Total, 120);
  }
  // Page 3 of 50 holds the last twenty in newest-first order.
  LibraryPage third = page(docs, 3, 50);
  // A page holds at most 100, so the full order is put together from two calls. Index 100 onward
  // must equal page 3 of 50, which holds only if ties are resolved the same way in every call.
  LibraryPage all = page(docs, 1, 100);
  LibraryPage second = page(docs, 2, 100);
  all.Documents.insert(all.Documents.end(), second.Documents.begin(), second.Documents.end());
  EXPECT_EQ(ids(third.Documents), ids({all.Documents.begin() + 100, all.Documents.end()}));

  // Query integers: unreadable or out of range read as 0.
  EXPECT_EQ(library::queryInt("9223372036854775807"), INT64_MAX);
  // Too large a number is not clamped to the maximum but read as 0, which paging then turns into
  // page 1.
  EXPECT_EQ(library::queryInt("99999999999999999999"), 0);
  EXPECT_EQ(library::queryInt("x"), 0);
  // A leading space makes the value unreadable, whereas a sign is accepted. A negative number is
  // passed on and left for libraryPage to correct.
  EXPECT_EQ(library::queryInt(" 3"), 0);
  EXPECT_EQ(library::queryInt("+3"), 3);
  EXPECT_EQ(library::queryInt("-5"), -5);
}

TEST(LibraryViews, FiltersAndSearch) {
  auto a = doc("a", "Annual plan");
  a.Tags = {"alpha-notes"};
  a.Collection = "work";
  auto b = doc("b", "Budget");
  b.Origin = "https://example.test/zebra-page";
  b.SourceType = "Web page";
  b.Collection = "Work";
  b.Tags = {"project x"};
  auto c = doc("c", "Cooking");
  c.Perspective = " History ";
  auto d = doc("d", "Dance");
  // This record has a System but no Perspective, so it shows whether the system stands in for the
  // missing perspective in search, filter and option list.
  d.System = "Physics";
  std::vector<indexer::DocRecord> docs = {a, b, c, d};
  // docs holds copies, so b itself stays as written above when HasTag is asked at the end.
  for (auto& r : docs) r.normalize();

  struct Case {
    std::string name, q, collection, perspective, sourceType, tag;
    std::vector<std::string> want;
  };
  // Search ignores case and looks through title, tags, origin, perspective and collection.
  // Collection, perspective and source type filters compare exactly after trimming, so "Work"
  // finds b and " work " finds a. The tag filter is looser: it ignores case and runs of white
  // space. Search and filters are combined, so a document must pass each one given.
  const Case cases[] = {
      {"search through a tag, any case", "ALPHA", "", "", "", "", {"a"}},
      {"search through the origin", "zebra", "", "", "", "", {"b"}},
      {"search through the perspective", "histo", "", "", "", "", {"c"}},
      {"search through the system fallback", "physics", "", "", "", "", {"d"}},
      {"search through the collection", "WORK", "", "", "", "", {"a", "b"}},
      {"blank search matches all", "  ", "", "", "", "", {"a", "b", "c", "d"}},
      {"collection is exact", "", "Work", "", "", "", {"b"}},
      {"collection trimmed", "", " work ", "", "", "", {"a"}},
      {"perspective fallback", "", "", "Physics", "", "", {"d"}},
      {"source type exact", "", "", "", "Web page", "", {"b"}},
      {"tag with white space runs", "", "", "", "", "Project   X", {"b"}},
      {"tag and search", "budget", "", "", "", "project x", {"b"}},
      {"filters all must hold", "", "work", "", "Web page", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sorting by title yields a, b, c, d, which fixes the order of the wanted lists.
    LibraryPage p = library::libraryPage(docs, c.q, c.collection, c.perspective, c.sourceType, c.tag, "title", 1, 50);
    EXPECT_EQ(ids(p.Documents), c.want);
    EXPECT_EQ(p.Total, static_cast<int64_t>(c.want.size()));
    // The option lists always cover the whole library.
    EXPECT_EQ(p.Collections, (std::vector<std::string>{"Work", "work"}));
    EXPECT_EQ(p.Perspectives, (std::vector<std::string>{"History", "Physics"}));
    // Options are sorted without regard to case: by plain bytes "Web page" would come before
    // "book". Values that differ only in case, such as "Work" and "work", stay separate entries
    // because the filter tells them apart.
    EXPECT_EQ(p.SourceTypes, (std::vector<std::string>{"book", "Web page"}));
    EXPECT_EQ(p.Tags, (std::vector<std::string>{"alpha-notes", "project x"}));
  }
  LibraryPage all = library::libraryPage(docs, "", "", "", "", "", "", 1, 50);
  EXPECT_EQ(all.TotalFiled, 4);
  EXPECT_EQ(all.TotalChunks, 4);

  // The filing summary: a perspective alone does not file a document.
  auto filing = library::libraryFiling(docs);
  EXPECT_EQ(filing.collections, (std::vector<std::string>{"Work", "work"}));
  // c and d have no collection; the perspective of c and the system of d do not count.
  EXPECT_EQ(filing.unfiled, 2);
  // The exact tag filter agrees with HasTag for every case table entry.
  for (std::string tag : {"project x", "PROJECT X", " project   x ", "project", "x"}) {
    LibraryPage p = library::libraryPage(docs, "", "", "", "", tag, "", 1, 50);
    EXPECT_EQ(p.Total, b.HasTag(tag) ? 1 : 0) << tag;
  }
}

TEST(LibraryViews, SortOrdersAreStable) {
  // Equal titles, chunk counts and times are placed on purpose, so an unstable sort would show.
  // "Ä" comes after the ASCII titles when sorted by title.
  std::vector<indexer::DocRecord> given = {doc("1", "beta", 2, at(3)), doc("2", "Alpha", 5, at(1)),
                                           doc("3", "alpha", 2, at(2)), doc("4", "BETA", 5, at(3)),
                                           doc("5", "Ä", 1, at(0))};
  struct Case {
    std::string order;
    std::vector<std::string> want;
  };
  // "oldest" is not "newest" reversed: records 1 and 4 share a time and keep their given order in
  // both. An empty or unknown order means newest first.
  const Case cases[] = {
      {"title", {"2", "3", "1", "4", "5"}},   // equal lower-cased titles keep their given order
      {"chunks", {"2", "4", "1", "3", "5"}},  // ties keep the given order
      {"oldest", {"5", "2", "3", "1", "4"}},
      {"newest", {"1", "4", "3", "2", "5"}},
      {"", {"1", "4", "3", "2", "5"}},
      {"nonsense", {"1", "4", "3", "2", "5"}},
  };
  for (const auto& c : cases) {
    // Each order starts from a fresh copy, since sorting happens in place and an earlier result
    // would change how ties fall.
    auto docs = given;
    library::sortLibrary(docs, c.order);
    EXPECT_EQ(ids(docs), c.want) << c.order;
  }
}

TEST(LibraryViews, QuestionTitles) {
  struct Case {
    std::string raw, want;
  };
  // One extension is removed, underscores and hyphens become spaces, quotes and backslashes are
  // dropped and white space is collapsed. Longer titles are cut to 60 characters, not bytes: "ÄÖÜ"
  // plus 57 letters is exactly 60. The cut moves back to a space if that does not lose too much.
  // In the fox title, character 60 falls inside "running", so it ends after "keeps" at 53.
  const Case cases[] = {
      {"annual_report-2023.pdf", "annual report 2023"},
      {"The Hobbit.md", "The Hobbit"},
      {"notes.MD", "notes"},
      {".md", ".md"},  // the extension alone is kept
      {"page.html.txt", "page.html"},
      {"a \"quoted\" \\ title", "a quoted title"},
      {"  spaced   out\ttitle ", "spaced out title"},
      {std::string(70, 'x'), std::string(60, 'x') + "…"},
      {"word " + std::string(70, 'y'), "word " + std::string(55, 'y') + "…"},  // space at byte 4: not cut there
      {"The quick brown fox jumps over the lazy dog and keeps running far away",
       "The quick brown fox jumps over the lazy dog and keeps…"},
      {"ÄÖÜ" + std::string(60, 'a'), "ÄÖÜ" + std::string(57, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(library::questionTitle(c.raw), c.want) << c.raw;
}

TEST(LibraryViews, BestReadTitleAndFirstQuestion) {
  struct Case {
    std::string name;
    std::vector<indexer::DocRecord> docs;
    std::string title, question;
  };
  // A document needs passages and a title that is not blank after cleaning. Among those, the most
  // chunks win, then the latest time, then the smaller title, where "Beta" sorts before "beta".
  // The wording follows from the cleaned title: a leading article or similar word is kept without
  // adding "the", and a leading number or a file name puts the title in quotation marks. The
  // number rule comes before the one for single lower-case words, so "2023" is quoted and does not
  // get the neutral question.
  const Case cases[] = {
      {"no passages", {doc("a", "Alpha", 0)}, "", ""},
      {"blank cleaned title", {doc("a", "\"\" _", 5)}, "", ""},
      {"most chunks", {doc("a", "annual_report-2023.pdf", 9), doc("b", "Zed", 3)}, "annual report 2023",
       "What is in the annual report 2023?"},
      {"article kept", {doc("a", "The Hobbit.md", 4)}, "The Hobbit", "What is in The Hobbit?"},
      {"article word any case", {doc("a", "these_notes", 4)}, "these notes", "What is in these notes?"},
      {"a word that merely starts like one", {doc("a", "Anatomy", 4)}, "Anatomy", "What is in the Anatomy?"},
      {"latest among equal chunks", {doc("a", "Older", 4, at(1)), doc("b", "Newer", 4, at(2))}, "Newer",
       "What is in the Newer?"},
      {"smaller title among full ties", {doc("a", "beta", 4), doc("b", "Beta", 4)}, "Beta", "What is in the Beta?"},
      // A title that reads as a name (a number first, a file name) is quoted.
      {"a title that starts with a number", {doc("a", "06-dpkg-triggers.md", 4)}, "06 dpkg triggers",
       "What is in \u201c06 dpkg triggers\u201d?"},
      {"a number and words", {doc("a", "239 knitting checklist", 4)}, "239 knitting checklist",
       "What is in \u201c239 knitting checklist\u201d?"},
      {"a file name left after the extension", {doc("a", "README.Debian", 4)}, "README.Debian",
       "What is in \u201cREADME.Debian\u201d?"},
      {"a file name in lower case", {doc("a", "page.html.txt", 4)}, "page.html", "What is in \u201cpage.html\u201d?"},
      {"most chunks but a blank title", {doc("a", "\"\" _", 9), doc("b", "Second", 3), doc("c", "Third", 2)},
       "Second", "What is in the Second?"},
      // Titles that may not name a thing get the neutral question.
      {"one word in lower case", {doc("a", "fresh.md", 4)}, "fresh", "What are my documents about?"},
      {"another lower-case word", {doc("a", "draft", 4)}, "draft", "What are my documents about?"},
      {"a question as a title", {doc("a", "how-to-prune-roses.txt", 4)}, "how to prune roses",
       "What are my documents about?"},
      {"a phrase of its own", {doc("a", "About gardens", 4)}, "About gardens", "What are my documents about?"},
      {"two words in lower case", {doc("a", "garden_journal", 4)}, "garden journal",
       "What is in the garden journal?"},
      {"one lower-case word that is a number", {doc("a", "2023", 4)}, "2023", "What is in \u201c2023\u201d?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The title is returned even when the question does not use it: "fresh" is still the best read
    // title, though the question stays neutral.
    EXPECT_EQ(library::bestReadTitle(c.docs), c.title);
    EXPECT_EQ(library::suggestedFirstQuestion(c.docs), c.question);
    // The same records in a manifest, walked most-read first.
    vemo::testing::TempDir dir;
    // Each case has its own directory and so starts from an empty manifest. The walk over the
    // manifest must give the same question as the plain list, so a change to the ranking or
    // wording has to reach both functions.
    auto m = indexer::LoadManifest(dir.path());
    ASSERT_OK(m->RecordMany(c.docs));
    EXPECT_EQ(library::suggestedFirstQuestionOf(*m), c.question);
  }
}

// The routes over a served library.
TEST(LibraryViewRoutes, OwnerVisibleRecordsAndHugePages) {
  Harness h;
  // Stored with source type "book", yet expected as "PDF" below: the kind shown is worked out from
  // the origin rather than taken from the record.
  auto pdf = doc("p", "Report", 3, at(1));
  pdf.Origin = "/lib/report.pdf";
  auto web = doc("w", "Site", 2, at(2));
  web.SourceType = "web";
  web.Origin = "https://example.test/page";
  auto note = doc("n", "Vault note", 1, at(3));
  // The stored origin and the one meant for display differ on purpose; "hidden-word" occurs only
  // in the latter, so finding it proves that the display origin is searched.
  note.Origin = "obsidian-vault://vault-id/Daily/note.md";
  note.DisplayOrigin = "obsidian://My Vault/Daily/hidden-word.md";
  for (const auto& r : {pdf, web, note}) ASSERT_OK(h.manifest->Record(r));

  // Two of three records fit on the page. Total and the source types still cover all three,
  // including the note that is not on it.
  auto r = h.get("/api/library?sort=title&page_size=2");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  LibraryPage p;
  ASSERT_OK(core::json::Unmarshal(r->Body, p));
  EXPECT_EQ(p.Total, 3);
  EXPECT_EQ(ids(p.Documents), (std::vector<std::string>{"p", "w"}));
  EXPECT_EQ(p.SourceTypes, (std::vector<std::string>{"Obsidian note", "PDF", "Web page"}));

  // The display origin is searched and shown.
  r = h.get("/api/library?q=HIDDEN-WORD");
  ASSERT_OK(r);
  ASSERT_OK(core::json::Unmarshal(r->Body, p));
  ASSERT_EQ(ids(p.Documents), (std::vector<std::string>{"n"}));
  // The response carries the display origin in the Origin field in place of the stored one.
  EXPECT_EQ(p.Documents[0].Origin, note.DisplayOrigin);
  // The filter takes the kind as shown, "Web page", not the stored "web".
  r = h.get("/api/library?source_type=Web%20page");
  ASSERT_OK(r);
  ASSERT_OK(core::json::Unmarshal(r->Body, p));
  EXPECT_EQ(ids(p.Documents), (std::vector<std::string>{"w"}));

  // The first number is the largest int64, so it is kept as a page past the end and returns no
  // documents. The second does not fit and the third is not a number; both read as 0 and become
  // page 1 with all three records.
  for (std::string_view q : {"page=9223372036854775807", "page=99999999999999999999", "page=x&page_size=y"}) {
    r = h.get("/api/library?" + std::string(q));
    ASSERT_OK(r);
    ASSERT_EQ(r->Status, 200);
    ASSERT_OK(core::json::Unmarshal(r->Body, p));
    EXPECT_EQ(p.Total, 3) << q;
    EXPECT_EQ(p.Documents.size(), q.starts_with("page=9223") ? 0u : 3u) << q;
    EXPECT_EQ(p.Page, q.starts_with("page=9223") ? INT64_MAX : 1) << q;
  }

  r = h.get("/api/docs");
  ASSERT_OK(r);
  std::vector<indexer::DocRecord> docs;
  ASSERT_OK(core::json::Unmarshal(r->Body, docs));
  // This route lists newest first, so the record at index 2 is the PDF.
  EXPECT_EQ(ids(docs), (std::vector<std::string>{"n", "w", "p"}));
  EXPECT_EQ(docs[2].SourceType, "PDF");

  // Without a systems registry the list is an empty array.
  r = h.get("/api/systems");
  ASSERT_OK(r);
  EXPECT_EQ(core::TrimSpace(r->Body), "[]");

  // The status route's suggestion is the library's own.
  r = h.get("/api/status");
  ASSERT_OK(r);
  // The report has the most chunks, 3 against 2 and 1, and its title gets the added "the".
  EXPECT_NE(r->Body.find(R"("suggested_question":"What is in the Report?")"), std::string::npos) << r->Body;
}

// The views keep the owner-visible list between requests: every change of
// the manifest, and a manifest replaced as a whole, shows in the next one.
TEST(LibraryViewRoutes, AChangeShowsInTheNextRequest) {
  Harness h;
  ASSERT_OK(h.manifest->Record(doc("a", "Alpha", 1, at(1))));
  // Gives each document as "id:collection", so a changed field shows as well as an added or
  // removed record. A failed request or unreadable body returns a marker that matches no expected
  // list, as the ASSERT macros cannot be used in a lambda that returns a value.
  auto docsNow = [&] {
    std::vector<indexer::DocRecord> docs;
    auto r = h.get("/api/docs");
    if (!r || core::json::Unmarshal(r->Body, docs)) return std::vector<std::string>{"unreadable"};
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.DocID + ":" + d.Collection);
    return out;
  };
  // This first request matters beyond its own check: it gives the server a list to keep, so an
  // outdated one would show up in the next request. The later calls between changes serve the same
  // purpose.
  EXPECT_EQ(docsNow(), std::vector<std::string>{"a:"});
  auto changed = doc("a", "Alpha", 1, at(1));
  changed.Collection = "Work";
  // Same DocID, so the record is replaced, not added, and the number of documents does not change.
  ASSERT_OK(h.manifest->Record(changed));
  EXPECT_EQ(docsNow(), std::vector<std::string>{"a:Work"});
  ASSERT_OK(h.manifest->Record(doc("b", "Beta", 1, at(2))));
  // Asks the other route first after a change, so that the paged view has to notice it too, not
  // just the plain list.
  auto r = h.get("/api/library?collection=Work");
  ASSERT_OK(r);
  LibraryPage p;
  ASSERT_OK(core::json::Unmarshal(r->Body, p));
  EXPECT_EQ(ids(p.Documents), std::vector<std::string>{"a"});
  EXPECT_EQ(p.Collections, std::vector<std::string>{"Work"});
  // b is a minute newer and therefore comes first.
  EXPECT_EQ(docsNow(), (std::vector<std::string>{"b:", "a:Work"}));
  ASSERT_OK(h.manifest->Remove("a"));
  EXPECT_EQ(docsNow(), std::vector<std::string>{"b:"});

  // A manifest loaded afresh (as a restore does) at the same number of
  // changes is still another manifest.
  std::filesystem::create_directories(h.srv->Cfg.DataDir + "/elsewhere");
  auto other = indexer::LoadManifest(h.srv->Cfg.DataDir + "/elsewhere");
  ASSERT_OK(other->Record(doc("c", "Gamma", 1, at(3))));
  // Nothing is recorded in the manifest used so far; the indexer is simply pointed at another one.
  // A list kept from before would still say "b:".
  h.srv->Indexer->Manifest = other;
  EXPECT_EQ(docsNow(), std::vector<std::string>{"c:"});
}

TEST(LibraryViewRoutes, SystemsInStoredOrder) {
  Harness h;
  h.srv->Indexer->Systems = indexer::LoadSystems(h.dir.path(), nullptr);
  // Checked before the pointer is used below; an assertion here ends the test instead of crashing
  // it.
  ASSERT_NE(h.srv->Indexer->Systems, nullptr);
  // Added in reverse alphabetical order, so any sorting by name would show. The empty description
  // of the second entry must still be written out as an empty string.
  h.srv->Indexer->Systems->Add("Zeta", "last letter");
  h.srv->Indexer->Systems->Add("Alpha", "");
  auto r = h.get("/api/systems");
  ASSERT_OK(r);
  EXPECT_EQ(core::TrimSpace(r->Body), R"([{"name":"Zeta","description":"last letter"},{"name":"Alpha","description":""}])");
}

}  // namespace
}  // namespace vemo::server::testing
