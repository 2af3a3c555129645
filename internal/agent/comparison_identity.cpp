#include "internal/agent/comparison_identity.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "internal/agent/attribution_words.h"
#include "internal/agent/comparison_identity_internal.h"
#include "internal/agent/comparison_query_words.h"
#include "internal/agent/comparison_words.h"
#include "internal/agent/retrieval_terms.h"
#include "internal/agent/term_scan.h"
#include "internal/core/utf8.h"

namespace vemo::agent {
namespace {

// Calls f(capitalized, terms) for each run of letters and numbers of the NFC
// query, in order: whether the run starts with an upper-case letter, and the
// retrieval terms of the run. This is how the capitalised-phrase test reads
// a question.
template <class F>
void forEachCapitalizationToken(std::string_view query, F&& f) {
  termscan::withNFC(query, [&](std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      core::DecodedRune d = core::DecodeRune(s, i);
      if (!termscan::isLetterOrNumber(d.rune)) {
        i += d.size;
        continue;
      }
      size_t start = i;
      bool upper = core::IsUpper(d.rune);
      while (i < s.size()) {
        core::DecodedRune e = core::DecodeRune(s, i);
        if (!termscan::isLetterOrNumber(e.rune)) break;
        i += e.size;
      }
      std::vector<std::string> terms = normalizedRetrievalTerms(s.substr(start, i - start));
      f(upper, terms);
    }
  });
}

using Phrase = std::vector<std::string>;

bool indefiniteLed(const Phrase& phrase) {
  return phrase.size() >= 2 && retrievalComparisonIndefiniteReference(phrase[0]);
}

// The identity phrase of every range of one word list in constant time:
// cleanPhrase(words[a, b)) is the kept words from the first kept position f
// up to the first phrase end after f (or b), so positions suffice until the
// phrase itself is needed.
class PhraseIndex {
 public:
  struct Summary {
    int64_t first = -1;  // position of the first word; -1 for the empty phrase
    int64_t end = 0;     // the phrase is the kept words in [first, end)
    int64_t size = 0;
    int64_t last = -1;  // position of the last word
  };

  explicit PhraseIndex(WordSpan words) : words_(words) {
    const size_t n = words.size();
    nextKept_.assign(n + 1, static_cast<int32_t>(n));
    nextEnd_.assign(n + 1, static_cast<int32_t>(n));
    prevKept_.assign(n + 1, -1);
    keptBefore_.assign(n + 1, 0);
    for (size_t k = n; k-- > 0;) {
      nextKept_[k] = kept(words[k]) ? static_cast<int32_t>(k) : nextKept_[k + 1];
      nextEnd_[k] = comparisonIdentityPhraseEnd(words[k]) ? static_cast<int32_t>(k) : nextEnd_[k + 1];
    }
    specialBefore_.assign(n + 1, 0);
    indefiniteBefore_.assign(n + 1, 0);
    for (size_t k = 0; k < n; ++k) {
      indefiniteBefore_[k + 1] = indefiniteBefore_[k] + (retrievalComparisonIndefiniteReference(words[k]) ? 1 : 0);
      prevKept_[k + 1] = kept(words[k]) ? static_cast<int32_t>(k) : prevKept_[k];
      keptBefore_[k + 1] = keptBefore_[k] + (kept(words[k]) ? 1 : 0);
      const bool special = kept(words[k]) && (retrievalComparisonIndefiniteReference(words[k]) ||
                                              retrievalComparisonPredicateAdverb(words[k]));
      specialBefore_[k + 1] = specialBefore_[k] + (special ? 1 : 0);
    }
  }

  // The kept words in words[a, b) that are indefinite references or
  // predicate adverbs. A pair needs one: an indefinite word leading a side
  // or an adverb at an end of one.
  int64_t specialWords(int64_t a, int64_t b) const {
    return specialBefore_[static_cast<size_t>(b)] - specialBefore_[static_cast<size_t>(a)];
  }

