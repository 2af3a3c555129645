/*
 * Plain nested-scan readings of the comparison, attribution, question-subject and term-set rules.
 * Most functions turn the question into words, try candidate positions in a fixed order and return
 * at the first one accepted, so the direction of a loop is part of its result. Operands are passed
 * as half-open index ranges over those words, with -1 standing for a position that was not found.
 * The comparison functions share the same word predicates and differ in what they return: support
 * terms, operand phrases or a yes or no.
 */
#include "tests/retrieval/literal_readings.h"

#include <optional>

#include "internal/core/utf8.h"
#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/comparison_identity.h"
#include "internal/retrieval/comparison_query_words.h"
#include "internal/retrieval/comparison_terms.h"
#include "internal/retrieval/comparison_words.h"
#include "internal/retrieval/question_subject.h"
#include "internal/retrieval/question_words.h"
#include "internal/retrieval/source_anchor.h"
#include "internal/retrieval/source_words.h"
#include "internal/retrieval/term_words.h"

// Where a literal reading calls a product function whose literal reading
// also lives here, the call names the product's one (retrieval::...): each
// reading here is compared with one fast path and reads the others as the
// product does.
namespace vemo::retrieval::literal {
namespace {

using Words = std::vector<std::string>;

// words[begin, end); empty when end <= begin.
WordSpan runOf(WordSpan words, int64_t begin, int64_t end) {
  // Covers a split at the last word, where run(n, n) has nothing in it, and keeps a negative
  // length from wrapping in the cast to size_t.
  if (end <= begin) return {};
  return words.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

}  // namespace

// Tries the sentence shapes from the most explicit to the loosest: separator, comparison noun,
// predicate, command, complement connector, bare conjunction. The first split that gives a
// non-empty pair wins, so moving a block changes the answer for questions that fit several shapes.
TermSet comparisonDistinctiveQueryTerms(std::string_view query, const TermSet& supportTerms) {
  Words words = comparisonQueryWords(query);
  const int64_t n = static_cast<int64_t>(words.size());
  WordSpan all(words);
  auto run = [&](int64_t begin, int64_t end) { return runOf(all, begin, end); };
  TermSet pair;
  // Leaves the pair in the captured variable. A true result has to be followed by returning it,
  // because the next attempt overwrites it.
  auto attempt = [&](WordSpan left, WordSpan right, int leftDirection, int rightDirection) {
    pair = comparisonDistinctivePair(left, right, supportTerms, leftDirection, rightDirection);
    return !pair.empty();
  };
  // The last separator goes first. With five words and separators at 1 and 3, words 0-2 against
  // word 4 is tried before word 0 against words 2-4.
  for (int64_t i = n - 1; i >= 0; --i) {
    if (retrievalComparisonSeparator(words[i]) && attempt(run(0, i), run(i + 1, n), -1, 1)) return pair;
  }
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonNounAt(all, p)) continue;
    for (int64_t b = p + 1; b < n; ++b) {
      if (words[b] != comparisonNounBetween) continue;
      for (int64_t a = b + 1; a < n; ++a) {
        if (words[a] == comparisonConjunction && attempt(run(b + 1, a), run(a + 1, n), -1, 1)) return pair;
      }
    }
  }
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonPredicate(words[p])) continue;
    WordSpan subject = retrievalComparisonPredicateSubjectWords(all, p);
    FrontedComparisonOperands fronted = retrievalFrontedComparisonOperands(all, p);
    // Once the fronted form is recognised, the predicate's other readings are skipped even if this
    // pair comes out empty; the scan moves on to the next predicate.
    if (fronted.ok) {
      if (attempt(fronted.left, fronted.right, 1, 1)) return pair;
      continue;
    }
    // Gives up on this predicate only. Later predicates and the looser shapes below can still
    // produce a pair.
    if (retrieval::retrievalComparisonIndefiniteDiscovery(query, all, p, subject)) continue;
    if (!retrievalComparisonPredicateHasSubjectGrammar(all, p) ||
        comparisonPredicateSubjectOperandWords(subject).empty()) {
      continue;
    }
    // The conjunction nearest the predicate is tried first, with the left side reaching back to
    // word 0 and the right side stopping before the predicate.
    for (int64_t a = p - 1; a >= 0; --a) {
      if (words[a] == comparisonConjunction && attempt(run(0, a), run(a + 1, p), -1, 1)) return pair;
    }
    int64_t c = retrievalComparisonPredicateConnectorAt(all, p);
    if (c >= 0 && attempt(subject, run(c + 1, n), 1, 1)) return pair;
  }
  // Only the first command counts; -1 turns off every step that depends on one.
  int64_t cmd = -1;
  for (int64_t k = 0; k < n && cmd < 0; ++k) {
    if (retrievalComparisonCommand(words[k])) cmd = k;
  }
  const bool german = cmd >= 0 && words[cmd] == comparisonGermanCommand;
  // The German conjunction splits operands only if the first command is the German one; otherwise
  // it is an ordinary word.
  auto conj = [&](int64_t k) {
    return words[k] == comparisonConjunction || (german && words[k] == comparisonGermanConjunction);
  };
  if (cmd >= 0) {
    // Starts from the connector furthest right, then takes the conjunctions after it from left to
    // right.
    for (int64_t t = n - 1; t > cmd; --t) {
      if (!comparisonComplementConnector(words[t])) continue;
      for (int64_t j = t + 1; j < n; ++j) {
        if (conj(j) && attempt(run(t + 1, j), run(j + 1, n), -1, 1)) return pair;
      }
    }
    for (int64_t j = cmd + 1; j < n; ++j) {
      if (conj(j) && attempt(run(cmd + 1, j), run(j + 1, n), 1, 1)) return pair;
    }
    // Handles operands that stand before the command, nearest conjunction first. The right side
    // ends at the command so that the command is not taken as an operand.
    for (int64_t j = cmd - 1; j >= 0; --j) {
      if (conj(j) && attempt(run(0, j), run(j + 1, cmd), -1, 1)) return pair;
    }
    for (int64_t t = cmd + 1; t < n; ++t) {
      if (comparisonObjectConnector(words[t]) && attempt(run(0, cmd), run(t + 1, n), -1, 1)) return pair;
    }
  }
  // Needs no command and also looks at connectors before one. It accepts only the plain
  // conjunction, even after a German command.
  for (int64_t t = n - 1; t >= 0; --t) {
    if (!comparisonComplementConnector(words[t])) continue;
    for (int64_t j = t + 1; j < n; ++j) {
      if (words[j] == comparisonConjunction && attempt(run(t + 1, j), run(j + 1, n), -1, 1)) return pair;
    }
  }
  for (int64_t j = 0; j < n; ++j) {
    if (!conj(j)) continue;
    if (cmd >= 0 && j > cmd) {
      int64_t start = cmd + 1;
      // Moves the left operand past the last edge word before the conjunction. With the command at
      // 0, an edge word at 2 and the conjunction at 5, the left operand is words 3 and 4.
      for (int64_t k = cmd + 1; k < j; ++k) {
        if (comparisonOperandEdge(words[k])) start = k + 1;
      }
      if (attempt(run(start, j), run(j + 1, n), 1, 1)) return pair;
    }
    if (attempt(run(0, j), run(j + 1, n), -1, 1)) return pair;
  }
  if (cmd < 0) return {};
  TermSet found;
  // Last resort after a command: the first two different support terms. The set ignores repeats,
  // so a word used twice does not fill both places.
  for (int64_t k = cmd + 1; k < n && found.size() < 2; ++k) {
    if (supportTerms.contains(words[k])) found.insert(words[k]);
  }
  // A single term is no comparison, so it is dropped rather than returned alone.
  return found.size() == 2 ? found : TermSet{};
}

