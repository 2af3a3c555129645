// The valve step as the answer engine runs it on one search result: the
// support test, re-ranking of the floored hits, the support test again on
// the re-ranked list, and the order of the accepted evidence; a question and
// 24 hits of about 1.5 KB. Also the comparison readings on long questions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/retrieval/comparison_identity.h"
#include "internal/retrieval/comparison_terms.h"
#include "internal/retrieval/cross_source.h"
#include "internal/retrieval/direct_support.h"
#include "internal/retrieval/retrieval_terms.h"

namespace {

using namespace vemo::retrieval;
using vemo::store::Hit;

// Starts at sentence k % 6 and goes round until the text has 1500 bytes, so k = 4 gives the
// Cyrillic sentence, then the cats and dogs, then the handbook. The six together are far shorter
// than 1500 bytes, so every passage holds them all and passages differ in order, not in
// vocabulary. k must not be negative, as it becomes an array index.
std::string passage(int k) {
  std::string text;
  const char* sentences[] = {
      "The employee handbook explains parental leave for part-time staff and the 2024 travel policy. ",
      "Refunds are processed within 14 days; the finance team approves exceptions in writing. ",
      "Caf\u00e9 staff and the na\u00efve r\u00e9sum\u00e9 reviewers (e.g. HR & IT) approved version 3.5. ",
      "Die K\u00fcndigungsfrist betr\u00e4gt drei Monate zum Monatsende. ",
      "\u0421\u043a\u043e\u043f\u0458\u0435 \u0435 \u0433\u043b\u0430\u0432\u0435\u043d \u0433\u0440\u0430\u0434. ",
      "Cats and dogs differ in size, diet and temperament according to the veterinary guide. "};
  for (int i = k; text.size() < 1500; ++i) text += sentences[i % 6];
  return text;
}

// Scores fall from 0.90 to 0.67 in steps of 0.01, already in descending order. The 24 hits share
// seven document ids, so each document has three or four of them, and every fifth hit (0, 5, 10,
// 15, 20) bears the handbook's title.
std::vector<Hit> hits24() {
  std::vector<Hit> hits;
  for (int k = 0; k < 24; ++k) {
    Hit h;
    h.Score = 0.9 - 0.01 * k;
    h.Payload["doc_id"] = "doc" + std::to_string(k % 7);
    h.Payload["text"] = passage(k);
    h.Payload["title"] = k % 5 == 0 ? "The Employee Handbook" : "Policies " + std::to_string(k);
    h.Payload["system"] = "HR";
    h.Payload["section_path"] = "Handbook / Leave > Part-time";
    hits.push_back(std::move(h));
  }
  return hits;
}

// The answer engine's valve step.
bool valveStep(std::string_view question, const std::vector<Hit>& hits, double floor, int64_t topK) {
  if (!retrievalHasDirectLexicalSupport(question, hits, floor)) return false;
  std::vector<Hit> floored;
  for (const Hit& h : hits) {
    // A score equal to the floor is kept, and the hits stay in the order they came in.
    if (h.Score >= floor) floored.push_back(h);
  }
  std::vector<Hit> reranked = rerankDirectSourceHits(question, floored, topK);
  if (!retrievalHasDirectLexicalSupport(question, reranked, floor)) return false;
  // The ordering works on the floored hits; the re-ranked list serves only the second support
  // test.
  return !orderAcceptedEvidence(question, floored, topK).empty();
}

// The lowest score, 0.67, is above the floor of 0.5, so all 24 hits are copied and re-ranked. The
// "accepted" counter must be read with the time: at 0 the step may have returned at an early test,
// and its time then covers less work than that of an accepted question.
void runValve(benchmark::State& state, const char* question) {
  std::vector<Hit> hits = hits24();
  bool accepted = false;
  for (auto _ : state) {
    accepted = valveStep(question, hits, 0.5, 8);
    benchmark::DoNotOptimize(accepted);
  }
  state.counters["accepted"] = accepted ? 1 : 0;
}

// The question names its source, and those words are found both in the passages and in the title
// of every fifth hit.
void BM_ValveAnchored(benchmark::State& state) {
  runValve(state, "What does the employee handbook say about parental leave for part-time staff?");
}
BENCHMARK(BM_ValveAnchored)->Unit(benchmark::kMillisecond);

void BM_ValveComparison(benchmark::State& state) { runValve(state, "How do cats and dogs differ in diet?"); }
BENCHMARK(BM_ValveComparison)->Unit(benchmark::kMillisecond);

void BM_ValvePlain(benchmark::State& state) { runValve(state, "When are refunds processed by the finance team?"); }
BENCHMARK(BM_ValvePlain)->Unit(benchmark::kMillisecond);

// Comparison readings on long questions (64 KiB to 1 MiB); the BigO rows show the growth.
void BM_CrossSourceLong(benchmark::State& state) {
  std::string q = vemo::bench::FillTo("x ", "differs from compare and vs ", "", static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(crossSourceQuery(q));
  state.SetComplexityN(state.range(0));
}
// Complexity without an argument lets the library choose the curve that fits best, so the BigO row
// names the growth it found instead of assuming a linear one.
BENCHMARK(BM_CrossSourceLong)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_ComparisonTermsLong(benchmark::State& state) {
  std::string q =
      vemo::bench::FillTo("Compare ", "the old parser and the new parser, ", "", static_cast<size_t>(state.range(0)));
  // These words occur in every repeat of the unit, so the supported matches grow along with the
  // question.
  TermSet support = {"old", "new", "parser"};
  for (auto _ : state) benchmark::DoNotOptimize(comparisonDistinctiveQueryTerms(q, support));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ComparisonTermsLong)
    ->RangeMultiplier(4)
    ->Range(64 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