  // False when no side phrase within words[a, b) can be indefinite-led or
  // stand quoted or capitalised: it holds no indefinite reference, and no
  // two successive kept words that are both quoted terms or both
  // capitalised terms (the first two words of such a phrase would be).
  bool mayPair(std::string_view query, int64_t a, int64_t b) {
    if (indefiniteBefore_[static_cast<size_t>(b)] != indefiniteBefore_[static_cast<size_t>(a)]) return true;
    if (notQuotedBefore_.empty()) countApartWords(query);
    return apartPairsBefore_[static_cast<size_t>(b)] != apartPairsBefore_[static_cast<size_t>(a)];
  }

  static bool kept(const std::string& w) {
    return retrievalComparisonIndefiniteReference(w) ||
           (comparisonSyntaxOperand(w) && !retrievalComparisonSubjectScaffold(w));
  }

  Summary summarize(WordSpan range) const {
    if (range.empty()) return {};
    const int64_t a = range.data() - words_.data();
    const int64_t b = a + static_cast<int64_t>(range.size());
    const int64_t f = nextKept_[static_cast<size_t>(a)];
    if (f >= b) return {};
    const int64_t e = std::min<int64_t>(b, nextEnd_[static_cast<size_t>(f + 1)]);
    return {f, e, keptBefore_[static_cast<size_t>(e)] - keptBefore_[static_cast<size_t>(f)],
            prevKept_[static_cast<size_t>(e)]};
  }

  Phrase phrase(const Summary& s) const {
    Phrase out;
    for (int64_t k = s.first; s.first >= 0 && k < s.end; ++k) {
      if (kept(words_[static_cast<size_t>(k)])) out.push_back(words_[static_cast<size_t>(k)]);
    }
    return out;
  }

  const std::string& word(int64_t k) const { return words_[static_cast<size_t>(k)]; }

  // False when the phrase certainly neither stands quoted nor capitalised in
  // query: some word of it is a term of no closed quote, and some word is no
  // capitalised term of the query. The sets are read once, on first use.
  bool mayStandApart(std::string_view query, const Summary& s) {
    if (s.first < 0) return false;
    if (notQuotedBefore_.empty()) countApartWords(query);
    auto in = [&](const std::vector<int32_t>& before) {
      return before[static_cast<size_t>(s.end)] - before[static_cast<size_t>(s.first)];
    };
    return in(notQuotedBefore_) == 0 || in(notCapitalizedBefore_) == 0;
  }

 private:
  void countApartWords(std::string_view query) {
    std::unordered_set<std::string> quoted, capitalized;
    // The terms of every closed quote, as retrievalQueryHasQuotedPhrase reads them.
    termscan::withNFC(query, [&](std::string_view s) {
      char32_t closing = 0;
      size_t start = 0;
      for (size_t i = 0; i < s.size();) {
        core::DecodedRune d = core::DecodeRune(s, i);
        if (closing == 0) {
          if (d.rune == U'"') closing = U'"';
          if (d.rune == 0x201C) closing = 0x201D;
          start = i + d.size;
        } else if (d.rune == closing) {
          closing = 0;
          for (std::string& t : normalizedRetrievalTerms(s.substr(start, i - start))) quoted.insert(std::move(t));
        }
        i += d.size;
      }
    });
    // The capitalised records, as retrievalQueryHasCapitalizedPhrase reads them.
    forEachCapitalizationToken(query, [&](bool upper, std::vector<std::string>& terms) {
      if (upper && terms.size() == 1 && !terms[0].empty()) capitalized.insert(std::move(terms[0]));
    });
    const size_t n = words_.size();
    notQuotedBefore_.assign(n + 1, 0);
    notCapitalizedBefore_.assign(n + 1, 0);
    for (size_t k = 0; k < n; ++k) {
      const bool counted = kept(words_[k]);
      notQuotedBefore_[k + 1] = notQuotedBefore_[k] + (counted && !quoted.contains(words_[k]) ? 1 : 0);
      notCapitalizedBefore_[k + 1] =
          notCapitalizedBefore_[k] + (counted && !capitalized.contains(words_[k]) ? 1 : 0);
    }
    // A pair is counted at the position of its first word.
    apartPairsBefore_.assign(n + 1, 0);
    for (size_t k = 0; k < n; ++k) {
      bool pair = false;
      const size_t next = static_cast<size_t>(nextKept_[k + 1]);
      if (kept(words_[k]) && next < n) {
        pair = (quoted.contains(words_[k]) && quoted.contains(words_[next])) ||
               (capitalized.contains(words_[k]) && capitalized.contains(words_[next]));
      }
      apartPairsBefore_[k + 1] = apartPairsBefore_[k] + (pair ? 1 : 0);
    }
  }

