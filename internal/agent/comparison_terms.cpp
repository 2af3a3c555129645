#include "internal/agent/comparison_terms.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/agent/comparison_identity_internal.h"
#include "internal/agent/comparison_query_words.h"
#include "internal/agent/comparison_words.h"

namespace vemo::agent {
namespace {

std::vector<const std::string*> operandCandidates(WordSpan run, const TermSet& supportTerms) {
  std::vector<const std::string*> kept;
  std::unordered_set<std::string_view> seen;
  for (const std::string& w : run) {
    if (!supportTerms.contains(w) || !comparisonSyntaxOperand(w) || retrievalComparisonSubjectScaffold(w)) continue;
    if (seen.insert(w).second) kept.push_back(&w);
  }
  size_t begin = 0, end = kept.size();
  // Leading trim: an adverb goes only while a later candidate is no adverb.
  size_t nonAdverbs = 0;
  for (const std::string* w : kept) nonAdverbs += retrievalComparisonPredicateAdverb(*w) ? 0 : 1;
  while (end - begin >= 2) {
    const std::string& first = *kept[begin];
    const bool adverb = retrievalComparisonPredicateAdverb(first);
    const size_t laterNonAdverbs = nonAdverbs - (adverb ? 0 : 1);
    if (retrievalComparisonIndefiniteReference(first) || (adverb && laterNonAdverbs > 0)) {
      nonAdverbs = laterNonAdverbs;
      ++begin;
    } else {
      break;
    }
  }
  while (end - begin >= 2 && retrievalComparisonPredicateAdverb(*kept[end - 1])) --end;
  return std::vector<const std::string*>(kept.begin() + static_cast<std::ptrdiff_t>(begin),
                                         kept.begin() + static_cast<std::ptrdiff_t>(end));
}

std::vector<const std::string*> uniqueOf(const std::vector<const std::string*>& side,
                                         const std::vector<const std::string*>& other) {
  std::unordered_set<std::string_view> others;
  for (const std::string* w : other) others.insert(*w);
  std::vector<const std::string*> out;
  for (const std::string* w : side) {
    if (!others.contains(*w)) out.push_back(w);
  }
  return out;
}

const std::string* numbered(const std::vector<const std::string*>& terms, int direction) {
  if (direction < 0) {
    for (size_t k = terms.size(); k-- > 0;) {
      if (retrievalTermContainsNumber(*terms[k])) return terms[k];
    }
    return nullptr;
  }
  for (const std::string* w : terms) {
    if (retrievalTermContainsNumber(*w)) return w;
  }
  return nullptr;
}

// The trims of operandCandidates on a list of special candidates only.
void trimSpecials(std::vector<const std::string*>& kept) {
  size_t begin = 0, end = kept.size();
  while (end - begin >= 2) {
    const std::string& first = *kept[begin];
    const bool adverb = retrievalComparisonPredicateAdverb(first);
    bool laterNonAdverb = false;
    for (size_t k = begin + 1; k < end && !laterNonAdverb; ++k) {
      laterNonAdverb = !retrievalComparisonPredicateAdverb(*kept[k]);
    }
    if (!retrievalComparisonIndefiniteReference(first) && !(adverb && laterNonAdverb)) break;
    ++begin;
  }
  while (end - begin >= 2 && retrievalComparisonPredicateAdverb(*kept[end - 1])) --end;
  kept.assign(kept.begin() + static_cast<std::ptrdiff_t>(begin), kept.begin() + static_cast<std::ptrdiff_t>(end));
}

// Which operand words each of two runs holds that the other lacks, kept
// up to date as the runs move. The readings try runs whose ends sweep
// across the question. The trims drop only indefinite references and
// predicate adverbs ("special" candidates), so a plain candidate of one run
// stays a unique candidate exactly when the other run lacks it, and a
// unique special candidate needs a special candidate in its run: an attempt
// can yield a pair only when each run holds a plain candidate the other
// lacks or a special candidate. Attempts that fail that test are skipped in
// constant time, and each sweep costs time linear in the distance its ends
// travel. When neither run holds a plain candidate, both candidate lists
// are made of the few distinct special words, found by where each first
// occurs in the run, and the attempt is decided on them exactly.
class RunExclusives {
 public:
  RunExclusives(WordSpan words, const TermSet& supportTerms) : words_(words) {
    plain_.resize(words.size());
    specialBefore_.assign(words.size() + 1, 0);
    plainBefore_.assign(words.size() + 1, 0);
    std::unordered_map<std::string_view, size_t> specialIds;
    for (size_t k = 0; k < words.size(); ++k) {
      const std::string& w = words[k];
      const bool eligible =
          supportTerms.contains(w) && comparisonSyntaxOperand(w) && !retrievalComparisonSubjectScaffold(w);
      const bool special =
          eligible && (retrievalComparisonIndefiniteReference(w) || retrievalComparisonPredicateAdverb(w));
      plain_[k] = eligible && !special;
      specialBefore_[k + 1] = specialBefore_[k] + (special ? 1 : 0);
      plainBefore_[k + 1] = plainBefore_[k] + (plain_[k] ? 1 : 0);
      if (special) {
        auto [it, added] = specialIds.emplace(w, specialPositions_.size());
        if (added) specialPositions_.emplace_back();
        specialPositions_[it->second].push_back(static_cast<int64_t>(k));
      }
    }
  }

