// The real programs: vemo-installer (release flavour) and
// vemo-installer-test (test flavour) run in a child switched to the nobody
// account (uid 65534) with HOME in a test folder, so the default install
// folder is <HOME>/.local/share/VE MO. An install of this build's test
// payload (bin/qdrant is vemo-standins) passes its smoke test and ends with
// the local-AI step still to do; a rerun re-verifies; the two guards hold
// with the real program. Skipped when the tests do not run as root (the
// switch needs it) or the disk has less than the installer's 4.5 GiB.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/core/strings.h"
#include "internal/installer/artifact_writer.h"
#include "internal/installer/payload_source.h"
#include "internal/installer/requirements.h"
#include "internal/platform/file.h"
#include "tests/installer/build_payload_fixture.h"
#include "tests/installer/ollama_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/https_release_standin.h"
#include "tests/support/listener.h"
#include "tests/support/live_processes.h"
#include "tests/support/wait.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
constexpr uid_t kInstallerProgramNobody = 65534;

struct ran {
  int code = -1;
  std::string out, err;
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts program with args as uid (or as this process when uid is 0), with
// HOME=home and the given extra environment (an entry of extraEnv replaces
// the base entry of its name); nothing else is inherited. Its output goes to
// files in scratch; finishProgram waits for it and reads them.
pid_t startProgram(const std::string& program, const std::vector<std::string>& args, uid_t uid,
                   const std::string& home, const std::string& scratch, const std::vector<std::string>& extraEnv = {}) {
  const std::string outPath = scratch + "/stdout", errPath = scratch + "/stderr";
  const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env;
  for (const std::string& base : {"HOME=" + home, std::string("PATH=/usr/bin:/bin"), std::string("LANG=C.UTF-8")}) {
    const std::string key = base.substr(0, base.find('=') + 1);
    if (std::none_of(extraEnv.begin(), extraEnv.end(), [&](const std::string& e) { return e.starts_with(key); }))
      env.push_back(base);
  }
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : env) e.push_back(s.data());
  e.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (uid != 0) {
      if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    }
    if (::chdir(home.c_str()) != 0) ::_exit(124);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(err);
  return pid;
}

// Waits for a program startProgram started; code -1 when a signal ended it.
ran finishProgram(pid_t pid, const std::string& scratch) {
  ran r;
  int status = 0;
  if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out = slurp(scratch + "/stdout");
  r.err = slurp(scratch + "/stderr");
  return r;
}

ran runProgram(const std::string& program, const std::vector<std::string>& args, uid_t uid, const std::string& home,
               const std::string& scratch, const std::vector<std::string>& extraEnv = {}) {
  return finishProgram(startProgram(program, args, uid, home, scratch, extraEnv), scratch);
}

// A test folder owned by nobody: HOME below it, the default install folder
// below HOME.
struct nobodyHome {
  testing::TempDir dir;
  std::string home, target, scratch;
  nobodyHome() : home(dir / "home"), target(dir / "home/.local/share/VE MO"), scratch(dir / "scratch") {
    fs::create_directories(home);
    fs::create_directories(scratch);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(home.c_str(), 0700);
    EXPECT_EQ(::chown(home.c_str(), kInstallerProgramNobody, kInstallerProgramNobody), 0);
  }
  ran run(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return runProgram(program, args, kInstallerProgramNobody, home, scratch, env);
  }
  pid_t start(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return startProgram(program, args, kInstallerProgramNobody, home, scratch, env);
  }
  ran finish(pid_t pid) { return finishProgram(pid, scratch); }
  std::string homeReport() const { return slurp(home + "/VE-MO-install-report.txt"); }
};

class InstallerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "switching to the nobody account needs root";
  }
  // Skips the test when the disk holding the test folders has less free
  // space than an install requires.
  bool enoughDisk() {
    testing::TempDir probe;
    auto free = platform::FreeSpace(probe.path());
    return free && *free >= minimumDiskBytes;
  }
};

