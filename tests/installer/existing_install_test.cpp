// The read-only inspection: a fixture installation in each of the eight
// states (the complete one placed from this build's payload and inspected
// with the production dependencies of the test flavour), the printed text,
// the Ollama locations, and the folder tree unchanged afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/core/filepath.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/existing_install.h"
#include "internal/installer/placement.h"
#include "internal/installer/placement_record.h"
#include "tests/installer/build_payload_fixture.h"
#include "tests/installer/placement_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
using namespace testing_placement;

// Inspects fixture installations and checks the reported state, its detail, the printed text and,
// for the state tests, that a listing of the folder tree is the same before and after. The fixture
// lays out apps/VE MO and a home folder in a temporary directory. A reservation lies beside the
// target, while marker and receipt lie inside it, so makeTarget has to run before either of those
// is written. Look-ups, environment, home folder, payload and verification reach the inspector
// through its dependencies: deps() supplies controlled ones, and the complete installation uses
// the production set with home folder and environment swapped.
struct fixture {
  testing::TempDir dir;
  std::string parent, target, home;
  fixture() : parent(dir / "apps"), target(dir / "apps/VE MO"), home(dir / "home") {
    ::chmod(dir.path().c_str(), 0700);
    fs::create_directory(parent);
    ::chmod(parent.c_str(), 0700);
    fs::create_directory(home);
  }
  // Uses the production marshaller, so a record is well formed and a case differs just in its
  // root, state or place. The ASSERTs return from this helper alone; the calling test goes on
  // after a failure.
  void record(const std::string& path, std::string_view state, const std::string& root,
              const payloadformat::Manifest& m) {
    auto bytes = marshalPlacementRecord(newPlacementRecord(root, state, m));
    ASSERT_OK(bytes);
    ASSERT_OK(writeExclusiveSynced(path, *bytes, 0600));
  }
  // A root given here changes what the record says, not where it lies: the file stays beside this
  // fixture's target, which is how a reservation for a different target is made.
  void reservation(const payloadformat::Manifest& m, std::string root = "") {
    record(parent + "/" + std::string(reservationFileName), placementStateIncomplete, root.empty() ? target : root, m);
  }
  void marker(const payloadformat::Manifest& m) {
    record(target + "/" + std::string(incompleteMarkerName), placementStateIncomplete, target, m);
  }
  void receipt(const payloadformat::Manifest& m, std::string root = "") {
    record(target + "/" + std::string(activationReceiptName), placementStatePayloadPlaced,
           root.empty() ? target : root, m);
  }
  void makeTarget() {
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);
  }
  // Dependencies that see the file system below the fixture only: every
  // other path (the fixed Ollama candidates) reads as absent.
  inspectionDependencies deps(std::shared_ptr<const validatedPayload> payload = nullptr) const {
    inspectionDependencies d;
    d.GOOS = "linux";
    const std::string root = dir.path();
    d.Lstat = [root](const std::string& p) -> core::Result<platform::FileInfo> {
      // Without this, an Ollama installed on the test machine would change the expected text.
      if (!p.starts_with(root)) return std::unexpected(core::NewPathError("lstat", p, ENOENT));
      return platform::Lstat(p);
    };
    d.ReadFile = [](const std::string& p) { return platform::ReadFile(p); };
    d.RejectReparse = rejectPlatformReparsePoint;
    d.Getenv = [](std::string_view) { return std::string(); };
    const std::string h = home;
    d.UserHomeDir = [h]() -> core::Result<std::string> { return h; };
    d.Payload = std::move(payload);
    // Without a payload a receipt can be parsed but its files cannot be checked. This message ends
    // up at the tail of the state detail, so the receipt-only case expects the same words.
    if (!d.Payload) d.PayloadError = core::NewError("the embedded manifest is absent");
    d.VerifyQuarantine = verifyTargetQuarantineAbsent;
    // Accepts whatever digest it is given, so tests on deps() say nothing about Qdrant integrity;
    // the complete-installation test uses the real check.
    d.VerifyQdrantIntegrity = [](const std::string&, const std::string&, const std::string&) { return core::Error(); };
    return d;
  }
};

