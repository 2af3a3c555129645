// Source names shaped like titles that begin with a question word ("What
// Color Is Your Parachute", "“How to Read a Book”"): recognised at the start
// of a clause, so that the attribution grammar can count the title as part
// of the source's name rather than as the question.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vemo::retrieval {

// The words of a title at the start of text that begins with a question
// word: a leading quoted phrase of two or more words, or a run of title-case
// fields whose first is a capitalised question word, with more than one
// title unit in all. Always the first words of the text's own word list;
// empty when there is no such title.
std::vector<std::string> retrievalAttributionTitleShapedWhPrefix(std::string_view text);

// The words between a leading straight double quote and the next one, or
// between a leading U+201C and the next U+201D, when there are at least two
// and the first is a question word; empty otherwise.
std::vector<std::string> retrievalLeadingQuotedWhPhrase(std::string_view text);

struct TitleField {
  std::vector<std::string> words;
  int titleUnits = 0;
  bool ok = false;
};

// Whether one white-space-free field is title-shaped: every run of letters
// and numbers starts with an upper-case letter or a number, except a later
// "s"/"S" in a field holding an apostrophe (U+0027 or U+2019). On success the
// field's words and its number of title units; else empty, 0 and false.
TitleField retrievalAttributionTitleField(std::string_view raw);

// A field that, trimmed, begins with an apostrophe or U+2019 and whose words
// are exactly "s" ("'s", "’s").
bool retrievalAttributionTitleClitic(std::string_view raw);

// A field that, trimmed, is "&", "-", "/", an en or em dash, or a clitic.
bool retrievalAttributionTitleConnector(std::string_view raw);

}  // namespace vemo::retrieval
