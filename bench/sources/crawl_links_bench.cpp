// The crawler's link extraction: an 8 MiB page with 50,000 anchors (target
// 50 MB/s at least), and pages that are one unclosed comment, attribute
// quote or script, which must take time linear in their size.
//
//   build/bench/sources/bench_crawl_links
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/net/url.h"
#include "internal/sources/crawl_links.h"

namespace {

using namespace vemo;

constexpr size_t kPageBytes = size_t{8} << 20;

// Base address for the relative hrefs, parsed once. Entry 100 points to ../section3/page-100.html,
// which resolves to /docs/section3/page-100.html.
const net::URL& documentURL() {
  static const net::URL u = *net::URL::Parse("https://www.example.org/docs/guide/index.html");
  return u;
}

std::string anchorPage() {
  std::string page = "<!DOCTYPE html><html><head><title>Links</title></head><body>\n";
  // Comes to 167 bytes per entry, closing tag included, so 50,000 entries take 8,350,000 bytes,
  // just under 8 MiB.
  const size_t filler = (kPageBytes - 64) / 50'000;
  for (int i = 0; i < 50'000; ++i) {
    std::string a = fmt::format("<p>Entry {} <a href=\"../section{}/page-{}.html?ref=list&amp;n={}#top\">page {}</a> ",
                                i, i % 97, i, i, i);
    // The 5 bytes held back are the closing paragraph tag and its newline. The entry must stay
    // within 162 bytes, or the unsigned subtraction can wrap; the longest here has 94.
    if (a.size() < filler) a += std::string(filler - a.size() - 5, 'w');
    page += a + "</p>\n";
  }
  page += "</body></html>\n";
  return page;
}

void BM_ExtractLinks(benchmark::State& state) {
  static const std::string page = anchorPage();
  size_t links = 0;
  for (auto _ : state) {
    sources::crawlLinksResult r = sources::extractCrawlLinks(core::Context(), page, documentURL());
    // Adds the links reported as dropped to those kept. Each pass overwrites the sum, so the
    // counter is for one page, not for the whole run.
    links = r.extraction.links.size() + static_cast<size_t>(r.extraction.droppedByCount);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * page.size()));
  state.counters["anchors"] = static_cast<double>(links);
  state.counters["page_MiB"] = static_cast<double>(page.size()) / (1 << 20);
}
BENCHMARK(BM_ExtractLinks)->Unit(benchmark::kMillisecond);

// Kind picks the opening text. The repeated filler has no comment end, double quote or closing
// script tag, so the construct stays open to the end of the page. Sizes double from 1 to 8 MiB for
// the linear fit.
template <int Kind>
void BM_ExtractUnclosed(benchmark::State& state) {
  static constexpr const char* heads[] = {"<p>x</p><!-- ", "<a href=\"", "<script>var a = '<!--<script>"};
  bench::RunOnText(
      state, [](size_t n) { return bench::FillTo(heads[Kind], "<a href=/x> text - ", "", n); },
      [](const std::string& page) {
        return sources::extractCrawlLinks(core::Context(), page, documentURL()).extraction.links.size();
      });
}
BENCHMARK(BM_ExtractUnclosed<0>)
    ->Name("BM_ExtractUnclosedComment")
    ->RangeMultiplier(2)
    ->Range(1 << 20, 8 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractUnclosed<1>)
    ->Name("BM_ExtractUnclosedQuote")
    ->RangeMultiplier(2)
    ->Range(1 << 20, 8 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractUnclosed<2>)
    ->Name("BM_ExtractUnclosedScript")
    ->RangeMultiplier(2)
    ->Range(1 << 20, 8 << 20)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMillisecond);

}  // namespace
