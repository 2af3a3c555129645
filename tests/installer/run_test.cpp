// The entry and the install sequence over a fake run record: the command
// line's refusals and modes as a table, the elevation check, the console of
// an install for each placement result and each local-AI outcome, the
// failure report and where it goes, and the two guards around a running
// VE MO and a refused target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "internal/core/filepath.h"
#include "internal/installer/anchor_check.h"
#include "internal/installer/artifact_writer.h"
#include "internal/installer/failure_report.h"
#include "internal/installer/grading.h"
#include "internal/installer/file_safety.h"
#include "internal/installer/placement_record.h"
#include "internal/installer/run.h"
#include "internal/platform/file.h"
#include "tests/installer/build_payload_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

namespace fs = std::filesystem;
// The whole stderr text of a run that selects no mode. It is compared exactly, for an empty
// command line and for one with only --target, and both exit with 2.
constexpr std::string_view kPreview =
    "VE MO Installer is a technical preview; no-argument installation is not enabled.\n"
    "Use --dry-run, --inspect-existing, --third-party-notices, or the explicit --install path. No files were changed.\n";

// Turns a failed read into the text "<absent>", so a test can compare a file's content or its
// absence with one EXPECT_EQ and never dereferences an error. A file that exists but cannot be
// read gives the same text.
std::string runReadOr(const std::string& path) {
  auto b = platform::ReadFile(path);
  return b ? *b : std::string("<absent>");
}

// A run record whose every slot is a stand-in; the default install folder
// is <home>/.local/share/VE MO below a test folder.
struct fakeRun {
  // Declared first because members are built in declaration order: home and target are derived
  // from dir, and dir is destroyed after them.
  testing::TempDir dir;
  std::string home, target, out, err;
  // The default Install and Write slots capture this, so a fakeRun must stay where it was built;
  // copying or moving one would leave them pointing at the old object.
  runDependencies d;
  // Counted by the default Install and Write slots only. A test that replaces one of those slots
  // bypasses its counter, and run() does not reset either of them.
  int installs = 0, writes = 0;
  InstallReport written;
  // The last stamp handed to the default Write. It is how tests learn the grade of a run, since
  // that slot puts no file on disk.
  InstallStamp stamp;
  // The template for a successful placement. Tests set its flags before run(), and Install returns
  // a copy with Target filled in.
  placementResult placement;

  // Only the home folder is created here. The target stays missing until Install runs, so a test
  // can show that a refused run never made it.
  fakeRun() : home(dir / "home"), target(dir / "home/.local/share/VE MO") {
    fs::create_directories(home);
    ::chmod(dir.path().c_str(), 0700);
    // Selects the line about private folders and launch permissions in step 2; false selects the
    // Windows protection line instead.
    placement.POSIXModes = true;
    // These two name the computer when a run stops before probing: the report then says "linux
    // [linux/amd64], RAM unknown, free disk unknown".
    d.GOOS = "linux";
    d.GOARCH = "amd64";
    d.Settings.SupportEmail = "support@vemo.invalid";
    d.Settings.OllamaDownloadPage = "https://ollama.invalid/download";
    d.Settings.DownloadsPage = "https://vemo.invalid/downloads";
    // A local copy lets the lambda hold the path by value instead of reaching through this.
    const std::string t = target;
    d.ResolveRoot = [t]() -> core::Result<std::string> { return t; };
    d.Probe = [](const std::string& root) {
      SystemFacts f;
      f.OS = "linux";
      f.Arch = "amd64";
      f.LinuxDistributionID = "debian";
      f.Description = "Debian GNU/Linux 12 (bookworm)";
      // The shift by 30 turns GiB into bytes: 16 GiB of memory and 100 GiB of free disk, above the
      // 8 GiB recommendation and the 6 GiB target, so both checks show a tick.
      f.TotalRAMBytes = 16ULL << 30;
      f.FreeDiskBytes = 100ULL << 30;
      f.InstallRoot = root;
      return f;
    };
    // Creates the target folder and nothing in it. Without a receipt inside, a failure report
    // written later goes to the home folder even though the target exists.
    d.Install = [this](const std::string& t) -> core::Result<placementResult> {
      ++installs;
      fs::create_directories(t);
      // Works on a copy, so the Target set for one run does not stay in the template for the next.
      placementResult r = placement;
      r.Target = t;
      return r;
    };
    // Prints one progress line through the stdout writer before passing. The transcript test uses
    // it to pin where the proof's own output appears among the lines of step 2.
    d.Verify = [](const std::string&, const textWriter& o, const textWriter&) {
      o("  • Starting the bundled private search index with throwaway storage …\n");
      return completedStackVerification{{"pass", ""}, {}};
    };
    // The service is verified but no owned lifecycle is set, which the run words as an
    // already-running Ollama service answering on this computer.
    d.ConfigureAI = [](const std::string&, const textWriter&, const textWriter&) {
      ollamaSetupOutcome o;
      o.Result.Path = "/usr/local/bin/ollama";
      o.Result.Version = "0.32.0";
      o.Result.ServiceVerified = true;
      return o;
    };
    // Records what it was given and writes nothing. The empty Error it returns means success.
    d.Write = [this](const std::string&, const InstallReport& r, const InstallStamp& s) {
      ++writes;
      written = r;
      stamp = s;
      return core::Error();
    };
    // A fixed zone one hour ahead of UTC makes a mix-up of local and UTC time visible: 14:05:09
    // here must appear as 13:05:09Z in the stamp and the report.
    d.Now = [] { return core::Date(2026, 3, 1, 14, 5, 9, 0, core::Location::Fixed("CET", 3600)); };
    // Echoes the target it receives, so the printed path shows how the command line was
    // normalized: "/opt/x/" is printed as "/opt/x".
    d.Inspect = [](const std::string& t) -> core::Result<existingInspection> {
      existingInspection i;
      i.Target = t;
      i.State = "absent";
      return i;
    };
    d.IsElevated = []() -> core::Result<bool> { return false; };
    const std::string h = home;
    // The fallback folder for failure reports, the same path that homeReport() reads.
    d.UserHomeDir = [h]() -> core::Result<std::string> { return h; };
    d.DescribeAnchor = [] { return std::vector<std::string>{"anchor line 1", "anchor line 2"}; };
    d.ThirdPartyNotices = "VE MO Installer — third-party notice\nlibfoo\n";
  }
  // Clears both streams first, so each call is judged on its own output and one fakeRun can be run
  // several times. Changes to the slots and files on disk carry over to the next call.
  int run(std::vector<std::string> args) {
    out.clear();
    err.clear();
    return installer::run(args, [this](std::string_view s) { out += s; }, [this](std::string_view s) { err += s; }, d);
  }
  // Reads the report from the fallback place; "<absent>" means the run left none there.
  std::string homeReport() const { return runReadOr(home + "/VE-MO-install-report.txt"); }
};

