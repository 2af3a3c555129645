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

// The first index in [begin, end) for which holds fails, holds being true
// on a prefix of the range.
template <class Pred>
int64_t partitionPoint(int64_t begin, int64_t end, const Pred& holds) {
  while (begin < end) {
    const int64_t middle = begin + (end - begin) / 2;
    if (holds(middle)) {
      begin = middle + 1;
    } else {
      end = middle;
    }
  }
  return begin;
}

// A special word's first position in a run.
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
  prevSame_.assign(n, -1);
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
    prevSame_[k] = positions.empty() ? -1 : static_cast<int32_t>(positions.back());
    positions.push_back(static_cast<int64_t>(k));
  }

  std::vector<int32_t> nextSame(n, -1), prevSame(n, INT32_MAX), lastOccurrence(n, INT32_MAX), firstOccurrence(n, -1);
  for (const std::vector<int64_t>& positions : plainPositions_) {
    for (size_t i = 0; i < positions.size(); ++i) {
      const size_t k = static_cast<size_t>(positions[i]);
      nextSame[k] = i + 1 < positions.size() ? static_cast<int32_t>(positions[i + 1]) : static_cast<int32_t>(n);
      prevSame[k] = prevSame_[k];
      lastOccurrence[k] = static_cast<int32_t>(positions.back());
      firstOccurrence[k] = static_cast<int32_t>(positions.front());
    }
  }
  nextPlain_.assign(n + 1, static_cast<int32_t>(n));
  for (size_t k = n; k-- > 0;) {
    nextPlain_[k] = plainId_[k] >= 0 ? static_cast<int32_t>(k) : nextPlain_[k + 1];
  }
  nextSameMax_ = SegmentTree<int32_t, MaxOf>(nextSame, -1);
  prevSameMin_ = SegmentTree<int32_t, MinOf>(prevSame, INT32_MAX);
  lastOccurrenceMin_ = SegmentTree<int32_t, MinOf>(lastOccurrence, INT32_MAX);
  firstOccurrenceMax_ = SegmentTree<int32_t, MaxOf>(firstOccurrence, -1);
  lastOccurrence_ = std::move(lastOccurrence);
}

bool ComparisonPairOracle::occursIn(int32_t plainId, int64_t begin, int64_t end) const {
  const std::vector<int64_t>& positions = plainPositions_[static_cast<size_t>(plainId)];
  auto it = std::lower_bound(positions.begin(), positions.end(), begin);
  return it != positions.end() && *it < end;
}

bool ComparisonPairOracle::leftPlainUnique(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin,
                                           int64_t rightEnd) const {
  if (leftBegin >= leftEnd) return false;
  // A word missing from a run that reaches the end has its last occurrence before the run.
  if (rightEnd == n_) return lastOccurrenceMin_.query(leftBegin, leftEnd) < rightBegin;
  // The last occurrence in the left run of a missing word is followed by
  // none before rightEnd, unless its next occurrence lies between the runs.
  if (nextSameMax_.query(leftBegin, leftEnd) >= rightEnd) return true;
  for (int64_t g = leftEnd; g < rightBegin; ++g) {
    const int32_t id = plainId_[static_cast<size_t>(g)];
    if (id < 0 || prevSame_[static_cast<size_t>(g)] >= leftEnd) continue;  // each word of the gap once
    if (occursIn(id, leftBegin, leftEnd) && !occursIn(id, rightBegin, rightEnd)) return true;
  }
  return false;
}

bool ComparisonPairOracle::rightPlainUnique(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin,
                                            int64_t rightEnd) const {
  if (rightBegin >= rightEnd) return false;
  // A word missing from a run that starts the question first occurs after it.
  if (leftBegin == 0) return firstOccurrenceMax_.query(rightBegin, rightEnd) >= leftEnd;
  // The first occurrence in the right run of a missing word has no
  // occurrence from leftBegin on before it, unless an earlier one lies
  // between the runs.
  if (prevSameMin_.query(rightBegin, rightEnd) < leftBegin) return true;
  if (leftEnd >= rightBegin) return false;
  // A long gap before a run that reaches the end is asked of the tree.
  constexpr int64_t kShortGap = 32;
  if (rightEnd == n_ && rightBegin - leftEnd > kShortGap) return gapHasWordMissingFrom(leftBegin, leftEnd, rightBegin);
  for (int64_t g = leftEnd; g < rightBegin; ++g) {
    const int32_t id = plainId_[static_cast<size_t>(g)];
    if (id < 0 || prevSame_[static_cast<size_t>(g)] >= leftEnd) continue;
    if (occursIn(id, rightBegin, rightEnd) && !occursIn(id, leftBegin, leftEnd)) return true;
  }
  return false;
}

