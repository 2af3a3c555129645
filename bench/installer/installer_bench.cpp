// The installer's checks that run after almost every placement step:
// Verify of the placement guards (a parent, a target and 64 payload
// folders), and the install-folder facts and decision over a chain of 64
// folders; the placement of a payload at the format's bound (512 MiB: four
// 128 MiB files and 16 small ones) and the byte-exact check of an app folder
// of that size; the whole placement transaction of that payload into an
// empty target and its rerun over the complete placement; the Qdrant smoke
// test with vemo-standins acting as a Qdrant that answers at once; the
// program's --dry-run from exec to exit; the publication of the install
// report and stamp on tmpfs; the read-only inspection of a complete
// installation at the bound (its baseline: one sha256sum pass over the
// installed files, timed by the caller); the pinned Ollama runtime's
// extraction, download and verification, each beside its baseline in the
// same run (`zstd -dc | tar -x`, curl, sha256sum). The download rows split
// their time at the last byte the server sent (transfer_ms and
// after_last_byte_ms); at 2 GiB dd writing the same bytes shows what the
// disk alone can do.
//
//   build/bench/installer/bench_installer
//   VEMO_BENCH_LARGE=1 build/bench/installer/bench_installer --benchmark_filter=2048
//   VEMO_BENCH_LARGE=1 build/bench/installer/bench_installer --benchmark_filter='DownloadPinnedArchive(WithCurl|WithCurlToDisk)?/2048'
//   (the download beside curl to /dev/null, curl to disk and dd with one fsync)
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <utility>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/installer/anchor_facts.h"
#include "internal/installer/artifact_writer.h"
#include "internal/installer/existing_install.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/payload_files.h"
#include "internal/installer/payload_source.h"
#include "internal/installer/placement.h"
#include "internal/installer/qdrant_verify.h"
#include "internal/installer/ollama_download.h"
#include "internal/installer/ollama_extract.h"
#include "internal/installer/ollama_runtime.h"
#include "internal/core/crypto.h"
#include "bench/support/bench_util.h"
#include "tests/installer/tar_zst_writer.h"
#include "tests/support/https_release_standin.h"
#include "internal/core/encoding.h"
#include "internal/platform/file.h"
#include "internal/platform/nofollow.h"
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