// Each row is one command line. Exit code 2 marks a refused command line, 1 a failure after the
// line was accepted, such as a relative inspection target, and 0 a completed mode.
TEST(Run, CommandLineRefusalsAndModes) {
  struct runCase {
    std::string name;
    std::vector<std::string> args;
    int code;
    // An empty string is an exact expectation too: that stream must stay silent. With "~x" the
    // tilde is cut off and x may appear anywhere in the stream.
    std::string out, err;  // exact when set; "~x" means contains x
  } cases[] = {
      {"no arguments", {}, 2, "", std::string(kPreview)},
      {"only a target", {"--target", "/x"}, 2, "", std::string(kPreview)},
      {"two modes", {"--dry-run", "--install"}, 2, "",
       "--dry-run, --install, --inspect-existing, --third-party-notices, and --diagnose-anchor are mutually exclusive\n"
       "No files were changed.\n"},
      {"dry run with target", {"--dry-run", "--target", "/x"}, 2, "",
       "--target is not accepted with requirements-only --dry-run\nDry run: no files were changed.\n"},
      {"anchor with target", {"--diagnose-anchor", "-target=/x"}, 2, "",
       "--target is not accepted with --diagnose-anchor\nNo files were changed.\n"},
      {"notices with target", {"--third-party-notices", "--target", "/x"}, 2, "",
       "--target is not accepted with --third-party-notices\nNo files were changed.\n"},
      {"left over", {"--install", "extra", "--dry-run"}, 2, "", "unexpected argument: extra\nDry run: no files were changed.\n"},
      {"unknown flag", {"--bogus"}, 2, "", "~flag provided but not defined: -bogus\nUsage of vemo-installer:\n"},
      {"help", {"-h"}, 2, "", "~Usage of vemo-installer:\n"},
      {"bad bool", {"--install=maybe"}, 2, "", "~invalid boolean value \"maybe\" for -install"},
      {"notices", {"--third-party-notices"}, 0, "VE MO Installer — third-party notice\nlibfoo\n", ""},
      {"anchor", {"-diagnose-anchor"}, 0,
       "anchor line 1\nanchor line 2\nThis check read only. No file on this computer was created, changed or removed.\n", ""},
      {"blank target counts as none", {"--dry-run", "--target", "   "}, 0, "~Dry run: no files were changed.\n", ""},
      {"explicit false", {"--install=false", "--dry-run=true"}, 0, "~[1/4] Checking your computer …\n", ""},
      {"inspect relative", {"--inspect-existing", "--target", "rel"}, 1, "",
       "target must be an absolute path: \"rel\"\nNo files were changed.\n"},
      {"inspect", {"--inspect-existing", "--target", "/opt/x/"}, 0, "~Selected target: /opt/x\nTarget state: absent\n", ""},
  };
  for (const auto& c : cases) {
    // A new record for each row keeps files and counters of one case out of the next.
    fakeRun f;
    EXPECT_EQ(f.run(c.args), c.code) << c.name;
    // Applies the same matching rule to stdout and then stderr by pairing what was printed with
    // what the row wants.
    for (const auto& [got, want] : {std::pair{f.out, c.out}, std::pair{f.err, c.err}}) {
      if (want.starts_with("~")) {
        EXPECT_NE(got.find(want.substr(1)), std::string::npos) << c.name << ": " << got;
      } else {
        EXPECT_EQ(got, want) << c.name;
      }
    }
    // The table can check only one fragment of the help output, so its end is checked here. The
    // closing line is the dry-run one although -h selected no mode.
    if (c.name == "help") {
      EXPECT_TRUE(f.err.ends_with("Dry run: no files were changed.\n"));
    }
    // Holds for the successful rows as well: none of these command lines may reach placement or
    // leave a report in the home folder.
    EXPECT_EQ(f.installs, 0) << c.name;
    EXPECT_FALSE(fs::exists(f.home + "/VE-MO-install-report.txt")) << c.name;
  }
}

