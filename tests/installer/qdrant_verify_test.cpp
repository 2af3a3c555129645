// The shipped Qdrant's checks: preflight digest, the placed file's integrity,
// its --version run from the held file, and the smoke test, with
// vemo-standins copied in as bin/qdrant (a regular file, acting as qdrant by
// its name) and its digest approved through the test settings file. After
// every smoke case: no smoke folder in T and no process of bin/qdrant left.
#include "internal/installer/qdrant_verify.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/core/crypto.h"
#include "internal/core/encoding.h"
#include "internal/core/strings.h"
#include "internal/installer/payload_files.h"
#include "internal/platform/file.h"
#include "internal/platform/proc.h"
#include "internal/platform/service_process.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/listener.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using testing_placement::testManifest;

std::string digestOf(const std::string& path) {
  auto d = platform::SHA256File(path);
  EXPECT_OK(d);
  return d ? core::HexEncode(std::span<const uint8_t>(d->data(), d->size())) : std::string();
}

BuildSettings approving(const std::string& digest) {
  BuildSettings s = buildSettingsFromCache();
  s.ApprovedQdrantDigests = {"linux/amd64=" + digest};
  return s;
}

// The pids whose argv[0] is path.
std::vector<int> qdrantVerifyProcessesOf(const std::string& path) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(in, argv0, '\0');
    if (argv0 == path) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// A listener held on 127.0.0.1:port for the life of the object.
struct busyPort {
  int fd = -1;
  explicit busyPort(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(fd, 1);
  }
  ~busyPort() { ::close(fd); }
};

// An install folder whose bin/qdrant is a copy of vemo-standins (0700).
struct qdrantTarget {
  testing::TempDir dir;
  std::string target, qdrant, digest;
  qdrantTarget() : target(dir / "VE MO"), qdrant(target + "/bin/qdrant") {
    fs::create_directories(target + "/bin");
    ::chmod(dir.path().c_str(), 0700);
    ::chmod(target.c_str(), 0700);
    ::chmod((target + "/bin").c_str(), 0700);
    fs::copy_file(VEMO_STANDINS_BIN, qdrant);
    ::chmod(qdrant.c_str(), 0700);
    digest = digestOf(qdrant);
  }
  bool smokeFolderLeft() const {
    for (const auto& e : fs::directory_iterator(target)) {
      if (e.path().filename().string().starts_with(qdrantSmokePrefix)) return true;
    }
    return false;
  }
  // The smoke test of this target with the port asked for, as a rerun makes it.
  core::Error smoke(int port) const {
    qdrantSmokeOptions opts;
    opts.Settings = approving(digest);
    ollamaSetupConfig cfg;
    cfg.QdrantURL = "http://127.0.0.1:" + std::to_string(port);
    return verifyQdrantSmoke(target, cfg, opts);
  }
};

TEST(QdrantChecks, ApprovedDigestAndPreflight) {
  BuildSettings s;
  s.ApprovedQdrantDigests = {"linux/arm64=" + std::string(64, 'b'), "linux/amd64=" + std::string(64, 'a')};
  EXPECT_EQ(*approvedQdrantHash(s, "linux", "amd64"), std::string(64, 'a'));
  EXPECT_EQ(approvedQdrantHash(BuildSettings{}, "linux", "amd64").error().message(),
            "no approved Qdrant hash for linux/amd64");

  validatedPayload p{testManifest(), nullptr};
  EXPECT_TRUE(verifyPayloadQdrantPreflight(p, s).Is(errPayloadUnavailable));
  auto tree = rootPayloadTree::Open(testing_placement::kPayloadFolder);
  ASSERT_OK(tree);
  p.Files = std::make_shared<const rootPayloadTree>(std::move(*tree));
  std::string recorded;
  for (const auto& f : p.Manifest.Files) {
    if (f.Path == "bin/qdrant") recorded = f.SHA256;
  }
  EXPECT_FALSE(verifyPayloadQdrantPreflight(p, approving(recorded)));
  EXPECT_EQ(verifyPayloadQdrantPreflight(p, s).message(),
            "embedded Qdrant hash " + recorded + " does not match approved linux/amd64 hash " + std::string(64, 'a'));
  EXPECT_EQ(verifyPayloadQdrantPreflight(p, BuildSettings{}).message(), "no approved Qdrant hash for linux/amd64");
  validatedPayload missing = p;
  std::erase_if(missing.Manifest.Files, [](const payloadformat::File& f) { return f.Path == "bin/qdrant"; });
  EXPECT_EQ(verifyPayloadQdrantPreflight(missing, s).message(), "embedded payload is missing Qdrant at bin/qdrant");
}

