// The application folder, the state folder and its seeding.
#include "internal/launcher/layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

using testing::TempDir;

// A complete configuration whose policy_path is the relative name "policy.json". Tests below rely
// on that exact quoted text, both to find the policy file and to swap in another one.
const std::string kConfig =
    R"({"listen_addr":"127.0.0.1:8080","ollama_url":"http://localhost:11434","qdrant_url":"http://127.0.0.1:6333",)"
    R"("embed_model":"bge-m3","gen_model":"qwen2.5:3b","data_dir":"data","policy_path":"policy.json"})";

// Gives 0 when the path cannot be read, so a missing file fails a mode comparison instead of
// stopping the test. The mask keeps the setuid, setgid and sticky bits too, so a match with 0700
// means that none of them is set. Links are followed.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A file that cannot be read yields a marker text, so a comparison fails with a visible reason and
// the test goes on.
std::string layoutReadAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "<unreadable>";
}

// Names in dir that seeding or probing left behind.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // Looks at the top level only, not into subfolders, and throws when dir does not exist, so
  // callers pass a folder that is already there.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".vemo-")) out.push_back(name);
  }
  return out;
}

// The host's hooks, with the environment given by the test.
stateHooks hooksWith(bool installed, std::map<std::string, std::string, std::less<>> env) {
  // Starts from the real hooks, so folder creation, probing and permission changes act on the disk
  // and only the environment is made up.
  stateHooks h = defaultStateHooks(installed);
  h.getenv = [env = std::move(env)](std::string_view key) {
    // The map's std::less<> allows a lookup by string_view without building a string. An absent
    // name reads as empty, so a test cannot tell an unset variable from an empty one.
    auto it = env.find(key);
    return it == env.end() ? std::string() : it->second;
  };
  return h;
}

