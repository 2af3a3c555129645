// The word lists of follow-up detection, as data: whole-question follow-up
// phrases, the reference pairs, the pointing words, the short-question
// pronouns and the lead words of a bare continuation.
//
// Constant data; safe from any thread.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace vemo::agent {

// A question that is only one of these (words joined by single spaces).
inline constexpr std::array<std::string_view, 25> followUpPhraseList = {"why",
                                                                        "go on",
                                                                        "how so",
                                                                        "why so",
                                                                        "why not",
                                                                        "continue",
                                                                        "what else",
                                                                        "which one",
                                                                        "which ones",
                                                                        "more detail",
                                                                        "more details",
                                                                        "tell me more",
                                                                        "anything else",
                                                                        "can you expand",
                                                                        "can you clarify",
                                                                        "could you expand",
                                                                        "please elaborate",
                                                                        "what do you mean",
                                                                        "what did you mean",
                                                                        "what happens next",
                                                                        "can you elaborate",
                                                                        "could you clarify",
                                                                        "what happened next",
                                                                        "could you elaborate",
                                                                        "would you elaborate"};

// A first word that continues the previous turn.
inline constexpr std::array<std::string_view, 3> followUpLeadingConnectiveList = {"and", "also", "then"};

// Two consecutive words that refer back to something said before.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 28> followUpReferencePairList = {{
    {"what", "about"},       {"how", "about"},      {"the", "same"},        {"same", "one"},     {"first", "option"},
    {"second", "option"},    {"third", "option"},   {"last", "option"},     {"other", "option"}, {"first", "source"},
    {"second", "source"},    {"third", "source"},   {"last", "source"},     {"other", "source"}, {"first", "one"},
    {"second", "one"},       {"third", "one"},      {"last", "one"},        {"other", "one"},    {"another", "one"},
    {"previous", "one"},     {"earlier", "one"},    {"former", "one"},      {"latter", "one"},   {"earlier", "version"},
    {"previous", "version"}, {"earlier", "answer"}, {"previous", "answer"},
}};

// Words that point at something named elsewhere.
inline constexpr std::array<std::string_view, 12> followUpPointingWordList = {
    "it", "her", "his", "its", "them", "this", "that", "they", "their", "these", "those", "aforementioned"};

// Personal pronouns that make a short question (under 8 words) dependent.
inline constexpr std::array<std::string_view, 5> followUpShortPronounList = {"he", "him", "she", "hers", "theirs"};

// The words that may stand before the tail of a bare continuation.
inline constexpr std::array<std::string_view, 29> bareContinuationLeadList = {
    "i",      "do",     "we",     "can",    "did",     "let",      "may",      "you",      "lets",     "must",
    "will",   "can't",  "could",  "don't",  "let's",   "might",    "shall",    "won't",    "would",    "cannot",
    "didn't", "please", "shan't", "should", "mustn't", "couldn't", "mightn't", "wouldn't", "shouldn't"};

}  // namespace vemo::agent