// Covers the gates that come before placement. An install accepts only the per-user default
// target, and only after the elevation check has answered false.
TEST(Run, InstallTargetAndElevation) {
  {
    fakeRun f;
    // The command line itself is valid, so this refusal exits with 1, not 2. The message quotes
    // the default that would have been accepted.
    EXPECT_EQ(f.run({"--install", "--target", f.dir / "elsewhere"}), 1);
    EXPECT_EQ(f.err, "installation is restricted to the exact per-user default target \"" + f.target +
                         "\"; arbitrary targets are inspection-only\nNo files were changed.\n");
    // A refused target ends the run without a failure report, unlike the elevation cases further
    // down.
    EXPECT_EQ(f.homeReport(), "<absent>");
    // The default written with a trailing slash is the default, spelled as the default.
    EXPECT_EQ(f.run({"--install", "--target", f.target + "/"}), 0);
    // The output shows the path without the trailing slash that was typed.
    EXPECT_NE(f.out.find("Selected install location: " + f.target + "\n"), std::string::npos);
  }
  // Each row breaks one slot. The field err is the whole stderr text, while doing and error are
  // the "Doing" and "Error" lines of the report in the home folder; the two places word the same
  // stop differently.
  struct elevationCase {
    std::string name;
    std::function<void(runDependencies&)> change;
    std::string err, doing, error;
  } cases[] = {
      {"root", [](runDependencies& d) { d.IsElevated = []() -> core::Result<bool> { return true; }; },
       "VE MO Installer refuses elevated/root installation.\n"
       "Run it as the signed-in user at the exact per-user default location. No files were changed.\n",
       "checking that this installer is running as the signed-in user",
       "this installer was started with administrator or root powers; VE MO installs only for the signed-in user"},
      {"detector fails",
       [](runDependencies& d) { d.IsElevated = []() -> core::Result<bool> { return std::unexpected(core::NewError("no\ntoken")); }; },
       "VE MO could not verify that this is a non-elevated user session: no token\n"
       "App placement did not start. No files were changed.\n",
       "checking that this installer is running as the signed-in user", "no token"},
      {"no detector", [](runDependencies& d) { d.IsElevated = nullptr; },
       "installer internal error: elevation detector is unavailable\nNo files were changed.\n",
       "checking how this installer was started", "the elevation detector is unavailable in this build"},
      {"no default", [](runDependencies& d) {
         d.ResolveRoot = []() -> core::Result<std::string> { return std::unexpected(core::NewError("$HOME is not defined")); };
       },
       "resolve per-user default install target: $HOME is not defined\nNo files were changed.\n",
       "working out where on this computer VE MO should be installed",
       "resolve per-user default install target: $HOME is not defined"},
  };
  for (const auto& c : cases) {
    fakeRun f;
    // Applied before the run, so all other slots keep their working defaults and the stop can come
    // only from the changed one.
    c.change(f.d);
    EXPECT_EQ(f.run({"--install"}), 1) << c.name;
    // In the failing-detector row the cause is "no\ntoken" and must be printed as "no token": line
    // breaks inside a cause are flattened to keep a message on its line.
    EXPECT_EQ(f.err, c.err) << c.name;
    EXPECT_EQ(f.installs, 0) << c.name;
    // Stdout holds nothing but the pointer to the report. No banner or "[1/4]" heading appears,
    // because these stops come before the steps are announced.
    EXPECT_EQ(f.out, "\nA plain report of this run is saved at " + f.home +
                         "/VE-MO-install-report.txt\nSend this file to support@vemo.invalid.\n")
        << c.name;
    const std::string report = f.homeReport();
    // The four lines are matched as one block, which also fixes their order. The state must say
    // nothing was changed, as placement has not started.
    EXPECT_NE(report.find("  Step:     Checking your computer\n  Doing:    " + c.doing + "\n  Error:    " + c.error +
                          "\n  State:    Nothing was installed and no file on this computer was changed.\n"),
              std::string::npos)
        << c.name << "\n" << report;
    // The default Probe would report Debian with 16 GiB, so the unknown values show that the stop
    // came before the computer was examined.
    EXPECT_NE(report.find("Computer: linux [linux/amd64], RAM unknown, free disk unknown\n"), std::string::npos);
    // Without facts the section shrinks to its System line; the blank line right after it proves
    // that version, memory and disk are left out.
    EXPECT_NE(report.find("THIS COMPUTER\n  System:   linux amd64\n\n"), std::string::npos);
    // With no target settled yet, the report leaves the location line out instead of printing an
    // empty one.
    EXPECT_EQ(report.find("Install location:"), std::string::npos);
    EXPECT_FALSE(fs::exists(f.target)) << c.name;
  }
  // Inspection is not refused for root.
  fakeRun f;
  // Inspection changes nothing, so a detector answering true does not stop it.
  f.d.IsElevated = []() -> core::Result<bool> { return true; };
  EXPECT_EQ(f.run({"--inspect-existing"}), 0);
  // A missing slot is reported as an internal error, while a slot that returns an error, as set
  // below, is reported as a failed inspection. Both exit with 1.
  f.d.Inspect = nullptr;
  EXPECT_EQ(f.run({"--inspect-existing"}), 1);
  EXPECT_EQ(f.err, "installer internal error: inspection dependency is unavailable\nInspection made no changes.\n");
  f.d.Inspect = [](const std::string&) -> core::Result<existingInspection> {
    return std::unexpected(core::NewError("inspection dependencies are incomplete"));
  };
  EXPECT_EQ(f.run({"--inspect-existing"}), 1);
  EXPECT_EQ(f.err, "Existing-install inspection failed: inspection dependencies are incomplete\nInspection made no changes.\n");
}

// Pins the requirements-only output in full, then the two ways it can fail.
TEST(Run, DryRun) {
  fakeRun f;
  EXPECT_EQ(f.run({"--dry-run"}), 0);
  // The warning sign on the operating system line does not block the run: the exit code is still
  // 0.
  EXPECT_EQ(f.out,
            "VE MO Installer — setting up everything VE MO needs. This runs once.\n\n"
            "[1/4] Checking your computer …\n"
            "Future default location: " + f.target + "\n"
            "  ⚠ Operating system: Debian GNU/Linux 12 (bookworm) [linux/amd64] — eligible for this requirements check; "
            "bundled Qdrant/runtime compatibility is verified only during a full installation\n"
            "  ✔ Free disk space: 100.0 GiB free — meets the 6 GiB target\n"
            "  ✔ Memory: 16.0 GiB RAM — meets the 8 GiB recommendation\n"
            "\nDry run: no files were changed.\n");
  // A target that cannot be resolved does not silence the output: the location line says
  // "unavailable" with the reason, and the same reason returns under "What happened". The exit
  // code becomes 1.
  f.d.ResolveRoot = []() -> core::Result<std::string> { return std::unexpected(core::NewError("XDG_DATA_HOME is not absolute: \"x\"")); };
  EXPECT_EQ(f.run({"--dry-run"}), 1);
  EXPECT_NE(f.out.find("Future default location: unavailable — XDG_DATA_HOME is not absolute: \"x\"\n"), std::string::npos);
  EXPECT_NE(f.out.find("What happened: resolve future install location: XDG_DATA_HOME is not absolute: \"x\".\n"),
            std::string::npos);
  // ResolveRoot still fails at this point, yet stderr names only the missing dependencies, so the
  // absent slot takes precedence over the unresolved target.
  f.d.Probe = nullptr;
  EXPECT_EQ(f.run({"--dry-run"}), 1);
  EXPECT_EQ(f.err, "installer internal error: requirements dependencies are unavailable\nDry run: no files were changed.\n");
}

