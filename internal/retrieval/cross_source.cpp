#include "internal/retrieval/cross_source.h"

#include <optional>
#include <string>
#include <vector>

#include "internal/retrieval/comparison_identity_internal.h"
#include "internal/retrieval/comparison_query_words.h"
#include "internal/retrieval/comparison_words.h"

namespace vemo::retrieval {

// The rules ask, for pairs and triples of positions, whether operand words
// stand in the ranges between them. With the operand counts of the index
// each such test is constant time, and for a fixed anchor only one partner
// needs testing: the one that makes the tested ranges widest. Each rule is
// therefore one pass over the words.

bool crossSourceQuery(std::string_view query) {
  std::vector<std::string> words = comparisonQueryWords(query);
  const int64_t n = static_cast<int64_t>(words.size());
  if (n == 0) return false;
  ComparisonIndex index(words);
  auto word = [&](int64_t k) -> const std::string& { return words[static_cast<size_t>(k)]; };
  auto operandIn = [&](int64_t begin, int64_t end) { return index.hasOperand(begin, end); };

  // Separator: an operand before and after.
  for (int64_t i = 0; i < n; ++i) {
    if (retrievalComparisonSeparator(word(i)) && operandIn(0, i) && operandIn(i + 1, n)) return true;
  }

  // Command. For a fixed command c, "some t > c with an operand after t" is
  // best tested at the first such t; "some j > c with operands in (c, j) and
  // after j" at the last j whose range after still holds an operand, which is
  // before the last operand word.
  int64_t lastOperand = -1;
  for (int64_t k = n - 1; k >= 0; --k) {
    if (comparisonSyntaxOperand(word(k))) {
      lastOperand = k;
      break;
    }
  }
  std::vector<int64_t> nextObject(static_cast<size_t>(n + 1), n);  // first object connector at or after k
  for (int64_t k = n - 1; k >= 0; --k) {
    nextObject[static_cast<size_t>(k)] =
        comparisonObjectConnector(word(k)) ? k : nextObject[static_cast<size_t>(k + 1)];
  }
  std::vector<int64_t> lastAndBefore(static_cast<size_t>(n + 1), -1), lastUndBefore(static_cast<size_t>(n + 1), -1);
  for (int64_t k = 0; k < n; ++k) {
    lastAndBefore[static_cast<size_t>(k + 1)] =
        word(k) == comparisonConjunction ? k : lastAndBefore[static_cast<size_t>(k)];
    lastUndBefore[static_cast<size_t>(k + 1)] =
        word(k) == comparisonConjunction || word(k) == comparisonGermanConjunction
            ? k
            : lastUndBefore[static_cast<size_t>(k)];
  }
  std::vector<int64_t> operandsBefore(static_cast<size_t>(n + 1), 0);
  for (int64_t k = 0; k < n; ++k) {
    operandsBefore[static_cast<size_t>(k + 1)] =
        operandsBefore[static_cast<size_t>(k)] + (comparisonSyntaxOperand(word(k)) ? 1 : 0);
  }
  int64_t firstOperand = -1;
  for (int64_t k = 0; k < n; ++k) {
    if (comparisonSyntaxOperand(word(k))) {
      firstOperand = k;
      break;
    }
  }
  int64_t andAfterFirstOperand = -1;
  for (int64_t k = firstOperand + 1; firstOperand >= 0 && k < n; ++k) {
    if (word(k) == comparisonConjunction) {
      andAfterFirstOperand = k;
      break;
    }
  }
  for (int64_t c = 0; c < n; ++c) {
    if (!retrievalComparisonCommand(word(c))) continue;
    // 1. an object connector after it with an operand before c and one after the connector.
    const int64_t connector = nextObject[static_cast<size_t>(c + 1)];
    if (connector < n && operandIn(0, c) && operandIn(connector + 1, n)) return true;
    // 2. a conjunction j > c: operand in (c, j) and in (j, end). The last
    // conjunction before the last operand word is the best one.
    if (lastOperand > c) {
      const auto& lastConj = word(c) == comparisonGermanCommand ? lastUndBefore : lastAndBefore;
      const int64_t conjunction = lastConj[static_cast<size_t>(lastOperand)];
      if (conjunction > c && operandIn(c + 1, conjunction)) return true;
    }
    // 3. a conjunction j < c: operand in [0, j) and in (j, c). The first
    // "and" after the first operand word is the best j.
    if (andAfterFirstOperand >= 0 && andAfterFirstOperand < c && operandIn(andAfterFirstOperand + 1, c)) return true;
    // 4. two operand words after it.
    if (operandsBefore[static_cast<size_t>(n)] - operandsBefore[static_cast<size_t>(c + 1)] >= 2) return true;
  }

  // Noun: p, then a connector t > p ("of", "between", "among"), then an
  // "and" j > t with operands in (t, j) and after j. For the earliest noun
  // the earliest connector after it is best, and for it the last "and"
  // before the last operand word.
  int64_t noun = -1;
  for (int64_t p = 0; p < n; ++p) {
    if (retrievalComparisonNounAt(words, p)) {
      noun = p;
      break;
    }
  }
  if (noun >= 0 && lastOperand >= 0) {
    int64_t connector = -1;
    for (int64_t k = noun + 1; k < n; ++k) {
      if (crossSourceNounConnector(word(k))) {
        connector = k;
        break;
      }
    }
    if (connector >= 0) {
      const int64_t conjunction = lastAndBefore[static_cast<size_t>(lastOperand)];
      if (conjunction > connector && operandIn(connector + 1, conjunction)) return true;
    }
  }

  // Predicate.
  DiscoveryCache discovery;
  for (int64_t p = 0; p < n; ++p) {
    if (!retrievalComparisonPredicate(word(p))) continue;
    if (index.fronted(p).ok) return true;
    if (indefiniteDiscoveryAt(query, index, p, discovery)) continue;
    if (!index.hasSubjectGrammar(p) || !index.subjectHasOperand(p)) continue;
    // Some "and" j < p with operands in [0, j) and (j, p): best at the first
    // "and" after the first operand word.
    if (andAfterFirstOperand >= 0 && andAfterFirstOperand < p && operandIn(andAfterFirstOperand + 1, p)) return true;
    const int64_t connector = index.connectorAt(p);
    if (connector >= 0 && operandIn(connector + 1, n)) return true;
  }
  return false;
}

}  // namespace vemo::retrieval
