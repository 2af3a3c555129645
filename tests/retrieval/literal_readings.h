// The literal readings of the retrieval rules that product code answers by
// a near-linear path: each rule written out the plain way, every position,
// pair and split tried in order with the grammar's own functions and the
// product's word lists. The differential tests compare each fast path with
// its reading here on random questions.
//
// Naming: literal::X is the plain reading of the product's X, with the same
// name and parameters (a class of the same name for a class). Parameters a
// reading needs beyond those (the protected phrases it reads, a memo) come
// last.
//
// Deliberately slow (quadratic or worse in the question's words); pure
// functions, safe from any thread. literal::ComparisonPairOracle holds a view
// of the words, which must outlive it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/attribution.h"
#include "internal/retrieval/comparison_grammar.h"
#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval::literal {

// Every reading of the comparison grammar in order (separator, comparison
// noun, predicate, command, complement, conjunction, last resort), each
// trying every pair of runs it names with comparisonDistinctivePair.
TermSet comparisonDistinctiveQueryTerms(std::string_view query, const TermSet& supportTerms);

// The pair oracle as its questions read: the candidate lists of both runs
// built for every pair asked, and every split tried in order.
class ComparisonPairOracle {
 public:
  ComparisonPairOracle(WordSpan words, const TermSet& supportTerms);

  bool pairs(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd) const;
  int64_t firstSuffixSplit(int64_t start, const std::vector<int64_t>& conjunctions) const;
  int64_t lastPrefixSplit(int64_t predicate, const std::vector<int64_t>& conjunctions) const;

 private:
  WordSpan words_;
  TermSet supportTerms_;
};

using IdentityPhrases = std::vector<std::vector<std::string>>;

// The modifier-shaped test is a pure function of the question and the
// phrase; a reading of one long question may remember its answers per
// phrase without changing what it reads.
using ModifierShapeMemo = std::map<std::vector<std::string>, bool>;

// Each side cleaned word by word, every predicate, connector and "and" of
// the question tried in order.
IdentityPhrases comparisonProtectedIdentityPhrases(std::string_view query, ModifierShapeMemo* memo = nullptr);

// Indefinite discovery with the given protected phrases of the question
// (those of the literal reading). When capitalizedTest is set, it tells
// whether the answer came from the capitalised-subject test.
bool retrievalComparisonIndefiniteDiscovery(std::string_view query, WordSpan words, int64_t cueAt,
                                            WordSpan subjectWords, const IdentityPhrases& protectedPhrases,
                                            bool* capitalizedTest = nullptr);

// Every position, partner and range of each detection rule tried one by one.
bool crossSourceQuery(std::string_view query);

// At every delimiter, the rest of the text cut into words again and tested.
ClauseBoundary retrievalAttributionClauseBoundary(std::string_view text);

// A head after every "of", from the last one backwards, then after the copula.
TermSet copularQuestionSubjectTerms(std::string_view query, const TermSet& supportTerms);

// The verb reading with the embedded-question search repeated at every
// earlier verb of saying.
SourceAnchorTerms sourceAnchoredQuestionTerms(std::string_view query, const TermSet& supportTerms);

// The phrase compared with the run at every start.
bool normalizedTermsContainPhrase(const std::vector<std::string>& terms, const std::vector<std::string>& phrase);

// The tolerant membership rule read against every term: equal, or sharing
// the variant key and accepted by retrievalTermsSameWord.
class retrievalTermSet {
 public:
  void add(std::string_view term) { terms_.emplace_back(term); }
  bool has(std::string_view term) const;

 private:
  std::vector<std::string> terms_;
};

retrievalTermSet newRetrievalTermSet(const std::vector<std::string>& terms);

}  // namespace vemo::retrieval::literal
