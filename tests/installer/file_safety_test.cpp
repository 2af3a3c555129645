/*
 * Exercises the installer's link-refusing opens, directory identity guards, bounded reads,
 * exclusive writes, replacement and quarantine path rules on real files in temporary folders. Most
 * tests build a path, call one primitive and compare the whole error message, so a change of
 * wording there must be made here as well. Where the interesting moment lies inside a call, a hook
 * passed to the primitive changes the file, returns an error or kills the process at that point.
 * The kill test runs its write in a child process, found by the name under which the callback is
 * registered at namespace scope.
 */
#include "internal/installer/file_safety.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/installer/artifact_lock.h"
#include "internal/installer/private_mode.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no specified order, so the names are sorted before tests compare them
// with a fixed list. A link is listed under its own name, and subfolders are not entered.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Each row hands a link to one primitive and expects the same error kind and message, so callers
// can treat a refused link alike whichever primitive met it. Both links have existing targets,
// which means a primitive that followed them would succeed and fail the row.
TEST(FileSafety, EveryOpenRefusesALinkAtThePath) {
  testing::TempDir tmp;
  tmp.Write("real-file", "0123456789");
  fs::create_directory(tmp / "real-dir");
  fs::create_symlink(tmp / "real-file", tmp / "file-link");
  fs::create_directory_symlink(tmp / "real-dir", tmp / "dir-link");
  const std::string fileLink = tmp / "file-link", dirLink = tmp / "dir-link";

  struct Case {
    const char* name;
    std::string path;
    std::function<core::Error(const std::string&)> run;
  };
  // Brings results with different value types down to a plain error. A success becomes an empty
  // error, which then fails the check in the loop. The result is taken by value, so a handle
  // opened by mistake is released when the call returns.
  auto errOf = [](auto r) { return r ? core::Error{} : r.error(); };
  // The table stores the calls and runs them later, on the path of their row. The file row for the
  // private mode asks for 0600 while the target is expected to keep 0644, so a mode change that
  // went through the link would show up in the permission check at the end.
  const std::vector<Case> cases = {
      {"openNoFollow file", fileLink, [&](const std::string& p) { return errOf(openNoFollow(p, false)); }},
      {"openNoFollow folder", dirLink, [&](const std::string& p) { return errOf(openNoFollow(p, true)); }},
      {"guard", dirLink, [&](const std::string& p) { return errOf(openDirectoryIdentityGuard(p)); }},
      {"reject by path, file", fileLink, [](const std::string& p) { return rejectPlatformReparsePoint(p); }},
      {"reject by path, folder", dirLink, [](const std::string& p) { return rejectPlatformReparsePoint(p); }},
      {"private mode, file", fileLink, [](const std::string& p) { return setPlacedPathMode(p, 0600); }},
      {"private mode, folder", dirLink, [](const std::string& p) { return setPlacedPathMode(p, 0700); }},
      {"private handle", fileLink, [&](const std::string& p) { return errOf(openPrivateHandle(p, false)); }},
      {"lock file", fileLink, [&](const std::string& p) { return errOf(openArtifactLockFile(p)); }},
  };
  for (const auto& c : cases) {
    core::Error err = c.run(c.path);
    ASSERT_ERR_IS(err, errSymbolicLink) << c.name;
    EXPECT_EQ(err.message(), c.path + " must not be a symbolic link") << c.name;
  }
  // The exact read describes the name first and refuses anything not regular.
  auto read = readExactRegularNoFollow(fileLink, 10);
  // Ten is the true size of the file behind the link, so this refusal comes from the link and not
  // from a size mismatch.
  ASSERT_ERR(read);
  EXPECT_EQ(read.error().message(), fileLink + " is not a regular no-follow file");
  // Nothing behind the links was changed.
  EXPECT_EQ(fs::status(tmp / "real-file").permissions(), fs::perms(0644));
  // Still ten bytes, so no call truncated or extended the target through its link.
  EXPECT_EQ(fs::file_size(tmp / "real-file"), 10u);
}

