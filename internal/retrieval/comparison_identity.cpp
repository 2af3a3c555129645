#include "internal/retrieval/comparison_identity.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>

#include "internal/core/utf8.h"
#include "internal/retrieval/attribution_words.h"
#include "internal/retrieval/comparison_identity_internal.h"
#include "internal/retrieval/comparison_query_words.h"
#include "internal/retrieval/comparison_words.h"
#include "internal/retrieval/range_kit.h"
#include "internal/retrieval/retrieval_terms.h"
#include "internal/retrieval/symbol_match.h"
#include "internal/retrieval/term_scan.h"

namespace vemo::retrieval {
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

// A word that cleanPhrase keeps.
bool keptWord(const std::string& w) {
  return retrievalComparisonIndefiniteReference(w) ||
         (comparisonSyntaxOperand(w) && !retrievalComparisonSubjectScaffold(w));
}

// Small ids for the words and terms of one question, so that sequences of
// them can be matched as integers.
class TermIds {
 public:
  int32_t of(std::string_view s) {
    auto it = ids_.find(s);
    if (it != ids_.end()) return it->second;
    return ids_.emplace(std::string(s), static_cast<int32_t>(ids_.size())).first->second;
  }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, int32_t, Hash, std::equal_to<>> ids_;
};

// A record that can match no phrase word: a token that is not capitalised,
// or whose term is empty.
constexpr int32_t kNoRecord = -1;

// The capitalisation records of query as ids: a capitalised record stands as
// the id of its term, a run of others as one kNoRecord.
std::vector<int32_t> capitalizedRecordIds(std::string_view query, TermIds& ids) {
  std::vector<int32_t> records;
  forEachCapitalizationToken(query, [&](bool capitalized, std::vector<std::string>& terms) {
    if (terms.size() != 1) return;
    const int32_t id = capitalized && !terms[0].empty() ? ids.of(terms[0]) : kNoRecord;
    // Successive records that match nothing stand as one: no run of phrase
    // words crosses either.
    if (id == kNoRecord && !records.empty() && records.back() == kNoRecord) return;
    records.push_back(id);
  });
  return records;
}

// The term lists of every closed quote of query, as retrievalQueryHasQuotedPhrase reads them.
std::vector<std::vector<int32_t>> quotedTermIds(std::string_view query, TermIds& ids) {
  std::vector<std::vector<int32_t>> quotes;
  termscan::withNFC(query, [&](std::string_view s) {
    termscan::forEachClosedQuote(s, [&](std::string_view inside) {
      std::vector<int32_t> quote;
      for (const std::string& t : normalizedRetrievalTerms(inside)) quote.push_back(ids.of(t));
      if (!quote.empty()) quotes.push_back(std::move(quote));
      return false;
    });
  });
  return quotes;
}

// What the quoted and capitalised tests need of the question, read once.
// K is the sequence of kept words of the comparison words, in order; every
// identity phrase is a contiguous run K[x, y).
struct QuestionText {
  // [y]: the longest suffix of K[0, y) that stands as a run of capitalised records.
  std::vector<int32_t> capitalizedEnd;
  // [x]: the longest prefix of K[x, end) that does.
  std::vector<int32_t> capitalizedStart;
  // [x]: the longest common prefix of K[x, end) and the comparison words.
  std::vector<int32_t> leadingWords;
  // Closed quotes matched forwards over K, and backwards (reversed quotes
  // over K read from its end); quoteEnd[y] and quoteStart[x] are the states
  // after K[0, y) and after K[x, end) read backwards.
  std::optional<PatternMatcher> quotesForward, quotesBackward;
  std::vector<int32_t> quoteEnd, quoteStart;
};

QuestionText readQuestion(std::string_view query, WordSpan words, const std::vector<int32_t>& keptAt) {
  QuestionText t;
  TermIds ids;
  std::vector<int32_t> wordIds(words.size());
  for (size_t k = 0; k < words.size(); ++k) wordIds[k] = ids.of(words[k]);
  const size_t m = keptAt.size() - 1;  // the last entry is a sentinel
  std::vector<int32_t> kept(m);
  for (size_t x = 0; x < m; ++x) kept[x] = wordIds[static_cast<size_t>(keptAt[x])];

  {
    std::vector<int32_t> records = capitalizedRecordIds(query, ids);
    SuffixAutomaton automaton(records);
    t.capitalizedEnd = automaton.matchLengths(kept);
  }
  // K[x, y) stands capitalised exactly when x >= y - capitalizedEnd[y], and
  // that bound only grows with y, so the longest run from each x is found
  // in one sweep.
  t.capitalizedStart.assign(m + 1, 0);
  for (size_t x = 0, y = 0; x <= m; ++x) {
    y = std::max(y, x);
    while (y < m && static_cast<int64_t>(y + 1) - t.capitalizedEnd[y + 1] <= static_cast<int64_t>(x)) ++y;
    t.capitalizedStart[x] = static_cast<int32_t>(y - x);
  }
  // Z-function of the comparison words, a separator, then K.
  {
    std::vector<int32_t> s = wordIds;
    s.push_back(-1);
    s.insert(s.end(), kept.begin(), kept.end());
    const std::vector<int32_t> z = zFunction(s);
    t.leadingWords.assign(m + 1, 0);
    for (size_t x = 0; x < m; ++x) t.leadingWords[x] = z[words.size() + 1 + x];
  }
  std::vector<std::vector<int32_t>> quotes = quotedTermIds(query, ids);
  if (!quotes.empty()) {
    t.quotesForward.emplace(quotes);
    t.quoteEnd.assign(m + 1, PatternMatcher::start());
    for (size_t y = 0; y < m; ++y) t.quoteEnd[y + 1] = t.quotesForward->step(t.quoteEnd[y], kept[y]);
    for (std::vector<int32_t>& q : quotes) std::reverse(q.begin(), q.end());
    t.quotesBackward.emplace(quotes);
    t.quoteStart.assign(m + 1, PatternMatcher::start());
    for (size_t x = m; x-- > 0;) t.quoteStart[x] = t.quotesBackward->step(t.quoteStart[x + 1], kept[x]);
  }
  return t;
}

// The protected-phrase reading of one question. cleanPhrase(words[a, b)) is
// the kept words from the first kept position f up to the first phrase end
// after f (or b), so a side is known by two positions, and a side's verdict
// (indefinite-led or modifier-shaped) costs logarithmic time once the
// question text has been read. For the "and"s of a subject, the left side
// depends only on the subject start and the right side only on the subject
// end when it reaches it, so the first "and" that pairs is found by lookups
// rather than by trying each one.
class IdentityReader {
 public:
  IdentityReader(std::string_view query, WordSpan words) : query_(query), words_(words) {
    const size_t n = words.size();
    n_ = static_cast<int64_t>(n);
    std::vector<uint8_t> kept(n), phraseEnd(n);
    for (size_t k = 0; k < n; ++k) {
      kept[k] = keptWord(words[k]) ? 1 : 0;
      phraseEnd[k] = comparisonIdentityPhraseEnd(words[k]) ? 1 : 0;
    }
    nextKept_.assign(n + 1, static_cast<int32_t>(n));
    nextEnd_.assign(n + 1, static_cast<int32_t>(n));
    for (size_t k = n; k-- > 0;) {
      nextKept_[k] = kept[k] ? static_cast<int32_t>(k) : nextKept_[k + 1];
      nextEnd_[k] = phraseEnd[k] ? static_cast<int32_t>(k) : nextEnd_[k + 1];
    }
    prevKept_.assign(n + 1, -1);
    lastEnd_.assign(n + 1, -1);
    keptBefore_.assign(n + 1, 0);
    andsBefore_.assign(n + 1, 0);
    for (size_t k = 0; k < n; ++k) {
      prevKept_[k + 1] = kept[k] ? static_cast<int32_t>(k) : prevKept_[k];
      lastEnd_[k + 1] = phraseEnd[k] ? static_cast<int32_t>(k) : lastEnd_[k];
      keptBefore_[k + 1] = keptBefore_[k] + kept[k];
      if (kept[k]) keptAt_.push_back(static_cast<int32_t>(k));
      const bool conjunction = words[k] == comparisonConjunction;
      andsBefore_[k + 1] = andsBefore_[k] + (conjunction ? 1 : 0);
      if (conjunction) ands_.push_back(static_cast<int32_t>(k));
    }
    m_ = static_cast<int64_t>(keptAt_.size());
    keptAt_.push_back(static_cast<int32_t>(n));
  }