ComparisonPairOracle::ComparisonPairOracle(WordSpan words, const TermSet& supportTerms)
    : words_(words), supportTerms_(supportTerms) {}

// Passes direction 1 for both sides and reports only whether a pair exists, not which terms form
// it.
bool ComparisonPairOracle::pairs(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd) const {
  return !comparisonDistinctivePair(runOf(words_, leftBegin, leftEnd), runOf(words_, rightBegin, rightEnd),
                                    supportTerms_, 1, 1)
              .empty();
}

// Returns the first match in list order, which is the leftmost split only if the conjunctions are
// in ascending order. With start 2, conjunctions 1 and 4 and six words, 1 is skipped and words 2-3
// are paired with word 5.
int64_t ComparisonPairOracle::firstSuffixSplit(int64_t start, const std::vector<int64_t>& conjunctions) const {
  const int64_t n = static_cast<int64_t>(words_.size());
  for (int64_t j : conjunctions) {
    if (j >= start && pairs(start, j, j + 1, n)) return j;
  }
  return -1;
}

// Walks the list backwards, so ascending input gives the split closest to the predicate. The right
// operand stops before the predicate, and -1 means that no split pairs.
int64_t ComparisonPairOracle::lastPrefixSplit(int64_t predicate, const std::vector<int64_t>& conjunctions) const {
  for (auto it = conjunctions.rbegin(); it != conjunctions.rend(); ++it) {
    if (*it < predicate && pairs(0, *it, *it + 1, predicate)) return *it;
  }
  return -1;
}

