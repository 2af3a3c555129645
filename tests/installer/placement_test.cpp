// The placement transaction over the real file system: a new placement, its
// rerun, refusals that change nothing, failures after activation began, the
// folder flushes after every entry change, a process killed at every crash
// label and between file steps then finished by a second run, and two
// placements at once.
#include "internal/installer/placement.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "internal/core/filepath.h"
#include "internal/installer/payload_files.h"
#include "internal/installer/placement_record.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using testing_placement::kPayloadFolder;
using testing_placement::listing;
using testing_placement::modeOf;
using testing_placement::osHooks;
using testing_placement::testManifest;

validatedPayload testPayload(const std::string& folder = kPayloadFolder) {
  auto tree = rootPayloadTree::Open(folder);
  EXPECT_OK(tree);
  return {testManifest(), std::make_shared<const rootPayloadTree>(std::move(*tree))};
}

// A private scratch folder; the install folder goes below it.
struct scratch {
  testing::TempDir dir;
  std::string target;
  scratch() : target(dir / "apps/VE MO") { ::chmod(dir.path().c_str(), 0700); }
  std::string parent() const { return core::filepath::Dir(target); }
};

// The target holds exactly a finished placement: every file byte-exact with
// its mode, the receipt, nothing of the transaction left in T or P.
void expectFinished(const scratch& s, const payloadformat::Manifest& m) {
  core::Error files = verifyPayloadFileSet(s.target, m.Files, osHooks());
  EXPECT_FALSE(files) << files.message();
  core::Error modes = verifyPayloadModes(s.target, m, osHooks());
  EXPECT_FALSE(modes) << modes.message();
  EXPECT_TRUE(fs::exists(s.target + "/.vemo-installer-b2-receipt.json"));
  for (const auto& e : fs::recursive_directory_iterator(s.dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_FALSE(name.starts_with(".vemo-installer-b2-") && name != ".vemo-installer-b2-receipt.json" &&
                 name != ".vemo-installer-b2-VE-MO.lock")
        << e.path();
  }
}

TEST(Placement, NewPlacementThenRerun) {
  scratch s;
  validatedPayload p = testPayload();
  auto first = placePayload(s.target, p, osHooks());
  ASSERT_OK(first);
  EXPECT_EQ(first->Target, s.target);
  EXPECT_EQ(first->PayloadIdentity, p.Manifest.PayloadIdentity);
  EXPECT_EQ(first->GOOS, "linux");
  EXPECT_FALSE(first->AlreadyComplete);
  EXPECT_FALSE(first->Resumed);
  EXPECT_TRUE(first->POSIXModes);
  EXPECT_FALSE(first->RepairedActivationMetadata);
  expectFinished(s, p.Manifest);
  EXPECT_EQ(modeOf(s.target + "/bin/qdrant"), 0700u);
  EXPECT_EQ(modeOf(s.target + "/VEMO"), 0700u);
  EXPECT_EQ(modeOf(s.target + "/config.json"), 0600u);

  auto again = placePayload(s.target, p, osHooks());
  ASSERT_OK(again);
  EXPECT_TRUE(again->AlreadyComplete);
  EXPECT_FALSE(again->Resumed);
  EXPECT_FALSE(again->RepairedActivationMetadata);

  // Modes that drifted are repaired; contents never are.
  ASSERT_EQ(::chmod((s.target + "/VEMO").c_str(), 0600), 0);
  auto repaired = placePayload(s.target, p, osHooks());
  ASSERT_OK(repaired);
  EXPECT_TRUE(repaired->RepairedActivationMetadata);
  EXPECT_EQ(modeOf(s.target + "/VEMO"), 0700u);

  // The app rewrote its config.json: every later run stops, nothing changes.
  // (The lock file's heartbeat changes its time; it is left out.)
  std::ofstream(s.target + "/config.json", std::ios::app) << " ";
  auto unlocked = [&s] {
    auto l = listing(s.dir.path());
    l.erase(s.parent() + "/.vemo-installer-b2-VE-MO.lock");
    return l;
  };
  const auto before = unlocked();
  auto refused = placePayload(s.target, p, osHooks());
  ASSERT_ERR(refused);
  EXPECT_TRUE(refused.error().message().starts_with("verify placed payload file config.json: "))
      << refused.error().message();
  EXPECT_EQ(unlocked(), before);
}

TEST(Placement, AMissingHookCreatesNothing) {
  scratch s;
  placementHooks h = osHooks();
  h.BeforeReceiptPublication = nullptr;
  auto got = placePayload(s.target, testPayload(), h);
  ASSERT_ERR(got);
  EXPECT_EQ(got.error().message(), "placement hooks are incomplete");
  EXPECT_FALSE(fs::exists(s.parent()));
  validatedPayload none;
  EXPECT_TRUE(placePayload(s.target, none, osHooks()).error().Is(errPayloadUnavailable));
}

// Every entry change (Link, Remove, Mkdir) is followed by a SyncDir of its
// folder before the next crash label and before the end, so that what a
// later run finds after a power loss is what the labels promise.
TEST(Placement, EveryEntryChangeIsFlushedBeforeTheNextLabel) {
  scratch s;
  std::set<std::string> pending;
  std::vector<std::string> labels;
  std::vector<std::string> unflushed;
  placementHooks h = osHooks();
  auto changed = [&pending](const std::string& path) { pending.insert(core::filepath::Dir(path)); };
  h.Mkdir = [&, base = h.Mkdir](const std::string& p, mode_t m) {
    changed(p);
    return base(p, m);
  };
  h.Remove = [&, base = h.Remove](const std::string& p) {
    changed(p);
    return base(p);
  };
  h.Link = [&, base = h.Link](const std::string& a, const std::string& b) {
    changed(b);
    return base(a, b);
  };
  h.SyncDir = [&, base = h.SyncDir](const std::string& d) {
    pending.erase(d);
    return base(d);
  };
  h.CrashBoundary = [&](std::string_view label) {
    labels.emplace_back(label);
    // The two "before sync" labels are the documented windows.
    if (label.ends_with("-before-sync") || label == "target-created-before-marker") return;
    for (const auto& d : pending) unflushed.push_back(std::string(label) + ": " + d);
  };
  ASSERT_OK(placePayload(s.target, testPayload(), h));
  for (const auto& d : pending) unflushed.push_back("end: " + d);
  EXPECT_TRUE(unflushed.empty()) << ::testing::PrintToString(unflushed);
  EXPECT_EQ(labels, (std::vector<std::string>{"target-created-before-marker", "receipt-linked-before-sync",
                                              "receipt-sync-durable", "activation-receipt-durable",
                                              "qdrant-enabled-before-execution", "qdrant-execution-boundary",
                                              "launcher-enabled:VEMO",
                                              "launcher-enabled:runtime/pdftext-linux-amd64/pdftotext",
                                              "marker-removed-before-sync", "marker-removal-durable"}));
}

// A data file changed after activation began (here while Qdrant's version
// is checked): the byte check of every file stops the run, every execute bit
// is withdrawn again, the marker and the receipt stay; once the file is put
// right the next run activates again.
TEST(Placement, AFailureAfterActivationWithdrawsEveryExecuteBit) {
  scratch s;
  validatedPayload p = testPayload();
  placementHooks h = osHooks();
  const std::string data = s.target + "/INFO/VERSION";
  std::string original;
  h.VerifyQdrantVersion = [&](const std::string&) {
    original = *platform::ReadFile(data);
    std::string changed = original;
    changed[0] ^= 1;
    ::chmod(data.c_str(), 0600);
    std::ofstream(data, std::ios::trunc) << changed;
    return core::Error();
  };
  auto got = placePayload(s.target, p, h);
  ASSERT_ERR(got);
  EXPECT_TRUE(got.error().message().starts_with("verify placed payload file INFO/VERSION: ")) << got.error().message();
  for (const auto& f : p.Manifest.Files) {
    if (f.Executable) {
      EXPECT_EQ(modeOf(s.target + "/" + f.Path), 0600u) << f.Path;
    }
  }
  EXPECT_TRUE(fs::exists(s.target + "/.vemo-installer-b2-incomplete.json"));
  EXPECT_TRUE(fs::exists(s.target + "/.vemo-installer-b2-receipt.json"));

  std::ofstream(data, std::ios::trunc) << original;
  auto resumed = placePayload(s.target, p, osHooks());
  ASSERT_OK(resumed);
  EXPECT_TRUE(resumed->Resumed);
  expectFinished(s, p.Manifest);
}

TEST(Placement, FailuresOfPayloadFolderPreparationRemoveNothing) {
  scratch s;
  placementHooks h = osHooks();
  h.AfterPayloadDirectory = [](const std::string&, const std::string& rel) {
    return rel == "bin" ? core::NewError("no") : core::Error();
  };
  auto got = placePayload(s.target, testPayload(), h);
  ASSERT_ERR(got);
  EXPECT_TRUE(got.error().message().ends_with(
      "\npartial-entrypoint cleanup was withheld after unsafe payload-directory preparation"))
      << got.error().message();
  // An executable published at an earlier attempt, byte-exact, stays but is
  // withheld by the next run before anything else is placed.
  ASSERT_OK(placePayload(s.target, testPayload(), osHooks()));
}

TEST(Placement, AChangedEntrypointIsNotWithheldAndStays) {
  scratch s;
  validatedPayload p = testPayload();
  placementHooks h = osHooks();
  h.VerifyQdrantVersion = [](const std::string&) { return core::NewError("version refused"); };
  auto got = placePayload(s.target, p, h);
  ASSERT_ERR(got);
  EXPECT_EQ(modeOf(s.target + "/bin/qdrant"), 0600u);
  // bin/qdrant changed while the placement was unfinished: the next run
  // refuses to touch it.
  ::chmod((s.target + "/bin/qdrant").c_str(), 0700);
  std::ofstream(s.target + "/bin/qdrant", std::ios::app) << "x";
  auto refused = placePayload(s.target, p, osHooks());
  ASSERT_ERR(refused);
  EXPECT_TRUE(refused.error().message().starts_with("partial entrypoint bin/qdrant cannot be safely withheld: "))
      << refused.error().message();
  EXPECT_EQ(modeOf(s.target + "/bin/qdrant"), 0700u);
}

// The receipt stage: a byte-exact one is reused (no new write) and later
// removed; one with other bytes or of another kind is refused and stays.
TEST(Placement, ReceiptStageReusedOrRefused) {
  scratch s;
  fs::create_directories(s.target);
  ::chmod(s.target.c_str(), 0700);
  const payloadformat::Manifest m = testManifest();
  const std::string bytes = *marshalPlacementRecord(newPlacementRecord(s.target, placementStatePayloadPlaced, m));
  const std::string stage = s.target + "/" + std::string(receiptStagePrefix) + m.PayloadIdentity;
  placementHooks h = osHooks();

  ASSERT_FALSE(ensureReceiptStage(s.target, stage, bytes, h));
  auto first = platform::Lstat(stage);
  ASSERT_OK(first);
  EXPECT_EQ(modeOf(stage), 0600u);
  ASSERT_FALSE(ensureReceiptStage(s.target, stage, bytes, h));
  EXPECT_EQ(platform::Lstat(stage)->ModTime, first->ModTime);
  EXPECT_EQ(platform::Lstat(stage)->Inode, first->Inode);

  // Published from the reused stage, then the receipt cannot be published twice.
  ASSERT_FALSE(publishActivationReceipt(s.target, m, bytes, h));
  EXPECT_EQ(platform::Lstat(s.target + "/.vemo-installer-b2-receipt.json")->Inode, first->Inode);
  EXPECT_EQ(publishActivationReceipt(s.target, m, bytes, h).message(),
            "activation receipt already exists before authorization publication");
  ASSERT_FALSE(removeMatchingReceiptStage(s.target, m, bytes, h));
  EXPECT_FALSE(fs::exists(stage));
  ASSERT_FALSE(removeMatchingReceiptStage(s.target, m, bytes, h));  // absent: nothing to do

  std::string other = bytes;
  other[other.size() - 3] ^= 1;
  s.dir.Write("apps/VE MO/" + std::string(receiptStagePrefix) + m.PayloadIdentity, other, 0600);
  EXPECT_EQ(ensureReceiptStage(s.target, stage, bytes, h).message(),
            "existing final placement receipt stage has different bytes; refusing to overwrite");
  EXPECT_EQ(cleanupCompletedTransactionFiles(s.target, s.parent() + "/r.json", m, bytes, h).message(),
            "completed target has a mismatched final receipt stage");
  EXPECT_TRUE(fs::exists(stage));
  fs::remove(stage);
  fs::create_symlink(s.target + "/.vemo-installer-b2-receipt.json", stage);
  EXPECT_EQ(ensureReceiptStage(s.target, stage, bytes, h).message(), "final placement receipt stage is not a regular file");
  EXPECT_EQ(removeMatchingReceiptStage(s.target, m, bytes, h).message(),
            "completed target has an unsafe final receipt stage");
  EXPECT_TRUE(fs::is_symlink(stage));
}

// ---------------------------------------------------------------------------
// Killed at every crash label and between file steps, then finished.

// arg: "<scratch folder>|label:<label>" or "<scratch folder>|op:<n>" (killed
// after the n-th Link, Remove, Mkdir or SyncDir).
const bool kPlaceKillRegistered = testsupport::RegisterKillChild("place", [](std::string_view arg) {
  const size_t bar = arg.find('|');
  const std::string dir(arg.substr(0, bar));
  const std::string point(arg.substr(bar + 1));
  placementHooks h = osHooks();
  if (point.starts_with("label:")) {
    h.CrashBoundary = [want = point.substr(6)](std::string_view label) {
      if (label == want) ::kill(::getpid(), SIGKILL);
    };
  } else {
    const int at = std::stoi(point.substr(3));
    auto count = std::make_shared<int>(0);
    auto step = [count, at] {
      if (++*count == at) ::kill(::getpid(), SIGKILL);
    };
    h.Mkdir = [step, base = h.Mkdir](const std::string& p, mode_t m) {
      auto err = base(p, m);
      step();
      return err;
    };
    h.Remove = [step, base = h.Remove](const std::string& p) {
      auto err = base(p);
      step();
      return err;
    };
    h.Link = [step, base = h.Link](const std::string& a, const std::string& b) {
      auto err = base(a, b);
      step();
      return err;
    };
    h.SyncDir = [step, base = h.SyncDir](const std::string& d) {
      auto err = base(d);
      step();
      return err;
    };
  }
  (void)placePayload(dir + "/apps/VE MO", testPayload(), h);
});

TEST(PlacementKill, EveryLabelAndSeededMomentsThenASecondRunFinishes) {
  // How many entry steps a whole placement takes.
  int ops = 0;
  {
    scratch s;
    placementHooks h = osHooks();
    h.Mkdir = [&ops, base = h.Mkdir](const std::string& p, mode_t m) { return ++ops, base(p, m); };
    h.Remove = [&ops, base = h.Remove](const std::string& p) { return ++ops, base(p); };
    h.Link = [&ops, base = h.Link](const std::string& a, const std::string& b) { return ++ops, base(a, b); };
    h.SyncDir = [&ops, base = h.SyncDir](const std::string& d) { return ++ops, base(d); };
    ASSERT_OK(placePayload(s.target, testPayload(), h));
  }
  ASSERT_GT(ops, 20);
  std::vector<std::string> points;
  for (const char* label :
       {"target-created-before-marker", "receipt-linked-before-sync", "receipt-sync-durable",
        "activation-receipt-durable", "qdrant-enabled-before-execution", "qdrant-execution-boundary",
        "launcher-enabled:VEMO", "launcher-enabled:runtime/pdftext-linux-amd64/pdftotext",
        "marker-removed-before-sync", "marker-removal-durable"}) {
    points.push_back(std::string("label:") + label);
  }
  std::mt19937 rng(59060);
  std::set<int> moments = {1, ops};
  while (moments.size() < 10) moments.insert(std::uniform_int_distribution<int>(1, ops)(rng));
  for (int n : moments) points.push_back("op:" + std::to_string(n));

  for (const std::string& point : points) {
    SCOPED_TRACE(point);
    scratch s;
    pid_t pid = testsupport::StartKillChild("place", s.dir.path() + "|" + point);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testsupport::EndedBySIGKILL(pid));
    validatedPayload p = testPayload();
    auto second = placePayload(s.target, p, osHooks());
    ASSERT_OK(second);
    const bool afterMarker = point == "label:marker-removed-before-sync" || point == "label:marker-removal-durable";
    if (afterMarker) {
      EXPECT_TRUE(second->AlreadyComplete);
    } else if (point.starts_with("label:")) {
      EXPECT_TRUE(second->Resumed);
    }
    EXPECT_FALSE(second->AlreadyComplete && second->Resumed);
    expectFinished(s, p.Manifest);
  }
}