  // The pair step on words[a1, b1) and words[a2, b2).
  IdentityPhrases pairOf(int64_t a1, int64_t b1, int64_t a2, int64_t b2) {
    const Side left = side(a1, b1);
    if (left.first < 0) return {};
    const Side right = side(a2, b2);
    if (right.first < 0) return {};
    if (holds(left) || holds(right)) return {phrase(left), phrase(right)};
    return {};
  }

  // The first "and" j of words[a, b) at which words[a, j) and words[j+1, b)
  // pair, or -1.
  int64_t firstPairingAnd(int64_t a, int64_t b);

 private:
  // A side: the kept words of words[first, end); first is -1 for an empty side.
  struct Side {
    int64_t first = -1;
    int64_t end = 0;
  };

  Side side(int64_t a, int64_t b) const {
    if (a >= b) return {};
    const int64_t f = nextKept_[static_cast<size_t>(a)];
    if (f >= b) return {};
    return {f, std::min<int64_t>(b, nextEnd_[static_cast<size_t>(f + 1)])};
  }

  Phrase phrase(const Side& s) const {
    Phrase out;
    for (int64_t k = s.first; k < s.end; ++k) {
      if (keptWord(word(k))) out.push_back(word(k));
    }
    return out;
  }

  const std::string& word(int64_t k) const { return words_[static_cast<size_t>(k)]; }
  int64_t keptBefore(int64_t k) const { return keptBefore_[static_cast<size_t>(k)]; }
  int64_t keptAt(int64_t x) const { return keptAt_[static_cast<size_t>(x)]; }
  int64_t andCount() const { return static_cast<int64_t>(ands_.size()); }
  // The index among the "and"s of the first one at or after position k.
  int64_t andsBefore(int64_t k) const { return andsBefore_[static_cast<size_t>(std::clamp<int64_t>(k, 0, n_))]; }
  bool adverbAt(int64_t k) const { return retrievalComparisonPredicateAdverb(word(k)); }

