// Word classes of the attribution grammar ("according to …") and of the
// source grammars built on it: question words, copulas, clause markers,
// pronouns that cannot name a source, topic connectors, and the characters
// that end a source clause.
//
// Constant data and pure predicates; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace vemo::retrieval {

inline constexpr std::array<std::string_view, 7> retrievalAttributionWhWordList = {"how",  "who",   "why",  "what",
                                                                                   "when", "where", "which"};

inline constexpr std::array<std::string_view, 8> retrievalQuestionCopulaList = {"am",  "be",   "is",   "are",
                                                                                "was", "been", "were", "being"};

inline constexpr std::array<std::string_view, 10> retrievalSourceClauseMarkerList = {
    "if", "how", "who", "why", "that", "what", "when", "where", "which", "whether"};

inline constexpr std::array<std::string_view, 11> retrievalSourcePronounList = {
    "he", "it", "me", "us", "we", "her", "him", "she", "you", "them", "they"};

inline constexpr std::array<std::string_view, 6> retrievalSourceTopicConnectorList = {
    "of", "on", "for", "about", "regarding", "concerning"};

// Question words after which the auxiliary may stand anywhere later
// ("what year did …").
inline constexpr std::array<std::string_view, 3> retrievalAttributionOpenWhWordList = {"how", "what", "which"};

// Question words whose auxiliary must follow at once ("when was …").
inline constexpr std::array<std::string_view, 4> retrievalAttributionAdjacentWhWordList = {"who", "why", "when",
                                                                                           "where"};

// Auxiliaries and copulas that may follow a question's auxiliary without
// starting a second clause ("what could have been done").
inline constexpr std::array<std::string_view, 4> retrievalAttributionCompatibleAuxiliaryList = {"be", "been", "have",
                                                                                                "being"};

bool retrievalAttributionWhWord(std::string_view term);
bool retrievalQuestionCopula(std::string_view term);
bool retrievalSourceClauseMarker(std::string_view term);
bool retrievalSourcePronoun(std::string_view term);
bool retrievalSourceTopicConnector(std::string_view term);
bool retrievalAttributionOpenWhWord(std::string_view term);
bool retrievalAttributionAdjacentWhWord(std::string_view term);
bool retrievalAttributionCompatibleAuxiliary(std::string_view term);

// A word of retrievalQuestionAuxiliary or of retrievalQuestionCopula.
bool retrievalAuxiliaryOrCopula(std::string_view term);

// Line feed, comma, colon, semicolon, en dash (U+2013) and em dash (U+2014).
constexpr bool retrievalAttributionClauseDelimiter(char32_t r) {
  return r == U'\n' || r == U',' || r == U':' || r == U';' || r == 0x2013 || r == 0x2014;
}

}  // namespace vemo::retrieval