TEST(QdrantChecks, VersionOutputAndExcerpt) {
  struct Case {
    std::string output, want;  // want: version, or the error text
  };
  const std::string jemalloc(qdrantJemallocNotice);
  std::vector<Case> cases = {
      {"qdrant 1.18.2\n", "1.18.2"},
      {"qdrant v1.18.2", "1.18.2"},
      {"\r\n" + jemalloc + "\r\n\r\n  qdrant 1.18.2  \r\n\n", "1.18.2"},
      {"qdrant 1.18.3\n", "1.18.3"},
      {"Qdrant 1.18.2\n", "Qdrant version output contains unrecognized text: Qdrant 1.18.2"},
      {"qdrant 1.18.2\nqdrant 1.18.2\n",
       "Qdrant version output must contain exactly one full version line, found 2: qdrant 1.18.2 qdrant 1.18.2"},
      {jemalloc + "\n", "Qdrant version output must contain exactly one full version line, found 0: " + jemalloc},
      {"", "Qdrant version output must contain exactly one full version line, found 0: <no output>"},
      {"qdrant 1.18\n", "Qdrant version output contains unrecognized text: qdrant 1.18"},
  };
  for (const Case& c : cases) {
    auto got = parseExactQdrantVersionOutput(c.output);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.output;
  }
  EXPECT_EQ(boundedCommandOutput(" a\tb\r\nc \n"), "a b  c");
  EXPECT_EQ(boundedCommandOutput(" \n"), "<no output>");
  EXPECT_EQ(boundedCommandOutput(std::string(600, 'x')), std::string(512, 'x') + "…");
  EXPECT_EQ(boundedCommandOutput(std::string(512, 'x')), std::string(512, 'x'));
}

TEST(QdrantChecks, ControlledEnvironmentAndOrigin) {
  auto env = controlledQdrantSmokeEnvironment(
      {"PATH=/bin", "qdrant__service__http_port=1", "QDRANT__X=1", "Qdrant__y", "QDRANT_KEEP=1"}, "/t/s/storage", 6333,
      6334);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "QDRANT_KEEP=1", "QDRANT__STORAGE__STORAGE_PATH=/t/s/storage",
                                           "QDRANT__STORAGE__SNAPSHOTS_PATH=/t/s/storage/snapshots",
                                           "QDRANT__SERVICE__HOST=127.0.0.1", "QDRANT__SERVICE__HTTP_PORT=6333",
                                           "QDRANT__SERVICE__GRPC_PORT=6334", "QDRANT__TELEMETRY_DISABLED=true"}));
  struct Case {
    std::string url, want;  // want: "origin|port" or the error text
  };
  for (const Case& c : std::vector<Case>{
           {"http://127.0.0.1:6333", "http://127.0.0.1:6333|6333"},
           {" http://[::1]:6333/ ", "http://[::1]:6333|6333"},
           {"http://[::1]:6333//", "config.json qdrant_url must be a plain loopback HTTP origin"},
           {"", "config.json qdrant_url is required for verification"},
           {"http://localhost", "config.json qdrant_url must include an explicit port"},
           {"http://10.0.0.1:6333", "config.json qdrant_url must use localhost or a loopback IP"},
           {"https://localhost:6333", "config.json qdrant_url must be a plain loopback HTTP origin"},
           {"http://localhost:0", "config.json qdrant_url has an invalid port"},
       }) {
    auto got = verifiedQdrantOrigin(c.url);
    EXPECT_EQ(got ? got->Origin + "|" + std::to_string(got->Port) : got.error().message(), c.want) << c.url;
  }
}

