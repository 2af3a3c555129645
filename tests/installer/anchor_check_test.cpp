/*
 * Tests the check that decides whether the default per-user install location can be kept private
 * to the account. The fixture builds a throwaway home and passes it in through a replaceable
 * environment, along with hooks that record each removal of the probe folder used to test writing.
 * Tests arrange owners, modes, ACLs, links and variables, run the check, and compare the refusal's
 * text, condition and folder. Snapshots of the tree before and after show that nothing was left
 * behind. Changing owners and the expected "root" lines require the tests to run as root, and a
 * child process switched to uid 65534 covers an ordinary account.
 */
#include "internal/installer/anchor_check.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "internal/platform/access.h"
#include "tests/installer/acl_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using namespace testing_acl;

// Used both as a user id and as a group id. The expected texts call them "nobody" and "nogroup",
// so the system's account and group databases must have those names.
constexpr uint32_t kNobody = 65534;

// Everything below root with its kind, mode and owner, one line per entry.
std::vector<std::string> treeOf(const std::string& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    // An entry whose owner cannot be read is listed with zeros instead of ending the walk.
    auto o = platform::LstatOwner(it->path().string());
    out.push_back(it->path().string() + " " + std::to_string(o ? o->Mode : 0) + " " + std::to_string(o ? o->UID : 0));
  }
  // Directory iteration has no fixed order, so two snapshots can be compared only after sorting.
  std::sort(out.begin(), out.end());
  return out;
}

// A home folder in a temporary folder, with the environment the check reads.
class AnchorHome : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp.Err());
    home = tmp / "home";
    // The mode is set separately afterwards because the umask affects create_directory, and the
    // reports are compared with exact modes.
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
  }

  // The lambdas hold copies of vars_ and home, so a variable must be set before env() or hooks()
  // is called to have an effect. An unset variable reads as an empty string.
  anchorEnvironment env() const {
    auto vars = vars_;
    auto h = home;
    return {[vars](std::string_view name) {
              auto it = vars.find(std::string(name));
              return it == vars.end() ? std::string() : it->second;
            },
            [h] { return core::Result<std::string>(h); }};
  }
  // Hooks that record each removal of the probe and pass it on.
  anchorCheckHooks hooks() {
    anchorCheckHooks h;
    h.env = env();
    // Keeps the pauses between removal attempts short, so that a test in which removal keeps
    // failing ends quickly.
    h.probeRetryDelay = core::Millisecond;
    h.removeProbe = [this](const std::string& p) {
      // The path is recorded before the removal is tried, so failed attempts are listed too.
      removed.push_back(p);
      return platform::Remove(p);
    };
    return h;
  }
  std::string target() const { return home + "/.local/share/VE MO"; }
  // Sets the mode on every folder along rel, not just the last, and also on ones that existed
  // before. With ".local/share/VE MO" and 0700, all three folders become 0700 whatever the umask
  // is.
  void mkdirs(const std::string& rel, mode_t mode = 0755) {
    fs::create_directories(home + "/" + rel);
    std::string p = home;
    for (const auto& part : fs::path(rel)) {
      p += "/" + part.string();
      ::chmod(p.c_str(), mode);
    }
  }
  // The check's refusal lines and the condition they name.
  static const anchorDiagnosticError* diagnostic(const core::Error& err) { return err.As<anchorDiagnosticError>(); }
  // Returns a descriptive text when there is no diagnostic or no condition line, so that a failed
  // comparison shows the actual error.
  static std::string conditionOf(const core::Error& err) {
    const auto* d = diagnostic(err);
    if (d == nullptr) return "<no diagnostic: " + err.message() + ">";
    // The prefix is 25 characters long, counting its two leading spaces and the one after the
    // colon, so substr(25) leaves just the code.
    for (const auto& l : d->Lines)
      if (l.starts_with("  Condition that failed: ")) return l.substr(25);
    return "<no condition>";
  }

  testing::TempDir tmp;
  std::string home;
  // Read when env() copies it; later changes do not reach hooks that were already built.
  std::map<std::string, std::string> vars_;
  std::vector<std::string> removed;
};

