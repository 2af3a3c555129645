// The matching half of the retrieval kit: exact matching over sequences of
// integer symbols (interned words). SuffixAutomaton tells, for every end of
// a sequence, the longest suffix occurring somewhere in a fixed text;
// PatternMatcher (Aho-Corasick) lists the patterns ending at a point of a
// sequence; zFunction and prefixFunction are the classic arrays of the
// Z-algorithm and of Knuth-Morris-Pratt. range_kit.h holds the range half.
//
// Complexity: every construction and every pass over a sequence costs time
// linear in its inputs (expected, for the hashed transitions). Immutable
// after construction; const use is safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vemo::retrieval {

// (state, symbol) -> state, open addressing; the transition table of both automata.
class SymbolTransitions {
 public:
  // The target, or -1 when there is none.
  int32_t find(int32_t state, int32_t symbol) const;
  void set(int32_t state, int32_t symbol, int32_t target);
  // Room for this many transitions without growing.
  void reserve(size_t transitions);

 private:
  void grow(size_t slots);

  struct Slot {
    uint32_t state;  // UINT32_MAX for a free slot
    int32_t symbol;
    int32_t value;
  };
  std::vector<Slot> slots_;
  size_t used_ = 0;
};

class SuffixAutomaton {
 public:
  explicit SuffixAutomaton(std::span<const int32_t> text);

  // out[y], for y in [0, seq.size()]: the length of the longest suffix of
  // seq[0, y) that occurs in the text as a contiguous run. Any seq[x, y) with
  // y - x <= out[y] occurs too.
  std::vector<int32_t> matchLengths(std::span<const int32_t> seq) const;

 private:
  void addEdge(int32_t state, int32_t symbol);

  struct State {
    int32_t len = 0;    // the length of the longest string the state stands for
    int32_t link = -1;  // the state of the longest suffix of its strings that ends at more places of the text
    int32_t firstEdge = -1;
  };
  struct Edge {
    int32_t symbol;
    int32_t next;
  };
  std::vector<State> states_;
  std::vector<Edge> edges_;  // the symbols leaving each state, as lists
  SymbolTransitions next_;
};

class PatternMatcher {
 public:
  // Empty patterns are ignored; duplicates count once.
  explicit PatternMatcher(const std::vector<std::vector<int32_t>>& patterns);

  // The state before any symbol.
  static constexpr int32_t start() { return 0; }
  // The state after one more symbol: it stands for the longest suffix of
  // everything read that is a prefix of some pattern.
  int32_t step(int32_t state, int32_t symbol) const;
  // Calls f(length) for every pattern that is a suffix of what led to state,
  // longest first, while f returns true.
  template <class F>
  void forEachMatch(int32_t state, F&& f) const {
    int32_t node = nodes_[static_cast<size_t>(state)].terminal ? state : nodes_[static_cast<size_t>(state)].output;
    while (node > 0) {
      if (!f(nodes_[static_cast<size_t>(node)].depth)) return;
      node = nodes_[static_cast<size_t>(node)].output;
    }
  }

 private:
  struct Node {
    int32_t depth = 0;
    int32_t fail = 0;
    int32_t output = -1;  // nearest terminal node along the failure links, -1 when none
    int32_t firstEdge = -1;
    bool terminal = false;
  };
  struct Edge {
    int32_t symbol;
    int32_t child;
    int32_t next;
  };
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  SymbolTransitions children_;
};

// z[i], for i in [0, seq.size()): the length of the longest common prefix of
// seq and seq[i, end); z[0] is seq.size().
std::vector<int32_t> zFunction(std::span<const int32_t> seq);

// fail[i], for i in [0, seq.size()): the length of the longest proper prefix
// of seq[0, i] that is also a suffix of it.
std::vector<int32_t> prefixFunction(std::span<const int32_t> seq);

}  // namespace vemo::retrieval
