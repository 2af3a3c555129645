// The launcher's start-up cost and its log.
//
//   BM_ReleaseInfoSeeded         vemo -release-info from exec to exit, with
//                                a separate state folder already seeded
//   BM_FirstStartSeedingPolicy   the same run seeding config.json and a
//                                16 MiB policy file into a new state folder
//   BM_TeeRecording              one 80-byte tee write while the log records
//   BM_TeeSettingAside           one 80-byte tee write, the file set aside at
//                                each limit's worth
//   BM_LogSizeBound              10^6 tee writes into a kept 512 KiB log; the
//                                counter file_bytes is the size it ends at,
//                                and neither it nor ".1" passes the limit
//   BM_OpenLog/0, /4294967296    opening an empty log and a 4 GiB sparse one
//   BM_ServiceIdentity           the identity of a live process (another one)
//   BM_RecordRoundTrip           publish, verify and withdraw one service
//                                ownership record on tmpfs (/dev/shm)
//   BM_WriteOwnedPIDThenClear    publish, hold and clear the server's process
//                                record on tmpfs (/dev/shm)
//   BM_OwnsListener/N            the listener proof for this process holding
//                                N loopback listening sockets (the last one asked)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "bench/support/bench_util.h"
#include "internal/launcher/identity.h"
#include "internal/launcher/launcher_log.h"
#include "internal/launcher/pid_record.h"
#include "internal/launcher/service_ownership.h"
#include "internal/platform/file.h"
#include "internal/platform/folders.h"
#include "internal/platform/process.h"