TEST_F(InstallerProgram, ReadOnlyModes) {
  nobodyHome h;
  ran dry = h.run(VEMO_INSTALLER_BIN, {"--dry-run"});
  EXPECT_TRUE(dry.code == 0 || dry.code == 1) << dry.err;
  EXPECT_TRUE(dry.out.starts_with("VE MO Installer — setting up everything VE MO needs. This runs once.\n\n"
                                  "[1/4] Checking your computer …\nFuture default location: " + h.target + "\n"))
      << dry.out << dry.err;
  EXPECT_NE(dry.out.find("  ⚠ Operating system: "), std::string::npos);
  EXPECT_TRUE(dry.out.ends_with("\nDry run: no files were changed.\n"));

  ran anchor = h.run(VEMO_INSTALLER_BIN, {"--diagnose-anchor"});
  EXPECT_EQ(anchor.code, 0) << anchor.err;
  EXPECT_TRUE(anchor.out.ends_with("This check read only. No file on this computer was created, changed or removed.\n"));
  EXPECT_FALSE(fs::exists(h.home + "/.local"));

  // The notice names every library the program needs but the C and C++
  // runtimes, each with its Debian package and licence text.
  ran notices = h.run(VEMO_INSTALLER_BIN, {"--third-party-notices"});
  EXPECT_EQ(notices.code, 0);
  EXPECT_TRUE(notices.out.starts_with("VE MO Installer — third-party notice\n"));
  ran needed = runProgram("/usr/bin/readelf", {"-d", VEMO_INSTALLER_BIN}, 0, h.dir.path(), h.scratch);
  ASSERT_EQ(needed.code, 0);
  int named = 0;
  for (std::string_view line : core::Split(needed.out, "\n")) {
    auto open = line.find("Shared library: [");
    if (open == std::string_view::npos) continue;
    std::string soname(line.substr(open + 17, line.find(']', open) - open - 17));
    if (soname.starts_with("libc.so") || soname.starts_with("libstdc++") || soname.starts_with("libgcc_s") ||
        soname.starts_with("libm.so"))
      continue;
    EXPECT_NE(notices.out.find(" (" + soname + ")\n"), std::string::npos) << soname;
    ++named;
  }
  EXPECT_GT(named, 0);
  EXPECT_NE(notices.out.find("Licence (/usr/share/doc/"), std::string::npos);
}

TEST_F(InstallerProgram, InstallRefusals) {
  if (!enoughDisk()) GTEST_SKIP() << "less than 4.5 GiB free on the test disk";
  {
    // As root: the elevation refusal, the report in HOME.
    nobodyHome h;
    ran root = runProgram(VEMO_INSTALLER_BIN, {"--install"}, 0, h.home, h.scratch);
    EXPECT_EQ(root.code, 1);
    EXPECT_EQ(root.err, "VE MO Installer refuses elevated/root installation.\n"
                        "Run it as the signed-in user at the exact per-user default location. No files were changed.\n");
    EXPECT_NE(h.homeReport().find("this installer was started with administrator or root powers"), std::string::npos);
    EXPECT_FALSE(fs::exists(h.home + "/.local"));
  }
  if (embeddedPayloadSource().available) return;  // this build carries a manifest
  // The release program without an embedded manifest: the payload
  // sentence, exit 1, the report in HOME.
  nobodyHome h;
  ran install = h.run(VEMO_INSTALLER_BIN, {"--install"});
  EXPECT_EQ(install.code, 1) << install.out << install.err;
  EXPECT_TRUE(install.err.starts_with("✘ App placement stopped: ")) << install.err;
  EXPECT_NE(install.err.find(errPayloadUnavailable.message()), std::string::npos) << install.err;
  EXPECT_NE(install.out.find("A plain report of this run is saved at " + h.home + "/VE-MO-install-report.txt\n"),
            std::string::npos);
  EXPECT_NE(h.homeReport().find("Result: DID NOT FINISH\n"), std::string::npos);
}