TEST(Inspection, TheEightStates) {
  const payloadformat::Manifest m = testManifest();
  ASSERT_FALSE(m.Files.empty());
  // The state follows from which records exist together. Reservation, target and marker give
  // managed-marker-only; adding a receipt gives managed-activation-pending; a receipt alone gives
  // managed-receipt-unverified, as deps() has no payload here. A record naming another root, even
  // VE Mo for VE MO, makes the target unrecognized.
  struct stateCase {
    std::string name;
    std::function<void(fixture&)> setup;
    std::string state, detail;
    // Both are true just for the case where data is a plain file: something is there, but it is
    // not a real directory.
    bool dataPresent = false, dataUnsafe = false;
  } cases[] = {
      {"absent", [](fixture&) {}, "absent", ""},
      {"reserved, no target", [&](fixture& f) { f.reservation(m); }, "managed-reserved-no-marker",
       "durable reservation exists but the target/marker is absent; rerun the exact matching installer"},
      {"reserved, empty target", [&](fixture& f) { f.reservation(m); f.makeTarget(); }, "managed-reserved-no-marker",
       "durable reservation exists and the target is empty; marker publication did not finish"},
      {"reserved, one file", [&](fixture& f) { f.reservation(m); f.makeTarget(); f.dir.Write("apps/VE MO/x", "x"); },
       "legacy/unrecognized", "reserved target has contents but no recognized marker or receipt"},
      {"marker only", [&](fixture& f) { f.reservation(m); f.makeTarget(); f.marker(m); }, "managed-marker-only",
       "durable reservation and marker are present without a receipt; entrypoints are not authorized and the exact "
       "installer can resume"},
      {"activation pending", [&](fixture& f) { f.reservation(m); f.makeTarget(); f.marker(m); f.receipt(m); },
       "managed-activation-pending",
       "matching receipt and marker show activation is pending; rerun this exact installer to resume"},
      {"receipt, no payload", [&](fixture& f) { f.makeTarget(); f.receipt(m); }, "managed-receipt-unverified",
       "receipt is structurally valid, but this inspector has no matching embedded payload for byte verification: the "
       "embedded manifest is absent"},
      {"receipt of another spelling", [&](fixture& f) { f.makeTarget(); f.receipt(m, f.parent + "/VE Mo"); },
       "legacy/unrecognized", "placement receipt does not belong to this exact target"},
      {"reservation of another target", [&](fixture& f) { f.reservation(m, f.parent + "/Other"); },
       "legacy/unrecognized", "sibling placement reservation belongs to a different target"},
      {"plain file", [](fixture& f) { f.dir.Write("apps/VE MO", "x"); }, "legacy/unrecognized",
       "selected target is not a directory"},
      {"unrecognized folder", [](fixture& f) { f.makeTarget(); f.dir.Write("apps/VE MO/data", "x"); },
       "legacy/unrecognized", "no recognized app-placement marker or receipt is present", true, true},
      {"link", [](fixture& f) { fs::create_directory(f.dir / "real"); fs::create_directory_symlink(f.dir / "real", f.target); },
       "unsafe link/reparse", ""},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, because the record files are created exclusively and leftovers
    // would change the state.
    fixture f;
    c.setup(f);
    const auto before = listing(f.dir.path());
    // The added spaces and trailing slash must be cleaned off, as the reported target is compared
    // with the plain path.
    auto got = inspectExisting(" " + f.target + "/ ", f.deps());
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->Target, f.target) << c.name;
    EXPECT_EQ(got->State, c.state) << c.name;
    // For a link just the words symbolic link are required, so the rest of that message may change
    // freely.
    if (c.state != "unsafe link/reparse") EXPECT_EQ(got->StateDetail, c.detail) << c.name;
    else EXPECT_NE(got->StateDetail.find("symbolic link"), std::string::npos) << got->StateDetail;
    EXPECT_EQ(got->AppDataPresent, c.dataPresent) << c.name;
    EXPECT_EQ(got->AppDataUnsafe, c.dataUnsafe) << c.name;
    EXPECT_EQ(listing(f.dir.path()), before) << c.name;
  }
}

