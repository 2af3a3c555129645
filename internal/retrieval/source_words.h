// Word classes of the source-anchored question grammar ("what does the
// handbook say about …"): verbs of saying, adverbs that may follow a source
// name, the nouns that name the whole collection, and the small marker lists
// of the collection-wide test. Shared lists (auxiliaries, modifiers,
// copulas) are composed from their own files, never copied.
//
// Constant data and pure predicates; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace vemo::retrieval {

// Verbs of saying. The German "nennt" is only a scaffold word, not one of these.
inline constexpr std::array<std::string_view, 28> retrievalSourceAttributionVerbList = {
    "say",      "said",      "says",      "tell",      "told",      "show",      "shown",
    "shows",    "state",     "tells",     "stated",    "states",    "answer",    "saying",
    "explain",  "mention",   "answers",   "discuss",   "explains",  "mentions",  "answered",
    "describe", "discussed", "discusses", "explained", "described", "describes", "mentioned"};

// Added to retrievalQuestionSubjectModifier to form retrievalSourcePostSubjectModifier.
inline constexpr std::array<std::string_view, 12> retrievalSourcePostSubjectModifierExtraList = {
    "not",   "now",    "also",    "ever",      "never",     "often",
    "still", "always", "usually", "generally", "sometimes", "typically"};

inline constexpr std::array<std::string_view, 7> retrievalGenericCorpusHeadList = {
    "books", "texts", "sources", "passages", "documents", "materials", "overviews"};

// Added to the subject modifiers, auxiliaries and copulas to form
// retrievalAggregatePredicateModifier.
inline constexpr std::array<std::string_view, 13> retrievalAggregatePredicateModifierExtraList = {
    "to", "not", "now", "able", "also", "ever", "once", "never", "often", "still", "always", "seldom", "sometimes"};

// Question words before the auxiliary whose following words join the topic
// ("which chapter does …").
inline constexpr std::array<std::string_view, 3> retrievalSourceQuestionMarkerList = {"what", "which", "who"};

// Question words that open the object of a collection-wide question.
inline constexpr std::array<std::string_view, 2> retrievalAggregateObjectMarkerList = {"what", "which"};

// Determiners that may open a collection-wide source phrase ("these documents").
inline constexpr std::array<std::string_view, 3> retrievalAggregateDeterminerList = {"the", "these", "those"};

// The adjective a collection-wide source phrase may carry ("the original books").
inline constexpr std::string_view retrievalAggregateOriginalWord = "original";
// The word that marks a collection-wide question ("across all the documents").
inline constexpr std::string_view retrievalAggregateAllWord = "all";

bool retrievalSourceAttributionVerb(std::string_view term);
// "a", "an", "the".
bool retrievalSourceArticle(std::string_view term);
bool retrievalSourcePostSubjectModifier(std::string_view term);
bool retrievalGenericCorpusHead(std::string_view term);
bool retrievalAggregatePredicateModifier(std::string_view term);
bool retrievalSourceQuestionMarker(std::string_view term);
bool retrievalAggregateObjectMarker(std::string_view term);
bool retrievalAggregateDeterminer(std::string_view term);

}  // namespace vemo::retrieval