// Nothing below the home exists yet, so the probe goes into the home itself under a hidden name.
// The check must not create .local or .local/share merely to try writing.
TEST_F(AnchorHome, FreshAccountProbesInsideTheHomeAndLeavesNothing) {
  const auto before = treeOf(tmp.path());
  ASSERT_OK(validateDefaultPrivateAnchor(target(), hooks()));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].starts_with(home + "/.vemo-anchor-check-")) << removed[0];
  EXPECT_EQ(treeOf(tmp.path()), before);
}

// When the install folder is already there, the probe is a new entry inside it and the folder
// itself is never removed.
TEST_F(AnchorHome, ExistingTargetProbesInsideIt) {
  mkdirs(".local/share/VE MO", 0700);
  const auto before = treeOf(tmp.path());
  ASSERT_OK(validateDefaultPrivateAnchor(target(), hooks()));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].starts_with(target() + "/.vemo-anchor-check-")) << removed[0];
  EXPECT_EQ(treeOf(tmp.path()), before);
}

// With the parent present and the target missing, creating and removing the target is the most
// direct trial, so no extra name is used.
TEST_F(AnchorHome, ExistingParentMakesTheTargetItselfTheProbe) {
  mkdirs(".local/share");
  const auto before = treeOf(tmp.path());
  ASSERT_OK(validateDefaultPrivateAnchor(target(), hooks()));
  EXPECT_EQ(removed, std::vector<std::string>{target()});
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(treeOf(tmp.path()), before);
}

TEST_F(AnchorHome, AGroupWritableFolderIsRefusedWithTheChmodCommand) {
  mkdirs(".local/share");
  ::chmod((home + "/.local").c_str(), 0775);
  // The owner stays root and only the group changes, so the refusal can come only from the group
  // write bit in 0775.
  ASSERT_OK(platform::Lchown(home + "/.local", 0, kNobody));
  const auto before = treeOf(tmp.path());
  core::Error err = validateDefaultPrivateAnchor(target(), hooks());
  ASSERT_ERR(err);
  EXPECT_TRUE(removed.empty()) << "no probe after a refused decision";
  EXPECT_EQ(treeOf(tmp.path()), before);
  const std::string local = home + "/.local";
  const std::string reason =
      local + " can be changed by group nogroup (gid 65534), which is not your account, root or your own group";
  EXPECT_EQ(err.message(), reason);
  const auto* d = diagnostic(err);
  ASSERT_NE(d, nullptr);
  // The examined list starts at the data folder, as the install folder does not exist yet, and
  // goes up to the home. Finding the fault at folder 2 does not end the list: folder 3 is still
  // described.
  const std::vector<std::string> want = {
      "Anchor check details (no passwords, keys or file contents \u2014 safe to send):",
      "  Install location:  " + target(),
      "  Data folder:       " + home + "/.local/share",
      "  Your home:         " + home,
      "  Signed-in account: root",
      "  Signed-in user id: 0",
      "  Folders examined, closest to the install location first:",
      "    1. " + home + "/.local/share",
      "       owner: root (uid 0)",
      "       symbolic link: no",
      "       accounts that can change it: none reported",
      "    2. " + local,
      "       owner: root (uid 0)",
      "       symbolic link: no",
      "       can change it: group nogroup (gid 65534)",
      "    3. " + home,
      "       owner: root (uid 0)",
      "       symbolic link: no",
      "       accounts that can change it: none reported",
      "  Condition that failed: folder-changeable-by-another-ordinary-account",
      "  Meaning: " + reason,
      "  Folder concerned: " + local,
      "",
      "If this is wrong for your computer, run this one line and send us what it prints:",
      "",
      "   \"VE MO Installer\" --diagnose-anchor",
  };
  EXPECT_EQ(d->Lines, want);

  // The same error also carries the folder and the suggested command as fields, which the guidance
  // functions below use instead of parsing text.
  const auto* access = err.As<installPathAccessError>();
  ASSERT_NE(access, nullptr);
  EXPECT_EQ(access->Path, local);
  EXPECT_FALSE(access->DoNotChangePermissions);
  EXPECT_EQ(access->Command, "chmod go-w -- '" + local + "'");

  // The guidance and state after a stop that wraps this refusal.
  const core::Error stop = core::Errorf("place app payload: {}", err);
  BuildSettings settings;
  settings.SupportEmail = "help@example.invalid";
  EXPECT_EQ(installStopGuidance(stop, settings),
            (std::vector<std::string>{"Running this installer again, with nothing on this computer changed in between, "
                                      "stops in exactly the same place.",
                                      "Copy this one line into a terminal, press Enter, then start this installer again:",
                                      "", "   chmod go-w -- '" + local + "'"}));
  EXPECT_EQ(installStopState(stop, target(), settings),
            "The app files are not complete. Nothing outside " + target() + " was changed. Running this installer "
            "again before " + local + " is made private to your account stops in exactly the same place.");
}