namespace {

Words cleanPhrase(WordSpan words) {
  Words out;
  for (const std::string& w : words) {
    // An end word stops the phrase only after something has been kept; before that it goes through
    // the filter like any other word.
    if (!out.empty() && comparisonIdentityPhraseEnd(w)) break;
    // Indefinite references are kept without the operand and scaffold tests, since indefiniteLed
    // later looks for one in first place.
    if (retrievalComparisonIndefiniteReference(w) ||
        (comparisonSyntaxOperand(w) && !retrievalComparisonSubjectScaffold(w))) {
      out.push_back(w);
    }
  }
  return out;
}

// An indefinite reference alone names nothing, so at least one more word must follow it.
bool indefiniteLed(const Words& phrase) {
  return phrase.size() >= 2 && retrievalComparisonIndefiniteReference(phrase[0]);
}

// Returns both cleaned phrases or none. One qualifying side is enough to protect the pair, but an
// empty side rules it out.
IdentityPhrases identityPair(std::string_view query, WordSpan leftWords, WordSpan rightWords, ModifierShapeMemo* memo) {
  Words left = cleanPhrase(leftWords), right = cleanPhrase(rightWords);
  if (left.empty() || right.empty()) return {};
  auto shaped = [&](const Words& phrase) {
    if (!memo) return retrievalComparisonModifierShapedIdentity(query, phrase);
    // The key is the phrase without the query, although the shape test reads both, so one memo
    // must serve a single query.
    auto it = memo->find(phrase);
    if (it == memo->end()) it = memo->emplace(phrase, retrievalComparisonModifierShapedIdentity(query, phrase)).first;
    return it->second;
  };
  if (indefiniteLed(left) || indefiniteLed(right) || shaped(left) || shaped(right)) return {left, right};
  return {};
}

}  // namespace

IdentityPhrases comparisonProtectedIdentityPhrases(std::string_view query, ModifierShapeMemo* memo) {
  Words words = comparisonQueryWords(query);
  WordSpan all(words);
  for (int64_t p = 0; p < static_cast<int64_t>(words.size()); ++p) {
    if (!retrievalComparisonPredicate(words[p])) continue;
    FrontedComparisonOperands fronted = retrievalFrontedComparisonOperands(all, p);
    if (fronted.ok) {
      IdentityPhrases pair = identityPair(query, fronted.left, fronted.right, memo);
      if (!pair.empty()) return pair;
      continue;
    }
    WordSpan subject = retrievalComparisonPredicateSubjectWords(all, p);
    int64_t c = retrievalComparisonPredicateConnectorAt(all, p);
    // A connector settles how this predicate is read: if its pair does not qualify, the subject is
    // not split at conjunctions and the next predicate is tried.
    if (c >= 0) {
      IdentityPhrases pair = identityPair(query, subject, all.subspan(static_cast<size_t>(c + 1)), memo);
      if (!pair.empty()) return pair;
      continue;
    }
    for (size_t j = 0; j < subject.size(); ++j) {
      if (subject[j] != comparisonConjunction) continue;
      IdentityPhrases pair = identityPair(query, subject.first(j), subject.subspan(j + 1), memo);
      if (!pair.empty()) return pair;
    }
  }
  return {};
}

