// The install stamp and report: the validation rules with the cases their
// order decides, the stamp's exact bytes and escapes, the report's exact
// text, the agreement of the two, and the report's local time in a zone set
// through TZ (in a child, whose zone is read at its start).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>

#include "internal/core/time.h"
#include "internal/installer/install_artifacts.h"
#include "internal/platform/file.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vemo::installer {
namespace {

// A stamp that passes validation, used as the starting point for the cases below. Its time is the
// same instant as gradedAt, which the agreement tests rely on.
InstallStamp readyStamp() {
  InstallStamp s;
  s.Schema = 2;
  s.InstallerVersion = "0.13.0";
  s.AppCommit = "0123456789ab";
  s.InstalledUTC = "2026-03-01T13:05:09Z";
  s.OS = "linux";
  s.Arch = "amd64";
  s.Ollama = {"/usr/local/bin/ollama", "0.32.0"};
  s.Qdrant = {"bin/qdrant", "1.18.2", "verified"};
  s.Verify = {"pass", "pass"};
  s.Result = "READY";
  return s;
}

// 14:05:09 one hour ahead of UTC is 13:05:09Z, the time in readyStamp.
core::Time gradedAt() { return core::Date(2026, 3, 1, 14, 5, 9, 0, core::Location::Fixed("CET", 3600)); }

// The report that goes with readyStamp: same result, version, commit and instant. Remaining stays
// empty because a READY report may not list remaining work.
InstallReport readyReport() {
  InstallReport r;
  r.Result = "READY";
  r.InstalledAt = gradedAt();
  r.Computer = "Debian GNU/Linux 12 (bookworm) [linux/amd64], 15.8 GiB RAM, 120.3 GiB free";
  r.InstallerVersion = "0.13.0";
  r.AppCommit = "0123456789ab";
  // One passing, required step per graded code, in the order of gradedReportSteps. The description
  // is built from the code, so "did place_app" in the expected text can be traced back to its
  // step. The empty string is the reason, which a passing step may omit.
  for (std::string_view code : gradedReportSteps) r.Steps.push_back({std::string(code), "pass", "did " + std::string(code), "", true});
  r.Working = {"the app files are placed and their bundled search-index bytes are verified"};
  return r;
}

// Returns a reference for editing a step in place. It must not be kept across a change to the size
// of Steps, which can invalidate it.
InstallReportStep& step(InstallReport& r, std::string_view code) {
  for (auto& s : r.Steps)
    if (s.Code == code) return s;
  throw std::logic_error("no step");
}

// Validation reports a single message, so when several rules are broken, their order decides which
// one the user sees. Moving a check in the validator can change the expected text of a row even
// though the stamp is refused either way.
TEST(InstallStamp, RulesInTheirOrder) {
  // Some rows sit just past a limit: 4097 characters is one too many, and a commit of 13 digits is
  // one too long. The bytes C2 85 are the UTF-8 form of U+0085, so control characters above the
  // ASCII range are refused too.
  struct stampCase {
    std::string name;
    // The base stamp says linux, yet the rows with a backslash after ".." and with a "C:" prefix
    // are refused. Path rules for both platform families therefore apply whatever the stamp's own
    // system is.
    std::function<void(InstallStamp&)> change;
    // The last rows test the result against the gates. DEGRADED means that the search index passed
    // and Ollama did not: with both passing it is inconsistent, and with a failed smoke test it is
    // refused as well. FAILED is refused while the index is verified.
    std::string want;
  } cases[] = {
      {"schema", [](InstallStamp& s) { s.Schema = 1; }, "stamp schema must be 2, got 1"},
      {"result", [](InstallStamp& s) { s.Result = "ready"; }, "result must be READY, DEGRADED, or FAILED, got \"ready\""},
      {"control", [](InstallStamp& s) { s.Ollama.Path = "a\tb"; }, "ollama.path contains control characters"},
      {"c1 control", [](InstallStamp& s) { s.Ollama.Version = "0.32\xc2\x85"; }, "ollama.version contains control characters"},
      {"long", [](InstallStamp& s) { s.Qdrant.Version = std::string(4097, 'v'); }, "qdrant.version is too long"},
      // Bounded texts are tested in key order: installer_version before os.
      {"key order", [](InstallStamp& s) { s.InstallerVersion = "\n"; s.OS = "\x01"; },
       "installer_version contains control characters"},
      {"blank version", [](InstallStamp& s) { s.InstallerVersion = "  "; }, "installer_version is required"},
      {"os", [](InstallStamp& s) { s.OS = ""; }, "os is required"},
      {"capital os", [](InstallStamp& s) { s.OS = "Windows"; }, "unsupported stamp platform Windows/amd64"},
      {"upper commit", [](InstallStamp& s) { s.AppCommit = "0123456789AB"; },
       "app_commit must be exactly 12 lowercase hexadecimal characters"},
      {"13 commit", [](InstallStamp& s) { s.AppCommit = "0123456789abc"; },
       "app_commit must be exactly 12 lowercase hexadecimal characters"},
      {"fraction", [](InstallStamp& s) { s.InstalledUTC = "2026-03-01T13:05:09.5Z"; },
       "installed_utc must be canonical UTC RFC3339 ending in Z"},
      {"zero offset", [](InstallStamp& s) { s.InstalledUTC = "2026-03-01T13:05:09+00:00"; },
       "installed_utc must be canonical UTC RFC3339 ending in Z"},
      {"verify value", [](InstallStamp& s) { s.Verify.QdrantSmoke = "PASS"; },
       "verify.qdrant_smoke must be pass, fail, or skipped"},
      {"integrity value", [](InstallStamp& s) { s.Qdrant.Integrity = "ok"; },
       "qdrant.integrity must be verified, failed, or skipped"},
      {"smoke needs integrity", [](InstallStamp& s) { s.Qdrant.Integrity = "skipped"; },
       "qdrant_smoke pass requires qdrant.integrity to be verified"},
      {"dot-dot path", [](InstallStamp& s) { s.Qdrant.Path = "..\\qdrant"; }, "qdrant.path must stay inside the app folder"},
      {"drive path", [](InstallStamp& s) { s.Qdrant.Path = "C:bin/qdrant"; }, "qdrant.path must be app-relative"},
      {"rooted path", [](InstallStamp& s) { s.Qdrant.Path = "/bin/qdrant"; }, "qdrant.path must be app-relative"},
      {"empty path", [](InstallStamp& s) { s.Qdrant.Path = ""; }, "qdrant.path is required"},
      {"qdrant version", [](InstallStamp& s) { s.Qdrant.Version = "1.18.3"; }, "verified Qdrant version must be 1.18.2"},
      {"ollama path", [](InstallStamp& s) { s.Ollama.Path = " "; }, "ollama.path is required"},
      {"ready skipped", [](InstallStamp& s) { s.Verify.OllamaService = "skipped"; },
       "READY requires all mandatory verification gates to pass"},
      {"degraded both pass", [](InstallStamp& s) { s.Result = "DEGRADED"; },
       "DEGRADED is inconsistent with all verification gates passing"},
      {"degraded smoke fail", [](InstallStamp& s) { s.Result = "DEGRADED"; s.Verify.QdrantSmoke = "fail"; },
       "DEGRADED requires the placed private search index to pass verification"},
      {"failed smoke pass", [](InstallStamp& s) { s.Result = "FAILED"; },
       "FAILED is inconsistent with a placed, verified private search index"},
  };
  // Proves the starting point valid first. Otherwise a row could fail for a reason that has
  // nothing to do with its change.
  EXPECT_OK(ValidateInstallStamp(readyStamp()));
  for (const auto& c : cases) {
    // Every row starts from a new stamp, so exactly one change is under test.
    InstallStamp s = readyStamp();
    c.change(s);
    core::Error err = ValidateInstallStamp(s);
    // An error converts to true when it is set, so this stops the test at a row that was wrongly
    // accepted.
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
    // The writer refuses with the same message.
    EXPECT_EQ(MarshalInstallStamp(s).error().message(), c.want) << c.name;
  }
  // A lower-case z is refused (by the time parser already).
  InstallStamp lowerZ = readyStamp();
  lowerZ.InstalledUTC = "2026-03-01T13:05:09z";
  // This prefix fits the message for an unparsable time as well as the one for a non-canonical
  // time, so the test does not depend on which check refuses the value.
  EXPECT_TRUE(ValidateInstallStamp(lowerZ).message().starts_with("installed_utc must be"));
  InstallStamp notTime = readyStamp();
  notTime.InstalledUTC = "yesterday";
  // The text after the colon comes from the time parser and is not compared.
  EXPECT_TRUE(ValidateInstallStamp(notTime).message().starts_with("installed_utc must be UTC RFC3339: "));
  InstallStamp invalidUTF8 = readyStamp();
  invalidUTF8.Ollama.Path = "/opt/\xff/ollama";  // counts as U+FFFD, which is allowed
  EXPECT_OK(ValidateInstallStamp(invalidUTF8));
}

TEST(InstallStamp, ExactBytes) {
  InstallStamp s = readyStamp();
  s.Ollama.Path = "/opt/a&b<c>/\xe2\x80\xa8\xff\"\\ollama";
  auto bytes = MarshalInstallStamp(s);
  ASSERT_OK(bytes);
  // Fixes key order, two-space indentation and the final line break, so a changed serializer
  // cannot alter the file unnoticed.
  EXPECT_EQ(*bytes,
            "{\n"
            "  \"schema\": 2,\n"
            "  \"installer_version\": \"0.13.0\",\n"
            "  \"app_commit\": \"0123456789ab\",\n"
            "  \"installed_utc\": \"2026-03-01T13:05:09Z\",\n"
            "  \"os\": \"linux\",\n"
            "  \"arch\": \"amd64\",\n"
            "  \"ollama\": {\n"
            "    \"path\": \"/opt/a\\u0026b\\u003cc\\u003e/\\u2028\\ufffd\\\"\\\\ollama\",\n"
            "    \"version\": \"0.32.0\"\n"
            "  },\n"
            "  \"qdrant\": {\n"
            "    \"path\": \"bin/qdrant\",\n"
            "    \"version\": \"1.18.2\",\n"
            "    \"integrity\": \"verified\"\n"
            "  },\n"
            "  \"verify\": {\n"
            "    \"ollama_service\": \"pass\",\n"
            "    \"qdrant_smoke\": \"pass\"\n"
            "  },\n"
            "  \"result\": \"READY\"\n"
            "}\n");
  // Empty Ollama values are written, not left out.
  InstallStamp degraded = readyStamp();
  // The writer validates first, and a READY stamp needs an Ollama path. Empty values can be tested
  // only with a result and a service status that allow them.
  degraded.Result = "DEGRADED";
  degraded.Ollama = {"", ""};
  degraded.Verify.OllamaService = "fail";
  EXPECT_NE(MarshalInstallStamp(degraded)->find("\"path\": \"\",\n    \"version\": \"\""), std::string::npos);
  // What the writer wrote decodes back; an unknown key does not.
  auto back = decodeInstallStamp(*MarshalInstallStamp(readyStamp()));
  ASSERT_OK(back);
  EXPECT_EQ(back->AppCommit, "0123456789ab");
  EXPECT_ERR(decodeInstallStamp("{\"schema\":2,\"setup_kind\":\"packaged\"}"));
}

// As with the stamp, the first broken rule gives the message. Steps and list entries are named by
// zero-based position: the copy appended to six steps is reported as steps[6], and the empty entry
// after the one existing working item as working[1].
TEST(InstallReport, RulesInTheirOrder) {
  struct reportCase {
    std::string name;
    // Rows that set a step to fail usually also give it a reason. Without one, the earlier rule
    // "failure requires a reason" would answer and the rule under test would not be reached.
    std::function<void(InstallReport&)> change;
    std::string want;
  } cases[] = {
      {"no time", [](InstallReport& r) { r.InstalledAt = core::Time(); }, "report time is required"},
      {"computer", [](InstallReport& r) { r.Computer = " "; }, "computer is required"},
      {"commit", [](InstallReport& r) { r.AppCommit = "0123456789a"; },
       "report app commit must be exactly 12 lowercase hexadecimal characters"},
      {"no steps", [](InstallReport& r) { r.Steps.clear(); }, "report must contain at least one step"},
      {"bad code", [](InstallReport& r) { r.Steps[2].Code = "other"; }, "steps[2] has invalid code \"other\""},
      {"seventh repeats", [](InstallReport& r) { r.Steps.push_back(r.Steps[0]); },
       "steps[6] duplicates code \"check_requirements\""},
      {"tab in description", [](InstallReport& r) { r.Steps[1].Description = "a\tb"; },
       "steps[1].description contains control characters"},
      {"long reason", [](InstallReport& r) { r.Steps[1].Reason = std::string(4097, 'r'); },
       "steps[1].reason is too long"},
      {"blank skip", [](InstallReport& r) { r.Steps[3].Status = "skipped"; r.Steps[3].Reason = "  "; },
       "steps[3] skip requires a reason"},
      {"blank fail", [](InstallReport& r) { r.Steps[3].Status = "fail"; }, "steps[3] failure requires a reason"},
      {"status", [](InstallReport& r) { r.Steps[0].Status = "ok"; }, "steps[0] has invalid status \"ok\""},
      {"working", [](InstallReport& r) { r.Working.push_back(""); }, "working[1] is required"},
      {"missing code", [](InstallReport& r) { r.Steps.pop_back(); }, "READY report is missing coded step \"start_ollama\""},
      {"placement claim", [](InstallReport& r) { step(r, "place_app").Status = "fail"; step(r, "place_app").Reason = "x"; },
       "passing Qdrant claims require a passing placement step"},
      {"ollama claim", [](InstallReport& r) { step(r, "install_ollama").Status = "fail"; step(r, "install_ollama").Reason = "x"; },
       "a passing Ollama-running step requires a passing Ollama-present step"},
      {"ready remaining", [](InstallReport& r) { r.Remaining = {"x"}; }, "READY report cannot have remaining work"},
      {"ready required", [](InstallReport& r) { step(r, "place_app").Required = false; },
       "READY report requires coded step \"place_app\" to be required"},
      {"failed only ollama", [](InstallReport& r) {
         // A failed Ollama start is not a blocking failure, since the search index still works.
         // The result FAILED therefore has no step to support it, even though the report does
         // contain a failed step.
         r.Result = "FAILED"; r.Remaining = {"x"};
         step(r, "start_ollama").Status = "fail"; step(r, "start_ollama").Reason = "down"; },
       "FAILED report requires a blocking requirements, placement, Qdrant integrity, or Qdrant smoke failure"},
      {"degraded no gap", [](InstallReport& r) { r.Result = "DEGRADED"; r.Remaining = {"x"}; },
       "DEGRADED report requires an explicit required Ollama gap"},
  };
  EXPECT_OK(ValidateInstallReport(readyReport()));
  for (const auto& c : cases) {
    // A new report per row, because several changes remove or add steps.
    InstallReport r = readyReport();
    c.change(r);
    core::Error err = ValidateInstallReport(r);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  InstallReport exact = readyReport();
  // 4096 characters is the longest reason accepted, one less than in the refused row above. It
  // also shows that a passing step may carry a reason.
  exact.Steps[0].Reason = std::string(4096, 'r');
  EXPECT_OK(ValidateInstallReport(exact));
  // Any order of the six steps is valid.
  InstallReport reordered = readyReport();
  std::reverse(reordered.Steps.begin(), reordered.Steps.end());
  EXPECT_OK(ValidateInstallReport(reordered));
}

// A valid FAILED report: the smoke test is a blocking step, and it has the reason that a failed
// step needs. Working is emptied so that the rendered text takes its shortest form, and a later
// check adds an entry to see the longer one.
InstallReport failedReport() {
  InstallReport r = readyReport();
  r.Result = "FAILED";
  r.Working.clear();
  r.Remaining = {"make the private search-index smoke test pass"};
  step(r, "verify_qdrant_smoke").Status = "fail";
  step(r, "verify_qdrant_smoke").Reason = "port busy";
  return r;
}

// Covers the whole layout in one comparison, with passing, failed and skipped steps together so
// that the three marks appear. The reason follows a dash on the steps that have one.
TEST(InstallReport, ExactText) {
  InstallReport r = failedReport();
  // Swapping the first two steps shows that the text follows the order stored in the report and
  // does not sort by code: place_app is printed before check_requirements.
  std::swap(r.Steps[0], r.Steps[1]);
  // Skipped does not count as passing, so this does not clash with the failed smoke step, and the
  // report stays valid.
  step(r, "start_ollama").Status = "skipped";
  step(r, "start_ollama").Reason = "not tried";
  auto text = RenderInstallReport(r, "support@vemo.invalid");
  ASSERT_OK(text);
  // The local time is cut to minutes and carries the zone's abbreviation, while the UTC time keeps
  // its seconds. Both come from the one InstalledAt value.
  EXPECT_EQ(*text,
            "VE MO — Install Report\n"
            "Result: FAILED\n"
            "When:   2026-03-01 14:05 CET (local)  /  2026-03-01T13:05:09Z\n"
            "Computer: Debian GNU/Linux 12 (bookworm) [linux/amd64], 15.8 GiB RAM, 120.3 GiB free\n"
            "Installer version: 0.13.0   App build: 0123456789ab\n"
            "\n"
            "STEPS\n"
            "  [✔] did place_app\n"
            "  [✔] did check_requirements\n"
            "  [✔] did verify_qdrant_integrity\n"
            "  [✘] did verify_qdrant_smoke — port busy\n"
            "  [✔] did install_ollama\n"
            "  [–] did start_ollama — not tried\n"
            "\n"
            "WHAT WORKS NOW: VE MO is not usable yet.\n"
            "WHAT IS LEFT:   make the private search-index smoke test pass.\n"
            "IF SOMETHING BREAKS LATER: run \"VE MO Installer\" again; it resumes only what is missing.\n"
            "Support: support@vemo.invalid   (attach this file)\n");
  InstallReport degraded = readyReport();
  degraded.Result = "DEGRADED";
  // A DEGRADED report needs a required Ollama step that did not pass, and this failure provides
  // it.
  step(degraded, "start_ollama").Status = "fail";
  step(degraded, "start_ollama").Reason = "no answer";
  // Two entries are used to show the separator: they are joined as "a; b", with one full stop
  // after the last.
  degraded.Working = {"a", "b"};
  degraded.Remaining = {"c"};
  auto d = RenderInstallReport(degraded, "s@x.invalid");
  ASSERT_OK(d);
  // Starting the search text with a line break ties the match to the beginning of a line, and
  // continuing to "IF SOMETHING" shows that nothing stands between the parts.
  EXPECT_NE(d->find("\nWHAT WORKS NOW: VE MO has limited use: a; b.\nWHAT IS LEFT:   c.\nIF SOMETHING"),
            std::string::npos);
  auto ready = RenderInstallReport(readyReport(), "s@x.invalid");
  // A READY report has no remaining entries, so this sentence about the model download takes their
  // place.
  EXPECT_NE(ready->find("WHAT IS LEFT:   nothing for this installer. The first time you open VE MO it downloads its two "
                        "AI models (about 4 GB) and shows you the progress.\n"),
            std::string::npos);
  InstallReport withWorking = failedReport();
  // With something in Working, a FAILED report still says that the app is not usable and then
  // names the finished components.
  withWorking.Working = {"x"};
  // The empty support address is accepted, so rendering does not depend on it.
  EXPECT_NE(RenderInstallReport(withWorking, "")->find("not usable yet. Completed components: x.\n"), std::string::npos);
}

// Report and stamp are written for the same installation, and this check keeps them from
// contradicting each other. The cases here pair documents that are mostly valid on their own, so
// the refusal comes from the comparison.
TEST(InstallArtifacts, ReportAndStampMustAgree) {
  EXPECT_OK(validateArtifactConsistency(readyReport(), readyStamp()));
  // A report time with a fraction agrees with the stamp of its second, in
  // any zone.
  InstallReport fraction = readyReport();
  // 13:05:09.7 UTC is compared by its whole second, 13:05:09, because the stamp format has no room
  // for a fraction.
  fraction.InstalledAt = core::Date(2026, 3, 1, 13, 5, 9, 700000000, core::Location::UTC());
  EXPECT_OK(validateArtifactConsistency(fraction, readyStamp()));

  InstallStamp degradedStamp = readyStamp();
  degradedStamp.Result = "DEGRADED";
  // The path is still filled in. A missing version alone is enough to count as missing Ollama
  // details, while the report's install_ollama step still passes.
  degradedStamp.Ollama.Version = "";
  degradedStamp.Verify.OllamaService = "fail";
  InstallReport degradedReport = readyReport();
  degradedReport.Result = "DEGRADED";
  step(degradedReport, "start_ollama").Status = "fail";
  step(degradedReport, "start_ollama").Reason = "no answer";
  // The report must be valid by itself, or its own validation error would hide the mismatch under
  // test.
  degradedReport.Remaining = {"start and verify Ollama"};
  EXPECT_EQ(validateArtifactConsistency(degradedReport, degradedStamp).message(),
            "report Ollama-present step passes without stamp Ollama details");

  InstallStamp otherTime = readyStamp();
  // This is the local clock reading labelled as UTC, one hour later than the real instant, as a
  // forgotten zone conversion would produce.
  otherTime.InstalledUTC = "2026-03-01T14:05:09Z";
  EXPECT_EQ(validateArtifactConsistency(readyReport(), otherTime).message(), "report and stamp times do not match");
  InstallStamp failed = readyStamp();
  failed.Result = "FAILED";
  // FAILED with a passing smoke test would already be refused as a stamp, so the smoke value
  // changes together with the result.
  failed.Verify.QdrantSmoke = "fail";
  EXPECT_EQ(validateArtifactConsistency(readyReport(), failed).message(), "report and stamp results do not match");
  InstallReport failedR = failedReport();
  InstallStamp failedSkipped = failed;
  // Both values mean that the smoke test did not pass, yet they must be equal: "fail" in the
  // report does not match "skipped" in the stamp.
  failedSkipped.Verify.QdrantSmoke = "skipped";
  EXPECT_EQ(validateArtifactConsistency(failedR, failedSkipped).message(),
            "report step \"verify_qdrant_smoke\" status \"fail\" contradicts stamp status \"skipped\"");
  InstallReport badReport = readyReport();
  // The report is validated before anything is compared, and its error comes back with a prefix
  // that names the document at fault.
  badReport.Computer = "";
  EXPECT_EQ(validateArtifactConsistency(badReport, readyStamp()).message(),
            "validate install report: computer is required");
}

// In a child whose TZ is CET-1: the report's local line uses the zone's
// abbreviation and the stamp time is the same instant in UTC.
const bool kZoneChild = testsupport::RegisterKillChild("report-zone", [](std::string_view out) {
  InstallReport r = readyReport();
  // Uses the process's local zone instead of the fixed zone of gradedAt, which is why this runs in
  // a child with its own TZ.
  r.InstalledAt = core::Unix(1772370309, 0).Local();  // 2026-03-01T13:05:09Z
  auto text = RenderInstallReport(r, "s@x.invalid");
  // On a failed render the error text goes into the file, so the parent can show it. The temporary
  // stream closes at the end of the statement, before the child ends.
  std::ofstream(std::string(out)) << (text ? *text : text.error().message());
});

TEST(InstallReport, LocalZoneFromTZ) {
  testing::TempDir dir;
  // Must be set before the child starts, because the child inherits the environment and reads its
  // zone at startup. In the POSIX notation the sign is reversed: CET-1 means one hour ahead of
  // UTC, so 13:05 UTC becomes 14:05.
  testsupport::ScopedEnv tz("TZ", "CET-1");
  const pid_t pid = testsupport::StartKillChild("report-zone", dir / "out");
  ASSERT_GT(pid, 0);
  int status = 0;
  // Waits for the child to end before reading, since the output file may be absent or incomplete
  // until then.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto text = platform::ReadFile(dir / "out");
  ASSERT_OK(text);
  // The UTC part shows that the zone changes how the instant is displayed and not the instant
  // itself. On a mismatch the whole text is printed.
  EXPECT_NE(text->find("When:   2026-03-01 14:05 CET (local)  /  2026-03-01T13:05:09Z\n"), std::string::npos) << *text;
}

}  // namespace
}  // namespace vemo::installer
