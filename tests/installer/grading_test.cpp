// Grading: the outcomes of the checks as a table (grade, stamp verify values, the
// Ollama steps and the two lists), the preconditions that fail it closed,
// and the closing messages.
#include <gtest/gtest.h>

#include "internal/installer/grading.h"
#include "tests/support/assertions.h"

namespace vemo::installer {
namespace {

// Input that grades READY. The tests copy it and change a few fields, so an outcome can be traced
// to that change. Altering a value here shifts the expected texts in several tests.
installationGradeInput baseInput() {
  installationGradeInput in;
  in.Facts.OS = "linux";
  in.Facts.Arch = "amd64";
  in.Facts.Description = "Debian GNU/Linux 12 (bookworm)";
  // 16 times 2^30 bytes, which the report prints as "16.0 GiB RAM". The unsigned long long literal
  // is needed because the result, 2^34, does not fit a 32-bit int.
  in.Facts.TotalRAMBytes = 16ULL << 30;
  in.Placement.AppCommit = "0123456789ab";
  in.Placement.InstallerVersion = "0.13.0";
  in.Placement.GOOS = "linux";
  in.Placement.GOARCH = "amd64";
  in.AI.Path = "/usr/local/bin/ollama";
  in.AI.Version = "0.32.0";
  in.AI.ServiceVerified = true;
  in.Verification.QdrantSmoke = {"pass", ""};
  // A zone 3600 seconds ahead of UTC makes local and UTC hours differ, so a missing conversion
  // would show in the stamp.
  in.InstalledAt = core::Date(2026, 3, 1, 14, 5, 9, 0, core::Location::Fixed("CET", 3600));
  return in;
}

// Finds a step by its code, so the tests do not depend on step order. The reference points into
// the report, which must outlive it.
const InstallReportStep& stepOf(const InstallReport& r, std::string_view code) {
  for (const auto& s : r.Steps)
    if (s.Code == code) return s;
  // An absent step ends the test with an exception, as there is no step to refer to.
  throw std::logic_error("no step");
}

TEST(Grading, OutcomesOfTheChecks) {
  auto startedNotStopped = [] {
    installationGradeInput in = baseInput();
    // ServiceVerified stays true from the base input, so the service did answer. The row still
    // expects DEGRADED and a failed Ollama service, because a service the installer started must
    // also be stopped again.
    in.AI.Started = true;
    in.AI.ownedLifecycle = std::make_shared<installerOllamaLifecycle>();
    // The stop was attempted but not confirmed. The line break in the error must come out as a
    // space, "guardian gone", since report texts may not contain control characters.
    in.AI.ownedLifecycle->recordStop(true, false, core::NewError("guardian\ngone"));
    return in;
  };
  // Rows fill these members by position, so a new member in the middle would shift the values
  // after it.
  struct gradeCase {
    std::string name;
    installationGradeInput in;
    std::string result, ollamaService, installStatus, installReason, startStatus, startDescription, startReason;
    // Compared as whole vectors, so the order of the entries counts as well as their wording.
    std::vector<std::string> working, remaining;
  } cases[] = {
      {"ready", baseInput(), "READY", "pass", "pass", "", "pass",
       "Confirmed an already-running Ollama service answered on this computer", "",
       {"the app files are placed and their bundled search-index bytes are verified",
        "the private search index starts and answers", "Ollama is installed",
        "the already-running Ollama service answered on this computer"},
       {}},
      {"smoke failed", [] { auto in = baseInput(); in.Verification.QdrantSmoke = {"fail", "port busy"}; return in; }(),
       "FAILED", "pass", "pass", "", "pass",
       "Confirmed an already-running Ollama service answered on this computer", "",
       {"the app files are placed and their bundled search-index bytes are verified", "Ollama is installed",
        "the already-running Ollama service answered on this computer"},
       {"make the private search-index smoke test pass"}},
      {"ollama not found", [] {
         auto in = baseInput();
         // Clears path, version and the verified flag together. Both Ollama steps then take their
         // reason from the setup error, and the remaining work shrinks to one entry that covers
         // install and verification.
         in.AI = {};
         in.SetupError = errOllamaNotFound;
         return in;
       }(),
       "DEGRADED", "fail", "fail", "Ollama is not installed", "fail", "Start or verify Ollama on the local computer",
       "Ollama is not installed",
       {"the app files are placed and their bundled search-index bytes are verified",
        "the private search index starts and answers"},
       {"install and verify Ollama"}},
      {"started, not stopped", startedNotStopped(), "DEGRADED", "fail", "pass", "", "fail",
       "Start or verify Ollama on the local computer",
       "the Ollama service the installer started could not be stopped: guardian gone",
       {"the app files are placed and their bundled search-index bytes are verified",
        "the private search index starts and answers", "Ollama is installed"},
       {"start and verify Ollama", "stop the Ollama service that the installer started"}},
      {"no answer, no error", [] { auto in = baseInput(); in.AI.ServiceVerified = false; return in; }(), "DEGRADED",
       "fail", "pass", "", "fail", "Start or verify Ollama on the local computer",
       "Ollama did not answer on its local API",
       {"the app files are placed and their bundled search-index bytes are verified",
        "the private search index starts and answers", "Ollama is installed"},
       {"start and verify Ollama"}},
  };
  // Stamp and report are checked side by side, because both are derived from the same input and
  // must tell the same story.
  for (const auto& c : cases) {
    auto g = gradeInstallation(c.in);
    ASSERT_OK(g) << c.name;
    EXPECT_EQ(g->Stamp.Result, c.result) << c.name;
    EXPECT_EQ(g->Report.Result, c.result) << c.name;
    EXPECT_EQ(g->Stamp.Verify.OllamaService, c.ollamaService) << c.name;
    // The smoke status goes into the stamp as it came in, while the Ollama value is worked out
    // from several fields.
    EXPECT_EQ(g->Stamp.Verify.QdrantSmoke, c.in.Verification.QdrantSmoke.Status) << c.name;
    EXPECT_EQ(stepOf(g->Report, "install_ollama").Status, c.installStatus) << c.name;
    EXPECT_EQ(stepOf(g->Report, "install_ollama").Reason, c.installReason) << c.name;
    EXPECT_EQ(stepOf(g->Report, "start_ollama").Status, c.startStatus) << c.name;
    EXPECT_EQ(stepOf(g->Report, "start_ollama").Description, c.startDescription) << c.name;
    EXPECT_EQ(stepOf(g->Report, "start_ollama").Reason, c.startReason) << c.name;
    EXPECT_EQ(g->Report.Working, c.working) << c.name;
    EXPECT_EQ(g->Report.Remaining, c.remaining) << c.name;
  }
  // A skipped smoke test becomes a skipped step with a reason; a FAILED
  // report without a failed blocking step breaks the report rules, so
  // grading fails closed instead of writing it.
  InstallReportStep skippedStep = reportStepForVerification("verify_qdrant_smoke", "d", {"skipped", " "});
  EXPECT_EQ(skippedStep.Status, "skipped");
  // The given reason was a single space. A blank one is replaced by this default, because report
  // validation refuses a skipped step without a reason.
  EXPECT_EQ(skippedStep.Reason, "verification did not pass");
  // A status outside the known set turns into skipped and can therefore never count as a pass.
  EXPECT_EQ(reportStepForVerification("x", "d", {"odd", "why"}).Status, "skipped");
  installationGradeInput skipped = baseInput();
  // Grading has to call this FAILED since the smoke test did not pass, yet the step is merely
  // skipped, which is the contradiction the report rules catch.
  skipped.Verification.QdrantSmoke = {"skipped", ""};
  EXPECT_EQ(gradeInstallation(skipped).error().message(),
            "grade installation: validate install report: FAILED report requires a blocking requirements, placement, "
            "Qdrant integrity, or Qdrant smoke failure");
}

TEST(Grading, StampFromThePlacementAndTheClock) {
  auto g = gradeInstallation(baseInput());
  ASSERT_OK(g);
  // 14:05:09 in a zone one hour ahead of UTC.
  EXPECT_EQ(g->Stamp.InstalledUTC, "2026-03-01T13:05:09Z");
  // The base input sets no Qdrant path, version or integrity, so these three values do not come
  // from the fixture.
  EXPECT_EQ(g->Stamp.Qdrant.Path, "bin/qdrant");
  EXPECT_EQ(g->Stamp.Qdrant.Version, "1.18.2");
  EXPECT_EQ(g->Stamp.Qdrant.Integrity, "verified");
  EXPECT_EQ(g->Stamp.OS, "linux");
  // The base input gives no free disk figure, which the text reports as unknown instead of zero.
  EXPECT_EQ(g->Report.Computer, "Debian GNU/Linux 12 (bookworm) [linux/amd64], 16.0 GiB RAM, free disk unknown");
  EXPECT_OK(validateArtifactConsistency(g->Report, g->Stamp));
  installationGradeInput started = baseInput();
  started.AI.Started = true;
  started.AI.ownedLifecycle = std::make_shared<installerOllamaLifecycle>();
  // Attempted, confirmed and without an error: starting Ollama does not lower the grade as long as
  // it was stopped again. Only the step's description changes.
  started.AI.ownedLifecycle->recordStop(true, true, {});
  auto s = gradeInstallation(started);
  ASSERT_OK(s);
  EXPECT_EQ(s->Report.Result, "READY");
  EXPECT_EQ(stepOf(s->Report, "start_ollama").Description, "Started Ollama, confirmed it answered, and stopped it again");
  // Started without a lifecycle: the stop was neither attempted nor confirmed.
  started.AI.ownedLifecycle.reset();
  // Calls the reason helper directly, with Started still true, to cover a state in which no stop
  // was recorded.
  EXPECT_EQ(installerOllamaCleanupReason(started.AI), "the Ollama service the installer started was not stopped");
}

// Each change breaks one precondition of an otherwise good input, and grading must return an error
// instead of a weaker grade. The commit row differs from a valid one by a single capital letter.
// The last row passes the direct checks and is caught when the finished stamp is validated, hence
// the nested message.
TEST(Grading, FailsClosed) {
  struct closedCase {
    std::string name;
    std::function<void(installationGradeInput&)> change;
    std::string want;
  } cases[] = {
      {"time", [](installationGradeInput& in) { in.InstalledAt = core::Time(); }, "installation grade time is required"},
      {"target", [](installationGradeInput& in) { in.Placement.GOOS = "freebsd"; },
       "installation grade has unsupported target freebsd/amd64"},
      {"commit", [](installationGradeInput& in) { in.Placement.AppCommit = "0123456789aB"; },
       "installation grade app commit is invalid"},
      {"version", [](installationGradeInput& in) { in.Placement.InstallerVersion = " "; },
       "installation grade installer version is missing"},
      {"control in the Ollama path", [](installationGradeInput& in) { in.AI.Path = "/opt/a\tb"; },
       "grade installation: validate install stamp: ollama.path contains control characters"},
  };
  for (const auto& c : cases) {
    // A fresh copy per row keeps one change from leaking into the next.
    installationGradeInput in = baseInput();
    c.change(in);
    auto g = gradeInstallation(in);
    ASSERT_ERR(g) << c.name;
    EXPECT_EQ(g.error().message(), c.want) << c.name;
  }
}

// These texts are shown to users, so they are compared in full, including blank lines and bullets.
TEST(Grading, ClosingMessages) {
  EXPECT_EQ(renderReadyMessage("/home/u/.local/share/VE MO", "linux"),
            "✅ VE MO is installed.\n"
            "Everything this installer is responsible for is done and checked:\n"
            "  • The VE MO app files — placed and verified\n"
            "  • Private search index (Qdrant 1.18.2) — verified, started, and answered\n"
            "  • Ollama (private local AI) — installed and confirmed running on this computer only\n"
            "\n"
            "One thing happens the first time you open VE MO: it downloads its two AI models\n"
            "(about 4 GB). That needs the internet once, it shows you its progress, and\n"
            "you can close it and open it again to carry on where it stopped.\n"
            "\n"
            "Open VE MO any time: /home/u/.local/share/VE MO (double-click \"VEMO\").\n"
            "Full report: /home/u/.local/share/VE MO/INFO/INSTALL-REPORT.txt");
  // The platform argument selects the name to double-click, while the path is printed as given.
  EXPECT_NE(renderReadyMessage("C:\\x", "windows").find("(double-click \"VE MO.exe\")"), std::string::npos);
  // A result and two lists are enough here: the renderer does not validate the report, although
  // ValidateInstallReport would refuse one without a time or steps.
  InstallReport r;
  r.Result = "FAILED";
  r.Working = {"a"};
  r.Remaining = {"b", "c"};
  EXPECT_EQ(renderIncompleteMessage("/t", r),
            "⚠ Setup did not fully complete. Here is exactly where things stand:\n"
            "  WORKING:\n    • a\n"
            "  NOT WORKING:\n    • b\n    • c\n"
            "  WHAT THIS MEANS RIGHT NOW:\n"
            "    • VE MO is not usable yet because the private search-index runtime proof failed.\n"
            "  TO FINISH: run this installer again — it resumes only the unfinished step.\n"
            "Full details: /t/INFO/INSTALL-REPORT.txt");
}

}  // namespace
}  // namespace vemo::installer