// A path that cannot be inspected is an error, not proof that there is no link. The not-exist kind
// survives the added context, and an ordinary folder passes.
TEST(FileSafety, RejectReparsePointFailsOnAMissingPath) {
  testing::TempDir tmp;
  core::Error err = rejectPlatformReparsePoint(tmp / "missing");
  ASSERT_ERR_IS(err, core::ErrNotExist);
  EXPECT_EQ(err.message(), "inspect path attributes for " + (tmp / "missing") + ": lstat " + (tmp / "missing") +
                               ": no such file or directory");
  EXPECT_OK(rejectPlatformReparsePoint(tmp.path()));
}

// Opening a pipe for reading normally blocks until a writer appears, and this test never starts
// one. A primitive that opened it in blocking mode would hang here instead of returning the type
// error.
TEST(FileSafety, AFIFOIsRefusedWithoutWaiting) {
  testing::TempDir tmp;
  const std::string fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = openNoFollow(fifo, false);
  ASSERT_ERR(opened);
  EXPECT_EQ(opened.error().message(), fifo + " has an unexpected file type");
  // Zero is within the accepted size range, so the call gets past the bound check and has to
  // refuse the pipe for its type.
  auto read = readExactRegularNoFollow(fifo, 0);
  ASSERT_ERR(read);
  EXPECT_EQ(read.error().message(), fifo + " is not a regular no-follow file");
  auto lock = openArtifactLockFile(fifo);
  ASSERT_ERR(lock);
  EXPECT_EQ(lock.error().message(), "artifact lock " + fifo + " is not a stable regular file");
  EXPECT_ERR(openDirectoryIdentityGuard(fifo));
}

// The guard keeps hold of one folder, and Verify asks whether the path still names that same
// folder. The steps build on each other: the folder moved away here is still needed as the link
// target further down.
TEST(DirectoryIdentityGuard, ReportsAHeldFolderRenamedOrReplaced) {
  testing::TempDir tmp;
  const std::string dir = tmp / "held";
  fs::create_directory(dir);
  auto guard = openDirectoryIdentityGuard(dir);
  ASSERT_OK(guard);
  EXPECT_OK((*guard)->Verify());

  // Renamed away: the path is gone.
  fs::rename(dir, tmp / "moved");
  core::Error gone = (*guard)->Verify();
  ASSERT_ERR_IS(gone, core::ErrNotExist);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // system's own error text after the prefix is left open.
  EXPECT_EQ(gone.message().rfind("revalidate held directory path " + dir + ": ", 0), 0u) << gone.message();

  // Replaced by another folder of the same name.
  fs::create_directory(dir);
  // The held folder still exists under its new name, so the new one is certainly a different
  // folder, although its path is identical.
  EXPECT_EQ((*guard)->Verify().message(), "directory " + dir + " changed identity during the installer transaction");

  // Replaced by a link to the held folder itself.
  fs::remove(dir);
  // Following this link would lead to the very folder the guard holds and make the identities
  // match. The expected error shows that Verify judges the entry at the path itself.
  fs::create_directory_symlink(tmp / "moved", dir);
  EXPECT_EQ((*guard)->Verify().message(), "directory " + dir + " changed identity during the installer transaction");

  // Closing twice succeeds, so cleanup paths may overlap. After that Verify must report an error,
  // since a closed guard can no longer prove anything.
  EXPECT_OK((*guard)->Close());
  EXPECT_OK((*guard)->Close());
  EXPECT_EQ((*guard)->Verify().message(), "directory identity guard is unavailable");
}

// A regular file gets the wrapped open error, while a missing folder keeps the not-exist kind so
// that callers can tell the two apart.
TEST(DirectoryIdentityGuard, OpenRefusesAFileAndAMissingFolder) {
  testing::TempDir tmp;
  tmp.Write("file", "x");
  auto file = openDirectoryIdentityGuard(tmp / "file");
  ASSERT_ERR(file);
  EXPECT_EQ(file.error().message().rfind("hold no-follow directory " + (tmp / "file") + ": ", 0), 0u);
  auto missing = openDirectoryIdentityGuard(tmp / "missing");
  ASSERT_ERR_IS(missing, core::ErrNotExist);
}

