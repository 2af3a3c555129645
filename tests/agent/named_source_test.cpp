/*
 * Checks how a document named in a question is recognised, and when an answer is stopped because
 * it does not rest on that document. The finder turns a question into lower-case words, taken from
 * a file name, an identifier such as ISO-9001-2015, or a describing word followed by a kind of
 * document. Those words are then looked for in the titles and sections of retrieved hits and cited
 * sources. The guided and strict stops combine these steps, and the last test fixes the exact
 * texts for a given name. The tests share only constants and small builders, so they can run in
 * any order.
 */
#include "internal/agent/named_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/core/strings.h"
#include "internal/indexer/source_basis.h"

namespace vemo::agent {
namespace {

using core::json::Value;

// An empty name becomes "", which is how the tables below write that nothing was named.
std::string joined(const namedSource& name) { return core::JoinStrings(name, " "); }

TEST(NamedSourceTest, NamedSourceInQuestion) {
  struct Case {
    const char* question;
    const char* want;
  };
  // A file name goes before an identifier: "the.pdf and ISO-9001-2015" gives nothing, though the
  // identifier alone would match. A space bounds the file name, so "Q3 (final) notes.v2.docx"
  // keeps only "notes v2", while "(final)notes.v2.docx" keeps "final" too. Identifiers need a
  // capital prefix longer than one letter and then groups of digits, so X-1-2, A1-B2-C3 and
  // iso-9001-2015 yield nothing. A described name needs a word before its kind word, so "the
  // report" alone names no document.
  const Case cases[] = {
      {"What does Budget_2024.PDF say about travel?", "budget 2024"},
      // A file name ends the search even when its stem yields no word.
      {"Summarise the.pdf", ""},
      {"Summarise the.pdf and ISO-9001-2015 please", ""},
      {"Is Q3 (final) notes.v2.docx current?", "notes v2"},
      {"Is (final)notes.v2.docx current?", "final notes v2"},
      {"Compare O’Brien&Co+plan.txt", "o brien and co plan"},
      {"what is notes.pages about", ""},
      {"what is notes.pdfx about", ""},
      // \b is an ASCII boundary: the match cannot start at a non-ASCII letter.
      {"Was sagt Überblick.pdf dazu?", "berblick"},
      {"What does ISO-9001-2015 require?", "iso 9001 2015"},
      {"Is AB-CD-EF in force?", ""},
      {"Is A1-B2-C3 in force?", ""},
      {"Is X-1-2 in force?", ""},
      {"Do AB-CD-EF or RFC-7231-2 apply?", "rfc 7231 2"},
      {"Does iso-9001-2015 apply?", ""},
      {"What does the annual report say about travel costs?", "annual report"},
      {"According to the employee handbook, how many leave days are there?", "employee handbook"},
      {"What does Maria say about travel costs?", ""},
      {"What do her notes say about travel costs?", ""},
      {"What does the report say about travel costs?", ""},
      {"What does Maria Lopez say about travel costs?", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(joined(namedSourceInQuestion(c.question)), c.want) << c.question;
}

TEST(NamedSourceTest, EveryFileExtensionInAnyCase) {
  const char* extensions[] = {"pdf", "docx", "doc",  "md",  "markdown", "txt", "rtf",  "odt",  "htm", "html",
                              "csv", "tsv",  "xlsx", "xls", "pptx",     "ppt", "epub", "json", "xml"};
  // Each of the 19 extensions is tried in lower and upper case. The extension must vanish from the
  // name and the hyphen must split the stem, so all 38 questions give "q3 notes".
  for (const char* ext : extensions) {
    for (std::string e : {std::string(ext), core::ToUpper(ext)}) {
      std::string q = "What does q3-notes." + e + " say?";
      EXPECT_EQ(joined(namedSourceInQuestion(q)), "q3 notes") << q;
    }
  }
}

TEST(NamedSourceTest, DocumentKindWords) {
  const std::string kinds =
      "faq pdf call deck form memo plan spec annex brief guide paper sheet study terms letter manual notice policy "
      "report slides article booklet dossier leaflet minutes summary appendix brochure bulletin circular contract "
      "decision guidance handbook protocol rulebook template agreement checklist directive factsheet statement "
      "guidelines memorandum prospectus regulation whitepaper presentation questionnaire specification";
  int n = 0;
  for (std::string_view word : core::Fields(kinds)) {
    EXPECT_TRUE(isDocumentKindWord(word)) << word;
    ++n;
  }
  // Guards the list itself: a word lost from the string above would otherwise just go unchecked.
  // It does not show that the function accepts only these 51.
  EXPECT_EQ(n, 51);
  // Matching is exact and case-sensitive, so words have to be lower-cased before they are passed
  // in, and a plural passes only if it is listed itself, as "guidelines" is.
  for (const char* other : {"", "reports", "Report", "notes", "file", "document", "book"}) {
    EXPECT_FALSE(isDocumentKindWord(other)) << other;
  }
}

TEST(NamedSourceTest, IdentifierStepAlone) {
  // Called directly, this step passes over budget.pdf. The rule that a file name ends the search
  // belongs to namedSourceInQuestion.
  EXPECT_EQ(joined(namedSourceIdentifier("see budget.pdf and ISO-9001-2015")), "iso 9001 2015");
  // With two identifiers, the first in the text is taken.
  EXPECT_EQ(joined(namedSourceIdentifier("GDPR-2016-679 and ISO-9001-2015")), "gdpr 2016 679");
  EXPECT_TRUE(namedSourceIdentifier("the annual report").empty());
}

// Leaves empty optional fields out of the payload instead of storing "", so hits built from two
// arguments also cover missing keys.
store::Hit namedSourceHit(std::string level, std::string title, std::string system = "", std::string section = "") {
  store::Hit h;
  h.Payload["level"] = Value(level);
  h.Payload["title"] = Value(title);
  if (!system.empty()) h.Payload["system"] = Value(system);
  if (!section.empty()) h.Payload["section_path"] = Value(section);
  return h;
}

// n is the number an answer cites: the source built with n = 2 is the one "[2]" points to.
Source sourceWithBasis(int n, std::string basis, std::string title, std::string section = "") {
  Source s;
  s.N = n;
  s.Basis = std::move(basis);
  s.Title = std::move(title);
  s.Section = std::move(section);
  s.Text = "text";
  return s;
}

const std::string kOriginal(indexer::BasisOriginalSource);
const std::string kDerived(indexer::BasisDocSummary);

TEST(NamedSourceTest, IdentityTerms) {
  const namedSource name = {"annual", "report"};
  EXPECT_TRUE(retrievedOriginalCarriesNamedSource({namedSourceHit("leaf", "Annual Report 2024")}, name));
  // Title, perspective and section together; tolerant of word endings.
  EXPECT_TRUE(retrievedOriginalCarriesNamedSource({namedSourceHit("leaf", "Finance", "Annual", "Reports / travel")}, name));
  // A summary hit does not count even with both words in its title. The next hit is a leaf, but
  // lacks "report": every word of the name is needed.
  EXPECT_FALSE(retrievedOriginalCarriesNamedSource({namedSourceHit("doc_summary", "Annual Report 2024")}, name));
  EXPECT_FALSE(retrievedOriginalCarriesNamedSource({namedSourceHit("leaf", "Annual budget")}, name));
  // An empty name matches no hit, while the check on a source below accepts an empty name.
  EXPECT_FALSE(retrievedOriginalCarriesNamedSource({namedSourceHit("leaf", "Annual Report")}, {}));
  // A text field that is not text counts as empty.
  store::Hit odd = namedSourceHit("leaf", "Annual");
  odd.Payload["section_path"] = Value(int64_t{7});
  EXPECT_FALSE(retrievedOriginalCarriesNamedSource({odd}, name));

  EXPECT_TRUE(sourceIdentityCarriesNamedSource(sourceWithBasis(1, kOriginal, "Budget"), {}));
  // Title and section are read together: "Annual" comes from one, and "Reporting" in the other
  // satisfies "report".
  EXPECT_TRUE(sourceIdentityCarriesNamedSource(sourceWithBasis(1, kOriginal, "The Annual", "Finance · Reporting"), name));
  EXPECT_FALSE(sourceIdentityCarriesNamedSource(sourceWithBasis(1, kOriginal, "Annual"), name));

  const std::vector<Source> sources = {sourceWithBasis(1, kDerived, "A"), sourceWithBasis(2, kOriginal, "B")};
  EXPECT_TRUE(answerCitesAnOriginalSource("It rose [2].", sources));
  EXPECT_FALSE(answerCitesAnOriginalSource("It rose [1].", sources));
  // A number with a leading zero is not read as a citation of source 2.
  EXPECT_FALSE(answerCitesAnOriginalSource("It rose [02].", sources));
  EXPECT_FALSE(answerCitesAnOriginalSource("It rose.", sources));
}

TEST(NamedSourceTest, EachStopInItsModeOnly) {
  const std::string q = "What does the annual report say about travel costs?";
  // Here the name appears only in a doc_summary hit, which does not count as a retrieved original.
  const std::vector<store::Hit> otherHits = {namedSourceHit("leaf", "Travel policy"), namedSourceHit("doc_summary", "Annual report")};
  const std::vector<store::Hit> namedHit = {namedSourceHit("leaf", "Annual report 2024")};
  // Source 1 carries the name but is derived, source 2 is an original of another document, and
  // source 3 is an original with the name. The number cited in a row therefore selects the
  // situation it tests.
  const std::vector<Source> sources = {sourceWithBasis(1, kDerived, "Annual report 2024"), sourceWithBasis(2, kOriginal, "Travel policy"),
                                       sourceWithBasis(3, kOriginal, "Annual report 2024")};
  struct Case {
    const char* name;
    std::string mode, question, answer;
    std::vector<store::Hit> hits;
    bool guided, strict;
  };
  // Guided stops when a document is named, the answer cites no original and no leaf hit carries
  // the name. Strict stops when something is cited and none of the cited sources carries the name.
  // One match is enough to prevent that, as in "[2][3]", and it may be a derived source, as in
  // "[1]".
  const Case cases[] = {
      {"guided, only derived cited", "guided", q, "Costs rose [1].", otherHits, true, false},
      {"guided, an original of another document cited", "guided", q, "Costs rose [2].", otherHits, false, false},
      {"guided, a retrieved original carries the name", "guided", q, "Costs rose [1].", namedHit, false, false},
      {"guided, nothing named", "guided", "What are travel costs?", "Costs rose [1].", otherHits, false, false},
      {"strict, cited passage of another document", "strict", q, "Costs rose [2].", otherHits, false, true},
      {"strict, second cited passage carries the name", "strict", q, "Costs rose [2][3].", otherHits, false, false},
      {"strict, derived summary carries the name", "strict", q, "Costs rose [1].", otherHits, false, false},
      {"strict, nothing cited", "strict", q, "Costs rose.", otherHits, false, false},
      {"strict, comparison", "strict", "Compare the annual report with the budget memo.", "Costs rose [2].", otherHits,
       false, false},
      {"open", "open", q, "Costs rose [2].", otherHits, false, false},
      {"open, derived only", "open", q, "Costs rose [1].", otherHits, false, false},
      {"mode compared exactly", "Guided", q, "Costs rose [1].", otherHits, false, false},
  };
  for (const Case& c : cases) {
    // Both checks run on every row, so a strict row also shows that the guided stop stays silent,
    // and the reverse. Strict takes no hits because it judges by the cited sources alone.
    namedSourceStop g = guidedNamedSourceStopApplies(c.mode, c.question, c.answer, c.hits, sources);
    namedSourceStop s = strictNamedSourceStopApplies(c.mode, c.question, c.answer, sources);
    EXPECT_EQ(g.applies, c.guided) << c.name;
    EXPECT_EQ(s.applies, c.strict) << c.name;
    if (g.applies) {
      EXPECT_EQ(joined(g.name), "annual report") << c.name;
    }
    if (s.applies) {
      EXPECT_EQ(joined(s.name), "annual report") << c.name;
    }
  }
}

TEST(NamedSourceTest, StopTexts) {
  const namedSource name = {"budget", "2024"};
  // The wording is compared in full, so a change to the text, its curly quotes or its dashes has
  // to be made here too. The compiler joins the adjacent pieces, which is why each carries its own
  // trailing space.
  EXPECT_EQ(
      namedSourceMissingStop(name),
      "⚠️ Unverified — Your question asks about “budget 2024”, and a document of that name is not in the "
      "library "
      "I searched. The passages I found belong to other sources, and the only thing the draft could cite was "
      "material a model wrote about them — not the document you named. I stopped rather than describe a "
      "document I have never read. Import it, or ask about one of the sources listed below.");
  EXPECT_EQ(namedSourceMissingTrace(name),
            "named-source check: the question named “budget 2024”, no retrieved passage of your own text belongs to "
            "it, and the draft cited only derived material — honest stop shown");
  // Speaks of passages that can be cited, where the guided text speaks of derived material, in
  // line with the different conditions of the two stops.
  EXPECT_EQ(strictNamedSourceStop(name),
            "⚠️ Unverified — Your question asks about “budget 2024”, and no passage I can cite comes from a "
            "document "
            "of that name — it is not present in what I searched. The passages I found belong to other documents, "
            "and what they say about themselves is not evidence about the one you named. I stopped rather than "
            "answer from the wrong document. Import it, or ask about one of the sources listed below.");
  EXPECT_EQ(strictNamedSourceTrace(name),
            "named-source check: the question named “budget 2024”, and no cited passage belongs to a document of "
            "that name — honest stop shown");
}

}  // namespace
}  // namespace vemo::agent