// Rebuilds the home for each unsafe arrangement and checks that the refusal names the right
// folder, gives the right code, and comes before any probe.
TEST_F(AnchorHome, EachUnsafeFolderGetsItsCode) {
  struct Case {
    const char* name;
    // Runs on a freshly made home, so each arrangement creates the folders it needs.
    std::function<void()> arrange;
    std::string code;
    std::string folder;        // the folder concerned
    std::string reasonSuffix;  // the end of the plain text
    bool command;              // the chmod command is offered
  };
  const std::string share = home + "/.local/share", local = home + "/.local";
  // A chmod command is offered only where taking away write permission for group and others helps:
  // open mode bits, or an access ACL, whose mask those bits control. It cannot repair an owner, a
  // link, a default ACL or a non-folder.
  const std::vector<Case> cases = {
      {"other-writable data folder", [&] { mkdirs(".local/share"); ::chmod(share.c_str(), 0757); },
       "folder-changeable-by-another-ordinary-account", share,
       " can be changed by every other account, which is not your account, root or your own group", true},
      {"foreign owner",
       [&] {
         // Only .local gets a foreign owner while the share folder below it stays with root, so
         // the refusal has to come from a parent folder.
         mkdirs(".local/share");
         (void)platform::Lchown(local, kNobody, kNobody);
       },
       "folder-owned-by-another-ordinary-account", local,
       " is owned by nobody (uid 65534), which is neither your account nor root", false},
      {"symlinked data folder",
       [&] {
         mkdirs(".local");
         mkdirs("real-share");
         // The link leads to an ordinary folder inside the same home, so the link itself is the
         // sole ground for refusal.
         fs::create_directory_symlink(home + "/real-share", share);
       },
       "folder-is-a-symbolic-link", share, " is a symbolic link, so VE MO will not install underneath it", false},
      {"ACL write entry on the home",
       [&] { (void)platform::WriteACL(home, platform::ACLKind::Access, grantingUser(kNobody, 7)); },
       "folder-changeable-by-another-ordinary-account", home,
       " can be changed by nobody (uid 65534), which is not your account, root or your own group", true},
      {"default ACL on the home",
       [&] { (void)platform::WriteACL(home, platform::ACLKind::Default, grantingUser(kNobody, 7)); },
       "folder-changeable-by-another-ordinary-account", home,
       " can be changed by nobody (uid 65534) in new files, through the default ACL, which is not your account, root "
       "or your own group",
       false},
      {"a file in the chain", [&] { std::ofstream(local) << "x"; }, "examined-folder-is-not-a-real-folder", local,
       " exists but is not a real folder", false},
      {"a FIFO in the chain",
       [&] {
         mkdirs(".local");
         // A plain open for reading would block on a FIFO that has no writer, so this case would
         // hang if the check opened it that way. The ASSERT leaves just this lambda, not the test.
         ASSERT_EQ(::mkfifo(share.c_str(), 0600), 0);
       },
       "examined-folder-is-not-a-real-folder", share, " exists but is not a real folder", false},
  };
  for (const auto& c : cases) {
    // Deleting the home also discards owners, links and ACLs set by the previous case.
    fs::remove_all(home);
    fs::create_directory(home);
    ::chmod(home.c_str(), 0755);
    c.arrange();
    removed.clear();
    // Taken after the arrangement, so the comparison covers only what the check itself does.
    const auto before = treeOf(tmp.path());
    core::Error err = validateDefaultPrivateAnchor(target(), hooks());
    ASSERT_ERR(err) << c.name;
    EXPECT_EQ(conditionOf(err), c.code) << c.name;
    const auto* access = err.As<installPathAccessError>();
    ASSERT_NE(access, nullptr) << c.name;
    EXPECT_EQ(access->Path, c.folder) << c.name;
    EXPECT_EQ(err.message(), c.folder + c.reasonSuffix) << c.name;
    EXPECT_EQ(access->Command.empty(), !c.command) << c.name << ": " << access->Command;
    EXPECT_TRUE(removed.empty()) << c.name;
    EXPECT_EQ(treeOf(tmp.path()), before) << c.name;
    // The report ends with the condition, its meaning, the folder and the
    // request to run the read-only report.
    const auto& lines = diagnostic(err)->Lines;
    ASSERT_GE(lines.size(), 7u) << c.name;
    // The number of folder lines differs between cases, so the fixed ending is compared by
    // counting seven lines back from the end.
    const std::vector<std::string> tail(lines.end() - 7, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"  Condition that failed: " + c.code, "  Meaning: " + c.folder + c.reasonSuffix,
                                              "  Folder concerned: " + c.folder, "",
                                              "If this is wrong for your computer, run this one line and send us what "
                                              "it prints:",
                                              "", "   \"VE MO Installer\" --diagnose-anchor"}))
        << c.name;
  }
}

