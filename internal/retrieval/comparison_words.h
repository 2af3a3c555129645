// Word lists of the comparison grammar: the words that make a question a
// comparison (predicates, separators, commands, nouns), the clause words the
// grammar reads around them, the words that cannot name a compared thing,
// the sentence-level modifiers and politeness words that a comparison
// question may carry, and the small role lists of the operand readings.
// Shared lists (auxiliaries, copulas, subject modifiers, question words) are
// composed from their own files, never copied.
//
// Constant data and pure predicates; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace vemo::retrieval {

inline constexpr std::array<std::string_view, 7> retrievalComparisonPredicateList = {
    "agree", "agrees", "differ", "differs", "similar", "different", "differently"};

inline constexpr std::array<std::string_view, 2> retrievalComparisonSeparatorList = {"versus", "vs"};

// The German "vergleiche" included.
inline constexpr std::array<std::string_view, 9> retrievalComparisonCommandList = {
    "compare", "compared", "compares", "comparing", "contrast", "contrasts", "contrasted", "contrasting", "vergleiche"};

inline constexpr std::array<std::string_view, 9> retrievalComparisonNounList = {
    "difference",  "differences",   "similarity",     "similarities", "comparison",
    "comparisons", "contradiction", "contradictions", "agreements"};

inline constexpr std::array<std::string_view, 3> retrievalComparisonSubjectScaffoldList = {"make", "made", "makes"};

inline constexpr std::array<std::string_view, 12> retrievalComparisonSubjectPronounList = {
    "i", "me", "we", "us", "you", "he", "him", "she", "her", "it", "they", "them"};

inline constexpr std::array<std::string_view, 5> retrievalComparisonEmbeddedWrapperList = {"show", "tell", "discuss",
                                                                                           "explain", "describe"};

// Added to the subject modifiers to form the predicate adverbs.
inline constexpr std::array<std::string_view, 9> retrievalComparisonDegreeWordList = {
    "far", "not", "more", "much", "less", "very", "quite", "rather", "somewhat"};

inline constexpr std::array<std::string_view, 27> retrievalComparisonIndefiniteReferenceList = {
    "a",       "an",      "no",      "any",      "few",      "one",      "each",      "many",      "most",
    "none",    "some",    "every",   "other",    "anyone",   "either",   "nobody",    "another",   "anybody",
    "nothing", "several", "someone", "anything", "everyone", "somebody", "everybody", "something", "everything"};

// Function words that can never be part of a compared thing's name (besides
// the stop words and the comparison cues).
inline constexpr std::array<std::string_view, 40> comparisonSyntaxFunctionWordList = {
    "i",    "am",    "an",    "be",    "do",    "he",    "in",    "is",     "it",      "me",
    "of",   "on",    "to",    "us",    "we",    "can",   "for",   "had",    "has",     "her",
    "him",  "may",   "she",   "the",   "you",   "been",  "have",  "must",   "them",    "they",
    "will", "about", "being", "could", "might", "shall", "would", "should", "against", "regarding"};

// The copulas after which a fronted "how different …" reads its operands
// (not "be", "been" or "being").
inline constexpr std::array<std::string_view, 5> retrievalComparisonFrontedCopulaList = {"am", "is", "are", "was",
                                                                                         "were"};

// The markers of a fronted comparison ("how different …", "what is
// different …") and the prepositions of the "what" shape.
inline constexpr std::array<std::string_view, 3> retrievalComparisonFrontedMarkerList = {"how", "what", "which"};
inline constexpr std::array<std::string_view, 2> retrievalComparisonBetweenList = {"between", "among"};

// Connectors that predicates take ("agree with", "differ from").
inline constexpr std::array<std::string_view, 1> retrievalComparisonAgreeConnectorList = {"with"};
inline constexpr std::array<std::string_view, 3> retrievalComparisonDifferConnectorList = {"from", "than", "to"};
inline constexpr std::array<std::string_view, 1> retrievalComparisonSimilarConnectorList = {"to"};

// Politeness words stripped from the front of a comparison question.
inline constexpr std::array<std::string_view, 7> comparisonLeadingPolitenessList = {
    "also", "just", "kindly", "please", "simply", "briefly", "quickly"};

// One-word sentence-level modifiers besides the subject modifiers.
inline constexpr std::array<std::string_view, 2> retrievalComparisonModifierWordList = {"overall", "conversely"};