TEST(PackageRootForExecutable, OnlyBinAndVemoExactlyMoveUp) {
  // The folder moves up past "bin" only when the program is exactly "vemo" and the folder is
  // exactly "bin" in lower case. So /opt/app/bin/vemo gives /opt/app, while /opt/app/bin/Vemo
  // stays at /opt/app/bin. With /bin/vemo the result is "/", not an empty path.
  const std::pair<std::string, std::string> cases[] = {
      {"/opt/app/bin/vemo", "/opt/app"},      {"/opt/app/vemo", "/opt/app"},
      {"/opt/app/Bin/vemo", "/opt/app/Bin"},  {"/opt/app/bin/VE MO.exe", "/opt/app/bin"},
      {"/opt/app/bin/Vemo", "/opt/app/bin"},  {"/opt/app/bin/vemo-installer", "/opt/app/bin"},
      {"/bin/vemo", "/"},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(packageRootForExecutable(exe), want) << exe;
}

TEST(ResolveApplicationLayout, WritablePrivateFolderIsItsOwnStateFolder) {
  TempDir app, xdg;
  // The mode is set explicitly because the outcome depends on it: 0755 gives no write bit to group
  // or others, so the folder can still be taken for state.
  ASSERT_EQ(::chmod(app.path().c_str(), 0755), 0);
  auto got = resolveApplicationLayout(app.path(), hooksWith(false, {{"XDG_DATA_HOME", xdg.path()}}));
  ASSERT_OK(got);
  EXPECT_EQ(got->StateRoot, app.path());
  EXPECT_FALSE(got->Installed);
  // Other accounts could read it (unpacked under umask 022): it is private
  // before anything of the person's is written there.
  EXPECT_EQ(modeOf(app.path()), 0700u);
  // Nothing was created for a separate state folder, nothing left by the probe.
  EXPECT_FALSE(std::filesystem::exists(xdg / "vemo"));
  EXPECT_TRUE(leftovers(app.path()).empty());
}

TEST(ResolveApplicationLayout, SharedOrInstalledFoldersGoToTheUsersDataFolder) {
  struct Case {
    std::string name;
    bool installed;
    mode_t appMode;
  };
  // 0775 carries the group's write bit and 0757 the one for others; either sends state elsewhere.
  // The installed case uses 0755, which the test above accepts, so there the installed flag alone
  // decides.
  const Case cases[] = {{"group-writable", false, 0775}, {"writable by others", false, 0757}, {"installed", true, 0755}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir app, xdg;
    ASSERT_EQ(::chmod(app.path().c_str(), c.appMode), 0);
    // The padded value with its trailing slash must still lead to exactly xdg/vemo, so blanks are
    // trimmed and no doubled slash remains in StateRoot.
    stateHooks hooks = hooksWith(c.installed, {{"XDG_DATA_HOME", "  " + xdg.path() + "/  "}});
    int probes = 0;
    // Counts the calls and still runs the real probe, so the outcome is the same as without the
    // wrapper. The count is captured by reference and must outlive the hooks.
    hooks.probeWritable = [&probes](const std::string& dir) {
      ++probes;
      return verifyWritableLocation(dir);
    };
    auto got = resolveApplicationLayout(app.path(), hooks);
    ASSERT_OK(got);
    EXPECT_EQ(got->StateRoot, xdg / "vemo");
    EXPECT_EQ(got->Installed, c.installed);
    EXPECT_EQ(modeOf(got->StateRoot), 0700u);
    // An installed folder is never probed, so nothing is ever written there.
    if (c.installed) {
      EXPECT_EQ(probes, 0);
    }
  }
}

// A state folder others can read or enter (made by hand, or by another
// program under umask 022) is made private; one that cannot be made
// private is refused with a sentence that says so. The application folder
// that cannot be made private is not used for state.
TEST(ResolveApplicationLayout, StateFoldersOthersCanReachAreMadePrivate) {
  // None of these modes lets group or others write; they differ in who may read or enter. For
  // example, 0711 lets everyone enter but not list, and 0750 opens the folder to the group alone.
  // Modes with a foreign write bit are refused instead, as a later test shows.
  for (mode_t mode : {0755, 0711, 0750, 0701}) {
    SCOPED_TRACE(mode);
    TempDir app, xdg;
    // Group-writable, so the application folder is passed over and the folder under XDG_DATA_HOME
    // is the one examined.
    ASSERT_EQ(::chmod(app.path().c_str(), 0775), 0);
    ASSERT_EQ(::mkdir((xdg / "vemo").c_str(), 0700), 0);
    // mkdir's mode is reduced by the process umask, while chmod sets exactly the bits asked for.
    ASSERT_EQ(::chmod((xdg / "vemo").c_str(), mode), 0);
    auto got = resolveApplicationLayout(app.path(), hooksWith(false, {{"XDG_DATA_HOME", xdg.path()}}));
    ASSERT_OK(got);
    EXPECT_EQ(got->StateRoot, xdg / "vemo");
    EXPECT_EQ(modeOf(got->StateRoot), 0700u);
  }
  TempDir app, xdg;
  ASSERT_EQ(::chmod(app.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((xdg / "vemo").c_str(), 0755), 0);
  stateHooks hooks = hooksWith(false, {{"XDG_DATA_HOME", xdg.path()}});
  std::vector<std::string> asked;
  // Fails for every path and records it. The failure on the application folder only moves the
  // search on to the state folder; the failure there ends it, and its message reaches the caller
  // unchanged.
  hooks.makePrivate = [&asked](const std::string& path) {
    asked.push_back(path);
    return core::NewError("VE MO state folder " + path + " can be reached by other accounts and could not be made "
                          "private: operation not permitted");
  };
  auto refused = resolveApplicationLayout(app.path(), hooks);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "VE MO state folder " + (xdg / "vemo") +
                                           " can be reached by other accounts and could not be made private: "
                                           "operation not permitted");
  // The order matters: the application folder is tried first, the separate state folder after it.
  EXPECT_EQ(asked, (std::vector<std::string>{app.path(), xdg / "vemo"}));
  // The real step's own failure reads the same way.
  EXPECT_TRUE(makeFolderPrivate(xdg / "missing")
                  .message()
                  .starts_with("VE MO state folder " + (xdg / "missing") +
                               " can be reached by other accounts and could not be made private: "));
}

TEST(ResolveApplicationLayout, HomeFallbackAndEnvironmentErrors) {
  TempDir app, home;
  // Keeps the application folder out of the running in every case of this test, so the environment
  // has to supply the location.
  ASSERT_EQ(::chmod(app.path().c_str(), 0775), 0);
  {
    // An XDG_DATA_HOME of blanks counts as unset and HOME is used. The test creates no
    // .local/share, so the missing parents have to be made as well.
    auto got = resolveApplicationLayout(app.path(), hooksWith(false, {{"XDG_DATA_HOME", "   "}, {"HOME", home.path()}}));
    ASSERT_OK(got);
    EXPECT_EQ(got->StateRoot, home / ".local/share/vemo");
    EXPECT_EQ(modeOf(home / ".local/share/vemo"), 0700u);
  }
  struct Case {
    std::string name;
    std::map<std::string, std::string, std::less<>> env;
    std::string want;
  };
  // A relative XDG_DATA_HOME is an error even when HOME is usable; there is no falling back.
  // Messages quote the value trimmed and escaped: " rel/data " appears as "rel/data", and the tab
  // in HOME appears as a backslash and a t, which the raw string spells out.
  const Case cases[] = {
      {"relative XDG", {{"XDG_DATA_HOME", " rel/data "}, {"HOME", home.path()}}, R"(XDG_DATA_HOME is not absolute: "rel/data")"},
      {"HOME unset", {}, "HOME is not set"},
      {"HOME blank", {{"HOME", "  "}}, "HOME is not set"},
      {"relative HOME", {{"HOME", "home\tdir"}}, R"(HOME is not absolute: "home\tdir")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = resolveApplicationLayout(app.path(), hooksWith(false, c.env));
    ASSERT_ERR(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The environment is empty too, so a lookup would have said that HOME is not set. The message
  // expected below shows that the hooks are checked before that.
  stateHooks incomplete = hooksWith(false, {});
  incomplete.mkdirAll = nullptr;
  auto got = resolveApplicationLayout(app.path(), incomplete);
  ASSERT_ERR(got);
  EXPECT_EQ(got.error().message(), "state-location dependencies are incomplete");
}

TEST(ResolveApplicationLayout, StateFolderThatIsNotPrivateIsRefused) {
  TempDir app, xdg;
  ASSERT_EQ(::chmod(app.path().c_str(), 0775), 0);
  // A file in the way of the folder.
  {
    TempDir blocked;
    // A regular file takes the very name the state folder needs, so creating the folder fails.
    blocked.Write("vemo", "x");
    auto got = resolveApplicationLayout(app.path(), hooksWith(false, {{"XDG_DATA_HOME", blocked.path()}}));
    ASSERT_ERR(got);
    EXPECT_TRUE(got.error().message().starts_with("create VE MO state folder: mkdir ")) << got.error().message();
  }
  // A folder that exists already and that others may write.
  ASSERT_EQ(::mkdir((xdg / "vemo").c_str(), 0700), 0);
  // 0770 lets the group write. Unlike the 0755 folder above, which is tightened to 0700, this one
  // is refused as it stands.
  ASSERT_EQ(::chmod((xdg / "vemo").c_str(), 0770), 0);
  auto shared = resolveApplicationLayout(app.path(), hooksWith(false, {{"XDG_DATA_HOME", xdg.path()}}));
  ASSERT_ERR(shared);
  EXPECT_EQ(shared.error().message(), "VE MO state folder " + (xdg / "vemo") + " is not private to this user");
  // A folder another account owns (the tests run as root in CI).
  if (::getuid() == 0) {
    // Back to 0700 first, so that the owner is the only thing left to object to. Giving a folder
    // away needs root, hence the condition around this part.
    ASSERT_EQ(::chmod((xdg / "vemo").c_str(), 0700), 0);
    ASSERT_EQ(::chown((xdg / "vemo").c_str(), 65534, 65534), 0);
    auto foreign = resolveApplicationLayout(app.path(), hooksWith(false, {{"XDG_DATA_HOME", xdg.path()}}));
    ASSERT_ERR(foreign);
    EXPECT_EQ(foreign.error().message(), "VE MO state folder " + (xdg / "vemo") + " is not private to this user");
  }
}

// An application folder and a separate state folder, both real.
struct Folders {
  TempDir app, state;
  // The braces fill the layout by position: application folder, state folder, installed flag. The
  // folders belong to this struct, so it has to stay alive while the layout is in use.
  applicationLayout layout(bool installed = false) const { return {app.path(), state.path(), installed}; }
};

TEST(InitializeApplicationState, SeedsConfigPolicyAndStampPrivately) {
  Folders f;
  f.app.Write("config.json", kConfig);
  f.app.Write("policy.json", "{\"rules\":1}");
  f.app.Write("data/install-stamp.json", "{\"status\":\"READY\"}");
  ASSERT_OK(initializeApplicationState(f.layout()));
  EXPECT_EQ(layoutReadAll(f.state / "config.json"), kConfig);
  EXPECT_EQ(layoutReadAll(f.state / "policy.json"), "{\"rules\":1}");
  EXPECT_EQ(layoutReadAll(f.state / "data/install-stamp.json"), "{\"status\":\"READY\"}");
  // The copies get the private modes asked for by the seeding, whatever the modes of the files in
  // the application folder.
  EXPECT_EQ(modeOf(f.state / "config.json"), 0600u);
  EXPECT_EQ(modeOf(f.state / "policy.json"), 0600u);
  EXPECT_EQ(modeOf(f.state / "data"), 0700u);
  // Covers the top of the state folder only; a temporary file left inside data would not be seen
  // here.
  EXPECT_TRUE(leftovers(f.state.path()).empty());

  // An installed folder keeps its stamp where the installer wrote it.
  Folders g;
  g.app.Write("config.json", kConfig);
  // There is no policy.json in this application folder, and the preparation below still succeeds:
  // the policy is optional, the configuration is not.
  g.app.Write("data/install-stamp.json", "{}");
  // The installed flag holds back the stamp only; the configuration is still copied to the state
  // folder.
  ASSERT_OK(initializeApplicationState(g.layout(true)));
  EXPECT_TRUE(std::filesystem::exists(g.state / "config.json"));
  EXPECT_FALSE(std::filesystem::exists(g.state / "data/install-stamp.json"));
}

TEST(InitializeApplicationState, ThePersonsFilesAreNeverReplaced) {
  Folders f;
  f.app.Write("config.json", kConfig);
  f.app.Write("policy.json", "app policy");
  f.app.Write("rules/mine.json", "app rules");
  // The person's own configuration names another policy file.
  std::string mine = kConfig;
  // 13 is the length of "policy.json" with its two quotes, so the replacement swaps the whole JSON
  // string and the text stays valid. The quotes also keep the search from matching anything but
  // the value.
  mine.replace(mine.find("\"policy.json\""), 13, "\"rules/mine.json\"");
  f.state.Write("config.json", mine);
  ASSERT_OK(initializeApplicationState(f.layout()));
  EXPECT_EQ(layoutReadAll(f.state / "config.json"), mine);
  // Which policy file is copied follows the person's configuration, not the application's. That is
  // why rules/mine.json arrives and policy.json does not, although the application folder has
  // both.
  EXPECT_EQ(layoutReadAll(f.state / "rules/mine.json"), "app rules");
  EXPECT_FALSE(std::filesystem::exists(f.state / "policy.json"));

  // A second start with a changed application folder changes nothing.
  f.app.Write("rules/mine.json", "newer app rules");
  // The person's text differs from both the first seeded copy and the newer application file, so a
  // replacement from either would show.
  f.state.Write("rules/mine.json", "the person's rules");
  ASSERT_OK(initializeApplicationState(f.layout()));
  EXPECT_EQ(layoutReadAll(f.state / "rules/mine.json"), "the person's rules");

  // Config alone is enough; the same folder twice is nothing to do.
  Folders g;
  g.app.Write("config.json", kConfig);
  ASSERT_OK(initializeApplicationState(g.layout()));
  EXPECT_FALSE(std::filesystem::exists(g.state / "policy.json"));
  TempDir same;
  // The two paths differ as text but name one folder, so they must be compared after normalizing.
  // The folder has no config.json; seeding it would fail as in the next test, so success means
  // that the work was skipped.
  EXPECT_OK(initializeApplicationState({same.path(), same.path() + "/./", false}));
  EXPECT_FALSE(std::filesystem::exists(same / "data"));
}

TEST(InitializeApplicationState, FailuresNameTheirStep) {
  {
    Folders f;  // no config.json in the application folder
    core::Error err = initializeApplicationState(f.layout());
    // The step's prefix is added without losing the cause: the error still matches ErrNotExist.
    ASSERT_ERR_IS(err, core::ErrNotExist);
    EXPECT_EQ(err.message(), "seed writable config: open " + (f.app / "config.json") + ": no such file or directory");
  }
  {
    Folders f;
    f.app.Write("config.json", kConfig);
    // An existing configuration is kept even when it is cut short. The application's valid copy
    // does not stand in for it, and reading the kept file is the step that fails.
    f.state.Write("config.json", "{\"listen_addr\":");
    core::Error err = initializeApplicationState(f.layout());
    ASSERT_ERR(err);
    EXPECT_EQ(err.message(), "read writable config: the file is not valid JSON");
  }
  {
    Folders f;
    f.app.Write("config.json", kConfig);
    // A file named data blocks the folder of that name, so this failure belongs to creating the
    // data folder.
    f.state.Write("data", "a file where the folder goes");
    core::Error err = initializeApplicationState(f.layout());
    ASSERT_ERR(err);
    EXPECT_TRUE(err.message().starts_with("create VE MO data folder: mkdir ")) << err.message();
  }
}

TEST(SeedStateFile, SixteenMiBIsCopiedWholeAndOneByteMoreIsRefused) {
  TempDir dir;
  // Exactly at the limit, which is still allowed. The same text with one more byte is used below
  // for the refusals.
  const std::string exact(stateSeedLimit, 'x');
  const std::string src = dir.Write("exact.json", exact);
  // The folder out does not exist yet, so the copy has to create its parent folder.
  ASSERT_OK(seedStateFile(src, dir / "out/exact.json", 0600));
  auto copied = platform::Stat(dir / "out/exact.json");
  ASSERT_OK(copied);
  EXPECT_EQ(copied->Size, stateSeedLimit);

  const std::string big = dir.Write("big.json", exact + "y");
  core::Error err = seedStateFile(big, dir / "out/big.json", 0600);
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), big + " is larger than 16 MiB");
  // The size is refused outright: no shortened file appears under the final name, and the next
  // check finds no temporary one beside it.
  EXPECT_FALSE(std::filesystem::exists(dir / "out/big.json"));
  EXPECT_TRUE(leftovers(dir / "out").empty());

  // Inside the state folder's preparation: the step's own message, and the
  // rulebook is not published cut.
  Folders f;
  f.app.Write("config.json", kConfig);
  f.app.Write("policy.json", exact + "y");
  core::Error seeded = initializeApplicationState(f.layout());
  // The policy is optional only in the sense that it may be absent. One that is there but too
  // large stops the whole preparation.
  ASSERT_ERR(seeded);
  EXPECT_EQ(seeded.message(), "seed writable policy: " + (f.app / "policy.json") + " is larger than 16 MiB");
  EXPECT_FALSE(std::filesystem::exists(f.state / "policy.json"));
  EXPECT_TRUE(leftovers(f.state.path()).empty());
}

TEST(SeedStateFile, AnythingAtTheDestinationIsKept) {
  TempDir dir;
  const std::string src = dir.Write("src", "new");
  // The link's target does not exist. A check that follows links would find nothing here and go on
  // to write, so the destination has to be examined as a link.
  ASSERT_EQ(::symlink("/nonexistent-vemo-target", (dir / "link").c_str()), 0);
  ASSERT_OK(seedStateFile(src, dir / "link", 0600));
  std::error_code ec;
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link", ec));
  // A folder under the destination's name also counts as something already there: the call reports
  // success and copies nothing.
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  ASSERT_OK(seedStateFile(src, dir / "folder", 0600));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "folder"));
  // An optional source that is absent is no error; a required one is.
  EXPECT_OK(seedOptionalStateFile(dir / "absent", dir / "dst", 0600));
  EXPECT_ERR_IS(seedStateFile(dir / "absent", dir / "dst", 0600), core::ErrNotExist);
  // Neither call may leave a destination behind when there was nothing to copy.
  EXPECT_FALSE(std::filesystem::exists(dir / "dst"));
}