bool retrievalComparisonIndefiniteDiscovery(std::string_view query, WordSpan words, int64_t cueAt,
                                            WordSpan subjectWords, const IdentityPhrases& protectedPhrases,
                                            bool* capitalizedTest) {
  // Reset on entry so that each early return reports false; it becomes true only when the
  // capitalisation check decides the result.
  if (capitalizedTest) *capitalizedTest = false;
  const std::string* first = nullptr;
  Words phrase;
  for (const std::string& w : subjectWords) {
    if (retrievalComparisonInterrogativeWord(w) || retrievalComparisonClauseAuxiliary(w) ||
        retrievalComparisonSubjectScaffold(w) || retrievalComparisonPredicateAdverb(w)) {
      continue;
    }
    // The first word that is not skipped need not enter the phrase. It is remembered separately
    // because it alone decides whether the subject opens with an indefinite reference.
    if (!first) first = &w;
    if (retrievalComparisonIndefiniteReference(w) || comparisonSyntaxOperand(w)) phrase.push_back(w);
  }
  if (!first || !retrievalComparisonIndefiniteReference(*first)) return false;
  // This opening decides at once, before the wrapper, protected phrases and capitalisation are
  // looked at.
  if (words.size() > 2 && cueAt > 1 && comparisonWhatWord(words[0]) && retrievalQuestionCopula(words[1])) {
    return true;
  }
  int64_t markerAt = -1;
  for (int64_t k = 0; k < cueAt; ++k) {
    if (retrievalComparisonInterrogativeWord(words[static_cast<size_t>(k)])) markerAt = k;
  }
  // Covers both no interrogative before the cue and one at word 0, which leaves no room for a
  // wrapper in front of it.
  if (markerAt <= 0) return false;
  bool wrapper = false;
  for (int64_t k = 0; k < markerAt; ++k) {
    wrapper = wrapper || retrievalComparisonEmbeddedWrapperWord(words[static_cast<size_t>(k)]);
  }
  if (!wrapper) return false;
  // Two protected phrases that both begin with an indefinite reference are treated as named
  // operands, so the question is not a discovery.
  if (protectedPhrases.size() == 2 && indefiniteLed(protectedPhrases[0]) && indefiniteLed(protectedPhrases[1])) {
    return false;
  }
  if (capitalizedTest) *capitalizedTest = true;
  // A capitalised occurrence of the phrase marks it as a name, which makes the answer false.
  return !retrievalQueryHasCapitalizedPhrase(query, phrase);
}

// Needs only syntactic operands on both sides of a split and no support terms. Unlike
// comparisonDistinctiveQueryTerms, it tries every command, not just the first.
bool crossSourceQuery(std::string_view query) {
  Words words = comparisonQueryWords(query);
  const int64_t n = static_cast<int64_t>(words.size());
  WordSpan all(words);
  auto op = [&](int64_t begin, int64_t end) { return comparisonSyntaxHasOperand(runOf(all, begin, end)); };
  for (int64_t i = 0; i < n; ++i) {
    if (retrievalComparisonSeparator(words[i]) && op(0, i) && op(i + 1, n)) return true;
  }
  for (int64_t c = 0; c < n; ++c) {
    if (!retrievalComparisonCommand(words[c])) continue;
    for (int64_t t = c + 1; t < n; ++t) {
      if (comparisonObjectConnector(words[t]) && op(0, c) && op(t + 1, n)) return true;
    }
    for (int64_t j = c + 1; j < n; ++j) {
      const bool conj = words[j] == comparisonConjunction ||
                        (words[c] == comparisonGermanCommand && words[j] == comparisonGermanConjunction);
      if (conj && op(c + 1, j) && op(j + 1, n)) return true;
    }
    for (int64_t j = 0; j < c; ++j) {
      if (words[j] == comparisonConjunction && op(0, j) && op(j + 1, c)) return true;
    }
    // Counts occurrences, not distinct words, so the same operand twice after the command is
    // enough.
    int count = 0;
    for (int64_t k = c + 1; k < n; ++k) count += comparisonSyntaxOperand(words[k]) ? 1 : 0;
    if (count >= 2) return true;
  }
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonNounAt(all, p)) continue;
    for (int64_t t = p + 1; t < n; ++t) {
      if (!crossSourceNounConnector(words[t])) continue;
      for (int64_t j = t + 1; j < n; ++j) {
        if (words[j] == comparisonConjunction && op(t + 1, j) && op(j + 1, n)) return true;
      }
    }
  }
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonPredicate(words[p])) continue;
    WordSpan subject = retrievalComparisonPredicateSubjectWords(all, p);
    // Fronted operands answer yes before the discovery test can reject the predicate.
    if (retrievalFrontedComparisonOperands(all, p).ok) return true;
    if (retrieval::retrievalComparisonIndefiniteDiscovery(query, all, p, subject)) continue;
    if (!retrievalComparisonPredicateHasSubjectGrammar(all, p) ||
        !comparisonSyntaxHasComparisonSubjectOperand(subject)) {
      continue;
    }
    // The left side starts at word 0 and not at the subject, so operands ahead of the subject
    // count too.
    for (int64_t j = 0; j < p; ++j) {
      if (words[j] == comparisonConjunction && op(0, j) && op(j + 1, p)) return true;
    }
    int64_t c = retrievalComparisonPredicateConnectorAt(all, p);
    if (c != -1 && op(c + 1, n)) return true;
  }
  return false;
}