TEST_F(InstallerProgram, TestFlavourInstallRerunAndGuards) {
  if (!enoughDisk()) GTEST_SKIP() << "less than 4.5 GiB free on the test disk";
  const int port = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(port, 0);
  // This build's payload (bin/qdrant is vemo-standins) with a config.json
  // naming the smoke port; the manifest is written after the change.
  testing_placement::buildPayload base(true);
  if (!base.ok) GTEST_SKIP() << "this build has no app commit (git could not tell)";
  std::ofstream(base.tree + "/config.json", std::ios::trunc)
      << R"({"ollama_url": "http://127.0.0.1:11434", "qdrant_url": "http://127.0.0.1:)" << port
      << R"(", "embed_model": "nomic-embed-text", "gen_model": "llama3"})";
  auto payload = std::make_unique<testing_placement::buildPayload>(true, base.tree);
  testing_placement::buildPayload* made = payload.get();
  ASSERT_TRUE(made->ok);
  for (const auto& e : fs::recursive_directory_iterator(made->dir.path()))
    ::chown(e.path().c_str(), kInstallerProgramNobody, kInstallerProgramNobody);
  ::chown(made->dir.path().c_str(), kInstallerProgramNobody, kInstallerProgramNobody);
  // No Ollama anywhere (VEMO_OLLAMA_PATH names a missing file): the local AI
  // step provisions the pinned runtime, which this build's settings do not
  // pin, so the install is graded DEGRADED with the table's refusal.
  const std::vector<std::string> env = {"VEMO_INSTALLER_TEST_SETTINGS=" + made->settings,
                                        "VEMO_OLLAMA_PATH=" + made->dir.path() + "/no-ollama"};

  nobodyHome h;
  ran first = h.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, env);
  EXPECT_EQ(first.code, 1) << first.out << first.err;
  EXPECT_EQ(first.err,
            "✘ Setting up Ollama stopped: install pinned Ollama runtime: pinned Ollama SHA-256 has the wrong length\n"
            "The verified app files remain in place.\n");
  EXPECT_NE(first.out.find("[1/4] Checking your computer …\nSelected install location: " + h.target + "\n"),
            std::string::npos);
  EXPECT_NE(first.out.find("[2/4] Placing and verifying the app files …\n  ✔ App files placed at " + h.target + "\n"
                           "  ✔ Private folders, data files, and app launch permissions were verified.\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("  ✔ The bundled private search index started and answered.\n"), std::string::npos);
  EXPECT_NE(first.out.find("\nApp files are complete and match this installer.\n\n"
                           "[3/4] Installing and confirming Ollama …\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("  NOT WORKING:\n    • install and verify Ollama\n"), std::string::npos) << first.out;
  EXPECT_FALSE(fs::exists(h.target + "/runtime/ollama-v0.32.0-linux-amd64"));

  ran again = h.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, env);
  EXPECT_EQ(again.code, 1) << again.out << again.err;
  EXPECT_NE(again.out.find("  ✔ The existing installation and every app file were re-verified; no app file was "
                           "rewritten.\n"),
            std::string::npos)
      << again.out;

  // VE MO running (its Qdrant holds the port) over a READY installation of
  // this build: nothing is published, the stamp and report stay.
  const compiledPayloadMetadata build = CompiledPayloadMetadata();
  InstallStamp ready;
  ready.Schema = 2;
  ready.InstallerVersion = build.InstallerVersion;
  ready.AppCommit = build.AppCommit;
  ready.InstalledUTC = "2026-02-01T10:00:00Z";
  ready.OS = "linux";
  ready.Arch = "amd64";
  ready.Ollama = {"/usr/local/bin/ollama", "0.32.0"};
  ready.Qdrant = {"bin/qdrant", "1.18.2", "verified"};
  ready.Verify = {"pass", "pass"};
  ready.Result = "READY";
  InstallReport report;
  report.Result = "READY";
  report.InstalledAt = core::Date(2026, 2, 1, 10, 0, 0, 0, core::Location::UTC());
  report.Computer = "c";
  report.InstallerVersion = build.InstallerVersion;
  report.AppCommit = build.AppCommit;
  for (std::string_view code : gradedReportSteps) report.Steps.push_back({std::string(code), "pass", "d", "", true});
  // Published as the owner of the installation.
  const pid_t writer = ::fork();
  if (writer == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kInstallerProgramNobody) != 0 || ::setuid(kInstallerProgramNobody) != 0) ::_exit(125);
    ::_exit(WriteInstallArtifacts(h.target, report, ready, "s@x.invalid") ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string stampBefore = slurp(h.target + "/data/install-stamp.json");
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The install just run may leave the port in TIME-WAIT; a live listener
    // holds it all the same.
    const int one = 1;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(fd, 1);
    ran busy = h.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, env);
    ::close(fd);
    EXPECT_EQ(busy.code, 1) << busy.out << busy.err;
    EXPECT_NE(busy.err.find("✘ The private search index could not be checked because 127.0.0.1:" +
                            std::to_string(port) + " is in use. Close VE MO and run this installer again.\n"),
              std::string::npos)
        << busy.err;
  }
  EXPECT_EQ(slurp(h.target + "/data/install-stamp.json"), stampBefore);

  // A target holding something this installer did not place: the
  // placement refuses it and the failure report goes to HOME, not into it.
  nobodyHome stranger;
  fs::create_directories(stranger.target);
  std::ofstream(stranger.target + "/notes.txt") << "mine";
  for (const auto& e : fs::recursive_directory_iterator(stranger.home)) ::chown(e.path().c_str(), kInstallerProgramNobody, kInstallerProgramNobody);
  ::chmod((stranger.home + "/.local").c_str(), 0700);
  ::chmod((stranger.home + "/.local/share").c_str(), 0700);
  ::chmod(stranger.target.c_str(), 0700);
  ran refused = stranger.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, env);
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_TRUE(refused.err.starts_with("✘ App placement stopped: ")) << refused.err;
  EXPECT_FALSE(fs::exists(stranger.target + "/INFO"));
  EXPECT_NE(stranger.homeReport().find("Result: DID NOT FINISH\n"), std::string::npos);
}

// A test payload whose config.json names free ports, a release archive
// (bin/ollama is vemo-standins, beside a library, its link and filler bytes)
// served by the HTTPS release stand-in, and test-flavour settings pinning
// that archive; env is what an install as nobody needs (no Ollama on PATH,
// VEMO_OLLAMA_PATH naming a missing file). ok() is false, and why() says
// why, when this build cannot make it.
struct pinnedRuntimeInstall {
  testsupport::HTTPSReleaseStandIn server{{std::string(testing_ollama::kReleaseHost), std::string(testing_ollama::kAssetHost)}};
  std::unique_ptr<testing_placement::buildPayload> base, payload;
  std::string archive;
  std::vector<std::string> env;
  std::string skip;  // why the test is skipped, when it is
  int appPort = 0;   // the config's listen_addr port
  int qdrantPort = 0, ollamaPort = 0;  // the config's qdrant_url and ollama_url ports