// The production hooks (bar the anchor check, which wants the default install
// folder) with a payload whose bin/qdrant is vemo-standins acting as qdrant,
// approved through the test settings: activation hashes the placed file and
// runs it for its version.
TEST(Placement, ProductionHooksActivateARealQdrant) {
  testing::TempDir src;
  fs::copy(kPayloadFolder, src / "payload", fs::copy_options::recursive);
  fs::remove(src / "payload/bin/qdrant");
  fs::copy_file(VEMO_STANDINS_BIN, src / "payload/bin/qdrant");
  auto tree = rootPayloadTree::Open(src / "payload");
  ASSERT_OK(tree);
  payloadformat::Manifest base = testManifest();
  auto m = payloadformat::BuildManifest(*tree, {base.GOOS, base.GOARCH, base.AppCommit, base.InstallerVersion,
                                                base.InstallerBuild});
  ASSERT_OK(m);
  std::string digest;
  for (const auto& f : m->Files) {
    if (f.Path == "bin/qdrant") digest = f.SHA256;
  }
  const std::string settings = src.Write("settings.json", R"({"manifest": "absent.json",
    "approved_qdrant_digests": {"linux/amd64": ")" + digest + R"("}})");
  testsupport::ScopedEnv env("VEMO_INSTALLER_TEST_SETTINGS", settings.c_str());

  scratch s;
  validatedPayload p{*m, std::make_shared<const rootPayloadTree>(std::move(*tree))};
  placementHooks h = defaultPlacementHooks();
  h.ValidateAnchor = [](const std::string&) { return core::Error(); };
  auto got = placePayload(s.target, p, h);
  ASSERT_OK(got);
  expectFinished(s, p.Manifest);
  EXPECT_TRUE(placePayload(s.target, p, h)->AlreadyComplete);

  // Another digest approved: the preflight refuses before anything is placed.
  scratch other;
  const std::string wrong = src.Write("wrong.json", R"({"manifest": "absent.json",
    "approved_qdrant_digests": {"linux/amd64": ")" + std::string(64, 'f') + R"("}})");
  testsupport::ScopedEnv wrongEnv("VEMO_INSTALLER_TEST_SETTINGS", wrong.c_str());
  auto refused = placePayload(other.target, p, h);
  ASSERT_ERR(refused);
  EXPECT_EQ(refused.error().message(), "embedded Qdrant preflight: embedded Qdrant hash " + digest +
                                           " does not match approved linux/amd64 hash " + std::string(64, 'f'));
  EXPECT_FALSE(fs::exists(other.parent()));
}

TEST(PlacementConcurrency, TwoPlacementsAtOnceOnOneTarget) {
  scratch s;
  validatedPayload p = testPayload();
  core::Result<placementResult> results[2];
  std::thread a([&] { results[0] = placePayload(s.target, p, osHooks()); });
  std::thread b([&] { results[1] = placePayload(s.target, p, osHooks()); });
  a.join();
  b.join();
  ASSERT_OK(results[0]);
  ASSERT_OK(results[1]);
  // One placed it, the other found it complete (or, if it came in between
  // the two, resumed nothing left to do).
  EXPECT_NE(results[0]->AlreadyComplete, results[1]->AlreadyComplete);
  expectFinished(s, p.Manifest);
}

}  // namespace
}  // namespace vemo::installer
