#include "internal/retrieval/range_kit.h"

#include <gtest/gtest.h>

#include <bitset>
#include <functional>
#include <limits>
#include <random>
#include <vector>

namespace vemo::retrieval {
namespace {

// Sizes around powers of two, where the padding of the trees starts or ends.
size_t randomSize(std::mt19937& rng) {
  static const size_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100};
  return sizes[rng() % std::size(sizes)];
}

std::vector<int32_t> randomValues(std::mt19937& rng, size_t size, int32_t spread) {
  std::vector<int32_t> values(size);
  for (int32_t& v : values) v = static_cast<int32_t>(rng() % static_cast<uint32_t>(2 * spread + 1)) - spread;
  return values;
}

// Every range [begin, end) of 0..size, empty ones included.
template <class F>
void forEachRange(size_t size, F&& f) {
  for (int64_t begin = 0; begin <= static_cast<int64_t>(size); ++begin) {
    for (int64_t end = begin; end <= static_cast<int64_t>(size); ++end) f(begin, end);
  }
}

TEST(RangeKit, SegmentTreeQueriesEqualBruteForce) {
  std::mt19937 rng(17);
  for (int round = 0; round < 300; ++round) {
    const std::vector<int32_t> values = randomValues(rng, randomSize(rng), 20);
    const SegmentTree<int32_t, MinOf> minima(values, std::numeric_limits<int32_t>::max());
    const SegmentTree<int32_t, MaxOf> maxima(values, std::numeric_limits<int32_t>::min());
    forEachRange(values.size(), [&](int64_t begin, int64_t end) {
      int32_t low = std::numeric_limits<int32_t>::max(), high = std::numeric_limits<int32_t>::min();
      for (int64_t k = begin; k < end; ++k) {
        low = std::min(low, values[static_cast<size_t>(k)]);
        high = std::max(high, values[static_cast<size_t>(k)]);
      }
      ASSERT_EQ(minima.query(begin, end), low) << "round " << round << " [" << begin << ", " << end << ")";
      ASSERT_EQ(maxima.query(begin, end), high) << "round " << round << " [" << begin << ", " << end << ")";
    });
  }
}

// Masks combined by AND and OR, as the comparison readings keep the special
// candidates of many runs, and the first mask of a range that misses a bit
// of a given mask or has a bit it lacks.
TEST(RangeKit, SegmentTreeOverMasksEqualsBruteForce) {
  using Mask = std::bitset<8>;
  std::mt19937 rng(19);
  for (int round = 0; round < 300; ++round) {
    std::vector<Mask> masks(randomSize(rng));
    for (Mask& m : masks) m = Mask(rng() & rng() & 0xff);  // sparse bits: subsets are common
    const SegmentTree<Mask, std::bit_and<>> all(masks, Mask().set());
    const SegmentTree<Mask, std::bit_or<>> any(masks, Mask());
    const Mask probe(rng() & 0xff);
    auto missing = [&](const Mask& m) { return (probe & ~m).any(); };
    auto extra = [&](const Mask& m) { return (m & ~probe).any(); };
    forEachRange(masks.size(), [&](int64_t begin, int64_t end) {
      Mask wantAll = Mask().set(), wantAny;
      int64_t firstMissing = -1, firstExtra = -1;
      for (int64_t k = begin; k < end; ++k) {
        const Mask& m = masks[static_cast<size_t>(k)];
        wantAll &= m;
        wantAny |= m;
        if (firstMissing < 0 && missing(m)) firstMissing = k;
        if (firstExtra < 0 && extra(m)) firstExtra = k;
      }
      ASSERT_EQ(all.query(begin, end), wantAll) << "round " << round;
      ASSERT_EQ(any.query(begin, end), wantAny) << "round " << round;
      ASSERT_EQ(all.findFirst(begin, end, missing), firstMissing) << "round " << round;
      ASSERT_EQ(any.findFirst(begin, end, extra), firstExtra) << "round " << round;
    });
  }
}

TEST(RangeKit, FirstBelowAndFindFirstEqualBruteForce) {
  std::mt19937 rng(23);
  for (int round = 0; round < 300; ++round) {
    const std::vector<int32_t> keys = randomValues(rng, randomSize(rng), 10);
    const FirstBelow firstBelow(keys);
    const SegmentTree<int32_t, MaxOf> maxima(keys, std::numeric_limits<int32_t>::min());
    const int64_t bound = static_cast<int64_t>(rng() % 25) - 12;
    forEachRange(keys.size(), [&](int64_t begin, int64_t end) {
      int64_t below = end, atLeast = -1;
      for (int64_t k = end; k-- > begin;) {
        if (keys[static_cast<size_t>(k)] < bound) below = k;
        if (keys[static_cast<size_t>(k)] >= bound) atLeast = k;
      }
      ASSERT_EQ(firstBelow.find(begin, end, bound), below) << "round " << round << " bound " << bound;
      ASSERT_EQ(maxima.findFirst(begin, end, [&](int32_t v) { return v >= bound; }), atLeast)
          << "round " << round << " bound " << bound;
    });
  }
}

// Keys with many ties and bounds on both sides of every key, values that
// repeat, so that the blocks' binary searches and running maxima meet
// every edge.
TEST(RangeKit, MergeSortTreeEqualsBruteForce) {
  std::mt19937 rng(29);
  for (int round = 0; round < 300; ++round) {
    const size_t size = randomSize(rng);
    std::vector<int32_t> keys = randomValues(rng, size, 6), values = randomValues(rng, size, 30);
    // Some keys out of reach of every bound, as positions that never count.
    for (int32_t& key : keys) {
      if (rng() % 5 == 0) key = std::numeric_limits<int32_t>::max();
    }
    const MergeSortTree tree(keys, values);
    for (int64_t bound = -8; bound <= 8; bound += 1 + static_cast<int64_t>(rng() % 3)) {
      forEachRange(size, [&](int64_t begin, int64_t end) {
        int32_t want = std::numeric_limits<int32_t>::min();
        for (int64_t k = begin; k < end; ++k) {
          if (keys[static_cast<size_t>(k)] < bound) want = std::max(want, values[static_cast<size_t>(k)]);
        }
        ASSERT_EQ(tree.maxValueWithKeyBelow(begin, end, bound), want)
            << "round " << round << " [" << begin << ", " << end << ") bound " << bound;
      });
    }
  }
}

}  // namespace
}  // namespace vemo::retrieval