// A Linux-shaped payload at the format's bound: the three executables of
// 128 MiB, config.json of 127 MiB, the other 16 files small; and its
// manifest.
struct boundPayload {
  testing::TempDir tmp;
  std::string folder;
  payloadformat::Manifest manifest;
  std::string error;  // why the payload could not be built
  boundPayload() {
    folder = tmp / "VE MO";
    std::string block(1 << 20, 'x');
    const auto shape = payloadformat::ExpectedFiles("linux");
    for (const auto& [path, executable] : *shape) {
      const std::string full = folder + "/" + path;
      fs::create_directories(fs::path(full).parent_path());
      std::ofstream out(full, std::ios::binary);
      // Four big files, one MiB short of the bound together so that the
      // 16 small ones fit.
      const bool big = executable || path == "config.json";
      const int blocks = executable ? 128 : (big ? 127 : 0);
      for (int i = 0; i < blocks; ++i) {
        block[0] = static_cast<char>(i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      if (!big) out << "small payload file " << path << "\n";
    }
    auto tree = rootPayloadTree::Open(folder);
    if (!tree) {
      error = tree.error().message();
      return;
    }
    auto built = payloadformat::BuildManifest(*tree, {"linux", "amd64", "0123456789ab", "0.13.0", "b2-technical-preview"});
    if (!built) {
      error = built.error().message();
      return;
    }
    manifest = std::move(*built);
  }
};

placementHooks benchHooks() {
  placementHooks h;
  h.Lstat = [](const std::string& p) { return platform::Lstat(p); };
  h.Remove = [](const std::string& p) { return platform::Remove(p); };
  h.Link = [](const std::string& a, const std::string& b) { return platform::Link(a, b); };
  h.SyncDir = [](const std::string& p) { return platform::SyncDir(p); };
  h.RejectReparse = [](const std::string& p) { return rejectPlatformReparsePoint(p); };
  return h;
}

long maxRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Staging, publication and verification of every record into an empty
// target on the disk of TMPDIR.
void BM_PlacePayloadAtTheBound(benchmark::State& state) {
  boundPayload payload;
  if (!payload.error.empty()) return state.SkipWithError(payload.error.c_str());
  auto source = rootPayloadTree::Open(payload.folder);
  const placementHooks hooks = benchHooks();
  const long rssBefore = maxRSSKiB();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = payload.tmp / ("target-" + std::to_string(round++));
    fs::create_directory(target);
    for (const auto& rel : payloadDirectories(payload.manifest)) fs::create_directory(target + "/" + rel);
    state.ResumeTiming();
    for (const auto& record : payload.manifest.Files) {
      if (auto err = placeOnePayloadFile(target, *source, record, hooks)) state.SkipWithError(err.message().c_str());
    }
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * payload.manifest.TotalSize);
  state.counters["rss_growth_MiB"] = static_cast<double>(maxRSSKiB() - rssBefore) / 1024.0;
}
BENCHMARK(BM_PlacePayloadAtTheBound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The byte-exact check of the app folder beside the installer, warm cache.
void BM_VerifyAppFolderAtTheBound(benchmark::State& state) {
  boundPayload payload;
  if (!payload.error.empty()) return state.SkipWithError(payload.error.c_str());
  (void)verifyAppFolderAgainstManifest(payload.folder, payload.manifest);  // warm the cache
  for (auto _ : state) {
    if (auto err = verifyAppFolderAgainstManifest(payload.folder, payload.manifest)) {
      state.SkipWithError(err.message().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * payload.manifest.TotalSize);
}
BENCHMARK(BM_VerifyAppFolderAtTheBound)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole transaction (placePayload) into an empty target, then its rerun
// over the complete placement (AlreadyComplete). Qdrant's integrity check is
// the real one (a pass over the held bin/qdrant); the payload's bin/qdrant is
// filler that cannot run, so the version check is its held hashing alone
// (the same pass, without the run of a few milliseconds).
void BM_PlacementTransactionAtTheBound(benchmark::State& state) {
  const bool rerun = state.range(0) == 1;
  boundPayload payload;
  if (!payload.error.empty()) return state.SkipWithError(payload.error.c_str());
  auto source = rootPayloadTree::Open(payload.folder);
  if (!source) return state.SkipWithError(source.error().message().c_str());
  validatedPayload p{payload.manifest, std::make_shared<const rootPayloadTree>(std::move(*source))};
  BuildSettings settings;
  for (const auto& f : payload.manifest.Files) {
    if (f.Path == "bin/qdrant") settings.ApprovedQdrantDigests = {"linux/amd64=" + f.SHA256};
  }
  placementHooks h = defaultPlacementHooks();
  h.PreflightQdrant = [settings](const validatedPayload& v) { return verifyPayloadQdrantPreflight(v, settings); };
  h.VerifyQdrantIntegrity = [settings](const std::string& path, const std::string& goos, const std::string& goarch) {
    return verifyPlacedQdrantIntegrity(path, goos, goarch, settings);
  };
  h.VerifyQdrantVersion = [settings](const std::string& path) {
    return verifyPlacedQdrantIntegrity(path, "linux", "amd64", settings);
  };
  h.ValidateAnchor = [](const std::string&) { return core::Error(); };
  const long rssBefore = maxRSSKiB();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string target = payload.tmp / ("placed-" + std::to_string(round++) + "/VE MO");
    if (rerun) {
      if (auto first = placePayload(target, p, h); !first) state.SkipWithError(first.error().message().c_str());
    }
    state.ResumeTiming();
    auto got = placePayload(target, p, h);
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
    } else if (got->AlreadyComplete != rerun) {
      state.SkipWithError("unexpected placement state");
    }
    state.PauseTiming();
    fs::remove_all(fs::path(target).parent_path());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * payload.manifest.TotalSize);
  state.counters["rss_growth_MiB"] = static_cast<double>(maxRSSKiB() - rssBefore) / 1024.0;
}
BENCHMARK(BM_PlacementTransactionAtTheBound)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The smoke test with vemo-standins as bin/qdrant (it answers at once): the
// port probes, the integrity and --version checks, the start, readiness, the
// kill and the port's release, the storage removed.
void BM_QdrantSmoke(benchmark::State& state) {
  testing::TempDir tmp;
  const std::string target = tmp / "VE MO";
  fs::create_directories(target + "/bin");
  for (const std::string& d : {tmp.path(), target, target + "/bin"}) ::chmod(d.c_str(), 0700);
  fs::copy_file(VEMO_STANDINS_BIN, target + "/bin/qdrant");
  ::chmod((target + "/bin/qdrant").c_str(), 0700);
  auto digest = platform::SHA256File(target + "/bin/qdrant");
  if (!digest) return state.SkipWithError(digest.error().message().c_str());
  qdrantSmokeOptions opts;
  opts.Settings.ApprovedQdrantDigests = {"linux/amd64=" + core::HexEncode(std::span<const uint8_t>(*digest))};
  ollamaSetupConfig cfg;
  cfg.QdrantURL = "http://127.0.0.1:" + std::to_string(state.range(0));
  std::chrono::steady_clock::time_point startedAt;
  double spanMs = 0;
  opts.OnPhase = [&](std::string_view phase) {
    if (phase == "started") startedAt = std::chrono::steady_clock::now();
    if (phase == "released") {
      spanMs += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - startedAt).count();
    }
  };
  for (auto _ : state) {
    if (auto err = verifyQdrantSmoke(target, cfg, opts)) state.SkipWithError(err.message().c_str());
  }
  // From the server's start to its port's release, per run.
  state.counters["start_to_release_ms"] = spanMs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QdrantSmoke)->Arg(46333)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pinned runtime's archive at a size of mib MiB: one large file (three
// quarters), 5,000 small files and a link each 100th, as tar.zst at zstd's
// default level. Written once per size into the scratch folder, streamed
// through the compressor so that the 2 GiB one is never held whole; its
// path, size and digest.
struct benchArchive {
  std::string path;
  int64_t bytes = 0;
  std::string digest;
};

// Tar bytes through a zstd compressor into a file, counting and hashing
// what lands there.
class zstdFileSink {
 public:
  explicit zstdFileSink(const std::string& path) : out_(path, std::ios::binary), buf_(ZSTD_CStreamOutSize(), '\0') {
    cctx_ = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx_, ZSTD_c_compressionLevel, ZSTD_CLEVEL_DEFAULT);
  }
  ~zstdFileSink() { ZSTD_freeCCtx(cctx_); }
  void Write(std::string_view data) { pump(data, ZSTD_e_continue); }
  // Ends the frame; false when compressing or writing failed.
  bool Finish() {
    pump({}, ZSTD_e_end);
    out_.close();
    return ok_ && !out_.fail();
  }
  int64_t Bytes() const { return bytes_; }
  std::string Digest() { return hasher_.SumHex(); }

