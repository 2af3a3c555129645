// The citation check over drafted answers of 10 KB to 1 MB in each evidence
// mode (target: under 5 ms for 100 KB on one core, time growing linearly),
// and the exact-sentence repair of a 5,000-word draft against eight passages
// of 6 KiB (target: under 5 ms). The "BigO" rows show the growth.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/agent/citation_integrity.h"
#include "internal/agent/citation_units.h"
#include "internal/agent/source.h"

namespace {

using namespace vemo::agent;

using vemo::bench::RandomWord;

std::string sentence(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    out += RandomWord(rng);
  }
  out[0] = static_cast<char>(out[0] >= 'a' && out[0] <= 'z' ? out[0] - 'a' + 'A' : out[0]);
  return out;
}

// A drafted answer of about `bytes`: headings, paragraphs of cited and
// uncited sentences (some with abbreviations and decimals), bullets, task
// boxes, numbered items, table rows, a general-context section, and a few
// markers naming no passage.
std::string draft(size_t bytes) {
  std::mt19937 rng(7);
  std::string out;
  int block = 0;
  while (out.size() < bytes) {
    switch (block++ % 6) {
      case 0:
        out += "## " + sentence(rng, 3) + "\n";
        break;
      case 1:
        for (int i = 0; i < 4; ++i) {
          out += sentence(rng, 12) + (i % 3 == 2 ? ", e.g. version 3.5 of Dr. Smith's notes." : " [1].");
          out += i % 4 == 3 ? " [9]" : "";
          out += ' ';
        }
        out += "\n\n";
        break;
      case 2:
        for (int i = 0; i < 3; ++i) out += "- " + sentence(rng, 9) + " [2].\n";
        out += "- [x] " + sentence(rng, 6) + ".\n1) " + sentence(rng, 8) + " [3].\n\n";
        break;
      case 3:
        out += "| " + sentence(rng, 2) + " | 900 [1] |\n| --- | --- |\n";
        break;
      case 4:
        out += "General context (not from your documents)\n" + sentence(rng, 14) + ". " + sentence(rng, 10) +
               "!\nFrom your documents\n";
        break;
      default:
        out += "> " + sentence(rng, 15) + " [01]. " + sentence(rng, 11) + " [2]\n";
    }
  }
  return out;
}

std::vector<Source> passages() {
  std::vector<Source> out;
  for (int n = 1; n <= 3; ++n) {
    Source s;
    s.N = n;
    s.Text = "passage " + std::to_string(n);
    out.push_back(s);
  }
  return out;
}

void citationCheck(benchmark::State& state, const char* mode) {
  const std::string text = draft(static_cast<size_t>(state.range(0)));
  const std::vector<Source> sources = passages();
  const citationNumberSet available = {"1", "2", "3"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(citationCoverageUnits(text, &available, mode));
    benchmark::DoNotOptimize(enforceCitationIntegrityDetail(text, sources, mode));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.SetComplexityN(state.range(0));
}

void BM_CitationCheckStrict(benchmark::State& state) { citationCheck(state, "strict"); }
void BM_CitationCheckGuided(benchmark::State& state) { citationCheck(state, "guided"); }
void BM_CitationCheckOpen(benchmark::State& state) { citationCheck(state, "open"); }
BENCHMARK(BM_CitationCheckStrict)
    ->RangeMultiplier(10)
    ->Range(10'000, 1'000'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CitationCheckGuided)
    ->RangeMultiplier(10)
    ->Range(10'000, 1'000'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CitationCheckOpen)
    ->RangeMultiplier(10)
    ->Range(10'000, 1'000'000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

// A vocabulary of prose size: 3,000 words of two to four syllables, a few
// with accented letters.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    const std::vector<std::string> syllables = {"ka", "re", "mon", "ti", "sa", "lu",      "ver", "no", "d\u00e9",
                                                "pa", "ri", "gen", "to", "ma", "\u00fcb", "el",  "on", "ist"};
    std::mt19937 rng(5);
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int k = 2 + static_cast<int>(rng() % 3); k > 0; --k) w += syllables[rng() % syllables.size()];
      out.push_back(w);
    }
    return out;
  }();
  return words;
}

std::string proseSentence(std::mt19937& rng, int words) {
  std::string out = "The";
  for (int i = 1; i < words; ++i) out += " " + vocabulary()[rng() % vocabulary().size()];
  return out;
}

// 5,000 words in sentences of 10 to 20 words, every fifth copied from one of
// eight passages of 6 KiB (some with a different case or a closing "!"), the
// rest not found in any.
void BM_RepairExactSentences(benchmark::State& state) {
  std::mt19937 rng(11);
  std::vector<std::vector<std::string>> passageSentences(8);
  std::vector<Source> sources;
  for (int p = 0; p < 8; ++p) {
    Source s;
    s.N = p + 1;
    while (s.Text.size() < 6 * 1024) {
      std::string one = proseSentence(rng, 10 + static_cast<int>(rng() % 11)) + ".";
      passageSentences[p].push_back(one);
      s.Text += one + " ";
    }
    s.Text.resize(6 * 1024);
    sources.push_back(std::move(s));
  }
  std::string answer;
  int words = 0;
  for (int i = 0; words < 5000; ++i) {
    std::string one;
    if (i % 5 == 0) {
      const auto& from = passageSentences[rng() % 8];
      one = from[rng() % (from.size() - 1)];
      if (i % 3 == 0) one.back() = '!';
    } else {
      one = proseSentence(rng, 10 + static_cast<int>(rng() % 11)) + (i % 7 == 0 ? " [2]." : ".");
    }
    words += static_cast<int>(std::count(one.begin(), one.end(), ' ')) + 1;
    answer += one + (i % 6 == 5 ? "\n\n" : " ");
  }
  int repaired = 0;
  for (auto _ : state) {
    repairedCitations r = repairExactSentenceCitations(answer, sources);
    repaired = r.repaired;
    benchmark::DoNotOptimize(r);
  }
  state.counters["repaired"] = repaired;
  state.counters["bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(BM_RepairExactSentences)->Unit(benchmark::kMillisecond);

}  // namespace