  WordSpan words_;
  std::vector<int32_t> nextKept_, nextEnd_, prevKept_, keptBefore_, specialBefore_, indefiniteBefore_;
  // Kept words in words[0, k) that are terms of no closed quote, and that
  // are no capitalised term of the query.
  std::vector<int32_t> notQuotedBefore_, notCapitalizedBefore_;
  // Kept words k in words[0, k') whose next kept word is, like k, a quoted
  // term, or, like k, a capitalised term.
  std::vector<int32_t> apartPairsBefore_;
};

// The pair step: both phrases when either side is indefinite-led or
// modifier-shaped; empty otherwise. The quoted and capitalised tests, which
// read the whole question, run only for phrases of two words or more with
// a predicate adverb at an end, and only when every word of the phrase is
// a quoted term or every word a capitalised one.
IdentityPhrases pairOf(std::string_view query, PhraseIndex& index, WordSpan leftWords, WordSpan rightWords) {
  PhraseIndex::Summary left = index.summarize(leftWords);
  if (left.size == 0) return {};
  PhraseIndex::Summary right = index.summarize(rightWords);
  if (right.size == 0) return {};
  auto indefiniteLedSide = [&](const PhraseIndex::Summary& s) {
    return s.size >= 2 && retrievalComparisonIndefiniteReference(index.word(s.first));
  };
  auto modifierShapedSide = [&](const PhraseIndex::Summary& s) {
    if (s.size < 2) return false;
    if (!retrievalComparisonPredicateAdverb(index.word(s.first)) &&
        !retrievalComparisonPredicateAdverb(index.word(s.last))) {
      return false;
    }
    if (!index.mayStandApart(query, s)) return false;
    return retrievalComparisonModifierShapedIdentity(query, index.phrase(s));
  };
  if (indefiniteLedSide(left) || indefiniteLedSide(right) || modifierShapedSide(left) || modifierShapedSide(right)) {
    return {index.phrase(left), index.phrase(right)};
  }
  return {};
}

// The words of subjectWords that indefinite discovery reads: not question
// words, clause auxiliaries, scaffold words or predicate adverbs.
bool discoverySkipped(const std::string& w) {
  return retrievalComparisonInterrogativeWord(w) || retrievalComparisonClauseAuxiliary(w) ||
         retrievalComparisonSubjectScaffold(w) || retrievalComparisonPredicateAdverb(w);
}

bool indefiniteDiscovery(std::string_view query, WordSpan words, int64_t cueAt, WordSpan subjectWords, int64_t markerAt,
                         const std::function<const IdentityPhrases&()>& phrases) {
  const std::string* first = nullptr;
  Phrase subjectPhrase;
  for (const std::string& w : subjectWords) {
    if (discoverySkipped(w)) continue;
    if (!first) first = &w;
    if (retrievalComparisonIndefiniteReference(w) || comparisonSyntaxOperand(w)) subjectPhrase.push_back(w);
  }
  if (!first || !retrievalComparisonIndefiniteReference(*first)) return false;
  if (words.size() > 2 && cueAt > 1 && (words[0] == "what" || words[0] == "which") &&
      retrievalQuestionCopula(words[1])) {
    return true;
  }
  if (markerAt <= 0) return false;
  if (!retrievalComparisonEmbeddedWrapper(words.first(static_cast<size_t>(markerAt)))) return false;
  const IdentityPhrases& pair = phrases();
  if (pair.size() == 2 && indefiniteLed(pair[0]) && indefiniteLed(pair[1])) return false;
  return !retrievalQueryHasCapitalizedPhrase(query, subjectPhrase);
}

}  // namespace