bool ComparisonPairOracle::gapHasWordMissingFrom(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin) const {
  // A word of words[rightBegin, n) that the left run lacks and that occurs
  // in the gap has its first occurrence after leftEnd in the gap, with
  // nothing from leftBegin on before it, and occurs again from rightBegin on.
  if (!gapTree_) {
    const size_t n = static_cast<size_t>(n_);
    std::vector<int32_t> prevSame(n, INT32_MAX), lastOccurrence(n, -1);
    for (size_t k = 0; k < n; ++k) {
      if (plainId_[k] < 0) continue;
      prevSame[k] = prevSame_[k];
      lastOccurrence[k] = lastOccurrence_[k];
    }
    gapTree_.emplace(prevSame, lastOccurrence);
  }
  return gapTree_->maxValueWithKeyBelow(leftEnd, rightBegin, leftBegin) >= rightBegin;
}

ComparisonPairOracle::Mask ComparisonPairOracle::specials(int64_t begin, int64_t end) const {
  Mask out;
  if (end <= begin || specialPositions_.empty()) return out;
  std::vector<FirstAt> firsts;  // each special word's first position in the run
  for (size_t id = 0; id < specialPositions_.size(); ++id) {
    const std::vector<int64_t>& positions = specialPositions_[id];
    auto it = std::lower_bound(positions.begin(), positions.end(), begin);
    if (it != positions.end() && *it < end) firsts.push_back({*it, static_cast<int32_t>(id)});
  }
  if (firsts.empty()) return out;
  auto adverb = [&](const FirstAt& first) { return specialAdverb_[static_cast<size_t>(first.id)]; };
  const int64_t firstPlain = nextPlain_[static_cast<size_t>(begin)];
  if (firstPlain >= end) {
    // Special candidates only: the trims of the candidate list, read literally.
    std::sort(firsts.begin(), firsts.end(), [](const FirstAt& x, const FirstAt& y) { return x.at < y.at; });
    size_t keptBegin = 0, keptEnd = firsts.size();
    while (keptEnd - keptBegin >= 2) {
      bool laterNonAdverb = false;
      for (size_t k = keptBegin + 1; k < keptEnd && !laterNonAdverb; ++k) laterNonAdverb = !adverb(firsts[k]);
      const bool indefinite = specialIndefinite_[static_cast<size_t>(firsts[keptBegin].id)];
      if (!indefinite && !(adverb(firsts[keptBegin]) && laterNonAdverb)) break;
      ++keptBegin;
    }
    while (keptEnd - keptBegin >= 2 && adverb(firsts[keptEnd - 1])) --keptEnd;
    for (size_t k = keptBegin; k < keptEnd; ++k) out.set(static_cast<size_t>(firsts[k].id));
    return out;
  }
  // With a plain candidate, the leading trim drops every special word first
  // seen before it, and the trailing trim every adverb first seen after the
  // last word that is no adverb.
  int64_t lastNonAdverbSpecial = -1;
  for (const FirstAt& first : firsts) {
    if (!adverb(first)) lastNonAdverbSpecial = std::max(lastNonAdverbSpecial, first.at);
  }
  for (const FirstAt& first : firsts) {
    if (first.at < firstPlain) continue;
    bool kept = !adverb(first) || lastNonAdverbSpecial > first.at;
    // A plain word first seen in the run after the adverb.
    if (!kept) kept = prevSameMin_.query(first.at + 1, end) < begin;
    if (kept) out.set(static_cast<size_t>(first.id));
  }
  return out;
}

std::vector<int64_t> ComparisonPairOracle::specialBreaks(int64_t begin) const {
  std::vector<int64_t> breaks;
  std::vector<FirstAt> firsts;  // each special word's first position from begin on
  for (size_t id = 0; id < specialPositions_.size(); ++id) {
    const std::vector<int64_t>& positions = specialPositions_[id];
    auto it = std::lower_bound(positions.begin(), positions.end(), begin);
    if (it != positions.end()) firsts.push_back({*it, static_cast<int32_t>(id)});
  }
  const int64_t firstPlain = begin < n_ ? nextPlain_[static_cast<size_t>(begin)] : n_;
  if (firstPlain < n_) breaks.push_back(firstPlain + 1);
  for (const FirstAt& first : firsts) {
    breaks.push_back(first.at + 1);
    if (!specialAdverb_[static_cast<size_t>(first.id)] || first.at < firstPlain || firstPlain >= n_) continue;
    // An adverb after the first plain word is kept from the moment a word
    // that is no adverb is first seen after it.
    int64_t keptFrom = prevSameMin_.findFirst(first.at + 1, n_, [&](int32_t prev) { return prev < begin; });
    if (keptFrom < 0) keptFrom = n_;
    for (const FirstAt& other : firsts) {
      if (!specialAdverb_[static_cast<size_t>(other.id)] && other.at > first.at) {
        keptFrom = std::min(keptFrom, other.at);
      }
    }
    if (keptFrom < n_) breaks.push_back(keptFrom + 1);
  }
  std::sort(breaks.begin(), breaks.end());
  breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
  return breaks;
}