 private:
  void pump(std::string_view data, ZSTD_EndDirective mode) {
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer out{buf_.data(), buf_.size(), 0};
      const size_t left = ZSTD_compressStream2(cctx_, &out, &in, mode);
      if (ZSTD_isError(left)) {
        ok_ = false;
        return;
      }
      out_.write(buf_.data(), static_cast<std::streamsize>(out.pos));
      hasher_.Write(std::string_view(buf_.data(), out.pos));
      bytes_ += static_cast<int64_t>(out.pos);
      if (mode == ZSTD_e_end ? left == 0 : in.pos == in.size) return;
    }
  }
  ZSTD_CCtx* cctx_ = nullptr;
  std::ofstream out_;
  std::string buf_;
  core::Sha256Hasher hasher_;
  int64_t bytes_ = 0;
  bool ok_ = true;
};

const benchArchive& pinnedBenchArchive(int mib) {
  static std::map<int, benchArchive> made;
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  benchArchive a;
  a.path = bench::ScratchDir() / ("archive-" + std::to_string(mib) + ".tar.zst");
  zstdFileSink sink(a.path);
  testing::TarWriter w;
  // The large file: its header, then its contents in 8 MiB chunks (the size
  // is a whole number of tar blocks, so no padding follows).
  const uint64_t bigSize = static_cast<uint64_t>(mib) * 768 * 1024;
  testing::TarWriter::Entry big;
  big.name = "bin/ollama";
  big.mode = 0755;
  big.forgeSize = true;
  big.size = bigSize;
  w.Add(big);
  sink.Write(w.Take());
  std::string chunk(8 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (uint64_t done = 0; done < bigSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bigSize - done));
    for (size_t i = 0; i < n; i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      // Half random, half repeated: roughly what a runtime's libraries compress to.
      uint64_t v = ((done + i) / 4096) % 2 == 0 ? x : 0x6f6c6c616d610000ull;
      std::memcpy(chunk.data() + i, &v, std::min<size_t>(8, n - i));
    }
    sink.Write(std::string_view(chunk.data(), n));
    done += n;
  }
  const size_t small = static_cast<size_t>(mib) * 256 * 1024 / 5000;
  for (int i = 0; i < 5000; ++i) {
    w.File("lib/ollama/f" + std::to_string(i), std::string(small, static_cast<char>('a' + i % 26)));
    if (i % 100 == 0) w.Link("lib/ollama/l" + std::to_string(i), "f" + std::to_string(i));
    if (i % 500 == 499) sink.Write(w.Take());
  }
  sink.Write(w.Finish());
  if (!sink.Finish()) return made[mib] = benchArchive{};
  a.bytes = sink.Bytes();
  a.digest = sink.Digest();
  return made[mib] = a;
}