namespace {

// One record per token of query that yields exactly one term; a record that
// is not capitalised can match no phrase word, so it stands as the empty term.
std::vector<std::string> capitalizedRecords(std::string_view query) {
  std::vector<std::string> records;
  forEachCapitalizationToken(query, [&](bool capitalized, std::vector<std::string>& terms) {
    if (terms.size() != 1) return;
    records.push_back(capitalized ? std::move(terms[0]) : std::string());
  });
  return records;
}

// The length of the longest prefix of phrase, up to its first empty word,
// that occurs as a contiguous run of records (Knuth-Morris-Pratt: after each
// record the match state is the longest prefix ending there).
size_t longestPrefixIn(const std::vector<std::string>& records, const std::vector<std::string>& phrase) {
  size_t m = 0;
  while (m < phrase.size() && !phrase[m].empty()) ++m;
  if (m == 0) return 0;
  std::unordered_map<std::string_view, int> ids;
  std::vector<int> p(m);
  for (size_t j = 0; j < m; ++j) p[j] = ids.emplace(phrase[j], static_cast<int>(ids.size())).first->second;
  std::vector<size_t> fail(m, 0);
  for (size_t j = 1, k = 0; j < m; ++j) {
    while (k > 0 && p[j] != p[k]) k = fail[k - 1];
    if (p[j] == p[k]) ++k;
    fail[j] = k;
  }
  size_t k = 0, best = 0;
  for (const std::string& record : records) {
    auto it = ids.find(record);
    const int id = it == ids.end() ? -1 : it->second;
    while (k > 0 && id != p[k]) k = fail[k - 1];
    if (id == p[k]) ++k;
    best = std::max(best, k);
    if (k == m) break;
  }
  return best;
}

}  // namespace

bool retrievalQueryHasCapitalizedPhrase(std::string_view query, const std::vector<std::string>& phrase) {
  if (phrase.empty()) return false;
  for (const std::string& w : phrase) {
    if (w.empty()) return false;  // no record has an empty term
  }
  return normalizedTermsContainPhrase(capitalizedRecords(query), phrase);
}

bool retrievalComparisonModifierShapedIdentity(std::string_view query, const std::vector<std::string>& phrase) {
  if (phrase.size() < 2) return false;
  const bool firstAdverb = retrievalComparisonPredicateAdverb(phrase.front());
  if (!firstAdverb && !retrievalComparisonPredicateAdverb(phrase.back())) return false;
  if (retrievalQueryHasQuotedPhrase(query, phrase)) return true;
  if (!retrievalQueryHasCapitalizedPhrase(query, phrase)) return false;
  if (!firstAdverb) return true;
  std::vector<std::string> words = comparisonQueryWords(query);
  return !(words.size() >= phrase.size() && std::equal(phrase.begin(), phrase.end(), words.begin()));
}

IdentityPhrases protectedIdentityPhrasesOf(std::string_view query, const ComparisonIndex& index) {
  WordSpan words = index.words();
  PhraseIndex phrases(words);
  for (int64_t p = 0; p < index.size(); ++p) {
    if (!retrievalComparisonPredicate(words[static_cast<size_t>(p)])) continue;
    FrontedComparisonOperands fronted = index.fronted(p);
    if (fronted.ok) {
      IdentityPhrases pair = pairOf(query, phrases, fronted.left, fronted.right);
      if (!pair.empty()) return pair;
      continue;
    }
    WordSpan subject = index.subject(p);
    int64_t c = index.connectorAt(p);
    if (c >= 0) {
      IdentityPhrases pair = pairOf(query, phrases, subject, words.subspan(static_cast<size_t>(c + 1)));
      if (!pair.empty()) return pair;
      continue;
    }
    // Each "and" of the subject, found through the index; both sides lie in
    // the subject, so none can pair when it holds no special word, or
    // neither an indefinite word nor two successive quoted or capitalised words.
    const int64_t a = subject.data() - words.data();
    const int64_t b = a + static_cast<int64_t>(subject.size());
    if (subject.empty() || phrases.specialWords(a, b) == 0 || !phrases.mayPair(query, a, b)) continue;
    for (int64_t j = index.nextAnd(a); j < b; j = index.nextAnd(j + 1)) {
      const size_t at = static_cast<size_t>(j - a);
      IdentityPhrases pair = pairOf(query, phrases, subject.first(at), subject.subspan(at + 1));
      if (!pair.empty()) return pair;
    }
  }
  return {};
}

