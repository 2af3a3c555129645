// The comparison operand grammar: over a question's comparison words, which
// words can name a compared thing, where the subject of a comparison
// predicate ("differ", "similar", "agree", …) lies and whether it stands in a
// clause, where the connector after the predicate stands ("from", "than",
// "to", "with"), and which two operands a fronted comparison names ("How
// different are X and Y?", "What is different between X and Y?").
//
// Pure functions of their arguments; safe from any thread. Results that are
// ranges of the input are views into the caller's word list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::retrieval {

using WordSpan = std::span<const std::string>;

// True when the term can be, or be part of, the name of a compared thing: not
// empty, not a stop word, not a comparison cue and not one of the 40
// function words ("i", "am", …, "regarding").
bool comparisonSyntaxOperand(std::string_view term);

// True when any word is "show", "tell", "discuss", "explain" or "describe".
bool retrievalComparisonEmbeddedWrapper(WordSpan words);

// True when any word passes comparisonSyntaxOperand.
bool comparisonSyntaxHasOperand(WordSpan words);

// The operand words of a subject, in order, passing over question words,
// clause auxiliaries and "make"/"made"/"makes"; empty when a subject pronoun
// comes before the first operand word.
std::vector<std::string> comparisonPredicateSubjectOperandWords(WordSpan words);

// True when comparisonPredicateSubjectOperandWords(words) is not empty.
bool comparisonSyntaxHasComparisonSubjectOperand(WordSpan words);

// The range of words forming the subject of the predicate at cueAt
// (possibly empty; empty when cueAt <= 0 or beyond the list).
WordSpan retrievalComparisonPredicateSubjectWords(WordSpan words, int64_t cueAt);

// True when the predicate at cueAt stands in a clause: always for verbs and
// adverbs; for "similar" and "different" only after a clause auxiliary or
// "make"/"made"/"makes". False outside the list.
bool retrievalComparisonPredicateHasSubjectGrammar(WordSpan words, int64_t cueAt);

// The position of the predicate's connector, after any predicate adverbs
// that follow the predicate at cueAt; -1 when there is none or the word at
// cueAt is no predicate.
int64_t retrievalComparisonPredicateConnectorAt(WordSpan words, int64_t cueAt);

// The two operands of a comparison whose predicate adjective at cueAt comes
// before both of them; empty ranges and ok false when there is none.
struct FrontedComparisonOperands {
  WordSpan left;
  WordSpan right;
  bool ok = false;
};
FrontedComparisonOperands retrievalFrontedComparisonOperands(WordSpan words, int64_t cueAt);

// True when the word at cueAt is a comparison noun in this question
// ("agreements" only after "what are" / "what were"). False outside the list.
bool retrievalComparisonNounAt(WordSpan words, int64_t cueAt);

}  // namespace vemo::retrieval
