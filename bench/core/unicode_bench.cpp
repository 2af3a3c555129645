// Throughput of NFC normalisation, the table load and the Unicode-aware
// string helpers.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/support/bench_util.h"
#include "internal/core/nfc.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"

namespace {

using vemo::bench::FillTo;

constexpr size_t kMiB = 1 << 20;

// Must run first: no other benchmark has loaded the tables yet.
void BM_NFCAscii(benchmark::State& state) {
  std::string text = FillTo("", "The quick brown fox jumps over the lazy dog 0123456789.\n", "", kMiB);
  const char* buffer = text.data();
  // Goes false at the first call that returns another buffer and stays false, so one copy among
  // many calls still shows in the counter.
  bool sameBuffer = true;
  for (auto _ : state) {
    // The result goes back into text, so each call takes the output of the one before. ASCII is
    // already NFC, so the content stays the same.
    text = vemo::core::canonicalNFCString(std::move(text));
    sameBuffer = sameBuffer && text.data() == buffer;
    benchmark::DoNotOptimize(text.data());
  }
  // 1 when every call handed back the caller's own buffer (no allocation).
  state.counters["same_buffer"] = sameBuffer ? 1 : 0;
  // Read after the loop, to show whether normalising ASCII brought the tables in. A benchmark
  // registered above this one could load them first and spoil the answer.
  state.counters["tables_loaded"] = vemo::core::canonicalNFCTablesLoaded() ? 1 : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NFCAscii);

// The tables are built new in each iteration, so the time covers their construction and
// destruction as well as the load.
void BM_NFCTableLoad(benchmark::State& state) {
  for (auto _ : state) {
    vemo::core::CanonicalNFCTables tables;
    vemo::core::Error err = vemo::core::loadCanonicalNFCTablesFrom(vemo::core::canonicalNFCEmbeddedData(), tables);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(tables);
  }
}
BENCHMARK(BM_NFCTableLoad)->Unit(benchmark::kMicrosecond);

void runNFC(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(vemo::core::canonicalNFCString(std::string_view(text)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_NFCCyrillic(benchmark::State& state) {
  // Already NFC: й and ё decompose and compose again.
  runNFC(state, FillTo("", "Съешь же ещё этих мягких французских булок, да выпей чаю. Йошкар-Ола. ", "", kMiB));
}
BENCHMARK(BM_NFCCyrillic)->Unit(benchmark::kMillisecond);

void BM_NFDLatin(benchmark::State& state) {
  // Decomposed accents: every one composes.
  runNFC(state, FillTo("", "Cafe\u0301 cre\u0300me bru\u0302le\u0301e, Ma\u0308dchen, Sa\u0303o Paulo, nin\u0303o. ",
                       "", kMiB));
}
BENCHMARK(BM_NFDLatin)->Unit(benchmark::kMillisecond);

// One base letter carries 200,000 marks with no other starter to break the run. The five marks
// have combining classes 230, 1, 220, 230 and 202, so they arrive out of order and must be sorted
// across the whole run. Each mark takes two bytes in UTF-8, which makes the text 400,001 bytes.
void BM_NFCMarks200k(benchmark::State& state) {
  std::string text = "a";
  const char32_t marks[] = {0x301, 0x334, 0x323, 0x300, 0x327};
  for (int i = 0; i < 200000; ++i) vemo::core::AppendRune(text, marks[i % 5]);
  runNFC(state, text);
}
BENCHMARK(BM_NFCMarks200k)->Unit(benchmark::kMillisecond);

const std::string& mixedText() {
  // Built on the first call, which both callers make before their timed loops. The no-break space
  // and the ideographic space put white space beyond ASCII in the input.
  static const std::string text = FillTo(
      "", "Hello World, Grüße aus München! ПРИВЕТ, мир. ΚΑΛΗΜΈΡΑ κόσμε\u00a0日本語テキスト\tand\u3000more words.\n", "",
      kMiB);
  return text;
}

void BM_ToLowerMixed(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(vemo::core::ToLower(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ToLowerMixed)->Unit(benchmark::kMillisecond);

void BM_FieldsMixed(benchmark::State& state) {
  const std::string& text = mixedText();
  for (auto _ : state) benchmark::DoNotOptimize(vemo::core::Fields(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FieldsMixed)->Unit(benchmark::kMillisecond);

}  // namespace
