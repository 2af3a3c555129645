/*
 * Runs an outside `pdftotext` program to turn a PDF into text, and inspects the text and a
 * `pdffonts` report for signs that it is incomplete or wrong. The application root, set once for
 * the process and shared by all threads under a lock, decides whether a bundled reader is tried
 * before the absolute folders of PATH. Extraction runs under its own deadline and a byte limit,
 * and each way of failing becomes its own error. The notices are worked out separately from text
 * already extracted; a failure there only leaves a notice out.
 */
#include "internal/sources/pdf.h"

#include <mutex>
#include <shared_mutex>

#include "internal/core/strings.h"
#include "internal/platform/arch.h"
#include "internal/platform/env.h"
#include "internal/platform/file.h"
#include "internal/platform/filepath.h"
#include "internal/platform/process.h"

namespace vemo::sources {

namespace {

std::shared_mutex applicationRootMu;
std::string applicationRoot;  // guarded by applicationRootMu

constexpr std::string_view kGoarch = platform::GOARCH();
// Fixed, so extractPDF only ever looks for a Linux bundle; the other platforms of
// applicationPDFReaderPath are reached through its arguments.
constexpr std::string_view kGoos = "linux";

// path made absolute against the current folder, so that the outside
// program can never read it as an option.
std::string absolutePath(const std::string& path) {
  if (path.starts_with("/")) return path;
  auto wd = platform::Getwd();
  if (!wd) return "./" + path;  // still not an option
  std::string dir = std::move(*wd);
  if (!dir.ends_with("/")) dir += '/';
  return dir + path;
}

// The result refers either into settings or to the static default, so settings must outlive its
// use.
const pdfLookPathFunc& lookPathOf(const pdfSettings& settings) {
  static const pdfLookPathFunc system = lookPathAbsoluteOnly;
  return settings.lookPath ? settings.lookPath : system;
}

bool isYesNo(std::string_view f) { return f == "yes" || f == "no"; }

constexpr std::string_view kPagesWithoutTextCode = "pdf_pages_without_text";
constexpr std::string_view kFontsWithoutMapCode = "pdf_fonts_without_character_map";

}  // namespace

// A blank root is stored as empty, which makes locatePDFReader skip the bundled reader.
void SetApplicationRoot(std::string_view root) {
  std::unique_lock lock(applicationRootMu);
  applicationRoot = std::string(core::TrimSpace(root));
}

// Returns a copy, so no lock is held while the reader is located and run.
std::string currentApplicationRoot() {
  std::shared_lock lock(applicationRootMu);
  return applicationRoot;
}

// Builds the path without touching the disk: "/opt/app" with linux and amd64 gives
// "/opt/app/runtime/pdftext-linux-amd64/pdftotext". Empty for a blank root or a platform without a
// bundle, such as linux on arm64.
std::string applicationPDFReaderPath(std::string_view appRoot, std::string_view goos, std::string_view goarch) {
  std::string root(core::TrimSpace(appRoot));
  if (root.empty()) return {};
  std::string_view folder, exe;
  if (goos == "windows" && goarch == "amd64") {
    folder = "pdftext-windows-amd64";
    exe = "pdftotext.exe";
  } else if (goos == "linux" && goarch == "amd64") {
    folder = "pdftext-linux-amd64";
    exe = "pdftotext";
  } else if (goos == "darwin" && (goarch == "amd64" || goarch == "arm64")) {
    folder = "pdftext-darwin-universal";
    exe = "pdftotext";
  } else {
    return {};
  }
  if (!root.ends_with("/")) root += '/';
  return fmt::format("{}runtime/{}/{}", root, folder, exe);
}

core::Result<std::string> locatePDFReader(std::string_view appRoot, std::string_view goos, std::string_view goarch,
                                          const pdfStatFunc& stat, const pdfLookPathFunc& lookPath) {
  std::string bundled = applicationPDFReaderPath(appRoot, goos, goarch);
  if (!bundled.empty()) {
    auto info = stat(bundled);
    // Any one execute bit is enough; Windows is exempt from the permission test. A bundled file
    // that fails here is passed over for the PATH search.
    if (info && info->IsRegular() && (goos == "windows" || (info->Perm() & 0111) != 0)) return bundled;
  }
  if (auto found = lookPath("pdftotext")) return found;
  return std::unexpected(errNoPDFReader);
}

core::Result<std::string> lookPathAbsoluteOnly(const std::string& name) {
  return lookPathAbsoluteOnlyIn(name, platform::Getenv("PATH"));
}

// Relative and empty entries are dropped, so a program lying in the current folder is not picked
// up through them: "/usr/bin::.:/bin" is searched as "/usr/bin:/bin".
core::Result<std::string> lookPathAbsoluteOnlyIn(const std::string& name, std::string_view pathList) {
  std::vector<std::string> dirs;
  for (std::string_view dir : core::Split(pathList, ":")) {
    if (dir.starts_with("/")) dirs.emplace_back(dir);
  }
  return platform::LookPathIn(name, core::JoinStrings(dirs, ":"));
}

core::Error pdfReaderTimeoutError(std::string_view displayName, core::Duration timeout) {
  constexpr int64_t kMinute = int64_t{60} * 1000 * 1000 * 1000;
  int64_t ns = std::max<int64_t>(timeout.Nanoseconds(), 0);
  // Rounds up and never says 0: 90 seconds reads "2 minutes", zero or a negative timeout "1
  // minute". Adding the remainder test after dividing cannot overflow, unlike adding a minute
  // first.
  int64_t minutes = std::max<int64_t>(ns / kMinute + (ns % kMinute != 0 ? 1 : 0), 1);
  return core::Errorf("VE MO stopped reading {} after {} {} — the PDF reader did not finish.", displayName, minutes,
                      minutes == 1 ? "minute" : "minutes");
}

core::Error pdfReaderMissingError(const core::Error& cause) {
  return core::Errorf(
      "pdf extraction needs `pdftotext`, the PDF reader that ships inside VE MO: this copy of VE MO carries none "
      "and none is installed on this computer either — install VE MO again from its download to restore its own "
      "reader, or install a `pdftotext` yourself (Xpdf or poppler): {}",
      cause);
}

core::Result<std::string> extractPDF(const core::Context& ctx, const std::string& path, std::string_view displayName,
                                     int64_t limit, const pdfSettings& settings) {
  auto [runCtx, cancel] = core::WithTimeout(ctx, settings.extractionTimeout.Chrono());
  core::CancelScope release(cancel);

  auto reader = locatePDFReader(currentApplicationRoot(), kGoos, kGoarch, platform::Stat, lookPathOf(settings));
  if (!reader) return std::unexpected(pdfReaderMissingError(reader.error()));

  platform::Command cmd;
  cmd.Path = *reader;
  // The first argument is the program's own name; the final "-" sends the text to standard output,
  // where it is captured.
  cmd.Args = {*reader, "-enc", "UTF-8", "-layout", absolutePath(path), "-"};
  // A negative limit would turn into a huge size_t, so it is clamped to 0.
  cmd.MaxStdout = static_cast<size_t>(std::max<int64_t>(limit, 0));
  cmd.MaxStderr = static_cast<size_t>(maxPDFDiagnosticBytes);
  cmd.CloseAtLimit = true;
  platform::RunResult run = platform::Run(runCtx, std::move(cmd));

  // The caller's context is checked first: its end also ends runCtx, and a deadline of the
  // caller's would otherwise be reported as the PDF reader's timeout.
  if (core::Error err = ctx.Err()) return std::unexpected(core::Errorf("pdf extraction of {}: {}", path, err));
  if (runCtx.Err().Is(core::ErrDeadlineExceeded)) {
    return std::unexpected(pdfReaderTimeoutError(displayName, settings.extractionTimeout));
  }
  // Comes before run.Err, because a reader cut off at the limit may also exit with a failure, and
  // the limit is the cause worth reporting.
  if (run.StdoutDropped > 0) return std::unexpected(importByteLimitError(limit));
  if (run.Err) {
    // An ExitError means the program ran and failed. Without one, ErrNotExist means the reader
    // located above could not be found at start, so the user gets the missing-reader advice.
    bool started = run.Err.As<platform::ExitError>() != nullptr;
    if (!started && run.Err.Is(core::ErrNotExist)) return std::unexpected(pdfReaderMissingError(run.Err));
    std::string_view diagnostic = core::TrimSpace(run.Stderr);
    if (!diagnostic.empty()) {
      return std::unexpected(core::Errorf("pdf extraction of {} failed: {}: {}", path, diagnostic, run.Err));
    }
    return std::unexpected(core::Errorf("pdf extraction of {} failed: {}", path, run.Err));
  }
  return std::move(run.Stdout);
}

pdfPages pdfPageCounts(std::string_view text) {
  if (text.empty()) return {};
  std::vector<std::string_view> pieces = core::Split(text, "\f");
  // A form feed ends a page, so the empty piece after the last one is no page: "a\f\f" splits into
  // "a", "" and "", and counts as 2 pages, 1 without text.
  if (pieces.size() >= 2 && pieces.back().empty()) pieces.pop_back();
  pdfPages counts;
  counts.pages = static_cast<int>(pieces.size());
  for (std::string_view p : pieces) {
    if (core::TrimSpace(p).empty()) ++counts.withoutText;
  }
  return counts;
}

// Searches from the right, since font names and types vary in word count while only the object
// numbers follow the flags. "AB+X CID TrueType Identity-H yes yes no 8 0" passes "0" and "8",
// stops at "no" and yields embedded, subset, not mapped. The index stops at 2, so i - 2 stays in
// range; shorter rows give ok = false.
pdfFontRowFlags pdfFontFlags(std::string_view row) {
  std::vector<std::string_view> fields = core::Fields(row);
  for (size_t i = fields.size(); i-- > 2;) {
    if (!isYesNo(fields[i])) continue;
    if (!isYesNo(fields[i - 1]) || !isYesNo(fields[i - 2])) return {};
    return {fields[i - 2] == "yes", fields[i - 1] == "yes", fields[i] == "yes", true};
  }
  return {};
}

// True only when at least one font is listed and every one is an embedded subset without a
// character map. A single mapped or unparsable row makes it false, so a mixed document raises no
// notice.
bool pdfFontReportWithoutCharacterMap(std::string_view report) {
  size_t dashes = report.find("\n---");
  if (dashes == std::string_view::npos) return false;
  int fonts = 0;
  for (std::string_view line : core::Split(report.substr(dashes + 1), "\n")) {
    std::string_view trimmed = core::TrimSpace(line);
    if (trimmed.empty() || trimmed.starts_with("---")) continue;
    pdfFontRowFlags f = pdfFontFlags(line);
    if (!f.ok || !f.embedded || !f.subset || f.mapped) return false;
    ++fonts;
  }
  return fonts > 0;
}

bool pdfFontsWithoutCharacterMap(const core::Context& ctx, const std::string& path, const pdfSettings& settings) {
  auto lister = lookPathOf(settings)("pdffonts");
  if (!lister) return false;
  auto [runCtx, cancel] = core::WithTimeout(ctx, settings.fontReportTimeout.Chrono());
  core::CancelScope release(cancel);
  platform::Command cmd;
  cmd.Path = *lister;
  cmd.Args = {*lister, absolutePath(path)};
  cmd.MaxStdout = static_cast<size_t>(maxPDFFontReportBytes);
  cmd.MaxStderr = 0;
  platform::RunResult run = platform::Run(runCtx, std::move(cmd));
  // A truncated report could hide a font that has a map, so it counts as no finding, just like a
  // failed or late run.
  if (run.Err || run.StdoutDropped > 0 || ctx.Err() || runCtx.Err()) return false;
  return pdfFontReportWithoutCharacterMap(run.Stdout);
}

std::vector<SourceNotice> pdfNotices(const core::Context& ctx, const std::string& path, std::string_view displayName,
                                     std::string_view text, const pdfSettings& settings) {
  return pdfNoticesWithFonts(displayName, text, pdfFontsWithoutCharacterMap(ctx, path, settings));
}

std::vector<SourceNotice> pdfNoticesWithFonts(std::string_view displayName, std::string_view text,
                                              bool fontsWithoutMap) {
  std::vector<SourceNotice> notices;
  pdfPages counts = pdfPageCounts(text);
  // When every page is blank, 3 of 3 say, no notice is added here; 1 of 5 gets one.
  if (counts.withoutText > 0 && counts.withoutText < counts.pages) {
    notices.push_back({std::string(kPagesWithoutTextCode), std::string(displayName),
                       fmt::format("Imported — {} of {} pages had no readable text (images or blank)",
                                   counts.withoutText, counts.pages)});
  }
  if (fontsWithoutMap) {
    notices.push_back({std::string(kFontsWithoutMapCode), std::string(displayName),
                       "This file's text may not match what the page shows — its fonts carry no character map. "
                       "Search and citations may miss it."});
  }
  return notices;
}

}  // namespace vemo::sources
