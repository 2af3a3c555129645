/*
 * Extracts the document a question names as a list of terms and decides whether a drafted answer
 * must stop because that document is not behind it. The extraction tries a file name, then an
 * identifier, then an anchored phrase. The stop checks compare those terms with the terms of
 * titles and sections, and match citation markers in the answer to source numbers. The guided
 * check weighs retrieved hits and citations, the strict one only the cited sources. Both hand back
 * the name with the verdict, so that the stop and trace texts can quote it.
 */
#include "internal/agent/named_source.h"

#include <re2/re2.h>

#include <array>
#include <unordered_set>

#include "internal/agent/citation_units.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/source_basis.h"
#include "internal/retrieval/cross_source.h"
#include "internal/retrieval/direct_support.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/retrieval/source_anchor.h"
#include "internal/retrieval/word_set.h"

namespace vemo::agent {
namespace {

// UTF-8 patterns: \b is an ASCII word boundary in RE2, \p{..} the Unicode
// classes, as the patterns are meant to read.
const re2::RE2& reNamedSourceFilename() {
  // The stem may hold dots and hyphens but no spaces, so "Annual Report.pdf" yields only
  // "Report.pdf".
  static const re2::RE2 re = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return re2::RE2(
        "(?i)\\b[\\p{L}\\p{N}][\\p{L}\\p{N}._'\u2019&()+-]*\\."
        "(pdf|docx|doc|md|markdown|txt|rtf|odt|htm|html|csv|tsv|xlsx|xls|pptx|ppt|epub|json|xml)\\b",
        options);
  }();
  return re;
}

const re2::RE2& reNamedSourceIdentifier() {
  // Case matters, and at least two hyphenated groups must follow the first: "ISO-9001-2015"
  // matches, "ISO-9001" and "iso-9001-2015" do not.
  static const re2::RE2 re = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return re2::RE2("\\b\\p{Lu}[\\p{Lu}\\p{N}]+(?:-[\\p{Lu}\\p{N}]+){2,}\\b", options);
  }();
  return re;
}

// The nouns people use for a kind of document ("the staff handbook", "the
// board minutes", "the product specification"): a source phrase of two or
// more words that holds one names a particular source.
constexpr std::array<std::string_view, 51> kDocumentKindWords = {
    "faq",           "pdf",          "call",       "deck",       "form",       "memo",       "plan",
    "spec",          "annex",        "brief",      "guide",      "paper",      "sheet",      "study",
    "terms",         "letter",       "manual",     "notice",     "policy",     "report",     "slides",
    "article",       "booklet",      "dossier",    "leaflet",    "minutes",    "summary",    "appendix",
    "brochure",      "bulletin",     "circular",   "contract",   "decision",   "guidance",   "handbook",
    "protocol",      "rulebook",     "template",   "agreement",  "checklist",  "directive",  "factsheet",
    "statement",     "guidelines",   "memorandum", "prospectus", "regulation", "whitepaper", "presentation",
    "questionnaire", "specification"};

const retrieval::WordSet& documentKindWords() {
  static const retrieval::WordSet set{std::span<const std::string_view>(kDocumentKindWords)};
  return set;
}

// The comparison is exact, so it relies on terms arriving in lower case. The result can be empty
// although terms were given, for example when "the" was the only one.
namedSource withoutArticles(std::vector<std::string> terms) {
  namedSource out;
  out.reserve(terms.size());
  for (std::string& t : terms) {
    if (t == "a" || t == "an" || t == "the") continue;
    out.push_back(std::move(t));
  }
  return out;
}

bool hasLetter(std::string_view s) {
  bool found = false;
  core::ForEachRune(s, [&](char32_t r, size_t, size_t) { found = found || core::IsLetter(r); });
  return found;
}

// Counts characters rather than bytes, so that a single accented letter is not taken for a part of
// two characters.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  core::ForEachRune(s, [&](char32_t, size_t, size_t) { ++n; });
  return n;
}

// An identifier qualifies with a part holding no letter and a lettered part
// of at least two characters ("ISO-9001-2015", not "AB-CD-EF" or "A1-B2-C3").
bool identifierQualifies(std::string_view match) {
  bool bare = false;
  bool lettered = false;
  for (std::string_view part : core::Split(match, "-")) {
    if (!hasLetter(part)) {
      bare = true;
    } else if (runeCount(part) >= 2) {
      lettered = true;
    }
  }
  // A match of the identifier pattern begins with an upper-case letter followed by at least one
  // more letter or digit, so its first part already counts as lettered. For such a match the part
  // without letters is what decides.
  return bare && lettered;
}