TEST(QdrantChecks, IntegrityAndVersionOfThePlacedFile) {
  qdrantTarget t;
  BuildSettings ok = approving(t.digest);
  EXPECT_FALSE(verifyPlacedQdrantIntegrity(t.qdrant, "linux", "amd64", ok));
  core::Error version = verifyPlacedQdrantVersion(t.qdrant, ok);
  EXPECT_FALSE(version) << version.message();
  // The approved digest must be this file's.
  EXPECT_EQ(verifyPlacedQdrantIntegrity(t.qdrant, "linux", "amd64", approving(std::string(64, 'c'))).message(),
            "placed Qdrant hash " + t.digest + " does not match approved hash " + std::string(64, 'c'));
  EXPECT_EQ(verifyPlacedQdrantVersion(t.qdrant, approving(std::string(64, 'c'))).message(),
            "verify the held Qdrant immediately before execution: held Qdrant hash " + t.digest +
                " does not match approved hash " + std::string(64, 'c'));
  // A link at bin/qdrant, even to the approved file, is refused.
  fs::rename(t.qdrant, t.target + "/bin/real");
  fs::create_symlink(t.target + "/bin/real", t.qdrant);
  EXPECT_EQ(verifyPlacedQdrantIntegrity(t.qdrant, "linux", "amd64", ok).message(),
            "placed Qdrant must be a regular file");
  EXPECT_EQ(verifyPlacedQdrantVersion(t.qdrant, ok).message(),
            "hold Qdrant leaf before --version: " + t.qdrant + " is not a stable guarded executable");
}

TEST(QdrantSmoke, PassesAndLeavesNothing) {
  qdrantTarget t;
  const int port = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(port, 0);
  qdrantSmokeOptions opts;
  opts.Settings = approving(t.digest);
  for (const std::string host : {"127.0.0.1", "localhost", "[::1]"}) {
    SCOPED_TRACE(host);
    ollamaSetupConfig cfg;
    // Qdrant listens on 127.0.0.1 whatever loopback spelling is configured,
    // and that is where readiness asks.
    cfg.QdrantURL = "http://" + host + ":" + std::to_string(port) + "/";
    testsupport::ScopedEnv stray("qdrant__service__http_port", "1");
    core::Error err = verifyQdrantSmoke(t.target, cfg, opts);
    EXPECT_FALSE(err) << err.message();
    EXPECT_FALSE(t.smokeFolderLeft());
    EXPECT_TRUE(qdrantVerifyProcessesOf(t.qdrant).empty());
  }
}