TEST_F(AnchorHome, DataFolderOutsideTheHomeIsRefused) {
  // The install location is derived from this variable, so the target below has to lie under it;
  // otherwise the refusal would be about a wrong target instead of a data folder outside the home.
  vars_["XDG_DATA_HOME"] = tmp / "data";
  fs::create_directory(tmp / "data");
  core::Error err = validateDefaultPrivateAnchor(tmp / "data/VE MO", hooks());
  ASSERT_ERR(err);
  EXPECT_EQ(conditionOf(err), "data-home-outside-your-home");
  EXPECT_EQ(err.message(), "your data folder " + (tmp / "data") + " is not inside your own home folder " + home);
}

TEST_F(AnchorHome, BadEnvironmentIsRefusedBeforeAnythingIsCreated) {
  const auto before = treeOf(tmp.path());
  vars_["XDG_DATA_HOME"] = "relative/share";
  EXPECT_EQ(validateDefaultPrivateAnchor(target(), hooks()).message(),
            "XDG_DATA_HOME is not absolute: \"relative/share\"");
  // Without the variable the default goes back to .local/share under the home for the cases below.
  vars_.clear();

  // A home written with "..": the default is cleaned, the facts are not.
  const std::string dotted = tmp / "x/../home";
  anchorCheckHooks h = hooks();
  // "x/../home" cleans to the real home, so target() still equals the default and gets past that
  // comparison. The folder facts keep the spelling as given, which is what the refusal then names.
  h.env.userHomeDir = [dotted] { return core::Result<std::string>(dotted); };
  core::Error err = validateDefaultPrivateAnchor(target(), h);
  ASSERT_ERR(err);
  EXPECT_EQ(conditionOf(err), "folder-name-is-not-canonical");
  EXPECT_EQ(err.As<installPathAccessError>()->Path, dotted + "/.local/share");

  EXPECT_EQ(validateDefaultPrivateAnchor(tmp / "elsewhere/VE MO", hooks()).message(),
            "target \"" + (tmp / "elsewhere/VE MO") + "\" is not the exact per-user default \"" + target() + "\"");
  // A doubled slash, a "." part and a trailing slash are cleaned away before the comparison, so
  // this spelling is accepted as the default.
  EXPECT_OK(validateDefaultPrivateAnchor(home + "//.local/share/./VE MO/", hooks()));
  EXPECT_EQ(treeOf(tmp.path()), before);
  EXPECT_TRUE(removed.size() == 1) << "only the accepted target was probed";
}

