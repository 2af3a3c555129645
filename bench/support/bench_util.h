// What the benchmark programs share: builders of generated text, a run over
// a text of the benchmark's size argument, the process's peak memory, and
// a scratch folder removed when the program ends.
//
// For benchmark set-up on one thread; the scratch folder is made on first use
// (thread-safe, a function-local static).
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "tests/support/temp_dir.h"

namespace vemo::bench {

// head, then unit repeated, then tail: as long as it gets without passing bytes.
inline std::string FillTo(std::string_view head, std::string_view unit, std::string_view tail, size_t bytes) {
  std::string out(head);
  while (out.size() + unit.size() + tail.size() <= bytes) out += unit;
  out += tail;
  return out;
}

// Words for generated text, a few of them with multi-byte letters.
inline constexpr std::array<const char*, 20> kWords = {
    "knowledge", "private", "assistant", "passage", "summary", "vector",  "écrit", "über", "notes",  "import",
    "the",       "of",      "and",       "to",      "a",       "chapter", "law",   "tax",  "résumé", "naïve"};

// A random word among the first `among` of kWords.
inline std::string RandomWord(std::mt19937& rng, size_t among = kWords.size()) { return kWords[rng() % among]; }

// Runs call(text) on a text of state.range(0) bytes built by make, counting
// the text's bytes and giving the size to the complexity fit.
template <class Make, class Call>
void RunOnText(benchmark::State& state, Make&& make, Call&& call) {
  const std::string text = make(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(call(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

// Resets the kernel's peak-RSS mark (VmHWM). Freed heap is handed back
// first, so that the mark starts at what is live.
inline void ResetPeakRSS() {
  ::malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The process's peak resident memory (VmHWM) in MiB, or 0 when unknown.
inline double PeakRSSMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The program's scratch folder, removed with its contents when it ends; a
// folder that cannot be made ends the program.
inline const vemo::testing::TempDir& ScratchDir() {
  static const vemo::testing::TempDir dir;
  if (dir.Err()) {
    std::fprintf(stderr, "%s\n", dir.Err().message().c_str());
    std::abort();
  }
  return dir;
}

}  // namespace vemo::bench
