// Follow-up detection and history rendering: rule-based tests, without any
// model, of whether a question leans on earlier turns ("why?", "tell me
// more", "what about the second one", "is it free?") or stands on its own,
// and the plain-text form of the last turns for a model prompt. The word
// lists are data in followup_words.h.
//
// Pure functions over constant tables: safe from any thread; they never fail
// (invalid UTF-8 reads as U+FFFD, a separator).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/turn.h"

namespace vemo::agent {

// The question's words: letters and numbers lower-cased, joined by an
// apostrophe (U+0027, U+2019 → U+0027) or hyphen (U+002D, U+2010–U+2014 →
// U+002D) only between a word and a following letter or number; every other
// character separates words.
std::vector<std::string> contextDependencyWords(std::string_view question);

// True for "please continue", "can we go on", "shall I proceed": a tail of
// "go on" (in three words or more), "continue" or "proceed" after lead words
// only (modals, "please", "let's" …).
bool looksLikeBareContinuation(const std::vector<std::string>& words);

// True when a retrieval term after the first begins with an upper-case
// letter: the question names something of its own.
bool questionNamesItsOwnSubject(std::string_view question);

// True when the question depends on the conversation: a bare follow-up
// phrase, a bare continuation, a leading connective, a reference phrase
// ("the second one"), a pointing word without a named subject, a personal
// pronoun in a question under eight words, or both "former" and "latter".
bool looksContextDependent(std::string_view question);

// The looser test for a standalone rewrite: any question of fewer than 8
// white-space fields, else looksContextDependent.
bool looksDependent(std::string_view question);

// The last 2 × maxTurns turns, oldest first, one line each: "VE MO: " for
// the role "assistant", else "User: ", the text (cut to 300 bytes at a
// character boundary with "…" appended when longer), "\n". maxTurns of 0
// or less renders nothing.
std::string renderHistory(const std::vector<Turn>& turns, int maxTurns);

}  // namespace vemo::agent