  // False only when the attempt on these runs certainly yields nothing.
  bool mayPair(WordSpan left, WordSpan right) {
    if (left.empty() || right.empty()) return false;
    const Range l = offset(left), r = offset(right);
    move(left_, l, 0);
    move(right_, r, 1);
    if (!((leftOnly_ > 0 || specials(l) > 0) && (rightOnly_ > 0 || specials(r) > 0))) return false;
    if (plains(l) > 0 || plains(r) > 0) return true;
    std::vector<const std::string*> leftList = specialCandidates(l), rightList = specialCandidates(r);
    auto hasUnique = [](const std::vector<const std::string*>& side, const std::vector<const std::string*>& other) {
      for (const std::string* w : side) {
        bool shared = false;
        for (const std::string* o : other) shared = shared || *o == *w;
        if (!shared) return true;
      }
      return false;
    };
    return hasUnique(leftList, rightList) && hasUnique(rightList, leftList);
  }

 private:
  struct Range {
    int64_t a = 0, b = 0;
  };
  struct Counts {
    int64_t side[2] = {0, 0};
  };

  Range offset(WordSpan run) const {
    int64_t a = run.data() - words_.data();
    return {a, a + static_cast<int64_t>(run.size())};
  }

  int64_t specials(Range r) const {
    return specialBefore_[static_cast<size_t>(r.b)] - specialBefore_[static_cast<size_t>(r.a)];
  }
  int64_t plains(Range r) const {
    return plainBefore_[static_cast<size_t>(r.b)] - plainBefore_[static_cast<size_t>(r.a)];
  }

  // operandCandidates of a run that holds no plain candidate: its distinct
  // special words in the order they first occur, trimmed.
  std::vector<const std::string*> specialCandidates(Range r) const {
    std::vector<int64_t> firsts;
    for (const std::vector<int64_t>& positions : specialPositions_) {
      auto it = std::lower_bound(positions.begin(), positions.end(), r.a);
      if (it != positions.end() && *it < r.b) firsts.push_back(*it);
    }
    std::sort(firsts.begin(), firsts.end());
    std::vector<const std::string*> kept;
    for (int64_t k : firsts) kept.push_back(&words_[static_cast<size_t>(k)]);
    trimSpecials(kept);
    return kept;
  }

  void adjust(int64_t k, int side, int64_t delta) {
    if (!plain_[static_cast<size_t>(k)]) return;
    Counts& c = counts_[words_[static_cast<size_t>(k)]];
    auto only = [&](int s) { return c.side[s] > 0 && c.side[1 - s] == 0 ? 1 : 0; };
    int64_t beforeL = only(0), beforeR = only(1);
    c.side[side] += delta;
    leftOnly_ += only(0) - beforeL;
    rightOnly_ += only(1) - beforeR;
  }

  void move(Range& r, Range to, int side) {
    while (r.a < to.a) adjust(r.a++, side, -1);
    while (r.a > to.a) adjust(--r.a, side, +1);
    while (r.b < to.b) adjust(r.b++, side, +1);
    while (r.b > to.b) adjust(--r.b, side, -1);
  }