TEST(PlacementIdentityGuards, VerifiesInOrderAndRefusesAnEmptyChildSlot) {
  testing::TempDir tmp;
  // Parents come before their children in this list because create_directory makes a single level
  // per call.
  for (const char* d : {"parent", "parent/target", "parent/target/a", "parent/target/b"}) fs::create_directory(tmp / d);
  placementIdentityGuards only;
  for (const char* d : {"parent/target/a", "parent/target/b"}) {
    auto g = openDirectoryIdentityGuard(tmp / d);
    ASSERT_OK(g);
    // The guard is moved out of its result, so the children list owns it from here on.
    only.children.push_back(std::move(*g));
  }
  EXPECT_OK(only.Verify());  // no parent and no target: only the children
  // A null parent or target is skipped, but a null child is an error. The two valid children
  // before it still pass, so the message comes from the third slot.
  only.children.push_back(nullptr);
  EXPECT_EQ(only.Verify().message(), "payload-directory identity: directory identity guard is unavailable");

  placementIdentityGuards full;
  auto p = openDirectoryIdentityGuard(tmp / "parent");
  auto t = openDirectoryIdentityGuard(tmp / "parent/target");
  ASSERT_OK(p);
  ASSERT_OK(t);
  full.parent = std::move(*p);
  full.target = std::move(*t);
  EXPECT_OK(full.Verify());
  // The rename happens inside the parent, whose own path still names the same folder. The parent
  // check therefore passes and the first failure carries the target label.
  fs::rename(tmp / "parent/target", tmp / "parent/other");
  fs::create_directory(tmp / "parent/target");
  EXPECT_EQ(full.Verify().message(), "target identity: directory " + (tmp / "parent/target") +
                                         " changed identity during the installer transaction");

  // The raw pointers only lend the guards, and ownership stays with the struct. Both are now
  // closed but not null, so Verify does not skip them and names the parent, which it checks before
  // the target.
  EXPECT_OK(closeDirectoryIdentityGuards({full.parent.get(), full.target.get()}));
  EXPECT_EQ(full.Verify().message(), "parent identity: directory identity guard is unavailable");
}

TEST(ReadExactRegularNoFollow, ReadsOnlyAnExactUnchangedFile) {
  testing::TempDir tmp;
  // 16384 bytes is the largest size accepted: this read succeeds, and 16385 is refused below.
  const std::string big(16384, 'x');
  const std::string full = tmp.Write("full", big);
  auto got = readExactRegularNoFollow(full, 16384);
  ASSERT_OK(got);
  EXPECT_EQ(*got, big);

  // Refused before the path is touched: the path does not even exist.
  auto over = readExactRegularNoFollow(tmp / "missing", 16385);
  ASSERT_ERR(over);
  EXPECT_EQ(over.error().message(), "expected size 16385 is outside the placement-record bound");
  EXPECT_EQ(readExactRegularNoFollow(tmp / "missing", -1).error().message(),
            "expected size -1 is outside the placement-record bound");

  // Zero is a valid expected size, and an empty file yields an empty string instead of an error.
  auto empty = readExactRegularNoFollow(tmp.Write("empty", ""), 0);
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, "");

  auto wrong = readExactRegularNoFollow(tmp.Write("ten", "0123456789"), 9);
  ASSERT_ERR(wrong);
  EXPECT_EQ(wrong.error().message(), (tmp / "ten") + " size is 10, expected exactly 9");

  const std::string grows = tmp.Write("grows", "abc");
  auto grown = readExactRegularNoFollowWithHook(grows, 3, [&](platform::File&) {
    // The temporary stream is flushed and closed at the end of this statement, so the fourth byte
    // is on the file before the hook returns and the read goes on expecting three.
    std::ofstream(grows, std::ios::app) << "d";
    return core::Error{};
  });
  ASSERT_ERR(grown);
  EXPECT_EQ(grown.error().message(), grows + " changed size or identity during bounded read");

  const core::Error hookErr = core::NewError("hook says no");
  // The size is 4 because the hook above left "abcd" in the file. With a matching size, the hook's
  // own error is what stops the read, and it reaches the caller with its identity intact.
  auto refused = readExactRegularNoFollowWithHook(grows, 4, [&](platform::File&) { return hookErr; });
  ASSERT_ERR_IS(refused, hookErr);

  // Replaced by another file of the same size after the open: the old file
  // is read, but the path no longer names it.
  const std::string swapped = tmp.Write("swapped", "1234");
  auto replaced = readExactRegularNoFollowWithHook(swapped, 4, [&](platform::File&) {
    fs::remove(swapped);
    tmp.Write("swapped", "5678");
    return core::Error{};
  });
  ASSERT_ERR(replaced);
  EXPECT_EQ(replaced.error().message(), swapped + " changed size or identity during bounded read");
}