pinnedOllamaAsset benchAsset(const benchArchive& a) {
  pinnedOllamaAsset asset;
  asset.GOOS = "linux";
  asset.GOARCH = "amd64";
  asset.URL = "https://releases.test/ollama/ollama/releases/download/v0.32.0/ollama-linux-amd64.tar.zst";
  asset.ArchiveName = "ollama-linux-amd64.tar.zst";
  asset.ArchiveBytes = a.bytes;
  asset.ArchiveSHA256 = a.digest;
  asset.ReceiptSHA256 = std::string(64, '0');
  asset.Kind = "tar.zst";
  asset.InstallDirectory = "ollama-v0.32.0-linux-amd64";
  asset.Executable = "bin/ollama";
  return asset;
}

// Extraction (with its archive re-hash) of the archive; compare with
// `zstd -dc archive | tar -x` on the same file (printed path).
void BM_ExtractPinnedArchive(benchmark::State& state) {
  const benchArchive& a = pinnedBenchArchive(static_cast<int>(state.range(0)));
  if (a.bytes == 0) return state.SkipWithError("the archive could not be written");
  const pinnedOllamaAsset asset = benchAsset(a);
  double rss = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stage = bench::ScratchDir() / "stage";
    std::filesystem::remove_all(stage);
    std::filesystem::create_directory(stage);
    ::chmod(stage.c_str(), 0700);
    bench::ResetPeakRSS();
    const double before = bench::PeakRSSMB();
    state.ResumeTiming();
    auto entries = extractPinnedOllamaArchive(a.path, stage, asset);
    if (!entries) {
      state.SkipWithError(entries.error().message().c_str());
      break;
    }
    rss = std::max(rss, bench::PeakRSSMB() - before);
  }
  state.counters["archive_MiB"] = static_cast<double>(a.bytes) / (1 << 20);
  state.counters["rss_growth_MiB"] = rss;
  state.SetLabel(a.path);
}
BENCHMARK(BM_ExtractPinnedArchive)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baselines on the same archive into a fresh folder, as the extraction
// gets one: `zstd -dc | tar -x` (Arg 0), and the same followed by
// `sync -f` on the folder (Arg 1), which makes its files durable as the
// extraction does before it returns.
int runShell(const std::string& script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

void BM_ExtractPinnedArchiveWithTar(benchmark::State& state) {
  if (runShell("command -v zstd >/dev/null && command -v tar >/dev/null") != 0) {
    return state.SkipWithError("zstd or tar not on PATH");
  }
  const benchArchive& a = pinnedBenchArchive(static_cast<int>(state.range(0)));
  if (a.bytes == 0) return state.SkipWithError("the archive could not be written");
  const bool sync = state.range(1) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string stage = bench::ScratchDir() / "stage";
    std::filesystem::remove_all(stage);
    std::filesystem::create_directory(stage);
    std::string script = "zstd -dcq -- '" + a.path + "' | tar -x -C '" + stage + "'";
    if (sync) script += " && sync -f '" + stage + "'";
    state.ResumeTiming();
    if (runShell(script) != 0) {
      state.SkipWithError("zstd | tar failed");
      break;
    }
  }
  state.SetLabel(sync ? "zstd -dc | tar -x; sync -f" : "zstd -dc | tar -x");
}
BENCHMARK(BM_ExtractPinnedArchiveWithTar)
    ->Args({256, 0})
    ->Args({256, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// The 2 GiB archive (one 1.5 GiB file) with its baselines, only when
// VEMO_BENCH_LARGE=1: it needs about 5 GiB of scratch space and a minute.
[[maybe_unused]] const bool largeArchiveRegistered = [] {
  const char* large = std::getenv("VEMO_BENCH_LARGE");
  if (large == nullptr || std::string_view(large) != "1") return false;
  benchmark::RegisterBenchmark("BM_ExtractPinnedArchive", BM_ExtractPinnedArchive)
      ->Arg(2048)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_ExtractPinnedArchiveWithTar", BM_ExtractPinnedArchiveWithTar)
      ->Args({2048, 0})->Args({2048, 1})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  return true;
}();

// An incompressible archive of mib MiB for the download rows, which check
// only its size and SHA-256: written once per size into the scratch folder
// in 8 MiB pieces, its digest taken as it is written.
const benchArchive& randomBenchArchive(int mib) {
  static std::map<int, benchArchive> made;
  auto it = made.find(mib);
  if (it != made.end()) return it->second;
  benchArchive a;
  a.path = bench::ScratchDir() / ("random-" + std::to_string(mib) + ".bin");
  std::ofstream out(a.path, std::ios::binary);
  core::Sha256Hasher hasher;
  std::string piece(8 << 20, '\0');
  testing::IncompressibleBytes random;
  for (int done = 0; done < mib; done += 8) {
    const size_t n = static_cast<size_t>(std::min(8, mib - done)) << 20;
    random.Fill(piece.data(), n);
    out.write(piece.data(), static_cast<std::streamsize>(n));
    hasher.Write(std::string_view(piece.data(), n));
  }
  out.close();
  if (out.fail()) return made[mib] = benchArchive{};
  a.bytes = int64_t{mib} << 20;
  a.digest = hasher.SumHex();
  return made[mib] = a;
}

constexpr std::string_view benchArchivePath = "/ollama/ollama/releases/download/v0.32.0/ollama-linux-amd64.tar.zst";

// The stand-in's knobs for a's archive: held in memory, or read from its
// file while it is sent, so that a 2 GiB archive does not sit in the
// process's memory beside the download it is measured against.
testsupport::HTTPSReleaseStandIn::Knobs benchArchiveKnobs(const benchArchive& a, bool fromFile) {
  testsupport::HTTPSReleaseStandIn::Knobs k;
  k.archivePath = std::string(benchArchivePath);
  if (fromFile) {
    k.archiveFile = a.path;
  } else {
    std::ifstream in(a.path, std::ios::binary);
    k.archive.assign(std::istreambuf_iterator<char>(in), {});
  }
  return k;
}

// Where a download's time goes, from the stand-in's clock: transfer_ms from
// the start to the last byte the server sent (the client has it a socket
// buffer later), after_last_byte_ms from there to the end (what is still
// written, hashed and synced once the transfer is over); means over the
// iterations.
struct transferSplit {
  double transferMs = 0, tailMs = 0;
  int count = 0;
  using clock = std::chrono::steady_clock;
  // False when the server sent no whole body since start.
  bool Add(clock::time_point start, std::optional<clock::time_point> sent, clock::time_point end) {
    if (!sent || *sent < start) return false;
    transferMs += std::chrono::duration<double, std::milli>(*sent - start).count();
    tailMs += std::chrono::duration<double, std::milli>(end - *sent).count();
    ++count;
    return true;
  }
  void Report(benchmark::State& state) const {
    if (count == 0) return;
    state.counters["transfer_ms"] = transferMs / count;
    state.counters["after_last_byte_ms"] = tailMs / count;
  }
};

// The calling thread's time on a processor and waiting in the run queue
// for one, in ms (/proc/thread-self/schedstat); empty where the kernel does
// not keep it. The download's transfer runs on the caller's thread, so the
// pair says whether it waited for the network, the disk or the digest
// (neither counter grows) or for a processor.
std::optional<std::pair<double, double>> threadSchedMs() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long run = 0, wait = 0;
  if (!(in >> run >> wait)) return std::nullopt;
  return std::pair<double, double>{run / 1e6, wait / 1e6};
}

// Download and verification of a from the loopback HTTPS stand-in (into a
// stage in the scratch folder, synced as the download does); compare with
// curl from the same stand-in to /dev/null. transfer_cpu_ms and
// transfer_runqueue_ms: the calling thread's, per download.
void runDownload(benchmark::State& state, const benchArchive& a, bool fromFile) {
  if (a.bytes == 0) return state.SkipWithError("the archive could not be written");
  testsupport::HTTPSReleaseStandIn server({"releases.test"});
  server.Set(benchArchiveKnobs(a, fromFile));
  ollamaDownloadPolicy policy;
  policy.AllowedSchemes = {"https"};
  policy.AllowedHosts = {"releases.test"};
  auto client = newOllamaDownloadClient(policy, {server.CAFile(), server.ConnectTo(), true});
  const pinnedOllamaAsset asset = benchAsset(a);
  const std::string stage = bench::ScratchDir() / "download.partial";
  double rss = 0, cpuMs = 0, queueMs = 0;
  int scheduled = 0;
  transferSplit split;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(stage);
    bench::ResetPeakRSS();
    const double before = bench::PeakRSSMB();
    state.ResumeTiming();
    const auto sched = threadSchedMs();
    const auto start = transferSplit::clock::now();
    if (auto err = downloadPinnedOllamaArchive(core::Context::Background(), stage, asset, {}, client.get(), policy)) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    split.Add(start, server.LastBodySent(), transferSplit::clock::now());
    if (const auto after = threadSchedMs(); sched && after) {
      cpuMs += after->first - sched->first;
      queueMs += after->second - sched->second;
      ++scheduled;
    }
    rss = std::max(rss, bench::PeakRSSMB() - before);
  }
  if (scheduled > 0) {
    state.counters["transfer_cpu_ms"] = cpuMs / scheduled;
    state.counters["transfer_runqueue_ms"] = queueMs / scheduled;
  }
  std::filesystem::remove(stage);
  state.SetBytesProcessed(state.iterations() * a.bytes);
  state.counters["rss_growth_MiB"] = rss;
  split.Report(state);
  state.SetLabel(fromFile ? "served from file" : "served from memory");
}

