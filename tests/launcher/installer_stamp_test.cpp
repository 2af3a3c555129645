// The launcher's stamp acceptance reads what the installer publishes: a
// READY stamp is accepted, a DEGRADED one and the transaction marker that
// stands in the stamp's place during a publication are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/installer/artifact_writer.h"
#include "internal/launcher/install_stamp.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

namespace fs = std::filesystem;
// The commit written into the stamps below. The launcher is given the same text where a stamp
// should pass and another text of equal length where it should not.
constexpr std::string_view kInstallerStampCommit = "0123456789ab";

// Only the overall result and the Ollama verdict vary. The caller has to pass a matching pair,
// since reportOf reads both and does not check one against the other.
installer::InstallStamp stampOf(std::string result, std::string ollamaService) {
  installer::InstallStamp s;
  s.Schema = 2;
  s.InstallerVersion = "0.13.0";
  s.AppCommit = std::string(kInstallerStampCommit);
  s.InstalledUTC = "2026-03-01T13:05:09Z";
  s.OS = "linux";
  s.Arch = "amd64";
  s.Ollama = {"/usr/local/bin/ollama", "0.32.0"};
  s.Qdrant = {"bin/qdrant", "1.18.2", "verified"};
  s.Verify = {std::move(ollamaService), "pass"};
  s.Result = std::move(result);
  return s;
}

// Builds the report that goes with a stamp, taking result, version and commit from it. InstalledAt
// is typed out a second time, so it has to be changed together with InstalledUTC in stampOf.
installer::InstallReport reportOf(const installer::InstallStamp& s) {
  installer::InstallReport r;
  r.Result = s.Result;
  r.InstalledAt = core::Date(2026, 3, 1, 13, 5, 9, 0, core::Location::UTC());
  r.Computer = "Debian GNU/Linux 12 (bookworm) [linux/amd64], 16.0 GiB RAM, 100.0 GiB free";
  r.InstallerVersion = s.InstallerVersion;
  r.AppCommit = s.AppCommit;
  for (std::string_view code : installer::gradedReportSteps) {
    const bool start = code == "start_ollama";
    // Only start_ollama can fail, and only when the stamp's Ollama verdict is not "pass". With
    // stampOf("DEGRADED", "fail") that one step becomes "fail" with "no answer", and every other
    // graded step stays "pass".
    const bool failed = start && s.Verify.OllamaService != "pass";
    r.Steps.push_back({std::string(code), failed ? "fail" : "pass", "d", failed ? "no answer" : "", true});
  }
  r.Working = {"the app files are placed and their bundled search-index bytes are verified"};
  if (s.Result != "READY") r.Remaining = {"start and verify Ollama"};
  return r;
}

TEST(InstallerStamp, TheLauncherAcceptsOnlyAReadyStampWrittenByTheInstaller) {
  testing::TempDir dir;
  const std::string app = dir / "VE MO";
  fs::create_directory(app);
  const installer::InstallStamp ready = stampOf("READY", "pass");
  ASSERT_OK(installer::WriteInstallArtifacts(app, reportOf(ready), ready, "s@x.invalid"));
  EXPECT_OK(verifyLauncherInstallStamp(app, kInstallerStampCommit, "linux", "amd64"));
  // The stamp is still the READY one and the other commit is also twelve characters long, so the
  // refusal turns on the commit's value.
  EXPECT_ERR(verifyLauncherInstallStamp(app, "ba9876543210", "linux", "amd64"));

  const installer::InstallStamp degraded = stampOf("DEGRADED", "fail");
  // Published over the READY stamp in the same folder, so the launcher's answer has to come from
  // the newer one.
  ASSERT_OK(installer::WriteInstallArtifacts(app, reportOf(degraded), degraded, "s@x.invalid"));
  EXPECT_EQ(verifyLauncherInstallStamp(app, kInstallerStampCommit, "linux", "amd64").message(),
            "the installer recorded result \"DEGRADED\", not READY");

  // The marker that an interrupted publication leaves.
  fs::remove(app + "/data/install-stamp.json");
  testing::TempDir other;
  std::string marker(installer::installTransactionMarker);
  fs::path staged = other / "marker";
  { std::ofstream(staged) << marker; }
  // copy_file without options fails when the target exists, which is why the old stamp is removed
  // first.
  fs::copy_file(staged, app + "/data/install-stamp.json");
  EXPECT_ERR(verifyLauncherInstallStamp(app, kInstallerStampCommit, "linux", "amd64"));
}

}  // namespace
}  // namespace vemo::launcher