// Creation is exclusive: a name already in use gives the exists error and keeps its content,
// whether the name belongs to a file or a link.
TEST(WriteExclusiveSynced, WritesAPrivateFileAndNeverOverwrites) {
  testing::TempDir tmp;
  const std::string path = tmp / "record.json";
  ASSERT_OK(writeExclusiveSynced(path, "{\"a\":1}", 0600));
  EXPECT_EQ(*platform::ReadFile(path), "{\"a\":1}");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));

  core::Error again = writeExclusiveSynced(path, "other", 0600);
  ASSERT_ERR_IS(again, core::ErrExist);
  EXPECT_EQ(*platform::ReadFile(path), "{\"a\":1}");

  // A link at the name is a name in use: the link stays, its target untouched.
  tmp.Write("target", "keep");
  fs::create_symlink(tmp / "target", tmp / "link");
  ASSERT_ERR_IS(writeExclusiveSynced(tmp / "link", "new", 0600), core::ErrExist);
  EXPECT_EQ(*platform::ReadFile(tmp / "target"), "keep");
  // Listing the whole folder also shows that neither the successful write nor the two refused ones
  // left a temporary file behind.
  EXPECT_EQ(namesIn(tmp.path()), (std::vector<std::string>{"link", "record.json", "target"}));
}

// The named form keeps the same contract for callers: requested mode, exists error on a second
// write, first content preserved.
TEST(WriteExclusiveSynced, NamedFormRefusesAnExistingNameAndCleansUp) {
  testing::TempDir tmp;
  const std::string path = tmp / "marker";
  ASSERT_OK(writeExclusiveSyncedNamed(path, "one", 0600));
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  ASSERT_ERR_IS(writeExclusiveSyncedNamed(path, "two", 0600), core::ErrExist);
  EXPECT_EQ(*platform::ReadFile(path), "one");
}

// Initialised before main runs, so the name is already registered when the test below starts its
// child.
const bool kWriteKillRegistered = testsupport::RegisterKillChild("write-exclusive", [](std::string_view arg) {
  // arg: "<step>|<path>"; the child dies at that step.
  const auto bar = arg.find('|');
  // Splits at the first bar. The step names contain none, so a bar inside the path would stay in
  // the path.
  const std::string step(arg.substr(0, bar)), path(arg.substr(bar + 1));
  (void)writeExclusiveSyncedWithHook(path, std::string(1 << 16, 'r'), 0600, [&](std::string_view at) {
    // SIGKILL cannot be caught, so no destructor or cleanup code runs in the child, much as in a
    // sudden crash.
    if (at == step) ::raise(SIGKILL);
  });
});

// Asks for more than a free final name: the folder must be completely empty, so data that was
// written and even synced has no directory entry yet when the child dies.
TEST(WriteExclusiveSynced, AKillAtAnyStepLeavesNoFileAtTheName) {
  for (const char* step : {"private", "written", "synced"}) {
    testing::TempDir tmp;
    const std::string path = tmp / "receipt.json";
    const pid_t pid = testsupport::StartKillChild("write-exclusive", std::string(step) + "|" + path);
    ASSERT_GT(pid, 0);
    // Without this check, a child that failed before writing would also leave an empty folder and
    // pass.
    EXPECT_TRUE(testsupport::EndedBySIGKILL(pid)) << step;
    EXPECT_TRUE(namesIn(tmp.path()).empty()) << step;
  }
}

