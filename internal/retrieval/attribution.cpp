/*
 * Splits a question containing "according to" into the words that name a source and the words
 * asked about, then filters them into term sets. Both readings normalise the query to NFC, find
 * the phrase and check for words before it; they differ in where the source name ends when the
 * attribution opens the question. That end is sought at the last delimiter followed by a question
 * clause, or else at the last auxiliary or copula. The linear clause search works on bits from
 * wordClass, which must agree with the word predicates that retrievalAttributionQuestionClause
 * calls.
 */
#include "internal/retrieval/attribution.h"

#include <re2/re2.h>

#include <unordered_map>
#include <utility>

#include "internal/core/nfc.h"
#include "internal/core/utf8.h"
#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/question_words.h"
#include "internal/retrieval/source_title.h"
#include "internal/retrieval/term_scan.h"
#include "internal/retrieval/term_words.h"

namespace vemo::retrieval {
namespace {

const re2::RE2& reAccordingToAttribution() {
  // A function-local static is initialised once even if several threads make the first call
  // together.
  static const re2::RE2 re = [] {
    re2::RE2::Options options;
    options.set_log_errors(false);
    return re2::RE2("(?i)\\baccording\\s+to\\b", options);
  }();
  return re;
}

// A topic word kept by the term-set rule.
bool keptTopicWord(const std::string& word, const TermSet& supportTerms, const TermSet& sourceTerms) {
  // The same filter serves topic words and required words, so a required term that passes is also
  // among the topic terms.
  return supportTerms.contains(word) && !retrievalDistinctivenessScaffold(word) &&
         !retrievalSourceTopicConnector(word) && !sourceTerms.contains(word);
}

std::vector<std::string> copyWords(std::span<const std::string> words) {
  return std::vector<std::string>(words.begin(), words.end());
}

// The last position from 1 on at which the question part can begin; -1 when
// there is none.
int64_t lastQuestionBoundary(std::span<const std::string> words) {
  // Stops at 1 so that at least one word is left for the source. A clause marker counts only with
  // an auxiliary or copula after it, and that later word is a boundary too, so a scan from the end
  // lands on the auxiliary or copula itself.
  for (int64_t at = static_cast<int64_t>(words.size()) - 1; at >= 1; --at) {
    if (retrievalSourceQuestionBoundaryAt(words, at)) return at;
  }
  return -1;
}

// The word classes the question-clause test asks about, as bits.
constexpr uint8_t kAuxOrCopula = 1;  // auxiliary or copula
// Set together with kAuxOrCopula, so a test for that bit alone finds conflicting words as well.
constexpr uint8_t kConflicting = 2;  // auxiliary or copula that starts another clause
constexpr uint8_t kWh = 4;
constexpr uint8_t kOpenWh = 8;
constexpr uint8_t kAdjacentWh = 16;

uint8_t wordClass(std::string_view word) {
  // The keys are views, so the storage behind the word lists must outlive this table.
  static const std::unordered_map<std::string_view, uint8_t> classes = [] {
    std::unordered_map<std::string_view, uint8_t> m;
    for (auto list : {std::span<const std::string_view>(retrievalQuestionAuxiliaryList),
                      std::span<const std::string_view>(retrievalQuestionCopulaList)}) {
      for (std::string_view w : list) {
        // The bits are or-ed in because one word may stand in several lists; a new key starts at
        // 0.
        m[w] |= retrievalAttributionCompatibleAuxiliary(w) ? kAuxOrCopula : kAuxOrCopula | kConflicting;
      }
    }
    for (std::string_view w : retrievalAttributionWhWordList) m[w] |= kWh;
    for (std::string_view w : retrievalAttributionOpenWhWordList) m[w] |= kOpenWh;
    for (std::string_view w : retrievalAttributionAdjacentWhWordList) m[w] |= kAdjacentWh;
    return m;
  }();
  auto it = classes.find(word);
  return it == classes.end() ? 0 : it->second;
}

// Marks a question that names a source which could not be isolated, as distinct from the default
// value, which means no attribution at all.
SourceAnchorTerms explicitWithoutSource() {
  SourceAnchorTerms out;
  out.isExplicit = true;
  return out;
}

}  // namespace

AttributionMatch findAccordingToAttribution(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  // One submatch is requested, the whole match, and its offsets come from pointer differences into
  // text. For "What is it according to the handbook?" start is 11 and end is 23.
  if (!reAccordingToAttribution().Match(input, 0, input.size(), re2::RE2::UNANCHORED, &match, 1)) return {};
  size_t start = static_cast<size_t>(match.data() - input.data());
  return AttributionMatch{start, start + match.size(), true};
}

bool retrievalAttributionHasConflictingAuxiliary(std::span<const std::string> words) {
  for (const std::string& word : words) {
    if (retrievalAuxiliaryOrCopula(word) && !retrievalAttributionCompatibleAuxiliary(word)) return true;
  }
  return false;
}

// Finds the auxiliary or copula that the opening word allows: anywhere later after an open
// question word, directly next after an adjacent one, or the opening word itself. The order of
// these tests must stay the same as in questionClauseFrom, which repeats them on class bits.
bool retrievalAttributionQuestionClause(std::span<const std::string> words) {
  if (words.size() < 2) return false;
  const std::string& first = words[0];
  size_t auxiliaryAt = words.size();  // the question's auxiliary or copula; none
  if (retrievalAttributionOpenWhWord(first)) {
    for (size_t k = 1; k < words.size(); ++k) {
      if (retrievalAuxiliaryOrCopula(words[k])) {
        auxiliaryAt = k;
        break;
      }
    }
  } else if (retrievalAttributionAdjacentWhWord(first)) {
    if (retrievalAuxiliaryOrCopula(words[1])) auxiliaryAt = 1;
  } else if (retrievalAuxiliaryOrCopula(first)) {
    auxiliaryAt = 0;
  }
  if (auxiliaryAt < words.size()) {
    // The auxiliary needs a word after it and no conflicting one later. "when was it founded" has
    // "was" at 1 and passes with "it founded" left over; "when was" fails because nothing follows.
    return auxiliaryAt + 1 < words.size() &&
           !retrievalAttributionHasConflictingAuxiliary(words.subspan(auxiliaryAt + 1));
  }
  // Without such an auxiliary the question word must act as the subject, as in "who wrote the
  // report", so an auxiliary anywhere later rules the clause out.
  if (!retrievalAttributionWhWord(first)) return false;
  for (size_t k = 1; k < words.size(); ++k) {
    if (retrievalAuxiliaryOrCopula(words[k])) return false;
  }
  return true;
}

// Works in three passes: cut the text at delimiters and classify the words, fill the lookup
// positions from the back, then test the words after each delimiter. Offsets are bytes within text
// as given.
ClauseBoundary retrievalAttributionClauseBoundary(std::string_view text) {
  // Read literally, every delimiter cuts the rest of the text into words
  // again, which is quadratic. A delimiter is a starter that composes with
  // nothing and separates terms, so the words after a delimiter are exactly
  // the words of the text's delimiter-separated segments that follow it:
  // classify every word of each segment once, then test each delimiter's
  // suffix in constant time from positions precomputed over those classes.
  struct Delimiter {
    size_t offset;
    size_t size;
    size_t firstWord;  // index of the first word after it
  };
  std::vector<uint8_t> classes;  // WordClass bits per word
  std::vector<Delimiter> delimiters;
  auto addSegment = [&](std::string_view segment) {
    termscan::withNFC(segment, [&](std::string_view nfc) {
      termscan::forEachTerm<true>(nfc, [&](std::string_view word, bool) { classes.push_back(wordClass(word)); });
    });
  };
  size_t segmentStart = 0;
  for (size_t i = 0; i < text.size();) {
    core::DecodedRune d = core::DecodeRune(text, i);
    if (retrievalAttributionClauseDelimiter(d.rune)) {
      addSegment(text.substr(segmentStart, i - segmentStart));
      // Must come after addSegment: classes.size() then counts the words before the delimiter,
      // which is the index of the first word after it. In "handbook, what is due", with the comma
      // as delimiter and each word one term, the entry is offset 8, size 1, firstWord 1.
      delimiters.push_back(Delimiter{i, d.size, classes.size()});
      segmentStart = i + d.size;
    }
    i += d.size;
  }
  // Words are classified only when a delimiter is met, so text without one costs just the scan.
  if (delimiters.empty()) return {};
  // Adds the words after the last delimiter; without them that delimiter would seem to have
  // nothing behind it.
  addSegment(text.substr(segmentStart));

  const size_t n = classes.size();
  auto is = [&](size_t k, uint8_t bit) { return (classes[k] & bit) != 0; };
  // The extra entry at n lets k + 1 be looked up for the last word too. With auxiliaries at 1 and
  // 3 among five words the table becomes 1, 1, 3, 3, 5, 5.
  std::vector<size_t> nextAuxOrCopula(n + 1, n);  // first position >= k holding one, n when none
  size_t lastConflict = n;                        // last conflicting position, n when none
  for (size_t k = n; k-- > 0;) {
    nextAuxOrCopula[k] = is(k, kAuxOrCopula) ? k : nextAuxOrCopula[k + 1];
    // The loop runs backwards, so the first hit is the last position, and the test against n keeps
    // later rounds from replacing it.
    if (lastConflict == n && is(k, kConflicting)) lastConflict = k;
  }
  // retrievalAttributionQuestionClause of the words from k on.
  auto questionClauseFrom = [&](size_t k) {
    // Written as a sum because n - k could wrap if k exceeded n. Past this test k + 1 is a valid
    // word index.
    if (n < k + 2) return false;
    size_t auxiliaryAt = n;  // the clause's auxiliary or copula; none
    if (is(k, kOpenWh)) {
      auxiliaryAt = nextAuxOrCopula[k + 1];
    } else if (is(k, kAdjacentWh)) {
      if (is(k + 1, kAuxOrCopula)) auxiliaryAt = k + 1;
    } else if (is(k, kAuxOrCopula)) {
      auxiliaryAt = k;
    }
    // As lastConflict is the highest such position, comparing it once covers all words after the
    // auxiliary. Equality is allowed because the auxiliary may itself be of the conflicting kind:
    // with auxiliaryAt 2, a lastConflict of 2 passes and 4 fails.
    if (auxiliaryAt < n) return auxiliaryAt + 1 < n && (lastConflict == n || lastConflict <= auxiliaryAt);
    return is(k, kWh) && nextAuxOrCopula[k + 1] == n;
  };

  ClauseBoundary best;
  for (const Delimiter& delimiter : delimiters) {
    if (questionClauseFrom(delimiter.firstWord)) {
      // Delimiters are visited in text order and each match overwrites the one before, so the last
      // match wins.
      best = ClauseBoundary{static_cast<int64_t>(delimiter.offset), delimiter.size};
    }
  }
  return best;
}

bool retrievalSourceQuestionBoundaryAt(std::span<const std::string> words, int64_t at) {
  if (at < 0 || at >= static_cast<int64_t>(words.size())) return false;
  size_t k = static_cast<size_t>(at);
  if (retrievalAuxiliaryOrCopula(words[k])) return true;
  // The size test comes before words[k + 1] is read, so a marker at the very end is not a
  // boundary.
  return retrievalSourceClauseMarker(words[k]) && k + 1 < words.size() && retrievalAuxiliaryOrCopula(words[k + 1]);
}

std::vector<std::string> retrievalAttributionWhRequiredWords(std::span<const std::string> words) {
  if (words.size() < 2 || !retrievalAttributionWhWord(words[0])) return {};
  size_t end = 1;
  while (end < words.size() && !retrievalAuxiliaryOrCopula(words[end])) ++end;
  // When the auxiliary directly follows the question word, end is 1 and the result is empty. For
  // "what deadline does it set", with "does" as the auxiliary, end is 2 and the result is
  // "deadline".
  return copyWords(words.subspan(1, end - 1));
}

AttributionTermSets retrievalAttributionTermSets(std::span<const std::string> sourcePhrase,
                                                 std::span<const std::string> topicWords, const TermSet& supportTerms) {
  AttributionTermSets out;
  // Filled before the topic loop, because keptTopicWord reads it to drop words that already name
  // the source.
  out.sourceTerms.insert(sourcePhrase.begin(), sourcePhrase.end());
  for (const std::string& word : topicWords) {
    if (keptTopicWord(word, supportTerms, out.sourceTerms)) out.topicTerms.insert(word);
  }
  return out;
}

SourceAnchorTerms accordingToSourceQuestionTerms(std::string_view query, const TermSet& supportTerms) {
  // The views and offsets below refer to this normalised copy, not to query, so it must live until
  // the words have been extracted.
  std::string nfc = core::canonicalNFCString(query);
  std::string_view text = nfc;
  AttributionMatch match = findAccordingToAttribution(text);
  if (!match.found) return {};
  std::string_view after = text.substr(match.end);
  std::vector<std::string> beforeWords = normalizedRetrievalTerms(text.substr(0, match.start));

  std::vector<std::string> phrase, topicWords, requiredWords;
  // Any word before the phrase makes the attribution a trailing one, and no boundary is looked for
  // in the rest.
  if (!beforeWords.empty()) {
    phrase = normalizedRetrievalTerms(after);
    topicWords = std::move(beforeWords);
  } else if (ClauseBoundary b = retrievalAttributionClauseBoundary(after); b.offset >= 0) {
    size_t offset = static_cast<size_t>(b.offset);
    phrase = normalizedRetrievalTerms(after.substr(0, offset));
    topicWords = normalizedRetrievalTerms(after.substr(offset + b.boundarySize));
    // Only this branch fills the required words, since only here does a delimiter mark off a
    // clause whose first word can be a question word.
    requiredWords = retrievalAttributionWhRequiredWords(topicWords);
  } else {
    std::vector<std::string> afterWords = normalizedRetrievalTerms(after);
    int64_t at = lastQuestionBoundary(afterWords);
    if (at < 0) return explicitWithoutSource();
    std::span<const std::string> all(afterWords);
    phrase = copyWords(all.first(static_cast<size_t>(at)));
    // The boundary word itself goes to neither side. With six words and a boundary at 4, words 0
    // to 3 are the phrase and word 5 is the topic.
    topicWords = copyWords(all.subspan(static_cast<size_t>(at) + 1));
  }
  // The phrase is empty when nothing follows "according to" or a delimiter comes at once; testing
  // that first keeps phrase[0] valid.
  if (phrase.empty() || retrievalSourcePronoun(phrase[0])) return explicitWithoutSource();

  // Must run before phrase is moved into the result.
  AttributionTermSets sets = retrievalAttributionTermSets(phrase, topicWords, supportTerms);
  SourceAnchorTerms out;
  for (const std::string& word : requiredWords) {
    if (keptTopicWord(word, supportTerms, sets.sourceTerms)) out.requiredTopicTerms.insert(word);
  }
  out.sourcePhrase = std::move(phrase);
  out.sourceTerms = std::move(sets.sourceTerms);
  out.topicTerms = std::move(sets.topicTerms);
  out.isExplicit = true;
  return out;
}

UndelimitedSourceTerms accordingToUndelimitedSourceQuestionTerms(std::string_view query, const TermSet& supportTerms) {
  std::string nfc = core::canonicalNFCString(query);
  std::string_view text = nfc;
  AttributionMatch match = findAccordingToAttribution(text);
  if (!match.found) return {};
  // A trailing attribution has no undelimited reading, so words before the phrase give an empty
  // result.
  if (!normalizedRetrievalTerms(text.substr(0, match.start)).empty()) return {};
  std::string_view after = text.substr(match.end);

  if (ClauseBoundary b = retrievalAttributionClauseBoundary(after); b.offset >= 0) {
    size_t offset = static_cast<size_t>(b.offset);
    std::string_view clauseText = after.substr(offset + b.boundarySize);
    std::vector<std::string> title = retrievalAttributionTitleShapedWhPrefix(clauseText);
    std::vector<std::string> clauseWords = normalizedRetrievalTerms(clauseText);
    std::vector<std::string> phrase = normalizedRetrievalTerms(after.substr(0, offset));
    // The title needs at least two words, and the clause at least as many as the title, which
    // keeps the subspan below in range. With a phrase of 1 word, a title of 3 and a clause of 5,
    // the source phrase grows to 4 words and the last 2 clause words become the topic.
    if (!phrase.empty() && title.size() > 1 && clauseWords.size() >= title.size()) {
      phrase.insert(phrase.end(), title.begin(), title.end());
      AttributionTermSets sets = retrievalAttributionTermSets(
          phrase, std::span<const std::string>(clauseWords).subspan(title.size()), supportTerms);
      UndelimitedSourceTerms out;
      out.sourcePhrase = std::move(phrase);
      out.sourceTerms = std::move(sets.sourceTerms);
      out.topicTerms = std::move(sets.topicTerms);
      out.requiresVisible = true;
      out.ok = true;
      return out;
    }
  }

  // Also reached when a delimiter was found but no title followed it; the whole remainder is then
  // read as one run of words, across the delimiter.
  std::vector<std::string> words = normalizedRetrievalTerms(after);
  int64_t at = lastQuestionBoundary(words);
  if (at < 0) return {};
  std::span<const std::string> all(words);
  std::vector<std::string> phrase = copyWords(all.first(static_cast<size_t>(at)));
  // phrase[0] exists because lastQuestionBoundary returns positions from 1 on.
  if (retrievalSourcePronoun(phrase[0])) return {};
  AttributionTermSets sets =
      retrievalAttributionTermSets(phrase, all.subspan(static_cast<size_t>(at) + 1), supportTerms);
  UndelimitedSourceTerms out;
  out.sourcePhrase = std::move(phrase);
  out.sourceTerms = std::move(sets.sourceTerms);
  out.topicTerms = std::move(sets.topicTerms);
  out.ok = true;
  return out;
}

}  // namespace vemo::retrieval