// Sentence-level modifier phrases of two to four words, words joined by one space.
inline constexpr std::array<std::string_view, 22> retrievalComparisonModifierPhraseList = {"broadly speaking",
                                                                                           "loosely speaking",
                                                                                           "roughly speaking",
                                                                                           "generally speaking",
                                                                                           "strictly speaking",
                                                                                           "by comparison",
                                                                                           "by contrast",
                                                                                           "in general",
                                                                                           "in practice",
                                                                                           "in principle",
                                                                                           "on average",
                                                                                           "on balance",
                                                                                           "as a rule",
                                                                                           "all things considered",
                                                                                           "at first glance",
                                                                                           "by and large",
                                                                                           "for practical purposes",
                                                                                           "in broad terms",
                                                                                           "on the whole",
                                                                                           "for the most part",
                                                                                           "as a general rule",
                                                                                           "to a large extent"};

// The words that end an identity phrase ("a cat in size").
inline constexpr std::array<std::string_view, 5> comparisonIdentityPhraseEndList = {"in", "on", "for", "about",
                                                                                    "regarding"};

// The German comparison command, which also lets "und" join its operands.
inline constexpr std::string_view comparisonGermanCommand = "vergleiche";
inline constexpr std::string_view comparisonConjunction = "and";
inline constexpr std::string_view comparisonGermanConjunction = "und";
// The word after a comparison noun that opens both of its operands ("the
// difference between X and Y").
inline constexpr std::string_view comparisonNounBetween = "between";

// The question words of the "what" shapes: a fronted "what is different
// between X and Y", and "which are some …", which asks about unnamed members.
inline constexpr std::array<std::string_view, 2> comparisonWhatWordList = {"what", "which"};

// Words after which both operands of a comparison noun or command follow
// ("the difference between X and Y", "a comparison of X and Y").
inline constexpr std::array<std::string_view, 4> comparisonComplementConnectorList = {"of", "for", "among", "between"};
// Words that open the object of a comparison command ("compare X with Y").
inline constexpr std::array<std::string_view, 3> comparisonObjectConnectorList = {"to", "with", "against"};
// Words that open the left operand inside a command's object ("compare the
// cost of X and Y").
inline constexpr std::array<std::string_view, 2> comparisonOperandEdgeList = {"of", "for"};
// Words after a comparison noun that open its operands, for cross-source detection.
inline constexpr std::array<std::string_view, 3> crossSourceNounConnectorList = {"of", "between", "among"};

// "agreements" reads as a comparison noun only after "what are" / "what were".
inline constexpr std::string_view comparisonAgreementsNoun = "agreements";
inline constexpr std::array<std::string_view, 2> comparisonAgreementsCopulaList = {"are", "were"};

bool retrievalComparisonPredicate(std::string_view term);
bool retrievalComparisonSeparator(std::string_view term);
bool retrievalComparisonCommand(std::string_view term);
bool retrievalComparisonNoun(std::string_view term);
// Any predicate, separator, command or noun (27 words).
bool retrievalComparisonCue(std::string_view term);
// "how", "who", "why", "what", "when", "where", "which".
bool retrievalComparisonInterrogativeWord(std::string_view term);
// An auxiliary or one of the eight copulas (23 words).
bool retrievalComparisonClauseAuxiliary(std::string_view term);
bool retrievalComparisonSubjectScaffold(std::string_view term);
bool retrievalComparisonSubjectPronoun(std::string_view term);
// One of the five words that embed a question ("explain how …").
bool retrievalComparisonEmbeddedWrapperWord(std::string_view term);
// A subject modifier or a degree word (46 words).
bool retrievalComparisonPredicateAdverb(std::string_view term);
bool retrievalComparisonIndefiniteReference(std::string_view term);
bool comparisonSyntaxFunctionWord(std::string_view term);
bool retrievalComparisonFrontedCopula(std::string_view term);
bool retrievalComparisonFrontedMarker(std::string_view term);
bool retrievalComparisonBetween(std::string_view term);
bool comparisonLeadingPoliteness(std::string_view term);
bool retrievalComparisonModifierWord(std::string_view term);
// phrase: the words of a segment joined by single spaces.
bool retrievalComparisonModifierPhraseText(std::string_view phrase);
bool comparisonIdentityPhraseEnd(std::string_view term);
bool comparisonComplementConnector(std::string_view term);
bool comparisonObjectConnector(std::string_view term);
bool comparisonOperandEdge(std::string_view term);
bool crossSourceNounConnector(std::string_view term);
bool comparisonWhatWord(std::string_view term);
// A comparison cue, clause auxiliary or predicate adverb: the 96 words that
// never count as support terms of a comparison question.
bool directRetrievalComparisonWord(std::string_view term);

// True when word is the connector the predicate takes: "with" after "agree"
// and "agrees"; "from", "than" or "to" after "differ", "differs",
// "different" and "differently"; "to" after "similar".
bool retrievalComparisonPredicateConnector(std::string_view predicate, std::string_view word);

}  // namespace vemo::retrieval
