// The crawl loop over a generated stand-in site on loopback: pages of about
// 20 KB with 50 links each, site scope, depth 6, no pause, a page import that
// does nothing. Targets: at least 300 pages/s and at most 2 ms of the
// crawler's own CPU per page (the crawl's thread: the loop, libcurl, decoding,
// text and link extraction; the stand-in serves on its own threads), flat
// from 500 to 8,000 pages.
//
//   build/bench/sources/bench_crawl
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "internal/core/context.h"
#include "internal/sources/crawl.h"
#include "tests/support/website_standin.h"

namespace {

using namespace vemo;

double threadCPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void BM_CrawlGeneratedSite(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  auto web = testsupport::WebsiteStandIn::Start();
  if (!web) {
    state.SkipWithError(web.error().message().c_str());
    return;
  }
  (*web)->SetGenerated("site.test", {.Pages = pages, .LinksPerPage = 50, .PageBytes = 20'000, .Seed = 7});
  sources::crawlNetwork network;
  network.resolve = (*web)->Resolver();
  network.allowForTest = (*web)->Address();
  sources::crawlCallbacks cb;
  cb.importPage = [](const core::Context&, std::string_view, std::string_view, std::string_view) {
    return sources::CrawlPageOutcome{.Result = {.Succeeded = 1}};
  };
  cb.nothingImported = core::NewError("no files imported");
  const sources::CrawlOptions opts{
      .Seed = (*web)->URL("site.test", "/"), .Scope = "site", .MaxDepth = 6, .MaxPages = pages, .DelayMs = 0};

  int stored = 0;
  double cpu = 0;
  double wall = 0;
  for (auto _ : state) {
    const double cpu0 = threadCPUSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    sources::CrawlOutcome got = sources::crawlSite(core::Context(), opts, cb, network);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu += threadCPUSeconds() - cpu0;
    if (got.Err) {
      state.SkipWithError(got.Err.message().c_str());
      return;
    }
    stored += got.Result.Succeeded;
  }
  state.counters["pages"] = static_cast<double>(stored) / static_cast<double>(state.iterations());
  state.counters["pages_per_s"] = static_cast<double>(stored) / wall;
  state.counters["cpu_ms_per_page"] = cpu * 1e3 / static_cast<double>(stored);
}
BENCHMARK(BM_CrawlGeneratedSite)
    ->Arg(500)
    ->Arg(2'000)
    ->Arg(8'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
