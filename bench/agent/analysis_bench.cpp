// The cross-perspective analysis at its sizes.
//
//   build/bench/agent/bench_analysis
//
// BM_AnalyzeThirtyPerspectives: one analysis over 30 perspectives (see its
// comment). BM_BoundAndAbsenceCheck: the word bound and the contradictory cited-absence check of a comparison
// together on drafts of 1,250 to 20,000 words citing 90 passages (target:
// under 5 ms together for 5,000 words, time growing linearly with the draft;
// the "BigO" rows show the growth). Every tenth sentence claims a detail is
// missing from a passage that does not hold it, so the check reads every
// sentence and every marker and never stops early.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <time.h>

#include "bench/support/bench_util.h"
#include "internal/agent/analysis.h"
#include "internal/agent/source.h"
#include "internal/core/json_value.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/policy_store.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist_json.h"
#include "internal/store/store.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"
#include "tests/support/service_standins.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace vemo::agent;
using vemo::bench::RandomWord;

constexpr int kSources = 90;

// This thread's CPU time in seconds.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<Source> passages() {
  std::mt19937 rng(3);
  std::vector<Source> out;
  for (int n = 1; n <= kSources; ++n) {
    Source s;
    s.N = n;
    s.Title = "Document " + std::to_string(n);
    s.Section = "Perspective " + std::to_string(n % 30);
    for (int w = 0; w < 120; ++w) s.Text += RandomWord(rng) + " ";
    out.push_back(std::move(s));
  }
  return out;
}

// About `words` words in sentences of twelve, each citing one or two passages.
std::string draft(int words) {
  std::mt19937 rng(11);
  std::string out;
  int sentences = 0;
  for (int w = 0; w < words; w += 12, ++sentences) {
    int n = static_cast<int>(rng() % kSources) + 1;
    if (sentences % 10 == 9) {
      out += "Perspective " + std::to_string(n) + " does not mention the zzqx" + std::to_string(sentences) +
             " deadline [" + std::to_string(n) + "]. ";
      continue;
    }
    for (int i = 0; i < 12; ++i) out += RandomWord(rng) + (i == 11 ? "" : " ");
    out += " [" + std::to_string(n) + "][" + std::to_string(n % kSources + 1) + "].";
    out += sentences % 7 == 6 ? "\n\n" : " ";
  }
  return out;
}

void BM_BoundAndAbsenceCheck(benchmark::State& state) {
  const std::vector<Source> sources = passages();
  const std::string text = draft(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    boundedComparison bounded = boundComparisonAnswer(text);
    bool stop = contradictoryComparisonAbsenceReference(text, sources);
    benchmark::DoNotOptimize(bounded);
    benchmark::DoNotOptimize(stop);
    if (stop) state.SkipWithError("the draft has no contradiction; the check must read all of it");
  }
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_BoundAndAbsenceCheck)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

// The analysis over 30 perspectives of three passages each, the Qdrant and
// Ollama stand-ins in this process answering at once. own_cpu_ms is this
// thread's CPU time for one analysis less the learning store's write of
// learning.json (measured inside the write hook); it still holds the HTTP
// client's side of the 32 service calls, so it is an upper bound of the
// engine's own time (target at most 20 ms).
void BM_AnalyzeThirtyPerspectives(benchmark::State& state) {
  constexpr size_t kDim = 64;
  constexpr int kPerspectives = 30;
  vemo::testing::TempDir dir;
  auto services = vemo::testsupport::StartServiceStandIns(kDim);
  if (!services) {
    state.SkipWithError("stand-ins did not start");
    return;
  }
  std::string comparison = "1. Active conclusion\n";
  for (int i = 0; i < 20; ++i) {
    comparison += "Perspective P" + std::to_string(i) + " holds that the river is shared between towns [" +
                  std::to_string(i * 3 + 1) + "]. ";
  }
  services->ollama->SetGenerateText(comparison);
  vemo::llm::ClientOptions lo;
  lo.Warmup = false;
  Agent agent;
  agent.LLM = std::make_shared<vemo::llm::Client>(services->ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
  agent.Store = std::make_shared<vemo::store::Client>(services->qdrant->URL(), "vemo");
  agent.Manifest = vemo::indexer::LoadManifest(dir.path());
  agent.Policies = vemo::learning::LoadPolicyStore(dir.path() + "/policy.json", dir.path());
  double writeSeconds = 0;
  vemo::learning::learningHooks hooks;
  hooks.writeJSON = [&](const std::string& path, const vemo::learning::learningDisk& doc, mode_t mode) {
    double start = threadSeconds();
    vemo::core::Error err = vemo::persist::WriteJSON(path, doc, mode);
    writeSeconds += threadSeconds() - start;
    return err;
  };
  agent.Learning = vemo::learning::LoadLearningWithHooks(dir.path(), agent.LLM, agent.Store, hooks);
  const std::vector<float> query = vemo::demo::HashEmbed("water rights", kDim);
  std::mt19937 rng(5);
  std::vector<vemo::store::Point> points;
  for (int p = 0; p < kPerspectives; ++p) {
    vemo::indexer::DocRecord r;
    r.DocID = "doc" + std::to_string(p);
    r.Origin = "upload://" + r.DocID;
    r.Title = "Document " + std::to_string(p);
    r.System = "P" + std::to_string(p);
    r.Hash = "hash" + std::to_string(p);
    r.IndexedAt = vemo::core::Now();
    (void)agent.Manifest->Record(r);
    for (int k = 0; k < 3; ++k) {
      vemo::store::Point pt;
      pt.ID = fmt::format("00000000-0000-0000-0000-{:012d}", p * 3 + k + 1);
      pt.Vector = vemo::testsupport::VectorAtCosine(query, 0.9 - 0.01 * k, static_cast<uint64_t>(p * 3 + k + 1));
      std::string text;
      for (int w = 0; w < 150; ++w) text += RandomWord(rng) + " ";
      pt.Payload = {{"level", vemo::core::json::Value("leaf")},
                    {"doc_id", vemo::core::json::Value(r.DocID)},
                    {"title", vemo::core::json::Value(r.Title)},
                    {"system", vemo::core::json::Value(r.System)},
                    {"text", vemo::core::json::Value(text)},
                    {"content_hash", vemo::core::json::Value(r.Hash)},
                    {"section_path", vemo::core::json::Value("Chapter")}};
      points.push_back(std::move(pt));
    }
  }
  if (agent.Store->Upsert(points)) {
    state.SkipWithError("upsert failed");
    return;
  }
  double own = 0;
  int64_t runs = 0;
  for (auto _ : state) {
    writeSeconds = 0;
    double start = threadSeconds();
    Reply r = analyze(agent, vemo::core::Context::Background(), "water rights", {});
    own += threadSeconds() - start - writeSeconds;
    ++runs;
    if (!r.Proposal) {
      state.SkipWithError(("no proposal: " + r.Answer.substr(0, 200)).c_str());
      break;
    }
    state.PauseTiming();
    (void)agent.Learning->Resolve(vemo::core::Context::Background(), r.Proposal->ID, false);
    state.ResumeTiming();
  }
  state.counters["own_cpu_ms"] = runs > 0 ? own * 1000 / static_cast<double>(runs) : 0;
}
BENCHMARK(BM_AnalyzeThirtyPerspectives)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
