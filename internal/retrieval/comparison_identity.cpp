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
  QuestionText question;
  TermIds ids;
  std::vector<int32_t> wordIds(words.size());
  for (size_t k = 0; k < words.size(); ++k) wordIds[k] = ids.of(words[k]);
  const size_t keptCount = keptAt.size() - 1;  // the last entry is a sentinel
  std::vector<int32_t> keptIds(keptCount);     // K as ids
  for (size_t x = 0; x < keptCount; ++x) keptIds[x] = wordIds[static_cast<size_t>(keptAt[x])];

  {
    std::vector<int32_t> records = capitalizedRecordIds(query, ids);
    SuffixAutomaton automaton(records);
    question.capitalizedEnd = automaton.matchLengths(keptIds);
  }
  // K[from, to) stands capitalised exactly when from >= to -
  // capitalizedEnd[to], and that bound only grows with to, so the longest
  // run from each start is found in one sweep.
  question.capitalizedStart.assign(keptCount + 1, 0);
  for (size_t from = 0, to = 0; from <= keptCount; ++from) {
    to = std::max(to, from);
    while (to < keptCount &&
           static_cast<int64_t>(to + 1) - question.capitalizedEnd[to + 1] <= static_cast<int64_t>(from)) {
      ++to;
    }
    question.capitalizedStart[from] = static_cast<int32_t>(to - from);
  }
  // Z-function of the comparison words, a separator, then K.
  {
    std::vector<int32_t> wordsThenKept = wordIds;
    wordsThenKept.push_back(-1);
    wordsThenKept.insert(wordsThenKept.end(), keptIds.begin(), keptIds.end());
    const std::vector<int32_t> z = zFunction(wordsThenKept);
    question.leadingWords.assign(keptCount + 1, 0);
    for (size_t x = 0; x < keptCount; ++x) question.leadingWords[x] = z[words.size() + 1 + x];
  }
  std::vector<std::vector<int32_t>> quotes = quotedTermIds(query, ids);
  if (!quotes.empty()) {
    question.quotesForward.emplace(quotes);
    question.quoteEnd.assign(keptCount + 1, PatternMatcher::start());
    for (size_t y = 0; y < keptCount; ++y) {
      question.quoteEnd[y + 1] = question.quotesForward->step(question.quoteEnd[y], keptIds[y]);
    }
    for (std::vector<int32_t>& quote : quotes) std::reverse(quote.begin(), quote.end());
    question.quotesBackward.emplace(quotes);
    question.quoteStart.assign(keptCount + 1, PatternMatcher::start());
    for (size_t x = keptCount; x-- > 0;) {
      question.quoteStart[x] = question.quotesBackward->step(question.quoteStart[x + 1], keptIds[x]);
    }
  }
  return question;
}