bool ComparisonPairOracle::pairs(int64_t leftBegin, int64_t leftEnd, int64_t rightBegin, int64_t rightEnd) const {
  if (leftBegin >= leftEnd || rightBegin >= rightEnd) return false;
  const bool leftPlain = leftPlainUnique(leftBegin, leftEnd, rightBegin, rightEnd);
  const bool rightPlain = rightPlainUnique(leftBegin, leftEnd, rightBegin, rightEnd);
  if (leftPlain && rightPlain) return true;
  const Mask left = specials(leftBegin, leftEnd), right = specials(rightBegin, rightEnd);
  return (leftPlain || (left & ~right).any()) && (rightPlain || (right & ~left).any());
}

const std::vector<int32_t>* ComparisonPairOracle::incomparableSplits(SuffixSplits& splits, const Mask& left) {
  auto known = splits.incomparable.find(left);
  if (known != splits.incomparable.end()) return &known->second;
  // The tables are bounded in total; past the bound the caller keeps stepping.
  constexpr size_t kTableBudget = size_t{1} << 22;
  const size_t count = splits.rightMasks.size();
  if (splits.tableEntries + count + 1 > kTableBudget) return nullptr;
  std::vector<int32_t> next(count + 1, static_cast<int32_t>(count));
  for (size_t i = count; i-- > 0;) {
    const Mask& right = splits.rightMasks[i];
    next[i] = (left & ~right).any() && (right & ~left).any() ? static_cast<int32_t>(i) : next[i + 1];
  }
  splits.tableEntries += next.size();
  return &splits.incomparable.emplace(left, std::move(next)).first->second;
}

int64_t ComparisonPairOracle::firstSuffixSplit(int64_t start, const std::vector<int64_t>& conjunctions) {
  SuffixSplits* splits = nullptr;
  for (auto& [list, built] : suffixSplits_) {
    if (list == &conjunctions) splits = &built;
  }
  if (!splits) {
    SuffixSplits built;
    built.rightMasks.reserve(conjunctions.size());
    for (int64_t j : conjunctions) built.rightMasks.push_back(specials(j + 1, n_));
    Mask full;
    full.set();
    built.rightMasksAnd = SegmentTree<Mask, std::bit_and<>>(built.rightMasks, full);
    built.rightMasksOr = SegmentTree<Mask, std::bit_or<>>(built.rightMasks, Mask());
    suffixSplits_.emplace_back(&conjunctions, std::move(built));
    splits = &suffixSplits_.back().second;
  }
  if (auto known = splits->found.find(start); known != splits->found.end()) return known->second;

  // Splits are read by their index i in the list; splitAt(i) is the position.
  const int64_t count = static_cast<int64_t>(conjunctions.size());
  const int64_t firstIndex =
      std::lower_bound(conjunctions.begin(), conjunctions.end(), start + 1) - conjunctions.begin();
  auto splitAt = [&](int64_t i) { return conjunctions[static_cast<size_t>(i)]; };
  // A plain candidate of the left run that the right run lacks, once
  // present, stays as the split moves right; the reverse holds for the
  // right run. Both thresholds are found by bisection.
  const int64_t leftPlainFrom = partitionPoint(
      firstIndex, count, [&](int64_t i) { return !leftPlainUnique(start, splitAt(i), splitAt(i) + 1, n_); });
  const int64_t rightPlainUntil = partitionPoint(
      firstIndex, count, [&](int64_t i) { return rightPlainUnique(start, splitAt(i), splitAt(i) + 1, n_); });
  const std::vector<int64_t> breaks = specialBreaks(start);
  int64_t result = -1;
  for (int64_t i = firstIndex; i < count && result < 0;) {
    // The splits [i, pieceEnd) whose left run has the same special candidates as at i.
    auto nextBreak = std::upper_bound(breaks.begin(), breaks.end(), splitAt(i));
    const int64_t pieceEndPosition = nextBreak == breaks.end() ? n_ + 1 : *nextBreak;
    const int64_t pieceEnd =
        std::lower_bound(conjunctions.begin() + i, conjunctions.end(), pieceEndPosition) - conjunctions.begin();
    const Mask left = specials(start, splitAt(i));
    auto missing = [&](const Mask& right) { return (left & ~right).any(); };
    auto extra = [&](const Mask& right) { return (right & ~left).any(); };
    // Within each stretch between the cuts, whether either run has a plain
    // candidate the other lacks is fixed.
    std::vector<int64_t> cuts = {i, pieceEnd, std::clamp(leftPlainFrom, i, pieceEnd),
                                 std::clamp(rightPlainUntil, i, pieceEnd)};
    std::sort(cuts.begin(), cuts.end());
    for (size_t k = 0; k + 1 < cuts.size() && result < 0; ++k) {
      int64_t from = cuts[k];
      const int64_t to = cuts[k + 1];
      if (from >= to) continue;
      const bool leftPlain = from >= leftPlainFrom, rightPlain = from < rightPlainUntil;
      if (leftPlain && rightPlain) {
        result = splitAt(from);
      } else if (rightPlain) {
        const int64_t found = splits->rightMasksAnd.findFirst(from, to, missing);
        if (found >= 0) result = splitAt(found);
      } else if (leftPlain) {
        const int64_t found = splits->rightMasksOr.findFirst(from, to, extra);
        if (found >= 0) result = splitAt(found);
      } else {
        // A split where each run holds a special candidate the other
        // lacks. The right runs' candidates may alternate between fewer and
        // more than the left run's; after a few such steps the answer is
        // read from a table of the next such split for this left mask.
        for (int steps = 0; from < to && result < 0; ++steps) {
          if (steps == kAlternationSteps) {
            if (const std::vector<int32_t>* next = incomparableSplits(*splits, left)) {
              const int64_t found = (*next)[static_cast<size_t>(from)];
              if (found < to) result = splitAt(found);
              break;
            }
          }
          const int64_t missingAt = splits->rightMasksAnd.findFirst(from, to, missing);
          const int64_t extraAt = splits->rightMasksOr.findFirst(from, to, extra);
          if (missingAt < 0 || extraAt < 0) break;
          // No split before the later of the two has both.
          const int64_t candidate = std::max(missingAt, extraAt);
          const Mask& right = splits->rightMasks[static_cast<size_t>(candidate)];
          if (missing(right) && extra(right)) result = splitAt(candidate);
          from = candidate + 1;
        }
      }
    }
    i = pieceEnd;
  }
  splits->found.emplace(start, result);
  return result;
}

