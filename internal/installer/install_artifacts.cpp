/*
 * Checks, encodes, decodes and renders the install stamp and the install report. Small text, time,
 * path and status rules feed ValidateInstallStamp and ValidateInstallReport, which judge each
 * record alone; validateArtifactConsistency runs both and then compares the records field by
 * field. MarshalInstallStamp and RenderInstallReport validate before they produce output, and
 * decodeInstallStamp validates after parsing, so an invalid record neither leaves nor enters
 * through them. Several later checks rely on earlier ones having passed, so their order matters
 * for more than the message returned.
 */
#include "internal/installer/install_artifacts.h"

#include <algorithm>
#include <tuple>

#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/core/utf8.h"
#include "internal/installer/strict_json.h"

// These specializations tie each member to its JSON key. They must stay above the first code that
// encodes or decodes a stamp, because C++ requires an explicit specialization to be declared
// before a use that would instantiate it. Members can be renamed freely, but a changed key makes
// stamps already on disk unreadable, since decoding refuses unknown keys.
template <>
struct vemo::core::json::Record<vemo::installer::OllamaStamp> {
  static constexpr std::string_view Name = "OllamaStamp";
  static auto Fields() {
    using vemo::installer::OllamaStamp;
    return std::tuple{Field("path", &OllamaStamp::Path), Field("version", &OllamaStamp::Version)};
  }
};
template <>
struct vemo::core::json::Record<vemo::installer::QdrantStamp> {
  static constexpr std::string_view Name = "QdrantStamp";
  static auto Fields() {
    using vemo::installer::QdrantStamp;
    return std::tuple{Field("path", &QdrantStamp::Path), Field("version", &QdrantStamp::Version),
                      Field("integrity", &QdrantStamp::Integrity)};
  }
};
template <>
struct vemo::core::json::Record<vemo::installer::VerifyStamp> {
  static constexpr std::string_view Name = "VerifyStamp";
  static auto Fields() {
    using vemo::installer::VerifyStamp;
    return std::tuple{Field("ollama_service", &VerifyStamp::OllamaService),
                      Field("qdrant_smoke", &VerifyStamp::QdrantSmoke)};
  }
};
template <>
struct vemo::core::json::Record<vemo::installer::InstallStamp> {
  static constexpr std::string_view Name = "InstallStamp";
  static auto Fields() {
    using vemo::installer::InstallStamp;
    return std::tuple{Field("schema", &InstallStamp::Schema),
                      Field("installer_version", &InstallStamp::InstallerVersion),
                      Field("app_commit", &InstallStamp::AppCommit),
                      Field("installed_utc", &InstallStamp::InstalledUTC),
                      Field("os", &InstallStamp::OS),
                      Field("arch", &InstallStamp::Arch),
                      Field("ollama", &InstallStamp::Ollama),
                      Field("qdrant", &InstallStamp::Qdrant),
                      Field("verify", &InstallStamp::Verify),
                      Field("result", &InstallStamp::Result)};
  }
};

