// PDF text through the outside programs pdftotext and pdffonts (Xpdf or
// poppler), each run as its own process with a time limit and a bounded
// output, plus the notices about the quality of that text. The application
// folder, set once at start-up, is the only shared state (behind a
// read/write lock); every other function may run on many threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/core/context.h"
#include "internal/core/error.h"
#include "internal/core/time.h"
#include "internal/platform/file.h"
#include "internal/sources/extract.h"

namespace vemo::sources {

inline constexpr core::Duration pdfExtractionTimeout = std::chrono::seconds(300);
inline constexpr int64_t maxPDFDiagnosticBytes = 65536;
inline constexpr core::Duration pdfFontReportTimeout = std::chrono::seconds(60);
inline constexpr int64_t maxPDFFontReportBytes = 262144;

inline const core::Error errNoPDFReader =
    core::NewError("no `pdftotext` reader is bundled with VE MO or installed on this computer");

// Stores the application folder (trimmed) whose runtime/ may carry the
// bundled pdftotext. A later call replaces the value.
void SetApplicationRoot(std::string_view root);
std::string currentApplicationRoot();

using pdfStatFunc = std::function<core::Result<platform::FileInfo>(const std::string& path)>;
using pdfLookPathFunc = std::function<core::Result<std::string>(const std::string& name)>;

// The bundled reader's path for a platform, or "" when the platform has none
// or appRoot is blank: <appRoot>/runtime/pdftext-windows-amd64/pdftotext.exe,
// <appRoot>/runtime/pdftext-linux-amd64/pdftotext,
// <appRoot>/runtime/pdftext-darwin-universal/pdftotext (amd64 and arm64).
std::string applicationPDFReaderPath(std::string_view appRoot, std::string_view goos, std::string_view goarch);

// The pdftotext to run: the bundled one when stat finds a regular file there
// that is executable (any execute bit; Windows needs none), else
// lookPath("pdftotext"), else errNoPDFReader.
core::Result<std::string> locatePDFReader(std::string_view appRoot, std::string_view goos, std::string_view goarch,
                                          const pdfStatFunc& stat, const pdfLookPathFunc& lookPath);

// Searches name in the directories of $PATH (or of pathList), skipping
// empty and relative entries, so that a program in the current folder is
// never picked up. Errors read like exec.LookPath's.
core::Result<std::string> lookPathAbsoluteOnly(const std::string& name);
core::Result<std::string> lookPathAbsoluteOnlyIn(const std::string& name, std::string_view pathList);

// What a PDF run may use; the defaults are the product's. Tests shorten the
// time limits and replace the search path.
struct pdfSettings {
  core::Duration extractionTimeout = pdfExtractionTimeout;
  core::Duration fontReportTimeout = pdfFontReportTimeout;
  pdfLookPathFunc lookPath;  // empty: lookPathAbsoluteOnly
};

// The text pdftotext writes for the PDF at path ("-enc UTF-8 -layout", page
// ends as form feeds), at most limit bytes. The path is passed in absolute
// form, so a name beginning with "-" is never read as an option. Errors, in
// this order: the caller's ctx ended ("pdf extraction of <path>: <ctx
// error>"), the time limit (pdfReaderTimeoutError), more output than limit
// (importByteLimitError), no reader (pdfReaderMissingError), a failed run
// ("pdf extraction of <path> failed: [<its error text>: ]<exit status>").
core::Result<std::string> extractPDF(const core::Context& ctx, const std::string& path, std::string_view displayName,
                                     int64_t limit, const pdfSettings& settings = {});

// The notices for a PDF whose text passed the readable-text test: pages
// without text (when some but not all are), and fonts without a character
// map (when pdffonts reports only such fonts). Never fails.
std::vector<SourceNotice> pdfNotices(const core::Context& ctx, const std::string& path, std::string_view displayName,
                                     std::string_view text, const pdfSettings& settings = {});
// The same with the font judgement (pdfFontsWithoutCharacterMap) already
// made, so that pdffonts can run beside pdftotext.
std::vector<SourceNotice> pdfNoticesWithFonts(std::string_view displayName, std::string_view text,
                                              bool fontsWithoutMap);

struct pdfPages {
  int pages = 0;
  int withoutText = 0;
};
// Pages are the pieces between form feeds (a final empty piece dropped);
// withoutText counts the blank ones. An empty text has no pages.
pdfPages pdfPageCounts(std::string_view text);

// True only when pdffonts (searched on $PATH alone) lists at least one font
// and every font is an embedded subset without a Unicode map. A missing,
// failing, slow or too talkative pdffonts, or an ended ctx, gives false.
bool pdfFontsWithoutCharacterMap(const core::Context& ctx, const std::string& path, const pdfSettings& settings = {});
// The same judgement over a report's text.
bool pdfFontReportWithoutCharacterMap(std::string_view report);

// The embedded, subset and Unicode-map flags of one pdffonts row: the
// rightmost "yes"/"no" field at the third position or later and the two
// fields before it, which must be "yes"/"no" too; ok is false otherwise.
struct pdfFontRowFlags {
  bool embedded = false;
  bool subset = false;
  bool mapped = false;
  bool ok = false;
};
pdfFontRowFlags pdfFontFlags(std::string_view row);

// "VE MO stopped reading <displayName> after <n> minute(s) — the PDF reader
// did not finish.", n the limit in started minutes (at least 1).
core::Error pdfReaderTimeoutError(std::string_view displayName, core::Duration timeout = pdfExtractionTimeout);
// The missing-reader message, wrapping cause.
core::Error pdfReaderMissingError(const core::Error& cause);

}  // namespace vemo::sources