  // filler: incompressible bytes added to the archive, so that the
  // download and the extraction last long enough to be interrupted.
  // program: when set, the payload's VEMO is this file (the real desktop
  // program) instead of the test payload's placeholder.
  explicit pinnedRuntimeInstall(size_t filler = 0, const std::string& program = "") {
    // The stand-in listens first, so the free ports chosen below are not its own.
    if (server.Err()) {
      skip = "the release stand-in did not start: " + server.Err().message();
      return;
    }
    const int port = testsupport::FreeLoopbackPortPair();
    ollamaPort = testsupport::FreeLoopbackPortPair();
    for (int i = 0; i < 20 && ollamaPort >= port - 1 && ollamaPort <= port + 1; ++i) {
      ollamaPort = testsupport::FreeLoopbackPortPair();
    }
    appPort = testsupport::FreeLoopbackPortPair();
    for (int i = 0; i < 20 && (std::abs(appPort - port) <= 1 || std::abs(appPort - ollamaPort) <= 1); ++i)
      appPort = testsupport::FreeLoopbackPortPair();
    if (port <= 0 || ollamaPort <= 0 || appPort <= 0) {
      skip = "no free loopback ports";
      return;
    }
    qdrantPort = port;
    base = std::make_unique<testing_placement::buildPayload>(true);
    if (!base->ok) {
      skip = "this build has no app commit (git could not tell)";
      return;
    }
    std::ofstream(base->tree + "/config.json", std::ios::trunc)
        << R"({"ollama_url": "http://127.0.0.1:)" << ollamaPort << R"(", "qdrant_url": "http://127.0.0.1:)" << port
        << R"(", "listen_addr": "127.0.0.1:)" << appPort
        // The desktop program's own checks use the models the Ollama
        // stand-in holds (its embedding model has vector_dim's 1024).
        << (program.empty() ? R"(", "embed_model": "nomic-embed-text", "gen_model": "llama3")"
                            : R"(", "embed_model": "bge-m3", "gen_model": "qwen2.5:3b")")
        // The desktop program reads its config.json strictly: every key.
        << (program.empty() ? "" : R"(, "collection": "vemo", "vector_dim": 1024, "chunk_tokens": 500,
        "chunk_overlap": 75, "data_dir": "data", "policy_path": "policy.json", "crawl_delay_ms": 500,
        "crawl_max_pages": 500, "plumbing_model": "", "gen_ctx": 8192, "gen_threads": 0, "import_mode": "auto",
        "model_catalog_url": "https://models.test/models.json", "import_pace_factor": 0, "embed_threads": 0)")
        << "}";
    if (!program.empty()) {
      fs::remove(base->tree + "/VEMO");
      fs::copy_file(program, base->tree + "/VEMO");
    }
    payload = std::make_unique<testing_placement::buildPayload>(true, base->tree);
    testing_placement::buildPayload* made = payload.get();
    if (!made->ok) {
      skip = "the test payload could not be built";
      return;
    }

    testing::TarWriter w;
    w.File("bin/ollama", slurp(VEMO_STANDINS_BIN), 0755);
    w.File("lib/ollama/libggml-base.so", std::string(4096, 'g'));
    w.Link("lib/ollama/libggml-base.so.0", "libggml-base.so");
    if (filler > 0) {
      const std::string bytes = testing::IncompressibleBytes().Take(filler);
      w.File("lib/ollama/libggml-filler.so", bytes);
    }
    archive = testing::ZstdCompress(w.Finish());
    const std::string receipt = testing_ollama::receiptDigestOf(archive, made->dir.path());
    if (receipt.empty()) {
      skip = "the archive's receipt digest could not be computed";
      return;
    }
    testsupport::HTTPSReleaseStandIn::Knobs k;
    k.archivePath = std::string(testing_ollama::kArchivePath);
    k.archive = archive;
    server.Set(k);
    const std::string ca = made->dir / "release-ca.pem";
    fs::copy_file(server.CAFile(), ca);
    std::string rules;
    for (const std::string& r : server.ConnectTo()) rules += (rules.empty() ? "\"" : ", \"") + r + "\"";
    std::ofstream(made->settings, std::ios::trunc)
        << R"({"manifest": "manifest.json", "tree": "tree", "approved_qdrant_digests": {"linux/amd64": ")"
        << made->qdrantDigest << R"("}, "ollama": {"allowed_download_hosts": ["releases.test", "assets.test"],
        "archive_digests": {"linux/amd64": ")" << core::SHA256Hex(archive) << R"("},
        "receipt_digests": {"linux/amd64": ")" << receipt << R"("},
        "archive_sizes": {"linux/amd64": )" << archive.size() << R"(},
        "ca_file": ")" << ca << R"(", "connect_to": [)" << rules << "]}}";
    for (const auto& e : fs::recursive_directory_iterator(made->dir.path())) ::chown(e.path().c_str(), kInstallerProgramNobody, kInstallerProgramNobody);
    ::chown(made->dir.path().c_str(), kInstallerProgramNobody, kInstallerProgramNobody);
    ::chmod(made->dir.path().c_str(), 0755);
    env = {"VEMO_INSTALLER_TEST_SETTINGS=" + made->settings, "VEMO_OLLAMA_PATH=" + made->dir.path() + "/no-ollama"};
  }

  // The download cache's name in the runtime folder.
  std::string cacheName() const {
    return ".ollama-linux-amd64.tar.zst." + core::SHA256Hex(archive).substr(0, 16) + ".partial";
  }
};

