// What the benchmark programs share: builders of generated text, a run over
// a text of the benchmark's size argument, the process's peak memory, the CPU
// time of a process by id, and a scratch folder removed when the program ends.
//
// For benchmark set-up on one thread; the scratch folder is made on first use
// (thread-safe, a function-local static).
#pragma once

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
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

// The CPU time (user and system, every thread) process pid has used so far,
// in seconds, from /proc/<pid>/stat; 0 when it cannot be read.
inline double ProcessCPUSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name in parentheses; utime and stime are the
  // 14th and 15th of the whole line.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 > stat.size()) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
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