// The reference for a fully successful install. Its stdout is compared in full, so any added,
// dropped or reordered line in the four steps fails here.
TEST(Run, ReadyInstallTranscript) {
  fakeRun f;
  EXPECT_EQ(f.run({"--install"}), 0);
  EXPECT_EQ(f.err, "");
  // The last block comes from renderReadyMessage itself, so this test fixes its place and
  // arguments and not its wording.
  EXPECT_EQ(f.out,
            "VE MO Installer — setting up everything VE MO needs. This runs once.\n\n"
            "[1/4] Checking your computer …\n"
            "Selected install location: " + f.target + "\n"
            "  ⚠ Operating system: Debian GNU/Linux 12 (bookworm) [linux/amd64] — eligible for this requirements check; "
            "bundled Qdrant/runtime compatibility is verified only during a full installation\n"
            "  ✔ Free disk space: 100.0 GiB free — meets the 6 GiB target\n"
            "  ✔ Memory: 16.0 GiB RAM — meets the 8 GiB recommendation\n"
            "\n[2/4] Placing and verifying the app files …\n"
            "  ✔ App files placed at " + f.target + "\n"
            "  ✔ Private folders, data files, and app launch permissions were verified.\n"
            "  ✔ Bundled local search engine files were verified.\n"
            "  ✔ The bundled local search engine reported its expected version (Qdrant 1.18.2).\n"
            "  • Starting the bundled private search index with throwaway storage …\n"
            "  ✔ The bundled private search index started and answered.\n"
            "\nApp files are complete and match this installer.\n"
            "\n[3/4] Installing and confirming Ollama …\n"
            "  ✔ Ollama 0.32.0 verified at /usr/local/bin/ollama.\n"
            "  ✔ An already-running local Ollama service answered on this computer.\n"
            "\nOllama is set up. VE MO downloads its two AI models the first time you open it.\n"
            "\n[4/4] Writing your install report …\n"
            "  ✔ " + f.target + "/INFO/INSTALL-REPORT.txt\n\n" +
                renderReadyMessage(f.target, "linux") + "\n");
  // READY needs both proofs: the search index passed and Ollama was verified.
  EXPECT_EQ(f.stamp.Result, "READY");
  // Empty placement identity is completed from the build and the record.
  EXPECT_EQ(f.stamp.AppCommit, CompiledPayloadMetadata().AppCommit.empty() ? f.stamp.AppCommit : CompiledPayloadMetadata().AppCommit);
  EXPECT_EQ(f.stamp.OS, "linux");
  // The clock slot says 14:05:09 at one hour ahead of UTC, so the stamp must hold 13:05:09 with a
  // Z.
  EXPECT_EQ(f.stamp.InstalledUTC, "2026-03-01T13:05:09Z");
}

// Checks which sentence opens step 2 for each placement result. The row with both AlreadyComplete
// and RepairedActivationMetadata shows that the repair wording wins over the plain re-verified
// wording.
TEST(Run, PlacementResultLines) {
  struct lineCase {
    std::function<void(placementResult&)> change;
    // The text that must follow the step heading directly, not merely appear somewhere in the
    // output.
    std::string line;
  } cases[] = {
      {[](placementResult& r) { r.ClearedStaleReservation = true; },
       "  ✔ A leftover record from an install that never finished was cleared; nothing of yours was removed.\n"
       "  ✔ App files placed at "},
      {[](placementResult& r) { r.AlreadyComplete = true; r.RepairedActivationMetadata = true; },
       "  ✔ Existing app files were re-verified; launch and security settings were safely repaired.\n"},
      {[](placementResult& r) { r.AlreadyComplete = true; },
       "  ✔ The existing installation and every app file were re-verified; no app file was rewritten.\n"},
      {[](placementResult& r) { r.Resumed = true; },
       "  ✔ A matching interrupted setup was resumed; only missing files were added.\n"},
      {[](placementResult& r) { r.POSIXModes = false; },
       "  ✔ App files placed at "},
  };
  for (const auto& c : cases) {
    fakeRun f;
    // Changes the template that Install copies, so the flags reach the run through the normal
    // slot.
    c.change(f.placement);
    EXPECT_EQ(f.run({"--install"}), 0);
    // Exactly one row clears POSIXModes; it expects the Windows sentence, and the other rows the
    // one about folder and launch permissions.
    EXPECT_NE(f.out.find(f.placement.POSIXModes
                             ? "  ✔ Private folders, data files, and app launch permissions were verified.\n"
                             : "  ✔ Windows access protection, file safety, and link safety were verified.\n"),
              std::string::npos);
    // Heading and line are joined into one search text. A line printed in between, or the expected
    // line coming later in the step, would break the match.
    EXPECT_NE(f.out.find("[2/4] Placing and verifying the app files …\n" + c.line), std::string::npos)
        << c.line << "\n" << f.out;
  }
}