// The protected-phrase reading of one question. cleanPhrase(words[begin,
// end)) is the kept words from the first kept position up to the first
// phrase end after it (or end), so a side is known by two positions, and a
// side's verdict (indefinite-led or modifier-shaped) costs logarithmic time
// once the question text has been read. For the "and"s of a subject, the
// left side depends only on the subject start and the right side only on
// the subject end when it reaches it, so the first "and" that pairs is
// found by lookups rather than by trying each one.
//
// Positions are indices into the comparison words; "kept indices" x, y are
// indices into K, the kept words in order (keptAt(x) is the position of the
// x-th kept word, keptBefore(k) the kept index of the first kept word at or
// after position k); "and indices" are indices into the list of "and"s
// (andsBefore(k) is the and index of the first "and" at or after position k).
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
    keptCount_ = static_cast<int64_t>(keptAt_.size());
    keptAt_.push_back(static_cast<int32_t>(n));
  }

  // The pair step on words[leftBegin, leftEnd) and words[rightBegin, rightEnd).
  IdentityPhrases pairOf(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd) {
    const Side left = side(leftBegin, leftEnd);
    if (left.first < 0) return {};
    const Side right = side(rightBegin, rightEnd);
    if (right.first < 0) return {};
    if (holds(left) || holds(right)) return {phrase(left), phrase(right)};
    return {};
  }

  // The first "and" position j of the subject words[subjectBegin,
  // subjectEnd) at which words[subjectBegin, j) and words[j + 1,
  // subjectEnd) pair, or -1.
  int64_t firstPairingAnd(int64_t subjectBegin, int64_t subjectEnd);

 private:
  // A side: the kept words of words[first, end); first is -1 for an empty side.
  struct Side {
    int64_t first = -1;
    int64_t end = 0;
  };

  Side side(int64_t begin, int64_t end) const {
    if (begin >= end) return {};
    const int64_t first = nextKept_[static_cast<size_t>(begin)];
    if (first >= end) return {};
    return {first, std::min<int64_t>(end, nextEnd_[static_cast<size_t>(first + 1)])};
  }

  Phrase phrase(const Side& side) const {
    Phrase out;
    for (int64_t k = side.first; k < side.end; ++k) {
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
  bool holds(const Side& side) { return holds(side.first, side.end); }
  bool holds(int64_t first, int64_t end) {
    const int64_t keptFrom = keptBefore(first), keptTo = keptBefore(end);
    const int64_t length = keptTo - keptFrom;
    if (length < 2) return false;
    if (retrievalComparisonIndefiniteReference(word(first))) return true;
    const bool firstAdverb = adverbAt(first);
    if (!firstAdverb && !adverbAt(prevKept_[static_cast<size_t>(end)])) return false;
    if (quoted(keptFrom, keptTo)) return true;
    const QuestionText& question = text();
    if (length > question.capitalizedEnd[static_cast<size_t>(keptTo)]) return false;
    // A capitalised phrase led by an adverb proves no name when the question opens with it.
    return !firstAdverb || question.leadingWords[static_cast<size_t>(keptFrom)] < length;
  }

  // True when K[keptFrom, keptTo) is the whole of some closed quote.
  bool quoted(int64_t keptFrom, int64_t keptTo) {
    const QuestionText& question = text();
    if (!question.quotesForward) return false;
    const int64_t length = keptTo - keptFrom;
    bool found = false;
    question.quotesForward->forEachMatch(question.quoteEnd[static_cast<size_t>(keptTo)], [&](int32_t quoteLength) {
      found = quoteLength == length;
      return quoteLength > length;
    });
    return found;
  }

  // The first and index after kept position first whose left side, from
  // first, holds; andCount() when none. Independent of where the subject ends.
  int64_t leftFirst(int64_t first);
  // Per-"and" facts, read on first use.
  void readAnds();
  // The first and index >= i in a next-array over the "and"s.
  static int64_t nextOf(const std::vector<int32_t>& next, int64_t i) { return next[static_cast<size_t>(i)]; }

  std::string_view query_;
  WordSpan words_;
  int64_t n_ = 0;          // the number of words
  int64_t keptCount_ = 0;  // the number of kept words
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
  // The first kept position after the "and" at position j.
  auto keptAfter = [&](int64_t j) { return static_cast<int64_t>(nextKept_[static_cast<size_t>(j + 1)]); };
  rightHolds_ = nextOfFlags([&](int64_t j) {
    const int64_t first = keptAfter(j);
    return first < n_ && holds(first, nextEnd_[static_cast<size_t>(first + 1)]);
  });
  indefiniteNext_ = nextOfFlags(
      [&](int64_t j) { return keptAfter(j) < n_ && retrievalComparisonIndefiniteReference(word(keptAfter(j))); });
  adverbNext_ = nextOfFlags([&](int64_t j) { return keptAfter(j) < n_ && adverbAt(keptAfter(j)); });
  adverbBefore_ = nextOfFlags([&](int64_t j) {
    const int64_t lastBefore = prevKept_[static_cast<size_t>(j)];
    return lastBefore >= 0 && adverbAt(lastBefore);
  });
}

int64_t IdentityReader::leftFirst(int64_t first) {
  auto memo = leftFirst_.find(first);
  if (memo != leftFirst_.end()) return memo->second;
  readAnds();
  const int64_t none = andCount();
  // Past the phrase end the left side is words[first, phraseEnd); up to it,
  // words[first, j) for the "and" at j.
  const int64_t phraseEnd = nextEnd_[static_cast<size_t>(first + 1)];
  const int64_t firstAnd = andsBefore(first + 1);
  const int64_t pastPhraseEnd = phraseEnd < n_ ? andsBefore(phraseEnd + 1) : none;
  int64_t bestAnd = none;
  if (pastPhraseEnd < none && holds(first, phraseEnd)) bestAnd = pastPhraseEnd;
  const int64_t x = keptBefore(first);  // the kept index of first
  // Growing sides of two words or more: the "and"s after the second kept word.
  const int64_t firstGrowing = x + 1 < keptCount_ ? std::max(firstAnd, andsBefore(keptAt(x + 1) + 1)) : none;
  if (firstGrowing < pastPhraseEnd) {
    const bool firstAdverb = adverbAt(first);
    if (retrievalComparisonIndefiniteReference(word(first))) {
      bestAnd = firstGrowing;
    } else if (firstAdverb || nextOf(adverbBefore_, firstGrowing) < pastPhraseEnd) {
      const QuestionText& question = text();
      // Capitalised while words[first, j) holds at most capitalizedStart[x] kept words.
      const int64_t capitalizedTo = x + question.capitalizedStart[static_cast<size_t>(x)];
      const int64_t capitalizedAndEnd =
          std::min(pastPhraseEnd, capitalizedTo < keptCount_ ? andsBefore(keptAt(capitalizedTo) + 1) : none);
      if (firstAdverb) {
        // ... and not the question's opening words: more than leadingWords[x] kept words.
        const int64_t lastOpening = x + question.leadingWords[static_cast<size_t>(x)];
        const int64_t from =
            std::max(firstGrowing, lastOpening < keptCount_ ? andsBefore(keptAt(lastOpening) + 1) : none);
        if (from < capitalizedAndEnd) bestAnd = std::min(bestAnd, from);
      } else {
        const int64_t adverbClosed = nextOf(adverbBefore_, firstGrowing);
        if (adverbClosed < capitalizedAndEnd) bestAnd = std::min(bestAnd, adverbClosed);
      }
      if (question.quotesBackward) {
        // Quotes that K[x, ...) begins with; the side words[first, j) is one
        // when j falls between its last kept word and the next.
        question.quotesBackward->forEachMatch(question.quoteStart[static_cast<size_t>(x)], [&](int32_t length) {
          if (length < 2) return false;
          const int64_t quoteEnd = x + length;  // a kept index
          if (!firstAdverb && !adverbAt(keptAt(quoteEnd - 1))) return true;
          const int64_t from = std::max(firstGrowing, andsBefore(keptAt(quoteEnd - 1) + 1));
          const int64_t to = std::min(pastPhraseEnd, quoteEnd < keptCount_ ? andsBefore(keptAt(quoteEnd) + 1) : none);
          if (from < to) bestAnd = std::min(bestAnd, from);
          return true;
        });
      }
    }
  }
  leftFirst_.emplace(first, bestAnd);
  return bestAnd;
}

int64_t IdentityReader::firstPairingAnd(int64_t subjectBegin, int64_t subjectEnd) {
  if (subjectBegin >= subjectEnd || ands_.empty()) return -1;
  const int64_t first = nextKept_[static_cast<size_t>(subjectBegin)];
  if (first >= subjectEnd) return -1;
  const int64_t lastKept = prevKept_[static_cast<size_t>(subjectEnd)];
  // The and indices [firstAnd, endAnd): "and"s with a kept word on each side within the subject.
  const int64_t firstAnd = andsBefore(first + 1), endAnd = andsBefore(lastKept);
  if (firstAnd >= endAnd) return -1;
  readAnds();
  int64_t bestAnd = leftFirst(first);
  if (bestAnd >= endAnd) bestAnd = endAnd;
  // The right side from the "and" at j ends at a phrase end inside the
  // subject while j stands before the last kept word before the subject's
  // last phrase end; from the and index reachesEnd on, it reaches the
  // subject end.
  const int64_t lastEnd = lastEnd_[static_cast<size_t>(subjectEnd)];
  const int64_t lastKeptBeforeEnd = lastEnd >= 0 ? prevKept_[static_cast<size_t>(lastEnd)] : -1;
  const int64_t reachesEnd = std::clamp(lastKeptBeforeEnd >= 0 ? andsBefore(lastKeptBeforeEnd) : 0, firstAnd, endAnd);
  if (const int64_t holding = nextOf(rightHolds_, firstAnd); holding < reachesEnd) {
    bestAnd = std::min(bestAnd, holding);
  }
  if (bestAnd > reachesEnd) {
    // The rest reach the subject end: the right side is words[g, subjectEnd)
    // for the first kept position g after the "and", with two words or more
    // while g is at most the second last kept word.
    const int64_t secondLastKept = prevKept_[static_cast<size_t>(lastKept)];
    int64_t to = std::min(bestAnd, secondLastKept >= 0 ? andsBefore(secondLastKept) : 0);
    if (reachesEnd < to) {
      if (const int64_t led = nextOf(indefiniteNext_, reachesEnd); led < to) bestAnd = to = led;
    }
    const bool lastAdverb = adverbAt(lastKept);
    if (reachesEnd < to && (lastAdverb || nextOf(adverbNext_, reachesEnd) < to)) {
      const QuestionText& question = text();
      const int64_t y = keptBefore(subjectEnd);  // the kept index of the subject end
      // Capitalised when g is at least the kept word at y - capitalizedEnd[y].
      const int64_t capitalizedFrom = y - question.capitalizedEnd[static_cast<size_t>(y)];
      const int64_t from = std::max(reachesEnd, capitalizedFrom > 0 ? andsBefore(keptAt(capitalizedFrom - 1)) : 0);
      if (!anyLed_) {
        std::vector<int32_t> anyKeys(ands_.size()), adverbKeys(ands_.size());
        for (size_t i = 0; i < ands_.size(); ++i) {
          const int64_t g = nextKept_[static_cast<size_t>(ands_[i] + 1)];
          const bool led = g < n_ && adverbAt(g);
          const int32_t x = led ? keptBefore_[static_cast<size_t>(g)] : 0;
          const int32_t bound = led ? x + question.leadingWords[static_cast<size_t>(x)] : 0;
          anyKeys[i] = led ? bound : -1;
          adverbKeys[i] = led ? bound : INT32_MAX;
        }
        anyLed_.emplace(anyKeys);
        adverbLed_.emplace(adverbKeys);
      }
      if (const int64_t named = (lastAdverb ? *anyLed_ : *adverbLed_).find(from, to, y); named < to) {
        bestAnd = to = named;
      }
      if (question.quotesForward && reachesEnd < to) {
        // Quotes that K[0, y) ends with, longest first: the earliest "and"s.
        question.quotesForward->forEachMatch(question.quoteEnd[static_cast<size_t>(y)], [&](int32_t length) {
          if (length < 2) return false;
          const int64_t quoteBegin = y - length;  // a kept index
          const int64_t quoteFirst = keptAt(quoteBegin);
          const int64_t fromAnd = std::max(reachesEnd, quoteBegin > 0 ? andsBefore(keptAt(quoteBegin - 1)) : 0);
          if (fromAnd >= to) return false;
          if (!lastAdverb && !adverbAt(quoteFirst)) return true;
          if (fromAnd < std::min(to, andsBefore(quoteFirst))) {
            bestAnd = fromAnd;
            return false;
          }
          return true;
        });
      }
    }
  }
  return bestAnd < endAnd ? ands_[static_cast<size_t>(bestAnd)] : -1;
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
  if (words.size() > 2 && cueAt > 1 && comparisonWhatWord(words[0]) && retrievalQuestionCopula(words[1])) {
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
  // The positions [begin, end) of a range of words; (0, 0) for an empty one.
  auto bounds = [&](WordSpan range) -> std::pair<int64_t, int64_t> {
    if (range.empty()) return {0, 0};
    const int64_t begin = range.data() - words.data();
    return {begin, begin + static_cast<int64_t>(range.size())};
  };
  for (int64_t p = 0; p < index.size(); ++p) {
    if (!retrievalComparisonPredicate(words[static_cast<size_t>(p)])) continue;
    FrontedComparisonOperands fronted = index.fronted(p);
    if (fronted.ok) {
      auto [leftBegin, leftEnd] = bounds(fronted.left);
      auto [rightBegin, rightEnd] = bounds(fronted.right);
      IdentityPhrases pair = reader.pairOf(leftBegin, leftEnd, rightBegin, rightEnd);
      if (!pair.empty()) return pair;
      continue;
    }
    auto [subjectBegin, subjectEnd] = bounds(index.subject(p));
    const int64_t connector = index.connectorAt(p);
    if (connector >= 0) {
      IdentityPhrases pair = reader.pairOf(subjectBegin, subjectEnd, connector + 1, index.size());
      if (!pair.empty()) return pair;
      continue;
    }
    const int64_t conjunction = reader.firstPairingAnd(subjectBegin, subjectEnd);
    if (conjunction >= 0) return reader.pairOf(subjectBegin, conjunction, conjunction + 1, subjectEnd);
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
  const int64_t subjectBegin = subject.data() - words.data();
  const int64_t subjectEnd = subjectBegin + static_cast<int64_t>(subject.size());
  const int64_t first = index.firstDiscoveryWord(subjectBegin, subjectEnd);
  if (first < 0 || !retrievalComparisonIndefiniteReference(words[static_cast<size_t>(first)])) return false;
  if (words.size() > 2 && cueAt > 1 && comparisonWhatWord(words[0]) && retrievalQuestionCopula(words[1])) {
    return true;
  }
  const int64_t markerAt = index.lastInterrogativeBefore(cueAt);
  if (markerAt <= 0 || !index.wrapperBefore(markerAt)) return false;
  if (!cache.phrases) cache.phrases = protectedIdentityPhrasesOf(query, index);
  const IdentityPhrases& pair = *cache.phrases;
  if (pair.size() == 2 && indefiniteLed(pair[0]) && indefiniteLed(pair[1])) return false;
  // The subject phrase is a run of the discovery phrase words of the whole
  // question, which are read once: the phraseLength words after the first
  // phraseStart of them.
  if (!cache.capitalizedRuns) cache.capitalizedRuns = discoveryCapitalizedRuns(query, words);
  const int64_t phraseStart = index.discoveryPhraseWords(0, subjectBegin);
  const int64_t phraseLength = index.discoveryPhraseWords(subjectBegin, subjectEnd);
  const bool capitalized =
      phraseLength > 0 && phraseLength <= (*cache.capitalizedRuns)[static_cast<size_t>(phraseStart + phraseLength)];
  return !capitalized;
}

}  // namespace vemo::retrieval