// curl's fetch of a to /dev/null, or (toDisk) to a file in the scratch
// folder made durable with `sync FILE` (one fsync, as the download's), which
// tells the disk's share of the download's time from the transfer's.
void runDownloadWithCurl(benchmark::State& state, const benchArchive& a, bool fromFile, bool toDisk = false) {
  if (runShell("command -v curl >/dev/null") != 0) return state.SkipWithError("curl not on PATH");
  if (a.bytes == 0) return state.SkipWithError("the archive could not be written");
  testsupport::HTTPSReleaseStandIn server({"releases.test"});
  server.Set(benchArchiveKnobs(a, fromFile));
  const std::string target = toDisk ? bench::ScratchDir() / "curl.out" : "/dev/null";
  std::string script = "curl -sSf --cacert '" + server.CAFile() + "' --connect-to '" + server.ConnectTo()[0] +
                       "' -o '" + target + "' https://releases.test" + std::string(benchArchivePath);
  if (toDisk) script += " && sync -- '" + target + "'";
  transferSplit split;
  for (auto _ : state) {
    state.PauseTiming();
    if (toDisk) std::filesystem::remove(target);
    state.ResumeTiming();
    const auto start = transferSplit::clock::now();
    if (runShell(script) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    split.Add(start, server.LastBodySent(), transferSplit::clock::now());
  }
  if (toDisk) std::filesystem::remove(target);
  state.SetBytesProcessed(state.iterations() * a.bytes);
  split.Report(state);
  state.SetLabel(std::string(toDisk ? "curl -o FILE; sync FILE" : "curl -o /dev/null") +
                 (fromFile ? "; served from file" : "; served from memory"));
}

// What the scratch folder's disk alone can do with the archive's bytes: dd
// copying a (read from the page cache, where writing it left it) to a new
// file in 8 MiB blocks and syncing it once, through the page cache (Arg 0)
// or with direct writes (Arg 1).
void runDiskAloneWithDd(benchmark::State& state, const benchArchive& a, bool direct) {
  if (runShell("command -v dd >/dev/null") != 0) return state.SkipWithError("dd not on PATH");
  if (a.bytes == 0) return state.SkipWithError("the archive could not be written");
  const std::string target = bench::ScratchDir() / "dd.out";
  const std::string script = "dd status=none bs=8M conv=fsync" + std::string(direct ? " oflag=direct" : "") +
                             " if='" + a.path + "' of='" + target + "'";
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove(target);
    state.ResumeTiming();
    if (runShell(script) != 0) {
      state.SkipWithError("dd failed");
      break;
    }
  }
  std::filesystem::remove(target);
  state.SetBytesProcessed(state.iterations() * a.bytes);
  state.SetLabel(direct ? "dd bs=8M oflag=direct conv=fsync" : "dd bs=8M conv=fsync");
}

