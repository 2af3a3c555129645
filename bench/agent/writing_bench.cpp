// The answer writer's paths: 5,000 pieces of an instant writer relayed by
// generateAnswerWithBudget (time per piece, target ≤ 20 µs); the Connected
// AI bounds and preview for 8 sources of 64 KiB (target ≤ 1 ms); and the
// semantic judge's reply reading and quote checks on a 1 MiB reply (target
// ≤ 10 ms).
//
//   build/bench/agent/bench_writing
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/budgeted_writing.h"
#include "internal/agent/connected_bounds.h"
#include "internal/agent/semantic_support.h"
#include "tests/support/scripted_writer.h"

namespace {

using namespace vemo;
using namespace std::chrono_literals;

// Each benchmark prepares its input before the timed loop, so the loop holds little beyond the
// calls being measured. The relay and quote benchmarks also check the outcome in each iteration
// and report an error when text or verdicts are missing, so a broken path cannot pass as a fast
// one. The three share no state; kPieces ties the script, the length check and the per-piece time
// together.
constexpr int kPieces = 5000;

void BM_RelayPieces(benchmark::State& state) {
  testsupport::ScriptedWriter::Script script;
  for (int i = 0; i < kPieces; ++i) script.Steps.push_back({0ms, " word"});
  auto writer = std::make_shared<testsupport::ScriptedWriter>(std::move(script));
  size_t tokens = 0;
  agent::Emit emit = [&](std::string_view kind, std::string_view) {
    if (kind == "token") ++tokens;
  };
  for (auto _ : state) {
    agent::writtenAnswer got = agent::generateAnswerWithBudget({}, writer, "system", "prompt", false, 60s, 5s, emit);
    // Each " word" is 5 bytes, so 5,000 pieces must join to 25,000. One writer serves all
    // iterations, so the check also needs it to replay its script from the start on each call.
    if (got.err || got.text.size() != static_cast<size_t>(kPieces) * 5) state.SkipWithError("writing failed");
  }
  // The inverted rate gives seconds per piece: an iteration of 50 ms would show as 10 µs.
  state.counters["per_piece"] = benchmark::Counter(static_cast<double>(state.iterations()) * kPieces,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(tokens);
}
// Wall-clock time also counts waiting and work on other threads, which this thread's CPU time
// would leave out.
BENCHMARK(BM_RelayPieces)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BoundAndPreview(benchmark::State& state) {
  std::vector<agent::Source> sources;
  for (int i = 0; i < 8; ++i) {
    agent::Source s;
    s.N = i + 1;
    s.Title = "Title " + std::to_string(i);
    s.Section = "Section";
    s.Basis = "original source";
    s.URL = "https://example.invalid/doc";
    // The phrase is 43 bytes, so the text passes 64 KiB at 1,525 repeats, 65,575 bytes. Its
    // two-byte Cyrillic letters let a byte limit fall inside a character.
    s.Text.reserve(64 << 10);
    while (s.Text.size() < (64 << 10)) s.Text += "Пасус со текст и words mixed. ";
    sources.push_back(std::move(s));
  }
  agent::AnswerOptions opts;
  opts.ConnectedProvider = "OpenAI";
  for (auto _ : state) {
    auto bounded = agent::boundConnectedSources(sources);
    agent::Reply r = agent::connectedPermissionReply({}, "guided", "What changed?", std::move(bounded), opts);
    benchmark::DoNotOptimize(r.ConnectedPreview->PayloadBytes);
  }
}
BENCHMARK(BM_BoundAndPreview)->Unit(benchmark::kMicrosecond);

void BM_DecodeAndCheckQuotes(benchmark::State& state) {
  // Three verdicts whose quotes together fill 1 MiB, checked against
  // passages of 1,400 bytes.
  std::string quote;
  while (quote.size() < (340 << 10)) quote += "The board is chaired by Ana Petrova. ";
  // Prose on both sides of the object makes the decoder find the JSON within the reply.
  std::string reply = "Here it is: {\"verdicts\":[";
  for (int i = 1; i <= 3; ++i) {
    if (i > 1) reply += ",";
    reply += "{\"passage\":" + std::to_string(i) + ",\"verdict\":\"answers\",\"quote\":\"" + quote + "\"}";
  }
  reply += "]} done";
  std::string passage;
  while (passage.size() < 1400) passage += "The board is chaired by Ana Petrova. ";
  for (auto _ : state) {
    auto verdicts = agent::decodeSemanticSupportReply(reply);
    if (!verdicts || verdicts->size() != 3) state.SkipWithError("decoding failed");
    int verified = 0;
    // Each quote is 348,170 bytes against a passage of 1,406, so the check meets very unequal
    // lengths.
    for (const auto& v : *verdicts) verified += agent::semanticSupportQuoteVerified(v.Quote, passage);
    benchmark::DoNotOptimize(verified);
  }
  state.counters["reply_bytes"] = static_cast<double>(reply.size());
}
BENCHMARK(BM_DecodeAndCheckQuotes)->Unit(benchmark::kMillisecond);

}  // namespace
