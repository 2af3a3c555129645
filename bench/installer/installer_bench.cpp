// The installer's checks that run after almost every placement step:
// Verify of the placement guards (a parent, a target and 64 payload
// folders), and the install-folder facts and decision over a chain of 64
// folders.
//
//   build/bench/installer/bench_installer
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "internal/installer/anchor_facts.h"
#include "internal/installer/file_safety.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;

void BM_VerifyPlacementGuards(benchmark::State& state) {
  testing::TempDir tmp;
  const std::string target = tmp / "VE MO";
  fs::create_directory(target);
  placementIdentityGuards guards;
  guards.parent = std::move(*openDirectoryIdentityGuard(tmp.path()));
  guards.target = std::move(*openDirectoryIdentityGuard(target));
  for (int i = 0; i < state.range(0); ++i) {
    const std::string dir = target + "/payload-" + std::to_string(i);
    fs::create_directory(dir);
    guards.children.push_back(std::move(*openDirectoryIdentityGuard(dir)));
  }
  for (auto _ : state) {
    core::Error err = guards.Verify();
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(err);
  }
  state.counters["guards"] = static_cast<double>(guards.children.size() + 2);
}
BENCHMARK(BM_VerifyPlacementGuards)->Arg(64)->Unit(benchmark::kMicrosecond);

// A home whose data folder lies 62 folders deep, so the chain from the
// install folder's parent up to the home holds 64 folders.
void BM_AnchorFactsAndDecision(benchmark::State& state) {
  testing::TempDir tmp;
  const std::string home = tmp / "home";
  std::string data = home;
  for (int i = 0; i < state.range(0) - 1; ++i) data += "/d" + std::to_string(i);
  fs::create_directories(data);
  const std::string target = data + "/VE MO";
  anchorEnvironment env{[data](std::string_view name) { return name == "XDG_DATA_HOME" ? data : std::string(); },
                        [home] { return core::Result<std::string>(home); }};
  size_t chain = 0;
  for (auto _ : state) {
    anchorFacts facts = collectAnchorFacts(target, env);
    anchorDecision d = decideAnchor(facts);
    if (!d.Allowed) state.SkipWithError(d.Reason.c_str());
    chain = facts.Chain.size();
    benchmark::DoNotOptimize(d);
  }
  state.counters["chain"] = static_cast<double>(chain);
}
BENCHMARK(BM_AnchorFactsAndDecision)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vemo::installer