// The archive at Arg MiB, the one the extraction rows use, held by the
// stand-in in memory.
void BM_DownloadPinnedArchive(benchmark::State& state) {
  runDownload(state, pinnedBenchArchive(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_DownloadPinnedArchive)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Its baseline: curl fetching the same archive from the same stand-in to
// /dev/null.
void BM_DownloadPinnedArchiveWithCurl(benchmark::State& state) {
  runDownloadWithCurl(state, pinnedBenchArchive(static_cast<int>(state.range(0))), false);
}
BENCHMARK(BM_DownloadPinnedArchiveWithCurl)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same pair at 2 GiB, only when VEMO_BENCH_LARGE=1: an incompressible
// archive of that size (about 4 GiB of scratch space with the stage),
// served from its file; curl writing to the scratch folder's disk; and dd
// writing the archive there, the disk alone, listed under the download's
// own name (BM_DownloadPinnedArchive/2048/dd_direct:0 and :1) so that one
// filter shows the download beside both of its bounds.
[[maybe_unused]] const bool largeDownloadRegistered = [] {
  const char* large = std::getenv("VEMO_BENCH_LARGE");
  if (large == nullptr || std::string_view(large) != "1") return false;
  benchmark::RegisterBenchmark("BM_DownloadPinnedArchive", [](benchmark::State& state) {
    runDownload(state, randomBenchArchive(static_cast<int>(state.range(0))), true);
  })->Arg(2048)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_DownloadPinnedArchiveWithCurl", [](benchmark::State& state) {
    runDownloadWithCurl(state, randomBenchArchive(static_cast<int>(state.range(0))), true);
  })->Arg(2048)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_DownloadPinnedArchiveWithCurlToDisk", [](benchmark::State& state) {
    runDownloadWithCurl(state, randomBenchArchive(static_cast<int>(state.range(0))), true, true);
  })->Arg(2048)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("BM_DownloadPinnedArchive", [](benchmark::State& state) {
    runDiskAloneWithDd(state, randomBenchArchive(static_cast<int>(state.range(0))), state.range(1) == 1);
  })
      ->Args({2048, 0})
      ->Args({2048, 1})
      ->ArgNames({"", "dd_direct"})
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  return true;
}();