// Seeds every file of <arg>/app into <arg>/state, as a second launcher
// started at the same moment would.
const bool kSeedChild = testsupport::RegisterKillChild("seed", [](std::string_view arg) {
  // The argument is the folder that holds both app and state. The name "seed" given at
  // registration is the one the test below uses to start this body.
  const std::string root(arg);
  for (int i = 0; i < 40; ++i) {
    const std::string name = "file" + std::to_string(i) + ".json";
    // The returned error is true on failure. Leaving through _exit with 3 skips the exit handlers
    // and gives the parent a status other than the 0 it expects. Finding a file that the other
    // process has already placed is no failure.
    if (seedStateFile(root + "/app/" + name, root + "/state/" + name, 0600)) ::_exit(3);
  }
});

TEST(SeedStateFile, TwoProcessesSeedingOneFolderLeaveWholeFiles) {
  TempDir dir;
  std::map<std::string, std::string> want;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "file" + std::to_string(i) + ".json";
    // Each file has its own length or letter, so a cut or mixed-up file cannot pass. File 0 is
    // 262144 times 'a'; file 26 is 'a' again but 26 bytes longer.
    want[name] = std::string(256 * 1024 + i, static_cast<char>('a' + i % 26));
    dir.Write("app/" + name, want[name]);
  }
  const pid_t a = testsupport::StartKillChild("seed", dir.path());
  // Started before the first child is waited for, so that the two can run at the same time and
  // meet at the same names.
  const pid_t b = testsupport::StartKillChild("seed", dir.path());
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  for (pid_t pid : {a, b}) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child ended by a signal fails the first half of the condition, one whose seeding failed
    // fails the second.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (const auto& [name, bytes] : want) EXPECT_EQ(layoutReadAll(dir / ("state/" + name)), bytes) << name;
  EXPECT_TRUE(leftovers(dir / "state").empty());
}