// True while a process still runs (not a zombie) whose program is the
// pinned runtime's bin/ollama below h's install folder, or the test
// installer (which is also the guardian) started for h: its environment
// holds h's HOME. Installers of other tests, which ctest may run at the same
// time, are not this run's.
bool installerProcessesLeft(const nobodyHome& h) {
  const std::string ollama = h.target + "/runtime/ollama-v0.32.0-linux-amd64/bin/ollama";
  if (!testsupport::LiveProcesses([&](std::string_view argv0, std::string_view) { return argv0 == ollama; }).empty()) {
    return true;
  }
  const std::string home = "HOME=" + h.home;
  for (pid_t pid : testsupport::LiveProcesses(
           [&](std::string_view argv0, std::string_view) { return argv0 == VEMO_INSTALLER_TEST_BIN; })) {
    auto environ = platform::ReadFile("/proc/" + std::to_string(pid) + "/environ");
    if (!environ) continue;  // gone meanwhile
    for (std::string_view rest = *environ; !rest.empty();) {
      const size_t end = rest.find('\0');
      if (rest.substr(0, end) == home) return true;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return false;
}

// Processes of a run end within seconds of it; a loaded machine may take
// longer, and only that they end matters.
constexpr auto kProcessesEnd = std::chrono::seconds(60);

// The whole install with the local AI step: no Ollama anywhere, so the
// pinned runtime is downloaded from the HTTPS release stand-in (its
// bin/ollama is vemo-standins), verified, published with its receipt and
// started through the guardian (this program again) on the configured
// port, then stopped. READY; a rerun reuses the runtime without a download;
// no Ollama and no guardian are left.
TEST_F(InstallerProgram, TestFlavourInstallProvisionsAndStartsThePinnedRuntime) {
  if (!enoughDisk()) GTEST_SKIP() << "less than 4.5 GiB free on the test disk";
  pinnedRuntimeInstall setup;
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
  testsupport::HTTPSReleaseStandIn& server = setup.server;
  const std::vector<std::string>& env = setup.env;

  nobodyHome h;
  ran first = h.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, env);
  EXPECT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_NE(first.out.find("  • Downloading pinned Ollama 0.32.0 for linux/amd64 ("), std::string::npos) << first.out;
  EXPECT_NE(first.out.find("  ✔ Pinned Ollama runtime published atomically; verified download cache removed.\n"),
            std::string::npos);
  EXPECT_NE(first.out.find("  ✔ Ollama was started, answered on this computer, and was stopped again.\n"),
            std::string::npos)
      << first.out;
  EXPECT_NE(first.out.find("✅"), std::string::npos) << first.out;
  const std::string runtime = h.target + "/runtime/ollama-v0.32.0-linux-amd64";
  EXPECT_TRUE(fs::exists(runtime + "/.vemo-ollama-runtime.json"));
  const std::string stamp = slurp(h.target + "/data/install-stamp.json");
  EXPECT_NE(stamp.find("\"READY\""), std::string::npos) << stamp;
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_FALSE(fs::exists(h.target + "/.vemo-installer-ollama-owner.json"));
  EXPECT_TRUE(testing::WaitUntil([&] { return !installerProcessesLeft(h); }, kProcessesEnd));

  ran again = h.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, env);
  EXPECT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(again.out.find("Downloading pinned Ollama"), std::string::npos) << again.out;
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(slurp(h.target + "/data/install-stamp.json").find("\"READY\""), std::string::npos);
  EXPECT_TRUE(testing::WaitUntil([&] { return !installerProcessesLeft(h); }, kProcessesEnd));
}

// The running processes (not zombies) whose program, argv[0], lies below
// target: the installed VEMO and the services it starts from the tree.
std::vector<pid_t> treeProcesses(const std::string& target) {
  const std::string below = target + "/";
  return testsupport::LiveProcesses([&](std::string_view argv0, std::string_view) { return argv0.starts_with(below); });
}