void ComparisonPairOracle::buildPrefixSplits(const std::vector<int64_t>& conjunctions) {
  PrefixSplits splits;
  for (int64_t split : conjunctions) {
    // Predicates p in [split + 2, n) leave both runs non-empty.
    const int64_t firstPredicate = split + 2, endPredicate = n_;
    if (split == 0 || firstPredicate >= endPredicate) continue;
    // As p grows, the right run gains words: a plain candidate only the
    // left run holds can vanish, and one only the right run holds can appear.
    const int64_t leftPlainUntil = partitionPoint(firstPredicate, endPredicate,
                                                  [&](int64_t p) { return leftPlainUnique(0, split, split + 1, p); });
    const int64_t rightPlainFrom = partitionPoint(firstPredicate, endPredicate,
                                                  [&](int64_t p) { return !rightPlainUnique(0, split, split + 1, p); });
    const Mask left = specials(0, split);
    const std::vector<int64_t> breaks = specialBreaks(split + 1);
    for (int64_t p = firstPredicate; p < endPredicate;) {
      // The predicates [p, pieceEnd) whose right run has the same special candidates as at p.
      auto nextBreak = std::upper_bound(breaks.begin(), breaks.end(), p);
      const int64_t pieceEnd = nextBreak == breaks.end() ? endPredicate : std::min(*nextBreak, endPredicate);
      const Mask right = specials(split + 1, p);
      std::vector<int64_t> cuts = {p, pieceEnd, std::clamp(leftPlainUntil, p, pieceEnd),
                                   std::clamp(rightPlainFrom, p, pieceEnd)};
      std::sort(cuts.begin(), cuts.end());
      for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const int64_t from = cuts[k], to = cuts[k + 1];
        if (from >= to) continue;
        const bool leftPlain = from < leftPlainUntil, rightPlain = from >= rightPlainFrom;
        if ((leftPlain || (left & ~right).any()) && (rightPlain || (right & ~left).any())) {
          splits.intervals.push_back({from, PrefixInterval{to, split}});
        }
      }
      p = pieceEnd;
    }
  }
  std::sort(splits.intervals.begin(), splits.intervals.end(),
            [](const auto& x, const auto& y) { return x.first < y.first; });
  prefixSplits_ = std::move(splits);
}

int64_t ComparisonPairOracle::lastPrefixSplit(int64_t predicate, const std::vector<int64_t>& conjunctions) {
  if (!prefixSplits_) buildPrefixSplits(conjunctions);
  PrefixSplits& splits = *prefixSplits_;
  while (splits.nextInterval < splits.intervals.size() && splits.intervals[splits.nextInterval].first <= predicate) {
    splits.open.push(splits.intervals[splits.nextInterval++].second);
  }
  while (!splits.open.empty() && splits.open.top().end <= predicate) splits.open.pop();
  return splits.open.empty() ? -1 : splits.open.top().split;
}

}  // namespace vemo::retrieval