TEST(Inspection, CompleteInstallationVerifiedWithTheTestFlavour) {
  buildPayload payload;
  if (!payload.ok) GTEST_SKIP() << "this build has no app commit (git could not tell)";
  // Must be set before the default dependencies are built below, since they take their embedded
  // payload from these settings.
  testsupport::ScopedEnv env("VEMO_INSTALLER_TEST_SETTINGS", payload.settings.c_str());
  fixture f;
  ASSERT_OK(placePayload(f.target, payload.payload(), osHooks()));
  // The data folder is made by hand after the placement, and the state must still be complete with
  // it there.
  fs::create_directory(f.target + "/data");
  fs::create_directories(f.home + "/.ollama/models");
  const auto before = listing(f.dir.path());

  // The production dependencies of the test flavour: its embedded tree,
  // the real quarantine and Qdrant digest checks.
  inspectionDependencies d = defaultInspectionDependencies("linux");
  ASSERT_TRUE(d.Payload) << d.PayloadError.message();
  const std::string home = f.home;
  d.UserHomeDir = [home]() -> core::Result<std::string> { return home; };
  d.Getenv = [&](std::string_view name) { return name == "OLLAMA_MODELS" ? home + "/.ollama/models" : std::string(); };
  auto got = inspectExisting(f.target, d);
  ASSERT_OK(got);
  EXPECT_EQ(got->State, "managed-complete-verified");
  EXPECT_TRUE(got->AppDataPresent);
  EXPECT_FALSE(got->AppDataUnsafe);
  EXPECT_EQ(listing(f.dir.path()), before);

  // The home store and the same path from OLLAMA_MODELS are listed once.
  std::vector<std::string> stores;
  for (const auto& l : got->ModelStores) stores.push_back(l.State + " " + l.Path);
  // The production Lstat sees the real machine, so the expected state of the shared store is
  // looked up at run time instead of being fixed.
  EXPECT_EQ(stores, (std::vector<std::string>{"present " + home + "/.ollama/models",
                                              (fs::exists("/usr/share/ollama/.ollama/models") ? "present" : "not detected") +
                                                  std::string(" /usr/share/ollama/.ollama/models")}));

  // One byte changed: the same records, but the bytes no longer verify.
  {
    // The inner block closes the stream, so the extra byte is written out before the next
    // inspection reads the file.
    std::ofstream(f.target + "/INFO/VERSION", std::ios::app) << "x";
  }
  auto changed = inspectExisting(f.target, d);
  ASSERT_OK(changed);
  EXPECT_EQ(changed->State, "managed-receipt-unverified");
  EXPECT_TRUE(changed->StateDetail.starts_with("receipt matches, but read-only payload verification failed: "))
      << changed->StateDetail;

  // Another build's payload: the receipt does not match its identity.
  fixture g;
  auto tree = rootPayloadTree::Open(kPayloadFolder);
  ASSERT_OK(tree);
  // This pair places cleanly and leaves a valid receipt, but d still carries this build's payload.
  // The mismatch is therefore one of identity, not of damaged files.
  validatedPayload shipped{testManifest(), std::make_shared<const rootPayloadTree>(std::move(*tree))};
  ASSERT_OK(placePayload(g.target, shipped, osHooks()));
  auto other = inspectExisting(g.target, d);
  ASSERT_OK(other);
  EXPECT_EQ(other->State, "managed-receipt-unverified");
  EXPECT_EQ(other->StateDetail, "receipt is valid but does not match this inspector's embedded payload identity");
}