// True when GET /api/status on the page at port answers 200 to a request
// made as uid: the page answers only connections of its own account. The
// child makes system calls only, as a fork of a process with threads must.
bool pageAnswersAs(uid_t uid, int port) {
  const std::string request =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(125);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const timeval limit{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) ::_exit(2);
    for (size_t sent = 0; sent < request.size();) {
      const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
      if (n <= 0) ::_exit(2);
      sent += static_cast<size_t>(n);
    }
    static constexpr char ok[] = "HTTP/1.1 200 ";
    char head[sizeof ok - 1];
    for (size_t got = 0; got < sizeof head;) {
      const ssize_t n = ::read(fd, head + got, sizeof head - got);
      if (n <= 0) ::_exit(2);
      got += static_cast<size_t>(n);
    }
    ::_exit(std::memcmp(head, ok, sizeof head) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whatever of an installed tree a test started ends with the test, even
// when it fails half-way: the program it started and has not yet waited
// for, and every process running from below the install folder, are killed
// by their process ids.
struct endInstalledTree {
  std::string target;
  pid_t running = -1;  // started by the test and not yet waited for
  ~endInstalledTree() {
    if (running > 0) {
      ::kill(running, SIGKILL);
      ::waitpid(running, nullptr, 0);
    }
    for (pid_t pid : treeProcesses(target)) ::kill(pid, SIGKILL);
  }
};

// The desktop program placed by a whole install (the payload's VEMO is this
// build's vemo) against the installed services (bin/qdrant and the pinned
// runtime's bin/ollama are vemo-standins). With VEMO_INSTALL_VERIFY=1 and
// no Ollama but the pinned runtime, it passes its self-test, opens no page
// and leaves nothing running. An installer lies beside the install folder,
// so the stamp check is live: an ordinary start accepts the stamp as
// written, serves and opens its page once and ends on SIGTERM with nothing
// left running; with a listener holding the page port it stops at that
// check (no service started); with the stamp changed after the install to
// another platform it is refused and names why.
TEST_F(InstallerProgram, TheInstalledProgramStartsAgainstTheStampItsInstallerWrote) {
  if (!enoughDisk()) GTEST_SKIP() << "less than 4.5 GiB free on the test disk";
  pinnedRuntimeInstall setup(0, VEMO_APP_BIN);
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;

  nobodyHome h;
  endInstalledTree guard{h.target};
  ran install = h.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, setup.env);
  ASSERT_EQ(install.code, 0) << install.out << install.err;
  ASSERT_TRUE(testing::WaitUntil([&] { return !installerProcessesLeft(h); }, kProcessesEnd));
  const std::string program = h.target + "/VEMO";
  ASSERT_EQ(slurp(program), slurp(VEMO_APP_BIN));
  ASSERT_TRUE(fs::exists(h.target + "/runtime/ollama-v0.32.0-linux-amd64/bin/ollama"));
  const std::string installer = h.home + "/.local/share/vemo-installer";
  std::ofstream(installer) << "";

  // A fake xdg-open first on PATH records the pages it is asked to open.
  const std::string opener = h.dir / "opener";
  fs::create_directories(opener);
  std::ofstream(opener + "/xdg-open") << "#!/bin/sh\necho \"$@\" >> '" << opener << "/opened'\n";
  ::chmod((opener + "/xdg-open").c_str(), 0755);
  ASSERT_EQ(::chown(opener.c_str(), kInstallerProgramNobody, kInstallerProgramNobody), 0);
  auto opened = [&] {
    std::vector<std::string> lines;
    std::istringstream all(slurp(opener + "/opened"));
    for (std::string line; std::getline(all, line);) lines.push_back(line);
    return lines;
  };
  // No Ollama on PATH and no VEMO_OLLAMA_PATH: the program finds the
  // pinned runtime the installer placed.
  const std::vector<std::string> desktop = {"PATH=" + opener + ":/usr/bin:/bin", "DISPLAY=:0"};
  // Every program of the install (VEMO, bin/qdrant, the runtime's ollama,
  // and whatever they fork) runs from below the install folder. Their ports
  // say nothing once they let them go: another test may bind them then.
  auto nothingLeft = [&] { return treeProcesses(h.target).empty(); };
  const std::string appURL = "http://127.0.0.1:" + std::to_string(setup.appPort);

  std::vector<std::string> verifyEnv = desktop;
  verifyEnv.push_back("VEMO_INSTALL_VERIFY=1");
  guard.running = h.start(program, {}, verifyEnv);
  ran verified = h.finish(guard.running);
  guard.running = -1;
  EXPECT_EQ(verified.code, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("  • VE MO started without opening a browser; testing one bounded answer …\n"),
            std::string::npos)
      << verified.out;
  EXPECT_TRUE(verified.out.ends_with("VE MO installer verification passed; no browser was opened.\n"))
      << verified.out << verified.err;
  EXPECT_TRUE(opened().empty());
  EXPECT_TRUE(testing::WaitUntil(nothingLeft, std::chrono::seconds(20)))
      << "a process of the installed tree outlived the verification";

  // An ordinary start accepts the stamp, serves its page and opens it once;
  // SIGTERM ends it.
  guard.running = h.start(program, {}, desktop);
  // Asked at most every 50 ms: each question is a process of its own.
  auto lastAsked = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const bool served = testing::WaitUntil(
      [&] {
        if (std::chrono::steady_clock::now() - lastAsked < std::chrono::milliseconds(50)) return false;
        lastAsked = std::chrono::steady_clock::now();
        return pageAnswersAs(kInstallerProgramNobody, setup.appPort);
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(served) << "the page did not answer";
  if (served) {
    EXPECT_TRUE(testing::WaitUntil([&] { return !opened().empty(); }, std::chrono::seconds(20)));
  }
  ::kill(guard.running, SIGTERM);
  ran started = h.finish(guard.running);
  guard.running = -1;
  EXPECT_EQ(started.code, 0) << started.out << started.err;
  EXPECT_EQ(started.err.find("setup isn't finished"), std::string::npos) << started.err;
  EXPECT_EQ(opened(), std::vector<std::string>{appURL}) << started.out << started.err;
  EXPECT_TRUE(testing::WaitUntil(nothingLeft, std::chrono::seconds(20)))
      << "a process of the installed tree outlived the SIGTERM";

  // Another app takes the port. The page's closed connections may still
  // hold it in TIME_WAIT, which a listener that reuses the address (as any
  // server does) is not kept from.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(setup.appPort));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(fd, 4), 0);

  ran accepted = h.run(program, {});
  EXPECT_EQ(accepted.code, 1) << accepted.out << accepted.err;
  EXPECT_NE(accepted.err.find("Another app is already using " + appURL + ". Stop it before starting this VE MO folder.\n"),
            std::string::npos)
      << accepted.out << accepted.err;
  EXPECT_EQ(accepted.err.find("setup isn't finished"), std::string::npos) << accepted.err;

  // The stamp changed after the install: same size, another architecture.
  const std::string stampPath = h.target + "/data/install-stamp.json";
  std::string stamp = slurp(stampPath);
  const size_t arch = stamp.find("\"amd64\"");
  ASSERT_NE(arch, std::string::npos) << stamp;
  stamp.replace(arch, 7, "\"arm64\"");
  {
    std::fstream f(stampPath, std::ios::in | std::ios::out | std::ios::binary);
    f << stamp;
  }
  ran refused = h.run(program, {});
  ::close(fd);
  EXPECT_EQ(refused.code, 1) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("VE MO setup isn't finished on this computer.\n"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Installer: " + installer + "\n"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("Setup check: the install stamp is for linux/arm64, not linux/amd64\n"), std::string::npos)
      << refused.err;
  EXPECT_EQ(refused.err.find("Another app is already using"), std::string::npos) << refused.err;
}

// The installer SIGKILLed at each moment of the local AI step that leaves
// something on disk (the download cache being written, the extraction
// stage, the published runtime, the ownership record of a started Ollama),
// then run again: the rerun ends READY from what the killed run left, and
// no Ollama or guardian outlives either run.
TEST_F(InstallerProgram, AnInstallKilledDuringTheLocalAIStepCompletesOnTheRerun) {
  if (!enoughDisk()) GTEST_SKIP() << "less than 4.5 GiB free on the test disk";
  pinnedRuntimeInstall setup(24 << 20);
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
  struct moment {
    std::string name;
    std::string path;  // below the install folder; the kill follows its appearance
    std::size_t entries = 0;  // when set, path is a folder and the kill waits until it holds this many
  };
  const std::string runtimeDir = "runtime/";
  // The extraction moment waits for the stage to hold more than its identity
  // file: a stage killed before its identity is complete is, by design, not
  // recognised as the installer's own and is left for the person to remove.
  std::vector<moment> moments(4);
  moments[0].name = "download";
  moments[0].path = runtimeDir + setup.cacheName();
  moments[1].name = "extraction";
  moments[1].path = runtimeDir + "ollama-v0.32.0-linux-amd64.extracting";
  moments[1].entries = 2;
  moments[2].name = "publication";
  moments[2].path = runtimeDir + "ollama-v0.32.0-linux-amd64";
  moments[3].name = "ownership record";
  moments[3].path = ".vemo-installer-ollama-owner.json";
  auto reached = [](const moment& m, const std::string& watched) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(watched, ec))) return false;
    if (m.entries == 0) return true;
    std::size_t n = 0;
    for (fs::directory_iterator it(watched, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n >= m.entries;
  };
  // A moment can be short (a download or an extraction on a fast disk), and
  // on a loaded machine the install can pass it between two looks. So the
  // install is frozen (SIGSTOP) once the moment is seen, and killed there:
  // when, frozen, it is still inside the moment, that attempt is the one the
  // rerun is tried on; when it had passed the moment or ended, it is tried
  // again in a fresh folder.
  constexpr int kAttempts = 5;
  for (const moment& m : moments) {
    SCOPED_TRACE(m.name);
    std::unique_ptr<nobodyHome> home;
    for (int attempt = 1; attempt <= kAttempts && !home; ++attempt) {
      auto h = std::make_unique<nobodyHome>();
      const pid_t pid = h->start(VEMO_INSTALLER_TEST_BIN, {"--install"}, setup.env);
      const std::string watched = h->target + "/" + m.path;
      int status = 0;
      bool exited = false;
      const bool seen = testing::WaitUntil(
          [&] {
            if (reached(m, watched)) return true;
            exited = ::waitpid(pid, &status, WNOHANG) == pid;
            return exited;
          },
          std::chrono::seconds(60));
      ASSERT_TRUE(seen) << "the install neither reached " << m.path << " nor ended";
      bool frozen = false;
      if (!exited) {
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        ASSERT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
        frozen = WIFSTOPPED(status);
      }
      const bool inside = frozen && reached(m, watched);
      if (inside) {
        EXPECT_TRUE(installerProcessesLeft(*h)) << "the running install is not seen as this run's";
      }
      if (frozen) {
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        ran killed = h->finish(pid);
        EXPECT_EQ(killed.code, -1);
      }
      EXPECT_TRUE(testing::WaitUntil([&] { return !installerProcessesLeft(*h); }, kProcessesEnd))
          << "a guardian or Ollama outlived the killed installer";
      if (inside) home = std::move(h);
    }
    ASSERT_TRUE(home) << "the install passed " << m.path << " before it could be stopped, " << kAttempts << " times";
    nobodyHome& h = *home;

    ran again = h.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, setup.env);
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    EXPECT_NE(slurp(h.target + "/data/install-stamp.json").find("\"READY\""), std::string::npos) << again.out;
    EXPECT_TRUE(fs::exists(h.target + "/runtime/ollama-v0.32.0-linux-amd64/.vemo-ollama-runtime.json"));
    EXPECT_FALSE(fs::exists(h.target + "/runtime/ollama-v0.32.0-linux-amd64.extracting"));
    EXPECT_FALSE(fs::exists(h.target + "/runtime/" + setup.cacheName()));
    EXPECT_FALSE(fs::exists(h.target + "/.vemo-installer-ollama-owner.json"));
    EXPECT_TRUE(testing::WaitUntil([&] { return !installerProcessesLeft(h); }, kProcessesEnd));
  }
}

// The whole install with the pinned runtime, whose started Ollama (the
// stand-in, told through VEMO_STANDIN_FAULTS, which the guardian passes on)
// answers version 0.31.9 on its API while its executable reports 0.32.0:
// the service check fails, so the install is DEGRADED (exit 1) with the
// version message on the console, in the report and as the failed step;
// the runtime stays published; the started Ollama was stopped and no
// process or ownership record is left.
TEST_F(InstallerProgram, AnInstallWhoseStartedOllamaAnswersAnOlderVersionIsDegraded) {
  if (!enoughDisk()) GTEST_SKIP() << "less than 4.5 GiB free on the test disk";
  pinnedRuntimeInstall setup;
  if (!setup.skip.empty()) GTEST_SKIP() << setup.skip;
  std::vector<std::string> env = setup.env;
  env.push_back("VEMO_STANDIN_FAULTS=ollama:version=0.31.9");
  const std::string message =
      "the running Ollama service is 0.31.9, older than required 0.32.0; stop or update that separately installed "
      "service, then rerun";

  nobodyHome h;
  ran install = h.run(VEMO_INSTALLER_TEST_BIN, {"--install"}, env);
  EXPECT_EQ(install.code, 1) << install.out << install.err;
  EXPECT_EQ(install.err, "✘ Setting up Ollama stopped: " + message + "\nThe verified app files remain in place.\n");
  EXPECT_NE(install.out.find("  ✔ Pinned Ollama runtime published atomically; verified download cache removed.\n"),
            std::string::npos)
      << install.out;
  EXPECT_NE(install.out.find("  WORKING:\n    • the app files are placed and their bundled search-index bytes are "
                             "verified\n    • the private search index starts and answers\n    • Ollama is installed\n"
                             "  NOT WORKING:\n    • start and verify Ollama\n"),
            std::string::npos)
      << install.out;
  EXPECT_EQ(install.out.find("✅"), std::string::npos) << install.out;

  const std::string stamp = slurp(h.target + "/data/install-stamp.json");
  EXPECT_NE(stamp.find("\"result\": \"DEGRADED\""), std::string::npos) << stamp;
  EXPECT_NE(stamp.find("\"ollama_service\": \"fail\""), std::string::npos) << stamp;
  EXPECT_NE(stamp.find("\"qdrant_smoke\": \"pass\""), std::string::npos) << stamp;
  EXPECT_NE(stamp.find("\"version\": \"0.32.0\""), std::string::npos) << stamp;  // the executable's
  const std::string report = slurp(h.target + "/INFO/INSTALL-REPORT.txt");
  EXPECT_NE(report.find("Result: DEGRADED\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  [✔] Installed or found Ollama\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  [✘] Start or verify Ollama on the local computer — " + message + "\n"), std::string::npos)
      << report;

  EXPECT_TRUE(fs::exists(h.target + "/runtime/ollama-v0.32.0-linux-amd64/.vemo-ollama-runtime.json"));
  EXPECT_EQ(setup.server.Requests().size(), 1u);
  EXPECT_FALSE(fs::exists(h.target + "/.vemo-installer-ollama-owner.json"));
  EXPECT_TRUE(testing::WaitUntil([&] { return !installerProcessesLeft(h); }, kProcessesEnd));
}

}  // namespace
}  // namespace vemo::installer