namespace vemo::installer {

namespace {

// Covers the C0 range, DEL and the C1 range. Tab and line feed are included, so a validated text
// cannot break out of its line in the report.
bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

bool validVerificationStatus(std::string_view s) { return s == "pass" || s == "fail" || s == "skipped"; }

bool validReportStepCode(std::string_view code) {
  return std::find(std::begin(gradedReportSteps), std::end(gradedReportSteps), code) != std::end(gradedReportSteps);
}

// Matches exact pairs, not each name alone: linux and arm64 both occur in valid names, yet
// linux/arm64 is refused.
bool supportedStampPlatform(std::string_view os, std::string_view arch) {
  return (os == "windows" && arch == "amd64") || (os == "linux" && arch == "amd64") ||
         (os == "darwin" && arch == "arm64") || (os == "darwin" && arch == "amd64");
}

// The fallback to skipped mirrors reportStepForVerification in the grading code; if only one of
// them changed, matching records would be reported as contradictory.
std::string reportStatusForVerification(std::string_view status) {
  if (status == "pass") return "pass";
  if (status == "fail") return "fail";
  return "skipped";
}

// The pointer refers into the caller's vector and is valid only while that vector lives and is not
// changed. Callers that skip the null check depend on ValidateInstallReport having found all the
// graded codes.
const InstallReportStep* findStep(const std::vector<InstallReportStep>& steps, std::string_view code) {
  for (const auto& s : steps)
    if (s.Code == code) return &s;
  return nullptr;
}

core::Error requirePairedStatus(const std::vector<InstallReportStep>& steps, std::string_view code,
                                std::string_view expected) {
  const auto* step = findStep(steps, code);
  if (step == nullptr) return core::Errorf("report is missing coded step {}", core::Quote(code));
  if (step->Status != expected)
    return core::Errorf("report step {} status {} contradicts stamp status {}", core::Quote(code),
                        core::Quote(step->Status), core::Quote(expected));
  return {};
}

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

}  // namespace

// An empty value passes. The limit counts bytes, not characters: 4096 bytes are accepted and 4097
// refused, so text with multi-byte characters reaches it sooner.
core::Error validateOptionalText(std::string_view name, std::string_view value) {
  if (value.size() > maxArtifactText) return core::Errorf("{} is too long", name);
  bool control = false;
  // The callback has no way to leave the scan from here, so it sets a flag that is read once the
  // whole value has been walked.
  core::ForEachRune(value, [&](char32_t r, size_t, size_t) {
    if (isControl(r)) control = true;
  });
  if (control) return core::Errorf("{} contains control characters", name);
  return {};
}

// Blankness is tested first, so a value of spaces is reported as missing even when it is also too
// long.
core::Error validateRequiredText(std::string_view name, std::string_view value) {
  if (isBlank(value)) return core::Errorf("{} is required", name);
  return validateOptionalText(name, value);
}

core::Error validateResult(std::string_view result) {
  if (result == "READY" || result == "DEGRADED" || result == "FAILED") return {};
  return core::Errorf("result must be READY, DEGRADED, or FAILED, got {}", core::Quote(result));
}

// Uppercase digits are refused, which gives a commit a single spelling and lets report and stamp
// be compared as plain strings.
bool isTwelveHex(std::string_view value) {
  if (value.size() != 12) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The layout has no fraction, so anything below a second is dropped, and its zone part prints Z
// for UTC. Two times within the same second therefore give the same text, which the comparison of
// report and stamp depends on.
std::string canonicalUTC(const core::Time& t) { return t.UTC().Format("2006-01-02T15:04:05Z07:00"); }

core::Error validateInstalledUTC(std::string_view value) {
  auto parsed = core::ParseRFC3339(value);
  if (!parsed) return core::Errorf("installed_utc must be UTC RFC3339: {}", parsed.error());
  // Formatting the parsed time again and comparing enforces one spelling per instant. An offset of
  // +00:00 means UTC but fails the Z test, and a fraction such as 05.5Z fails the comparison
  // because it is not printed back.
  if (!value.ends_with('Z') || canonicalUTC(*parsed) != value)
    return core::NewError("installed_utc must be canonical UTC RFC3339 ending in Z");
  return {};
}

// Only checks the value; the caller's path is left as it was, not replaced by the cleaned form.
core::Error validateRelativeArtifactPath(std::string_view name, std::string_view value) {
  // Backslashes are converted first so that a Windows-style absolute path is recognised on every
  // platform. Refusing any colon then rules out drive prefixes, both C:/x and C:x.
  std::string slashed = core::ReplaceAll(value, "\\", "/");
  if (slashed.starts_with('/') || slashed.find(':') != std::string::npos)
    return core::Errorf("{} must be app-relative", name);
  // Cleaning resolves inner parent steps before the test: data/.. becomes the app folder itself
  // and data/../.. becomes its parent, and both are refused.
  std::string cleaned = core::filepath::Clean(slashed);
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../"))
    return core::Errorf("{} must stay inside the app folder", name);
  return {};
}

std::string joinReportItems(const std::vector<std::string>& items) { return core::JoinStrings(items, "; "); }

core::Error ValidateInstallStamp(const InstallStamp& s) {
  // The schema must be equal, not merely recent enough, so raising installStampSchema makes every
  // stamp written before it invalid.
  if (s.Schema != installStampSchema)
    return core::Errorf("stamp schema must be {}, got {}", installStampSchema, s.Schema);
  if (auto err = validateResult(s.Result)) return err;
  // Holds the free-text fields, by pointer to avoid copies. Commit, time, result and the two
  // verify statuses are missing on purpose of length: their own exact-form checks already bound
  // them.
  const std::pair<std::string_view, const std::string*> bounded[] = {
      {"installer_version", &s.InstallerVersion}, {"os", &s.OS},
      {"arch", &s.Arch},                          {"ollama.path", &s.Ollama.Path},
      {"ollama.version", &s.Ollama.Version},      {"qdrant.path", &s.Qdrant.Path},
      {"qdrant.version", &s.Qdrant.Version},      {"qdrant.integrity", &s.Qdrant.Integrity}};
  for (const auto& [name, value] : bounded)
    if (auto err = validateOptionalText(name, *value)) return err;
  if (isBlank(s.InstallerVersion)) return core::NewError("installer_version is required");
  if (isBlank(s.OS)) return core::NewError("os is required");
  if (isBlank(s.Arch)) return core::NewError("arch is required");
  if (!supportedStampPlatform(s.OS, s.Arch)) return core::Errorf("unsupported stamp platform {}/{}", s.OS, s.Arch);
  if (!isTwelveHex(s.AppCommit)) return core::NewError("app_commit must be exactly 12 lowercase hexadecimal characters");
  if (auto err = validateInstalledUTC(s.InstalledUTC)) return err;
  if (!validVerificationStatus(s.Verify.OllamaService))
    return core::NewError("verify.ollama_service must be pass, fail, or skipped");
  if (!validVerificationStatus(s.Verify.QdrantSmoke))
    return core::NewError("verify.qdrant_smoke must be pass, fail, or skipped");
  const std::string& integrity = s.Qdrant.Integrity;
  if (integrity != "verified" && integrity != "failed" && integrity != "skipped")
    return core::NewError("qdrant.integrity must be verified, failed, or skipped");
  // A search index that started and answered counts only if its bytes were verified too, so a
  // smoke pass with failed or skipped integrity is a contradiction.
  if (s.Verify.QdrantSmoke == "pass" && integrity != "verified")
    return core::NewError("qdrant_smoke pass requires qdrant.integrity to be verified");
  // For failed or skipped integrity the path may be empty, but one that is given must still be
  // relative.
  if (!s.Qdrant.Path.empty())
    if (auto err = validateRelativeArtifactPath("qdrant.path", s.Qdrant.Path)) return err;
  if (integrity == "verified") {
    if (auto err = validateRequiredText("qdrant.path", s.Qdrant.Path)) return err;
    if (auto err = validateRequiredText("qdrant.version", s.Qdrant.Version)) return err;
    // Tied to the version that gradeInstallation writes; if the two differ, grading ends in an
    // error here.
    if (s.Qdrant.Version != "1.18.2") return core::Errorf("verified Qdrant version must be {}", "1.18.2");
  }
  // One direction only: a passing service needs a path and a version, while a failed one may keep
  // them, as when Ollama is installed but did not answer.
  if (s.Verify.OllamaService == "pass") {
    if (auto err = validateRequiredText("ollama.path", s.Ollama.Path)) return err;
    if (auto err = validateRequiredText("ollama.version", s.Ollama.Version)) return err;
  }
  const bool smoke = s.Verify.QdrantSmoke == "pass";
  const bool service = s.Verify.OllamaService == "pass";
  // Smoke and service decide the result completely. Both passing allows only READY, smoke alone
  // only DEGRADED, and without smoke only FAILED is left, even if the service passed. The last
  // branch needs no name test because validateResult has already limited the result to these
  // three.
  if (s.Result == "READY") {
    if (!smoke || !service) return core::NewError("READY requires all mandatory verification gates to pass");
  } else if (s.Result == "DEGRADED") {
    if (!smoke) return core::NewError("DEGRADED requires the placed private search index to pass verification");
    if (service) return core::NewError("DEGRADED is inconsistent with all verification gates passing");
  } else if (smoke) {
    return core::NewError("FAILED is inconsistent with a placed, verified private search index");
  }
  return {};
}

core::Error ValidateInstallReport(const InstallReport& r) {
  if (auto err = validateResult(r.Result)) return err;
  if (r.InstalledAt.IsZero()) return core::NewError("report time is required");
  if (auto err = validateRequiredText("computer", r.Computer)) return err;
  if (auto err = validateRequiredText("installer version", r.InstallerVersion)) return err;
  if (!isTwelveHex(r.AppCommit))
    return core::NewError("report app commit must be exactly 12 lowercase hexadecimal characters");
  if (r.Steps.empty()) return core::NewError("report must contain at least one step");
  for (size_t i = 0; i < r.Steps.size(); ++i) {
    const auto& step = r.Steps[i];
    if (!validReportStepCode(step.Code))
      return core::Errorf("steps[{}] has invalid code {}", i, core::Quote(step.Code));
    // Comparing with all earlier steps stays cheap: codes come from a list of six and repeats are
    // refused, so a seventh step always ends the loop with an error.
    for (size_t j = 0; j < i; ++j)
      if (r.Steps[j].Code == step.Code) return core::Errorf("steps[{}] duplicates code {}", i, core::Quote(step.Code));
    if (auto err = validateRequiredText(fmt::format("steps[{}].description", i), step.Description)) return err;
    if (auto err = validateOptionalText(fmt::format("steps[{}].reason", i), step.Reason)) return err;
    // A passing step needs no reason. If it carries one, the reason is still bounded above but
    // does not appear in the rendered report.
    if (step.Status == "pass") continue;
    if (step.Status == "fail") {
      if (isBlank(step.Reason)) return core::Errorf("steps[{}] failure requires a reason", i);
    } else if (step.Status == "skipped") {
      if (isBlank(step.Reason)) return core::Errorf("steps[{}] skip requires a reason", i);
    } else {
      return core::Errorf("steps[{}] has invalid status {}", i, core::Quote(step.Status));
    }
  }
  for (size_t i = 0; i < r.Working.size(); ++i)
    if (auto err = validateRequiredText(fmt::format("working[{}]", i), r.Working[i])) return err;
  for (size_t i = 0; i < r.Remaining.size(); ++i)
    if (auto err = validateRequiredText(fmt::format("remaining[{}]", i), r.Remaining[i])) return err;
  // Must come before the lookups below. Once every graded code is known to be present, findStep
  // cannot return null for them, and the rest of the function dereferences its result directly.
  for (std::string_view code : gradedReportSteps)
    if (findStep(r.Steps, code) == nullptr)
      return core::Errorf("{} report is missing coded step {}", r.Result, core::Quote(code));
  auto status = [&](std::string_view code) { return findStep(r.Steps, code)->Status; };
  // A search index cannot be verified or started in a folder where the app was not placed.
  if ((status("verify_qdrant_integrity") == "pass" || status("verify_qdrant_smoke") == "pass") &&
      status("place_app") != "pass")
    return core::NewError("passing Qdrant claims require a passing placement step");
  if (status("start_ollama") == "pass" && status("install_ollama") != "pass")
    return core::NewError("a passing Ollama-running step requires a passing Ollama-present step");
  // The steps VE MO cannot do without: a failure among them means FAILED, whereas Ollama gaps only
  // degrade the result.
  static constexpr std::string_view blocking[] = {"check_requirements", "place_app", "verify_qdrant_integrity",
                                                  "verify_qdrant_smoke"};
  if (r.Result == "READY") {
    if (!r.Remaining.empty()) return core::NewError("READY report cannot have remaining work");
    for (std::string_view code : gradedReportSteps) {
      const auto* s = findStep(r.Steps, code);
      if (s->Status != "pass") return core::Errorf("READY report requires passing coded step {}", core::Quote(code));
      if (!s->Required) return core::Errorf("READY report requires coded step {} to be required", core::Quote(code));
    }
  } else if (r.Result == "FAILED") {
    // At least one required blocking step must have failed outright. A skipped one does not count,
    // so a report whose smoke test was merely skipped cannot be FAILED, although the stamp rules
    // alone would allow it.
    bool found = false;
    for (std::string_view code : blocking) {
      const auto* s = findStep(r.Steps, code);
      if (s->Required && s->Status == "fail") found = true;
    }
    if (!found)
      return core::NewError(
          "FAILED report requires a blocking requirements, placement, Qdrant integrity, or Qdrant smoke failure");
    if (r.Remaining.empty()) return core::NewError("FAILED report must identify what is left");
  } else {
    // Only DEGRADED reaches this branch. All four blocking steps must pass here, so the gap has to
    // lie with Ollama.
    for (std::string_view code : blocking) {
      const auto* s = findStep(r.Steps, code);
      if (s->Status != "pass") return core::Errorf("DEGRADED report requires passing coded step {}", core::Quote(code));
      if (!s->Required)
        return core::Errorf("DEGRADED report requires coded step {} to be required", core::Quote(code));
    }
    bool gap = false;
    // Unlike the FAILED rule, a skipped step is enough here, since an Ollama step that was not
    // carried out still leaves work to do.
    for (std::string_view code : {std::string_view("install_ollama"), std::string_view("start_ollama")}) {
      const auto* s = findStep(r.Steps, code);
      if (s->Required && (s->Status == "fail" || s->Status == "skipped")) gap = true;
    }
    if (!gap) return core::NewError("DEGRADED report requires an explicit required Ollama gap");
    if (r.Working.empty()) return core::NewError("DEGRADED report must identify what works");
    if (r.Remaining.empty()) return core::NewError("DEGRADED report must identify what is left");
  }
  return {};
}

core::Error validateArtifactConsistency(const InstallReport& report, const InstallStamp& stamp) {
  // Validating the report first makes the later lookup of install_ollama non-null. The rules for
  // each record alone also run before the comparison, so a broken record is named as such and not
  // as a mismatch.
  if (auto err = ValidateInstallReport(report)) return core::Errorf("validate install report: {}", err);
  if (auto err = ValidateInstallStamp(stamp)) return core::Errorf("validate install stamp: {}", err);
  if (report.Result != stamp.Result) return core::NewError("report and stamp results do not match");
  if (report.InstallerVersion != stamp.InstallerVersion)
    return core::NewError("report and stamp installer versions do not match");
  if (report.AppCommit != stamp.AppCommit) return core::NewError("report and stamp app commits do not match");
  // The report keeps its zone and may hold fractions of a second, so both sides are compared in
  // canonical form: 14:30:05 at +02:00 matches a stamp time of 12:30:05Z on the same day.
  if (canonicalUTC(report.InstalledAt) != stamp.InstalledUTC)
    return core::NewError("report and stamp times do not match");
  if (auto err = requirePairedStatus(report.Steps, "start_ollama", reportStatusForVerification(stamp.Verify.OllamaService)))
    return err;
  if (auto err = requirePairedStatus(report.Steps, "verify_qdrant_smoke", reportStatusForVerification(stamp.Verify.QdrantSmoke)))
    return err;
  // The stamp uses its own words for integrity, so verified becomes pass and failed becomes fail
  // before the comparison with the step.
  const std::string integrity = stamp.Qdrant.Integrity == "verified" ? "pass"
                                : stamp.Qdrant.Integrity == "failed" ? "fail"
                                                                     : "skipped";
  if (auto err = requirePairedStatus(report.Steps, "verify_qdrant_integrity", integrity)) return err;
  // Checked in both directions: a stamp with Ollama details needs a passing step, and a passing
  // step needs those details. A path without a version counts as not present.
  const bool present = !stamp.Ollama.Path.empty() && !stamp.Ollama.Version.empty();
  const auto* install = findStep(report.Steps, "install_ollama");
  if (present && install->Status != "pass")
    return core::NewError("report Ollama-present step contradicts stamp Ollama details");
  if (!present && install->Status == "pass")
    return core::NewError("report Ollama-present step passes without stamp Ollama details");
  return {};
}

core::Result<std::string> MarshalInstallStamp(const InstallStamp& stamp) {
  if (auto err = ValidateInstallStamp(stamp)) return std::unexpected(err);
  auto out = core::json::MarshalIndent(stamp, "", "  ");
  if (!out) return std::unexpected(core::Errorf("encode install stamp: {}", out.error()));
  out->push_back('\n');
  return out;
}

core::Result<InstallStamp> decodeInstallStamp(std::string_view contents) {
  InstallStamp stamp;
  if (auto err = decodeStrictSingle(contents, stamp, "install stamp")) return std::unexpected(err);
  // Passing validation does not mean the install is ready: a well-formed DEGRADED or FAILED stamp
  // decodes without error, so callers have to look at Result themselves.
  if (auto err = ValidateInstallStamp(stamp)) return std::unexpected(err);
  return stamp;
}

// The wording below leans on this validation: failed and skipped steps have a reason to print, and
// a DEGRADED report has entries in both lists, so no sentence ends up empty.
core::Result<std::string> RenderInstallReport(const InstallReport& r, std::string_view supportContact) {
  if (auto err = ValidateInstallReport(r)) return std::unexpected(err);
  std::string out;
  out += "VE MO — Install Report\n";
  out += "Result: " + r.Result + "\n";
  // The same instant twice: to the minute in the zone the time carries, for the reader, and to the
  // second in UTC, in the form the stamp stores.
  out += "When:   " + r.InstalledAt.Format("2006-01-02 15:04 MST") + " (local)  /  " + canonicalUTC(r.InstalledAt) +
         "\n";
  out += "Computer: " + r.Computer + "\n";
  out += "Installer version: " + r.InstallerVersion + "   App build: " + r.AppCommit + "\n\n";
  out += "STEPS\n";
  for (const auto& s : r.Steps) {
    if (s.Status == "pass") out += "  [✔] " + s.Description + "\n";
    else if (s.Status == "fail") out += "  [✘] " + s.Description + " — " + s.Reason + "\n";
    else out += "  [–] " + s.Description + " — " + s.Reason + "\n";
  }
  out += "\n";
  // READY prints fixed text and ignores the Working list, so entries added there will not show in
  // a READY report.
  if (r.Result == "READY") {
    out += "WHAT WORKS NOW: VE MO is installed. The app files, the private search index, and Ollama are all in "
           "place and checked.\n";
    out += "WHAT IS LEFT:   nothing for this installer. The first time you open VE MO it downloads its two AI "
           "models (about 4 GB) and shows you the progress.\n";
  } else if (r.Result == "DEGRADED") {
    out += "WHAT WORKS NOW: VE MO has limited use: " + joinReportItems(r.Working) + ".\n";
    out += "WHAT IS LEFT:   " + joinReportItems(r.Remaining) + ".\n";
  } else {
    out += "WHAT WORKS NOW: VE MO is not usable yet.";
    // Only a FAILED report may have nothing working, so the sentence is left out instead of being
    // printed without items. Remaining needs no such test because validation requires it to be
    // filled.
    if (!r.Working.empty()) out += " Completed components: " + joinReportItems(r.Working) + ".";
    out += "\n";
    out += "WHAT IS LEFT:   " + joinReportItems(r.Remaining) + ".\n";
  }
  out += "IF SOMETHING BREAKS LATER: run \"VE MO Installer\" again; it resumes only what is missing.\n";
  out += "Support: " + std::string(supportContact) + "   (attach this file)\n";
  return out;
}

}  // namespace vemo::installer
