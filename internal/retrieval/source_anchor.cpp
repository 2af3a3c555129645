/*
 * Splits a question into the words that name its source and the words asked about it. The
 * "according to" reading runs first and wins when explicit; otherwise the last verb of saying
 * divides the word list, with the source phrase on its left and topic words on its right. Words
 * between a question marker and the first auxiliary can join the topic too. The collection-wide
 * test is a veto, run on the trimmed phrase before any term is collected. Words and capitalisation
 * flags are matched by index, so positions must stay relative to the whole question.
 */
#include "internal/retrieval/source_anchor.h"

#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/question_words.h"
#include "internal/retrieval/source_words.h"
#include "internal/retrieval/term_words.h"

namespace vemo::retrieval {
namespace {

// The capitalisation flag at a position exists and is false.
bool writtenLowerCase(const std::vector<bool>& flags, int64_t at) {
  return at >= 0 && at < static_cast<int64_t>(flags.size()) && !flags[static_cast<size_t>(at)];
}

// Source terms must be complete before the first call, since they are what keeps the source's own
// name out of the topic.
bool keptTopicWord(const std::string& word, const TermSet& supportTerms, const TermSet& sourceTerms) {
  return supportTerms.contains(word) && !retrievalDistinctivenessScaffold(word) &&
         !retrievalSourceTopicConnector(word) && !sourceTerms.contains(word);
}

}  // namespace

// Works from the auxiliary outwards. In "across all the documents which topics do the documents
// mention", with "do" at 6 as the auxiliary, the marker "which" is at 4, the words before it hold
// "all" and "documents", and the source phrase reduces to the head "documents", so the result is
// true.
bool retrievalAggregateObjectQuestion(std::span<const std::string> words, const std::vector<bool>& termCapitalization,
                                      int64_t firstAuxiliary, int64_t sourceStart,
                                      std::span<const std::string> sourcePhrase, bool sourceQuoted) {
  const int64_t n = static_cast<int64_t>(words.size());
  if (sourceQuoted || firstAuxiliary < 2 || firstAuxiliary >= n) return false;
  if (!retrievalQuestionAuxiliary(words[static_cast<size_t>(firstAuxiliary)])) return false;

  int64_t objectMarker = -1;
  for (int64_t k = firstAuxiliary - 1; k >= 0; --k) {
    if (retrievalAggregateObjectMarker(words[static_cast<size_t>(k)])) {
      objectMarker = k;
      break;
    }
  }
  // A marker at 0 leaves no room for the "all … documents" part, and a gap below 2 means no object
  // word stands between marker and auxiliary.
  if (objectMarker <= 0 || firstAuxiliary - objectMarker < 2) return false;

  // The two words may come in either order and need not be adjacent.
  bool all = false, corpusHead = false;
  for (int64_t k = 0; k < objectMarker; ++k) {
    const std::string& word = words[static_cast<size_t>(k)];
    all = all || word == retrievalAggregateAllWord;
    corpusHead = corpusHead || retrievalGenericCorpusHead(word);
  }
  if (!all || !corpusHead) return false;

  // Steps over an optional determiner, then an optional "original": in "the original books" head
  // ends at 2.
  size_t head = 0;
  if (head < sourcePhrase.size() && retrievalAggregateDeterminer(sourcePhrase[head])) ++head;
  if (head < sourcePhrase.size() && sourcePhrase[head] == retrievalAggregateOriginalWord) ++head;
  if (head >= sourcePhrase.size() || !retrievalGenericCorpusHead(sourcePhrase[head])) return false;
  for (size_t j = head + 1; j < sourcePhrase.size(); ++j) {
    // Adding j to sourceStart finds the right flag only if the phrase begins at that word of the
    // question. A capitalised word after the head makes the test fail.
    if (!writtenLowerCase(termCapitalization, sourceStart + static_cast<int64_t>(j))) return false;
    if (!retrievalAggregatePredicateModifier(sourcePhrase[j])) return false;
  }
  return true;
}

SourceAnchorTerms sourceAnchoredQuestionTerms(std::string_view query, const TermSet& supportTerms) {
  SourceAnchorTerms attributed = accordingToSourceQuestionTerms(query, supportTerms);
  if (attributed.isExplicit) return attributed;

  std::vector<std::string> words = normalizedRetrievalTerms(query);
  std::vector<bool> flags = normalizedRetrievalTermCapitalization(query);
  const int64_t n = static_cast<int64_t>(words.size());
  auto word = [&](int64_t at) -> const std::string& { return words[static_cast<size_t>(at)]; };

  int64_t attribution = -1;
  // Scanning backwards leaves earlier verbs of saying inside the source phrase or in a wrapping
  // clause.
  for (int64_t k = n - 1; k >= 0; --k) {
    if (retrievalSourceAttributionVerb(word(k))) {
      attribution = k;
      break;
    }
  }
  if (attribution < 0) return {};

  int64_t firstAuxiliary = -1;
  for (int64_t k = 0; k < attribution; ++k) {
    if (retrievalQuestionAuxiliary(word(k))) {
      firstAuxiliary = k;
      break;
    }
  }
  int64_t sourceStart = firstAuxiliary + 1;  // 0 without an auxiliary

  // An embedded question after an earlier verb of saying ("can you tell me
  // what the handbook says"). Only the first verb that may open one needs a
  // search: every later verb sees a subset of the same positions.
  int64_t wrapperStart = -1;
  for (int64_t v = 0; v < attribution; ++v) {
    if (!retrievalSourceAttributionVerb(word(v))) continue;
    // A verb right after the auxiliary is read as the start of the source's name, as "state" in
    // "what does state law say".
    if (firstAuxiliary >= 0 && v == sourceStart) continue;
    // The bound leaves at least one word between the clause marker and the verb. In "can you tell
    // me what the handbook says" the marker is at 4 and the verb at 7, so the source starts at 5.
    for (int64_t m = v + 1; m + 1 < attribution; ++m) {
      if (retrievalSourceClauseMarker(word(m))) {
        wrapperStart = m + 1;
        break;
      }
    }
    break;
  }
  if (wrapperStart >= 0) sourceStart = wrapperStart;

  int64_t sourceEnd = attribution - 1;
  bool sourceQuoted = false;
  if (sourceEnd >= sourceStart) {
    std::vector<std::string> candidate(words.begin() + sourceStart, words.begin() + attribution);
    // Checked on the untrimmed phrase, because a quoted name must keep words that the loop below
    // would drop.
    sourceQuoted = retrievalQueryHasQuotedPhrase(query, candidate);
  }
  // Keeps one word after an article, so trimming cannot leave a bare "the". The index is valid
  // even for an empty phrase, as sourceStart is at most attribution.
  int64_t minimumSourceEnd = retrievalSourceArticle(word(sourceStart)) ? sourceStart + 1 : sourceStart;
  if (!sourceQuoted) {
    // "the handbook usually" becomes "the handbook", while a capitalised "Usually" stays as a
    // possible part of the name.
    while (sourceEnd > minimumSourceEnd && retrievalSourcePostSubjectModifier(word(sourceEnd)) &&
           writtenLowerCase(flags, sourceEnd)) {
      --sourceEnd;
    }
  }
  if (sourceEnd < sourceStart) return {};
  if (retrievalSourcePronoun(word(sourceStart))) return {};
  // With neither auxiliary nor wrapper the phrase starts at word 0, where a clause marker opens a
  // clause and does not name a source.
  if (firstAuxiliary < 0 && wrapperStart < 0 && retrievalSourceClauseMarker(word(sourceStart))) return {};

  std::vector<std::string> phrase(words.begin() + sourceStart, words.begin() + sourceEnd + 1);
  if (retrievalAggregateObjectQuestion(words, flags, firstAuxiliary, sourceStart, phrase, sourceQuoted)) return {};

  SourceAnchorTerms out;
  out.sourceTerms.insert(phrase.begin(), phrase.end());
  int64_t topicStart = attribution + 1;
  if (topicStart < n && retrievalSourceTopicConnector(word(topicStart))) ++topicStart;
  for (int64_t k = topicStart; k < n; ++k) {
    if (keptTopicWord(word(k), supportTerms, out.sourceTerms)) out.topicTerms.insert(word(k));
  }
  if (firstAuxiliary > 0) {
    int64_t questionMarker = -1;
    for (int64_t k = firstAuxiliary - 1; k >= 0; --k) {
      if (retrievalSourceQuestionMarker(word(k))) {
        questionMarker = k;
        break;
      }
    }
    // Without the marker check in the condition, a marker of -1 would start the loop at 0 and let
    // lead-in words into the topic.
    for (int64_t k = questionMarker + 1; questionMarker >= 0 && k < firstAuxiliary; ++k) {
      if (keptTopicWord(word(k), supportTerms, out.sourceTerms)) out.topicTerms.insert(word(k));
    }
  }
  out.sourcePhrase = std::move(phrase);
  out.isExplicit = true;
  return out;
}

}  // namespace vemo::retrieval
