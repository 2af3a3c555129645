/*
 * Matches sequences of integer symbols with two automata and two prefix arrays. Both automata keep
 * their transitions in the same kind of hash table and use state 0 as the root. Their edge lists
 * exist because the table can look up one symbol but cannot list those leaving a state. The
 * constructors do all the writing; matching afterwards only reads.
 */
#include "internal/retrieval/symbol_match.h"

#include <algorithm>
#include <deque>

namespace vemo::retrieval {
namespace {

// A state of -1 turns into this same value when cast, so the suffix walks must test for a negative
// link before they look anything up.
constexpr uint32_t kFree = ~uint32_t{0};  // no state reaches it

size_t slotOf(int32_t state, int32_t symbol, size_t mask) {
  // The symbol goes through uint32_t so that a negative one does not overwrite the state half by
  // sign extension.
  uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(state)) << 32) | static_cast<uint32_t>(symbol);
  // The mask keeps only low bits, so the state in the upper half has to be mixed down into them.
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  return static_cast<size_t>(key) & mask;
}

}  // namespace

// A free slot proves absence because entries are never removed. The load limit in set guarantees
// that one exists, so the probe ends.
int32_t SymbolTransitions::find(int32_t state, int32_t symbol) const {
  if (slots_.empty()) return -1;
  const size_t mask = slots_.size() - 1;
  for (size_t i = slotOf(state, symbol, mask);; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (slot.state == kFree) return -1;
    if (slot.state == static_cast<uint32_t>(state) && slot.symbol == symbol) return slot.value;
  }
}

// Overwrites the target of an existing pair. Growth is checked before the probe, since growing
// moves the slots: 64 slots hold 48 entries, and with 48 stored the next call doubles the table.
void SymbolTransitions::set(int32_t state, int32_t symbol, int32_t target) {
  // At most three quarters full, so that probes stay short.
  if ((used_ + 1) * 4 > slots_.size() * 3) grow(slots_.empty() ? 64 : slots_.size() * 2);
  const size_t mask = slots_.size() - 1;
  for (size_t i = slotOf(state, symbol, mask);; i = (i + 1) & mask) {
    Slot& slot = slots_[i];
    if (slot.state == kFree) {
      slot = {static_cast<uint32_t>(state), symbol, target};
      ++used_;
      return;
    }
    if (slot.state == static_cast<uint32_t>(state) && slot.symbol == symbol) {
      slot.value = target;
      return;
    }
  }
}

