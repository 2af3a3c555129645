// The citation chain of one answer on one core (prompt example dropped,
// exact sentences repaired, citations inherited, near-verbatim sentences
// linked, integrity check under "guided") over drafts of 500, 2,000 and
// 5,000 words: a third cited, a third copied from the passages without
// markers (half word for word, half near-verbatim), a third uncited
// paraphrase, with headings and bullets. Against a local packet of three
// passages of about 1.5 KB and a Connected packet of eight of 6 KiB.
// Targets: local under 5 ms at 2,000 words, Connected under 30 ms at 5,000
// words, time per word ("per_word") flat from 500 to 5,000.
//
// Also the presentation of 200 machine-made links against a manifest of
// 20,000 documents.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "bench/support/bench_util.h"
#include "internal/agent/citation_inheritance.h"
#include "internal/agent/citation_integrity.h"
#include "internal/agent/machine_connection.h"
#include "internal/agent/source.h"
#include "internal/indexer/manifest.h"

namespace {

using namespace vemo::agent;
using vemo::core::json::Value;

// 3,000 words of two to four syllables, a few with accented letters.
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

std::string word(std::mt19937& rng) { return vocabulary()[rng() % vocabulary().size()]; }

struct packet {
  std::vector<Source> sources;
  std::vector<std::vector<std::string>> words;  // each passage's words
};

packet makePacket(int passages, size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  packet out;
  for (int p = 0; p < passages; ++p) {
    Source s;
    s.N = p + 1;
    std::vector<std::string> words;
    int inSentence = 0;
    while (s.Text.size() < bytes) {
      words.push_back(word(rng));
      s.Text += (s.Text.empty() ? "" : " ") + words.back();
      if (++inSentence == 14) {
        s.Text += ".";
        inSentence = 0;
      }
    }
    out.sources.push_back(std::move(s));
    out.words.push_back(std::move(words));
  }
  return out;
}

std::string capitalised(std::string s) {
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::string draft(const packet& p, int targetWords, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out;
  int words = 0;
  for (int i = 0; words < targetWords; ++i) {
    if (i % 12 == 0) out += (out.empty() ? "" : "\n\n") + std::string("## ") + capitalised(word(rng)) + "\n";
    std::string one;
    const int len = 10 + static_cast<int>(rng() % 7);
    const size_t which = rng() % p.words.size();
    const std::vector<std::string>& from = p.words[which];
    switch (i % 3) {
      case 0:
        for (int k = 0; k < len; ++k) one += (k ? " " : "") + word(rng);
        one += " [" + std::to_string(which + 1) + "]";
        break;
      case 1: {
        const size_t start = rng() % (from.size() - len - 2);
        for (int k = 0; k < len; ++k) one += (k ? " " : "") + from[start + static_cast<size_t>(k)];
        // Every other copy skips a word of the passage: near-verbatim.
        if (i % 2 == 1) one += " " + from[start + static_cast<size_t>(len) + 1];
        break;
      }
      default:
        for (int k = 0; k < len; ++k) one += (k ? " " : "") + word(rng);
    }
    words += len;
    out += (i % 4 == 3 ? "\n- " : " ") + capitalised(one) + ".";
  }
  return out;
}

void chain(benchmark::State& state, const packet& p) {
  const int words = static_cast<int>(state.range(0));
  const std::string text = draft(p, words, 17);
  int repaired = 0, inherited = 0, linked = 0;
  for (auto _ : state) {
    citationEdit dropped = dropWriterPromptExample(text);
    repairedCitations r = repairExactSentenceCitations(dropped.text, p.sources);
    citationEdit i = inheritAdjacentPassageCitations(r.text, p.sources);
    citationEdit l = linkNearVerbatimReadPassages(i.text, p.sources);
    CitationResult checked = enforceCitationIntegrityDetail(l.text, p.sources, "guided");
    benchmark::DoNotOptimize(checked);
    repaired = r.repaired, inherited = i.count, linked = l.count;
  }
  state.counters["repaired"] = repaired;
  state.counters["inherited"] = inherited;
  state.counters["linked"] = linked;
  state.counters["per_word"] =
      benchmark::Counter(words, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_ChainLocal(benchmark::State& state) {
  static const packet p = makePacket(3, 1500, 1);
  chain(state, p);
}
void BM_ChainConnected(benchmark::State& state) {
  static const packet p = makePacket(8, 6 * 1024, 2);
  chain(state, p);
}
BENCHMARK(BM_ChainLocal)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainConnected)->Arg(500)->Arg(2000)->Arg(5000)->Unit(benchmark::kMillisecond);

// Each step alone on the Connected packet (0 the prompt example, 1 the
// exact-sentence repair, 2 inheritance, 3 linking, 4 the integrity check),
// each over the text the steps before it produced: where the time goes.
void BM_ChainStepConnected(benchmark::State& state) {
  static const packet p = makePacket(8, 6 * 1024, 2);
  const int step = static_cast<int>(state.range(0));
  std::string text = draft(p, static_cast<int>(state.range(1)), 17);
  for (int s = 0; s < step; ++s) {
    switch (s) {
      case 0:
        text = dropWriterPromptExample(text).text;
        break;
      case 1:
        text = repairExactSentenceCitations(text, p.sources).text;
        break;
      case 2:
        text = inheritAdjacentPassageCitations(text, p.sources).text;
        break;
      default:
        text = linkNearVerbatimReadPassages(text, p.sources).text;
    }
  }
  for (auto _ : state) {
    switch (step) {
      case 0:
        benchmark::DoNotOptimize(dropWriterPromptExample(text));
        break;
      case 1:
        benchmark::DoNotOptimize(repairExactSentenceCitations(text, p.sources));
        break;
      case 2:
        benchmark::DoNotOptimize(inheritAdjacentPassageCitations(text, p.sources));
        break;
      case 3:
        benchmark::DoNotOptimize(linkNearVerbatimReadPassages(text, p.sources));
        break;
      default:
        benchmark::DoNotOptimize(enforceCitationIntegrityDetail(text, p.sources, "guided"));
    }
  }
}
BENCHMARK(BM_ChainStepConnected)->ArgsProduct({{0, 1, 2, 3, 4}, {500, 5000}})->Unit(benchmark::kMillisecond);

// 200 links (a third current, a third with a changed target, a third with a
// removed target) against 20,000 manifest records.
void BM_PresentMachineConnection(benchmark::State& state) {
  static const std::shared_ptr<vemo::indexer::Manifest> manifest = [] {
    auto m = vemo::indexer::LoadManifest(vemo::bench::ScratchDir() / "manifest");
    std::vector<vemo::indexer::DocRecord> records;
    for (int i = 0; i < 20'000; ++i) {
      vemo::indexer::DocRecord r;
      r.DocID = "doc" + std::to_string(i);
      r.Title = "Document " + std::to_string(i);
      r.Origin = "/library/" + r.DocID + ".md";
      r.Hash = "h" + std::to_string(i);
      records.push_back(std::move(r));
    }
    if (auto err = m->RecordMany(std::move(records))) std::abort();
    return m;
  }();
  std::vector<Value> links;
  for (int i = 0; i < 200; ++i) {
    const std::string target = "doc" + std::to_string(i % 3 == 2 ? 30'000 + i : 1000 + i);
    Value evidence = Value::NewArray();
    evidence.Append(Value::NewMap({{"doc_id", Value("doc7")}, {"content_hash", Value("h7")}}));
    evidence.Append(Value::NewMap(
        {{"doc_id", Value(target)}, {"content_hash", Value(i % 3 == 1 ? "old" : "h" + std::to_string(1000 + i))}}));
    links.push_back(Value::NewMap({{"doc_id", Value(target)},
                                   {"title", Value("Linked " + target)},
                                   {"score", Value(0.8)},
                                   {"machine_generated", Value(true)},
                                   {"created_at", Value("2026-01-02T03:04:05Z")},
                                   {"evidence", std::move(evidence)}}));
  }
  for (auto _ : state) {
    for (const Value& link : links) benchmark::DoNotOptimize(PresentMachineConnection(manifest.get(), "doc7", link));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * links.size()));
}
BENCHMARK(BM_PresentMachineConnection)->Unit(benchmark::kMicrosecond);

}  // namespace
