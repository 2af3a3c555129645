/*
 * Checks the sequence-matching helpers against slow, direct computations on many small random
 * inputs, and the transition table against values given by a formula. Each randomised test seeds
 * its own generator with a fixed number, so a failing round comes back on the next run.
 */
#include "internal/retrieval/symbol_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace vemo::retrieval {
namespace {

using Seq = std::vector<int32_t>;

// Lengths run from 0 to maxLen inclusive, so empty sequences turn up. The alphabet must be at
// least 1 (0 would divide by zero); with 3 the symbols are -1, 0 and 1.
Seq randomSeq(std::mt19937& rng, size_t maxLen, int32_t alphabet) {
  Seq s(rng() % (maxLen + 1));
  for (int32_t& c : s) c = static_cast<int32_t>(rng() % static_cast<uint32_t>(alphabet)) - 1;  // -1 included
  return s;
}

bool occursIn(const Seq& text, Seq::const_iterator b, Seq::const_iterator e) {
  return b == e || std::search(text.begin(), text.end(), b, e) != text.end();
}

// Small alphabets give many repeats, so the automaton splits states often.
TEST(SymbolMatch, MatchLengthsEqualBruteForce) {
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    const int32_t alphabet = 1 + static_cast<int32_t>(rng() % 4);
    // With alphabet 2 the text holds -1 and 0, while seq may also hold 1, a symbol at which the
    // match length must fall to 0.
    const Seq text = randomSeq(rng, 40, alphabet), seq = randomSeq(rng, 40, alphabet + 1);
    const std::vector<int32_t> got = SuffixAutomaton(text).matchLengths(seq);
    ASSERT_EQ(got.size(), seq.size() + 1);
    for (size_t y = 0; y <= seq.size(); ++y) {
      // Growing leftwards may stop at the first miss, because a run found in the text has its
      // suffixes there too. Text 0 1 and seq 1 0 1 give 2 at y = 3.
      int32_t want = 0;
      while (static_cast<size_t>(want) < y && occursIn(text, seq.begin() + (y - want - 1), seq.begin() + y)) ++want;
      ASSERT_EQ(got[y], want) << "round " << round << " y " << y;
    }
  }
}

TEST(SymbolMatch, PatternsEndingAtEachPoint) {
  std::mt19937 rng(12);
  for (int round = 0; round < 2000; ++round) {
    const int32_t alphabet = 1 + static_cast<int32_t>(rng() % 3);
    std::vector<Seq> patterns(rng() % 6);
    for (Seq& p : patterns) p = randomSeq(rng, 5, alphabet);
    const Seq text = randomSeq(rng, 30, alphabet);
    PatternMatcher matcher(patterns);
    int32_t state = PatternMatcher::start();
    for (size_t y = 0; y <= text.size(); ++y) {
      if (y > 0) state = matcher.step(state, text[y - 1]);
      std::vector<int32_t> got, want;
      matcher.forEachMatch(state, [&](int32_t length) {
        got.push_back(length);
        return true;
      });
      for (const Seq& p : patterns) {
        if (!p.empty() && p.size() <= y && std::equal(p.begin(), p.end(), text.begin() + (y - p.size()))) {
          want.push_back(static_cast<int32_t>(p.size()));
        }
      }
      // The matcher must report longest first and each length once. Different patterns of one
      // length cannot end at the same point, so only repeated patterns are dropped here.
      std::sort(want.begin(), want.end(), std::greater<>());
      want.erase(std::unique(want.begin(), want.end()), want.end());
      ASSERT_EQ(got, want) << "round " << round << " y " << y;
    }
  }
}

// Z-values and prefix-function values against comparing the runs directly.
TEST(SymbolMatch, ZAndPrefixFunctionsEqualBruteForce) {
  std::mt19937 rng(13);
  for (int round = 0; round < 3000; ++round) {
    const Seq seq = randomSeq(rng, 40, 1 + static_cast<int32_t>(rng() % 3));
    const std::vector<int32_t> z = zFunction(seq), fail = prefixFunction(seq);
    ASSERT_EQ(z.size(), seq.size());
    ASSERT_EQ(fail.size(), seq.size());
    for (size_t i = 0; i < seq.size(); ++i) {
      size_t common = 0;
      while (i + common < seq.size() && seq[common] == seq[i + common]) ++common;
      ASSERT_EQ(z[i], static_cast<int32_t>(common)) << "round " << round << " i " << i;
      int32_t border = 0;  // the longest proper prefix of seq[0, i] that also ends it
      // Starting at i, not i + 1, leaves out the whole run. For 0 0 1 the borders are 0, 1, 0 and
      // the Z-values 3, 1, 0.
      for (size_t length = i; length > 0 && border == 0; --length) {
        if (std::equal(seq.begin(), seq.begin() + length, seq.begin() + (i + 1 - length))) {
          border = static_cast<int32_t>(length);
        }
      }
      ASSERT_EQ(fail[i], border) << "round " << round << " i " << i;
    }
  }
}

TEST(SymbolMatch, TransitionsSurviveGrowth) {
  SymbolTransitions t;
  for (int32_t s = 0; s < 5000; ++s) t.set(s, s % 7 - 3, s * 2);
  for (int32_t s = 0; s < 5000; s += 2) t.set(s, s % 7 - 3, -s);  // overwrite
  for (int32_t s = 0; s < 5000; ++s) {
    ASSERT_EQ(t.find(s, s % 7 - 3), s % 2 == 0 ? -s : s * 2);
    // This probes the stored symbol plus 8, so 5 to 11, outside the stored range of -3 to 3; -1
    // means no transition.
    ASSERT_EQ(t.find(s, s % 7 - 2 + 7), -1);
  }
}

}  // namespace
}  // namespace vemo::retrieval