namespace vemo::launcher {
namespace {

const std::string kConfig =
    R"({"listen_addr":"127.0.0.1:8080","ollama_url":"http://127.0.0.1:11434","qdrant_url":"http://127.0.0.1:6333",)"
    R"("embed_model":"bge-m3","gen_model":"qwen2.5:3b","data_dir":"data","policy_path":"policy.json"})";

// A group-writable application folder (so the state goes to xdg/vemo) with
// the program, its config.json and optionally a policy file.
struct Installation {
  std::string root;
  explicit Installation(const std::string& name, size_t policyBytes) {
    root = bench::ScratchDir() / name;
    std::filesystem::create_directories(root + "/app/bin");
    std::filesystem::create_directories(root + "/xdg");
    std::filesystem::copy_file(VEMO_PROGRAM, root + "/app/bin/vemo",
                               std::filesystem::copy_options::overwrite_existing);
    ::chmod((root + "/app").c_str(), 0775);
    std::ofstream(root + "/app/config.json", std::ios::binary) << kConfig;
    if (policyBytes > 0) std::ofstream(root + "/app/policy.json", std::ios::binary) << std::string(policyBytes, 'p');
  }
  bool releaseInfo() const {
    platform::Command c;
    c.Path = root + "/app/bin/vemo";
    c.Args = {c.Path, "-release-info"};
    c.Env = std::vector<std::string>{"XDG_DATA_HOME=" + root + "/xdg", "HOME=" + root};
    platform::RunResult r = platform::Run(core::Context(), c);
    return r.Err.ok() && r.Stdout == "version=0.13.0\n";
  }
};

void BM_ReleaseInfoSeeded(benchmark::State& state) {
  Installation inst("release-info", 0);
  if (!inst.releaseInfo()) state.SkipWithError("the first run failed");
  for (auto _ : state) {
    if (!inst.releaseInfo()) state.SkipWithError("a run failed");
  }
}
BENCHMARK(BM_ReleaseInfoSeeded)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FirstStartSeedingPolicy(benchmark::State& state) {
  Installation inst("first-start", 16 << 20);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(inst.root + "/xdg/vemo");
    state.ResumeTiming();
    if (!inst.releaseInfo()) state.SkipWithError("a run failed");
  }
  auto seeded = platform::Stat(inst.root + "/xdg/vemo/policy.json");
  if (!seeded || seeded->Size != (16 << 20)) state.SkipWithError("the policy was not seeded whole");
}
BENCHMARK(BM_FirstStartSeedingPolicy)->Unit(benchmark::kMillisecond)->UseRealTime();

// A console that takes everything and keeps nothing.
class nullWriter : public Writer {
 public:
  WriteResult Write(std::string_view p) override { return {p.size(), {}}; }
};

std::string freshState(const std::string& name) {
  const std::string dir = bench::ScratchDir() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void BM_TeeRecording(benchmark::State& state) {
  const std::string dir = freshState("tee-recording");
  nullWriter console;
  const std::string line(79, 'x');
  const std::string text = line + "\n";
  // Writes that fit a fresh file, the banner taken off.
  const int64_t perLog = (launcherLogRotateAt - 200) / 80;
  std::shared_ptr<launcherLogFile> log;
  std::unique_ptr<launcherTee> tee;
  int64_t written = perLog;
  for (auto _ : state) {
    if (written == perLog) {
      state.PauseTiming();
      if (log) (void)log->Close();
      std::filesystem::remove(dir + "/logs/launcher.log");
      log = *openLauncherLog(dir);
      tee = std::make_unique<launcherTee>(&console, log);
      written = 0;
      state.ResumeTiming();
    }
    tee->Write(text);
    ++written;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TeeRecording)->Iterations(1000000);

// Writes past the limit: each file's worth ends in setting the file aside.
void BM_TeeSettingAside(benchmark::State& state) {
  const std::string dir = freshState("tee-setting-aside");
  nullWriter console;
  auto log = *openLauncherLog(dir);
  launcherTee tee(&console, log);
  const std::string text = std::string(79, 'x') + "\n";
  for (auto _ : state) tee.Write(text);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TeeSettingAside)->Iterations(1000000);

void BM_LogSizeBound(benchmark::State& state) {
  const std::string dir = freshState("size-bound");
  std::filesystem::create_directories(dir + "/logs");
  std::ofstream(dir + "/logs/launcher.log", std::ios::binary) << std::string(launcherLogRotateAt, 'o');
  nullWriter console;
  const std::string text = std::string(79, 'x') + "\n";
  for (auto _ : state) {
    auto log = *openLauncherLog(dir);
    launcherTee tee(&console, log);
    for (int i = 0; i < 1000000; ++i) tee.Write(text);
    (void)log->Close();
  }
  auto info = platform::Stat(dir + "/logs/launcher.log");
  auto aside = platform::Stat(dir + "/logs/launcher.log.1");
  const int64_t size = info ? info->Size : -1;
  state.counters["file_bytes"] = static_cast<double>(size);
  if (size > launcherLogRotateAt || !aside || aside->Size > launcherLogRotateAt) {
    state.SkipWithError("the log grew past its bound");
  }
}
BENCHMARK(BM_LogSizeBound)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OpenLog(benchmark::State& state) {
  const std::string dir = freshState("open-" + std::to_string(state.range(0)));
  std::filesystem::create_directories(dir + "/logs");
  const std::string path = dir + "/logs/launcher.log";
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Emptied first, so that the large file is all hole (sparse): the
      // previous banner's block is freed here, not in the timed open.
      auto f = platform::OpenFile(path, O_WRONLY | O_CREAT, 0600);
      if (!f || f->Truncate(0) || f->Truncate(state.range(0))) state.SkipWithError("cannot size the log");
    }
    state.ResumeTiming();
    auto log = openLauncherLog(dir);
    state.PauseTiming();
    if (!log) state.SkipWithError("open failed");
    else (void)(*log)->Close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenLog)->Arg(0)->Arg(int64_t{4} << 30)->Unit(benchmark::kMicrosecond);

void BM_ServiceIdentity(benchmark::State& state) {
  platform::Command c;
  c.Path = "/bin/sleep";
  c.Args = {"sleep", "60"};
  auto proc = platform::Process::Start(core::Context(), c);
  if (!proc) {
    state.SkipWithError("cannot start a process");
    return;
  }
  const int64_t pid = (*proc)->Pid();
  for (auto _ : state) {
    auto id = launcherServiceIdentity(pid);
    if (!id) state.SkipWithError("identity failed");
    benchmark::DoNotOptimize(id);
  }
  (*proc)->Kill();
}
BENCHMARK(BM_ServiceIdentity)->Unit(benchmark::kMicrosecond);

void BM_RecordRoundTrip(benchmark::State& state) {
  const std::string dir = "/dev/shm/vemo-bench-records-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/vemo-qdrant.pid";
  const int64_t self = ::getpid();
  auto exe = platform::Executable();
  for (auto _ : state) {
    auto written = writeLauncherServiceRecordForPID(path, *exe, "bench", self);
    auto verified = loadVerifiedLauncherServiceRecord(path, *exe, "bench");
    if (!written || !verified || !verified->has_value()) state.SkipWithError("round trip failed");
    removeLauncherServiceRecordIfSame(path, written->raw);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RecordRoundTrip)->Unit(benchmark::kMicrosecond);

void BM_WriteOwnedPIDThenClear(benchmark::State& state) {
  const std::string dir = "/dev/shm/vemo-bench-pid-" + std::to_string(::getpid());
  const std::string path = dir + "/data/vemo.pid";
  for (auto _ : state) {
    auto owned = writeOwnedPID(path);
    if (!owned) {
      state.SkipWithError(owned.error().message().c_str());
      break;
    }
    if (clearOwnedPID(path, owned->record)) state.SkipWithError("clear failed");
    (void)owned->held.Close();
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteOwnedPIDThenClear)->Unit(benchmark::kMicrosecond);

void BM_OwnsListener(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);
  std::vector<int> fds;
  uint16_t lastPort = 0;
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      if (fd >= 0) ::close(fd);
      state.SkipWithError("cannot open the listening sockets");
      break;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    lastPort = ntohs(a.sin_port);
    fds.push_back(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(lastPort);
  for (auto _ : state) {
    auto owns = launcherProcessOwnsListener(::getpid(), url);
    if (!owns || !*owns) state.SkipWithError("the listener was not found");
  }
  for (int fd : fds) ::close(fd);
  state.SetComplexityN(n);
}
BENCHMARK(BM_OwnsListener)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace vemo::launcher