TEST_F(AnchorHome, AProbeThatCannotBeRemovedIsReportedWithItsPath) {
  // The parent exists, so the target itself becomes the probe, and it is what remains when removal
  // fails.
  mkdirs(".local/share");
  anchorCheckHooks h = hooks();
  int attempts = 0;
  // Replaces the recording hook: it deletes nothing and leaves the removed list untouched, so
  // attempts are counted here.
  h.removeProbe = [&](const std::string&) {
    ++attempts;
    return core::NewPathError("remove", "probe", EBUSY);
  };
  core::Error err = validateDefaultPrivateAnchor(target(), h);
  ASSERT_ERR(err);
  // Removal is repeated up to the fixed limit and then reported; a busy folder neither fails at
  // once nor is retried forever.
  EXPECT_EQ(attempts, anchorProbeRemoveAttempts);
  EXPECT_EQ(conditionOf(err), "the-test-folder-could-not-be-removed-again");
  EXPECT_EQ(err.As<installPathAccessError>()->Path, target());
  EXPECT_EQ(err.message(), "VE MO created " + target() +
                               " to check this account may write there and then could not remove it again: remove "
                               "probe: device or resource busy. Delete that empty folder, then start this installer again");
  EXPECT_TRUE(fs::is_directory(target()));
  // Once the folder exists the next check probes inside it; the reason then
  // names the probe and asks nothing more.
  attempts = 0;
  // The target left by the first run now exists, which moves the probe inside it.
  err = validateDefaultPrivateAnchor(target(), h);
  EXPECT_EQ(conditionOf(err), "the-test-folder-could-not-be-removed-again");
  EXPECT_TRUE(err.As<installPathAccessError>()->Path.starts_with(target() + "/.vemo-anchor-check-"));
  EXPECT_TRUE(err.message().ends_with("device or resource busy")) << err.message();
}

TEST_F(AnchorHome, DiagnoseReportReadsOnly) {
  mkdirs(".local/share/VE MO", 0700);
  const auto before = treeOf(tmp.path());
  // The report takes only the environment and no hooks; the snapshots around it confirm that it
  // creates no probe.
  std::vector<std::string> lines = describeInstallAnchor(env());
  EXPECT_EQ(treeOf(tmp.path()), before);
  ASSERT_GE(lines.size(), 7u);
  // Seven lines are one result line plus a heading and a permission line for each of three
  // folders: the home, the data folder and the target. The .local folder between them has no full
  // text.
  const std::vector<std::string> tail(lines.end() - 7, lines.end());
  // The home keeps the 0755 from SetUp, while mkdirs set the folders below it to 0700.
  const std::vector<std::string> want = {
      "  Result: every condition for a private per-user install was met.",
      "  Full permission text for " + home + ":",
      "    owner root (uid 0), group root (gid 0), mode 0755, ACL none, default ACL none",
      "  Full permission text for " + home + "/.local/share:",
      "    owner root (uid 0), group root (gid 0), mode 0700, ACL none, default ACL none",
      "  Full permission text for " + target() + ":",
      "    owner root (uid 0), group root (gid 0), mode 0700, ACL none, default ACL none",
  };
  EXPECT_EQ(tail, want);
}

