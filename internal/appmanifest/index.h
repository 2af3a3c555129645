// The word index of one capability list (internal to appmanifest and its
// tests): every non-route entry's word sets, the union sets, the base
// readings and the per-intent vocabularies, built once and then only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/utf8.h"

namespace vemo::appmanifest {

struct indexedEntry {
  const Entry* entry = nullptr;
  WordSet naming;   // name and aliases
  WordSet idWords;  // the element id of the selector
  WordSet saying;   // does, note, default, screen label, section, values
  std::string phrase;  // the stems of the name joined with single blanks
  // The words of the card title the entry stands under alone (its section,
  // when no other entry has it), linking words and articles aside; a
  // question holding all of them, in any order, names the entry.
  WordSet title;
};

struct indexedReading {
  Reading reading;
  WordSet words;
  WordSet saying;
};

struct index {
  std::vector<indexedEntry> entries;  // sorted by id
  WordSet vocabulary;
  WordSet naming;
  std::vector<indexedReading> readings;  // sorted by reading id
  WordSet doing;
  WordSet reading;
  // Position of each indexed entry by id.
  std::map<std::string, size_t, std::less<>> byID;
  // intentVocabulary of each built-in intent, in table order.
  std::vector<WordSet> intentVocabularies;
  // The entries the index points into.
  std::shared_ptr<const std::vector<Entry>> keep;
};

WordSet intentVocabulary(const index& idx, const Intent& intent);

// The companions of an intent: words a question about its theme holds
// beside its cue ("what happens if my computer loses power"). They keep a
// match clean and never make one. Empty for an intent without any.
const std::vector<std::string>& intentCompanions(std::string_view id);

// The letters of the Latin Macedonian alphabet beyond ASCII: š č ž ć ǵ ḱ đ.
// The lower-case letter r is or stands for (a capital gives its lower-case
// form), or 0 for any other character.
char32_t macedonianLatinLetter(char32_t r);
// The lower-case letter an ASCII letter and a combining mark that follows it
// make, as typed in decomposed form: s, c, z with a caron (U+030C) give š, č,
// ž; c, g, k with an acute accent (U+0301) give ć, ǵ, ḱ. 0 for any other pair.
char32_t composedMacedonianLatin(char32_t base, char32_t mark);

// Hands each word of words(text) to take, in order, until take returns false.
// A word is ASCII letters and digits, lower-cased, with camel case cut apart,
// and the letters of the Latin Macedonian alphabet (in either case, composed
// or decomposed), which are written lower-case and composed.
template <class F>
void forEachWord(std::string_view text, F&& take) {
  auto upper = [](char32_t r) { return r >= 'A' && r <= 'Z'; };
  auto lower = [](char32_t r) { return r >= 'a' && r <= 'z'; };
  auto digit = [](char32_t r) { return r >= '0' && r <= '9'; };
  std::string cur;
  char32_t prev = 0;
  bool first = true;
  for (size_t i = 0; i < text.size();) {
    // ASCII needs no decoding.
    const unsigned char b = static_cast<unsigned char>(text[i]);
    core::DecodedRune d = b < 0x80 ? core::DecodedRune{b, 1} : core::DecodeRune(text, i);
    const char32_t r = d.rune;
    i += d.size;
    if (upper(r)) {
      if (!first && lower(prev) && !cur.empty() && !take(std::exchange(cur, {}))) return;
      cur.push_back(static_cast<char>(r - 'A' + 'a'));
    } else if (lower(r) || digit(r)) {
      cur.push_back(static_cast<char>(r));
    } else if (char32_t m = b < 0x80 ? 0 : macedonianLatinLetter(r)) {
      core::AppendRune(cur, m);
    } else if (char32_t c = !cur.empty() && (upper(prev) || lower(prev))
                                ? composedMacedonianLatin(static_cast<unsigned char>(cur.back()), r)
                                : 0) {
      cur.pop_back();
      core::AppendRune(cur, c);
    } else if (!cur.empty() && !take(std::exchange(cur, {}))) {
      return;
    }
    prev = r;
    first = false;
  }
  if (!cur.empty()) take(std::move(cur));
}
// The first n words of words(text).
std::vector<std::string> leadingWords(std::string_view text, size_t n);
// stems(text) joined with single blanks.
std::string stemText(std::string_view text);
// lookup over subjects already taken from the question.
lookupResult lookupSubjects(const index& idx, std::string_view question, const Subjects& subj);

}  // namespace vemo::appmanifest
