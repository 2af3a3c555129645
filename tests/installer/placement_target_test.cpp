// Target preparation and reservations: the target path's checks, missing
// parents, the lock leaf, every row of the decision over an existing target,
// superseded reservations and the payload's folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "internal/installer/payload_files.h"
#include "internal/installer/placement_target.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using testing_placement::listing;
using testing_placement::modeOf;
using testing_placement::osHooks;
using testing_placement::testManifest;


// Runs the steps that get an install folder ready, on real folders in a temporary directory:
// checking the path, making missing parents, checking the lock file, deciding what to do with an
// existing target, dropping a reservation and making the payload's folders. The decision rests on
// three record files: a reservation beside the target, and a marker and a receipt inside it. Tests
// write these records in chosen combinations, call preparePlacementTarget and look at the flags it
// returns or at its refusal. Hooks from osHooks carry the file operations, and some tests replace
// one to force a failure or to log the calls.
void placementTargetWritePrivate(const std::string& path, const std::string& bytes) {
  std::ofstream(path) << bytes;
  fs::permissions(path, fs::perms(0600));
}

// Gives the exact bytes a record file must hold, for planting one and for comparing one
// afterwards. The state has to suit the file: "incomplete" for reservation and marker,
// "payload_placed" for the receipt.
std::string recordBytes(const std::string& target, std::string_view state, const payloadformat::Manifest& m) {
  return *marshalPlacementRecord(newPlacementRecord(target, state, m));
}

// Differs from the test manifest in the commit alone; the payload identity stays the same, so a
// refusal shows that the commit counts by itself.
payloadformat::Manifest otherBuild() {
  payloadformat::Manifest m = testManifest();
  m.AppCommit = "ffffffffffff";
  return m;
}