std::vector<std::vector<std::string>> comparisonProtectedIdentityPhrases(std::string_view query) {
  std::vector<std::string> words = comparisonQueryWords(query);
  ComparisonIndex index(words);
  return protectedIdentityPhrasesOf(query, index);
}

bool retrievalComparisonIndefiniteDiscovery(std::string_view query, WordSpan words, int64_t cueAt,
                                            WordSpan subjectWords) {
  int64_t markerAt = -1;
  for (int64_t k = std::min<int64_t>(cueAt, static_cast<int64_t>(words.size())) - 1; k >= 0; --k) {
    if (retrievalComparisonInterrogativeWord(words[static_cast<size_t>(k)])) {
      markerAt = k;
      break;
    }
  }
  std::optional<IdentityPhrases> cached;
  return indefiniteDiscovery(query, words, cueAt, subjectWords, markerAt, [&]() -> const IdentityPhrases& {
    if (!cached) cached = comparisonProtectedIdentityPhrases(query);
    return *cached;
  });
}

bool indefiniteDiscoveryAt(std::string_view query, const ComparisonIndex& index, int64_t cueAt, DiscoveryCache& cache) {
  WordSpan words = index.words();
  WordSpan subject = index.subject(cueAt);
  if (subject.empty()) return false;
  const int64_t a = subject.data() - words.data();
  const int64_t b = a + static_cast<int64_t>(subject.size());
  const int64_t first = index.firstDiscoveryWord(a, b);
  if (first < 0 || !retrievalComparisonIndefiniteReference(words[static_cast<size_t>(first)])) return false;
  if (words.size() > 2 && cueAt > 1 && (words[0] == "what" || words[0] == "which") &&
      retrievalQuestionCopula(words[1])) {
    return true;
  }
  const int64_t markerAt = index.lastInterrogativeBefore(cueAt);
  if (markerAt <= 0 || !index.wrapperBefore(markerAt)) return false;
  if (!cache.phrases) cache.phrases = protectedIdentityPhrasesOf(query, index);
  const IdentityPhrases& pair = *cache.phrases;
  if (pair.size() == 2 && indefiniteLed(pair[0]) && indefiniteLed(pair[1])) return false;
  // The subject phrase is a prefix of the discovery phrase from a to the end
  // of the question, and a prefix stands capitalised exactly when it is no
  // longer than the longest one that does; that length is found once per start.
  if (cache.subjectStart != a) {
    if (!cache.records) cache.records = capitalizedRecords(query);
    Phrase rest;
    cache.phrasePositions.clear();
    for (int64_t k = a; k < index.size(); ++k) {
      const std::string& w = words[static_cast<size_t>(k)];
      if (!discoverySkipped(w) && (retrievalComparisonIndefiniteReference(w) || comparisonSyntaxOperand(w))) {
        rest.push_back(w);
        cache.phrasePositions.push_back(k);
      }
    }
    cache.subjectStart = a;
    cache.capitalizedWords = longestPrefixIn(*cache.records, rest);
  }
  const size_t size = static_cast<size_t>(
      std::lower_bound(cache.phrasePositions.begin(), cache.phrasePositions.end(), b) - cache.phrasePositions.begin());
  const bool capitalized = size > 0 && size <= cache.capitalizedWords;
  return !capitalized;
}

}  // namespace vemo::agent
