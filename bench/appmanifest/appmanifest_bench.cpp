// The capability list: one typical question through Resolve and MatchIntent
// (English, Cyrillic and Latin-script Macedonian, 3 to 12 words) over the
// shared index; long questions of 1, 10 and 100 KB ("BigO" shows the
// growth); and the one parse and index of the embedded document.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/appmanifest/appmanifest.h"

namespace {

using namespace vemo::appmanifest;

const std::vector<std::string> kTypical = {
    "how do I back up now",
    "where do I set top k",
    "set the theme to dark",
    "what is the answer style",
    "which documents cover tax law in my library",
    "help me write a summary of the tax letters as docx",
    "connect to chatgpt for my taxes",
    "show me the models and backup settings",
    "Што е ЗУ?",
    "Каде е поставката за темата на апликацијата",
    "kako da dodadam znaenje",
    "kako da smenam jazikot na odgovorite vo aplikacijata",
};

void BM_TypicalQuestion(benchmark::State& state) {
  const Manifest list = Load().List;
  const std::string& q = kTypical[static_cast<size_t>(state.range(0))];
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.Resolve(q));
    benchmark::DoNotOptimize(list.MatchIntent(q));
  }
  state.SetLabel(q);
}
BENCHMARK(BM_TypicalQuestion)->DenseRange(0, static_cast<int>(kTypical.size()) - 1)->Unit(benchmark::kMicrosecond);

// Distinct words (numbered, so every one is a new subject) among words the
// list knows, in English.
std::string longEnglish(size_t bytes) {
  std::string out;
  for (size_t i = 0; out.size() < bytes; ++i)
    out += "how do I back up the theme colour of source w" + std::to_string(i) + " ";
  out.resize(bytes);
  return out;
}

// Latin-script Macedonian: every word is folded and looked up.
std::string longLatinica(size_t bytes) {
  return vemo::bench::FillTo("", "kako da dodadam znaenje vo bazata ", "", bytes);
}

void BM_LongQuestion(benchmark::State& state, std::string (*build)(size_t)) {
  const Manifest list = Load().List;
  const std::string q = build(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.Resolve(q));
    benchmark::DoNotOptimize(list.MatchIntent(q));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK_CAPTURE(BM_LongQuestion, english, longEnglish)
    ->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Complexity()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LongQuestion, latinica, longLatinica)
    ->Arg(1 << 10)->Arg(10 << 10)->Arg(100 << 10)->Complexity()->Unit(benchmark::kMillisecond);

// What Load does once per process: parse the embedded document and build
// its index.
void BM_ParseAndIndex(benchmark::State& state) {
  for (auto _ : state) {
    std::shared_ptr<const vemo::appmanifest::index> idx;
    Loaded l = loadFrom(embeddedDocument(), &idx);
    benchmark::DoNotOptimize(l);
    benchmark::DoNotOptimize(idx);
  }
}
BENCHMARK(BM_ParseAndIndex)->Unit(benchmark::kMillisecond);

}  // namespace
