/*
 * Decides by word rules whether a question leans on earlier turns, and renders recent turns as
 * prompt text. contextDependencyWords cuts the question into lower-case words, and
 * looksContextDependent runs those through the word lists until one rule matches. looksDependent
 * puts a plain length test in front of that. The lists hold lower-case words with plain
 * apostrophes, so matching relies on this normalization.
 */
#include "internal/agent/followup.h"

#include <algorithm>

#include "internal/agent/followup_words.h"
#include "internal/core/strings.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/retrieval/word_set.h"

namespace vemo::agent {

namespace {

bool letterOrNumber(char32_t r) { return core::IsLetter(r) || core::IsNumber(r); }

// The stored form of a joining connector, or 0 for any other character.
char connectorForm(char32_t r) {
  // Folding the typographic forms lets a curly "don’t" match the "don't" of the word lists.
  switch (r) {
    case U'\'':
    case U'\u2019':
      return '\'';
    case U'-':
    case U'\u2010':
    case U'\u2011':
    case U'\u2012':
    case U'\u2013':
    case U'\u2014':
      return '-';
    default:
      return 0;
  }
}

bool containsWord(const std::vector<std::string>& words, const retrieval::WordSet& set) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) { return set.contains(w); });
}

bool containsStandaloneWord(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

bool containsStandalonePhrase(const std::vector<std::string>& words) {
  // Writing i + 1 < size() avoids the unsigned wrap that size() - 1 would suffer on an empty list.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    for (const auto& [first, second] : followUpReferencePairList) {
      if (words[i] == first && words[i + 1] == second) return true;
    }
  }
  return false;
}

}  // namespace

// For example, "Don’t re-run it - now?" gives "don't", "re-run", "it", "now": the lone hyphen has
// no word before it, so it separates.
std::vector<std::string> contextDependencyWords(std::string_view question) {
  std::vector<std::string> words;
  std::string current;
  size_t i = 0;
  while (i < question.size()) {
    core::DecodedRune d = core::DecodeRune(question, i);
    i += d.size;
    if (letterOrNumber(d.rune)) {
      core::AppendRune(current, core::ToLower(d.rune));
      continue;
    }
    // i is already past the connector, so the second decode peeks at the next character without
    // consuming it. In "a--b" the first hyphen fails this peek and the second finds current empty,
    // giving "a" and "b".
    if (char form = connectorForm(d.rune);
        form != 0 && !current.empty() && i < question.size() && letterOrNumber(core::DecodeRune(question, i).rune)) {
      current.push_back(form);
      continue;
    }
    if (!current.empty()) words.push_back(std::move(current));
    // A moved-from string has unspecified content, so it is cleared before the next word.
    current.clear();
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

bool looksLikeBareContinuation(const std::vector<std::string>& words) {
  static const retrieval::WordSet leads(bareContinuationLeadList);
  // A lone "continue" is left to the phrase list, as is the two-word "go on".
  if (words.size() < 2) return false;
  size_t tail = 0;
  if (words.size() >= 3 && words[words.size() - 2] == "go" && words.back() == "on") {
    tail = 2;
  } else if (words.back() == "continue" || words.back() == "proceed") {
    tail = 1;
  } else {
    return false;
  }
  // The size checks leave at least one lead word, so all_of never succeeds on an empty range. "can
  // we go on" drops two words and tests "can" and "we".
  return std::all_of(words.begin(), words.end() - static_cast<std::ptrdiff_t>(tail),
                     [](const std::string& w) { return leads.contains(w); });
}

bool questionNamesItsOwnSubject(std::string_view question) {
  std::vector<bool> caps = retrieval::normalizedRetrievalTermCapitalization(question);
  // The first term is skipped because a capital there may only mark the start of the sentence.
  // std::min keeps the start within range when there are no terms.
  return std::find(caps.begin() + std::min<std::ptrdiff_t>(1, static_cast<std::ptrdiff_t>(caps.size())), caps.end(),
                   true) != caps.end();
}

bool looksContextDependent(std::string_view question) {
  static const retrieval::WordSet phrases(followUpPhraseList);
  static const retrieval::WordSet connectives(followUpLeadingConnectiveList);
  static const retrieval::WordSet pointing(followUpPointingWordList);
  static const retrieval::WordSet pronouns(followUpShortPronounList);

  std::vector<std::string> words = contextDependencyWords(question);
  if (words.empty()) return false;
  // The whole-question phrases have at most four words; a longer question
  // is never joined.
  if (words.size() <= 4 && phrases.contains(core::JoinStrings(words, " "))) return true;
  if (looksLikeBareContinuation(words)) return true;
  if (connectives.contains(words.front())) return true;
  if (containsStandalonePhrase(words)) return true;
  // A named subject cancels this rule alone; the pronoun rule below ignores it.
  if (containsWord(words, pointing) && !questionNamesItsOwnSubject(question)) return true;
  if (words.size() < 8 && containsWord(words, pronouns)) return true;
  return containsStandaloneWord(words, "former") && containsStandaloneWord(words, "latter");
}

bool looksDependent(std::string_view question) {
  // An empty question has zero fields and so counts as dependent here, while looksContextDependent
  // returns false for it.
  if (core::Fields(question).size() < 8) return true;
  return looksContextDependent(question);
}

std::string renderHistory(const std::vector<Turn>& turns, int maxTurns) {
  constexpr size_t kMaxTurnBytes = 300;
  // An exchange is a question and an answer; no exchanges, no lines.
  const size_t limit = maxTurns > 0 ? 2 * static_cast<size_t>(maxTurns) : 0;
  // keep never exceeds the number of turns, so the subtraction below cannot wrap. Ten turns with
  // maxTurns 3 give limit 6 and start at index 4.
  const size_t keep = std::min(turns.size(), limit);
  std::string out;
  for (size_t i = turns.size() - keep; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    out += t.Role == "assistant" ? "VE MO: " : "User: ";
    if (t.Text.size() <= kMaxTurnBytes) {
      out += t.Text;
    } else {
      // The limit counts bytes, not characters, and the ellipsis comes on top of it.
      out += core::TruncateAtRuneBoundary(t.Text, kMaxTurnBytes);
      out += "\u2026";
    }
    out += '\n';
  }
  return out;
}

}  // namespace vemo::agent