// Relates each outcome after placement to exit code, messages and grade: an Ollama problem gives
// DEGRADED because the app files remain usable, a failed search-index proof gives FAILED, and both
// exit with 1.
TEST(Run, LocalAIOutcomes) {
  struct aiCase {
    std::string name;
    std::function<void(runDependencies&)> change;
    int code;
    // outPart is a fragment of stdout, err is the whole of stderr, and result is the grade in the
    // stamp.
    std::string outPart, err, result;
  } cases[] = {
      {"not found", [](runDependencies& d) {
         // This particular error value gets its own advice with the download page; any other
         // error, as in the next row, falls under "Setting up Ollama stopped".
         d.ConfigureAI = [](const std::string&, const textWriter&, const textWriter&) { return ollamaSetupOutcome{{}, errOllamaNotFound}; };
       },
       1, "⚠ Setup did not fully complete.",
       "✘ Ollama is not installed in a verified location.\nInstall Ollama from https://ollama.invalid/download then run "
       "this installer again.\nThe verified app files remain in place.\n",
       "DEGRADED"},
      {"stopped", [](runDependencies& d) {
         d.ConfigureAI = [](const std::string&, const textWriter&, const textWriter&) {
           // The line break inside the message must come out as a space: "download pinned runtime:
           // refused".
           return ollamaSetupOutcome{{}, core::NewError("download pinned runtime:\nrefused")};
         };
       },
       1, "    • install and verify Ollama\n",
       "✘ Setting up Ollama stopped: download pinned runtime: refused\nThe verified app files remain in place.\n",
       "DEGRADED"},
      {"provisioned and started", [](runDependencies& d) {
         d.ConfigureAI = [](const std::string&, const textWriter&, const textWriter&) {
           ollamaSetupOutcome o;
           // Unlike the default outcome, this one carries an owned lifecycle, which lets the run
           // say that Ollama was started and not that it was already running.
           o.Result = {"/t/runtime/ollama", "0.32.0", true, true, true, std::make_shared<installerOllamaLifecycle>()};
           // The stop is recorded before the outcome is returned, and the expected text
           // accordingly ends with "was stopped again".
           o.Result.ownedLifecycle->recordStop(true, true, {});
           return o;
         };
       },
       0,
       "  ✔ Ollama 0.32.0 verified at /t/runtime/ollama.\n"
       "  ✔ The pinned Ollama runtime was hash-verified and installed privately for this VE MO copy.\n"
       "  ✔ Ollama was started, answered on this computer, and was stopped again.\n",
       "", "READY"},
      {"smoke failed", [](runDependencies& d) {
         // ConfigureAI keeps its successful default, so the FAILED grade comes from the
         // search-index proof alone.
         d.Verify = [](const std::string&, const textWriter&, const textWriter&) {
           return completedStackVerification{{"fail", "Qdrant exited"}, core::NewError("Qdrant exited")};
         };
       },
       1, "    • VE MO is not usable yet because the private search-index runtime proof failed.\n",
       "✘ The bundled private search index did not start and answer: Qdrant exited\n", "FAILED"},
  };
  for (const auto& c : cases) {
    fakeRun f;
    c.change(f.d);
    EXPECT_EQ(f.run({"--install"}), c.code) << c.name;
    EXPECT_NE(f.out.find(c.outPart), std::string::npos) << c.name << "\n" << f.out;
    EXPECT_EQ(f.err, c.err) << c.name;
    // A degraded or failed result is published like a good one: exactly one write for each run,
    // whatever the grade.
    EXPECT_EQ(f.writes, 1) << c.name;
    EXPECT_EQ(f.stamp.Result, c.result) << c.name;
    // These runs got as far as writing their report, so the closing lines point into the target's
    // INFO folder and not to the home folder.
    if (c.code == 1) {
      EXPECT_TRUE(f.out.ends_with("\nA plain report of this run is saved at " + f.target +
                                  "/INFO/INSTALL-REPORT.txt\nSend this file to support@vemo.invalid.\n"))
          << c.name;
    }
  }
  // Without the local-AI step: the run ends after placement with exit 0 and
  // writes nothing.
  fakeRun f;
  // Here exit 0 means only that placement worked; the text has to say that setup is not finished.
  f.d.ConfigureAI = nullptr;
  EXPECT_EQ(f.run({"--install"}), 0);
  EXPECT_TRUE(f.out.ends_with("\nApp files are complete and match this installer.\n"
                              "Setup is NOT finished: Ollama remains.\nNo final install report or install stamp was written.\n"));
  EXPECT_EQ(f.writes, 0);
  // ConfigureAI is still null, so now both remaining steps must be named in the closing lines.
  f.d.Verify = nullptr;
  EXPECT_EQ(f.run({"--install"}), 0);
  EXPECT_TRUE(f.out.ends_with("\nSetup is NOT finished: the search-index proof and Ollama remain.\n"
                              "No final install report or install stamp was written.\n"));
}

