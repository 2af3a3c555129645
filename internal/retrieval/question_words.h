// Word lists of the English question grammars: auxiliaries, the words that
// end a subject, adverbs that modify one, instance selectors ("latest"),
// the articles, and the four copulas of the copular subject grammar. The
// attribution, comparison and source grammars take these lists from here.
//
// Constant data and pure predicates; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace vemo::retrieval {

inline constexpr std::array<std::string_view, 15> retrievalQuestionAuxiliaryList = {
    "do",   "can",  "did",   "had",   "has",   "may",   "does",  "have",
    "must", "will", "could", "might", "shall", "would", "should"};

inline constexpr std::array<std::string_view, 11> retrievalQuestionSubjectBoundaryList = {
    "at", "by", "in", "of", "on", "to", "for", "from", "with", "about", "regarding"};

inline constexpr std::array<std::string_view, 37> retrievalQuestionSubjectModifierList = {
    "newly",         "really",        "solely",        "hardly",        "rarely",        "exactly",
    "usually",       "broadly",       "equally",       "largely",       "roughly",       "already",
    "clearly",       "recently",      "scarcely",      "actually",      "possibly",      "probably",
    "certainly",     "currently",     "generally",     "similarly",     "typically",     "ordinarily",
    "relatively",    "frequently",    "materially",    "occasionally",  "specifically",  "considerably",
    "consistently",  "comparatively", "fundamentally", "qualitatively", "significantly", "substantially",
    "quantitatively"};

inline constexpr std::array<std::string_view, 6> retrievalInstanceSelectorList = {"last",    "next",     "latest",
                                                                                  "current", "previous", "upcoming"};

// The articles, skipped by the subject grammars and kept at the head of a
// source phrase.
inline constexpr std::array<std::string_view, 3> retrievalArticleList = {"a", "an", "the"};

// The copulas of the copular subject grammar (shorter than the attribution
// grammar's copula list).
inline constexpr std::array<std::string_view, 4> copularQuestionCopulaList = {"is", "are", "was", "were"};

// The copular grammar reads the subject after the last of these ("the
// capital of France").
inline constexpr std::string_view copularSubjectOfWord = "of";

bool retrievalQuestionAuxiliary(std::string_view term);
bool retrievalQuestionSubjectBoundary(std::string_view term);
bool retrievalQuestionSubjectModifier(std::string_view term);
bool retrievalInstanceSelector(std::string_view term);
bool retrievalArticle(std::string_view term);
bool copularQuestionCopula(std::string_view term);

}  // namespace vemo::retrieval
