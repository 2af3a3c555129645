// Decoding fetched pages to UTF-8 (target: 100 MB/s at least for
// windows-1252 and Shift_JIS), and the HTML tokenizer's raw speed over an
// ordinary page.
//
//   build/bench/net/bench_charset
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "bench/support/bench_util.h"
#include "internal/net/charset.h"
#include "internal/net/html_tokenizer.h"

namespace {

using namespace vemo;

// 8 MiB (8,388,608 bytes), so at the 100 MB/s target one decode takes about 84 ms, well above
// timer noise.
constexpr size_t kPageBytes = size_t{8} << 20;

// Latin text with accented letters and typographic quotes in windows-1252.
std::string windows1252Text(size_t bytes) {
  // The fixed seed gives the same word sequence on every run, so results can be compared between
  // builds.
  std::mt19937 rng(5);
  // Keep ten entries, to match rng() % 10 below. One word is split into two literals because a hex
  // escape takes in every hex digit after it: the "e" would otherwise become part of \xDF.
  static const char* words[] = {"caf\xE9",
                                "na\xEFve",
                                "\x93quoted\x94",
                                "r\xE9sum\xE9",
                                "the",
                                "of",
                                "\x80uro",
                                "stra\xDF"
                                "e",
                                "and",
                                "\xE0 la"};
  std::string s;
  while (s.size() < bytes) s += std::string(words[rng() % 10]) + " ";
  // The loop overshoots by part of a word. Cutting anywhere is fine here, as each character is one
  // byte.
  s.resize(bytes);
  return s;
}

// Japanese text (two-byte characters) with ASCII markup in Shift_JIS.
std::string shiftJISText(size_t bytes) {
  // Some second bytes, such as 0x7B and 0x65, fall in the ASCII range, so they have to be read
  // together with their lead byte.
  static const std::string unit = "<p>\x93\xFA\x96\x7B\x8C\xEA\x82\xCC\x83\x65\x83\x4C\x83\x58\x83\x67 text</p>\n";
  std::string s;
  while (s.size() + unit.size() <= bytes) s += unit;
  // Only whole units are added, so no two-byte character is cut. The text may fall short of the
  // request: 29-byte units give 8,388,598 bytes for 8 MiB.
  return s;
}

void BM_DecodeWindows1252(benchmark::State& state) {
  const std::string text = windows1252Text(kPageBytes);
  for (auto _ : state) benchmark::DoNotOptimize(net::DecodeToUTF8("windows-1252", text));
  // Throughput counts input bytes, not the UTF-8 produced.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeWindows1252)->Unit(benchmark::kMillisecond);

void BM_DecodeShiftJIS(benchmark::State& state) {
  const std::string text = shiftJISText(kPageBytes);
  for (auto _ : state) benchmark::DoNotOptimize(net::DecodeToUTF8("shift_jis", text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeShiftJIS)->Unit(benchmark::kMillisecond);

// The whole page path: determine the encoding (meta prescan) and decode.
void BM_DecodeHTMLWithMeta(benchmark::State& state) {
  const std::string page = "<html><head><meta charset=\"windows-1252\"><title>t</title></head><body>" +
                           windows1252Text(kPageBytes) + "</body></html>";
  // The content type names no charset, which leaves the meta tag to supply it.
  for (auto _ : state) benchmark::DoNotOptimize(net::DecodeHTML(page, "text/html"));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_DecodeHTMLWithMeta)->Unit(benchmark::kMillisecond);

void BM_TokenizePage(benchmark::State& state) {
  const std::string page = bench::FillTo("<html><body>",
                                         "<div class=\"c\"><p>Some words of text with <a href=\"/x?y=1&amp;z=2\">a "
                                         "link</a> and <b>bold</b>.</p><!-- note --></div>\n",
                                         "</body></html>", kPageBytes);
  for (auto _ : state) {
    // A tokenizer is used up by one pass, so each iteration builds its own.
    net::Tokenizer z(page);
    size_t n = 0;
    while (z.Next() != net::TokenType::Error) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_TokenizePage)->Unit(benchmark::kMillisecond);

}  // namespace