ClauseBoundary retrievalAttributionClauseBoundary(std::string_view text) {
  ClauseBoundary best;
  for (size_t i = 0; i < text.size();) {
    core::DecodedRune d = core::DecodeRune(text, i);
    // Each delimiter is judged by the whole remaining text, and a later match replaces an earlier
    // one. In "the handbook, and, what is the deadline?" the result is the second comma, at byte
    // 17 with size 1.
    if (retrievalAttributionClauseDelimiter(d.rune) &&
        retrievalAttributionQuestionClause(normalizedRetrievalTerms(text.substr(i + d.size)))) {
      best = ClauseBoundary{static_cast<int64_t>(i), d.size};
    }
    i += d.size;
  }
  return best;
}

TermSet copularQuestionSubjectTerms(std::string_view query, const TermSet& supportTerms) {
  Words words = normalizedRetrievalTerms(query);
  size_t copula = words.size();
  // The copula must be among the first four words; one further on is ignored and the result is
  // empty.
  for (size_t k = 0; k < words.size() && k < 4; ++k) {
    if (copularQuestionCopula(words[k])) {
      copula = k;
      break;
    }
  }
  if (copula == words.size()) return {};
  // Takes the last "of" first and moves left when the words after it give no head. For "What is
  // the capital of France" the head is sought in "france"; if that is no support term, the words
  // after "is" are tried and can give "capital".
  for (size_t k = words.size(); k-- > copula + 1;) {
    if (words[k] != copularSubjectOfWord) continue;
    std::string head =
        copularSubjectHead(Words(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end()), supportTerms);
    if (!head.empty()) return {head};
  }
  std::string head =
      copularSubjectHead(Words(words.begin() + static_cast<std::ptrdiff_t>(copula) + 1, words.end()), supportTerms);
  if (head.empty()) return {};
  return {head};
}

