/*
 * Checks how SuggestFiling turns a stored document and the names a library already uses into one
 * suggested collection and a short list of tags with reasons. The tests build a record with
 * fileRecord, wrap it in evidence and compare values and reason texts exactly. The helpers are
 * also called directly with boundary inputs. A randomised test with a fixed seed compares the
 * library names offered with a plain loop over mentions, and the last test fixes the JSON form.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/core/json.h"
#include "internal/sources/filing.h"
#include "internal/sources/filing_json.h"

namespace vemo::sources {
namespace {

// Origin and DisplayOrigin start out equal. Origin has to be set first, because the second
// assignment moves from display.
FilingRecord fileRecord(std::string display, std::string title = "Doc") {
  FilingRecord r;
  r.DocID = "id";
  r.Title = std::move(title);
  r.SourceType = "book";
  r.Origin = display;
  r.DisplayOrigin = std::move(display);
  return r;
}

FilingEvidence evidenceOf(FilingRecord record, std::vector<std::string> collections = {}) {
  FilingEvidence ev;
  ev.Record = std::move(record);
  ev.Collections = std::move(collections);
  return ev;
}

std::vector<std::string> values(const FilingSuggestion& s) {
  std::vector<std::string> out;
  for (const auto& t : s.Tags) out.push_back(t.Value + " | " + t.Reason);
  return out;
}

TEST(SuggestFiling, FoldersWebAndVault) {
  struct Case {
    const char* name;
    FilingEvidence ev;
    std::optional<SuggestedValue> collection;
    std::vector<std::string> tags;
  };
  FilingRecord filed = fileRecord("/home/me/Work_Notes/client-alpha/report.md");
  // A record that already has a collection gets no suggestion for one, so the folder that would
  // have filled that place, client alpha, heads the tags instead.
  filed.Collection = " Reports ";
  FilingRecord web = fileRecord("");
  web.Origin = "https://www.Example.org/guides/deep/page?x=1#top";
  web.SourceType = "web";
  FilingRecord webByType = fileRecord("");
  // With no scheme in the origin, the source type is what marks a web address, and blanks and
  // capitals around it do not matter.
  webByType.Origin = "example.org/docs/";
  webByType.SourceType = " WEB ";
  FilingRecord vault = fileRecord("Notes/Projects/Plan 2024/a.md");
  // The scheme is recognised in capitals and %20 is decoded. Notes, which stands in the display
  // path alone, is not offered.
  vault.Origin = "OBSIDIAN-VAULT://0123456789abcdef01234567/Projects/Plan%202024/a.md";
  // Folders are taken from the file upwards. The single character x is passed over, so
  // Archive_2019 becomes the collection and Data moves up to be the tag.
  FilingRecord shortFolder = fileRecord("C:\\Data\\Archive_2019\\x\\note.txt");
  std::vector<Case> cases = {
      {"parent as collection, grandparent as tag",
       evidenceOf(fileRecord("/home/me/Work_Notes/client-alpha/report.md")),
       SuggestedValue{"client alpha", "Suggested from the folder name"},
       {"Work Notes | Suggested from the folder above it"}},
      {"a filed document gets its folder as the first tag",
       evidenceOf(filed),
       std::nullopt,
       {"client alpha | Suggested from the folder name", "Work Notes | Suggested from the folder above it"}},
      {"one-character folder is skipped",
       evidenceOf(shortFolder),
       SuggestedValue{"Archive 2019", "Suggested from the folder name"},
       {"Data | Suggested from the folder above it"}},
      {"web host without www and first section",
       evidenceOf(web),
       SuggestedValue{"example.org", "Suggested from the web address"},
       {"guides | Suggested from the section of the web address"}},
      {"web by stored type",
       evidenceOf(webByType),
       SuggestedValue{"example.org", "Suggested from the web address"},
       {"docs | Suggested from the section of the web address"}},
      {"vault folders from the origin",
       evidenceOf(vault),
       SuggestedValue{"Plan 2024", "Suggested from the folder inside your Obsidian vault"},
       {"Projects | Suggested from the folder inside your Obsidian vault"}},
  };
  // Case and runs of blanks are ignored when a folder is compared with the collections, and the
  // answer is the library's spelling with its blanks reduced. There is no tag because the folder
  // above, x, is a single character.
  cases.push_back(
      {"existing collection as the library writes it",
       evidenceOf(fileRecord("/x/client  ALPHA/report.md"), {"Other", "Client   Alpha "}),
       SuggestedValue{"Client Alpha", "Suggested from the folder name, which is already a collection in your library"},
       {}});
  // The collection taken from the library is not offered again as a tag.
  FilingEvidence vaultExisting = evidenceOf(vault, {"plan 2024"});
  cases.push_back(
      {"existing collection in a vault",
       vaultExisting,
       SuggestedValue{"plan 2024",
                      "Suggested from the folder inside your Obsidian vault, which is already a collection in "
                      "your library"},
       {"Projects | Suggested from the folder inside your Obsidian vault"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FilingSuggestion s = SuggestFiling(c.ev);
    EXPECT_EQ(s.Collection, c.collection);
    EXPECT_EQ(values(s), c.tags);
  }
}

TEST(SuggestFiling, TagsFromNamesHeadingsAndFileName) {
  FilingEvidence ev;
  ev.Record = fileRecord("report [Budget] 2023 v12345.pdf", "Quarterly report");
  ev.Record.Tags = {"finance"};
  // Names must stand as whole words, so party does not yield party planning. Finance is mentioned
  // too, but the document already carries that tag.
  ev.Overview = "The party discussed art, and Finance; the Board met.";
  ev.Headings = {"Results > Q1", " results >Q2", "Intro", "Outlook", "Outlook > x"};
  ev.Tags = {"art", "party planning", "Finance", "board", "x"};
  FilingSuggestion s = SuggestFiling(ev);
  EXPECT_FALSE(s.Collection.has_value());
  // board precedes art because it is longer. v12345 gives no year, being five digits in a row.
  EXPECT_EQ(values(s), (std::vector<std::string>{
                           "board | Suggested because this source mentions a name your library already uses",
                           "art | Suggested because this source mentions a name your library already uses",
                           "Outlook | Suggested from a heading in this source",
                           "2023 | Suggested from the year in the file name",
                           "Budget | Suggested from the file name",
                       }));
  EXPECT_EQ(s.CurrentTags, std::vector<std::string>{"finance"});
  EXPECT_EQ(s.Origin, "report [Budget] 2023 v12345.pdf");

  // At most five, earlier sources first; a longer library name is tried first.
  ev.Tags = {"aa", "bbbb", "ccc", "dddddd", "eeeee", "ff"};
  // All six names are mentioned and five are kept: dddddd, eeeee, bbbb, ccc, aa. Record and
  // headings are unchanged, so the heading and file name tags seen above lose their places to
  // library names.
  ev.Overview = "aa bbbb ccc dddddd eeeee ff";
  s = SuggestFiling(ev);
  ASSERT_EQ(s.Tags.size(), 5u);
  EXPECT_EQ(s.Tags[0].Value, "dddddd");
  EXPECT_EQ(s.Tags[4].Value, "aa");

  // Names equal to the title or a present tag are never offered.
  FilingEvidence same;
  same.Record = fileRecord("/x/Plans/Plans.md", "plans");
  // With a collection set, the folder Plans could still become a tag, but it equals the title
  // apart from case and is refused.
  same.Record.Collection = "c";
  same.Headings = {"Plans", "plans"};
  EXPECT_TRUE(SuggestFiling(same).Empty());
}

TEST(SuggestFiling, Helpers) {
  EXPECT_TRUE(isYear("1400"));
  EXPECT_TRUE(isYear("2999"));
  EXPECT_FALSE(isYear("1399"));
  EXPECT_FALSE(isYear("3000"));
  EXPECT_FALSE(isYear("２０２０"));
  // A year is a run of exactly four digits: 12345 is passed over whole, not read as 1234, and 1399
  // is out of range, which leaves 2024.
  EXPECT_EQ(fileNameYear("notes 12345 and 1399 then 2024"), "2024");
  EXPECT_EQ(fileNameYear("a١2024"), "");  // an Arabic-Indic digit touches it
  EXPECT_EQ(fileNameYear("v2024x"), "2024");
  EXPECT_EQ(bracketedPart("a [ ] (Q) {Plan} [x"), "Plan");
  EXPECT_EQ(bracketedPart("(Draft) [Final]"), "Final");
  EXPECT_TRUE(usableTag(" ab "));
  EXPECT_TRUE(usableTag("Ωμ"));
  EXPECT_FALSE(usableTag("a"));
  EXPECT_FALSE(usableTag("12"));
  EXPECT_FALSE(usableTag(std::string(61, 'a')));
  EXPECT_EQ(readableSegment("  my_file-name%20two  "), "my file name two");
  EXPECT_EQ(splitPathSegments("file:///a/ b //c.md"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(splitPathSegments("c.md").empty());
  EXPECT_EQ(webFolders("http://www.site.com"), std::vector<std::string>{"site.com"});
  EXPECT_EQ(webFolders("https://site.com/a_b/c"), (std::vector<std::string>{"site.com", "a b"}));
  EXPECT_EQ(fileNameStem(fileRecord("C:\\a\\.bashrc")), ".bashrc");
  EXPECT_EQ(fileNameStem(fileRecord("a/b/my_report.v2.pdf/")), "my report.v2");
  EXPECT_EQ(fileNameStem(fileRecord("")), ".");
  // Headings are counted by their top part without regard to case. Alpha and Beta have two each
  // here, and the tie goes to the one met first; headings that occur once give nothing.
  EXPECT_EQ(coveringHeading({"Alpha > b", "Beta", "beta > c", " alpha"}), "Alpha");
  EXPECT_EQ(coveringHeading({"Beta", "Alpha > b", "beta > c", "BETA", "alpha"}), "Beta");
  EXPECT_EQ(coveringHeading({"One", "Two"}), "");

  struct Mention {
    const char* text;
    bool want;
  } cases[] = {{"a party", false},
               {"the artist", false},
               {"art, then", true},
               {"pop ART", true},
               {"art", true},
               {"smart", false},
               {"art1", false},
               {"art_", true},
               {"caf\xc3\xa9"
                "art",
                true},
               {"\xc3\xaa"
                "art",
                false}};
  for (const Mention& c : cases) EXPECT_EQ(mentions(c.text, " art "), c.want) << c.text;
  EXPECT_FALSE(mentions("", "art"));
  EXPECT_FALSE(mentions("art", " "));

  // BETA TWO repeats a collection and gives way to the collection's spelling, and x is too short
  // to be listed. Longer names come first.
  FilingEvidence ev;
  ev.Collections = {"Zeta", " beta  two "};
  ev.Perspectives = {"BETA TWO", "x"};
  ev.Tags = {"alpha", "Gamma", "1999"};
  EXPECT_EQ(libraryVocabulary(ev), (std::vector<std::string>{"beta two", "alpha", "Gamma", "1999", "Zeta"}));
}

// The span look-up SuggestFiling uses finds exactly what mentions finds.
TEST(SuggestFiling, LibraryNamesAgreeWithMentions) {
  // The é takes two bytes in UTF-8, so this string has six, and randomText picks single bytes.
  // Texts can therefore hold half characters, on which both searches must still agree.
  const std::string alphabet = "ab ,é";
  std::mt19937 rng(110);
  auto randomText = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) {
      size_t k = rng() % alphabet.size();
      s += alphabet[k];
    }
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    FilingEvidence ev;
    ev.Record = fileRecord("note", "T");
    ev.Record.Origin = "note";
    ev.Overview = randomText(rng() % 30);
    ev.Headings = {randomText(rng() % 10), randomText(rng() % 10)};
    for (int i = 0; i < 6; ++i) ev.Tags.push_back("a" + randomText(1 + rng() % 3));
    std::vector<std::string> want;
    // Title, overview and headings are searched separately, so a name spanning two of them does
    // not count. The cap applies after the match, so names that are not mentioned take no place.
    for (const std::string& name : libraryVocabulary(ev)) {
      bool m = mentions(ev.Record.Title, name) || mentions(ev.Overview, name);
      for (const auto& h : ev.Headings) m = m || mentions(h, name);
      if (m && want.size() < maxSuggestedTags) want.push_back(name);
    }
    std::vector<std::string> got;
    for (const auto& t : SuggestFiling(ev).Tags) {
      if (t.Reason == "Suggested because this source mentions a name your library already uses") got.push_back(t.Value);
    }
    ASSERT_EQ(got, want) << ev.Overview;
  }
}

TEST(SuggestFiling, JSON) {
  FilingSuggestion s = SuggestFiling(evidenceOf(fileRecord("report.md")));
  EXPECT_TRUE(s.Empty());
  // An empty tag list is still written as [], while a collection or current tags that are not
  // there leave out their keys.
  EXPECT_EQ(*core::json::Marshal(s), R"({"doc_id":"id","title":"Doc","origin":"report.md","tags":[]})");
  FilingEvidence ev = evidenceOf(fileRecord("/x/Plans/report.md"));
  ev.Record.Tags = {"t1"};
  s = SuggestFiling(ev);
  EXPECT_EQ(*core::json::Marshal(s),
            R"({"doc_id":"id","title":"Doc","origin":"/x/Plans/report.md","collection":{"value":"Plans","reason":)"
            R"("Suggested from the folder name"},"tags":[],"current_tags":["t1"]})");
}

}  // namespace
}  // namespace vemo::sources