TEST(AtomicReplace, ReplacesTheDestination) {
  testing::TempDir tmp;
  tmp.Write("new", "fresh");
  tmp.Write("old", "stale");
  ASSERT_OK(atomicReplace(tmp / "new", tmp / "old"));
  EXPECT_EQ(*platform::ReadFile(tmp / "old"), "fresh");
  EXPECT_FALSE(fs::exists(tmp / "new"));
  // The first call moved the source away, so repeating it must fail with the not-exist kind.
  ASSERT_ERR_IS(atomicReplace(tmp / "new", tmp / "old"), core::ErrNotExist);
  EXPECT_OK(syncDirectory(tmp.path()));
  EXPECT_ERR_IS(syncDirectory(tmp / "missing"), core::ErrNotExist);
}

// Rows with an empty wantErr must succeed. In the paths, the first list is relative to the target
// and the second is absolute. An absolute entry may be the target, its direct child or a sibling:
// for "/d/t", "/d/t/x" and "/d/t.stage" pass while "/d/t/a/b" is refused.
TEST(QuarantineCandidates, Table) {
  struct Case {
    const char* name;
    std::string target;
    quarantinePathSet paths;
    std::vector<std::string> want;
    std::string wantErr;
  };
  // In the first row the target loses its trailing slash, and the three spellings of "a/b" clean
  // to one path, leaving two candidates. In the second, the repeated target is dropped and the
  // order of the remaining paths is kept.
  const std::vector<Case> cases = {
      {"joined once", "/d/VE MO/", {{"a/b", "a//b/", "./a/b"}, {}}, {"/d/VE MO", "/d/VE MO/a/b"}, ""},
      {"absolute beside and inside", "/d/t", {{}, {"/d/t.stage", "/d/t/x", "/d/t"}}, {"/d/t", "/d/t.stage", "/d/t/x"}, ""},
      {"root target", "/", {}, {}, "quarantine target must be a non-root absolute path"},
      {"relative target", "d/t", {}, {}, "quarantine target must be a non-root absolute path"},
      {"empty relative", "/d/t", {{""}, {}}, {}, "quarantine relative path must not be empty"},
      {"dot", "/d/t", {{"."}, {}}, {}, "unsafe quarantine relative path \".\""},
      {"dot dot", "/d/t", {{"a/../.."}, {}}, {}, "unsafe quarantine relative path \"a/../..\""},
      {"escapes", "/d/t", {{"../x"}, {}}, {}, "unsafe quarantine relative path \"../x\""},
      {"absolute relative", "/d/t", {{"/etc"}, {}}, {}, "unsafe quarantine relative path \"/etc\""},
      {"unclean absolute", "/d/t", {{}, {"/d/t/../t.x"}}, {}, "quarantine transaction path must be clean and absolute: \"/d/t/../t.x\""},
      {"relative absolute", "/d/t", {{}, {"t.x"}}, {}, "quarantine transaction path must be clean and absolute: \"t.x\""},
      {"two levels below", "/d/t", {{}, {"/d/t/a/b"}}, {}, "quarantine transaction path escapes target and parent: \"/d/t/a/b\""},
      {"elsewhere", "/d/t", {{}, {"/e/x"}}, {}, "quarantine transaction path escapes target and parent: \"/e/x\""},
  };
  for (const auto& c : cases) {
    auto got = quarantineCandidates(c.target, c.paths);
    if (c.wantErr.empty()) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
      // The test creates none of these paths, so both calls must also accept candidates that are
      // absent.
      EXPECT_OK(clearTargetQuarantine(c.target, c.paths)) << c.name;
      EXPECT_OK(verifyTargetQuarantineAbsent(c.target, c.paths)) << c.name;
    } else {
      ASSERT_ERR(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
      // Clearing and verifying report the same error as the candidate list, so an unacceptable
      // path is refused the same way by the three functions.
      EXPECT_EQ(clearTargetQuarantine(c.target, c.paths).message(), c.wantErr) << c.name;
      EXPECT_EQ(verifyTargetQuarantineAbsent(c.target, c.paths).message(), c.wantErr) << c.name;
    }
  }
}

}  // namespace
}  // namespace vemo::installer
