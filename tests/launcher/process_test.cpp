// The built vemo as a process: copied into a temporary application folder
// (app/bin/vemo beside app/config.json), with XDG_DATA_HOME and HOME inside
// the test folder. The permission cases run as another user when the tests
// run as root (CI does).
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/launcher/cycle.h"
#include "internal/launcher/server_run.h"
#include "internal/platform/file.h"
#include "tests/launcher/child.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::launchertest {
namespace {

using testing::TempDir;

const std::string kProcessConfig =
    R"({"listen_addr":"127.0.0.1:1","ollama_url":"http://127.0.0.1:11434","qdrant_url":"http://127.0.0.1:6333",)"
    R"("embed_model":"bge-m3","gen_model":"qwen2.5:3b","data_dir":"data","policy_path":"policy.json"})";

// Where a cycle that passed its checks stops in a folder without bin/qdrant
// (nothing listens on port 1, the page's port).
const std::string kQdrantMissing = "The bundled private search index is missing from bin/qdrant.\n";
const std::string kNotValid = "VE MO could not read a safe config.json: the file is not valid JSON\n";
const std::string kReadOnly =
    "VE MO cannot start from this read-only location. Copy the VE MO folder to your computer first, then open it "
    "from the copy.\n";

// A test folder holding app/ (the program and its config.json), xdg/ and home/.
class Installation {
 public:
  explicit Installation(mode_t appMode = 0700) {
    ::chmod(dir_.path().c_str(), 0755);
    std::filesystem::create_directories(dir_ / "app/bin");
    std::filesystem::copy_file(VEMO_PROGRAM, dir_ / "app/bin/vemo");
    ::chmod((dir_ / "app").c_str(), appMode);
    dir_.Write("app/config.json", kProcessConfig);
    std::filesystem::create_directories(dir_ / "xdg");
    std::filesystem::create_directories(dir_ / "home");
  }
  std::string path(std::string_view rel) const { return dir_ / rel; }
  std::string write(std::string_view rel, std::string_view bytes) const { return dir_.Write(rel, bytes); }

  ChildRun run(std::vector<std::string> args, std::optional<uid_t> uid = {}) const {
    args.insert(args.begin(), dir_ / "app/bin/vemo");
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "XDG_DATA_HOME=" + (dir_ / "xdg"), "HOME=" + (dir_ / "home")};
    return runChild(args, env, dir_.path(), uid);
  }

 private:
  TempDir dir_;
};

std::string processReadAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "<unreadable>";
}

