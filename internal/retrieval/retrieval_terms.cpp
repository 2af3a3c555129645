#include "internal/retrieval/retrieval_terms.h"

#include <utility>

#include "internal/core/nfc.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"
#include "internal/retrieval/symbol_match.h"
#include "internal/retrieval/term_scan.h"
#include "internal/retrieval/term_words.h"

namespace vemo::retrieval {
namespace {

using core::DecodedRune;
using core::DecodeRune;

// The code points of a term in the form Go's []rune conversion gives them:
// invalid bytes read as U+FFFD.
std::u32string runesOf(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  core::ForEachRune(s, [&](char32_t r, size_t, size_t) { out.push_back(r); });
  return out;
}

// s without its last code point.
std::string_view dropLastRune(std::string_view s) { return s.substr(0, s.size() - core::DecodeLastRune(s).size); }

// Keys shared by more terms than this get a lookup index; below it has()
// compares the term with each listed candidate.
constexpr size_t kVariantScanLimit = 16;

// Roles of a form in the variant index.
constexpr uint8_t kIndexMember = 1;     // an indexed term
constexpr uint8_t kIndexExtended = 2;   // an indexed term shortened by one to three code points
constexpr uint8_t kIndexShortened = 4;  // … by one or two, keeping at least eight

}  // namespace

std::vector<std::string> normalizedRetrievalTerms(std::string_view text) {
  std::vector<std::string> terms;
  termscan::withNFC(text, [&](std::string_view nfc) {
    termscan::forEachTerm<true>(nfc, [&](std::string_view term, bool) { terms.emplace_back(term); });
  });
  return terms;
}

std::vector<bool> normalizedRetrievalTermCapitalization(std::string_view text) {
  std::vector<bool> flags;
  termscan::withNFC(text, [&](std::string_view nfc) {
    termscan::forEachTerm<false>(nfc, [&](std::string_view, bool capitalized) { flags.push_back(capitalized); });
  });
  return flags;
}

bool retrievalLetterOrNumber(char32_t r) { return termscan::isLetterOrNumber(r); }

bool retrievalTermContainsNumber(std::string_view term) {
  bool found = false;
  core::ForEachRune(term, [&](char32_t r, size_t, size_t) { found = found || termscan::isNumber(r); });
  return found;
}

TermSet meaningfulRetrievalQueryTerms(std::string_view question) {
  TermSet out;
  for (std::string& term : normalizedRetrievalTerms(question)) {
    if (core::RuneCount(term) < 3 && !retrievalTermContainsNumber(term)) continue;
    if (retrievalQueryStopword(term)) continue;
    out.insert(std::move(term));
  }
  return out;
}

std::optional<std::string> retrievalTermVariantKey(std::string_view term) {
  if (retrievalTermContainsNumber(term) || core::RuneCount(term) <= 5) return std::nullopt;
  return core::ToValidUTF8(core::TruncateRunes(term, 6));
}

bool retrievalTermsSameWord(std::string_view left, std::string_view right) {
  if (left == right) return true;
  if (retrievalTermContainsNumber(left) || retrievalTermContainsNumber(right)) return false;
  std::u32string l = runesOf(left), r = runesOf(right);
  if (l.size() < 6 || r.size() < 6) return false;
  size_t shared = 0;
  while (shared < l.size() && shared < r.size() && l[shared] == r[shared]) ++shared;
  if (shared < 6) return false;
  size_t leftTail = l.size() - shared, rightTail = r.size() - shared;
  if (leftTail == 0 || rightTail == 0) return leftTail + rightTail <= 3;
  return shared >= 8 && leftTail <= 2 && rightTail <= 2;
}

void retrievalTermSet::add(std::string_view term) {
  if (!exact_.emplace(term).second) return;
  std::optional<std::string> key = retrievalTermVariantKey(term);
  if (!key) return;
  if (!variants_) variants_.emplace();
  std::vector<std::string>& list = (*variants_)[*key];
  list.emplace_back(term);
  if (index_ && index_->indexedKeys.contains(*key)) {
    indexTerm(term);
  } else if (list.size() > kVariantScanLimit) {
    if (!index_) index_.emplace();
    index_->indexedKeys.insert(*key);
    for (const std::string& listed : list) indexTerm(listed);
  }
}

void retrievalTermSet::indexTerm(std::string_view term) {
  std::string respelt;
  std::string_view form = term;
  if (!core::ValidUTF8(form)) form = respelt = core::ToValidUTF8(term);
  size_t n = core::RuneCount(form);
  index_->forms[std::string(form)] |= kIndexMember;
  // A query term that is a prefix of this one, shorter by one to three code
  // points (and keyed, so at least six long); and one that shares at least
  // eight code points with this one, both ends one or two code points long.
  std::string_view cut = form;
  for (size_t d = 1; d <= 3 && n >= d + 6; ++d) {
    cut = dropLastRune(cut);
    index_->forms[std::string(cut)] |= d <= 2 && n >= d + 8 ? kIndexExtended | kIndexShortened : kIndexExtended;
  }
}

bool retrievalTermSet::has(std::string_view term) const {
  if (exact_.contains(term)) return true;
  if (!variants_) return false;
  std::optional<std::string> key = retrievalTermVariantKey(term);
  if (!key) return false;
  auto it = variants_->find(*key);
  if (it == variants_->end()) return false;
  if (!index_ || !index_->indexedKeys.contains(*key)) {
    for (const std::string& candidate : it->second) {
      if (retrievalTermsSameWord(term, candidate)) return true;
    }
    return false;
  }
  // Every candidate shares the term's first six code points and, like the
  // term, has no number; retrievalTermsSameWord then holds exactly when one
  // of the cases below does.
  auto roles = [&](std::string_view form) -> uint8_t {
    auto found = index_->forms.find(form);
    return found == index_->forms.end() ? 0 : found->second;
  };
  std::string respelt;
  std::string_view form = term;
  if (!core::ValidUTF8(form)) form = respelt = core::ToValidUTF8(term);
  size_t n = core::RuneCount(form);
  // Equal code points, or the term is a candidate shortened by one to three.
  if (roles(form) & (kIndexMember | kIndexExtended)) return true;
  std::string_view cut = form;
  for (size_t d = 1; d <= 3 && n >= d + 6; ++d) {
    cut = dropLastRune(cut);
    // A candidate is the term shortened by one to three; or both are at most
    // two code points past a shared prefix of eight or more, where whether
    // they part there or one ends there, they count as the same word.
    uint8_t wanted = d <= 2 && n >= d + 8 ? kIndexMember | kIndexShortened : kIndexMember;
    if (roles(cut) & wanted) return true;
  }
  return false;
}

retrievalTermSet newRetrievalTermSet(const std::vector<std::string>& terms) {
  retrievalTermSet set;
  for (const std::string& term : terms) set.add(term);
  return set;
}

bool normalizedTermsEqualPhrase(const std::vector<std::string>& terms, const std::vector<std::string>& phrase) {
  return !phrase.empty() && terms == phrase;
}

bool normalizedTermsContainPhrase(const std::vector<std::string>& terms, const std::vector<std::string>& phrase) {
  if (phrase.empty() || phrase.size() > terms.size()) return false;
  // Knuth-Morris-Pratt over term ids, so that a long phrase against a long
  // list costs linear time.
  std::unordered_map<std::string_view, int32_t> ids;
  std::vector<int32_t> pattern(phrase.size());
  for (size_t j = 0; j < phrase.size(); ++j) {
    pattern[j] = ids.emplace(phrase[j], static_cast<int32_t>(ids.size())).first->second;
  }
  const std::vector<int32_t> fail = prefixFunction(pattern);
  size_t matched = 0;  // the longest prefix of the phrase that ends the terms read so far
  for (const std::string& term : terms) {
    auto it = ids.find(term);
    const int32_t id = it == ids.end() ? -1 : it->second;
    while (matched > 0 && id != pattern[matched]) matched = static_cast<size_t>(fail[matched - 1]);
    if (id == pattern[matched]) ++matched;
    if (matched == pattern.size()) return true;
  }
  return false;
}

bool retrievalQueryHasQuotedPhrase(std::string_view text, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return false;
  return termscan::withNFC(text, [&](std::string_view s) {
    return termscan::forEachClosedQuote(s, [&](std::string_view inside) {
      return normalizedTermsEqualPhrase(normalizedRetrievalTerms(inside), phrase);
    });
  });
}

}  // namespace vemo::retrieval
