// The word index of one capability list (internal to appmanifest and its
// tests): every non-route entry's word sets, the union sets, the base
// readings and the per-intent vocabularies, built once and then only read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/appmanifest/appmanifest.h"

namespace vemo::appmanifest {

struct indexedEntry {
  const Entry* entry = nullptr;
  WordSet naming;   // name and aliases
  WordSet idWords;  // the element id of the selector
  WordSet saying;   // does, note, default, screen label, section, values
  std::string phrase;  // the stems of the name joined with single blanks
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

// Hands each word of words(text) to take, in order, until take returns false.
void forEachWord(std::string_view text, const std::function<bool(std::string&&)>& take);
// The first n words of words(text).
std::vector<std::string> leadingWords(std::string_view text, size_t n);
// stems(text) joined with single blanks.
std::string stemText(std::string_view text);
// lookup over subjects already taken from the question.
lookupResult lookupSubjects(const index& idx, std::string_view question, const Subjects& subj);

}  // namespace vemo::appmanifest
