#include "internal/agent/analysis.h"

#include <re2/re2.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <unordered_map>

#include "internal/agent/citation_units.h"
#include "internal/agent/search_query.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/retrieval/retrieval_terms.h"

namespace vemo::agent {
namespace {

// "does not mention X", "not provided X": group 1 is what is said to be
// missing. RE2's \b, \s and \d are ASCII classes.
const RE2& absencePattern() {
  static const RE2 re(
      R"((?i)\b(?:does\s+not|doesn't|did\s+not|not)\s+(?:mention(?:ed)?|state(?:d)?|provide(?:d)?|include(?:d)?|contain(?:ed)?)\s+([^\[.!?\n]+))");
  return re;
}

// "X is not mentioned in the passage [2]": group 1 is X.
const RE2& absentInPassagePattern() {
  static const RE2 re(
      R"((?i)\b([^.!?\n\[]+?)\s+(?:is|was|were|are)\s+not\s+(?:mentioned|stated|provided|included|contained)\s+in\s+(?:the\s+)?(?:passage|source|document|record)\s*(?:\[\d+\])?)");
  return re;
}

constexpr std::array<std::string_view, 26> kDetailStopWords = {
    "a",   "an", "and", "are",     "as",     "at",     "by",   "document", "for",  "from", "in",  "is",   "it",
    "its", "of", "on",  "passage", "record", "source", "that", "the",      "this", "to",   "was", "were", "with",
};

}  // namespace

std::string comparisonPrompt(std::string_view topic, const std::vector<Source>& sources) {
  std::string out =
      "Different knowledge systems address the same topic in the numbered passages below.\n"
      "Return no more than 220 words using exactly these short sections:\n"
      "1. Active conclusion\n"
      "2. Agreements\n"
      "3. Differences or superseded information\n"
      "4. Missing information\n"
      "Cite each source-derived statement as [n] and always name which system says what. Before saying a cited "
      "passage does not mention or provide a detail, check that exact passage again: never call a detail absent "
      "if the cited passage states it. If evidence conflicts, identify the conflict and any newer/superseding "
      "evidence; do not invent a reconciliation.\n"
      "\n"
      "Passages:\n";
  for (const Source& s : sources) {
    out += fmt::format("[{}] ({} \u2014 {}) {}\n\n", s.N, s.Section, s.Title, s.Text);
  }
  out += "Topic: ";
  out += topic;
  out += "\nAnalysis:";
  return out;
}

namespace {

// Counts the words that start in text[from, to), given whether the rune
// before `from` is part of a word; updates that flag.
int countWordStarts(std::string_view text, size_t from, size_t to, bool& inWord) {
  int words = 0;
  for (size_t i = from; i < to;) {
    core::DecodedRune d = core::DecodeRune(text.substr(0, to), i);
    bool wordRune = !(d.rune == core::RuneError && d.size == 1) && (core::IsLetter(d.rune) || core::IsDigit(d.rune));
    if (wordRune && !inWord) ++words;
    inWord = wordRune;
    i += d.size;
  }
  return words;
}

}  // namespace

int comparisonWordCount(std::string_view text) {
  bool inWord = false;
  return countWordStarts(text, 0, text.size(), inWord);
}

boundedComparison boundComparisonAnswer(std::string_view answer) {
  if (comparisonWordCount(answer) <= comparisonMaxWords) return {std::string(answer), false};
  // The words of each longer prefix are counted from where the last one
  // ended, carrying whether that end was inside a word.
  size_t keptEnd = 0;
  bool kept = false;
  int words = 0;
  size_t counted = 0;
  bool inWord = false;
  for (const citationSpan& span : citationSentenceSpans(answer)) {
    if (span.end > counted) {
      words += countWordStarts(answer, counted, span.end, inWord);
      counted = span.end;
    }
    if (words > comparisonMaxWords) break;
    keptEnd = span.end;
    kept = true;
  }
  if (!kept) return {std::string(comparisonTooLongText), true};
  return {std::string(core::TrimSpace(answer.substr(0, keptEnd))), true};
}

std::vector<std::string> comparisonDetailKeywords(std::string_view detail) {
  std::vector<std::string> out;
  for (std::string& term : retrieval::normalizedRetrievalTerms(detail)) {
    if (std::find(kDetailStopWords.begin(), kDetailStopWords.end(), term) != kDetailStopWords.end()) continue;
    if (core::RuneCount(term) < 3 && !core::IsDigit(core::DecodeRune(term).rune)) continue;
    if (std::find(out.begin(), out.end(), term) != out.end()) continue;
    out.push_back(std::move(term));
  }
  return out;
}

bool contradictoryComparisonAbsenceReference(std::string_view answer, const std::vector<Source>& sources) {
  std::unordered_map<std::string, std::string> normalized;
  for (const Source& s : sources) normalized.emplace(std::to_string(s.N), normalizeSearchQuery(s.Text));
  if (normalized.empty()) return false;
  for (const citationSpan& span : citationSentenceSpans(answer)) {
    std::string_view sentence = answer.substr(span.start, span.end - span.start);
    // Invalid bytes read as U+FFFD, so the classes treat them as one
    // character each, as the pattern language of the rest of the system does.
    std::string text = core::ToValidUTF8(sentence);
    std::vector<std::string> details;
    re2::StringPiece group;
    if (RE2::PartialMatch(text, absencePattern(), &group)) details.emplace_back(group.data(), group.size());
    if (RE2::PartialMatch(text, absentInPassagePattern(), &group)) details.emplace_back(group.data(), group.size());
    for (const std::string& detail : details) {
      std::vector<std::string> keywords = comparisonDetailKeywords(detail);
      if (keywords.empty()) continue;
      for (size_t from = 0;;) {
        std::optional<citationMarker> m = findCitationMarker(sentence, from);
        if (!m) break;
        from = m->end;
        auto it = normalized.find(std::string(m->number));
        if (it == normalized.end()) continue;
        bool all = std::all_of(keywords.begin(), keywords.end(),
                               [&](const std::string& k) { return core::Contains(it->second, k); });
        if (all) return true;
      }
    }
  }
  return false;
}

}  // namespace vemo::agent
