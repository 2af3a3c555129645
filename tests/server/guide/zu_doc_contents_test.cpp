/*
 * Checks how passages and a writer's draft become the text of a Word document. The pure steps come
 * first: splitting text into sentences, finding the date words in a sentence, collecting dated
 * rows, splitting paragraphs, and wording the note on sentences that were left out. The later
 * tests fill a zuDocState by hand, build the document bytes, and read them back as plain text plus
 * the footer part. Expected text is compared whole, so a change of wording, order or spacing in
 * the builder shows up as a failure here. The shared strings in the middle of the file belong to
 * the two-passage state and have to change together with it.
 */
#include "internal/server/guide/zu_doc_contents.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/docx/parts.h"
#include "internal/sources/docx.h"
#include "tests/docx/package_reader.h"
#include "tests/support/assertions.h"

namespace vemo::server {
namespace {

using Strings = std::vector<std::string>;

// The number n is what the document later prints in brackets, as in "[1]", and what rows and sides
// refer to. An empty section is a real case: it is printed as "no section named in the source".
agent::Source passage(int n, std::string title, std::string section, std::string text, std::string url = "") {
  agent::Source s;
  s.N = n;
  s.Title = std::move(title);
  s.Section = std::move(section);
  s.Text = std::move(text);
  s.URL = std::move(url);
  return s;
}

// Noon in the machine's own zone, twelve hours from either midnight, since the expected texts
// print the day as 5 March 2026.
const core::Time fifthOfMarch = core::Date(2026, 3, 5, 12, 0, 0, 0, core::Location::Local());

// The cases fix the split rule: a full stop, exclamation or question mark ends a sentence when one
// space and an ASCII capital follow it. Line ends also split, the pieces are trimmed, and blank
// ones are dropped.
TEST(ZUDocContents, SentencesOf) {
  struct tc {
    const char* name;
    std::string in;
    Strings want;
  };
  // "See p. 4 of the guide. Then sign." gives two pieces: "p." is followed by a digit and does not
  // split, while "guide." is followed by a space and "T" and does. The rule knows no
  // abbreviations, so "Dr. Smith" is split after "Dr.".
  const std::vector<tc> cases = {
      {"two sentences", "The report is due on 15 March 2026. Payment follows.",
       {"The report is due on 15 March 2026.", "Payment follows."}},
      {"a digit after the mark", "See p. 4 of the guide. Then sign.", {"See p. 4 of the guide.", "Then sign."}},
      {"a capital after an abbreviation", "Dr. Smith signs on 3/4/2026.", {"Dr.", "Smith signs on 3/4/2026."}},
      {"all three marks", "Wow! Really? Yes. done", {"Wow!", "Really?", "Yes. done"}},
      {"no end: two spaces, lower case, quote, non-ASCII capital",
       "One.  Two. three. \"Four\". Ωmega", {"One.  Two. three. \"Four\". Ωmega"}},
      {"a line end ends a sentence", "first line\r\n  second line  \n\n\t\nThird. Fourth",
       {"first line", "second line", "Third.", "Fourth"}},
      {"empty", " \n \r\n", {}},
      {"a mark at the very end", "Ends here.", {"Ends here."}},
  };
  for (const auto& c : cases) EXPECT_EQ(zuSentencesOf(c.in), c.want) << c.name;
}

// The finder reports the leftmost match, and the cases mark its edges. A lower-case "may" alone is
// no month, since it is also a verb, yet "5th of march" counts because a day stands before it.
// 1998 is taken as a year and 1850 is not. Word edges go by ASCII letters, so "x2026y" fails while
// "é2026" matches.
TEST(ZUDocContents, DateShapes) {
  struct tc {
    std::string sentence;
    const char* when;  // nullptr: no match
  };
  const std::vector<tc> cases = {
      {"The report is due on 15 March 2026.", "due"},  // leftmost, not the fuller date
      {"You may apply at any time.", nullptr},
      {"Apply by May 2026.", "May 2026"},
      {"The office opened in 1998.", "1998"},
      {"Answer within 30 working days of the notice.", "30 working days"},
      {"Smith signs on 3/4/2026.", "3/4/2026"},
      {"Filed 2026-03-05 in full.", "2026-03-05"},
      {"Filed 05.03.26 in full.", "05.03.26"},
      {"On the first of June we meet.", "first of June"},
      {"Meet on March 5th, 2026 at noon.", "March 5th, 2026"},
      {"Meet on the 5th of march.", "5th of march"},
      {"The deadlines are set.", "deadlines"},
      {"It is valid for two years.", "valid for"},
      {"Give twenty-eight days notice.", "twenty-eight days"},
      {"Next December we move.", "December"},
      {"APPLY BY MAY 2026", "MAY 2026"},
      {"Founded in 1850.", nullptr},
      {"Code x2026y is not a year.", nullptr},
      {"Code é2026 counts: only ASCII letters are word characters.", "2026"},
      {"The closing date is near.", "closing date"},
      {"Mayday is not a month.", nullptr},
  };
  for (const auto& c : cases) {
    zuDateMatch m = zuDateShapesFind(c.sentence);
    // The null case has to be split off first, because comparing a string with a null C string is
    // undefined behaviour. On a miss the flag alone is checked, and the text is just shown in the
    // failure message.
    if (c.when == nullptr) {
      EXPECT_FALSE(m.found) << c.sentence << " matched " << m.text;
    } else {
      EXPECT_TRUE(m.found) << c.sentence;
      EXPECT_EQ(m.text, c.when) << c.sentence;
    }
  }
}

// Fixes four rules of the row builder at once: order by passage number, one row for repeated
// sentences, the trimmed section in the place, and the upper limit on rows.
TEST(ZUDocContents, DatedRows) {
  // Given out of number order; the same sentence in two passages (white
  // space and case aside) makes one row, from the lower-numbered passage.
  std::vector<agent::Source> passages = {
      passage(2, "Lease", "", "The FEE is due   on Friday. Nothing dated here. Renewal in 2027."),
      passage(1, "Contract", " Terms ", "The fee is due on Friday. You may apply at any time."),
  };
  // A row holds the matched date words, the sentence as written, the passage number and the place.
  // Passage 1 is handled first although it is given second, so its spelling "The fee is due on
  // Friday." is kept and the "FEE" variant in passage 2 adds nothing.
  std::vector<zuDocRow> want = {
      {"due", "The fee is due on Friday.", 1, "Contract — Terms"},
      {"2027", "Renewal in 2027.", 2, "Lease — no section named in the source"},
  };
  EXPECT_EQ(zuDatedRows(passages), want);
  EXPECT_EQ(zuDatedRows({passage(1, "A", "", "Nothing here. Or here.")}), std::vector<zuDocRow>{});

  // More than 40 dated sentences: the first 40 in passage and sentence order.
  std::vector<agent::Source> many;
  // Three passages of 20 dated sentences make 60 candidates, numbered 101 to 120, 201 to 220 and
  // 301 to 320. With room for 40 rows, passages 1 and 2 fill the table and passage 3 gives none.
  for (int p = 1; p <= 3; ++p) {
    std::string text;
    for (int s = 1; s <= 20; ++s) text += "Item " + std::to_string(p * 100 + s) + " is due. ";
    many.push_back(passage(p, "Doc " + std::to_string(p), "", text));
  }
  auto rows = zuDatedRows(many);
  // Stops the test on a wrong size, since the lines below index into the vector and would read
  // past its end.
  ASSERT_EQ(rows.size(), zuDocMaxRows);
  EXPECT_EQ(rows.front().what, "Item 101 is due.");
  EXPECT_EQ(rows[19].what, "Item 120 is due.");
  EXPECT_EQ(rows[20].what, "Item 201 is due.");
  EXPECT_EQ(rows.back().what, "Item 220 is due.");
  EXPECT_EQ(rows.back().source, 2);
}

// A blank line separates paragraphs, and several in a row make no empty paragraph. A single line
// end stays inside its paragraph, as in "Two [2]\nstill two.", and Windows line ends are read as
// plain ones.
TEST(ZUDocContents, Paragraphs) {
  EXPECT_EQ(zuDocParagraphs("One [1].\r\n\r\nTwo [2]\nstill two.\n\n\n\n  Three [1].  \n\n  "),
            (Strings{"One [1].", "Two [2]\nstill two.", "Three [1]."}));
  EXPECT_EQ(zuDocParagraphs(" \n\n "), Strings{});
}

// The sentence depends on two counts. Anything dropped decides the wording, even when some
// sentences were kept, as with 2 and 1. With nothing dropped, the kept count is named, and 0 and 0
// means that no writer was involved.
TEST(ZUDocContents, LeftOutSentenceAndFooter) {
  struct tc {
    int kept, dropped;
    std::string want;
  };
  const std::vector<tc> cases = {
      {0, 0, "No model wrote anything in it: every line is a passage of yours, word for word."},
      {1, 0, "Every one of the 1 sentence the writer produced cited a passage, so nothing was left out."},
      {3, 0, "Every one of the 3 sentences the writer produced cited a passage, so nothing was left out."},
      {2, 1, "1 sentence the writer produced cited no passage and was left out of the file."},
      {0, 4, "4 sentences the writer produced cited no passage and were left out of the file."},
  };
  for (const auto& c : cases) {
    zuDocState st;
    st.guard.Kept = c.kept;
    st.guard.Dropped = c.dropped;
    EXPECT_EQ(zuDocLeftOutSentence(st), c.want) << c.kept << "/" << c.dropped;
  }

  // Blocked stands for a draft in which no sentence cited a passage, so the kept count stays at
  // its default while five are counted as dropped.
  zuDocState blocked;
  blocked.guard.Blocked = true;
  blocked.guard.Dropped = 5;
  EXPECT_EQ(zuDocumentFooter("", zuDocState{}, fifthOfMarch),
            (Strings{"Generated by VE MO from your sources on 5 March 2026 — no model was used: every line is a "
                     "passage of yours, word for word.",
                     "Sentences without a citation were not included. No model wrote anything in it: every line is "
                     "a passage of yours, word for word."}));
  // A summary names its writer even when the whole draft was left out.
  EXPECT_EQ(zuDocumentFooter(" llama3 ", blocked, fifthOfMarch),
            (Strings{"Generated by VE MO from your sources on 5 March 2026 — the connective sentences were written "
                     "on this computer by  llama3 .",
                     "Sentences without a citation were not included. 5 sentences the writer produced cited no "
                     "passage and were left out of the file."}));
}

// The document's text as the .docx reader gives it, and its footer part.
struct readBack {
  // Both strings stay empty when the step that fills them fails, so the comparison in the calling
  // test fails as well instead of reading something undefined.
  std::string text;
  std::string footer;
};

// The checks here record a failure and go on, because the fatal ASSERT forms return without a
// value and cannot be used in a function that returns one. The early return keeps the bytes from
// being read when the build failed.
readBack read(const core::Result<std::string>& bytes) {
  readBack out;
  EXPECT_OK(bytes);
  if (!bytes) return out;
  auto text = sources::extractDocx(*bytes, 1 << 22);
  EXPECT_OK(text);
  if (text) out.text = *text;
  for (const auto& f : docx::testing::ReadArchive(*bytes).files) {
    if (f.name == "word/footer1.xml") out.footer = f.data;
  }
  return out;
}

// The passages differ on purpose: the first has a section and a link with a leading space, the
// second has neither but spans two lines. They share a title, so the document counts 2 passages in
// 1 source.
zuDocState twoPassages(std::string kind) {
  zuDocState st;
  st.kind = std::move(kind);
  st.sources = {passage(1, "Contract", "Terms", "The fee is due on Friday.", " https://example.test/c "),
                passage(2, "Contract", "", "Renewal in 2027.\nSigned by both.")};
  return st;
}

// These three strings are what the reader gives back for the twoPassages state on the fixed date.
// Headings come back with "# " or "## " in front and list items with a bullet.
const std::string builtOn =
    "Built on 5 March 2026 from 2 passages in 1 source of your own documents. Sentences below either quote those "
    "passages word for word or cite one; the rest are VE MO's own notes about the file.\n";
const std::string sourcesList =
    "# Sources\n"
    "Every number used above, and the document and section it names. Nothing else was read.\n"
    "• [1] Contract — Terms — https://example.test/c\n"
    "• [2] Contract — no section named in the source\n";
const std::string keyPassages =
    "## [1] Contract\n"
    "Terms\n"
    "The fee is due on Friday.\n"
    "## [2] Contract\n"
    "no section named in the source\n"
    "Renewal in 2027.\nSigned by both.\n";

// The writer's text is laid out by paragraph. The line end between the first two sentences stays a
// line break, the blank line starts a new paragraph, and the citation numbers stay in the text.
TEST(ZUDocContents, SummaryDocument) {
  zuDocState st = twoPassages("document_summary");
  st.title = "Summary — contract";
  st.draft = "The fee falls due on Friday [1].\nIt renews in 2027 [2].\n\nBoth signed it [2].";
  st.guard.Kept = 3;
  auto doc = read(zuBuildDocument(st, "llama3", fifthOfMarch, "document_summary"));
  EXPECT_EQ(doc.text, "Summary — contract\n" + builtOn +
                          "# Overview\n"
                          "The fee falls due on Friday [1].\nIt renews in 2027 [2].\n"
                          "Both signed it [2].\n"
                          "# Key passages\n"
                          "Each one word for word, under the document and the section it is in.\n" +
                          keyPassages + sourcesList);
  EXPECT_EQ(doc.footer, docx::footerXML(zuDocumentFooter("llama3", st, fifthOfMarch)));

  // A blocked draft: the fixed paragraph in place of the overview; the rest stays.
  st.guard = {};
  st.guard.Blocked = true;
  st.guard.Dropped = 2;
  auto blocked = read(zuBuildDocument(st, "llama3", fifthOfMarch, "document_summary"));
  EXPECT_EQ(blocked.text, "Summary — contract\n" + builtOn +
                              "# Overview\n"
                              "No sentence of the draft cited a passage, so no overview was written. The passages "
                              "below are what your library holds.\n"
                              "# Key passages\n"
                              "Each one word for word, under the document and the section it is in.\n" +
                              keyPassages + sourcesList);
  EXPECT_NE(blocked.footer.find("2 sentences the writer produced cited no passage and were left out of the file."),
            std::string::npos);
}

// No draft and no guard result are set here, so the fixed paragraph also has to appear for an
// empty draft that is not marked as blocked.
TEST(ZUDocContents, ComparisonDocument) {
  zuDocState st;
  st.kind = "document_comparison";
  st.title = "Comparison — leases and loans";
  // One passage found for both sides, under two numbers.
  st.sources = {passage(1, "Terms", "Lease", "Both run a year."), passage(2, "Terms", "Lease", "Both run a year."),
                passage(3, "Loans", "", "Loans end early.")};
  // Ties each passage number to the side it was searched for. Numbers 1 and 2 hold identical text,
  // so the number is what tells their rows apart in the "Read for" column.
  st.sideOf = {{1, "leases"}, {2, "loans"}, {3, "loans"}};
  auto doc = read(zuBuildDocument(st, "llama3", fifthOfMarch, "document_comparison"));
  // The reader gives each table cell a line of its own and closes the table with an empty line.
  // Sources are counted by title: three passages under "Terms" and "Loans" make 2 sources.
  const std::string table =
      "Passage\nRead for\nWhere it is\nWhat it says, word for word\n"
      "[1]\nleases\nTerms — Lease\nBoth run a year.\n"
      "[2]\nloans\nTerms — Lease\nBoth run a year.\n"
      "[3]\nloans\nLoans — no section named in the source\nLoans end early.\n"
      "\n";
  EXPECT_EQ(doc.text,
            "Comparison — leases and loans\n"
            "Built on 5 March 2026 from 3 passages in 2 sources of your own documents. Sentences below either quote "
            "those passages word for word or cite one; the rest are VE MO's own notes about the file.\n"
            "# Where they agree and where they differ\n"
            "No sentence of the draft cited a passage, so nothing is written here. The passages both sides were "
            "read from are below, and they are the whole of the comparison this document can honestly make.\n"
            "# The passages compared\n"
            "One row per passage, word for word, with the side it was read for and the document and section it is "
            "in. A row with no passage behind it is not in this table.\n" +
                table +
                "# Sources\n"
                "Every number used above, and the document and section it names. Nothing else was read.\n"
                "• [1] Terms — Lease\n• [2] Terms — Lease\n• [3] Loans — no section named in the source\n");
}

TEST(ZUDocContents, DeadlineTableDocument) {
  zuDocState st = twoPassages("document_table");
  st.title = "Deadlines and dated facts — contract";
  // The rows come from the same passages the document lists below the table. "Renewal in 2027."
  // and "Signed by both." are parted by the line end, and the second carries no date, so two rows
  // result.
  st.rows = zuDatedRows(st.sources);
  ASSERT_EQ(st.rows.size(), 2u);
  // The empty writer name selects the "no model was used" footer, which is checked at the end.
  auto doc = read(zuBuildDocument(st, "", fifthOfMarch, "document_table"));
  EXPECT_EQ(doc.text, "Deadlines and dated facts — contract\n" + builtOn +
                          "# Deadlines and dated facts\n"
                          "One row for every sentence in your passages that carries a date, a period or a deadline. "
                          "The sentence is word for word: nothing here was written by a model, and a fact with no "
                          "passage behind it is not a row.\n"
                          "When\nWhat the passage says, word for word\nWhere it is\n"
                          "due\nThe fee is due on Friday.\n[1] Contract — Terms\n"
                          "2027\nRenewal in 2027.\n[2] Contract — no section named in the source\n"
                          "\n"
                          "# The passages these rows came from\n" +
                          keyPassages + sourcesList);
  EXPECT_NE(doc.footer.find("no model was used: every line is a passage of yours, word for word."),
            std::string::npos);
}

}  // namespace
}  // namespace vemo::server