  const QuestionText& text() {
    if (!text_) text_ = readQuestion(query_, words_, keptAt_);
    return *text_;
  }

  // The side's verdict: indefinite-led, or modifier-shaped.
  bool holds(const Side& s) { return holds(s.first, s.end); }
  bool holds(int64_t first, int64_t end) {
    const int64_t x = keptBefore(first), y = keptBefore(end);
    if (y - x < 2) return false;
    if (retrievalComparisonIndefiniteReference(word(first))) return true;
    const bool firstAdverb = adverbAt(first);
    if (!firstAdverb && !adverbAt(prevKept_[static_cast<size_t>(end)])) return false;
    if (quoted(x, y)) return true;
    const QuestionText& t = text();
    if (y - x > t.capitalizedEnd[static_cast<size_t>(y)]) return false;
    // A capitalised phrase led by an adverb proves no name when the question opens with it.
    return !firstAdverb || t.leadingWords[static_cast<size_t>(x)] < y - x;
  }

  // True when K[x, y) is the whole of some closed quote.
  bool quoted(int64_t x, int64_t y) {
    const QuestionText& t = text();
    if (!t.quotesForward) return false;
    bool found = false;
    t.quotesForward->forEachMatch(t.quoteEnd[static_cast<size_t>(y)], [&](int32_t length) {
      found = length == y - x;
      return length > y - x;
    });
    return found;
  }