TEST(PlacementTarget, ValidateTargetPath) {
  vemo::testing::TempDir tmp;
  const std::string base = tmp.path();
  fs::create_directory(base + "/dir");
  std::ofstream(base + "/file") << "x";
  fs::create_directory_symlink(base + "/dir", base + "/link");
  // Blanks around the path are trimmed and the path is cleaned, but the blank inside "VE MO"
  // survives.
  EXPECT_EQ(*validatePlacementTarget("  " + base + "/dir//VE MO/ \n", osHooks()), base + "/dir/VE MO");
  // Components that do not exist yet are no error; ensureMissingTargetParents can make them later.
  EXPECT_EQ(*validatePlacementTarget(base + "/missing/a/b", osHooks()), base + "/missing/a/b");
  // A file at the target itself passes this check and is refused later by preparePlacementTarget;
  // here only a file among the ancestors is an error.
  EXPECT_EQ(*validatePlacementTarget(base + "/file", osHooks()), base + "/file");
  // The root test works on the cleaned path, which is why "/tmp/.." counts as a root.
  struct Case {
    std::string target, want;
  } cases[] = {
      {"", "install target must be an explicit absolute path"},
      {"relative/VE MO", "install target must be an explicit absolute path"},
      {"/", "install target must not be a filesystem root"},
      {"/tmp/..", "install target must not be a filesystem root"},
      {base + "/file/VE MO", "install target ancestor " + base + "/file is not a directory"},
      {base + "/link/VE MO", "install target or ancestor " + base + "/link must not be a symbolic link"},
  };
  for (const Case& c : cases) {
    auto got = validatePlacementTarget(c.target, osHooks());
    ASSERT_ERR(got) << c.target;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(PlacementTarget, MissingParentsAndTheirCleanup) {
  vemo::testing::TempDir tmp;
  const std::string base = tmp.path();
  auto made = ensureMissingTargetParents(base + "/a/b/c", osHooks());
  ASSERT_OK(made);
  // The result names just the folders this call made, outermost first, so that a caller can undo
  // its own work and nothing older.
  EXPECT_EQ(*made, (std::vector<std::string>{base + "/a", base + "/a/b", base + "/a/b/c"}));
  EXPECT_EQ(modeOf(base + "/a/b"), 0700u);
  // With all parents in place, a second call succeeds and reports nothing made.
  EXPECT_TRUE(ensureMissingTargetParents(base + "/a/b/c", osHooks())->empty());

  // The third cannot be made: the two made are removed, innermost first.
  placementHooks hooks = osHooks();
  std::vector<std::string> removed;
  // Fails the third folder only; the first two are really made, which leaves something to clean
  // up.
  hooks.Mkdir = [&](const std::string& p, mode_t mode) {
    if (p == base + "/x/y/z") return core::NewPathError("mkdir", p, EACCES);
    return platform::Mkdir(p, mode);
  };
  // Logs the order of removal and still removes, so both the order and the outcome can be checked.
  hooks.Remove = [&](const std::string& p) {
    removed.push_back(p);
    return platform::Remove(p);
  };
  auto before = listing(base);
  auto failed = ensureMissingTargetParents(base + "/x/y/z", hooks);
  ASSERT_ERR(failed);
  EXPECT_EQ(failed.error().message(),
            "create private target parent " + base + "/x/y/z: mkdir " + base + "/x/y/z: permission denied");
  // Innermost first, so each folder is empty when its turn comes. The third was never made and
  // must not be in the list.
  EXPECT_EQ(removed, (std::vector<std::string>{base + "/x/y", base + "/x"}));
  // The same names as before (the base folder's own time moved with the
  // creation and removal).
  auto after = listing(base);
  // Equal counts together with every earlier name still present prove that the set of names is the
  // same.
  EXPECT_EQ(after.size(), before.size());
  for (const auto& [path, facts] : before) EXPECT_TRUE(after.contains(path)) << path;
  EXPECT_FALSE(fs::exists(base + "/x"));

  std::ofstream(base + "/file") << "x";
  EXPECT_EQ(ensureMissingTargetParents(base + "/file/p", osHooks()).error().message(),
            "target parent " + base + "/file is not a real directory");
}

TEST(PlacementTarget, LockLeaf) {
  vemo::testing::TempDir tmp;
  const std::string lock = tmp.path() + "/lock";
  // No lock file yet is acceptable, and so is an empty private one.
  EXPECT_OK(rejectPlacementLockLeaf(lock, osHooks()));
  placementTargetWritePrivate(lock, "");
  EXPECT_OK(rejectPlacementLockLeaf(lock, osHooks()));
  // A lock left in place must have exactly mode 0600; one that others can read is refused and not
  // quietly tightened.
  fs::permissions(lock, fs::perms(0644));
  EXPECT_EQ(rejectPlacementLockLeaf(lock, osHooks()).message(), lock + " mode is 0644, expected exactly 0600");
  fs::remove(lock);
  fs::create_directory(lock);
  // The complaint is about the kind of entry, although a new folder's mode would normally be wrong
  // as well: the kind is judged before the mode.
  EXPECT_EQ(rejectPlacementLockLeaf(lock, osHooks()).message(), "app-placement lock must be a regular file");
}

// One row of the decision table. Where want is null the placement must succeed and check must be
// set, since the loop calls it without a test; where want is set, check is not used.
struct TargetCase {
  std::string name;
  // Builds the state in P (parent) for target T.
  std::function<void(const std::string& P, const std::string& T)> setup;
  // Empty: accepted; else the refusal (with T and P substituted by the case).
  std::function<std::string(const std::string& P, const std::string& T)> want;
  std::function<void(const preparedPlacement&, const std::string& P, const std::string& T)> check;
};

// Each row plants a combination of folder, reservation, marker and receipt, then expects either a
// prepared target or a refusal that leaves the tree as it was.
TEST(PlacementTarget, DecisionOverTheTarget) {
  const payloadformat::Manifest m = testManifest();
  // The reservation sits in the parent folder, so it can exist while the target does not.
  const auto reservationOf = [](const std::string& P) { return P + "/" + std::string(reservationFileName); };
  // The mode is set in a second step because the umask shapes what create_directory makes, and any
  // mode but 0700 would be refused before the records matter.
  auto mkT = [](const std::string& T, mode_t mode = 0700) {
    fs::create_directory(T);
    fs::permissions(T, fs::perms(mode));
  };
  auto reserve = [&](const std::string& P, const std::string& T, const payloadformat::Manifest& man) {
    placementTargetWritePrivate(reservationOf(P), recordBytes(T, "incomplete", man));
  };
  // Same bytes as the reservation but kept inside the target; the two together are what permits a
  // resume.
  auto marker = [&](const std::string& T, const payloadformat::Manifest& man) {
    placementTargetWritePrivate(T + "/" + std::string(incompleteMarkerName), recordBytes(T, "incomplete", man));
  };
  auto receipt = [&](const std::string& T, const payloadformat::Manifest& man) {
    placementTargetWritePrivate(T + "/" + std::string(activationReceiptName), recordBytes(T, "payload_placed", man));
  };
  // Doubles as a switch in the loop: a wanted text with this ending is compared as a prefix only.
  const std::string alreadyInstalled = " and this installer carries a different version of the app.";
  std::vector<TargetCase> cases = {
      {"T missing, no reservation", [](const std::string&, const std::string&) {}, nullptr,
       [&](const preparedPlacement& p, const std::string& P, const std::string& T) {
         // A first run reports both records as present because it has just written them; resumed
         // stays false since no target folder was there before.
         EXPECT_TRUE(p.markerPresent && p.reservationPresent && !p.resumed && !p.complete);
         EXPECT_EQ(*platform::ReadFile(reservationOf(P)), recordBytes(T, "incomplete", m));
         EXPECT_EQ(*platform::ReadFile(T + "/" + std::string(incompleteMarkerName)), recordBytes(T, "incomplete", m));
         EXPECT_EQ(modeOf(T), 0700u);
         EXPECT_EQ(modeOf(reservationOf(P)), 0600u);
       }},
      {"T missing, matching reservation", [&](const std::string& P, const std::string& T) { reserve(P, T, m); },
       nullptr,
       [&](const preparedPlacement& p, const std::string&, const std::string& T) {
         // The reservation is for this same payload, so it is kept in use and does not count as
         // superseded.
         EXPECT_TRUE(p.markerPresent && p.reservationPresent && !p.supersededReservation);
         EXPECT_TRUE(fs::exists(T + "/" + std::string(incompleteMarkerName)));
       }},
      {"T empty, matching reservation",
       [&](const std::string& P, const std::string& T) {
         // The state a run would leave if it stopped between making the folder and writing its
         // marker. The folder is empty and the reservation matches, so the work goes on and the
         // marker is added.
         reserve(P, T, m);
         mkT(T);
       },
       nullptr,
       [&](const preparedPlacement& p, const std::string&, const std::string& T) {
         EXPECT_TRUE(p.resumed && p.markerPresent && p.reservationPresent);
         EXPECT_TRUE(fs::exists(T + "/" + std::string(incompleteMarkerName)));
       }},
      {"T holds files, matching reservation",
       [&](const std::string& P, const std::string& T) {
         reserve(P, T, m);
         mkT(T);
         // One unknown file is enough to refuse: a matching reservation gives a claim to the
         // folder but not to what others put in it.
         std::ofstream(T + "/notes.txt") << "mine";
       },
       [](const std::string&, const std::string&) {
         return std::string("reserved target contains unrecognized entries; refusing to merge or delete");
       },
       nullptr},
      {"T empty, no records", [&](const std::string&, const std::string& T) { mkT(T); },
       [](const std::string&, const std::string&) {
         return std::string(
             "existing target is unrecognized; refusing to merge, overwrite, rename over, delete, or back it up");
       },
       nullptr},
      {"T holds only a user's files",
       [&](const std::string&, const std::string& T) {
         mkT(T);
         std::ofstream(T + "/thesis.docx") << "mine";
       },
       [](const std::string&, const std::string&) {
         return std::string(
             "existing target is unrecognized; refusing to merge, overwrite, rename over, delete, or back it up");
       },
       nullptr},
      {"marker without reservation",
       [&](const std::string&, const std::string& T) {
         mkT(T);
         // The marker matches this build in every field, yet without the reservation beside the
         // target it is not enough to resume.
         marker(T, m);
       },
       [](const std::string&, const std::string&) {
         return std::string("incomplete target has no durable parent reservation; refusing unsafe legacy resume");
       },
       nullptr},
      {"marker and reservation",
       [&](const std::string& P, const std::string& T) {
         reserve(P, T, m);
         mkT(T);
         marker(T, m);
       },
       nullptr,
       [](const preparedPlacement& p, const std::string&, const std::string&) {
         // Without a receipt no activation is waiting, so this is an ordinary resume.
         EXPECT_TRUE(p.resumed && p.markerPresent && p.reservationPresent && !p.activationPending);
       }},
      {"marker of another build",
       [&](const std::string& P, const std::string& T) {
         reserve(P, T, m);
         mkT(T);
         // The reservation is for this build and the marker is not; each record is matched on its
         // own, so one good record does not excuse the other.
         marker(T, otherBuild());
       },
       [](const std::string&, const std::string&) {
         return std::string(
             "existing installer record does not match this target, commit, build, or payload identity");
       },
       nullptr},
      {"marker, receipt and reservation",
       [&](const std::string& P, const std::string& T) {
         reserve(P, T, m);
         mkT(T);
         marker(T, m);
         receipt(T, m);
       },
       nullptr,
       [](const preparedPlacement& p, const std::string&, const std::string&) {
         // A receipt with the marker still beside it means that the payload was placed but the
         // closing steps are not done.
         EXPECT_TRUE(p.activationPending && p.resumed && p.markerPresent && p.receiptPresent && p.reservationPresent);
       }},
      {"receipt only",
       [&](const std::string&, const std::string& T) {
         mkT(T);
         receipt(T, m);
       },
       nullptr,
       [](const preparedPlacement& p, const std::string&, const std::string&) {
         // The receipt alone marks a finished placement; neither marker nor reservation is needed
         // for it to count as complete.
         EXPECT_TRUE(p.complete && p.resumed && p.receiptPresent && !p.reservationPresent && !p.markerPresent);
       }},
      {"complete placement of another build",
       [&](const std::string&, const std::string& T) {
         mkT(T);
         // A receipt that does not match gets a message about the installed app, not the bare
         // record mismatch.
         receipt(T, otherBuild());
       },
       [&](const std::string&, const std::string& T) {
         return "VE MO is already installed in " + T + alreadyInstalled;
       },
       nullptr},
      {"T is a file", [](const std::string&, const std::string& T) { std::ofstream(T) << "x"; },
       [](const std::string&, const std::string&) { return std::string("existing install target is not a real directory"); },
       nullptr},
      {"T readable by others", [&](const std::string&, const std::string& T) { mkT(T, 0755); },
       [](const std::string&, const std::string& T) { return T + " mode is 0755, expected exactly 0700"; }, nullptr},
      {"reservation of another payload, folder gone",
       [&](const std::string& P, const std::string& T) { reserve(P, T, otherBuild()); }, nullptr,
       [&](const preparedPlacement& p, const std::string& P, const std::string& T) {
         // With no folder there is nothing to lose, so the outdated reservation is replaced by one
         // for this payload and the placement goes ahead.
         EXPECT_TRUE(p.supersededReservation && p.reservationPresent && p.markerPresent);
         EXPECT_EQ(*platform::ReadFile(reservationOf(P)), recordBytes(T, "incomplete", m));
         // The file used for staging the new reservation carries the payload identity in its name
         // and must not remain after the swap.
         EXPECT_FALSE(fs::exists(P + "/" + std::string(reservationStagePrefix) + m.PayloadIdentity));
       }},
      {"reservation of another payload, folder empty",
       [&](const std::string& P, const std::string& T) {
         reserve(P, T, otherBuild());
         mkT(T);
       },
       nullptr,
       [&](const preparedPlacement& p, const std::string&, const std::string&) {
         // An empty folder is treated like a missing one as far as the old reservation goes, but
         // it existed before, so resumed is set.
         EXPECT_TRUE(p.supersededReservation && p.resumed && p.markerPresent);
       }},
      {"reservation of another payload, folder with files",
       [&](const std::string& P, const std::string& T) {
         reserve(P, T, otherBuild());
         mkT(T);
         // A single leftover file turns the replacement above into a refusal, because it may
         // belong to the earlier install or to the user.
         std::ofstream(T + "/left.txt") << "x";
       },
       [&](const std::string& P, const std::string& T) {
         return "VE MO will not write into " + T +
                ": an earlier install left files in it, and this installer carries different app files. Move or "
                "delete that folder and run this installer again, or keep it and install somewhere else with "
                "--target. The leftover record " +
                reservationOf(P) +
                " clears itself once that folder is gone. Record detail: existing installer record does not match "
                "this target, commit, build, or payload identity";
       },
       nullptr},
      {"reservation naming a folder elsewhere",
       [&](const std::string& P, const std::string&) { reserve(P, "/elsewhere/VE MO", m); },
       [&](const std::string& P, const std::string&) {
         return "the leftover install record " + reservationOf(P) +
                " names an app folder somewhere else (/elsewhere/VE MO); delete that record file and run this "
                "installer again. Record detail: existing installer record does not match this target, commit, "
                "build, or payload identity";
       },
       nullptr},
  };
  for (const TargetCase& c : cases) {
    // A new directory for each row, so no record from one row can sway the next.
    vemo::testing::TempDir tmp;
    const std::string P = tmp.path() + "/share";
    const std::string T = P + "/VE MO";
    fs::create_directory(P);
    c.setup(P, T);
    // Taken after setup and before the call, so it holds exactly what the row planted.
    auto before = listing(P);
    auto got = preparePlacementTarget(T, reservationOf(P), m, recordBytes(T, "incomplete", m), osHooks());
    if (!c.want) {
      ASSERT_OK(got) << c.name;
      ASSERT_NE(got->targetGuard, nullptr) << c.name;
      // An accepted target comes with a guard on its folder, and the guard must still hold once
      // all records are written.
      EXPECT_OK(got->targetGuard->Verify()) << c.name;
      c.check(*got, P, T);
      continue;
    }
    ASSERT_ERR(got) << c.name;
    const std::string want = c.want(P, T);
    if (want.ends_with(alreadyInstalled)) {
      EXPECT_TRUE(got.error().message().starts_with(want)) << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), want) << c.name;
    }
    // The listing has P itself with its time in nanoseconds, so even a file that was made and
    // removed again during a refusal would normally show.
    EXPECT_EQ(listing(P), before) << c.name;
  }
}