// A build without a support contact never tells the person to send a
// report "to ." (nor names an empty contact in the report): the line is
// left out, whichever way the run ended.
TEST(Run, NoSupportContactNoSendLine) {
  // Ends after placement, so the closing lines name the report in the target.
  const auto smokeFails = [](runDependencies& d) {
    d.Verify = [](const std::string&, const textWriter&, const textWriter&) {
      return completedStackVerification{{"fail", "Qdrant exited"}, core::NewError("Qdrant exited")};
    };
  };
  // Ends before placement, so the report is a real file in the home folder. Together the two
  // endings cover both places where the send line could be printed.
  const auto noTarget = [](runDependencies& d) {
    d.ResolveRoot = []() -> core::Result<std::string> { return std::unexpected(core::NewError("$HOME is not defined")); };
  };
  for (const auto& [what, change] : std::vector<std::pair<std::string, std::function<void(runDependencies&)>>>{
           {"incomplete install", smokeFails}, {"stopped before placement", noTarget}}) {
    SCOPED_TRACE(what);
    fakeRun f;
    change(f.d);
    // Only the contact is emptied; the path of the report must still be printed.
    f.d.Settings.SupportEmail = "";
    EXPECT_EQ(f.run({"--install"}), 1);
    EXPECT_EQ(f.out.find("Send this file"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("A plain report of this run is saved at "), std::string::npos) << f.out;
    // With the send line gone, the line with the report's path must be the last one, so the output
    // ends in ".txt" and a newline.
    EXPECT_TRUE(f.out.ends_with(".txt\n")) << f.out;
    // Only the early stop leaves a file that can be read here. The default Write puts nothing in
    // the target, so the other case has no report text to search.
    const std::string report = what == "stopped before placement" ? f.homeReport() : std::string();
    EXPECT_EQ(report.find("Support:"), std::string::npos) << report;
  }
}

// Each block stops an install at another point and checks that stderr and the saved report agree
// on how far it got.
TEST(Run, StopsThatLeaveAFailureReport) {
  {
    fakeRun f;
    // The default probe is copied out first, so the replacement can call it and change one value
    // without calling itself.
    auto probe = f.d.Probe;
    f.d.Probe = [probe](const std::string& root) {
      SystemFacts s = probe(root);
      // 3.9 times 2^30 bytes, rounded up to a whole byte. It is below the hard requirement of
      // about 4.5, so placement must not start.
      s.FreeDiskBytes = 4187593114ULL;
      return s;
    };
    EXPECT_EQ(f.run({"--install"}), 1);
    EXPECT_NE(f.out.find("✘ Not enough free space to finish safely.\nVE MO needs about 4.5 GB free; this disk has 3.9 GB.\n"),
              std::string::npos);
    EXPECT_EQ(f.err, "App placement did not start because a hard requirement failed. No target files were changed.\n");
    EXPECT_NE(f.homeReport().find("  Error:    Free disk space: 3.9 GiB free\n"), std::string::npos);
    // The target was already resolved when the disk check failed, so this report names it, unlike
    // those of the elevation stops.
    EXPECT_NE(f.homeReport().find("Install location: " + f.target + "\n"), std::string::npos);
    EXPECT_EQ(f.installs, 0);
    EXPECT_FALSE(fs::exists(f.target));
  }
  {
    // A folder-privacy refusal: its lines and guidance on stderr, its block
    // and what-is-left text in the report.
    fakeRun f;
    f.d.Install = [](const std::string&) -> core::Result<placementResult> {
      // The inner error carries the guidance: the folder, the problem and the one command that
      // repairs it. It becomes the "WHAT IS LEFT" part of the report.
      core::Error access = newInstallPathAccessError({"/home/u", "folder /home/u can be changed by other accounts",
                                                      "chmod go-w -- '/home/u'", false});
      // The outer error adds the block of folder details and keeps the inner one as its cause, so
      // the run can find both through a single returned error.
      return std::unexpected(core::NewTypedError(
          anchorDiagnosticError{"folder /home/u can be changed by other accounts", {"Folder: /home/u", "", "Mode: 0777"}, access},
          "folder /home/u can be changed by other accounts", {access}));
    };
    EXPECT_EQ(f.run({"--install"}), 1);
    // Only the beginning is compared, because the guidance follows these lines on stderr.
    EXPECT_TRUE(f.err.starts_with("✘ App placement stopped: folder /home/u can be changed by other accounts\n"
                                  "Setup is not finished. No final install report or install stamp was written.\n"
                                  "Folder: /home/u\n\nMode: 0777\n"))
        << f.err;
    const std::string report = f.homeReport();
    // The report indents each detail line by two spaces but leaves the empty one empty, so no line
    // consists of blanks alone.
    EXPECT_NE(report.find("\nTHE INSTALL LOCATION\n  Folder: /home/u\n\n  Mode: 0777\n\nTHIS COMPUTER\n"), std::string::npos)
        << report;
    // Sixteen spaces are the width of "WHAT IS LEFT:" plus three blanks, so the continuation lines
    // stand under the first line's text.
    EXPECT_NE(report.find("WHAT IS LEFT:   run this one line in a terminal, then run \"VE MO Installer\" again:\n" +
                          std::string(16, ' ') + "chmod go-w -- '/home/u'\n" + std::string(16, ' ') +
                          "Running it again before that stops in exactly the same place.\n"
                          "Support: support@vemo.invalid   (attach this file)\n"),
              std::string::npos)
        << report;
  }
  {
    fakeRun f;
    // The app files are already placed when this stop comes, so the state must say so and must not
    // claim that nothing changed. The report still goes to the home folder, since the placed
    // target has no receipt.
    f.d.Write = nullptr;
    EXPECT_EQ(f.run({"--install"}), 1);
    EXPECT_EQ(f.err, "installer internal error: finalization dependencies are unavailable\n"
                     "No final install report or install stamp was written.\n");
    EXPECT_NE(f.homeReport().find("  Error:    the finalization dependencies are unavailable in this build\n"
                                  "  State:    The app files are in place at " + f.target +
                                  ", but no install stamp was written, so VE MO will ask for the installer again.\n"),
              std::string::npos);
  }
  {
    fakeRun f;
    // Here the slot exists but fails: stderr calls it a failed publication and not an internal
    // error, and denies that a valid stamp was published.
    f.d.Write = [](const std::string&, const InstallReport&, const InstallStamp&) {
      return core::NewError("acquire install-artifact lock: timed out");
    };
    EXPECT_EQ(f.run({"--install"}), 1);
    EXPECT_EQ(f.err, "✘ Final install report/stamp publication failed: acquire install-artifact lock: timed out\n"
                     "No valid final install stamp was published.\n");
  }
  {
    fakeRun f;
    // The first slot needed in step 2 is missing, so stderr can still promise that no files were
    // changed.
    f.d.Install = nullptr;
    EXPECT_EQ(f.run({"--install"}), 1);
    EXPECT_EQ(f.err, "installer internal error: app placement dependencies are unavailable\nNo files were changed.\n");
    EXPECT_NE(f.homeReport().find("  Doing:    preparing to copy the VE MO app files\n"), std::string::npos);
  }
}

// Calls the report functions directly: first the full text, then the limits on causes and
// guidance, then where the file lands when the target or the home folder is unsuitable.
TEST(FailureReport, TextAndWhereItGoes) {
  fakeRun f;
  installFailure failure;
  // Facts are given but no target and no state, so the expected text has neither an "Install
  // location" nor a "State" line.
  failure.Facts = f.d.Probe(f.target);
  failure.Step = "Placing and verifying the app files";
  failure.Attempt = "copying";
  // The line break, the tab and the doubled space must each collapse into one space: "first line
  // second line".
  failure.Cause = core::NewError("first line\n\tsecond  line");
  const std::string text = renderInstallFailureReport(failure, f.d.Now(), f.d);
  const compiledPayloadMetadata build = CompiledPayloadMetadata();
  // The local time is built through Local() because it depends on the zone of the machine running
  // the test; the UTC half is fixed.
  EXPECT_EQ(text,
            "VE MO — Install Report\n"
            "Result: DID NOT FINISH\n"
            "When:   " + f.d.Now().Local().Format("2006-01-02 15:04 MST") + " (local)  /  2026-03-01T13:05:09Z\n"
            "Computer: Debian GNU/Linux 12 (bookworm) [linux/amd64], 16.0 GiB RAM, 100.0 GiB free\n"
            "Installer version: 0.13.0   App build: " + build.AppCommit + "\n"
            "\nWHAT STOPPED\n"
            "  Step:     Placing and verifying the app files\n"
            "  Doing:    copying\n"
            "  Error:    first line second line\n"
            "\nTHIS COMPUTER\n"
            "  System:   linux amd64\n"
            "  Version:  Debian GNU/Linux 12 (bookworm)\n"
            "  Memory:   16.0 GiB\n"
            "  Free disk: 100.0 GiB\n"
            "\nWHAT IS LEFT:   run \"VE MO Installer\" again — it resumes only the unfinished step.\n"
            "Support: support@vemo.invalid   (attach this file)\n");
  // A long cause is cut to 900 characters and marked with an ellipsis: 1000 go in, 900 and the
  // mark come out.
  EXPECT_EQ(failureCause(core::NewError(std::string(1000, 'e'))), std::string(900, 'e') + "…");
  // An empty error still yields a word, so the "Error" line is never blank.
  EXPECT_EQ(failureCause({}), "unknown");
  const std::string indent(16, ' ');
  // With the last field true, the advice is to leave the profile folders alone and send the anchor
  // diagnosis, so no permission command is offered.
  EXPECT_EQ(whatIsLeftLines(newInstallPathAccessError({"/h", "p", "", true}), f.d.Settings),
            (std::vector<std::string>{
                "WHAT IS LEFT:   do not change permissions on your profile, AppData or LocalAppData folders.",
                indent + "Run \"VE MO Installer\" --diagnose-anchor and send its report to support@vemo.invalid."}));
  // A repair command of one blank counts as none: the general sentence appears instead of an empty
  // command to run.
  EXPECT_EQ(whatIsLeftLines(newInstallPathAccessError({"/h", "p", " ", false}), f.d.Settings)[0],
            "WHAT IS LEFT:   the folder named above has to be made private to your account first.");

  // A target that exists but is not this build's installation (or is a
  // link): the report goes to the home folder, and the target stays as it was.
  fs::create_directories(f.target);
  // A foreign file and no receipt: the folder exists but nothing marks it as an installation.
  f.dir.Write("home/.local/share/VE MO/stranger.txt", "x");
  auto path = writeInstallFailureReport(f.target, "r1", f.d);
  ASSERT_OK(path);
  EXPECT_EQ(*path, f.home + "/VE-MO-install-report.txt");
  EXPECT_FALSE(fs::exists(f.target + "/INFO"));
  fs::create_directory_symlink(f.target, f.dir / "link");
  // The link is passed as the target itself and gives the home path. The read that follows must
  // find "r2", so a second report replaces the first.
  EXPECT_EQ(*writeInstallFailureReport(f.dir / "link", "r2", f.d), f.home + "/VE-MO-install-report.txt");
  EXPECT_EQ(runReadOr(f.home + "/VE-MO-install-report.txt"), "r2");
  struct stat st {};
  ASSERT_EQ(::stat((f.home + "/VE-MO-install-report.txt").c_str(), &st), 0);
  // Only the owner may read or write the report.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A hard link planted at the fallback name: the report replaces the name,
  // the other file keeps its bytes.
  f.dir.Write("precious", "keep");
  // The name must be free before a link can be created there.
  fs::remove(f.home + "/VE-MO-install-report.txt");
  fs::create_hard_link(f.dir / "precious", f.home + "/VE-MO-install-report.txt");
  // An empty target leads straight to the home folder.
  ASSERT_OK(writeInstallFailureReport("", "r3", f.d));
  // Both names shared one file. Writing into it would have changed these bytes as well, so "keep"
  // proves that a new file took over the name.
  EXPECT_EQ(runReadOr(f.dir / "precious"), "keep");
  EXPECT_EQ(runReadOr(f.home + "/VE-MO-install-report.txt"), "r3");

  // A folder at the fallback name: the could-not-save lines.
  fs::remove(f.home + "/VE-MO-install-report.txt");
  fs::create_directory(f.home + "/VE-MO-install-report.txt");
  // Cleared by hand because the next call bypasses run(), which normally does it.
  f.out.clear();
  f.err.clear();
  reportInstallFailure([&](std::string_view s) { f.out += s; }, [&](std::string_view s) { f.err += s; }, failure, f.d);
  // Only the separating blank line reaches stdout; it must not name a saved report when none
  // exists.
  EXPECT_EQ(f.out, "\n");
  EXPECT_EQ(f.err, "VE MO could not save a report of this run: artifact path " + f.home +
                       "/VE-MO-install-report.txt is a directory\nCopy the lines above and send them to "
                       "support@vemo.invalid.\n");
  // A relative home folder would put the report wherever the process happens to run, so it is an
  // error and not a path to try.
  f.d.UserHomeDir = []() -> core::Result<std::string> { return "relative"; };
  EXPECT_EQ(writeInstallFailureReport("", "r", f.d).error().message(),
            "this computer reported an unusable home folder \"relative\"");
}

// The report goes into <target>/INFO only for an installation of this very
// build: a receipt for exactly this target with this build's identity.
TEST(FailureReport, IntoTheTargetOnlyForThisBuildsInstallation) {
  testing_placement::buildPayload payload;
  // The identity comparison needs a commit, so a build without one skips this test.
  if (!payload.ok) GTEST_SKIP() << "this build has no app commit (git could not tell)";
  fakeRun f;
  fs::create_directories(f.target);
  // Puts a receipt into the target for a chosen manifest and root. The root written inside may
  // differ from the folder that holds it, as the last case needs.
  auto write = [&](const payloadformat::Manifest& m, std::string root) {
    auto bytes = marshalPlacementRecord(newPlacementRecord(root, placementStatePayloadPlaced, m));
    ASSERT_OK(bytes);
    // Clears the receipt of the previous call; on the first call there is none, and remove simply
    // returns false.
    fs::remove(f.target + "/" + std::string(activationReceiptName));
    ASSERT_OK(writeExclusiveSynced(f.target + "/" + std::string(activationReceiptName), *bytes, 0600));
  };
  // Manifest and root both match, so this is the one case that may write below the target.
  write(payload.manifest, f.target);
  EXPECT_EQ(*writeInstallFailureReport(f.target, "mine", f.d), f.target + "/INFO/INSTALL-REPORT.txt");
  payloadformat::Manifest other = payload.manifest;
  // Picks a commit sure to differ: if this build's commit happens to equal the first literal, the
  // second is used.
  other.AppCommit = other.AppCommit == "0123456789ab" ? "ba9876543210" : "0123456789ab";
  write(other, f.target);
  EXPECT_EQ(*writeInstallFailureReport(f.target, "theirs", f.d), f.home + "/VE-MO-install-report.txt");
  // The manifest matches again but the receipt names a sibling path, as in a copied folder, so the
  // root alone decides the refusal.
  write(payload.manifest, f.target + "2");
  EXPECT_EQ(*writeInstallFailureReport(f.target, "elsewhere", f.d), f.home + "/VE-MO-install-report.txt");
  // The two refused reports must not have touched the one written first.
  EXPECT_EQ(runReadOr(f.target + "/INFO/INSTALL-REPORT.txt"), "mine");
}

// A rerun while VE MO runs: the smoke test finds its port taken; a READY
// stamp of this build stays, with its report, and the run ends with 1.
TEST(Run, BusySmokePortKeepsAReadyInstallation) {
  // The stamp must carry this build's own identity to be protected, so it is built from the
  // compiled metadata, and a build without a commit skips the test.
  const compiledPayloadMetadata build = CompiledPayloadMetadata();
  if (build.AppCommit.empty()) GTEST_SKIP() << "this build has no app commit (git could not tell)";
  fakeRun f;
  fs::create_directories(f.target);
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
  // Dated a month before the run's clock, so a rewritten report or stamp could not have the same
  // text by chance.
  report.InstalledAt = core::Date(2026, 2, 1, 10, 0, 0, 0, core::Location::UTC());
  report.Computer = "c";
  report.InstallerVersion = build.InstallerVersion;
  report.AppCommit = build.AppCommit;
  // Adds one passing entry for each graded step, so the report agrees with the READY result.
  for (std::string_view code : gradedReportSteps) report.Steps.push_back({std::string(code), "pass", "d", "", true});
  // The real writer creates the earlier installation, giving true files to compare afterwards.
  ASSERT_OK(WriteInstallArtifacts(f.target, report, ready, "s@x.invalid"));
  const std::string stampBefore = runReadOr(f.target + "/data/install-stamp.json");
  const std::string reportBefore = runReadOr(f.target + "/INFO/INSTALL-REPORT.txt");
  // Replaces the recording slot with the real writer. Otherwise a wrong overwrite would leave the
  // files unchanged and go unnoticed.
  f.d.Write = [](const std::string& t, const InstallReport& r, const InstallStamp& s) {
    return WriteInstallArtifacts(t, r, s, "s@x.invalid");
  };
  f.d.Verify = [](const std::string&, const textWriter&, const textWriter&) {
    // The typed error carries the address that the second stderr line repeats, with the advice to
    // close VE MO.
    core::Error busy = core::NewTypedError(qdrantSmokePortInUse{"127.0.0.1:6333"},
                                           "required Qdrant smoke-test listener 127.0.0.1:6333 is already in use");
    return completedStackVerification{{"fail", busy.message()}, busy};
  };
  EXPECT_EQ(f.run({"--install"}), 1);
  EXPECT_EQ(f.err, "✘ The bundled private search index did not start and answer: required Qdrant smoke-test listener "
                   "127.0.0.1:6333 is already in use\n"
                   "✘ The private search index could not be checked because 127.0.0.1:6333 is in use. Close VE MO and "
                   "run this installer again.\n");
  // Compared as whole text, so not even a new timestamp is tolerated in the stamp or the report.
  EXPECT_EQ(runReadOr(f.target + "/data/install-stamp.json"), stampBefore);
  EXPECT_EQ(runReadOr(f.target + "/INFO/INSTALL-REPORT.txt"), reportBefore);
  // The run ends before the Ollama step, as there is no new result to grade.
  EXPECT_EQ(f.out.find("[3/4]"), std::string::npos);

  // Without a READY stamp of this build the failure is graded and written.
  fs::remove(f.target + "/data/install-stamp.json");
  // Verify still reports the busy port; only the missing stamp differs from the run before.
  EXPECT_EQ(f.run({"--install"}), 1);
  EXPECT_NE(runReadOr(f.target + "/data/install-stamp.json").find("\"result\": \"FAILED\""), std::string::npos);
  // Another failure of the smoke test replaces even a READY stamp.
  ASSERT_OK(WriteInstallArtifacts(f.target, report, ready, "s@x.invalid"));
  // A plain error says that the index itself failed and not that its port was taken, so the
  // earlier READY no longer holds and is replaced by FAILED.
  f.d.Verify = [](const std::string&, const textWriter&, const textWriter&) {
    return completedStackVerification{{"fail", "Qdrant exited"}, core::NewError("Qdrant exited")};
  };
  EXPECT_EQ(f.run({"--install"}), 1);
  EXPECT_NE(runReadOr(f.target + "/data/install-stamp.json").find("\"result\": \"FAILED\""), std::string::npos);
}

}  // namespace
}  // namespace vemo::installer