  WordSpan words_;
  std::vector<bool> plain_;  // an operand candidate that no trim can drop
  std::vector<int32_t> specialBefore_;  // special candidates in words[0, k)
  std::vector<int32_t> plainBefore_;    // plain candidates in words[0, k)
  // The positions of each distinct special candidate, ascending.
  std::vector<std::vector<int64_t>> specialPositions_;
  Range left_, right_;
  std::unordered_map<std::string_view, Counts> counts_;
  int64_t leftOnly_ = 0, rightOnly_ = 0;  // plain candidates in one run only
};

}  // namespace

TermSet comparisonDistinctivePair(WordSpan leftWords, WordSpan rightWords, const TermSet& supportTerms,
                                  int leftDirection, int rightDirection) {
  std::vector<const std::string*> left = operandCandidates(leftWords, supportTerms);
  std::vector<const std::string*> right = operandCandidates(rightWords, supportTerms);
  std::vector<const std::string*> leftUnique = uniqueOf(left, right);
  std::vector<const std::string*> rightUnique = uniqueOf(right, left);
  if (leftUnique.empty() || rightUnique.empty()) return {};
  const std::string* l = numbered(leftUnique, leftDirection);
  const std::string* r = numbered(rightUnique, rightDirection);
  if (!l || !r) {
    l = leftDirection < 0 ? leftUnique.back() : leftUnique.front();
    r = rightDirection < 0 ? rightUnique.back() : rightUnique.front();
  }
  return TermSet{*l, *r};
}

TermSet comparisonDistinctiveQueryTerms(std::string_view query, const TermSet& supportTerms) {
  std::vector<std::string> words = comparisonQueryWords(query);
  const int64_t n = static_cast<int64_t>(words.size());
  WordSpan all(words);
  auto word = [&](int64_t k) -> const std::string& { return words[static_cast<size_t>(k)]; };
  auto run = [&](int64_t a, int64_t b) -> WordSpan {
    if (b <= a) return {};
    return all.subspan(static_cast<size_t>(a), static_cast<size_t>(b - a));
  };
  TermSet pair;
  RunExclusives exclusives(all, supportTerms);
  auto attempt = [&](WordSpan left, WordSpan right, int leftDirection, int rightDirection) {
    if (!exclusives.mayPair(left, right)) return false;
    pair = comparisonDistinctivePair(left, right, supportTerms, leftDirection, rightDirection);
    return !pair.empty();
  };

  // Separator, from the last to the first.
  for (int64_t i = n - 1; i >= 0; --i) {
    if (retrievalComparisonSeparator(word(i)) && attempt(run(0, i), run(i + 1, n), -1, +1)) return pair;
  }

  // Comparison noun … between … and …. A later noun would only repeat
  // attempts of the first one, so the first noun alone is read.
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonNounAt(all, p)) continue;
    for (int64_t b = p + 1; b < n; ++b) {
      if (word(b) != "between") continue;
      for (int64_t a = b + 1; a < n; ++a) {
        if (word(a) == comparisonConjunction && attempt(run(b + 1, a), run(a + 1, n), -1, +1)) return pair;
      }
    }
    break;
  }

  // Comparison predicate.
  ComparisonIndex index(all);
  DiscoveryCache discovery;
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonPredicate(word(p))) continue;
    WordSpan subject = index.subject(p);
    FrontedComparisonOperands fronted = index.fronted(p);
    if (fronted.ok) {
      if (attempt(fronted.left, fronted.right, +1, +1)) return pair;
      continue;
    }
    if (indefiniteDiscoveryAt(query, index, p, discovery)) continue;
    if (!index.hasSubjectGrammar(p) || !index.subjectHasOperand(p)) continue;
    for (int64_t a = p - 1; a >= 0; --a) {
      if (word(a) == comparisonConjunction && attempt(run(0, a), run(a + 1, p), -1, +1)) return pair;
    }
    int64_t c = index.connectorAt(p);
    if (c >= 0 && attempt(subject, run(c + 1, n), +1, +1)) return pair;
  }

  // Comparison command: the first command word only.
  int64_t command = -1;
  for (int64_t k = 0; k < n; ++k) {
    if (retrievalComparisonCommand(word(k))) {
      command = k;
      break;
    }
  }
  const bool german = command >= 0 && word(command) == comparisonGermanCommand;
  auto conjunction = [&](int64_t k) {
    return word(k) == comparisonConjunction || (german && word(k) == comparisonGermanConjunction);
  };
  if (command >= 0) {
    for (int64_t t = n - 1; t > command; --t) {
      if (!comparisonComplementConnector(word(t))) continue;
      for (int64_t j = t + 1; j < n; ++j) {
        if (conjunction(j) && attempt(run(t + 1, j), run(j + 1, n), -1, +1)) return pair;
      }
    }
    for (int64_t j = command + 1; j < n; ++j) {
      if (conjunction(j) && attempt(run(command + 1, j), run(j + 1, n), +1, +1)) return pair;
    }
    for (int64_t j = command - 1; j >= 0; --j) {
      if (conjunction(j) && attempt(run(0, j), run(j + 1, command), -1, +1)) return pair;
    }
    for (int64_t t = command + 1; t < n; ++t) {
      if (comparisonObjectConnector(word(t)) && attempt(run(0, command), run(t + 1, n), -1, +1)) return pair;
    }
  }

  // Complement: "… of X and Y", from the last connector to the first.
  for (int64_t t = n - 1; t >= 0; --t) {
    if (!comparisonComplementConnector(word(t))) continue;
    for (int64_t j = t + 1; j < n; ++j) {
      if (word(j) == comparisonConjunction && attempt(run(t + 1, j), run(j + 1, n), -1, +1)) return pair;
    }
  }

  // Conjunction.
  int64_t lastEdge = -1;  // the last "of"/"for" after the command seen so far
  for (int64_t j = 0; j < n; ++j) {
    if (command >= 0 && j > command && comparisonOperandEdge(word(j))) lastEdge = j;
    if (!conjunction(j)) continue;
    if (command >= 0 && j > command) {
      int64_t start = lastEdge >= 0 ? lastEdge + 1 : command + 1;
      if (attempt(run(start, j), run(j + 1, n), +1, +1)) return pair;
    }
    if (attempt(run(0, j), run(j + 1, n), -1, +1)) return pair;
  }

  // Last resort: the first two distinct support terms after the command.
  if (command < 0) return {};
  TermSet found;
  for (int64_t k = command + 1; k < n && found.size() < 2; ++k) {
    if (supportTerms.contains(word(k))) found.insert(word(k));
  }
  if (found.size() == 2) return found;
  return {};
}

}  // namespace vemo::agent