SourceAnchorTerms sourceAnchoredQuestionTerms(std::string_view query, const TermSet& supportTerms) {
  SourceAnchorTerms attributed = accordingToSourceQuestionTerms(query, supportTerms);
  // An explicit attribution is final even when its source phrase is empty, as with a pronoun, so
  // the verb-based reading below cannot override it.
  if (attributed.isExplicit) return attributed;
  Words words = normalizedRetrievalTerms(query);
  std::vector<bool> flags = normalizedRetrievalTermCapitalization(query);
  int64_t n = static_cast<int64_t>(words.size());
  int64_t attribution = -1;
  // Keeps the last verb of attribution; earlier ones can only serve as wrappers around the source.
  for (int64_t k = 0; k < n; ++k) {
    if (retrievalSourceAttributionVerb(words[k])) attribution = k;
  }
  if (attribution < 0) return {};
  int64_t firstAuxiliary = -1;
  // Scanning down and overwriting leaves the earliest auxiliary before the verb, not the nearest.
  for (int64_t k = attribution - 1; k >= 0; --k) {
    if (retrievalQuestionAuxiliary(words[k])) firstAuxiliary = k;
  }
  int64_t sourceStart = firstAuxiliary >= 0 ? firstAuxiliary + 1 : 0;
  int64_t wrapperStart = -1;
  // Looks for an earlier attribution verb followed by a clause marker, and starts the source after
  // that marker. A verb directly after the auxiliary is passed over, and the marker must leave at
  // least one word before the final verb.
  for (int64_t v = 0; v < attribution && wrapperStart < 0; ++v) {
    if (!retrievalSourceAttributionVerb(words[v]) || (firstAuxiliary >= 0 && v == sourceStart)) continue;
    for (int64_t m = v + 1; m < attribution; ++m) {
      if (retrievalSourceClauseMarker(words[m]) && m + 1 < attribution) {
        wrapperStart = m + 1;
        break;
      }
    }
  }
  if (wrapperStart >= 0) sourceStart = wrapperStart;
  int64_t sourceEnd = attribution - 1;
  bool quoted = sourceEnd >= sourceStart &&
                retrievalQueryHasQuotedPhrase(query, Words(words.begin() + sourceStart, words.begin() + attribution));
  // The start is at most the attribution index, so this read stays in range even when the source
  // is empty. After an article the trimming below must leave one more word, or the source would be
  // the article alone.
  int64_t minimumEnd = retrievalSourceArticle(words[sourceStart]) ? sourceStart + 1 : sourceStart;
  // Drops trailing modifiers from the source. A quoted phrase stays whole, and a capitalised
  // modifier stops the trimming because it may belong to a title.
  while (!quoted && sourceEnd > minimumEnd && retrievalSourcePostSubjectModifier(words[sourceEnd]) &&
         sourceEnd < static_cast<int64_t>(flags.size()) && !flags[sourceEnd]) {
    --sourceEnd;
  }
  // The source is empty when the verb directly follows the start, for example when it is the first
  // word.
  if (sourceEnd < sourceStart || retrievalSourcePronoun(words[sourceStart])) return {};
  // Without an auxiliary or wrapper the start is only the beginning of the question, so a clause
  // marker there is not accepted as part of a source.
  if (firstAuxiliary < 0 && wrapperStart < 0 && retrievalSourceClauseMarker(words[sourceStart])) return {};
  Words phrase(words.begin() + sourceStart, words.begin() + sourceEnd + 1);
  if (retrievalAggregateObjectQuestion(words, flags, firstAuxiliary, sourceStart, phrase, quoted)) return {};
  SourceAnchorTerms out;
  out.sourceTerms = TermSet(phrase.begin(), phrase.end());
  // Source words are left out of the topic, so a word that is in both the source and the rest of
  // the question counts only as source.
  auto keep = [&](const std::string& w) {
    if (supportTerms.contains(w) && !retrievalDistinctivenessScaffold(w) && !retrievalSourceTopicConnector(w) &&
        !out.sourceTerms.contains(w)) {
      out.topicTerms.insert(w);
    }
  };
  int64_t topicStart = attribution + 1;
  if (topicStart < n && retrievalSourceTopicConnector(words[topicStart])) ++topicStart;
  for (int64_t k = topicStart; k < n; ++k) keep(words[k]);
  // Picks up a topic placed before the auxiliary: with the last question marker at 0 and the
  // auxiliary at 2, word 1 is considered. Without a marker nothing is added.
  if (firstAuxiliary > 0) {
    int64_t marker = -1;
    for (int64_t k = 0; k < firstAuxiliary; ++k) {
      if (retrievalSourceQuestionMarker(words[k])) marker = k;
    }
    for (int64_t k = marker + 1; marker >= 0 && k < firstAuxiliary; ++k) keep(words[k]);
  }
  out.sourcePhrase = std::move(phrase);
  out.isExplicit = true;
  return out;
}

bool normalizedTermsContainPhrase(const std::vector<std::string>& terms, const std::vector<std::string>& phrase) {
  // An empty phrase never matches, although the loop below would accept it at position 0.
  if (phrase.empty() || phrase.size() > terms.size()) return false;
  for (size_t start = 0; start + phrase.size() <= terms.size(); ++start) {
    bool all = true;
    for (size_t j = 0; j < phrase.size() && all; ++j) all = terms[start + j] == phrase[j];
    if (all) return true;
  }
  return false;
}

bool retrievalTermSet::has(std::string_view term) const {
  for (const std::string& t : terms_) {
    if (t == term) return true;
  }
  // Exact matches are settled above, so a term without a variant key can still be found by its
  // spelling.
  std::optional<std::string> key = retrievalTermVariantKey(term);
  if (!key) return false;
  for (const std::string& t : terms_) {
    // Equal keys only make a member a candidate; the same-word test must agree as well. The scan
    // continues after a failure because several members can share a key.
    if (retrievalTermVariantKey(t) == key && retrievalTermsSameWord(term, t)) return true;
  }
  return false;
}

retrievalTermSet newRetrievalTermSet(const std::vector<std::string>& terms) {
  retrievalTermSet set;
  for (const std::string& term : terms) set.add(term);
  return set;
}

}  // namespace vemo::retrieval::literal
