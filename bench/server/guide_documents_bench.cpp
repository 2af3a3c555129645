// The deadline table's row picker, zuDatedRows: 20 passages of 2,400 bytes
// (a full document task) in at most 2 ms, and time linear in the text over
// 256 KB to 1 MB of passages (few dated sentences, so the 40-row stop never
// cuts the reading short). Also what the write step costs for the largest
// document a task makes (20 passages of 2,400 bytes): building the .docx
// bytes, and writing them as a new file, flushed, linked into place.
//
//   build/bench/server/bench_guide_documents --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/core/time.h"
#include "internal/platform/file.h"
#include "internal/server/guide/zu_doc_contents.h"
#include "internal/server/guide/zu_documents.h"

namespace {

// Sentences of generated words, one dated sentence in every datedEvery.
std::string passageText(std::mt19937& rng, size_t bytes, int datedEvery, int& sentence) {
  std::string out;
  while (out.size() < bytes) {
    if (++sentence % datedEvery == 0) {
      out += "The notice is due on 15 March 2026. ";
      continue;
    }
    std::string s = vemo::bench::RandomWord(rng);
    s[0] = static_cast<char>(s[0] >= 'a' && s[0] <= 'z' ? s[0] - 'a' + 'A' : s[0]);
    for (int w = 0; w < 11; ++w) s += " " + vemo::bench::RandomWord(rng);
    out += s + ". ";
  }
  return out;
}

std::vector<vemo::agent::Source> passages(size_t count, size_t bytes, int datedEvery) {
  std::mt19937 rng(11);
  int sentence = 0;
  std::vector<vemo::agent::Source> out;
  for (size_t i = 0; i < count; ++i) {
    vemo::agent::Source s;
    s.N = static_cast<int>(i + 1);
    s.Title = "Document " + std::to_string(i % 7);
    s.Section = "Part " + std::to_string(i);
    s.Text = passageText(rng, bytes, datedEvery, sentence);
    out.push_back(std::move(s));
  }
  return out;
}

void BM_DatedRowsTask(benchmark::State& state) {
  const auto ps = passages(20, 2400, 6);
  size_t rows = 0;
  for (auto _ : state) {
    auto got = vemo::server::zuDatedRows(ps);
    rows = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 20 * 2400));
}
BENCHMARK(BM_DatedRowsTask)->Unit(benchmark::kMicrosecond);

// state.range(0): KB of passage text, in passages of 2,400 bytes.
void BM_DatedRowsText(benchmark::State& state) {
  const size_t bytes = static_cast<size_t>(state.range(0)) * 1024;
  const auto ps = passages(bytes / 2400, 2400, 400);
  size_t rows = 0;
  for (auto _ : state) {
    auto got = vemo::server::zuDatedRows(ps);
    rows = got.size();
    benchmark::DoNotOptimize(got);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DatedRowsText)->Arg(256)->Arg(512)->Arg(1024)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

// A comparison of 20 passages with a kept draft of five sentences.
vemo::server::zuDocState comparisonState() {
  vemo::server::zuDocState st;
  st.kind = "document_comparison";
  st.title = "Comparison — leases and loans";
  st.subject = "leases and loans";
  st.sides = {"leases", "loans"};
  st.sources = passages(20, 2400, 6);
  for (const auto& p : st.sources) st.sideOf[p.N] = p.N <= 10 ? "leases" : "loans";
  st.draft = "Both run for a set time [1]. Leases renew [2]. Loans end early [11]. Both need notice [3] [12]. Fees "
             "differ [13].";
  st.guard.Kept = 5;
  return st;
}

void BM_BuildTaskDocument(benchmark::State& state) {
  const auto st = comparisonState();
  const vemo::core::Time when = vemo::core::Now();
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = vemo::server::zuBuildDocument(st, "qwen2.5:3b", when, "document_comparison");
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    bytes = doc->size();
    benchmark::DoNotOptimize(doc);
  }
  state.counters["docx_kb"] = static_cast<double>(bytes) / 1024.0;
}
BENCHMARK(BM_BuildTaskDocument)->Unit(benchmark::kMillisecond);

// One new file per iteration (each removed again outside the timing).
void BM_WriteDocumentFile(benchmark::State& state) {
  auto body = vemo::server::zuBuildDocument(comparisonState(), "qwen2.5:3b", vemo::core::Now(),
                                            "document_comparison");
  auto dir = vemo::platform::MkdirTemp("", "bench-documents-*");
  if (!body || !dir) {
    state.SkipWithError("could not prepare the document or the folder");
    return;
  }
  const std::string folder = *dir + "/documents";
  int64_t n = 0;
  for (auto _ : state) {
    const std::string path = folder + "/vemo-comparison-bench-" + std::to_string(++n) + ".docx";
    auto written = vemo::server::zuWriteDocumentFile(folder, path, *body);
    state.PauseTiming();
    if (!written) {
      state.SkipWithError(written.error().message().c_str());
      break;
    }
    (void)vemo::platform::Remove(*written);
    state.ResumeTiming();
  }
  (void)vemo::platform::RemoveAll(*dir);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(body->size()));
}
BENCHMARK(BM_WriteDocumentFile)->Unit(benchmark::kMillisecond);

}  // namespace