  // The first "and" index after kept position f whose left side, from f,
  // holds; andCount() when none. Independent of where the subject ends.
  int64_t leftFirst(int64_t f);
  // Per-"and" facts, read on first use.
  void readAnds();
  // The first index >= i in a next-array over the "and"s.
  static int64_t nextOf(const std::vector<int32_t>& next, int64_t i) { return next[static_cast<size_t>(i)]; }

  std::string_view query_;
  WordSpan words_;
  int64_t n_ = 0, m_ = 0;
  std::vector<int32_t> nextKept_, nextEnd_, prevKept_, lastEnd_, keptBefore_, andsBefore_;
  std::vector<int32_t> keptAt_;  // the positions of K, then n
  std::vector<int32_t> ands_;    // the positions of the "and"s
  std::optional<QuestionText> text_;
  std::unordered_map<int64_t, int64_t> leftFirst_;
  // Next-arrays over the "and"s j (andCount() + 1 entries), where g is the
  // first kept position after j: the right side from j, ending at the next
  // phrase end, holds (rightHolds_); the word at g is an indefinite
  // reference (indefiniteNext_) or a predicate adverb (adverbNext_); the last
  // kept word before j is a predicate adverb (adverbBefore_).
  std::vector<int32_t> rightHolds_, indefiniteNext_, adverbNext_, adverbBefore_;
  // For a right side from g ending at the subject end y: the bound y must
  // exceed for the side not to be the opening words of the question, when
  // it is led by an adverb; for sides not led by one, the key is -1 in
  // anyLed_ and INT32_MAX in adverbLed_.
  std::optional<FirstBelow> anyLed_, adverbLed_;
};

void IdentityReader::readAnds() {
  if (!rightHolds_.empty()) return;
  const size_t count = ands_.size();
  auto nextOfFlags = [&](auto flag) {
    std::vector<int32_t> next(count + 1, static_cast<int32_t>(count));
    for (size_t i = count; i-- > 0;) next[i] = flag(ands_[i]) ? static_cast<int32_t>(i) : next[i + 1];
    return next;
  };
  auto after = [&](int64_t j) { return static_cast<int64_t>(nextKept_[static_cast<size_t>(j + 1)]); };
  rightHolds_ = nextOfFlags([&](int64_t j) {
    const int64_t g = after(j);
    return g < n_ && holds(g, nextEnd_[static_cast<size_t>(g + 1)]);
  });
  indefiniteNext_ =
      nextOfFlags([&](int64_t j) { return after(j) < n_ && retrievalComparisonIndefiniteReference(word(after(j))); });
  adverbNext_ = nextOfFlags([&](int64_t j) { return after(j) < n_ && adverbAt(after(j)); });
  adverbBefore_ = nextOfFlags([&](int64_t j) {
    const int64_t k = prevKept_[static_cast<size_t>(j)];
    return k >= 0 && adverbAt(k);
  });
}

int64_t IdentityReader::leftFirst(int64_t f) {
  auto memo = leftFirst_.find(f);
  if (memo != leftFirst_.end()) return memo->second;
  readAnds();
  const int64_t none = andCount();
  // Past the phrase end e the left side is words[f, e); up to it, words[f, j).
  const int64_t e = nextEnd_[static_cast<size_t>(f + 1)];
  const int64_t iF = andsBefore(f + 1);
  const int64_t iE = e < n_ ? andsBefore(e + 1) : none;
  int64_t best = none;
  if (iE < none && holds(f, e)) best = iE;
  const int64_t x = keptBefore(f);
  // Growing sides of two words or more: the "and"s after the second kept word.
  const int64_t lo = x + 1 < m_ ? std::max(iF, andsBefore(keptAt(x + 1) + 1)) : none;
  if (lo < iE) {
    const bool firstAdverb = adverbAt(f);
    if (retrievalComparisonIndefiniteReference(word(f))) {
      best = lo;
    } else if (firstAdverb || nextOf(adverbBefore_, lo) < iE) {
      const QuestionText& t = text();
      // Capitalised while words[f, j) holds at most capitalizedStart[x] kept words.
      const int64_t capEnd = x + t.capitalizedStart[static_cast<size_t>(x)];
      const int64_t capHi = std::min(iE, capEnd < m_ ? andsBefore(keptAt(capEnd) + 1) : none);
      if (firstAdverb) {
        // ... and not the question's opening words: more than leadingWords[x] kept words.
        const int64_t minEnd = x + t.leadingWords[static_cast<size_t>(x)] + 1;
        const int64_t from = std::max(lo, minEnd - 1 < m_ ? andsBefore(keptAt(minEnd - 1) + 1) : none);
        if (from < capHi) best = std::min(best, from);
      } else {
        const int64_t k = nextOf(adverbBefore_, lo);
        if (k < capHi) best = std::min(best, k);
      }
      if (t.quotesBackward) {
        // Quotes that K[x, ...) begins with; the side words[f, j) is one when
        // j falls between its last kept word and the next.
        t.quotesBackward->forEachMatch(t.quoteStart[static_cast<size_t>(x)], [&](int32_t length) {
          if (length < 2) return false;
          const int64_t y = x + length;
          if (!firstAdverb && !adverbAt(keptAt(y - 1))) return true;
          const int64_t from = std::max(lo, andsBefore(keptAt(y - 1) + 1));
          const int64_t to = std::min(iE, y < m_ ? andsBefore(keptAt(y) + 1) : none);
          if (from < to) best = std::min(best, from);
          return true;
        });
      }
    }
  }
  leftFirst_.emplace(f, best);
  return best;
}

int64_t IdentityReader::firstPairingAnd(int64_t a, int64_t b) {
  if (a >= b || ands_.empty()) return -1;
  const int64_t f = nextKept_[static_cast<size_t>(a)];
  if (f >= b) return -1;
  const int64_t lastKept = prevKept_[static_cast<size_t>(b)];
  // "and"s with a kept word on each side within the subject.
  const int64_t lo = andsBefore(f + 1), hi = andsBefore(lastKept);
  if (lo >= hi) return -1;
  readAnds();
  int64_t best = leftFirst(f);
  if (best >= hi) best = hi;
  // The right side from j ends at a phrase end inside the subject while j
  // stands before the last kept word u before the subject's last phrase end.
  const int64_t lastEnd = lastEnd_[static_cast<size_t>(b)];
  const int64_t u = lastEnd >= 0 ? prevKept_[static_cast<size_t>(lastEnd)] : -1;
  const int64_t split = std::clamp(u >= 0 ? andsBefore(u) : 0, lo, hi);
  if (const int64_t k = nextOf(rightHolds_, lo); k < split) best = std::min(best, k);
  if (best > split) {
    // The rest reach the subject end: the right side is words[g, b), with
    // two words or more while g is at most the second last kept word s2.
    const int64_t s2 = prevKept_[static_cast<size_t>(lastKept)];
    int64_t to = std::min(best, s2 >= 0 ? andsBefore(s2) : 0);
    if (split < to) {
      if (const int64_t k = nextOf(indefiniteNext_, split); k < to) best = to = k;
    }
    const bool lastAdverb = adverbAt(lastKept);
    if (split < to && (lastAdverb || nextOf(adverbNext_, split) < to)) {
      const QuestionText& t = text();
      const int64_t y = keptBefore(b);
      // Capitalised when g is at least the kept word at y - capitalizedEnd[y].
      const int64_t capStart = y - t.capitalizedEnd[static_cast<size_t>(y)];
      const int64_t from = std::max(split, capStart > 0 ? andsBefore(keptAt(capStart - 1)) : 0);
      if (!anyLed_) {
        std::vector<int32_t> anyKeys(ands_.size()), adverbKeys(ands_.size());
        for (size_t i = 0; i < ands_.size(); ++i) {
          const int64_t g = nextKept_[static_cast<size_t>(ands_[i] + 1)];
          const bool led = g < n_ && adverbAt(g);
          const int32_t x = led ? keptBefore_[static_cast<size_t>(g)] : 0;
          const int32_t bound = led ? x + t.leadingWords[static_cast<size_t>(x)] : 0;
          anyKeys[i] = led ? bound : -1;
          adverbKeys[i] = led ? bound : INT32_MAX;
        }
        anyLed_.emplace(anyKeys);
        adverbLed_.emplace(adverbKeys);
      }
      if (const int64_t k = (lastAdverb ? *anyLed_ : *adverbLed_).find(from, to, y); k < to) best = to = k;
      if (t.quotesForward && split < to) {
        // Quotes that K[0, y) ends with, longest first: the earliest "and"s.
        t.quotesForward->forEachMatch(t.quoteEnd[static_cast<size_t>(y)], [&](int32_t length) {
          if (length < 2) return false;
          const int64_t x = y - length;
          const int64_t g = keptAt(x);
          const int64_t first = std::max(split, x > 0 ? andsBefore(keptAt(x - 1)) : 0);
          if (first >= to) return false;
          if (!lastAdverb && !adverbAt(g)) return true;
          if (first < std::min(to, andsBefore(g))) {
            best = first;
            return false;
          }
          return true;
        });
      }
    }
  }
  return best < hi ? ands_[static_cast<size_t>(best)] : -1;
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

// [y]: the longest suffix of the first y discovery phrase words of the
// question (the words indefinite discovery reads that are indefinite
// references or operand words) that stands as a run of capitalised records.
std::vector<int32_t> discoveryCapitalizedRuns(std::string_view query, WordSpan words) {
  TermIds ids;
  std::vector<int32_t> records = capitalizedRecordIds(query, ids);
  std::vector<int32_t> phrase;
  for (const std::string& w : words) {
    if (discoverySkipped(w) || !(retrievalComparisonIndefiniteReference(w) || comparisonSyntaxOperand(w))) continue;
    // An empty word matches no record.
    phrase.push_back(w.empty() ? kNoRecord - 1 : ids.of(w));
  }
  return SuffixAutomaton(records).matchLengths(phrase);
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
  IdentityReader reader(query, words);
  // The positions [a, b) of a range of words; (0, 0) for an empty one.
  auto bounds = [&](WordSpan range) -> std::pair<int64_t, int64_t> {
    if (range.empty()) return {0, 0};
    const int64_t a = range.data() - words.data();
    return {a, a + static_cast<int64_t>(range.size())};
  };
  for (int64_t p = 0; p < index.size(); ++p) {
    if (!retrievalComparisonPredicate(words[static_cast<size_t>(p)])) continue;
    FrontedComparisonOperands fronted = index.fronted(p);
    if (fronted.ok) {
      auto [a1, b1] = bounds(fronted.left);
      auto [a2, b2] = bounds(fronted.right);
      IdentityPhrases pair = reader.pairOf(a1, b1, a2, b2);
      if (!pair.empty()) return pair;
      continue;
    }
    auto [a, b] = bounds(index.subject(p));
    int64_t c = index.connectorAt(p);
    if (c >= 0) {
      IdentityPhrases pair = reader.pairOf(a, b, c + 1, index.size());
      if (!pair.empty()) return pair;
      continue;
    }
    const int64_t j = reader.firstPairingAnd(a, b);
    if (j >= 0) return reader.pairOf(a, j, j + 1, b);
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
  // The subject phrase is the run D[da, db) of the discovery phrase words D
  // of the whole question, read once.
  if (!cache.capitalizedRuns) cache.capitalizedRuns = discoveryCapitalizedRuns(query, words);
  const int64_t da = index.discoveryPhraseWords(0, a);
  const int64_t size = index.discoveryPhraseWords(a, b);
  const bool capitalized = size > 0 && size <= (*cache.capitalizedRuns)[static_cast<size_t>(da + size)];
  return !capitalized;
}

}  // namespace vemo::retrieval
