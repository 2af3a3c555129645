#include "internal/retrieval/range_kit.h"

namespace vemo::retrieval {

MergeSortTree::MergeSortTree(const std::vector<int32_t>& keys, const std::vector<int32_t>& values)
    : size_(keys.size()) {
  // Level 0 is the positions themselves; each higher level merges pairs of
  // blocks of the level below by key, a merge sort kept level by level.
  sortedKeys_.push_back(keys);
  runningMax_.push_back(values);
  for (size_t width = 1; width < size_; width *= 2) {
    const std::vector<int32_t>& belowKeys = sortedKeys_.back();
    const std::vector<int32_t>& belowValues = runningMax_.back();
    std::vector<int32_t> mergedKeys(size_), mergedValues(size_);
    for (size_t start = 0; start < size_; start += 2 * width) {
      size_t left = start, right = std::min(start + width, size_), out = start;
      const size_t leftEnd = right, rightEnd = std::min(start + 2 * width, size_);
      while (left < leftEnd || right < rightEnd) {
        const size_t from =
            right >= rightEnd || (left < leftEnd && belowKeys[left] <= belowKeys[right]) ? left++ : right++;
        mergedKeys[out] = belowKeys[from];
        mergedValues[out++] = belowValues[from];
      }
    }
    sortedKeys_.push_back(std::move(mergedKeys));
    runningMax_.push_back(std::move(mergedValues));
  }
  // The values become running maxima within each block.
  for (size_t level = 0; level < runningMax_.size(); ++level) {
    const size_t width = size_t{1} << level;
    std::vector<int32_t>& maxima = runningMax_[level];
    for (size_t k = 0; k < size_; ++k) {
      if (k % width != 0) maxima[k] = std::max(maxima[k], maxima[k - 1]);
    }
  }
}

int32_t MergeSortTree::maxValueWithKeyBelow(int64_t begin, int64_t end, int64_t keyBound) const {
  int32_t best = std::numeric_limits<int32_t>::min();
  // The largest value of one block whose key is below the bound.
  auto readBlock = [&](size_t level, size_t block) {
    const size_t start = block << level, stop = std::min(start + (size_t{1} << level), size_);
    const std::vector<int32_t>& blockKeys = sortedKeys_[level];
    const auto first = blockKeys.begin() + static_cast<std::ptrdiff_t>(start);
    const auto last = blockKeys.begin() + static_cast<std::ptrdiff_t>(stop);
    const size_t below = static_cast<size_t>(
        std::lower_bound(first, last, keyBound, [](int32_t key, int64_t bound) { return key < bound; }) -
        blockKeys.begin());
    if (below > start) best = std::max(best, runningMax_[level][below - 1]);
  };
  // The blocks that tile [begin, end), level by level from the bottom; the
  // top level is one block holding every position.
  size_t lo = static_cast<size_t>(std::max<int64_t>(begin, 0)), hi = static_cast<size_t>(std::max<int64_t>(end, 0));
  hi = std::min(hi, size_);
  for (size_t level = 0; lo < hi && level < sortedKeys_.size(); ++level, lo >>= 1, hi >>= 1) {
    if (lo & 1) readBlock(level, lo++);
    if (hi & 1) readBlock(level, --hi);
  }
  return best;
}

}  // namespace vemo::retrieval