// The check of a published runtime against its receipt (every file hashed,
// every folder's privacy, every link read), warm cache; its baseline is one
// sha256sum pass over the same files (Arg 1).
void BM_VerifyPublishedRuntime(benchmark::State& state) {
  const bool baseline = state.range(1) == 1;
  if (baseline && runShell("command -v sha256sum >/dev/null") != 0) return state.SkipWithError("sha256sum not on PATH");
  const benchArchive& a = pinnedBenchArchive(static_cast<int>(state.range(0)));
  if (a.bytes == 0) return state.SkipWithError("the archive could not be written");
  pinnedOllamaAsset asset = benchAsset(a);
  asset.ReceiptSHA256.clear();
  const std::string runtime = bench::ScratchDir() / "published";
  std::filesystem::remove_all(runtime);
  std::filesystem::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  auto entries = extractPinnedOllamaArchive(a.path, runtime, asset);
  if (!entries) return state.SkipWithError(entries.error().message().c_str());
  auto receipt = ollamaRuntimeReceiptBytes(*entries, asset);
  if (!receipt) return state.SkipWithError(receipt.error().message().c_str());
  asset.ReceiptSHA256 = core::SHA256Hex(*receipt);
  const std::string receiptPath = runtime + "/" + std::string(ollamaRuntimeReceiptName);
  std::ofstream(receiptPath, std::ios::binary) << *receipt;
  ::chmod(receiptPath.c_str(), 0600);
  const std::string script = "cd '" + runtime + "' && find . -type f -print0 | xargs -0 sha256sum >/dev/null";
  for (auto _ : state) {
    if (baseline) {
      if (runShell(script) != 0) {
        state.SkipWithError("sha256sum failed");
        break;
      }
    } else if (auto exe = verifyPinnedOllamaRuntime(runtime, asset); !exe) {
      state.SkipWithError(exe.error().message().c_str());
      break;
    }
  }
  state.SetLabel(baseline ? "find | xargs sha256sum" : "verifyPinnedOllamaRuntime");
}
BENCHMARK(BM_VerifyPublishedRuntime)
    ->Args({256, 0})
    ->Args({256, 1})
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
#ifdef VEMO_INSTALLER_BIN
// vemo-installer --dry-run from fork and exec to its exit (output to
// /dev/null).
void BM_DryRunProgram(benchmark::State& state) {
  for (auto _ : state) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl(VEMO_INSTALLER_BIN, VEMO_INSTALLER_BIN, "--dry-run", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) state.SkipWithError("vemo-installer --dry-run failed");
  }
}
BENCHMARK(BM_DryRunProgram)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// WriteInstallArtifacts of a READY pair into an install folder on tmpfs
// (/dev/shm), over the pair of the previous round.
void BM_PublishInstallArtifacts(benchmark::State& state) {
  if (!fs::is_directory("/dev/shm")) return state.SkipWithError("no tmpfs at /dev/shm");
  char tmpl[] = "/dev/shm/vemo-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return state.SkipWithError("mkdtemp in /dev/shm failed");
  const std::string root = std::string(tmpl) + "/VE MO";
  fs::create_directory(root);
  InstallStamp stamp;
  stamp.Schema = 2;
  stamp.InstallerVersion = "0.13.0";
  stamp.AppCommit = "0123456789ab";
  stamp.InstalledUTC = "2026-03-01T13:05:09Z";
  stamp.OS = "linux";
  stamp.Arch = "amd64";
  stamp.Ollama = {"/usr/local/bin/ollama", "0.32.0"};
  stamp.Qdrant = {"bin/qdrant", "1.18.2", "verified"};
  stamp.Verify = {"pass", "pass"};
  stamp.Result = "READY";
  InstallReport report;
  report.Result = "READY";
  report.InstalledAt = core::Date(2026, 3, 1, 13, 5, 9, 0, core::Location::UTC());
  report.Computer = "Debian GNU/Linux 12 (bookworm) [linux/amd64], 16.0 GiB RAM, 100.0 GiB free";
  report.InstallerVersion = "0.13.0";
  report.AppCommit = "0123456789ab";
  for (std::string_view code : gradedReportSteps) report.Steps.push_back({std::string(code), "pass", "done", "", true});
  for (auto _ : state) {
    if (auto err = WriteInstallArtifacts(root, report, stamp, "support@vemo.invalid")) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
  fs::remove_all(tmpl);
}
BENCHMARK(BM_PublishInstallArtifacts)->Unit(benchmark::kMicrosecond)->UseRealTime();

// inspectExisting of a complete placement of the bound payload: every
// installed file hashed once (read-only), plus the records and guards.
void BM_InspectCompleteInstallation(benchmark::State& state) {
  boundPayload payload;
  if (!payload.error.empty()) return state.SkipWithError(payload.error.c_str());
  auto source = rootPayloadTree::Open(payload.folder);
  if (!source) return state.SkipWithError(source.error().message().c_str());
  auto p = std::make_shared<const validatedPayload>(
      validatedPayload{payload.manifest, std::make_shared<const rootPayloadTree>(std::move(*source))});
  BuildSettings settings;
  for (const auto& f : payload.manifest.Files) {
    if (f.Path == "bin/qdrant") settings.ApprovedQdrantDigests = {"linux/amd64=" + f.SHA256};
  }
  placementHooks h = defaultPlacementHooks();
  h.PreflightQdrant = [settings](const validatedPayload& v) { return verifyPayloadQdrantPreflight(v, settings); };
  h.VerifyQdrantIntegrity = [settings](const std::string& path, const std::string& goos, const std::string& goarch) {
    return verifyPlacedQdrantIntegrity(path, goos, goarch, settings);
  };
  h.VerifyQdrantVersion = [settings](const std::string& path) {
    return verifyPlacedQdrantIntegrity(path, "linux", "amd64", settings);
  };
  h.ValidateAnchor = [](const std::string&) { return core::Error(); };
  const std::string target = payload.tmp / "placed/VE MO";
  if (auto placed = placePayload(target, *p, h); !placed) return state.SkipWithError(placed.error().message().c_str());
  inspectionDependencies d = defaultInspectionDependencies("linux");
  d.Payload = p;
  d.VerifyQdrantIntegrity = [settings](const std::string& path, const std::string& goos, const std::string& goarch) {
    return verifyPlacedQdrantIntegrity(path, goos, goarch, settings);
  };
  for (auto _ : state) {
    auto got = inspectExisting(target, d);
    if (!got || got->State != "managed-complete-verified") {
      state.SkipWithError(got ? got->StateDetail.c_str() : got.error().message().c_str());
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * payload.manifest.TotalSize);
}
BENCHMARK(BM_InspectCompleteInstallation)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace vemo::installer