TEST_F(AnchorHome, DiagnoseReportOnAFreshAccountNamesMissingFolders) {
  // The named user is uid 0, an accepted account, so the report lists it as able to change the
  // home, but that is no ground for refusal.
  ASSERT_OK(platform::WriteACL(home, platform::ACLKind::Access, grantingUser(0, 7)));
  const auto before = treeOf(tmp.path());
  std::vector<std::string> lines = describeInstallAnchor(env());
  EXPECT_EQ(treeOf(tmp.path()), before);
  const std::string share = home + "/.local/share";
  auto at = std::find(lines.begin(), lines.end(), "    1. " + share);
  ASSERT_NE(at, lines.end());
  EXPECT_EQ(*(at + 1), "       does not exist yet; VE MO would create it privately");
  // A missing folder takes two lines, its path and the note, so folders 1 and 2 fill offsets 0 to
  // 3 and the home starts at 4. Its owner and link lines follow, which puts the access line at 7.
  EXPECT_EQ(*(at + 4), "    3. " + home);
  EXPECT_EQ(*(at + 7), "       can change it: root (uid 0)");
  EXPECT_EQ(lines[lines.size() - 6], "  Full permission text for " + home + ":");
  // The mode reads 0775 although the home was set to 0755: with an access ACL, the group bits show
  // the mask, here rwx, and not the group entry r-x.
  EXPECT_EQ(lines[lines.size() - 5],
            "    owner root (uid 0), group root (gid 0), mode 0775, ACL user::rwx,user:0:rwx,group::r-x,mask::rwx,"
            "other::r-x, default ACL none");
  EXPECT_EQ(lines[lines.size() - 4], "  Full permission text for " + share + ":");
  EXPECT_EQ(lines[lines.size() - 3], "    could not be read: open " + share + ": no such file or directory");
  EXPECT_EQ(lines.back(), "    could not be read: open " + target() + ": no such file or directory");
}

// When the home cannot be determined there is no path to examine, so the report consists of an
// introduction and the reason.
TEST(DescribeInstallAnchor, UnknownHomeGivesTwoLines) {
  anchorEnvironment env{[](std::string_view) { return std::string(); },
                        [] { return core::Result<std::string>(std::unexpected(core::NewError("$HOME is not defined"))); }};
  EXPECT_EQ(describeInstallAnchor(env),
            (std::vector<std::string>{"VE MO could not work out where it would install on this computer:",
                                      "  resolve home directory: $HOME is not defined"}));
}

// Covers the stops other than the one with a chmod command: an unrelated error that can be
// resumed, a refusal that forbids changing permissions, and a refusal with no command to offer.
TEST(InstallStopGuidance, Variants) {
  BuildSettings settings;
  settings.SupportEmail = "help@example.invalid";
  const core::Error plain = core::NewError("write receipt: disk full");
  EXPECT_EQ(installStopGuidance(plain, settings),
            std::vector<std::string>{"If the message above asks you to move or change something, do that first. "
                                     "Otherwise run this same installer again and it carries on from where it stopped."});
  EXPECT_EQ(installStopState(plain, "/t", settings),
            "The app files are not complete. Nothing outside /t was changed, and running this installer again resumes "
            "where it stopped.");

  // The flag takes precedence over the general advice: the user is sent to the report and the
  // support address and is not told to alter a folder.
  const core::Error noTouch = core::Errorf(
      "stop: {}", newInstallPathAccessError({"/t/p", "refused", "", /*DoNotChangePermissions=*/true}));
  EXPECT_EQ(installStopGuidance(noTouch, settings),
            (std::vector<std::string>{"Do not change permissions on your home or data folders.",
                                      "Run \"VE MO Installer\" --diagnose-anchor and send its report to "
                                      "help@example.invalid."}));
  EXPECT_EQ(installStopState(noTouch, "/t", settings),
            "The app files are not complete. Nothing outside /t was changed. Do not change permissions on your home or "
            "data folders; run \"VE MO Installer\" --diagnose-anchor and send its report to help@example.invalid.");

  // With an empty command and the flag off, there is no line to copy, so the guidance can only say
  // that the folder must be put right.
  const core::Error other = newInstallPathAccessError({"/t/p", "refused", "", false});
  EXPECT_EQ(installStopGuidance(other, settings),
            (std::vector<std::string>{"Running this installer again, with nothing on this computer changed in between, "
                                      "stops in exactly the same place.",
                                      "That folder has to be put right first."}));
  // A single quote cannot be escaped inside single quotes, so the command closes the quotes, adds
  // an escaped quote and opens them again; the shell then reads /h/it's.
  EXPECT_EQ(removeGroupOtherWriteCommand("/h/it's"), "chmod go-w -- '/h/it'\\''s'");
}

