/*
 * Picks the term pair by cutting the question's words into two runs, one for each compared side,
 * and taking a term from each that the other side lacks. comparisonDistinctiveQueryTerms tries its
 * cuts in a fixed order and returns at the first that gives a pair, so moving a reading can change
 * the answer. The oracle decides whether a cut is worth taking; comparisonDistinctivePair then
 * filters both runs, removes their common terms and chooses by direction. The helpers pass
 * pointers to the words, not copies, so the word vector has to stay alive and unchanged until the
 * result set is built.
 */
#include "internal/retrieval/comparison_terms.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

#include "internal/retrieval/comparison_identity_internal.h"
#include "internal/retrieval/comparison_pairs.h"
#include "internal/retrieval/comparison_query_words.h"
#include "internal/retrieval/comparison_words.h"

namespace vemo::retrieval {
namespace {

// Keeps the run's order, because callers later pick from the front or the back. If the kept words
// were more, cost, rather, the leading trim drops "more", the trailing trim drops "rather", and
// cost remains. With only more and much, the leading trim does nothing and the trailing one leaves
// "more": a non-empty list is never trimmed to nothing.
std::vector<const std::string*> operandCandidates(WordSpan run, const TermSet& supportTerms) {
  std::vector<const std::string*> kept;
  std::unordered_set<std::string_view> seen;
  for (const std::string& w : run) {
    if (!supportTerms.contains(w) || !comparisonSyntaxOperand(w) || retrievalComparisonSubjectScaffold(w)) continue;
    // A repeated word keeps its first position only. The views in seen point into the run's
    // strings, which outlive this function's work.
    if (seen.insert(w).second) kept.push_back(&w);
  }
  size_t begin = 0, end = kept.size();
  // Leading trim: an adverb goes only while a later candidate is no adverb.
  size_t nonAdverbs = 0;
  for (const std::string* w : kept) nonAdverbs += retrievalComparisonPredicateAdverb(*w) ? 0 : 1;
  while (end - begin >= 2) {
    const std::string& first = *kept[begin];
    const bool adverb = retrievalComparisonPredicateAdverb(first);
    // Counts the non-adverbs behind the first candidate, so the trim need not rescan the list at
    // each step.
    const size_t laterNonAdverbs = nonAdverbs - (adverb ? 0 : 1);
    if (retrievalComparisonIndefiniteReference(first) || (adverb && laterNonAdverbs > 0)) {
      nonAdverbs = laterNonAdverbs;
      ++begin;
    } else {
      break;
    }
  }
  while (end - begin >= 2 && retrievalComparisonPredicateAdverb(*kept[end - 1])) --end;
  return std::vector<const std::string*>(kept.begin() + static_cast<std::ptrdiff_t>(begin),
                                         kept.begin() + static_cast<std::ptrdiff_t>(end));
}

// Compares by text, since the same word on both sides has two different addresses. The order of
// side is kept for the choice by direction.
std::vector<const std::string*> uniqueOf(const std::vector<const std::string*>& side,
                                         const std::vector<const std::string*>& other) {
  std::unordered_set<std::string_view> others;
  for (const std::string* w : other) others.insert(*w);
  std::vector<const std::string*> out;
  for (const std::string* w : side) {
    if (!others.contains(*w)) out.push_back(w);
  }
  return out;
}

const std::string* numbered(const std::vector<const std::string*>& terms, int direction) {
  if (direction < 0) {
    // Tests k before lowering it, so the unsigned index stops at zero and an empty list is never
    // read.
    for (size_t k = terms.size(); k-- > 0;) {
      if (retrievalTermContainsNumber(*terms[k])) return terms[k];
    }
    return nullptr;
  }
  for (const std::string* w : terms) {
    if (retrievalTermContainsNumber(*w)) return w;
  }
  return nullptr;
}

}  // namespace

TermSet comparisonDistinctivePair(WordSpan leftWords, WordSpan rightWords, const TermSet& supportTerms,
                                  int leftDirection, int rightDirection) {
  std::vector<const std::string*> left = operandCandidates(leftWords, supportTerms);
  std::vector<const std::string*> right = operandCandidates(rightWords, supportTerms);
  std::vector<const std::string*> leftUnique = uniqueOf(left, right);
  std::vector<const std::string*> rightUnique = uniqueOf(right, left);
  // The two unique lists share no word, so the set built below holds exactly two terms, and an
  // empty set can stand for failure.
  if (leftUnique.empty() || rightUnique.empty()) return {};
  const std::string* l = numbered(leftUnique, leftDirection);
  const std::string* r = numbered(rightUnique, rightDirection);
  // Numbers count only when both sides have one. With 2023, alpha on the left read from its end
  // and beta on the right, the numbered hit 2023 is dropped and the result is alpha and beta.
  if (!l || !r) {
    l = leftDirection < 0 ? leftUnique.back() : leftUnique.front();
    r = rightDirection < 0 ? rightUnique.back() : rightUnique.front();
  }
  return TermSet{*l, *r};
}

TermSet comparisonDistinctiveQueryTerms(std::string_view query, const TermSet& supportTerms) {
  std::vector<std::string> words = comparisonQueryWords(query);
  const int64_t n = static_cast<int64_t>(words.size());
  WordSpan all(words);
  auto word = [&](int64_t k) -> const std::string& { return words[static_cast<size_t>(k)]; };
  auto run = [&](int64_t begin, int64_t end) -> WordSpan {
    if (end <= begin) return {};
    return all.subspan(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
  };
  // Valid only for a span cut from all, as it subtracts addresses. The empty run has no such
  // address, which is why attemptSpans tests for emptiness first.
  auto start = [&](WordSpan span) { return static_cast<int64_t>(span.data() - all.data()); };
  // Every reading tries pairs of runs in a fixed order; the oracle says
  // which attempt is the first to yield a pair, and only that one builds
  // the candidate lists.
  ComparisonPairOracle oracle(all, supportTerms);
  TermSet pair;
  // The runs words[leftBegin, leftEnd) and words[rightBegin, rightEnd).
  auto take = [&](int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd, int leftDirection,
                  int rightDirection) {
    pair = comparisonDistinctivePair(run(leftBegin, leftEnd), run(rightBegin, rightEnd), supportTerms, leftDirection,
                                     rightDirection);
    return !pair.empty();
  };
  auto attempt = [&](int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd, int leftDirection,
                     int rightDirection) {
    return oracle.pairs(leftBegin, leftEnd, rightBegin, rightEnd) &&
           take(leftBegin, leftEnd, rightBegin, rightEnd, leftDirection, rightDirection);
  };
  auto attemptSpans = [&](WordSpan left, WordSpan right, int leftDirection, int rightDirection) {
    if (left.empty() || right.empty()) return false;
    return attempt(start(left), start(left) + static_cast<int64_t>(left.size()), start(right),
                   start(right) + static_cast<int64_t>(right.size()), leftDirection, rightDirection);
  };

  // Separator, from the last to the first.
  for (int64_t i = n - 1; i >= 0; --i) {
    // In "a vs b vs c" the last separator is tried first: the left run is "a vs b", read from its
    // end, and the right run is "c", so each side gives the word nearest the cut.
    if (retrievalComparisonSeparator(word(i)) && attempt(0, i, i + 1, n, -1, +1)) return pair;
  }

  std::vector<int64_t> ands;
  for (int64_t k = 0; k < n; ++k) {
    if (word(k) == comparisonConjunction) ands.push_back(k);
  }

  // Comparison noun … between … and …. A later noun would only repeat
  // attempts of the first one, so the first noun alone is read.
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonNounAt(all, p)) continue;
    for (int64_t b = p + 1; b < n; ++b) {
      if (word(b) != comparisonNounBetween) continue;
      // For the words difference between tea and coffee, b is 1 and a split at 3 gives the runs
      // [2, 3) and [4, 5). A negative split means no conjunction works.
      const int64_t split = oracle.firstSuffixSplit(b + 1, ands);
      if (split >= 0 && take(b + 1, split, split + 1, n, -1, +1)) return pair;
    }
    break;
  }