TEST(QdrantSmoke, RefusalsBeforeAnythingStarts) {
  qdrantTarget t;
  const int port = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(port, 0);
  qdrantSmokeOptions opts;
  opts.Settings = approving(t.digest);
  auto smoke = [&](int p) {
    ollamaSetupConfig cfg;
    cfg.QdrantURL = "http://127.0.0.1:" + std::to_string(p);
    return verifyQdrantSmoke(t.target, cfg, opts);
  };
  {
    busyPort busy(port);
    core::Error err = smoke(port);
    EXPECT_EQ(err.message(), "required Qdrant smoke-test listener 127.0.0.1:" + std::to_string(port) +
                                 " is already in use");
    ASSERT_NE(err.As<qdrantSmokePortInUse>(), nullptr);
    EXPECT_EQ(err.As<qdrantSmokePortInUse>()->Address, "127.0.0.1:" + std::to_string(port));
  }
  {
    busyPort busy(port + 1);
    EXPECT_EQ(smoke(port).message(), "required Qdrant smoke-test listener 127.0.0.1:" + std::to_string(port + 1) +
                                         " is already in use");
  }
  EXPECT_EQ(smoke(65535).message(), "configured Qdrant HTTP port leaves no bounded gRPC smoke-test port");

  // One byte changed.
  {
    std::fstream f(t.qdrant, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
  }
  const std::string changed = digestOf(t.qdrant);
  EXPECT_EQ(smoke(port).message(), "reverify placed Qdrant integrity: placed Qdrant hash " + changed +
                                       " does not match approved hash " + t.digest);
  EXPECT_FALSE(t.smokeFolderLeft());
  EXPECT_TRUE(qdrantVerifyProcessesOf(t.qdrant).empty());
}

TEST(QdrantSmoke, CompletedStackVerification) {
  qdrantTarget t;
  std::vector<std::string> lines;
  auto write = [&lines](std::string_view l) { lines.emplace_back(l); };
  // No config.json.
  auto missing = verifyCompletedStack(t.target, write);
  EXPECT_EQ(missing.QdrantSmoke.Status, "fail");
  EXPECT_TRUE(missing.QdrantSmoke.Reason.starts_with("read placed verification configuration: inspect config.json: "))
      << missing.QdrantSmoke.Reason;
  EXPECT_TRUE(lines.empty());
  completedStackVerificationHooks incomplete;
  EXPECT_EQ(verifyCompletedStackWithHooks(t.target, write, incomplete).QdrantSmoke.Reason,
            "installer verification dependencies are incomplete");
  completedStackVerificationHooks hooks;
  hooks.LoadConfig = [](const std::string&) { return core::Result<ollamaSetupConfig>(ollamaSetupConfig{}); };
  hooks.VerifyQdrant = [](const std::string&, const ollamaSetupConfig&) {
    return core::Join(core::NewError("first"), core::NewError("second"));
  };
  auto failed = verifyCompletedStackWithHooks(t.target, write, hooks);
  EXPECT_EQ(failed.QdrantSmoke.Status, "fail");
  EXPECT_EQ(failed.QdrantSmoke.Reason, "first second");
  EXPECT_EQ(lines, std::vector<std::string>{"  • Starting the bundled private search index with throwaway storage …\n"});
  hooks.VerifyQdrant = [](const std::string&, const ollamaSetupConfig&) { return core::Error(); };
  auto passed = verifyCompletedStackWithHooks(t.target, nullptr, hooks);
  EXPECT_EQ(passed.QdrantSmoke.Status, "pass");
  EXPECT_EQ(passed.QdrantSmoke.Reason, "");
}


// The stand-in's faults (VEMO_STANDIN_FAULTS, inherited by bin/qdrant and
// kept in the smoke environment: its name does not begin with QDRANT__).
TEST(QdrantSmoke, VersionRunsOfTheHeldFile) {
  qdrantTarget t;
  BuildSettings ok = approving(t.digest);
  struct Case {
    std::string output;  // the --version text the fake prints
    int exit;
    std::string want;
  };
  const std::string longLine = "qdrant says " + std::string(600, 'z');
  std::vector<Case> cases = {
      {"qdrant 1.18.2\n", 0, ""},
      {std::string(qdrantJemallocNotice) + "\n\nqdrant v1.18.2\n", 0, ""},
      {"qdrant 1.18.3\n", 0, "Qdrant version is 1.18.3, expected exactly 1.18.2"},
      {"", 0, "Qdrant version output must contain exactly one full version line, found 0: <no output>"},
      {longLine + "\n", 0,
       "Qdrant version output contains unrecognized text: " + longLine.substr(0, 512) + "…"},
      {"qdrant 1.18.2\n", 3, "Qdrant --version failed: exit status 3 (output: qdrant 1.18.2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output.substr(0, 40));
    const std::string file = t.dir.Write("version.txt", c.output, 0600);
    const std::string faults = "version-file=" + file + ",version-exit=" + std::to_string(c.exit);
    testsupport::ScopedEnv env("VEMO_STANDIN_FAULTS", faults.c_str());
    EXPECT_EQ(verifyPlacedQdrantVersion(t.qdrant, ok).message(), c.want.empty() ? "<nil>" : c.want);
  }
}

TEST(QdrantSmoke, ServersThatEndOrNeverAnswer) {
  qdrantTarget t;
  const int port = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(port, 0);
  qdrantSmokeOptions opts;
  opts.Settings = approving(t.digest);
  opts.ReadyBound = std::chrono::milliseconds(1500);
  ollamaSetupConfig cfg;
  cfg.QdrantURL = "http://localhost:" + std::to_string(port);
  const std::string record = t.dir / "record.txt";
  struct Case {
    std::string faults, want;  // want empty: passes
  };
  std::vector<Case> cases = {
      {"exit,exit-status=0", "bundled Qdrant smoke process stopped early: process exited before its API became ready"},
      {"exit", "bundled Qdrant smoke process stopped early: exit status 1"},
      {"status-seq=404:204", ""},
      {"silent", "bundled Qdrant did not answer at http://127.0.0.1:" + std::to_string(port) + "/ within 1.5s"},
      {"record=" + record, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    testsupport::ScopedEnv env("VEMO_STANDIN_FAULTS", c.faults.c_str());
    testsupport::ScopedEnv stray("qdrant__service__http_port", "1");
    EXPECT_EQ(verifyQdrantSmoke(t.target, cfg, opts).message(), c.want.empty() ? "<nil>" : c.want);
    EXPECT_FALSE(t.smokeFolderLeft());
    EXPECT_TRUE(qdrantVerifyProcessesOf(t.qdrant).empty());
  }
  // The server's environment: no inherited QDRANT__ name in any case, the six
  // settings, the storage inside the smoke folder.
  auto text = platform::ReadFile(record);
  ASSERT_OK(text);
  EXPECT_EQ(text->find("env qdrant__service__http_port"), std::string::npos);
  EXPECT_NE(text->find("env QDRANT__SERVICE__HOST=127.0.0.1\n"), std::string::npos);
  EXPECT_NE(text->find("env QDRANT__SERVICE__HTTP_PORT=" + std::to_string(port) + "\n"), std::string::npos);
  EXPECT_NE(text->find("env QDRANT__SERVICE__GRPC_PORT=" + std::to_string(port + 1) + "\n"), std::string::npos);
  EXPECT_NE(text->find("env QDRANT__TELEMETRY_DISABLED=true\n"), std::string::npos);
  EXPECT_NE(text->find("env QDRANT__STORAGE__STORAGE_PATH=" + t.target + "/" + std::string(qdrantSmokePrefix)),
            std::string::npos);
}

// A loopback listener on port whose accepted connection this side closed
// first, so that 127.0.0.1:port keeps a socket in TIME-WAIT after every
// descriptor is closed. False when the fixture could not be built.
bool leaveTimeWait(int port) {
  const int on = 1;
  const int l = ::socket(AF_INET, SOCK_STREAM, 0);
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(l, 1) != 0) {
    ::close(l);
    return false;
  }
  const int c = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(c);
    ::close(l);
    return false;
  }
  const int a = ::accept(l, nullptr, nullptr);
  ::close(a);  // the listener's side closes first: its socket waits in TIME-WAIT
  char byte;
  (void)::read(c, &byte, 1);  // the FIN arrived
  ::close(c);
  ::close(l);
  return true;
}

// A plain bind (no SO_REUSEADDR) of 127.0.0.1:port succeeds.
bool plainBindSucceeds(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The probe takes a port that only holds sockets in TIME-WAIT (a server that
// just stopped) and refuses one with a live listener, whether or not that
// listener set SO_REUSEADDR itself.
TEST(QdrantSmokePort, TimeWaitIsFreeALiveListenerIsNot) {
  const int port = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(port, 0);
  EXPECT_OK(probeFreeLoopbackPort(port));
  {
    busyPort busy(port);
    core::Error err = probeFreeLoopbackPort(port);
    EXPECT_EQ(err.message(), "required Qdrant smoke-test listener 127.0.0.1:" + std::to_string(port) +
                                 " is already in use");
    EXPECT_NE(err.As<qdrantSmokePortInUse>(), nullptr);
  }
  {
    const int on = 1;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    EXPECT_ERR(probeFreeLoopbackPort(port));
    ::close(fd);
  }
  ASSERT_TRUE(leaveTimeWait(port));
  // The fixture holds: a bind without the option is refused now.
  ASSERT_FALSE(plainBindSucceeds(port)) << "no socket in TIME-WAIT on the port";
  EXPECT_OK(probeFreeLoopbackPort(port));
}

// The smoke test of a separate process (this program started again), so
// that the test can kill it during the test: arg is "<target>|<port>|<digest>".
const bool kSmokeChild = testsupport::RegisterKillChild("qdrant-smoke", [](std::string_view arg) {
  const std::vector<std::string_view> parts = core::Split(arg, "|");
  if (parts.size() != 3) ::_exit(2);
  qdrantSmokeOptions opts;
  opts.Settings = approving(std::string(parts[2]));
  opts.ReadyBound = std::chrono::minutes(5);
  ollamaSetupConfig cfg;
  cfg.QdrantURL = "http://127.0.0.1:" + std::string(parts[1]);
  (void)verifyQdrantSmoke(std::string(parts[0]), cfg, opts);
});

// An installer killed during its smoke test leaves no smoke server running
// (it dies with the installer), and the rerun passes and removes the killed
// run's folder.
TEST(QdrantSmoke, AKilledRunLeavesNothingAndTheRerunPasses) {
  qdrantTarget t;
  const int port = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(port, 0);
  pid_t child = -1;
  {
    // The server never answers, so the killed run is inside its wait.
    testsupport::ScopedEnv faults("VEMO_STANDIN_FAULTS", "silent");
    child = testsupport::StartKillChild("qdrant-smoke", t.target + "|" + std::to_string(port) + "|" + t.digest);
  }
  ASSERT_GT(child, 0);
  // The --version run comes before the smoke folder; a process of bin/qdrant
  // with the folder present is the smoke server.
  ASSERT_TRUE(testing::WaitUntil([&] { return t.smokeFolderLeft() && !qdrantVerifyProcessesOf(t.qdrant).empty(); },
                                 std::chrono::seconds(60)))
      << "the smoke server never started";
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_TRUE(testsupport::EndedBySIGKILL(child));
  EXPECT_TRUE(testing::WaitUntil([&] { return qdrantVerifyProcessesOf(t.qdrant).empty(); }, std::chrono::seconds(30)))
      << "the smoke server outlived the killed installer";
  EXPECT_TRUE(t.smokeFolderLeft());

  EXPECT_OK(t.smoke(port));
  EXPECT_FALSE(t.smokeFolderLeft());
  EXPECT_TRUE(qdrantVerifyProcessesOf(t.qdrant).empty());
}

// A smoke server an earlier run left holding the port (one that outlived its
// installer) is found by the mark its folder's record names, ended, and its
// folder removed, so the rerun passes; a process carrying another mark is
// left alone.
TEST(QdrantSmoke, TheRerunEndsTheSmokeServerItsRecordNames) {
  qdrantTarget t;
  const int port = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(port, 0);
  int otherPort = testsupport::FreeLoopbackPortPair();
  for (int i = 0; i < 20 && std::abs(otherPort - port) <= 1; ++i) otherPort = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(otherPort, 0);
  const std::string mark(32, 'a'), otherMark(32, 'b');
  const std::string left = t.target + "/" + std::string(qdrantSmokePrefix) + "0123456789abcdef";
  fs::create_directories(left + "/storage");
  std::ofstream(left + "/" + std::string(qdrantSmokeRecordName)) << mark << "\n";
  auto start = [&](int p, const std::string& m, const std::string& storage) {
    platform::ServiceCommand cmd;
    cmd.Path = t.qdrant;
    cmd.Args = {t.qdrant};
    cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QDRANT__SERVICE__HTTP_PORT=" + std::to_string(p),
                                       "QDRANT__STORAGE__STORAGE_PATH=" + storage,
                                       std::string(qdrantSmokeRunEnv) + "=" + m};
    return platform::ServiceProcess::Start(cmd);
  };
  testing::TempDir otherStorage;
  auto earlier = start(port, mark, left + "/storage");
  ASSERT_OK(earlier);
  auto other = start(otherPort, otherMark, otherStorage.path());
  ASSERT_OK(other);
  ASSERT_TRUE(testing::WaitUntil([&] { return !plainBindSucceeds(port) && !plainBindSucceeds(otherPort); },
                                 std::chrono::seconds(60)))
      << "the servers never listened";

  EXPECT_OK(t.smoke(port));
  EXPECT_FALSE(t.smokeFolderLeft());
  EXPECT_FALSE(platform::ProcessAlive((*earlier)->Pid())) << "the earlier smoke server still runs";
  (void)(*earlier)->Signal(SIGKILL);
  (void)(*earlier)->Wait();
  EXPECT_TRUE(platform::ProcessAlive((*other)->Pid())) << "a process of another mark was ended";
  (void)(*other)->Signal(SIGKILL);
  (void)(*other)->Wait();
}

// A smoke server whose main thread has ended while its other threads still
// hold the port (a killed server tearing down its threads) reads as an empty
// environment: the rerun still finds it by its threads' environment, ends it
// and waits for it, rather than finding the port taken.
TEST(QdrantSmoke, TheRerunEndsASmokeServerWhoseMainThreadHasEnded) {
  qdrantTarget t;
  const int port = testsupport::FreeLoopbackPortPair();
  ASSERT_GT(port, 0);
  const std::string mark(32, 'c');
  const std::string left = t.target + "/" + std::string(qdrantSmokePrefix) + "fedcba9876543210";
  fs::create_directories(left + "/storage");
  std::ofstream(left + "/" + std::string(qdrantSmokeRecordName)) << mark << "\n";
  // The release file never appears: only the rerun can end the server.
  testing::TempDir scratch;
  platform::ServiceCommand cmd;
  cmd.Path = t.qdrant;
  cmd.Args = {t.qdrant};
  cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QDRANT__SERVICE__HTTP_PORT=" + std::to_string(port),
                                     "QDRANT__STORAGE__STORAGE_PATH=" + left + "/storage",
                                     "VEMO_STANDIN_FAULTS=slow-exit=" + scratch.path() + "/release",
                                     std::string(qdrantSmokeRunEnv) + "=" + mark};
  auto earlier = platform::ServiceProcess::Start(cmd);
  ASSERT_OK(earlier);
  ASSERT_TRUE(testing::WaitUntil([&] { return !plainBindSucceeds(port); }, std::chrono::seconds(60)))
      << "the server never listened";
  ASSERT_OK((*earlier)->Signal(SIGTERM));
  ASSERT_TRUE(testing::WaitUntil(
      [&] {
        auto st = platform::ReadProcessStat((*earlier)->Pid());
        return st && st->State == 'Z' && st->Threads > 1;
      },
      std::chrono::seconds(60)))
      << "the main thread never ended alone";

  EXPECT_OK(t.smoke(port));
  EXPECT_FALSE(t.smokeFolderLeft());
  EXPECT_FALSE(platform::ProcessAlive((*earlier)->Pid())) << "the earlier smoke server still runs";
  (void)(*earlier)->Signal(SIGKILL);
  (void)(*earlier)->Wait();
}

// A process found by a smoke run's mark is held (and so signalled) only
// while its id still names the process found: one whose start time is not
// the one recorded when it was found (its id went to another process) or
// that is gone is never held; the one found is, and a signal through the
// handle ends it.
TEST(QdrantSmokeSweep, OnlyTheProcessFoundIsHeld) {
  const std::string mark = std::string(qdrantSmokeRunEnv) + "=" + std::string(32, 'd');
  auto sleeper = [&](const std::string& env) {
    platform::ServiceCommand cmd;
    cmd.Path = "/bin/sleep";
    cmd.Args = {"sleep", "300"};
    cmd.Env = std::vector<std::string>{"PATH=/usr/bin:/bin", env};
    return platform::ServiceProcess::Start(cmd);
  };
  auto found = sleeper(mark);
  ASSERT_OK(found);
  auto other = sleeper("UNRELATED=1");
  ASSERT_OK(other);
  auto foundStat = platform::ReadProcessStat((*found)->Pid());
  ASSERT_OK(foundStat);
  // A process started in the same clock tick cannot stand for another one.
  for (int i = 0; i < 100 && platform::ReadProcessStat((*other)->Pid()).value().StartTicks == foundStat->StartTicks;
       ++i) {
    (void)(*other)->Signal(SIGKILL);
    (void)(*other)->Wait();
    other = sleeper("UNRELATED=1");
    ASSERT_OK(other);
  }
  auto ended = sleeper(mark);
  ASSERT_OK(ended);
  const pid_t endedPID = (*ended)->Pid();
  const uint64_t endedTicks = platform::ReadProcessStat(endedPID).value().StartTicks;
  (void)(*ended)->Signal(SIGKILL);
  (void)(*ended)->Wait();

  const std::vector<qdrantSmokeProcess> seen = qdrantSmokeProcessesWithMark(mark);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Pid, (*found)->Pid());
  EXPECT_EQ(seen[0].StartTicks, foundStat->StartTicks);

  struct Case {
    const char* what;
    qdrantSmokeProcess named;
  } refused[] = {
      {"its start time changed", {(*found)->Pid(), foundStat->StartTicks + 1}},
      {"its id went to another process", {(*other)->Pid(), foundStat->StartTicks}},
      {"it is gone", {endedPID, endedTicks}},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    auto held = holdQdrantSmokeProcess(c.named);
    ASSERT_OK(held);
    EXPECT_EQ(*held, nullptr);
  }
  EXPECT_TRUE(platform::ProcessAlive((*found)->Pid()));
  EXPECT_TRUE(platform::ProcessAlive((*other)->Pid()));

  auto held = holdQdrantSmokeProcess(seen[0]);
  ASSERT_OK(held);
  ASSERT_NE(*held, nullptr);
  ASSERT_OK((*held)->Signal(SIGKILL));
  EXPECT_FALSE((*found)->Wait().ok()) << "the process found was not ended";
  EXPECT_TRUE(platform::ProcessAlive((*other)->Pid())) << "a process the sweep did not find was signalled";
  (void)(*other)->Signal(SIGKILL);
  (void)(*other)->Wait();
}

}  // namespace
}  // namespace vemo::installer
