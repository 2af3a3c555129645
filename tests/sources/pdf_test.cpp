/*
 * Tests PDF text extraction from the small parsers up to whole imports. The first tests feed text
 * to the page counter, the font report parser and the reader lookup. Then shell scripts take the
 * place of pdftotext and pdffonts, so that arguments, output limits, failures, hangs and
 * cancellation can be staged exactly; the injected settings supply their paths and time limits.
 * The final tests run the real poppler tools on PDFs written on the spot and are skipped where
 * those are missing. The application root and the working directory are shared by the whole
 * process, so tests that change them put them back.
 */
#include "internal/sources/pdf.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/platform/process.h"
#include "tests/support/assertions.h"
#include "tests/support/pdf_writer.h"
#include "tests/support/temp_dir.h"

namespace vemo::sources {
namespace {

using namespace std::chrono_literals;
using vemo::testing::TempDir;

TEST(PDFPageCounts, Pieces) {
  // A form feed ends a page, and text after the last one counts as one more: "a\f" is 1 page,
  // "a\fb" is 2. In the last row pages 3, 6 and 9 are blank, page 6 because its three bytes are an
  // ideographic space, which gives 10 and 3.
  struct Case {
    std::string text;
    int pages;
    int withoutText;
  } cases[] = {
      {"", 0, 0},
      {"one page, no form feed", 1, 0},
      {"a\f", 1, 0},
      {"a\fb\f", 2, 0},
      {"a\f\f", 2, 1},
      {"\f", 1, 1},
      {"a\f \n\t\f", 2, 1},
      {"a\fb", 2, 0},
      {"p1\fp2\f\fp4\fp5\f\xE3\x80\x80\fp7\fp8\f\fp10\f", 10, 3},
  };
  for (const Case& c : cases) {
    pdfPages got = pdfPageCounts(c.text);
    EXPECT_EQ(got.pages, c.pages) << core::Quote(c.text);
    EXPECT_EQ(got.withoutText, c.withoutText) << core::Quote(c.text);
  }
}

TEST(PDFFontFlags, Rows) {
  // Font names and types contain blanks, so columns cannot be counted from the left; the three
  // yes/no words before any object numbers are what matters. They mean embedded, subset and
  // mapped, in that order, and a row of just the flags is accepted. Fewer than three, or another
  // word among them, makes the row invalid.
  struct Case {
    const char* row;
    bool ok, embedded, subset, mapped;
  } cases[] = {
      {"ABCDEF+Arial-BoldMT TrueType WinAnsi yes yes no 12 0", true, true, true, false},
      {"Helvetica Type 1 Custom no no no 5 0", true, false, false, false},
      {"XYZABC+Times New Roman CID TrueType Identity-H yes yes yes 9 0", true, true, true, true},
      {"[none] Type 3 Custom yes no no 7 0", true, true, false, false},
      {"yes yes no", true, true, true, false},
      {"yes no", false, false, false, false},
      {"Name Type maybe yes no 1 0", false, false, false, false},
      {"a b c 1 0", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    pdfFontRowFlags f = pdfFontFlags(c.row);
    EXPECT_EQ(f.ok, c.ok) << c.row;
    EXPECT_EQ(f.embedded, c.embedded) << c.row;
    EXPECT_EQ(f.subset, c.subset) << c.row;
    EXPECT_EQ(f.mapped, c.mapped) << c.row;
  }
}

// The title and the dashes as pdffonts prints them. Rows count as fonts only after a dashes line
// that has a title line above it.
const char* kReportHead =
    "name                                 type              encoding         emb sub uni object ID\n"
    "------------------------------------ ----------------- ---------------- --- --- --- ---------\n";

TEST(PDFFontReport, AllFontsMustLackAMap) {
  // True needs at least one font, and each one must be embedded and have no map. One mapped font,
  // one that is not embedded or one row that cannot be parsed gives false, so doubt leads to no
  // warning.
  struct Case {
    const char* name;
    std::string report;
    bool want;
  } cases[] = {
      {"every font unmapped",
       std::string(kReportHead) +
           "AAAAAA+Foo                           TrueType          WinAnsi          yes yes no      8  0\n"
           "BBBBBB+Bar Bold                      CID TrueType      Identity-H       yes yes no      9  0\n",
       true},
      {"one font mapped",
       std::string(kReportHead) +
           "AAAAAA+Foo                           TrueType          WinAnsi          yes yes no      8  0\n"
           "BBBBBB+Bar                           TrueType          WinAnsi          yes yes yes     9  0\n",
       false},
      {"a row that is not flags",
       std::string(kReportHead) +
           "AAAAAA+Foo                           TrueType          WinAnsi          yes yes no      8  0\n"
           "garbage\n",
       false},
      {"not embedded", std::string(kReportHead) + "Helvetica Type 1 Custom no no no 5 0\n", false},
      {"no fonts at all", std::string(kReportHead), false},
      {"no dashes line", "name type emb sub uni\nAAAAAA+Foo TrueType WinAnsi yes yes no 8 0\n", false},
      {"dashes only at the very start are not under a title line", "---\nAAAAAA+Foo T W yes yes no 8 0\n", false},
      {"blank lines are skipped", std::string(kReportHead) + "\n  \nAAAAAA+Foo T W yes yes no 8 0\n\n", true},
  };
  for (const Case& c : cases) EXPECT_EQ(pdfFontReportWithoutCharacterMap(c.report), c.want) << c.name;
}

TEST(PDFReaderMessages, TimeoutInStartedMinutes) {
  // The time is rounded up to started minutes and is at least one: 61 s gives 2, 60 s gives 1, and
  // both 200 ms and zero give 1. The singular is used for 1.
  struct Case {
    core::Duration limit;
    const char* want;
  } cases[] = {
      {300s, "VE MO stopped reading report.pdf after 5 minutes — the PDF reader did not finish."},
      {61s, "VE MO stopped reading report.pdf after 2 minutes — the PDF reader did not finish."},
      {60s, "VE MO stopped reading report.pdf after 1 minute — the PDF reader did not finish."},
      {200ms, "VE MO stopped reading report.pdf after 1 minute — the PDF reader did not finish."},
      {core::Duration(0), "VE MO stopped reading report.pdf after 1 minute — the PDF reader did not finish."},
  };
  for (const Case& c : cases) EXPECT_EQ(pdfReaderTimeoutError("report.pdf", c.limit).message(), c.want);
  core::Error missing = pdfReaderMissingError(errNoPDFReader);
  // The cause stays reachable through the wrapper, so callers can test for it while users see the
  // longer text.
  EXPECT_ERR_IS(missing, errNoPDFReader);
  EXPECT_TRUE(core::HasSuffix(missing.message(),
                              "(Xpdf or poppler): no `pdftotext` reader is bundled with VE MO or installed on this "
                              "computer"));
}

// Replaces the file system in the lookup test. By default it reports a regular executable file for
// whatever path it is asked about; a case overrides existence first and mode second.
struct FakeStat {
  bool exists = true;
  mode_t mode = S_IFREG | 0755;
  std::vector<std::string>* seen = nullptr;
  core::Result<platform::FileInfo> operator()(const std::string& path) const {
    if (seen) seen->push_back(path);
    // The same kind of error a real stat gives for a missing path.
    if (!exists) return std::unexpected(core::NewPathError("stat", path, ENOENT));
    platform::FileInfo info;
    info.Mode = mode;
    return info;
  }
};

TEST(LocatePDFReader, BundledCopyFirstThenSearchPath) {
  // The two search path outcomes: this one finds whatever name is asked for, the next one finds
  // nothing.
  auto onPath = [](const std::string& name) -> core::Result<std::string> { return "/usr/bin/" + name; };
  auto nowhere = [](const std::string& name) -> core::Result<std::string> {
    return std::unexpected(core::Errorf("exec: {}: {}", core::Quote(name), platform::ErrNotFound));
  };
  const std::string bundled = "/opt/vemo/runtime/pdftext-linux-amd64/pdftotext";
  // The bundled copy wins only if it is a regular file with an execute bit. One bit is enough:
  // 0610 has it for the group alone and passes, 0644 does not and falls back to the search path.
  // Windows is judged without the bit, and macOS uses one universal folder for its processors.
  struct Case {
    const char* name;
    std::string root;
    std::string goos, goarch;
    FakeStat stat;
    bool pathHasOne;
    std::string want;  // empty: errNoPDFReader
  } cases[] = {
      {"bundled executable wins", "/opt/vemo", "linux", "amd64", {}, true, bundled},
      {"root is trimmed", "  /opt/vemo/ \n", "linux", "amd64", {}, true, bundled},
      {"only the group execute bit", "/opt/vemo", "linux", "amd64", {true, S_IFREG | 0610}, true, bundled},
      {"not executable", "/opt/vemo", "linux", "amd64", {true, S_IFREG | 0644}, true, "/usr/bin/pdftotext"},
      {"a folder in its place", "/opt/vemo", "linux", "amd64", {true, S_IFDIR | 0755}, true, "/usr/bin/pdftotext"},
      {"a device in its place", "/opt/vemo", "linux", "amd64", {true, S_IFCHR | 0755}, true, "/usr/bin/pdftotext"},
      {"absent", "/opt/vemo", "linux", "amd64", {false}, true, "/usr/bin/pdftotext"},
      {"blank root", "  ", "linux", "amd64", {}, true, "/usr/bin/pdftotext"},
      {"windows needs no execute bit",
       "C:/VE MO",
       "windows",
       "amd64",
       {true, S_IFREG | 0644},
       true,
       "C:/VE MO/runtime/pdftext-windows-amd64/pdftotext.exe"},
      {"macOS on arm64",
       "/Applications/VE MO",
       "darwin",
       "arm64",
       {},
       true,
       "/Applications/VE MO/runtime/pdftext-darwin-universal/pdftotext"},
      {"no bundled copy for linux arm64", "/opt/vemo", "linux", "arm64", {}, true, "/usr/bin/pdftotext"},
      {"nothing anywhere", "/opt/vemo", "linux", "amd64", {false}, false, ""},
  };
  for (const Case& c : cases) {
    auto got = c.pathHasOne ? locatePDFReader(c.root, c.goos, c.goarch, c.stat, onPath)
                            : locatePDFReader(c.root, c.goos, c.goarch, c.stat, nowhere);
    if (c.want.empty()) {
      ASSERT_ERR(got) << c.name;
      // Compared for equality, so the lookup must return this error itself, not one wrapped around
      // it.
      EXPECT_TRUE(got.error() == errNoPDFReader) << c.name;
    } else {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

TEST(LookPathAbsoluteOnly, SkipsEmptyAndRelativeEntries) {
  TempDir dir;
  dir.Write("bin/tool", "#!/bin/sh\n", 0755);
  std::string abs = dir / "bin";
  // Relative to the current directory, so it really leads to the tool. A lookup that accepted
  // relative entries would find it there.
  std::string rel = std::filesystem::relative(abs, std::filesystem::current_path()).string();
  // Guards the test itself: with an absolute path here, the checks below would prove nothing.
  ASSERT_FALSE(rel.starts_with("/"));

  // Two empty entries and a relative one come before the absolute folder. An empty entry
  // traditionally means the current directory, so it must be passed over as well.
  auto found = lookPathAbsoluteOnlyIn("tool", ":" + rel + "::" + abs);
  ASSERT_OK(found);
  EXPECT_EQ(*found, abs + "/tool");
  // Go's rule would stop at the relative hit with an error; here it is skipped.
  auto relativeOnly = lookPathAbsoluteOnlyIn("tool", rel + ":");
  ASSERT_ERR(relativeOnly);
  EXPECT_ERR_IS(relativeOnly, platform::ErrNotFound);
  EXPECT_ERR(lookPathAbsoluteOnlyIn("tool", ""));
}

// Outside programs written as shell scripts into a private folder, found
// through an injected search path.
class FakeTools {
 public:
  // The shebang line and mode 0755 make the script something the system can start directly, like
  // the real program.
  void Add(const std::string& name, const std::string& script) {
    dir_.Write("bin/" + name, "#!/bin/sh\n" + script + "\n", 0755);
  }
  std::string path(const std::string& name) const { return dir_ / ("bin/" + name); }
  std::string folder() const { return dir_.path(); }
  // The lookup function keeps a pointer to this object, so the settings must not outlive it. The
  // default limits of 10 s are far above what a script that finishes needs.
  pdfSettings settings(core::Duration textTimeout = 10s, core::Duration fontTimeout = 10s) const {
    pdfSettings s;
    s.extractionTimeout = textTimeout;
    s.fontReportTimeout = fontTimeout;
    s.lookPath = [this](const std::string& name) -> core::Result<std::string> {
      std::string p = path(name);
      // A tool that was not added is missing from the folder and reported as not found, just as if
      // it were not installed.
      if (::access(p.c_str(), X_OK) == 0) return p;
      return std::unexpected(core::Errorf("exec: {}: {}", core::Quote(name), platform::ErrNotFound));
    };
    return s;
  }

 private:
  TempDir dir_;
};

core::Context bg() { return core::Context::Background(); }

TEST(ExtractPDF, RunsTheReaderWithFixedArgumentsAndAnAbsolutePath) {
  FakeTools tools;
  // Prints each argument in brackets, then a form feed, so that the output shows the exact command
  // line.
  tools.Add("pdftotext", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; printf '\\f'");
  auto got = extractPDF(bg(), "-o.pdf", "-o.pdf", maxLocalImportBytes, tools.settings());
  ASSERT_OK(got);
  std::string cwd = std::filesystem::current_path().string();
  // The relative name arrives as an absolute path. Passed as typed, "-o.pdf" begins with a dash
  // and could be taken for an option. The last dash sends the text to standard output.
  EXPECT_EQ(*got, "[-enc][UTF-8][-layout][" + cwd + "/-o.pdf][-]\f");
}

TEST(ExtractPDF, OutputLimit) {
  FakeTools tools;
  tools.Add("pdftotext", "head -c 4096 /dev/zero");
  // The limit is inclusive: 4096 bytes pass at 4096 and fail at 4095. The message switches units
  // as well, giving 4095 in bytes but 4096 as 4 KB.
  auto exact = extractPDF(bg(), "/x.pdf", "x.pdf", 4096, tools.settings());
  ASSERT_OK(exact);
  EXPECT_EQ(exact->size(), 4096u);
  auto over = extractPDF(bg(), "/x.pdf", "x.pdf", 4095, tools.settings());
  ASSERT_ERR(over);
  EXPECT_EQ(over.error().message(), "this file is too large to import — the limit is 4095 bytes");

  // A reader that never stops writing is cut off at the limit, not left to
  // run into its time limit (which is far longer than this test's).
  FakeTools endless;
  endless.Add("pdftotext", "yes");
  // If the limit were checked only after the reader ended, this would run the full 30 s and give
  // the time-out message instead.
  auto flood = extractPDF(bg(), "/x.pdf", "x.pdf", 4096, endless.settings(30s));
  ASSERT_ERR(flood);
  EXPECT_EQ(flood.error().message(), "this file is too large to import — the limit is 4 KB");
}

TEST(ExtractPDF, ReaderFailures) {
  // The error is built from the path, the trimmed error text if there is any, and the exit status
  // or signal. Text already printed, like "partial" in the first case, is dropped: a failing
  // reader yields no result.
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  } cases[] = {
      {"error text and status", "echo 'Syntax Error: Couldn'\\''t read xref table' >&2; echo partial; exit 3",
       "pdf extraction of /in/bad.pdf failed: Syntax Error: Couldn't read xref table: exit status 3"},
      {"status only", "exit 1", "pdf extraction of /in/bad.pdf failed: exit status 1"},
      {"blank error text", "printf '  \\n\\t' >&2; exit 2", "pdf extraction of /in/bad.pdf failed: exit status 2"},
      {"killed by a signal", "kill -SEGV $$", "pdf extraction of /in/bad.pdf failed: signal: segmentation fault"},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    tools.Add("pdftotext", c.script);
    auto got = extractPDF(bg(), "/in/bad.pdf", "bad.pdf", maxLocalImportBytes, tools.settings());
    ASSERT_ERR(got) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }

  // Only the first 64 KiB of a long complaint is kept.
  FakeTools chatty;
  // Writes 200000 bytes of complaint. They have to be read to the end or discarded, since a reader
  // blocked on a full error pipe would not exit.
  chatty.Add("pdftotext", "head -c 200000 /dev/zero | tr '\\0' 'e' >&2; exit 1");
  auto got = extractPDF(bg(), "/in/bad.pdf", "bad.pdf", maxLocalImportBytes, chatty.settings());
  ASSERT_ERR(got);
  EXPECT_EQ(got.error().message(),
            "pdf extraction of /in/bad.pdf failed: " + std::string(maxPDFDiagnosticBytes, 'e') + ": exit status 1");
}

TEST(ExtractPDF, HangingReaderIsKilledAtItsTimeLimit) {
  FakeTools tools;
  // The shell waits for a child that holds the output pipe: the whole group must go.
  tools.Add("pdftotext", "sleep 30; echo late");
  auto start = std::chrono::steady_clock::now();
  // The 300 ms limit is reported as 1 minute because of the rounding up, and the message uses the
  // display name, not the path.
  auto got = extractPDF(bg(), "/in/slow.pdf", "Slow Report.pdf", maxLocalImportBytes, tools.settings(300ms));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_ERR(got);
  EXPECT_EQ(got.error().message(),
            "VE MO stopped reading Slow Report.pdf after 1 minute — the PDF reader did not finish.");
  // Well below the script's 30 s sleep, so this fails if the call waits for the child instead of
  // killing it.
  EXPECT_LT(took, 10s);
}

TEST(ExtractPDF, CancellingTheJobKillsTheReader) {
  FakeTools tools;
  tools.Add("pdftotext", "sleep 30");
  auto [ctx, cancel] = core::WithCancel(bg());
  // Cancels from a second thread while the reader runs. The jthread joins at the end of the test,
  // so it cannot outlive what it uses.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto got = extractPDF(ctx, "/in/slow.pdf", "slow.pdf", maxLocalImportBytes, tools.settings());
  ASSERT_ERR(got);
  // The cancellation comes long before the 10 s limit, and it must be reported as such, not as a
  // reader that did not finish.
  EXPECT_ERR_IS(got, core::ErrCanceled);
  EXPECT_EQ(got.error().message(), "pdf extraction of /in/slow.pdf: context canceled");
}

TEST(ExtractPDF, MissingReader) {
  FakeTools tools;  // holds nothing
  auto got = extractPDF(bg(), "/in/a.pdf", "a.pdf", maxLocalImportBytes, tools.settings());
  ASSERT_ERR(got);
  EXPECT_ERR_IS(got, errNoPDFReader);
  EXPECT_TRUE(
      got.error().message().starts_with("pdf extraction needs `pdftotext`, the PDF reader that ships inside VE MO"));

  // Found, then gone before it could be started.
  pdfSettings vanished = tools.settings();
  // The lookup succeeds but names a file that does not exist, so the failure happens only when the
  // process is started.
  vanished.lookPath = [&](const std::string&) -> core::Result<std::string> { return tools.path("gone"); };
  auto late = extractPDF(bg(), "/in/a.pdf", "a.pdf", maxLocalImportBytes, vanished);
  ASSERT_ERR(late);
  // A start that fails this way gives the same advice as a missing reader, but keeps the system's
  // error as its cause.
  EXPECT_ERR_IS(late, core::ErrNotExist);
  EXPECT_TRUE(core::HasSuffix(late.error().message(),
                              "(Xpdf or poppler): fork/exec " + tools.path("gone") + ": no such file or directory"))
      << late.error().message();
}

TEST(ExtractPDF, BundledReaderIsPreferred) {
  FakeTools tools;
  tools.Add("pdftotext", "echo from-path");
  TempDir app;
  const std::string bundled = "runtime/pdftext-linux-amd64/pdftotext";
  app.Write(bundled, "#!/bin/sh\necho bundled\n", 0755);
  // The application root belongs to the whole process. A destructor resets it even when an ASSERT
  // leaves the test early; otherwise later tests would pick up a bundled path.
  struct RootReset {
    ~RootReset() { SetApplicationRoot(""); }
  } reset;

  // Blanks around the root are removed when it is set, not just when it is used.
  SetApplicationRoot(" " + app.path() + " ");
  EXPECT_EQ(currentApplicationRoot(), app.path());
  auto got = extractPDF(bg(), "/in/a.pdf", "a.pdf", maxLocalImportBytes, tools.settings());
  ASSERT_OK(got);
  EXPECT_EQ(*got, "bundled\n");

  // The same file without its execute bit no longer qualifies, so the search path copy answers.
  // The lookup is repeated for each extraction and not remembered from the first.
  ASSERT_EQ(::chmod((app / bundled).c_str(), 0644), 0);
  got = extractPDF(bg(), "/in/a.pdf", "a.pdf", maxLocalImportBytes, tools.settings());
  ASSERT_OK(got);
  EXPECT_EQ(*got, "from-path\n");

  std::filesystem::remove(app / bundled);
  // A folder usually has execute bits, so the mode alone would accept it; the file type has to be
  // checked too.
  std::filesystem::create_directory(app / bundled);
  got = extractPDF(bg(), "/in/a.pdf", "a.pdf", maxLocalImportBytes, tools.settings());
  ASSERT_OK(got);
  EXPECT_EQ(*got, "from-path\n");
}

TEST(PDFNotices, PagesAndFonts) {
  // Builds a script that prints a report with one embedded font without a map. The line breaks of
  // the heading stand inside the shell quotes, and the last \n is turned into one by printf.
  const std::string unmapped = std::string("printf '") + kReportHead + "AAAAAA+Foo TrueType WinAnsi yes yes no 8 0\\n'";
  // Pages 3, 4 and 9 are blank, page 9 because it holds just a space, hence "3 of 10" below.
  const std::string tenPages = "p1\fp2\f\f\fp5\fp6\fp7\fp8\f \fp10\f";
  const SourceNotice pageNotice{"pdf_pages_without_text", "scan.pdf",
                                "Imported — 3 of 10 pages had no readable text (images or blank)"};
  const SourceNotice fontNotice{"pdf_fonts_without_character_map", "scan.pdf",
                                "This file's text may not match what the page shows — its fonts carry no character "
                                "map. Search and citations may miss it."};
  // Page notices come before font notices. A document with no text on any page gets no page
  // notice. A font lister that fails, prints too much or hangs just means no font notice; the
  // import itself goes on.
  struct Case {
    const char* name;
    std::string pdffonts;  // empty: not installed
    std::string text;
    std::vector<SourceNotice> want;
  } cases[] = {
      {"blank pages, no font lister", "", tenPages, {pageNotice}},
      {"blank pages and unmapped fonts", unmapped, tenPages, {pageNotice, fontNotice}},
      {"unmapped fonts only", unmapped, "all\ftext\f", {fontNotice}},
      {"every page blank gets no page notice", "", "\f \f\n\f", {}},
      {"font lister fails", unmapped + "; exit 1", "a\f", {}},
      {"font lister too talkative", "head -c 300000 /dev/zero | tr '\\0' 'y'", "a\f", {}},
      {"font lister hangs", "sleep 30", "a\f", {}},
  };
  for (const Case& c : cases) {
    FakeTools tools;
    // Without this script the lister is missing from the search path, which must be tolerated
    // silently.
    if (!c.pdffonts.empty()) tools.Add("pdffonts", c.pdffonts);
    auto start = std::chrono::steady_clock::now();
    // Only the font lister gets the short limit of 300 ms, so the hanging case ends quickly, and
    // the check below would catch one that is waited for.
    auto got = pdfNotices(bg(), "/in/scan.pdf", "scan.pdf", c.text, tools.settings(10s, 300ms));
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The real poppler tools on PDFs written here.

bool havePoppler() {
  // Both tools are required: without pdffonts the tests could not tell a missing font notice from
  // a font check that did not run.
  return lookPathAbsoluteOnly("pdftotext").has_value() && lookPathAbsoluteOnly("pdffonts").has_value();
}

TEST(RealPoppler, TextAndPageNotice) {
  if (!havePoppler()) GTEST_SKIP() << "poppler-utils is not installed";
  TempDir dir;
  // The capital extension checks that the file type is recognised regardless of case. The middle
  // page has no text.
  std::string path = dir.Write("REPORT.PDF", vemo::testing::MakePDF({"Hello PDF", "", "Third page"}));
  auto got = extractFileAtDisplayOrigin(bg(), path, "in/REPORT.PDF");
  ASSERT_OK(got);
  EXPECT_EQ(got->Title, "REPORT");
  EXPECT_NE(got->Text.find("Hello PDF"), std::string::npos) << got->Text;
  EXPECT_NE(got->Text.find("Third page"), std::string::npos) << got->Text;
  // One form feed per page, including the blank one; the page count in the notice depends on this.
  EXPECT_EQ(core::Count(got->Text, "\f"), 3u);
  // Helvetica is not embedded, so there is no font notice.
  std::vector<SourceNotice> want = {
      {"pdf_pages_without_text", "REPORT.PDF", "Imported — 1 of 3 pages had no readable text (images or blank)"}};
  EXPECT_EQ(got->Notices, want);
  ASSERT_NE(got->source, nullptr);
  // The source snapshot exists for PDFs too, so a file that changes during the import can be
  // noticed.
  EXPECT_OK(got->source->unchanged());
}

TEST(RealPoppler, BlankDamagedAndEncryptedPDFs) {
  if (!havePoppler()) GTEST_SKIP() << "poppler-utils is not installed";
  TempDir dir;
  auto blank = extractFileAtDisplayOrigin(bg(), dir.Write("blank.pdf", vemo::testing::MakePDF({"", ""})), "blank.pdf");
  // A PDF without text is not an error at this level. The blank text comes back without notices,
  // and a separate function supplies the explanation.
  ASSERT_OK(blank);
  EXPECT_TRUE(core::TrimSpace(blank->Text).empty());
  EXPECT_TRUE(blank->Notices.empty());
  EXPECT_EQ(EmptyTextReason("blank.pdf"),
            "blank.pdf has no readable text — it looks like scanned images. VE MO reads text, not pictures, and "
            "doesn't include OCR.");

  // Has a PDF header but no valid structure, so it is the reader that rejects it, not a check of
  // the file type.
  std::string damagedPath = dir.Write("damaged.pdf", "%PDF-1.4\nthis is not a PDF body\n");
  auto damaged = extractFileAtDisplayOrigin(bg(), damagedPath, "damaged.pdf");
  ASSERT_ERR(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("pdf extraction of " + damagedPath + " failed: "))
      << damaged.error().message();
  EXPECT_TRUE(core::HasSuffix(damaged.error().message(), ": exit status 1")) << damaged.error().message();

  // The second argument makes a file that asks for a password. The reader's own complaint has to
  // survive in the message, because it is what tells this case from a damaged file.
  std::string lockedPath = dir.Write("locked.pdf", vemo::testing::MakePDF({"Secret"}, true));
  auto locked = extractFileAtDisplayOrigin(bg(), lockedPath, "locked.pdf");
  ASSERT_ERR(locked);
  EXPECT_TRUE(locked.error().message().starts_with("pdf extraction of " + lockedPath + " failed: "))
      << locked.error().message();
  EXPECT_NE(locked.error().message().find("Incorrect password"), std::string::npos) << locked.error().message();
  EXPECT_TRUE(core::HasSuffix(locked.error().message(), ": exit status 1")) << locked.error().message();
}

TEST(RealPoppler, FileNameThatIsAnOption) {
  if (!havePoppler()) GTEST_SKIP() << "poppler-utils is not installed";
  TempDir dir;
  dir.Write("-v", vemo::testing::MakePDF({"Dash name"}));
  // The working directory applies to the whole process. It is restored before the first assertion,
  // since a failing ASSERT would return with it still set to a folder about to be deleted.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // Passed as is, "-v" would make pdftotext print its version instead.
  auto got = extractPDF(bg(), "-v", "-v", maxLocalImportBytes);
  std::filesystem::current_path(cwd);
  ASSERT_OK(got);
  EXPECT_NE(got->find("Dash name"), std::string::npos) << *got;
}

}  // namespace
}  // namespace vemo::sources