// The check run by an ordinary account: a child switched to uid 65534 checks
// the home given in arg "<home>|<result file>" and writes "ok" or the
// condition and folder it was refused with.
const bool kNobodyRegistered = testsupport::RegisterKillChild("anchor-as-nobody", [](std::string_view arg) {
  // The first bar separates the two parts, so the path of the home must not contain one.
  const auto bar = arg.find('|');
  const std::string home(arg.substr(0, bar)), result(arg.substr(bar + 1));
  // The user id has to change last, because after giving up root the process may no longer set its
  // groups. Exit code 3 makes the parent's status check fail instead of letting the check run as
  // root.
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
  anchorCheckHooks h;
  // The removal hook and retry delay are left at their defaults, so the child uses the check's own
  // removal.
  h.env = {[](std::string_view) { return std::string(); }, [home] { return core::Result<std::string>(home); }};
  core::Error err = validateDefaultPrivateAnchor(home + "/.local/share/VE MO", h);
  std::string out = "ok";
  if (err) {
    const auto* d = err.As<anchorDiagnosticError>();
    const auto* a = err.As<installPathAccessError>();
    // Builds "folder | message"; the loop below puts the condition in front. An error without a
    // diagnostic is written as its bare message.
    out = d == nullptr ? err.message() : (d->Lines.size() > 0 ? a->Path + " | " + err.message() : "");
    for (const auto& l : d ? d->Lines : std::vector<std::string>{})
      if (l.starts_with("  Condition that failed: ")) out = l.substr(25) + " | " + out;
  }
  std::ofstream(result) << out;
});

TEST_F(AnchorHome, AnOrdinaryAccountIsCheckedAgainstItsOwnHome) {
  ::chmod(tmp.path().c_str(), 0755);
  // The child writes its result after dropping root, so it needs a folder of its own, and the
  // temporary folder above has to let other accounts pass through.
  fs::create_directory(tmp / "out");
  ASSERT_OK(platform::Lchown(tmp / "out", kNobody, kNobody));
  // Starts the child, waits for it to end so that the file is complete, and returns what it wrote.
  // The name keeps the results of the runs apart.
  auto runAsNobody = [&](const std::string& name) {
    const std::string result = tmp / ("out/" + name);
    const pid_t pid = testsupport::StartKillChild("anchor-as-nobody", home + "|" + result);
    EXPECT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
    std::ifstream in(result);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  // Its own home with a data folder: allowed, and the probe is gone again.
  mkdirs(".local/share");
  // The empty string stands for the home itself, so all three folders on the path belong to the
  // child's account.
  for (const char* p : {"", "/.local", "/.local/share"}) ASSERT_OK(platform::Lchown(home + p, kNobody, kNobody));
  EXPECT_EQ(runAsNobody("own"), "ok");
  EXPECT_FALSE(fs::exists(target()));

  // A data folder left to root, which the account may not write in: the
  // decision accepts root as owner, the probe then cannot create the folder.
  ASSERT_OK(platform::Lchown(home + "/.local/share", 0, 0));
  // The folder is root's with mode 0755, so the mkdir of the target fails with permission denied.
  // The earlier run removed its probe, so the target is still missing at this point.
  EXPECT_EQ(runAsNobody("root-share"),
            "this-account-cannot-create-the-install-folder | " + target() +
                " | your account could not create a folder for VE MO: mkdir " + target() + ": permission denied");

  // The user's own group (nogroup, no other member) may write; another may not.
  ASSERT_OK(platform::Lchown(home + "/.local/share", kNobody, kNobody));
  ::chmod((home + "/.local").c_str(), 0775);
  // The folder's group is 65534, the child's own primary group, so the same 0775 mode that was
  // refused for root passes here.
  EXPECT_EQ(runAsNobody("own-group"), "ok");
  // Only the group changes, from the child's own to root's. Root is accepted as a user, but its
  // group is not, since other accounts could be members.
  ASSERT_OK(platform::Lchown(home + "/.local", kNobody, 0));
  EXPECT_EQ(runAsNobody("root-group"),
            "folder-changeable-by-another-ordinary-account | " + home + "/.local | " + home +
                "/.local can be changed by group root (gid 0), which is not your account, root or your own group");
}

}  // namespace
}  // namespace vemo::installer