void appendTerms(std::vector<std::string>& into, std::string_view text) {
  for (std::string& t : retrieval::normalizedRetrievalTerms(text)) into.push_back(std::move(t));
}

// A missing key and a value that is not text both give an empty string, so such a field adds
// nothing to the identity of a hit.
std::string payloadText(const store::PayloadMap& payload, std::string_view key) {
  auto it = payload.find(std::string(key));
  if (it == payload.end() || !it->second.IsString()) return {};
  return it->second.String();
}

// A subset test in which order and extra terms do not matter: the name {annual, report} is carried
// by {report, 2023, annual}. An empty name passes, so callers deal with that case first.
bool carriedBy(const std::vector<std::string>& identityTerms, const namedSource& name) {
  retrieval::retrievalTermSet set = retrieval::newRetrievalTermSet(identityTerms);
  for (const std::string& word : name) {
    if (!set.has(word)) return false;
  }
  return true;
}

// The set holds views, so it must not outlive the answer. Numbers stay text, which is why callers
// convert a source's N with std::to_string before looking it up. Repeated markers collapse into
// one entry.
std::unordered_set<std::string_view> citedNumbers(std::string_view answer) {
  std::unordered_set<std::string_view> cited;
  for (auto m = findCitationMarker(answer, 0); m; m = findCitationMarker(answer, m->end)) cited.insert(m->number);
  return cited;
}

std::string joinedName(const namedSource& name) { return core::JoinStrings(name, " "); }

}  // namespace

bool isDocumentKindWord(std::string_view word) { return documentKindWords().contains(word); }

