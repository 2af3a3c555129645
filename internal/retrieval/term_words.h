// The two word lists that every retrieval-term pass shares: question and
// function words that never make a term meaningful (stop words), and words
// that talk about sources and answers rather than about a topic (scaffold).
//
// Constant data and pure predicates; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace vemo::retrieval {

// 59 English and German question and function words, lower case.
inline constexpr std::array<std::string_view, 59> retrievalQueryStopwordList = {
    // three letters
    "war", "was", "wer", "who", "why", "wie", "zum", "zur", "how", "ist", "mit", "vom", "von", "the", "und", "aus",
    "ein", "for", "das", "der", "des", "dem", "den", "bei", "did", "die", "are", "auf", "all", "and",
    // four
    "sind", "with", "wann", "were", "what", "when", "that", "this", "book", "does", "eine", "nach", "oder", "from",
    "f\u00fcr",
    // five
    "among", "those", "these", "where", "waren", "which", "einer", "eines",
    // six, seven, nine
    "across", "welche", "between", "welcher", "welches", "according"};

// 43 words about sources and answering (the German "nennt" included).
inline constexpr std::array<std::string_view, 43> retrievalDistinctivenessScaffoldList = {
    "say",       "tell",      "text",      "told",      "book",      "show",      "said",     "says",      "books",
    "state",     "shown",     "shows",     "nennt",     "tells",     "texts",     "source",   "stated",    "states",
    "answer",    "saying",    "mention",   "passage",   "sources",   "answers",   "discuss",  "explain",   "overview",
    "passages",  "material",  "mentions",  "document",  "explains",  "answered",  "describe", "explained", "overviews",
    "materials", "mentioned", "discussed", "discusses", "documents", "described", "describes"};

// True when the term is one of the 59 stop words.
bool retrievalQueryStopword(std::string_view term);

// True when the term is one of the 43 scaffold words.
bool retrievalDistinctivenessScaffold(std::string_view term);

}  // namespace vemo::retrieval
