// The grammatical subject of an English question, by two small rule-based
// grammars: the auxiliary grammar ("why did the 2019 budget fail") and the
// copular grammar ("what is the capital of France"). Only words that are
// support terms of the question can be subject words.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/retrieval/retrieval_terms.h"

namespace vemo::retrieval {

// The support terms (not scaffold words) of the subject of the clause that
// follows the question's first auxiliary; empty when there is no auxiliary
// or the clause is shorter than two words.
TermSet auxiliaryQuestionSubjectTerms(std::string_view query, const TermSet& supportTerms);

// At most one term: the head of what follows the last "of" after a copula
// among the first four words ("is", "are", "was", "were"), or of everything
// after the copula; empty when there is no copula there or no support term.
// Linear in the question's words; tests/retrieval/literal_readings.h
// `literal::copularQuestionSubjectTerms` is the plain reading it must match.
TermSet copularQuestionSubjectTerms(std::string_view query, const TermSet& supportTerms);

// The first support word that is neither a subject modifier nor an instance
// selector; else the first support word; empty text when none is one.
std::string copularSubjectHead(const std::vector<std::string>& words, const TermSet& supportTerms);

}  // namespace vemo::retrieval