TEST(Inspection, PrintedText) {
  fixture f;
  f.makeTarget();
  f.dir.Write("apps/VE MO/data", "x");
  inspectionDependencies d = f.deps();
  const std::string home = f.home;
  fs::create_directories(home + "/.local/bin");
  f.dir.Write("home/.local/bin/ollama", "x");
  auto got = inspectExisting(f.target, d);
  ASSERT_OK(got);
  // The whole text is compared, so a change of wording, order or spacing in the renderer has to be
  // made here too. The data file written above produces the unsafe App data line.
  EXPECT_EQ(renderExistingInspection(*got),
            "VE MO existing-install inspection — read-only\n"
            "Selected target: " + f.target + "\n"
            "Target state: legacy/unrecognized\n"
            "State detail: no recognized app-placement marker or receipt is present\n"
            "App data: present, but its path is unsafe or not a real directory (contents were not inspected)\n"
            "Likely Ollama program locations:\n"
            "  present: " + home + "/.local/bin/ollama\n"
            "  not detected: /usr/bin/ollama\n"
            "  not detected: /usr/local/bin/ollama\n"
            "  (presence/path only; no directory or model contents were listed)\n"
            "Likely Ollama model-store locations:\n"
            "  not detected: " + home + "/.ollama/models\n"
            "  not detected: /usr/share/ollama/.ollama/models\n"
            "  (presence/path only; no directory or model contents were listed)\n"
            "\n"
            "Cleanup guidance only — this inspection deletes, stops, or uninstalls nothing:\n"
            "  • Stop only owned VE MO and bundled Qdrant processes before manual cleanup.\n"
            "  • Back up VE MO data before removing the VE MO app folder.\n"
            "  • A VE MO-pinned Ollama runtime, when present, is inside " + f.target + "/runtime and is removed with that exact VE MO folder; it needs no separate uninstall.\n"
            "  • Keep Ollama by default because it may be shared with other apps.\n"
            "  • Uninstall an external/shared Ollama only if you installed it separately and confirmed no other app uses it.\n"
            "  • Remove only VE MO models through Ollama, and only after confirming they are unused elsewhere.\n"
            "  • Never delete ~/.ollama automatically.\n"
            "Inspection complete: zero files, services, programs, models, or processes were changed.\n");
  // No candidates at all, and a failing look that is not absence.
  EXPECT_EQ(renderLocationPresence("H", {}), "H:\n  unavailable on this platform\n");
  // Empty and repeated paths are dropped and the rest sorted, so four inputs give /a and /b.
  // Access denied is neither present nor absent, hence the unknown state that carries the error
  // text.
  auto odd = locationPresences({"/b", "", "/a", "/b"}, [](const std::string& p) -> core::Result<platform::FileInfo> {
    return std::unexpected(core::NewPathError("lstat", p, EACCES));
  });
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].Path, "/a");
  EXPECT_EQ(renderLocationPresence("H", {odd[0]}),
            "H:\n  unknown (lstat /a: permission denied): /a\n  (presence/path only; no directory or model contents were listed)\n");
}

TEST(Inspection, Errors) {
  fixture f;
  inspectionDependencies d = f.deps();
  EXPECT_EQ(inspectExisting("VE MO", d).error().message(), "inspection target must be an absolute path");
  EXPECT_EQ(inspectExisting("  ", d).error().message(), "inspection target must be an absolute path");
  d.VerifyQuarantine = nullptr;
  EXPECT_EQ(inspectExisting(f.target, d).error().message(), "inspection dependencies are incomplete");
  d = f.deps();
  // A look at the target that fails after the target rules passed it.
  int looks = 0;
  // The target is looked at twice: first by the target rules, then by the inspection itself.
  // Starting from 0, the second look is the one that fails, which gives an error. The lambda holds
  // looks by reference, so resetting it below changes this same dependency.
  d.Lstat = [&](const std::string& p) -> core::Result<platform::FileInfo> {
    if (p == f.target && ++looks == 2) return std::unexpected(core::NewPathError("lstat", p, EIO));
    return platform::Lstat(p);
  };
  auto failed = inspectExisting(f.target, d);
  ASSERT_ERR(failed);
  EXPECT_EQ(failed.error().message(), "inspect selected target: lstat " + f.target + ": input/output error");
  // Failing at once, the target rules refuse it: a state.
  looks = 1;
  auto refused = inspectExisting(f.target, d);
  ASSERT_OK(refused);
  EXPECT_EQ(refused->State, "unsafe link/reparse");
  // The root is refused by the placement target rules: a state, not an error.
  auto root = inspectExisting("/", f.deps());
  ASSERT_OK(root);
  EXPECT_EQ(root->State, "unsafe link/reparse");
  EXPECT_EQ(root->StateDetail, "install target must not be a filesystem root");
}

}  // namespace
}  // namespace vemo::installer
