// Retrieval terms: how any text is cut into lower-case NFC words, which of a
// question's words are meaningful, term sets whose membership tolerates word
// endings (protect / protection), and the phrase tests over term lists.
// Every rule-based support check compares questions and passages through
// these functions.
//
// Pure functions and plain values: safe from any thread. A retrievalTermSet
// may be read from many threads at once once it is no longer being added to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vemo::retrieval {

// Hash that lets string sets be searched with a string_view.
struct TermHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// A set of distinct terms without order; an empty set means "none".
using TermSet = std::unordered_set<std::string, TermHash, std::equal_to<>>;

// One question term with whether the word as typed began with an upper-case
// letter (general category Lu).
struct lexicalTerm {
  std::string normalized;
  bool capitalized = false;
  friend bool operator==(const lexicalTerm&, const lexicalTerm&) = default;
};

// The terms of a text, in text order: after NFC, each maximal run of letters
// (lower-cased) and numbers, where a full stop between two numbers stays in
// the term ("3.5") and "&" stands for the word "and". Every other code point
// separates terms.
std::vector<std::string> normalizedRetrievalTerms(std::string_view text);

// One flag per term of normalizedRetrievalTerms(text), same order: true when
// the term's first code point is an upper-case letter. The "and" of an "&"
// is false.
std::vector<bool> normalizedRetrievalTermCapitalization(std::string_view text);

// The term walk's letter-or-number test (general categories L and N): the
// code points that terms are made of.
bool retrievalLetterOrNumber(char32_t r);

// True when any code point of the term is a number (general category N).
bool retrievalTermContainsNumber(std::string_view term);

// The question's terms that have at least three code points or contain a
// number, and are not stop words.
TermSet meaningfulRetrievalQueryTerms(std::string_view question);

// A term without numbers and with more than five code points has a variant
// key, its first six code points; other terms have none.
std::optional<std::string> retrievalTermVariantKey(std::string_view term);

// True when two terms count as the same word: equal, or (both without
// numbers, at least six code points, a common prefix of six or more) one
// extends the other by at most three code points in all, or they share at
// least eight code points and differ in at most two at each end.
bool retrievalTermsSameWord(std::string_view left, std::string_view right);

// The terms of one or more passages, prepared for tolerant membership tests.
class retrievalTermSet {
 public:
  // Terms under one variant key, in first-seen order.
  using Variants = std::unordered_map<std::string, std::vector<std::string>, TermHash, std::equal_to<>>;

  retrievalTermSet() = default;

  // Adds a term; a term already present is skipped.
  void add(std::string_view term);

  // True when the set holds the term, or a term that retrievalTermsSameWord
  // accepts under the term's variant key. Answers in expected constant time
  // per call, however many terms share a key; tests/retrieval/literal_readings.h
  // `literal::retrievalTermSet` is the plain reading it must match.
  bool has(std::string_view term) const;

  const TermSet& exact() const { return exact_; }
  // Absent until the first keyed term is added.
  const std::optional<Variants>& variants() const { return variants_; }

 private:
  // Lookup structure for keys shared by many terms, so that has() need not
  // compare the term with every one of them: code-point forms of indexed
  // terms and of their prefixes, each with the kIndex* roles it plays.
  struct VariantIndex {
    TermSet indexedKeys;
    std::unordered_map<std::string, uint8_t, TermHash, std::equal_to<>> forms;
  };
  void indexTerm(std::string_view term);

  TermSet exact_;
  std::optional<Variants> variants_;
  std::optional<VariantIndex> index_;
};

// A set holding the given terms (duplicates skipped).
retrievalTermSet newRetrievalTermSet(const std::vector<std::string>& terms);

// True when the phrase is not empty and the lists are equal term by term.
bool normalizedTermsEqualPhrase(const std::vector<std::string>& terms, const std::vector<std::string>& phrase);

// True when the phrase is not empty and occurs in the list as a contiguous
// run of equal terms. Linear in the sizes of both lists;
// tests/retrieval/literal_readings.h `literal::normalizedTermsContainPhrase`
// is the plain reading it must match.
bool normalizedTermsContainPhrase(const std::vector<std::string>& terms, const std::vector<std::string>& phrase);

// True when a quoted part of the NFC text, between a straight double quote
// and the next one or between U+201C and the next U+201D, has exactly the
// phrase's terms. An unclosed quote and an empty phrase never match.
bool retrievalQueryHasQuotedPhrase(std::string_view text, const std::vector<std::string>& phrase);

}  // namespace vemo::retrieval
