// robots.txt: parsing and compiling a 512 KiB file of 2,000 rules (target
// 200 ms at most, peak memory 64 MB at most), and asking the compiled policy
// about one address (target 20 µs at most), with a rule mix of literal
// prefixes, "*" wildcards and "$" anchors and long comment padding.
//
//   build/bench/bench_robots
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/net/url.h"
#include "internal/sources/crawl_http.h"
#include "internal/sources/robots.h"

namespace {

using namespace vemo;

// Built once from a fixed seed, so both benchmarks parse the same text. Of the four rule shapes,
// one is a plain prefix and the others carry wildcards, one of them with an end anchor.
const std::string& robotsFile() {
  static const std::string body = [] {
    std::mt19937 rng(7);
    std::string s = "# generated\nUser-agent: *\n";
    for (int i = 0; i < 2000; ++i) {
      // Splits the rules into two groups of 1,000: the first for every agent, the second shared by
      // the two agents named in a row. The policy may therefore hold fewer than the 2,000 rules
      // written.
      if (i == 1000) s += "\nUser-agent: VE-MO-CrawlerBot\nUser-agent: other\n";
      const char* verb = rng() % 4 == 0 ? "Allow" : "Disallow";
      switch (rng() % 4) {
        case 0:
          s += fmt::format("{}: /section{}/page{}/\n", verb, rng() % 50, i);
          break;
        case 1:
          s += fmt::format("{}: /*/tmp{}*.html$\n", verb, i);
          break;
        case 2:
          s += fmt::format("{}: /s{}/*?session=*\n", verb, rng() % 50);
          break;
        default:
          s += fmt::format("{}: /archive/{}/%7Euser{}/*.pdf\n", verb, 1990 + rng() % 30, i);
      }
    }
    // Pad to 512 KiB with comment lines.
    while (s.size() < sources::maxRobotsBytes - 80) s += "# padding padding padding padding padding padding padding\n";
    // A padding line has 58 bytes and is added only below the limit less 80, so the body ends at
    // least 23 bytes under maxRobotsBytes.
    return s;
  }();
  return body;
}

void BM_ParseAndCompileRobots(benchmark::State& state) {
  const std::string& body = robotsFile();
  size_t rules = 0;
  // Must come after robotsFile(), so that the peak reached while generating the text is not
  // charged to the parser.
  bench::ResetPeakRSS();
  for (auto _ : state) {
    sources::robotsPolicy p = sources::parseRobots(body, sources::crawlAgentToken);
    rules = p.rules().size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["bytes"] = static_cast<double>(body.size());
  state.counters["rules_applying"] = static_cast<double>(rules);
  state.counters["peak_rss_MB"] = bench::PeakRSSMB();
}
BENCHMARK(BM_ParseAndCompileRobots)->Unit(benchmark::kMillisecond);

void BM_RobotsAllowed(benchmark::State& state) {
  // Static, so compiling stays outside the timed loop and happens once even if the library calls
  // this function again.
  static const sources::robotsPolicy policy = sources::parseRobots(robotsFile(), sources::crawlAgentToken);
  std::vector<net::URL> targets;
  std::mt19937 rng(3);
  for (int i = 0; i < 256; ++i) {
    std::string path;
    // One address shape per rule shape, in turn. For example, /a/b/tmp12x.html fits the rule for
    // tmp12, whose second wildcard takes the x.
    switch (i % 4) {
      case 0:
        path = fmt::format("/section{}/page{}/index.html", rng() % 50, rng() % 2000);
        break;
      case 1:
        path = fmt::format("/a/b/tmp{}x.html", rng() % 2000);
        break;
      case 2:
        path = fmt::format("/s{}/list?session={}&page=2", rng() % 50, rng());
        break;
      default:
        path = fmt::format("/archive/{}/~user{}/report.pdf", 1990 + rng() % 30, rng() % 2000);
    }
    targets.push_back(*net::URL::Parse("https://host.example" + path));
  }
  size_t i = 0, allowed = 0;
  core::Context ctx;
  for (auto _ : state) {
    // The mask cycles through the targets, index 256 returning to 0. It needs a power-of-two
    // count, so change it together with the 256 above.
    auto got = policy.allowed(ctx, targets[i++ & 255]);
    // A failed check counts as not allowed.
    allowed += got && *got;
  }
  state.counters["allowed_share"] = static_cast<double>(allowed) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RobotsAllowed)->Unit(benchmark::kMicrosecond);

}  // namespace