namedSource namedSourceIdentifier(std::string_view question) {
  size_t pos = 0;
  while (pos <= question.size()) {
    re2::StringPiece m;
    if (!reNamedSourceIdentifier().Match(question, pos, question.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    std::string_view found(m.data(), m.size());
    // The first match that qualifies wins, not the first match. In "AB-CD-EF and ISO-9001-2015"
    // the first match has no part without letters, so the search resumes at offset 8 and finds the
    // second.
    if (identifierQualifies(found)) return withoutArticles(retrieval::normalizedRetrievalTerms(found));
    size_t end = static_cast<size_t>(m.data() - question.data()) + m.size();
    // An empty match would leave pos where it was, so one is added to keep the loop moving.
    pos = m.empty() ? end + 1 : end;
  }
  return {};
}

namedSource namedSourceInQuestion(std::string_view question) {
  re2::StringPiece file;
  if (reNamedSourceFilename().Match(question, 0, question.size(), re2::RE2::UNANCHORED, &file, 1)) {
    std::string_view match(file.data(), file.size());
    // Cuts at the last dot because the stem may hold dots itself: "Q3-report.v2.pdf" gives
    // "Q3-report.v2". The pattern requires a dot before the extension, so rfind finds one.
    return withoutArticles(retrieval::normalizedRetrievalTerms(match.substr(0, match.rfind('.'))));
  }
  if (namedSource id = namedSourceIdentifier(question); !id.empty()) return id;
  const retrieval::TermSet meaningful = retrieval::meaningfulRetrievalQueryTerms(question);
  const retrieval::TermSet support =
      retrieval::directRetrievalSupportTerms(question, meaningful, retrieval::crossSourceQuery(question));
  namedSource phrase = withoutArticles(retrieval::sourceAnchoredQuestionTerms(question, support).sourcePhrase);
  // A kind word alone, as in "the report", loses its article, leaves one term and names no
  // particular document.
  if (phrase.size() < 2) return {};
  for (const std::string& word : phrase) {
    // The kind word only qualifies the phrase; the whole phrase is the name, so its other words
    // must be found in a source too.
    if (isDocumentKindWord(word)) return phrase;
  }
  return {};
}

bool retrievedOriginalCarriesNamedSource(const std::vector<store::Hit>& hits, const namedSource& name) {
  if (name.empty()) return false;
  for (const store::Hit& hit : hits) {
    // Material that is not an original source is skipped even when its title holds the name, since
    // it may only talk about the document.
    if (indexer::sourceBasis(hit.Payload) != indexer::BasisOriginalSource) continue;
    // Collected afresh for each hit: the words of a name may be spread over title, system and
    // section path of one hit, but not over several hits.
    std::vector<std::string> identity;
    appendTerms(identity, payloadText(hit.Payload, indexer::payload::Title));
    appendTerms(identity, payloadText(hit.Payload, indexer::payload::System));
    appendTerms(identity, payloadText(hit.Payload, indexer::payload::SectionPath));
    if (carriedBy(identity, name)) return true;
  }
  return false;
}

bool answerCitesAnOriginalSource(std::string_view answer, const std::vector<Source>& sources) {
  const auto cited = citedNumbers(answer);
  if (cited.empty()) return false;
  for (const Source& s : sources) {
    if (s.Basis == indexer::BasisOriginalSource && cited.contains(std::to_string(s.N))) return true;
  }
  return false;
}

bool sourceIdentityCarriesNamedSource(const Source& source, const namedSource& name) {
  // The opposite of retrievedOriginalCarriesNamedSource, which gives false for an empty name: here
  // no name means there is nothing to contradict.
  if (name.empty()) return true;
  std::vector<std::string> identity;
  appendTerms(identity, source.Title);
  appendTerms(identity, source.Section);
  return carriedBy(identity, name);
}

namedSourceStop guidedNamedSourceStopApplies(std::string_view evidenceMode, std::string_view question,
                                             std::string_view answer, const std::vector<store::Hit>& hits,
                                             const std::vector<Source>& sources) {
  if (evidenceMode != "guided") return {};
  namedSourceStop out{namedSourceInQuestion(question), false};
  if (out.name.empty()) return out;
  // Either finding prevents the stop. If the question names the staff handbook, the hits belong to
  // a travel policy and the draft cites only a derived source, the stop applies; one citation of
  // an original source lifts it, whichever document that is.
  out.applies = !retrievedOriginalCarriesNamedSource(hits, out.name) && !answerCitesAnOriginalSource(answer, sources);
  return out;
}

namedSourceStop strictNamedSourceStopApplies(std::string_view evidenceMode, std::string_view question,
                                             std::string_view answer, const std::vector<Source>& sources) {
  if (evidenceMode != "strict") return {};
  namedSourceStop out{namedSourceInQuestion(question), false};
  // A question that compares sources may rightly cite other documents, so the stop is off, though
  // the name is still returned.
  if (out.name.empty() || retrieval::crossSourceQuery(question)) return out;
  const auto cited = citedNumbers(answer);
  bool anyCited = false;
  for (const Source& s : sources) {
    if (!cited.contains(std::to_string(s.N))) continue;
    // One cited source that carries the name is enough, whatever else the answer cites.
    if (sourceIdentityCarriesNamedSource(s, out.name)) return out;
    anyCited = true;
  }
  // Stays false when no marker matches a listed source: an answer citing only [9] out of three
  // sources does not trigger this stop.
  out.applies = anyCited;
  return out;
}

// A stop can apply only after the check for an empty name, so on that path the quotation marks
// enclose at least one word.
std::string namedSourceMissingStop(const namedSource& name) {
  return "\u26A0\uFE0F Unverified \u2014 Your question asks about \u201C" + joinedName(name) +
         "\u201D, and a document of that name is not in the library I searched. The passages I found belong to "
         "other sources, and the only thing the draft could cite was material a model wrote about them \u2014 not "
         "the document you named. I stopped rather than describe a document I have never read. Import it, or ask "
         "about one of the sources listed below.";
}

std::string namedSourceMissingTrace(const namedSource& name) {
  return "named-source check: the question named \u201C" + joinedName(name) +
         "\u201D, no retrieved passage of your own text belongs to it, and the draft cited only derived material "
         "\u2014 honest stop shown";
}

// Speaks of passages that can be cited, because the strict check looks at the cited sources and
// not at the retrieved hits.
std::string strictNamedSourceStop(const namedSource& name) {
  return "\u26A0\uFE0F Unverified \u2014 Your question asks about \u201C" + joinedName(name) +
         "\u201D, and no passage I can cite comes from a document of that name \u2014 it is not present in what I "
         "searched. The passages I found belong to other documents, and what they say about themselves is not "
         "evidence about the one you named. I stopped rather than answer from the wrong document. Import it, or "
         "ask about one of the sources listed below.";
}

std::string strictNamedSourceTrace(const namedSource& name) {
  return "named-source check: the question named \u201C" + joinedName(name) +
         "\u201D, and no cited passage belongs to a document of that name \u2014 honest stop shown";
}

}  // namespace vemo::agent
