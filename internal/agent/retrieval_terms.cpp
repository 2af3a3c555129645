#include "internal/agent/retrieval_terms.h"

#include <utility>

#include "internal/agent/term_words.h"
#include "internal/core/nfc.h"
#include "internal/core/unicode.h"
#include "internal/core/utf8.h"

namespace vemo::agent {
namespace {

using core::DecodedRune;
using core::DecodeRune;

bool letterOrNumber(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  return core::IsLetter(r) || core::IsNumber(r);
}

bool number(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return core::IsNumber(r);
}

void appendLower(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r >= 'A' && r <= 'Z' ? r + ('a' - 'A') : r));
    return;
  }
  core::AppendRune(out, core::ToLower(r));
}

// Walks the terms of an already normalised text, calling
// emit(term, capitalized) for each in order. With WithText false the term
// text is not built (the capitalisation pass needs only the flags).
template <bool WithText, class Emit>
void scanTerms(std::string_view s, Emit&& emit) {
  std::string term;
  bool open = false;
  bool capitalized = false;
  bool prevNumber = false;  // the previous code point was a number
  auto close = [&] {
    if (!open) return;
    emit(std::move(term), capitalized);
    term.clear();
    open = false;
  };
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    char32_t r = d.rune;
    size_t next = i + d.size;
    bool isNumber = number(r);
    if (isNumber || letterOrNumber(r)) {
      if (!open) {
        open = true;
        capitalized = r >= 0x80 ? core::IsUpper(r) : (r >= 'A' && r <= 'Z');
      }
      if constexpr (WithText) appendLower(term, r);
    } else if (r == U'.' && prevNumber && next < s.size() && number(DecodeRune(s, next).rune)) {
      // The number before it keeps a term open.
      if constexpr (WithText) term.push_back('.');
    } else if (r == U'&') {
      close();
      emit(std::string("and"), false);
    } else {
      close();
    }
    prevNumber = isNumber;
    i = next;
  }
  close();
}

// The code points of a term in the form Go's []rune conversion gives them:
// invalid bytes read as U+FFFD.
std::u32string runesOf(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  core::ForEachRune(s, [&](char32_t r, size_t, size_t) { out.push_back(r); });
  return out;
}

// A term re-encoded so that equal code points mean equal bytes, with the byte
// offset at which each code point starts (and the total size at the end).
struct RuneForm {
  std::string text;
  std::vector<size_t> starts;
  size_t runes() const { return starts.size() - 1; }
  std::string_view prefix(size_t n) const { return std::string_view(text).substr(0, starts[n]); }
};

RuneForm runeForm(std::string_view term) {
  RuneForm f;
  f.text = core::ValidUTF8(term) ? std::string(term) : core::ToValidUTF8(term);
  f.starts.reserve(f.text.size() + 1);
  core::ForEachRune(f.text, [&](char32_t, size_t offset, size_t) { f.starts.push_back(offset); });
  f.starts.push_back(f.text.size());
  return f;
}

// Keys shared by more terms than this get a lookup index; below it has()
// compares the term with each listed candidate.
constexpr size_t kVariantScanLimit = 16;

}  // namespace

std::vector<std::string> normalizedRetrievalTerms(std::string_view text) {
  std::string nfc = core::canonicalNFCString(text);
  std::vector<std::string> terms;
  scanTerms<true>(nfc, [&](std::string&& term, bool) { terms.push_back(std::move(term)); });
  return terms;
}

std::vector<bool> normalizedRetrievalTermCapitalization(std::string_view text) {
  std::string nfc = core::canonicalNFCString(text);
  std::vector<bool> flags;
  scanTerms<false>(nfc, [&](std::string&&, bool capitalized) { flags.push_back(capitalized); });
  return flags;
}

bool retrievalTermContainsNumber(std::string_view term) {
  bool found = false;
  core::ForEachRune(term, [&](char32_t r, size_t, size_t) { found = found || number(r); });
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
  if (exact_.contains(term)) return;
  exact_.emplace(term);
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
  RuneForm f = runeForm(term);
  size_t n = f.runes();
  index_->members.emplace(f.text);
  // A query term that is a prefix of this one, shorter by one to three code
  // points (and keyed, so at least six long).
  for (size_t d = 1; d <= 3 && n >= d + 6; ++d) index_->extendedBy.emplace(f.prefix(n - d));
  // A query term that shares at least eight code points with this one, both
  // ends one or two code points long.
  for (size_t e = 1; e <= 2 && n >= e + 8; ++e) index_->shortened.emplace(f.prefix(n - e));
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
  const VariantIndex& index = *index_;
  RuneForm f = runeForm(term);
  size_t n = f.runes();
  if (index.members.contains(f.text)) return true;     // equal code points
  if (index.extendedBy.contains(f.text)) return true;  // the term is a short prefix of a candidate
  for (size_t d = 1; d <= 3 && n >= d + 6; ++d) {       // a candidate is a short prefix of the term
    if (index.members.contains(f.prefix(n - d))) return true;
  }
  // Both at most two code points past a shared prefix of eight or more:
  // whether they part there or one ends there, they count as the same word.
  for (size_t e = 1; e <= 2 && n >= e + 8; ++e) {
    if (index.shortened.contains(f.prefix(n - e))) return true;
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
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> p(phrase.size());
  for (size_t j = 0; j < phrase.size(); ++j) {
    p[j] = ids.emplace(phrase[j], static_cast<int>(ids.size())).first->second;
  }
  std::vector<size_t> fail(p.size(), 0);
  for (size_t j = 1, k = 0; j < p.size(); ++j) {
    while (k > 0 && p[j] != p[k]) k = fail[k - 1];
    if (p[j] == p[k]) ++k;
    fail[j] = k;
  }
  size_t k = 0;
  for (const std::string& term : terms) {
    auto it = ids.find(term);
    int id = it == ids.end() ? -1 : it->second;
    while (k > 0 && id != p[k]) k = fail[k - 1];
    if (id == p[k]) ++k;
    if (k == p.size()) return true;
  }
  return false;
}

bool retrievalQueryHasQuotedPhrase(std::string_view text, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return false;
  std::string nfc = core::canonicalNFCString(text);
  std::string_view s = nfc;
  char32_t closing = 0;  // 0: no quote open
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = DecodeRune(s, i);
    if (closing == 0) {
      if (d.rune == U'"') closing = U'"';
      if (d.rune == 0x201C) closing = 0x201D;
      start = i + d.size;
    } else if (d.rune == closing) {
      closing = 0;
      if (normalizedTermsEqualPhrase(normalizedRetrievalTerms(s.substr(start, i - start)), phrase)) return true;
    }
    i += d.size;
  }
  return false;
}

}  // namespace vemo::agent
