/*
 * Checks the text rules that decide which parts of an answer count as cited. Sentence ends, line
 * markers and labels are tested by themselves and then together in the coverage units, which carry
 * a covered and an exempt flag. Later tests take single units and the scanner for numbered
 * markers, which is also compared with a regular expression on random bytes. Many tests are tables
 * of a text and its expected result whose rows share no state, so a row can be added without
 * touching its neighbours. Offsets are byte positions in the original text.
 */
#include "internal/agent/citation_units.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>

#include <string>
#include <vector>

namespace vemo::agent {
namespace {

using Strings = std::vector<std::string>;

// Turns spans into text, so a failing row prints sentences instead of offsets. The blank after a
// sentence stays with the next piece: "Signed by J. Smith." gives "Signed by J." and " Smith.",
// and the expected pieces of a row joined together give back its text.
Strings spanTexts(std::string_view text) {
  Strings out;
  // The end of a span is exclusive, hence the length end - start. emplace_back is needed because a
  // string is built from a string_view by an explicit constructor, which push_back would not call.
  for (citationSpan s : citationSentenceSpans(text)) out.emplace_back(text.substr(s.start, s.end - s.start));
  return out;
}

// A coverage unit with its offsets replaced by the text they select, so the expected lists can be
// written as sentences and stay valid when an earlier line of the answer changes length.
struct unitView {
  std::string text;
  bool covered;
  bool exempt;
  friend bool operator==(const unitView&, const unitView&) = default;
  // GoogleTest prints values through this operator when a comparison fails. The flags appear just
  // when they are set, so a plain "{text}" means neither covered nor exempt.
  friend std::ostream& operator<<(std::ostream& os, const unitView& u) {
    return os << "{" << u.text << (u.covered ? ", covered" : "") << (u.exempt ? ", exempt" : "") << "}";
  }
};

// The set of available numbers may be null, and the mode is passed on as given. The text is copied
// out of the answer, so the result does not depend on the answer staying alive.
std::vector<unitView> unitsOf(std::string_view answer, const citationNumberSet* available, std::string_view mode) {
  std::vector<unitView> out;
  for (const citationCoverageUnit& u : citationCoverageUnits(answer, available, mode)) {
    out.push_back({std::string(answer.substr(u.start, u.end - u.start)), u.covered, u.exempt});
  }
  return out;
}

TEST(CitationSentenceSpans, Cases) {
  struct Case {
    const char* name;
    std::string text;
    Strings want;
  };
  // The rows come in pairs that differ in one detail. "etc." before "and" goes on, but before
  // "And" it ends the sentence; an initial behaves the same way, while "Dr." goes on even before
  // the capital of "Smith". Markers and closing quotes or brackets after the end still belong to
  // the finished sentence, but an unclosed "[1" goes to the next one.
  const std::vector<Case> cases = {
      {"decimal and year",
       "The rate rose 3.5 percent in 2024. It fell later.",
       {"The rate rose 3.5 percent in 2024.", " It fell later."}},
      {"e.g.", "See e.g. the table.", {"See e.g. the table."}},
      {"Dr.", "Dr. Smith agreed.", {"Dr. Smith agreed."}},
      {"Ms. and Prof.", "Ms. Jones and Prof. Ito met. Then left.", {"Ms. Jones and Prof. Ito met.", " Then left."}},
      // A word that only ends like an abbreviation ends its sentence.
      {"systems.",
       "The library holds two systems. Each has rules.",
       {"The library holds two systems.", " Each has rules."}},
      {"items. programs. alarms.",
       "It lists items. It runs programs. It sets alarms. Done.",
       {"It lists items.", " It runs programs.", " It sets alarms.", " Done."}},
      {"kilometres no.", "Route no. 5 is long. Casino. Next.", {"Route no. 5 is long.", " Casino.", " Next."}},
      {"etc. lower", "It covers cats, dogs, etc. and birds.", {"It covers cats, dogs, etc. and birds."}},
      {"etc. capital", "It covers cats, dogs, etc. And birds.", {"It covers cats, dogs, etc.", " And birds."}},
      {"etcetera is a word", "Streetc. and more.", {"Streetc.", " and more."}},
      {"initial capital", "Signed by J. Smith.", {"Signed by J.", " Smith."}},
      {"initial lower", "signed by j. smith.", {"signed by j. smith."}},
      {"dotted initials", "the u.s.a. is big. ok", {"the u.s.a. is big.", " ok"}},
      {"token", "The file notes.txt is here.", {"The file notes.txt is here."}},
      {"markers", "Prices rose [1]. Costs fell [2].", {"Prices rose [1].", " Costs fell [2]."}},
      {"marker after period", "Prices rose. [1] Costs fell.", {"Prices rose. [1]", " Costs fell."}},
      {"two groups", "Up!  [1]\t[citation unavailable] next", {"Up!  [1]\t[citation unavailable]", " next"}},
      {"unclosed bracket", "Up. [1 next", {"Up.", " [1 next"}},
      {"closers", "He said \u201CGo.\u201D) Then", {"He said \u201CGo.\u201D)", " Then"}},
      {"repeated ends", "What?!... Yes", {"What?!...", " Yes"}},
      // The "?" and "!" of an address end no sentence; a "?" before a
      // space still does.
      {"query in an address",
       "Open https://example.org/find?q=rent&x=1 now. Done? Yes!",
       {"Open https://example.org/find?q=rent&x=1 now.", " Done?", " Yes!"}},
      {"address and file name", "Read tools.ietf.org/html and README.md first. Then", {"Read tools.ietf.org/html and README.md first.", " Then"}},
      {"no end", "no end here", {"no end here"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(spanTexts(c.text), c.want) << c.name;
}

TEST(CitationPeriodContinues, AbbreviationsCompareTheWholeWord) {
  struct Case {
    std::string text;
    bool want;  // the last period continues
  };
  // Titles and forms such as "e.g." and "vs." go on before either case, while "no." and a single
  // letter such as "Z." go on before a small letter but not before a capital. The word is compared
  // from its true beginning, so "systems." and "canvs." do not pass as "ms." and "vs.".
  const std::vector<Case> cases = {
      {"ask Dr. x", true},
      {"ask dr. X", true},
      {"the systems. x", false},
      {"the items. x", false},
      {"Mrs. x", true},
      {"hmrs. x", false},
      {"e.g. X", true},
      {"see.g. x", false},
      {"vs. X", true},
      {"canvs. x", false},
      {"no. x", true},
      {"no. X", false},
      {"casino. x", false},
      {"jr. x", true},
      {"dr.. x", false},
      {"3. x", false},
      {"x) . y", false},
      {"Z. x", true},
      {"Z. X", false},
      {"a.b. x", true},
      {"a.bc. x", false},
      {"\u00E9. x", true},
      {"\u00C9.\u00E9. x", true},
      {"ab.c.d. x", false},
  };
  for (const Case& c : cases) {
    // Picks the last period that has a space after it. For "dr.. x" that is index 3, the second
    // period, whose preceding character is a period and not the title.
    size_t at = c.text.rfind(". ");
    // Without this stop, a new row lacking a period and space would hand npos to the function and
    // test something other than the row intends.
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(citationPeriodContinues(c.text, at), c.want) << c.text;
  }
  // A period with a letter or digit directly after it stays inside its token, whereas one at the
  // end of the text has nothing to continue into.
  EXPECT_TRUE(citationPeriodContinues("v3.5", 2));
  EXPECT_TRUE(citationPeriodContinues("a.b", 1));
  EXPECT_FALSE(citationPeriodContinues("end.", 3));
  EXPECT_FALSE(citationPeriodContinues("x", 5));  // past the text
}

TEST(CitationPeriodClosesAbbreviation, DottedLettersAndEtc) {
  struct Case {
    std::string text;
    bool want;  // the final period belongs to the word before it
  };
  // A period that closes the text can both end the sentence and belong to the last word. Dotted
  // single letters and "etc." count, but "no.", "Dr.", a lone letter as in "Plan B." and dotted
  // digits do not. "a.bc." fails because its last part has two letters.
  const std::vector<Case> cases = {
      {"as on Linux, i.e.", true}, {"fruit, e.g.", true},  {"made in the U.S.", true}, {"pens, paper, etc.", true},
      {"the answer is no.", false}, {"Plan B.", false},    {"version 1.2.3.", false},   {"see README.md.", false},
      {"ask Dr.", false},           {"it ends.", false},   {"a.bc.", false},            {".", false},
  };
  for (const Case& c : cases) EXPECT_EQ(citationPeriodClosesAbbreviation(c.text, c.text.size() - 1), c.want) << c.text;
  EXPECT_FALSE(citationPeriodClosesAbbreviation("e.g", 2));  // not a period
}

TEST(CitationTerminatorContinues, QuestionAndExclamationInsideATokenOnly) {
  struct Case {
    std::string text;
    size_t at;
    bool want;
  };
  // What follows the mark decides. In "find?q=1" index 4 is the question mark and a letter
  // follows, so the token goes on; a space, a second mark, a closing quote, a bracket or the end
  // of the text lets the sentence end. A letter at the given index, as in "abc", is no terminator
  // and gives false.
  const std::vector<Case> cases = {
      {"find?q=1", 4, true}, {"Why? Because", 3, false}, {"Why?", 3, false},   {"Why?!", 3, false},
      {"Go!”", 2, false}, {"Go![1]", 2, false},       {"#!/path", 1, true}, {"3.5", 1, true},
      {"end. Next", 3, false}, {"abc", 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(citationTerminatorContinues(c.text, c.at), c.want) << c.text;
}

TEST(CapitalizedSentenceStartAfterPeriod, Cases) {
  // Index 3 is the period of "etc.". Reaching the end of the text counts as a sentence start, even
  // when closers and a marker had to be skipped first, as in the next line.
  EXPECT_TRUE(capitalizedSentenceStartAfterPeriod("etc.", 3));
  EXPECT_TRUE(capitalizedSentenceStartAfterPeriod("etc. \u201D) [2]", 3));
  EXPECT_TRUE(capitalizedSentenceStartAfterPeriod("etc.  \u01C5x", 3));  // title case
  EXPECT_TRUE(capitalizedSentenceStartAfterPeriod("etc. \u00C9t\u00E9", 3));
  EXPECT_FALSE(capitalizedSentenceStartAfterPeriod("etc. and", 3));
  // A digit has no case, so it does not count as a capitalized start.
  EXPECT_FALSE(capitalizedSentenceStartAfterPeriod("etc. 5", 3));
}

TEST(CitationLineContentOffset, Markers) {
  struct Case {
    std::string line;
    std::string content;
  };
  // Quote signs need no space after them, but a dash or a number does: "12. Twelve" loses its
  // marker and "12.5 percent" stays whole. A box is removed for a blank, "x" or "X", so "[y]"
  // remains as content. The number may be long, which is why "2024)" is taken off too.
  const std::vector<Case> cases = {
      {"- [x] Done and tested [3]", "Done and tested [3]"},
      {"* [ ] open", "open"},
      {"+ [X]done", "done"},
      {"- [y] other", "[y] other"},
      {"- [x", "[x"},
      {"1) First step.", "First step."},
      {"2024) was the year.", "was the year."},
      {"12. Twelve", "Twelve"},
      {"12.5 percent", "12.5 percent"},
      {"  > > - quoted", "quoted"},
      {">>x", "x"},
      {"\t-no space", "-no space"},
      {"-", "-"},
      {"", ""},
  };
  for (const Case& c : cases) {
    // An offset past the end would make substr throw, so the rows "-" and the empty line also
    // check that the result stays within the line.
    EXPECT_EQ(c.line.substr(citationLineContentOffset(c.line)), c.content) << c.line;
  }
}

TEST(CitationLabels, NormalizeAndClassify) {
  // Normalizing lowers the case, drops symbols and punctuation and leaves one space between words,
  // so a label is recognized whatever decoration surrounds it.
  EXPECT_EQ(normalizeCitationLabel("**Key points:**"), "key points");
  EXPECT_EQ(normalizeCitationLabel("\u26A0\uFE0F General context (not from your documents)"),
            "general context not from your documents");
  EXPECT_EQ(normalizeCitationLabel("  ## From -- the   Sources!  "), "from the sources");

  struct Case {
    std::string line;
    bool structural, general, sourceSection;
  };
  // The three answers are independent. "From your documents" is both structural and a source
  // section, while "Source evidence" opens a section without being structural. A heading may have
  // two number signs but not seven, and a rule must repeat one character, so "-*-" is ordinary
  // text.
  const std::vector<Case> cases = {
      {"## Findings", true, false, false},
      {"####### Seven", false, false, false},
      {"#hashtag", false, false, false},
      {"---", true, false, false},
      {"* * *", true, false, false},
      {"-*-", false, false, false},
      {"| --- | :-: |", true, false, false},
      {"```cpp", true, false, false},
      {"~~~", true, false, false},
      {"Summary:", true, false, false},
      {"[1] [2]", true, false, false},
      {"[1][citation unavailable]", true, false, false},
      {"", true, false, false},
      {"From your documents", true, false, true},
      {"Source evidence", false, false, true},
      {"General context (not from your documents)", false, true, false},
      {"General knowledge", false, true, false},
      {"General context, mostly (not from your documents)", false, true, false},
      {"General answer — no current source passages are attached to this answer.", false, true, false},
      {"Rent is due monthly.", false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isStructuralCitationLine(c.line), c.structural) << c.line;
    EXPECT_EQ(isExplicitGeneralLabel(c.line), c.general) << c.line;
    EXPECT_EQ(isSourceSectionLabel(c.line), c.sourceSection) << c.line;
  }
}

TEST(CitationCoverageUnits, LinesAndSections) {
  const citationNumberSet available = {"1", "3"};
  const std::string answer =
      "## Findings\n"
      "- [x] Done and tested [3]\n"
      "1) First step. Second step [1].\n"
      "Summary:\n"
      "| Rent | 900 |\n"
      "| --- | --- |\n"
      "> Quoted claim [01].\n"
      "General context (not from your documents)\n"
      "Tea is a drink.\n"
      "From your documents\n"
      "Back to sources [2].";
  // Eleven lines give seven units: the heading, "Summary:", the table's dash row and the two
  // section labels yield none, and one list line yields two. "[01]" stays uncovered because
  // numbers are compared as text, and "[2]" because it is not in the set. The second label ends
  // the exemption that the first one began.
  const std::vector<unitView> open = {
      {"Done and tested [3]", true, false},   {"First step.", false, false},        {"Second step [1].", true, false},
      {"| Rent | 900 |", false, false},       {"Quoted claim [01].", false, false}, {"Tea is a drink.", false, true},
      {"Back to sources [2].", false, false},
  };
  EXPECT_EQ(unitsOf(answer, &available, "open"), open);
  std::vector<unitView> guided = open;
  // Index 5 is "Tea is a drink.", the unit under the general label. The exemption belongs to open
  // mode, so guided mode must differ in this flag alone.
  guided[5].exempt = false;
  EXPECT_EQ(unitsOf(answer, &available, "guided"), guided);
  // Without an available set nothing is covered.
  for (const unitView& u : unitsOf(answer, nullptr, "guided")) EXPECT_FALSE(u.covered) << u;
}

TEST(CitationCoverageUnits, OffsetsPointIntoTheAnswer) {
  const std::string answer = "Intro line.\n  * Caf\u00E9 opens [1]. Closes late.";
  const citationNumberSet available = {"1"};
  auto units = citationCoverageUnits(answer, &available, "");
  ASSERT_EQ(units.size(), 3u);
  // The first line with its newline takes 12 bytes and the indent with its star 4, so the unit
  // starts at 16. Its text is 16 bytes long because the accented letter takes two, which gives the
  // end 32.
  EXPECT_EQ(units[1], (citationCoverageUnit{16, 32, true, false}));
  // Unlike a sentence span, a unit leaves out the blank before it.
  EXPECT_EQ(answer.substr(units[2].start, units[2].end - units[2].start), "Closes late.");
}

TEST(CitationUnitTests, TextTests) {
  EXPECT_TRUE(isSubstantiveCitationUnit("a [1]"));
  EXPECT_FALSE(isSubstantiveCitationUnit("[1] [citation unavailable] -- !"));
  EXPECT_TRUE(isSubstantiveCitationUnit("\u0661"));  // Arabic-Indic digit one

  const citationNumberSet available = {"2"};
  // One available number is enough; the unknown "[1]" beside it does no harm.
  EXPECT_TRUE(unitHasAvailableCitation("x [1] [2]", &available));
  EXPECT_FALSE(unitHasAvailableCitation("x [02]", &available));
  EXPECT_FALSE(unitHasAvailableCitation("x [2]", nullptr));

  // A marker is replaced by a space and runs of blanks shrink to one, otherwise "is" and "due"
  // would be glued together.
  EXPECT_EQ(citationUnitBareText("  Rent [1]  is[citation unavailable]due. "), "Rent is due.");
  // Rent, is, 900 and due are counted; the two dashes and the marker are not.
  EXPECT_EQ(citationUnitWordCount("Rent - is 900 [1] \u2014 due."), 4);

  EXPECT_TRUE(citationUnitIsLabelOnly("Summary [1]"));
  EXPECT_FALSE(citationUnitIsLabelOnly("Summary of rent [1]"));

  EXPECT_FALSE(citationUnitStatesSomething("Why is that?"));
  // The closing quote and the marker are passed over before the question mark is looked for.
  EXPECT_FALSE(citationUnitStatesSomething("Why is that?\u201D [1]"));
  EXPECT_FALSE(citationUnitStatesSomething("Summary [2]"));
  EXPECT_FALSE(citationUnitStatesSomething("Home \u2013 About \u2013 Contact"));
  EXPECT_TRUE(citationUnitStatesSomething("Rent is due."));

  EXPECT_TRUE(citationUnitIsNavigationChrome("Home \u2013 About \u2013 Contact"));
  // Two capitalized parts out of three are enough, but one is not. Two parts in total are too few,
  // and a period inside a part rules the line out.
  EXPECT_TRUE(citationUnitIsNavigationChrome("Home \u2013 about us \u2013 Contact"));
  EXPECT_FALSE(citationUnitIsNavigationChrome("Home \u2013 about us \u2013 contact"));
  EXPECT_FALSE(citationUnitIsNavigationChrome("Home \u2013 About. \u2013 Contact"));
  EXPECT_FALSE(citationUnitIsNavigationChrome("Home | About"));
  EXPECT_TRUE(citationUnitIsNavigationChrome("Home|About|Blog Posts"));

  // The pipe splits without spaces around it, while the hyphen and the other signs are shown with
  // a space on both sides.
  EXPECT_EQ(chromeSeparatorSplit("A \u2014 B \u00B7 C \u2022 D|E - F"), (Strings{"A", "B", "C", "D", "E", "F"}));
  // A space shared by two separators belongs to the first.
  EXPECT_EQ(chromeSeparatorSplit("A \u2013 \u00B7 B"), (Strings{"A", "\u00B7 B"}));
  // Three words pass and four do not; a colon, a small first letter or blank text also fails.
  EXPECT_TRUE(chromeLabelSegment(" Blog Posts Today "));
  EXPECT_FALSE(chromeLabelSegment("Blog Posts Of Today"));
  EXPECT_FALSE(chromeLabelSegment("Blog: Posts"));
  EXPECT_FALSE(chromeLabelSegment("blog"));
  EXPECT_FALSE(chromeLabelSegment("  "));

  EXPECT_FALSE(citationUnitIsSelfContained("However, it rose."));
  EXPECT_FALSE(citationUnitIsSelfContained("\u201CThey\u201D left."));
  EXPECT_FALSE(citationUnitIsSelfContained("[1]"));
  EXPECT_TRUE(citationUnitIsSelfContained("The rent rose [1]."));
  EXPECT_TRUE(citationUnitIsSelfContained("Thesis holds."));
  // Pins the length of the list, so adding or removing an opener means changing this number as
  // well.
  EXPECT_EQ(citationOrphanOpeners.size(), 35u);
}

TEST(CitationMarkers, FindAndCompareAsText) {
  // 5000 digits fit no integer type, so the row fails if a number is ever converted instead of
  // being kept as text.
  std::string digits(5000, '7');
  std::string text = "a [12] b [x] [" + digits + "] [0]";
  std::vector<std::string> numbers;
  // Resuming at the end of the last marker makes the scan move forward and stop.
  for (auto m = findCitationMarker(text, 0); m; m = findCitationMarker(text, m->end)) {
    EXPECT_EQ(text.substr(m->start, m->end - m->start), "[" + std::string(m->number) + "]");
    numbers.emplace_back(m->number);
  }
  EXPECT_EQ(numbers, (Strings{"12", digits, "0"}));
  EXPECT_FALSE(findCitationMarker(text, text.size()));
}

// The marker scanner finds exactly what the pattern \[(\d+)\] finds, run
// over bytes, on random texts of brackets, digits and other bytes.
TEST(CitationMarkers, ScannerMatchesThePattern) {
  re2::RE2::Options options;
  // The bytes 0x80 and 0xFF are not valid UTF-8. With Latin-1 the pattern sees one character per
  // byte, so its positions can be compared with the scanner's.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  const re2::RE2 reCiteNum("\\[(\\d+)\\]", options);
  ASSERT_TRUE(reCiteNum.ok());
  // The brackets are listed twice to make them more frequent, since a random text rarely forms a
  // whole marker.
  const std::string alphabet = "[[]]0123456789a \n\x80\xFF";
  // The fixed seed and the plain remainders below give the same texts on every run, so a failure
  // can be repeated.
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    std::vector<std::string> want, got;
    re2::StringPiece input(text), groups[2];
    size_t pos = 0;
    while (pos <= text.size() && reCiteNum.Match(input, pos, text.size(), re2::RE2::UNANCHORED, groups, 2)) {
      size_t start = static_cast<size_t>(groups[0].data() - text.data());
      // Position and digits are joined into one string, so a right number found at a wrong place
      // still counts as a difference.
      want.push_back(std::to_string(start) + ":" + std::string(groups[1].data(), groups[1].size()));
      pos = start + groups[0].size();
    }
    for (auto m = findCitationMarker(text, 0); m; m = findCitationMarker(text, m->end)) {
      got.push_back(std::to_string(m->start) + ":" + std::string(m->number));
    }
    ASSERT_EQ(got, want) << text;
  }
}

}  // namespace
}  // namespace vemo::agent
