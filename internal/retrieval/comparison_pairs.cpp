#include "internal/retrieval/comparison_pairs.h"

#include <algorithm>
#include <climits>
#include <string_view>
#include <unordered_map>

#include "internal/retrieval/comparison_words.h"
#include "internal/retrieval/question_words.h"

namespace vemo::retrieval {

// Every special word has a bit of its own.
static_assert(retrievalComparisonIndefiniteReferenceList.size() + retrievalQuestionSubjectModifierList.size() +
                  retrievalComparisonDegreeWordList.size() <=
              ComparisonPairOracle::Mask().size());

namespace {

// The first index in [lo, hi) for which pred fails, pred holding on a
// prefix of the range.
template <class Pred>
int64_t partitionPoint(int64_t lo, int64_t hi, const Pred& pred) {
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

struct FirstAt {
  int64_t at;
  int32_t id;
};

}  // namespace

ComparisonPairOracle::ComparisonPairOracle(WordSpan words, const TermSet& supportTerms)
    : words_(words), n_(static_cast<int64_t>(words.size())) {
  const size_t n = words.size();
  plainId_.assign(n, -1);
  specialId_.assign(n, -1);
  prev_.assign(n, -1);
  std::unordered_map<std::string_view, int32_t> plainIds, specialIds;
  for (size_t k = 0; k < n; ++k) {
    const std::string& w = words[k];
    if (!supportTerms.contains(w) || !comparisonSyntaxOperand(w) || retrievalComparisonSubjectScaffold(w)) continue;
    const bool indefinite = retrievalComparisonIndefiniteReference(w);
    const bool adverb = retrievalComparisonPredicateAdverb(w);
    if (indefinite || adverb) {
      auto [it, added] = specialIds.emplace(w, static_cast<int32_t>(specialPositions_.size()));
      if (added) {
        specialPositions_.emplace_back();
        specialAdverb_.push_back(adverb);
        specialIndefinite_.push_back(indefinite);
      }
      specialId_[k] = it->second;
      specialPositions_[static_cast<size_t>(it->second)].push_back(static_cast<int64_t>(k));
      continue;
    }
    auto [it, added] = plainIds.emplace(w, static_cast<int32_t>(plainPositions_.size()));
    if (added) plainPositions_.emplace_back();
    std::vector<int64_t>& positions = plainPositions_[static_cast<size_t>(it->second)];
    plainId_[k] = it->second;
    prev_[k] = positions.empty() ? -1 : static_cast<int32_t>(positions.back());
    positions.push_back(static_cast<int64_t>(k));
  }

  std::vector<int32_t> next(n, -1), prev(n, INT32_MAX), last(n, INT32_MAX), first(n, -1);
  for (const std::vector<int64_t>& positions : plainPositions_) {
    for (size_t i = 0; i < positions.size(); ++i) {
      const size_t k = static_cast<size_t>(positions[i]);
      next[k] = i + 1 < positions.size() ? static_cast<int32_t>(positions[i + 1]) : static_cast<int32_t>(n);
      prev[k] = prev_[k];
      last[k] = static_cast<int32_t>(positions.back());
      first[k] = static_cast<int32_t>(positions.front());
    }
  }
  nextPlain_.assign(n + 1, static_cast<int32_t>(n));
  for (size_t k = n; k-- > 0;) {
    nextPlain_[k] = plainId_[k] >= 0 ? static_cast<int32_t>(k) : nextPlain_[k + 1];
  }
  nextTree_ = SegmentTree<int32_t, MaxOf>(next, -1);
  prevTree_ = SegmentTree<int32_t, MinOf>(prev, INT32_MAX);
  lastTree_ = SegmentTree<int32_t, MinOf>(last, INT32_MAX);
  firstTree_ = SegmentTree<int32_t, MaxOf>(first, -1);
  lastOcc_ = std::move(last);
}

bool ComparisonPairOracle::occursIn(int32_t id, int64_t a, int64_t b) const {
  const std::vector<int64_t>& positions = plainPositions_[static_cast<size_t>(id)];
  auto it = std::lower_bound(positions.begin(), positions.end(), a);
  return it != positions.end() && *it < b;
}

bool ComparisonPairOracle::leftPlainUnique(int64_t a, int64_t b, int64_t c, int64_t d) const {
  if (a >= b) return false;
  // A word missing from a run that reaches the end has its last occurrence before the run.
  if (d == n_) return lastTree_.query(a, b) < c;
  // The last occurrence in words[a, b) of a missing word is followed by none
  // before d, unless its next occurrence lies between the runs.
  if (nextTree_.query(a, b) >= d) return true;
  for (int64_t g = b; g < c; ++g) {
    const int32_t id = plainId_[static_cast<size_t>(g)];
    if (id < 0 || prev_[static_cast<size_t>(g)] >= b) continue;  // each word of the gap once
    if (occursIn(id, a, b) && !occursIn(id, c, d)) return true;
  }
  return false;
}

bool ComparisonPairOracle::rightPlainUnique(int64_t a, int64_t b, int64_t c, int64_t d) const {
  if (c >= d) return false;
  // A word missing from a run that starts the question first occurs after it.
  if (a == 0) return firstTree_.query(c, d) >= b;
  // The first occurrence in words[c, d) of a missing word has no occurrence
  // from a on before it, unless an earlier one lies between the runs.
  if (prevTree_.query(c, d) < a) return true;
  if (b >= c) return false;
  // A long gap before a run that reaches the end is asked of the tree.
  constexpr int64_t kShortGap = 32;
  if (d == n_ && c - b > kShortGap) return gapHasWordMissingFrom(a, b, c);
  for (int64_t g = b; g < c; ++g) {
    const int32_t id = plainId_[static_cast<size_t>(g)];
    if (id < 0 || prev_[static_cast<size_t>(g)] >= b) continue;
    if (occursIn(id, c, d) && !occursIn(id, a, b)) return true;
  }
  return false;
}

bool ComparisonPairOracle::gapHasWordMissingFrom(int64_t a, int64_t b, int64_t c) const {
  // A word of words[c, n) that words[a, b) lacks and that occurs in the gap
  // has its first occurrence after b in the gap, with nothing from a on
  // before it, and occurs again from c on.
  if (!gapTree_) {
    const size_t n = static_cast<size_t>(n_);
    std::vector<int32_t> prev(n, INT32_MAX), last(n, -1);
    for (size_t k = 0; k < n; ++k) {
      if (plainId_[k] < 0) continue;
      prev[k] = prev_[k];
      last[k] = lastOcc_[k];
    }
    gapTree_.emplace(prev, last);
  }
  return gapTree_->maxValueWithKeyBelow(b, c, a) >= c;
}

ComparisonPairOracle::Mask ComparisonPairOracle::specials(int64_t a, int64_t b) const {
  Mask out;
  if (b <= a || specialPositions_.empty()) return out;
  std::vector<FirstAt> firsts;
  for (size_t id = 0; id < specialPositions_.size(); ++id) {
    const std::vector<int64_t>& positions = specialPositions_[id];
    auto it = std::lower_bound(positions.begin(), positions.end(), a);
    if (it != positions.end() && *it < b) firsts.push_back({*it, static_cast<int32_t>(id)});
  }
  if (firsts.empty()) return out;
  auto adverb = [&](const FirstAt& f) { return specialAdverb_[static_cast<size_t>(f.id)]; };
  const int64_t fp = nextPlain_[static_cast<size_t>(a)];
  if (fp >= b) {
    // Special candidates only: the trims of the candidate list, read literally.
    std::sort(firsts.begin(), firsts.end(), [](const FirstAt& x, const FirstAt& y) { return x.at < y.at; });
    size_t begin = 0, end = firsts.size();
    while (end - begin >= 2) {
      bool laterNonAdverb = false;
      for (size_t k = begin + 1; k < end && !laterNonAdverb; ++k) laterNonAdverb = !adverb(firsts[k]);
      const bool indefinite = specialIndefinite_[static_cast<size_t>(firsts[begin].id)];
      if (!indefinite && !(adverb(firsts[begin]) && laterNonAdverb)) break;
      ++begin;
    }
    while (end - begin >= 2 && adverb(firsts[end - 1])) --end;
    for (size_t k = begin; k < end; ++k) out.set(static_cast<size_t>(firsts[k].id));
    return out;
  }
  // With a plain candidate, the leading trim drops every special word first
  // seen before it, and the trailing trim every adverb first seen after the
  // last word that is no adverb.
  int64_t lastNonAdverbSpecial = -1;
  for (const FirstAt& f : firsts) {
    if (!adverb(f)) lastNonAdverbSpecial = std::max(lastNonAdverbSpecial, f.at);
  }
  for (const FirstAt& f : firsts) {
    if (f.at < fp) continue;
    bool kept = !adverb(f) || lastNonAdverbSpecial > f.at;
    // A plain word first seen in the run after the adverb.
    if (!kept) kept = prevTree_.query(f.at + 1, b) < a;
    if (kept) out.set(static_cast<size_t>(f.id));
  }
  return out;
}

std::vector<int64_t> ComparisonPairOracle::specialBreaks(int64_t a) const {
  std::vector<int64_t> breaks;
  std::vector<FirstAt> firsts;
  for (size_t id = 0; id < specialPositions_.size(); ++id) {
    const std::vector<int64_t>& positions = specialPositions_[id];
    auto it = std::lower_bound(positions.begin(), positions.end(), a);
    if (it != positions.end()) firsts.push_back({*it, static_cast<int32_t>(id)});
  }
  const int64_t fp = a < n_ ? nextPlain_[static_cast<size_t>(a)] : n_;
  if (fp < n_) breaks.push_back(fp + 1);
  for (const FirstAt& f : firsts) {
    breaks.push_back(f.at + 1);
    if (!specialAdverb_[static_cast<size_t>(f.id)] || f.at < fp || fp >= n_) continue;
    // An adverb after the first plain word is kept from the moment a word
    // that is no adverb is first seen after it.
    int64_t keep = prevTree_.findFirst(f.at + 1, n_, [&](int32_t v) { return v < a; });
    if (keep < 0) keep = n_;
    for (const FirstAt& g : firsts) {
      if (!specialAdverb_[static_cast<size_t>(g.id)] && g.at > f.at) keep = std::min(keep, g.at);
    }
    if (keep < n_) breaks.push_back(keep + 1);
  }
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  return breaks;
}

bool ComparisonPairOracle::pairs(int64_t a, int64_t b, int64_t c, int64_t d) const {
  if (a >= b || c >= d) return false;
  const bool leftPlain = leftPlainUnique(a, b, c, d);
  const bool rightPlain = rightPlainUnique(a, b, c, d);
  if (leftPlain && rightPlain) return true;
  const Mask left = specials(a, b), right = specials(c, d);
  return (leftPlain || (left & ~right).any()) && (rightPlain || (right & ~left).any());
}

const std::vector<int32_t>* ComparisonPairOracle::incomparableSplits(SuffixSplits& splits, const Mask& left) {
  auto known = splits.incomparable.find(left);
  if (known != splits.incomparable.end()) return &known->second;
  // The tables are bounded in total; past the bound the caller keeps stepping.
  constexpr size_t kTableBudget = size_t{1} << 22;
  if (splits.tableEntries + splits.masks.size() + 1 > kTableBudget) return nullptr;
  std::vector<int32_t> next(splits.masks.size() + 1, static_cast<int32_t>(splits.masks.size()));
  for (size_t i = splits.masks.size(); i-- > 0;) {
    const Mask& right = splits.masks[i];
    next[i] = (left & ~right).any() && (right & ~left).any() ? static_cast<int32_t>(i) : next[i + 1];
  }
  splits.tableEntries += next.size();
  return &splits.incomparable.emplace(left, std::move(next)).first->second;
}

int64_t ComparisonPairOracle::firstSuffixSplit(int64_t s, const std::vector<int64_t>& at) {
  SuffixSplits* splits = nullptr;
  for (auto& [list, built] : suffixSplits_) {
    if (list == &at) splits = &built;
  }
  if (!splits) {
    SuffixSplits built;
    built.masks.reserve(at.size());
    for (int64_t j : at) built.masks.push_back(specials(j + 1, n_));
    Mask full;
    full.set();
    built.all = SegmentTree<Mask, std::bit_and<>>(built.masks, full);
    built.any = SegmentTree<Mask, std::bit_or<>>(built.masks, Mask());
    suffixSplits_.emplace_back(&at, std::move(built));
    splits = &suffixSplits_.back().second;
  }
  if (auto known = splits->found.find(s); known != splits->found.end()) return known->second;

  const int64_t count = static_cast<int64_t>(at.size());
  const int64_t i0 = std::lower_bound(at.begin(), at.end(), s + 1) - at.begin();
  auto j = [&](int64_t i) { return at[static_cast<size_t>(i)]; };
  // A plain candidate of the left run that the right run lacks, once
  // present, stays as the split moves right; the reverse holds for the
  // right run. Both thresholds are found by bisection.
  const int64_t leftFrom =
      partitionPoint(i0, count, [&](int64_t i) { return !leftPlainUnique(s, j(i), j(i) + 1, n_); });
  const int64_t rightUntil =
      partitionPoint(i0, count, [&](int64_t i) { return rightPlainUnique(s, j(i), j(i) + 1, n_); });
  const std::vector<int64_t> breaks = specialBreaks(s);
  int64_t result = -1;
  for (int64_t i = i0; i < count && result < 0;) {
    // The splits whose left run has the same special candidates as at i.
    auto nextBreak = std::upper_bound(breaks.begin(), breaks.end(), j(i));
    const int64_t pieceEnd = nextBreak == breaks.end() ? n_ + 1 : *nextBreak;
    const int64_t hi = std::lower_bound(at.begin() + i, at.end(), pieceEnd) - at.begin();
    const Mask left = specials(s, j(i));
    auto missing = [&](const Mask& right) { return (left & ~right).any(); };
    auto extra = [&](const Mask& right) { return (right & ~left).any(); };
    std::vector<int64_t> cuts = {i, hi, std::clamp(leftFrom, i, hi), std::clamp(rightUntil, i, hi)};
    std::sort(cuts.begin(), cuts.end());
    for (size_t k = 0; k + 1 < cuts.size() && result < 0; ++k) {
      int64_t x = cuts[k];
      const int64_t y = cuts[k + 1];
      if (x >= y) continue;
      const bool leftPlain = x >= leftFrom, rightPlain = x < rightUntil;
      if (leftPlain && rightPlain) {
        result = j(x);
      } else if (rightPlain) {
        int64_t f = splits->all.findFirst(x, y, missing);
        if (f >= 0) result = j(f);
      } else if (leftPlain) {
        int64_t f = splits->any.findFirst(x, y, extra);
        if (f >= 0) result = j(f);
      } else {
        // A split where each run holds a special candidate the other
        // lacks. The right runs' candidates may alternate between fewer and
        // more than the left run's; after a few such steps the answer is
        // read from a table of the next such split for this left mask.
        for (int steps = 0; x < y && result < 0; ++steps) {
          if (steps == kAlternationSteps) {
            if (const std::vector<int32_t>* next = incomparableSplits(*splits, left)) {
              const int64_t f = (*next)[static_cast<size_t>(x)];
              if (f < y) result = j(f);
              break;
            }
          }
          const int64_t m = splits->all.findFirst(x, y, missing);
          const int64_t e = splits->any.findFirst(x, y, extra);
          if (m < 0 || e < 0) break;
          const int64_t z = std::max(m, e);
          const Mask& right = splits->masks[static_cast<size_t>(z)];
          if (missing(right) && extra(right)) result = j(z);
          x = z + 1;
        }
      }
    }
    i = hi;
  }
  splits->found.emplace(s, result);
  return result;
}

void ComparisonPairOracle::buildPrefixSplits(const std::vector<int64_t>& at) {
  PrefixSplits splits;
  for (int64_t a : at) {
    // Predicates p in [a + 2, n) leave both runs non-empty.
    const int64_t lo = a + 2, hi = n_;
    if (a == 0 || lo >= hi) continue;
    // As p grows, the right run gains words: a plain candidate only the
    // left run holds can vanish, and one only the right run holds can appear.
    const int64_t leftUntil = partitionPoint(lo, hi, [&](int64_t p) { return leftPlainUnique(0, a, a + 1, p); });
    const int64_t rightFrom = partitionPoint(lo, hi, [&](int64_t p) { return !rightPlainUnique(0, a, a + 1, p); });
    const Mask left = specials(0, a);
    const std::vector<int64_t> breaks = specialBreaks(a + 1);
    for (int64_t p = lo; p < hi;) {
      auto nextBreak = std::upper_bound(breaks.begin(), breaks.end(), p);
      const int64_t q = nextBreak == breaks.end() ? hi : std::min(*nextBreak, hi);
      const Mask right = specials(a + 1, p);
      std::vector<int64_t> cuts = {p, q, std::clamp(leftUntil, p, q), std::clamp(rightFrom, p, q)};
      std::sort(cuts.begin(), cuts.end());
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const int64_t x = cuts[k], y = cuts[k + 1];
        if (x >= y) continue;
        const bool leftPlain = x < leftUntil, rightPlain = x >= rightFrom;
        if ((leftPlain || (left & ~right).any()) && (rightPlain || (right & ~left).any())) {
          splits.intervals.push_back({x, PrefixInterval{y, a}});
        }
      }
      p = q;
    }
  }
  std::sort(splits.intervals.begin(), splits.intervals.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  prefixSplits_ = std::move(splits);
}

int64_t ComparisonPairOracle::lastPrefixSplit(int64_t p, const std::vector<int64_t>& at) {
  if (!prefixSplits_) buildPrefixSplits(at);
  PrefixSplits& splits = *prefixSplits_;
  while (splits.next < splits.intervals.size() && splits.intervals[splits.next].first <= p) {
    splits.open.push(splits.intervals[splits.next++].second);
  }
  while (!splits.open.empty() && splits.open.top().end <= p) splits.open.pop();
  return splits.open.empty() ? -1 : splits.open.top().at;
}

}  // namespace vemo::retrieval