  // Comparison predicate.
  ComparisonIndex index(all);
  DiscoveryCache discovery;
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonPredicate(word(p))) continue;
    WordSpan subject = index.subject(p);
    FrontedComparisonOperands fronted = index.fronted(p);
    // A fronted shape settles this predicate: if its operands give no pair, the subject readings
    // below are skipped and the next predicate is tried.
    if (fronted.ok) {
      if (attemptSpans(fronted.left, fronted.right, +1, +1)) return pair;
      continue;
    }
    if (indefiniteDiscoveryAt(query, index, p, discovery)) continue;
    if (!index.hasSubjectGrammar(p) || !index.subjectHasOperand(p)) continue;
    const int64_t split = oracle.lastPrefixSplit(p, ands);
    if (split >= 0 && take(0, split, split + 1, p, -1, +1)) return pair;
    const int64_t connector = index.connectorAt(p);
    // Here the left side is the subject alone, not everything from word 0: in "tea differs from
    // coffee" the connector is at 2 and the right run starts at 3.
    if (connector >= 0 && attemptSpans(subject, run(connector + 1, n), +1, +1)) return pair;
  }

  // Comparison command: the first command word only.
  int64_t command = -1;
  for (int64_t k = 0; k < n; ++k) {
    if (retrievalComparisonCommand(word(k))) {
      command = k;
      break;
    }
  }
  const bool german = command >= 0 && word(command) == comparisonGermanCommand;
  auto conjunction = [&](int64_t k) {
    return word(k) == comparisonConjunction || (german && word(k) == comparisonGermanConjunction);
  };
  std::vector<int64_t> germanConjunctions;
  if (german) {
    for (int64_t k = 0; k < n; ++k) {
      if (conjunction(k)) germanConjunctions.push_back(k);
    }
  }
  // Binds to one of two vectors without copying. "und" stays out of ands because the noun,
  // predicate and complement readings join only on "and".
  const std::vector<int64_t>& conjunctions = german ? germanConjunctions : ands;
  if (command >= 0) {
    for (int64_t t = n - 1; t > command; --t) {
      if (!comparisonComplementConnector(word(t))) continue;
      const int64_t split = oracle.firstSuffixSplit(t + 1, conjunctions);
      if (split >= 0 && take(t + 1, split, split + 1, n, -1, +1)) return pair;
    }
    for (int64_t j : conjunctions) {
      if (j > command && attempt(command + 1, j, j + 1, n, +1, +1)) return pair;
    }
    // Operands before the command: in "tea and coffee compared" the command is at 3 and the runs
    // are [0, 1) and [2, 3). The conjunction nearest the command goes first.
    for (auto it = conjunctions.rbegin(); it != conjunctions.rend(); ++it) {
      if (*it < command && attempt(0, *it, *it + 1, command, -1, +1)) return pair;
    }
    for (int64_t t = command + 1; t < n; ++t) {
      if (comparisonObjectConnector(word(t)) && attempt(0, command, t + 1, n, -1, +1)) return pair;
    }
  }

  // Complement: "… of X and Y", from the last connector to the first.
  for (int64_t t = n - 1; t >= 0; --t) {
    if (!comparisonComplementConnector(word(t))) continue;
    const int64_t split = oracle.firstSuffixSplit(t + 1, ands);
    if (split >= 0 && take(t + 1, split, split + 1, n, -1, +1)) return pair;
  }

  // Conjunction.
  int64_t lastEdge = -1;  // the last "of"/"for" after the command seen so far
  for (int64_t j = 0; j < n; ++j) {
    // As j only rises, this is the nearest edge before the conjunction, and the left run starts
    // just after it. If that narrower run fails, the whole text before j is tried.
    if (command >= 0 && j > command && comparisonOperandEdge(word(j))) lastEdge = j;
    if (!conjunction(j)) continue;
    if (command >= 0 && j > command) {
      int64_t from = lastEdge >= 0 ? lastEdge + 1 : command + 1;
      if (attempt(from, j, j + 1, n, +1, +1)) return pair;
    }
    if (attempt(0, j, j + 1, n, -1, +1)) return pair;
  }

  // Last resort: the first two distinct support terms after the command.
  if (command < 0) return {};
  TermSet found;
  for (int64_t k = command + 1; k < n && found.size() < 2; ++k) {
    if (supportTerms.contains(word(k))) found.insert(word(k));
  }
  // A single term is dropped, which keeps the promise of two terms or none.
  if (found.size() == 2) return found;
  return {};
}

}  // namespace vemo::retrieval