// Takes the total number of transitions, not the number still to come. For 100 it goes from 64
// through 128 (384 < 400) to 256 slots.
void SymbolTransitions::reserve(size_t transitions) {
  size_t slots = 64;
  while (slots * 3 < transitions * 4) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

// The slot count must be a power of two for the mask to work. Entries are placed afresh because
// their positions depend on the mask; used_ stays as it was.
void SymbolTransitions::grow(size_t slots) {
  std::vector<Slot> old = std::move(slots_);
  slots_.assign(slots, {kFree, 0, -1});
  const size_t mask = slots - 1;
  for (const Slot& slot : old) {
    if (slot.state == kFree) continue;
    size_t i = slotOf(static_cast<int32_t>(slot.state), slot.symbol, mask);
    while (slots_[i].state != kFree) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

SuffixAutomaton::SuffixAutomaton(std::span<const int32_t> text) {
  states_.reserve(2 * text.size() + 1);
  edges_.reserve(2 * text.size());
  next_.reserve(2 * text.size());
  // The root stands for the empty string, and its link of -1 ends the suffix walks.
  states_.push_back({});
  auto state = [&](int32_t id) -> State& { return states_[static_cast<size_t>(id)]; };
  int32_t last = 0;  // the state of the whole text read so far
  for (int32_t symbol : text) {
    const int32_t grown = static_cast<int32_t>(states_.size());
    states_.push_back({state(last).len + 1, -1, -1});
    // Every suffix state without a transition on symbol gets one to the new state.
    int32_t suffix = last;
    while (suffix >= 0 && next_.find(suffix, symbol) < 0) {
      next_.set(suffix, symbol, grown);
      addEdge(suffix, symbol);
      suffix = state(suffix).link;
    }
    // The walk passed the root, so this symbol had not occurred before.
    if (suffix < 0) {
      state(grown).link = 0;
    } else {
      const int32_t target = next_.find(suffix, symbol);
      // The longest string of target is exactly suffix's longest plus this symbol, so target can
      // serve as the link unchanged.
      if (state(suffix).len + 1 == state(target).len) {
        state(grown).link = target;
      } else {
        // target also stands for longer strings: split off a clone for the shorter ones.
        const int32_t clone = static_cast<int32_t>(states_.size());
        // For the text 1 2 2, the last symbol finds the root leading to state 2 of length 2, where
        // length 1 is needed. State 4 is cloned with length 1, the root's transition on 2 moves to
        // it, and states 2 and 3 both link to it. The clone must take target's old link before
        // that link is replaced.
        states_.push_back({state(suffix).len + 1, state(target).link, -1});
        // Iterates by index because addEdge may reallocate edges_. New edges go on the clone's
        // list, so this walk does not grow.
        for (int32_t e = state(target).firstEdge; e >= 0; e = edges_[static_cast<size_t>(e)].next) {
          const int32_t edgeSymbol = edges_[static_cast<size_t>(e)].symbol;
          next_.set(clone, edgeSymbol, next_.find(target, edgeSymbol));
          addEdge(clone, edgeSymbol);
        }
        // Redirects existing transitions, so no edge is added. The walk stops at the first suffix
        // state that leads elsewhere.
        while (suffix >= 0 && next_.find(suffix, symbol) == target) {
          next_.set(suffix, symbol, clone);
          suffix = state(suffix).link;
        }
        state(target).link = clone;
        state(grown).link = clone;
      }
    }
    last = grown;
  }
}

// Prepends to the state's list. Call it once for each new transition, or cloning would copy the
// symbol repeatedly.
void SuffixAutomaton::addEdge(int32_t state, int32_t symbol) {
  edges_.push_back({symbol, states_[static_cast<size_t>(state)].firstEdge});
  states_[static_cast<size_t>(state)].firstEdge = static_cast<int32_t>(edges_.size() - 1);
}

std::vector<int32_t> SuffixAutomaton::matchLengths(std::span<const int32_t> seq) const {
  std::vector<int32_t> out(seq.size() + 1, 0);
  int32_t state = 0, matched = 0;  // the state of the longest suffix of seq read so far that occurs, and its length
  for (size_t i = 0; i < seq.size(); ++i) {
    const int32_t symbol = seq[i];
    // Each fall shortens the match to the longest string of the linked state. With text 1 2 2 and
    // seq 2 2 1, the lengths go 1, 2, then fall through 1 to 0 and rise to 1, giving 0 1 2 1.
    while (state != 0 && next_.find(state, symbol) < 0) {
      state = states_[static_cast<size_t>(state)].link;
      matched = states_[static_cast<size_t>(state)].len;
    }
    const int32_t target = next_.find(state, symbol);
    if (target >= 0) {
      state = target;
      // Counted apart from the state's len, because the current match may be shorter than the
      // longest string of its state.
      ++matched;
    } else {
      matched = 0;
    }
    out[i + 1] = matched;
  }
  return out;
}

PatternMatcher::PatternMatcher(const std::vector<std::vector<int32_t>>& patterns) {
  nodes_.push_back({});
  for (const std::vector<int32_t>& pattern : patterns) {
    // An empty pattern would mark the root as terminal.
    if (pattern.empty()) continue;
    int32_t node = 0;
    for (int32_t symbol : pattern) {
      int32_t child = children_.find(node, symbol);
      if (child < 0) {
        child = static_cast<int32_t>(nodes_.size());
        // Depth doubles as the pattern length that forEachMatch reports.
        nodes_.push_back({nodes_[static_cast<size_t>(node)].depth + 1, 0, -1, -1, false});
        children_.set(node, symbol, child);
        edges_.push_back({symbol, child, nodes_[static_cast<size_t>(node)].firstEdge});
        nodes_[static_cast<size_t>(node)].firstEdge = static_cast<int32_t>(edges_.size() - 1);
      }
      node = child;
    }
    nodes_[static_cast<size_t>(node)].terminal = true;
  }
  // Failure links breadth first: a node's link is found from its parent's.
  std::deque<int32_t> queue = {0};
  while (!queue.empty()) {
    const int32_t parent = queue.front();
    queue.pop_front();
    for (int32_t e = nodes_[static_cast<size_t>(parent)].firstEdge; e >= 0; e = edges_[static_cast<size_t>(e)].next) {
      const Edge edge = edges_[static_cast<size_t>(e)];
      Node& child = nodes_[static_cast<size_t>(edge.child)];
      // Children of the root are set directly, since stepping from the root would return the child
      // itself and make it its own failure link. For deeper nodes, step follows links of shallower
      // nodes, which are already final.
      child.fail = parent == 0 ? 0 : step(nodes_[static_cast<size_t>(parent)].fail, edge.symbol);
      const Node& fail = nodes_[static_cast<size_t>(child.fail)];
      // With patterns 1 2 3, 2 3 and 3, the node for 1 2 3 outputs to 2 3 and that one to 3, so
      // the lengths come out as 3, 2, 1.
      child.output = fail.terminal ? child.fail : fail.output;
      queue.push_back(edge.child);
    }
  }
}

// Failure links lead to ever shallower nodes, so the fall ends at the root, which is also the
// result when no pattern starts with the symbol.
int32_t PatternMatcher::step(int32_t state, int32_t symbol) const {
  int32_t node = state;
  while (node != 0 && children_.find(node, symbol) < 0) node = nodes_[static_cast<size_t>(node)].fail;
  const int32_t child = children_.find(node, symbol);
  return child >= 0 ? child : 0;
}

std::vector<int32_t> zFunction(std::span<const int32_t> seq) {
  const size_t n = seq.size();
  std::vector<int32_t> z(n, 0);
  if (n == 0) return z;
  z[0] = static_cast<int32_t>(n);
  // [boxBegin, boxEnd): the match of a prefix of seq that reaches furthest right so far.
  for (size_t i = 1, boxBegin = 0, boxEnd = 0; i < n; ++i) {
    // Inside the box the earlier value is reused, capped at the box end because nothing beyond it
    // has been compared. For 1 1 2 1 1 2 at i = 4, the box ends at 6 and z[1] is 1, so length
    // starts at 1.
    size_t length = i < boxEnd ? std::min(boxEnd - i, static_cast<size_t>(z[i - boxBegin])) : 0;
    while (i + length < n && seq[length] == seq[i + length]) ++length;
    z[i] = static_cast<int32_t>(length);
    // Moving the box only when it reaches further right means matched symbols are not compared
    // again, which keeps the pass linear.
    if (i + length > boxEnd) boxBegin = i, boxEnd = i + length;
  }
  return z;
}

std::vector<int32_t> prefixFunction(std::span<const int32_t> seq) {
  std::vector<int32_t> fail(seq.size(), 0);
  // Starts at 1 because only proper prefixes count. For 1 1 2 1 1 1, the last symbol mismatches at
  // matched = 2, falls back to fail[1] = 1, matches there and stores 2.
  for (size_t i = 1, matched = 0; i < seq.size(); ++i) {
    while (matched > 0 && seq[i] != seq[matched]) matched = static_cast<size_t>(fail[matched - 1]);
    if (seq[i] == seq[matched]) ++matched;
    fail[i] = static_cast<int32_t>(matched);
  }
  return fail;
}

}  // namespace vemo::retrieval