TEST(VemoProcess, CommandLine) {
  Installation inst;
  ChildRun help = inst.run({"-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_TRUE(help.err.starts_with("Usage of vemo:\n")) << help.err;
  EXPECT_NE(help.err.find("  -release-info\n    \tprint non-secret release configuration and exit\n"), std::string::npos);

  ChildRun repairServe = inst.run({"--repair", "-serve"});
  EXPECT_EQ(repairServe.exitCode, 2);
  EXPECT_TRUE(repairServe.err.starts_with("flag provided but not defined: -repair\nUsage of vemo:\n"))
      << repairServe.err;

  ChildRun info = inst.run({"-release-info"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.out, "version=0.13.0\n");
  EXPECT_EQ(info.err, "");
  // -release-info with either task prints the version line only.
  ChildRun both = inst.run({"-backup", "-release-info"});
  EXPECT_EQ(both.out, "version=0.13.0\n");
  // The private application folder was its own state folder.
  EXPECT_FALSE(std::filesystem::exists(inst.path("xdg/vemo")));
}

TEST(VemoProcess, BrokenApplicationConfigStopsBothRunsBeforeTheStateFolder) {
  Installation inst(0775);
  inst.write("app/config.json", "{");
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"--repair"}, {"-release-info"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    ChildRun r = inst.run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kNotValid);
    EXPECT_EQ(r.out, "");
  }
  // Nothing was created: the state folder was not known yet.
  EXPECT_FALSE(std::filesystem::exists(inst.path("xdg/vemo")));
  EXPECT_FALSE(std::filesystem::exists(inst.path("app/logs")));
}

TEST(VemoProcess, StateFolderFailuresReachTheLogByTheirStage) {
  struct Case {
    std::string name;
    std::string stateConfig;
    std::string want;
  };
  std::string remote = kProcessConfig;
  remote.replace(remote.find("http://127.0.0.1:11434"), 22, "http://192.168.1.5:11434");
  const Case cases[] = {
      {"not JSON", "{", kReadOnly + "read writable config: the file is not valid JSON\n"},
      {"remote model server", remote,
       "VE MO launcher requires ollama_url to stay on this computer: host must be 127.0.0.1, ::1, or localhost\n"},
      {"invalid setting", R"({"vector_dim":0,)" + kProcessConfig.substr(1),
       "VE MO could not read a safe config.json: vector_dim must be positive\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A group-writable application folder: the state goes to XDG_DATA_HOME/vemo.
    Installation inst(0775);
    std::filesystem::create_directories(inst.path("xdg/vemo"));
    ::chmod(inst.path("xdg/vemo").c_str(), 0700);
    inst.write("xdg/vemo/config.json", c.stateConfig);
    ChildRun r = inst.run({});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.want);
    const std::string log = processReadAll(inst.path("xdg/vemo/logs/launcher.log"));
    EXPECT_TRUE(log.starts_with("\n--- ")) << log;
    EXPECT_TRUE(log.ends_with(" launcher start ---\n" + c.want)) << log;
    // The person's file is untouched.
    EXPECT_EQ(processReadAll(inst.path("xdg/vemo/config.json")), c.stateConfig);
  }
}

TEST(VemoProcess, ASeparateStateFolderIsSeededOnce) {
  Installation inst(0775);
  inst.write("app/policy.json", "{}");
  ChildRun r = inst.run({});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, kQdrantMissing);
  EXPECT_EQ(r.out,
            "VE MO is setting up this folder for its first run; it checks its services once and records the result.\n");
  EXPECT_EQ(processReadAll(inst.path("xdg/vemo/config.json")), kProcessConfig);
  EXPECT_EQ(processReadAll(inst.path("xdg/vemo/policy.json")), "{}");
  const std::string log = processReadAll(inst.path("xdg/vemo/logs/launcher.log"));
  EXPECT_TRUE(log.ends_with(kQdrantMissing)) << log;
  // The cycle's single-owner record went with it.
  EXPECT_FALSE(std::filesystem::exists(inst.path("xdg/vemo/data/vemo-launcher.pid")));
  // A direct run finds the same state folder.
  ChildRun info = inst.run({"-release-info"});
  EXPECT_EQ(info.exitCode, 0) << info.err;
  EXPECT_EQ(info.out, "version=0.13.0\n");
  // Without XDG_DATA_HOME the folder under HOME is used.
  ChildRun home = runChild({inst.path("app/bin/vemo"), "-release-info"},
                           std::vector<std::string>{"HOME=" + inst.path("home")});
  EXPECT_EQ(home.exitCode, 0) << home.err;
  EXPECT_TRUE(std::filesystem::exists(inst.path("home/.local/share/vemo/config.json")));
}

TEST(VemoProcess, ReadOnlyPlacesAsAnotherUser) {
  if (::getuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  {
    // The application folder belongs to root: the other user's state goes
    // to its own XDG_DATA_HOME, seeded and private.
    Installation inst(0755);
    ::chown(inst.path("xdg").c_str(), kNobody, kNobody);
    ChildRun r = inst.run({}, kNobody);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kQdrantMissing);
    struct stat st {};
    ASSERT_EQ(::stat(inst.path("xdg/vemo/config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(std::filesystem::exists(inst.path("xdg/vemo/logs/launcher.log")));
  }
  {
    // Neither the application folder nor XDG_DATA_HOME can be written.
    Installation inst(0755);
    const std::string mkdirErr = "create VE MO state folder: mkdir " + inst.path("xdg/vemo") + ": permission denied";
    ChildRun r = inst.run({}, kNobody);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, kReadOnly + mkdirErr + "\n");
    ChildRun info = inst.run({"-release-info"}, kNobody);
    EXPECT_EQ(info.exitCode, 1);
    EXPECT_EQ(info.err, "VE MO could not choose a writable state folder: " + mkdirErr + "\n");
    EXPECT_EQ(info.out, "");
  }
  {
    // A state folder that exists but cannot be written: the probe fails.
    Installation inst(0755);
    std::filesystem::create_directories(inst.path("xdg/vemo/data"));
    inst.write("xdg/vemo/config.json", kProcessConfig);
    ::chown(inst.path("xdg/vemo").c_str(), kNobody, kNobody);
    ::chmod(inst.path("xdg/vemo").c_str(), 0500);
    ChildRun r = inst.run({}, kNobody);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.starts_with(kReadOnly + "open " + inst.path("xdg/vemo/.vemo-write-check-"))) << r.err;
    EXPECT_TRUE(r.err.ends_with(": permission denied\n")) << r.err;
  }
}

// A child a test leaves without finishing it (a failed assertion returned
// early) is ended and reaped by its guard.
TEST(ChildGuard, EndsAndReapsAChildLeftRunning) {
  pid_t pid = -1;
  {
    Child c = startChild({SIGNAL_CHILD, "registered"});
    childGuard end(c);
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(readLine(c.out).value_or(""), "ready");
    pid = c.pid;
  }
  // Ended and reaped: the id names no process, not even a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vemo::launchertest
