// The working-knowledge notes' own costs, apart from the model and
// vector-store calls around them:
//   - the tombstone rule AddPattern applies to a source-derived candidate,
//     against 1,000 to 20,000 stored tombstones (stored, refused, and a
//     tombstone dropped because a version changed);
//   - choosing the notes and pending proposals a stale marking affects:
//     5,000 notes and 500 pending note proposals, 1,000 document ids. The
//     store has no vector-store client, so the call ends right after the
//     choice, at the snapshot, and changes nothing;
//   - ListPatterns of 5,000 notes.
//
//   build/bench/learning/bench_patterns --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/patterns.h"
#include "internal/persist/persist_json.h"

namespace {

using namespace vemo;
using namespace vemo::learning;

std::string hash(int i) { return fmt::format("{:064x}", i); }

std::vector<PatternRejection> tombstones(int n) {
  std::vector<PatternRejection> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    PatternRejection r{canonicalRejectionTopic(fmt::format("Tariffs {} × Quotas {}", i, i % 7)),
                       {{fmt::format("doc-{}", i), hash(i)}, {fmt::format("doc-{}", i + 1), hash(i + 1)}}};
    // As loaded: sources in byte order of their ids.
    std::sort(r.Sources.begin(), r.Sources.end(),
              [](const RejectionSource& a, const RejectionSource& b) { return a.DocID < b.DocID; });
    out.push_back(std::move(r));
  }
  return out;
}

// A candidate matching tombstone `at`, at the same versions or not.
Pattern candidate(int at, bool sameVersions) {
  Pattern p;
  p.Topic = fmt::format("quotas {}×TARIFFS {}!", at % 7, at);
  p.Text = "what the sources say";
  p.DocIDs = std::vector<std::string>{fmt::format("doc-{}", at), fmt::format("doc-{}", at + 1)};
  p.SourceRefs = {{fmt::format("doc-{}", at), "", "", hash(at), "", ""},
                  {fmt::format("doc-{}", at + 1), "", "", sameVersions ? hash(at + 1) : hash(-1), "", ""}};
  return p;
}

void runRule(benchmark::State& state, int which) {
  const int n = static_cast<int>(state.range(0));
  const auto stored = tombstones(n);
  // 0: no match (stored); 1: the last tombstone refuses it; 2: the last one
  // is dropped.
  Pattern p = which == 0 ? candidate(n + 10, true) : candidate(n - 1, which == 1);
  if (which == 0) p.Topic = "an unrelated topic";
  for (auto _ : state) {
    tombstoneVerdict v = applyRejectionTombstones(stored, p);
    benchmark::DoNotOptimize(v);
    if (v.refused != (which == 1)) state.SkipWithError("unexpected verdict");
  }
  state.SetComplexityN(n);
}

void BM_TombstoneRuleStored(benchmark::State& state) { runRule(state, 0); }
void BM_TombstoneRuleRefused(benchmark::State& state) { runRule(state, 1); }
void BM_TombstoneRuleDropped(benchmark::State& state) { runRule(state, 2); }
BENCHMARK(BM_TombstoneRuleStored)
    ->Arg(1'000)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TombstoneRuleRefused)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TombstoneRuleDropped)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(20'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// 5,000 notes on documents doc-0 .. doc-9999 (two each, one through a
// source ref only), 500 pending note proposals on the same documents.
std::shared_ptr<Learning> loadNotes(const std::string& dir) {
  learningDisk d;
  d.SchemaVersion = 2;
  d.Lessons.emplace();
  d.Patterns.emplace();
  const core::Time t = core::Now();
  for (int i = 0; i < 5'000; ++i) {
    Pattern p;
    p.ID = fmt::format("{:08x}-1111-4000-8000-{:012x}", i, i);
    p.Topic = fmt::format("Tariffs × quotas {}", i);
    p.Text = std::string(300, 'x');
    p.Systems = std::vector<std::string>{"law", "economics"};
    p.DocIDs = std::vector<std::string>{fmt::format("doc-{}", 2 * i)};
    p.SourceRefs = {{fmt::format("doc-{}", 2 * i), "Atlas", "", hash(i), "", ""},
                    {fmt::format("doc-{}", 2 * i + 1), "Atlas", "", hash(i), "", ""}};
    p.Category = "odd";
    p.Tags = {"law", "connection"};
    p.Status = i % 2 ? "validated" : "candidate";
    p.Created = t;
    d.Patterns->push_back(std::move(p));
  }
  for (int i = 0; i < 500; ++i) {
    Proposal p;
    p.ID = fmt::format("{:08x}-2222-4000-8000-{:012x}", i, i);
    p.Kind = "pattern";
    p.Summary = fmt::format("Pattern from analysis: {}", i);
    p.Pattern = (*d.Patterns)[i * 10];
    p.Pattern->ID.clear();
    p.Created = t;
    d.Proposals.emplace(p.ID, std::move(p));
  }
  if (core::Error err = persist::WriteJSON(dir + "/learning.json", d, 0644)) return nullptr;
  return LoadLearning(dir, nullptr, nullptr);
}

void BM_StaleMarkingChoice(benchmark::State& state) {
  auto l = loadNotes(bench::ScratchDir().path());
  if (!l || l->PersistenceError()) {
    state.SkipWithError("load failed");
    return;
  }
  // 1,000 ids: every tenth names notes (and some proposals); the rest are
  // unknown, as a removed folder's documents mostly are to the notes.
  std::vector<std::string> ids;
  for (int i = 0; i < 1'000; ++i) ids.push_back(i % 10 == 0 ? fmt::format("doc-{}", i * 7) : fmt::format("gone-{}", i));
  for (auto _ : state) {
    core::Error err = l->MarkPatternsStaleForDocs(ids, "The documents were removed.");
    if (!err.message().starts_with("snapshot working knowledge before source-stale update: ")) {
      state.SkipWithError(err.ok() ? "no error" : err.message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_StaleMarkingChoice)->Unit(benchmark::kMillisecond);

void BM_ListPatterns(benchmark::State& state) {
  auto l = loadNotes(bench::ScratchDir().path());
  if (!l || l->PersistenceError()) {
    state.SkipWithError("load failed");
    return;
  }
  for (auto _ : state) {
    auto notes = l->ListPatterns();
    if (notes.size() != 5'000) state.SkipWithError("wrong count");
    benchmark::DoNotOptimize(notes);
  }
}
BENCHMARK(BM_ListPatterns)->Unit(benchmark::kMillisecond);

}  // namespace
