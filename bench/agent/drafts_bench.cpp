// Working drafts at their sizes.
//
//   build/bench/agent/bench_drafts
//
// BM_PrepareSixDocuments: a plan over six documents of 5,000 or 20,000
// passages each without a topic vector, so every source reads all of its
// passage payloads to pick four. The Qdrant stand-in runs in a child
// process, so the CPU column (this thread only) and the memory are the
// plan's own: peak_growth_MB is how far this process's high-water mark rose
// during one plan, which should stay near one document's payloads (they are
// read, picked from and dropped one document at a time); us_per_passage
// should stay flat between the two sizes (linear in passages).
// BM_LargestPrompt: the prompt of 6 sources with 4 passages of 700 bytes and
// a 600-byte hint each, basis "sources_general" (target at most 100 µs).
// BM_CompactExcerpt: 1 MB of text with runs of white space, cut to 700
// bytes (what a passage gets) and not cut at all (target at least 200 MB/s).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "bench/support/child_qdrant.h"
#include "internal/agent/working_knowledge.h"
#include "internal/core/strings.h"
#include "internal/core/time.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/store/store.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
using core::json::Value;

constexpr int kDocs = 6;
constexpr int kDim = 8;

std::string sentence(std::mt19937& rng, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    if (!out.empty()) out += ' ';
    out += bench::RandomWord(rng);
  }
  return out;
}

// The stand-in in a child process and a library of six documents of the
// given number of passages (about 300 bytes each) and a summary.
struct Library {
  bench::ChildQdrant qdrant;
  agent::Agent agent;
  std::vector<std::string> ids;

  explicit Library(int passages) {
    agent.Store = std::make_shared<store::Client>(qdrant.URL(), "vemo");
    if (agent.Store->EnsureCollection(kDim)) std::abort();
    const std::string dir = bench::ScratchDir().path() + fmt::format("/library-{}", passages);
    agent.Manifest = indexer::LoadManifest(dir);
    fill(passages);
  }

  void fill(int passages) {
    std::mt19937 rng(11);
    for (int d = 0; d < kDocs; ++d) {
      indexer::DocRecord r;
      r.Origin = fmt::format("upload://bench/doc-{}.md", d);
      r.DocID = indexer::DocIDFor(r.Origin);
      r.Title = fmt::format("Document {}", d);
      r.SourceType = "book";
      r.System = "Research";
      r.Hash = indexer::HashContent(r.Origin);
      r.Chunks = passages;
      r.IndexedAt = core::Now();
      if (agent.Manifest->Record(r)) std::abort();
      ids.push_back(r.DocID);
      std::vector<store::Point> batch;
      for (int i = 0; i <= passages; ++i) {
        store::Point p;
        p.ID = indexer::pointID(r.DocID, i);
        p.Vector.assign(kDim, 0.1f);
        p.Vector[static_cast<size_t>(i % kDim)] = 1;
        p.Payload = {{"doc_id", Value(r.DocID)},
                     {"title", Value(r.Title)},
                     {"level", Value(i == 0 ? "doc_summary" : "leaf")},
                     {"chunk_index", Value(static_cast<int64_t>(i))},
                     {"section_path", Value(fmt::format("Chapter {}", i / 50))},
                     {"content_hash", Value(r.Hash)},
                     {"text", Value(sentence(rng, 300))}};
        batch.push_back(std::move(p));
        if (batch.size() == 1000 || i == passages) {
          if (agent.Store->Upsert(batch)) std::abort();
          batch.clear();
        }
      }
    }
  }
};

void BM_PrepareSixDocuments(benchmark::State& state) {
  const int passages = static_cast<int>(state.range(0));
  Library lib(passages);
  double growth = 0;
  for (auto _ : state) {
    bench::ResetPeakRSS();
    const double before = bench::PeakRSSMB();
    auto plan = agent::PrepareWorkingDraftWithBasis(lib.agent, core::Context::Background(), "bench topic",
                                                    "local_model", "Private on this computer", "m", "sources", lib.ids);
    if (!plan || plan->Sources.size() != static_cast<size_t>(kDocs)) {
      state.SkipWithError("plan failed");
      break;
    }
    growth = std::max(growth, bench::PeakRSSMB() - before);
    benchmark::DoNotOptimize(plan);
  }
  state.counters["peak_growth_MB"] = growth;
  state.counters["us_per_passage"] = benchmark::Counter(
      static_cast<double>(kDocs) * passages,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
  state.SetComplexityN(passages);
}
BENCHMARK(BM_PrepareSixDocuments)->Arg(5'000)->Arg(20'000)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_LargestPrompt(benchmark::State& state) {
  std::mt19937 rng(3);
  agent::WorkingDraftPlan plan;
  plan.Topic = "How the six sources treat the same question";
  plan.EvidenceBasis = "sources_general";
  for (int d = 0; d < 6; ++d) {
    agent::WorkingSource s;
    s.DocID = fmt::format("doc-{}", d);
    s.Title = fmt::format("Source document number {}", d);
    s.Section = "Passages on this topic (4)";
    std::vector<std::string> parts;
    for (int p = 0; p < 4; ++p) {
      parts.push_back(fmt::format("Chapter {}\n", p) + agent::compactExcerpt(sentence(rng, 800), 700));
    }
    s.Text = core::JoinStrings(parts, "\n\n");
    s.SummaryHint = agent::compactExcerpt(sentence(rng, 700), 600);
    plan.Sources.push_back(std::move(s));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string prompt = agent::workingDraftPrompt(plan, false);
    bytes = prompt.size();
    benchmark::DoNotOptimize(prompt);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LargestPrompt)->Unit(benchmark::kMicrosecond);

void BM_CompactExcerpt(benchmark::State& state) {
  const int maxBytes = static_cast<int>(state.range(0));
  std::mt19937 rng(5);
  std::string text;
  while (text.size() < (1u << 20)) {
    text += bench::RandomWord(rng);
    text += (rng() % 7 == 0) ? "  \n\t" : " ";
  }
  for (auto _ : state) benchmark::DoNotOptimize(agent::compactExcerpt(text, maxBytes));
  // A cut excerpt reads only what comes before the cut: a rate over the
  // whole text would mean nothing there.
  if (static_cast<size_t>(maxBytes) >= text.size()) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  }
}
BENCHMARK(BM_CompactExcerpt)->Arg(700)->Arg(1 << 30)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