TEST(PlacementTarget, RemovingTheMatchingReservation) {
  vemo::testing::TempDir tmp;
  const payloadformat::Manifest m = testManifest();
  const std::string T = tmp.path() + "/VE MO";
  const std::string r = tmp.path() + "/" + std::string(reservationFileName);
  // A reservation that is already gone is a success, so the removal can be repeated.
  EXPECT_OK(removeMatchingReservation(r, T, m, osHooks()));
  placementTargetWritePrivate(r, recordBytes(T, "incomplete", otherBuild()));
  // The record is matched before it is removed: one for another build gives an error and stays on
  // disk.
  EXPECT_ERR(removeMatchingReservation(r, T, m, osHooks()));
  EXPECT_TRUE(fs::exists(r));
  placementTargetWritePrivate(r, recordBytes(T, "incomplete", m));
  EXPECT_OK(removeMatchingReservation(r, T, m, osHooks()));
  EXPECT_FALSE(fs::exists(r));
}

TEST(PlacementTarget, PayloadDirectoriesMadeHeldAndPrivate) {
  vemo::testing::TempDir tmp;
  const payloadformat::Manifest m = testManifest();
  const std::string T = tmp.path() + "/VE MO";
  fs::create_directory(T);
  fs::create_directory(T + "/bin");
  // Planted with a wider mode to show that an existing payload folder is taken over and set to
  // 0700.
  fs::permissions(T + "/bin", fs::perms(0755));
  placementIdentityGuards base;
  // The payload folders are made under a target that is already guarded, so this guard must be
  // open before the calls below.
  base.target = std::move(*openDirectoryIdentityGuard(T));
  std::vector<std::string> after;
  placementHooks hooks = osHooks();
  hooks.AfterPayloadDirectory = [&after](const std::string&, const std::string& rel) {
    after.push_back(rel);
    return core::Error();
  };
  auto got = ensurePayloadDirectories(T, m, hooks, base);
  ASSERT_OK(got.err);
  // One guard for each payload folder; the hook log next to it shows that the folders are visited
  // in the order payloadDirectories gives.
  EXPECT_EQ(got.held.size(), 8u);
  EXPECT_EQ(after, payloadDirectories(m));
  EXPECT_EQ(modeOf(T + "/bin"), 0700u);
  EXPECT_EQ(modeOf(T + "/third_party/qdrant"), 0700u);

  // The hook runs once the folder is guarded, so stopping at runtime still counts its guard: two
  // earlier folders and runtime make three.
  hooks.AfterPayloadDirectory = [](const std::string&, const std::string& rel) {
    return rel == "runtime" ? core::NewError("stop") : core::Error();
  };
  auto stopped = ensurePayloadDirectories(T, m, hooks, base);
  EXPECT_EQ(stopped.err.message(), "after guarding payload directory runtime: stop");
  // Guards taken before the failure come back along with the error, so the caller decides when to
  // let them go.
  EXPECT_EQ(stopped.held.size(), 3u);

  payloadformat::Manifest flat;
  // A file directly in the target has no folder of its own, so there is nothing to make or hold.
  flat.Files = {{"a", 0, "", false}};
  auto none = ensurePayloadDirectories(T, flat, osHooks(), base);
  ASSERT_OK(none.err);
  EXPECT_TRUE(none.held.empty());

  std::ofstream(T + "/INFO.tmp") << "x";
  fs::remove_all(T + "/INFO");
  // A plain file in the place of a payload folder is refused and not replaced.
  std::ofstream(T + "/INFO") << "x";
  EXPECT_EQ(ensurePayloadDirectories(T, m, osHooks(), base).err.message(),
            "payload directory INFO is not a real directory");
}

}  // namespace
}  // namespace vemo::installer