TEST(VerifyWritableLocation, LeavesNothingAndReportsTheCreation) {
  TempDir dir;
  ASSERT_OK(verifyWritableLocation(dir.path()));
  EXPECT_TRUE(leftovers(dir.path()).empty());
  // The probe does not create the folder it is asked about. Its error names the probe file, so it
  // comes from creating that file.
  core::Error err = verifyWritableLocation(dir / "missing");
  ASSERT_ERR_IS(err, core::ErrNotExist);
  EXPECT_TRUE(err.message().find(".vemo-write-check-") != std::string::npos) << err.message();
}

TEST(RunningInstalled, OnlyARegularReceiptCounts) {
  TempDir app;
  EXPECT_FALSE(runningInstalled(app.path()));
  TempDir target;
  const std::string receipt = target.Write("r.json", "{}");
  // The link leads to a regular file, so a check that follows links would count it. The answer
  // must come from the entry itself.
  ASSERT_EQ(::symlink(receipt.c_str(), (app / std::string(installerReceiptName)).c_str()), 0);
  EXPECT_FALSE(runningInstalled(app.path()));
  // Removes the link, not its target. Without this the write below could go through the link and
  // leave no regular receipt in the application folder.
  std::filesystem::remove(app / std::string(installerReceiptName));
  app.Write(std::string(installerReceiptName), "{}");
  EXPECT_TRUE(runningInstalled(app.path()));
}

}  // namespace
}  // namespace vemo::launcher
