/*
 * Builds small files in a temporary folder, extracts them, and pins down the title, the text, the
 * refusal messages and the snapshot of the source that come out. The early tests run the text and
 * label helpers on tables of inputs. The later ones mostly go through extract(), which opens a
 * real path but names it by a separate display origin. A snapshot kept from an extraction is then
 * asked, after the file on disk has been altered, whether it still matches. Tests that touch the
 * disk make their own folder, so no files pass between them.
 */
#include "internal/sources/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <chrono>

#include "internal/core/error.h"
#include "tests/sources/zip_writer.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::sources {
namespace {

using vemo::testing::TempDir;

// Control characters may make up at most a fifth of the text: 20 of 100 and 1 of 5 pass, while 21
// of 100 and 1 of 4 are refused. The share is counted in characters, not bytes, so the two-byte
// sequence C2 85 is one control and that case has 2 in 6. NUL and invalid UTF-8 are refused
// whatever their share. Strings holding a NUL need an explicit length, or the literal would end at
// it.
TEST(ReadableText, Rules) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"plain", "hello\r\nworld\t\f", true, "hello\r\nworld\t\f"},
      {"byte-order mark removed", "\xEF\xBB\xBFtext", true, "text"},
      {"only a byte-order mark", "\xEF\xBB\xBF", true, ""},
      {"empty", "", true, ""},
      {"second byte-order mark kept", "\xEF\xBB\xBF\xEF\xBB\xBFx", true, "\xEF\xBB\xBFx"},
      {"80 letters and 20 vertical tabs", std::string(80, 'a') + std::string(20, '\v'), true,
       std::string(80, 'a') + std::string(20, '\v')},
      {"79 letters and 21 vertical tabs", std::string(79, 'a') + std::string(21, '\v'), false, ""},
      {"one control among four characters", "abc\x01", false, ""},
      {"one control among five characters", "abcd\x01", true, "abcd\x01"},
      {"C1 controls count", std::string(4, 'a') + "\xC2\x85\xC2\x85", false, ""},
      {"DEL counts", "ab\x7f", false, ""},
      {"NUL refused", std::string("a\0b", 3), false, ""},
      {"UTF-16 text refused", std::string("h\0i\0", 4), false, ""},
      {"Windows-1252 accented letter refused", "caf\xe9", false, ""},
      {"cut sequence refused", "ok \xE2\x82", false, ""},
      {"non-Latin characters are not controls", "\xE2\x80\x8B\xE2\x80\x8B\xE2\x80\x8B", true,
       "\xE2\x80\x8B\xE2\x80\x8B\xE2\x80\x8B"},
  };
  for (const Case& c : cases) {
    auto got = readableText(c.in);
    if (c.ok) {
      ASSERT_OK(got) << c.name;
      EXPECT_EQ(*got, c.out) << c.name;
    } else {
      ASSERT_ERR(got) << c.name;
      EXPECT_TRUE(got.error() == errUnreadableText) << c.name;
    }
  }
}

// A unit is used only when the limit is a whole multiple of it, so the label never rounds: 1536
// stays in bytes, and 1048576 + 1024 is 1025 KB because it is not a whole number of megabytes.
// Zero and negative limits stay in bytes too, even -1024.
TEST(ByteLimitLabel, Units) {
  struct Case {
    int64_t limit;
    const char* want;
  } cases[] = {{maxLocalImportBytes, "512 MB"},
               {int64_t{3} << 30, "3 GB"},
               {1024, "1 KB"},
               {3072, "3 KB"},
               {1536, "1536 bytes"},
               {1000, "1000 bytes"},
               {0, "0 bytes"},
               {-1024, "-1024 bytes"},
               {(int64_t{1} << 20) + 1024, "1025 KB"}};
  for (const Case& c : cases) EXPECT_EQ(byteLimitLabel(c.limit), c.want) << c.limit;
  EXPECT_EQ(importByteLimitError(maxLocalImportBytes).message(),
            "this file is too large to import — the limit is 512 MB");
}

// Both slash styles separate folders, and a trailing slash is dropped before the leaf is taken.
// The title loses just the last extension, so "Week 1.final.md" keeps ".final". A leaf such as
// ".profile" is all extension and leaves an empty title, and an empty origin has the leaf "." but
// no title.
TEST(DisplayTitle, FromTheDisplayOrigin) {
  struct Case {
    const char* origin;
    const char* leaf;
    const char* title;
  } cases[] = {
      {"Notes/Week 1.final.md", "Week 1.final.md", "Week 1.final"},
      {"C:\\Papers\\a.b.txt", "a.b.txt", "a.b"},
      {".profile", ".profile", ""},
      {"folder/notes/", "notes", "notes"},
      {"", ".", ""},
      {"//", "/", "/"},
      {"upload://abc/plan.md", "plan.md", "plan"},
      {"README", "README", "README"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(displayLeaf(c.origin), c.leaf) << c.origin;
    EXPECT_EQ(displayTitle(c.origin), c.title) << c.origin;
  }
}

// The extension is matched without regard to case and is read from the name as given, not from the
// leaf. That is why "a.pdf/" is shown as "a.pdf" yet gets the general reason instead of the one
// about scanned images. An empty name stays empty here, where displayLeaf would answer ".".
TEST(EmptyTextReason, ByExtension) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"scans/Scan.PDF",
       "Scan.PDF has no readable text — it looks like scanned images. VE MO reads text, not pictures, and doesn't "
       "include OCR."},
      {"C:\\docs\\memo.docx",
       "memo.docx has no readable text in its main document body. VE MO checks only word/document.xml, not every "
       "part of the Word package, and doesn't include OCR."},
      {"notes/empty.txt", "empty.txt has no readable text to import."},
      {"", " has no readable text to import."},
      {"/", "/ has no readable text to import."},
      {"a.pdf/", "a.pdf has no readable text to import."},
  };
  for (const Case& c : cases) EXPECT_EQ(EmptyTextReason(c.name), c.want) << c.name;
}

// Keeps the path that is opened apart from the origin that is displayed, so a test can give the
// two different values.
core::Result<Extracted> extract(const std::string& path, std::string_view origin) {
  return extractFileAtDisplayOrigin(core::Context::Background(), path, origin);
}

// Titles come from the origin, not the file name: "a.md" shown as "Notes/Week 1.final.md" is
// titled "Week 1.final". An HTML title takes precedence, unless it is blank, and its words also
// open the extracted text. A file that holds nothing but a byte-order mark is a success with empty
// text, not an error.
TEST(ExtractFile, Kinds) {
  TempDir dir;
  const std::string docx = vemo::testing::MakeDocx(
      vemo::testing::DocumentXML("<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Plan</w:t></w:r></w:p>"));
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string origin;
    std::string title;
    std::string text;
  } cases[] = {
      {"markdown keeps carriage returns", "a.md", "# Hi\r\nthere\r\n", "Notes/Week 1.final.md", "Week 1.final",
       "# Hi\r\nthere\r\n"},
      {"a .markdown note reads as Markdown", "n.Markdown", "# Notes\n\nLakes.", "Notes/n.Markdown", "n",
       "# Notes\n\nLakes."},
      {"text without its byte-order mark", "b.txt", "\xEF\xBB\xBFplain", "C:\\Papers\\a.b.txt", "a.b", "plain"},
      {"a byte-order mark alone is empty text", "c.txt", "\xEF\xBB\xBF", "c.txt", "c", ""},
      {"upper-case extension", "D.TXT", "upper", "D.TXT", "D", "upper"},
      {"HTML page title wins", "p.html", "<title>Page &amp; Co</title><p>Body</p>", "p.html", "Page & Co",
       "Page & Co Body"},
      {"HTML without title takes the display title", "q.htm", "<p>Body</p>", "site/q.htm", "q", "Body"},
      {"HTML with an empty title takes the display title", "r.html", "<title> </title>x", "r.html", "r", "x"},
      {"docx", "d.docx", docx, "docs/d.docx", "d", "## Plan\n"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write(c.file, c.bytes);
    auto got = extract(path, c.origin);
    ASSERT_OK(got) << c.name;
    EXPECT_EQ(got->Title, c.title) << c.name;
    EXPECT_EQ(got->Text, c.text) << c.name;
    EXPECT_TRUE(got->Notices.empty()) << c.name;
    ASSERT_NE(got->source, nullptr) << c.name;
    EXPECT_EQ(got->source->path, path) << c.name;
    // The recorded size is that of the raw file, not of the text: "b.txt" has 8 bytes with its
    // byte-order mark, but yields 5 characters.
    EXPECT_EQ(got->source->info.Size, static_cast<int64_t>(c.bytes.size())) << c.name;
  }
}

// Extensions must match in full, so ".mdown" fails although ".Markdown" is accepted, and a dot in
// a folder name does not count. A .docx whose package opens but whose text is made of control
// characters gets the Word message, not the one for unreadable text. Local HTML must already be
// UTF-8.
TEST(ExtractFile, Refusals) {
  TempDir dir;
  std::string oldWord("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  oldWord.append(600, '\0');
  struct Case {
    const char* name;
    std::string file;
    std::string bytes;
    std::string message;
  } cases[] = {
      {"longer extension", "notes.mdown", "x", "unsupported file type \".mdown\""},
      {"no extension", "Makefile", "x", "unsupported file type \"\""},
      {"extension of a folder name only", "dir.md/file", "x", "unsupported file type \"\""},
      {"UTF-16 text", "u.txt", std::string("\xFF\xFEh\0i\0", 6), "this file is not readable text"},
      {"Windows-1252 HTML", "w.html", "<p>caf\xe9</p>", "this file is not readable text"},
      {"old Word file named .docx", "old.docx", oldWord, "this file is not a readable Word document"},
      {"docx whose text is binary", "bin.docx",
       vemo::testing::MakeDocx(vemo::testing::DocumentXML("<w:p><w:r><w:t>\x01\x02\x03</w:t></w:r></w:p>")),
       "this file is not a readable Word document"},
  };
  for (const Case& c : cases) {
    std::string path = dir.Write(c.file, c.bytes);
    auto got = extract(path, c.file);
    ASSERT_ERR(got) << c.name;
    EXPECT_EQ(got.error().message(), c.message) << c.name;
  }
}

// Words in a page header are not gathered, because text comes from word/document.xml alone. The
// result is still a success with empty text.
TEST(ExtractFile, HeaderOnlyDocxHasNoText) {
  TempDir dir;
  std::string pkg = vemo::testing::WriteZip({{"word/document.xml", vemo::testing::DocumentXML("<w:sectPr/>")},
                                       {"word/header1.xml", "<w:hdr><w:p><w:r><w:t>Head</w:t></w:r></w:p></w:hdr>"}});
  auto got = extract(dir.Write("h.docx", pkg), "h.docx");
  ASSERT_OK(got);
  EXPECT_EQ(got->Text, "");
}

// A link is judged as a link, so it is refused even though its target is a regular file. Each link
// and pipe appears under a text name and a .pdf name, since the refusal must not depend on the
// extension. Opening a FIFO for reading normally blocks until a writer comes, hence the time
// check.
TEST(ExtractFile, OnlyRegularFilesAreRead) {
  TempDir dir;
  std::string target = dir.Write("real.md", "secret");
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.md").c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link.pdf").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.txt").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "folder.md").c_str(), 0700), 0);
  for (const char* name : {"link.md", "link.pdf", "pipe.txt", "pipe.pdf", "folder.md"}) {
    auto start = std::chrono::steady_clock::now();
    auto got = extract(dir / name, name);
    ASSERT_ERR(got) << name;
    EXPECT_TRUE(got.error() == errNonRegularSource) << name << ": " << got.error().message();
    // A FIFO with no writer must not hold the import up.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << name;
  }
  // A missing file keeps its own cause and is not reported as a non-regular source.
  auto missing = extract(dir / "missing.md", "missing.md");
  ASSERT_ERR(missing);
  EXPECT_ERR_IS(missing, core::ErrNotExist);
  EXPECT_EQ(missing.error().message(), "open " + (dir / "missing.md") + ": no such file or directory");
}

// The limit is inclusive: 1000 bytes pass at a limit of 1000 and fail at 999.
TEST(ReadNativeSource, SizeLimit) {
  TempDir dir;
  std::string path = dir.Write("n.txt", std::string(1000, 'x'));
  auto exact = readNativeSource(path, 1000);
  ASSERT_OK(exact);
  EXPECT_EQ(exact->bytes.size(), 1000u);
  auto over = readNativeSource(path, 999);
  ASSERT_ERR(over);
  EXPECT_EQ(over.error().message(), "this file is too large to import — the limit is 999 bytes");

  // Refused by its attributes before anything is read or run: one byte over
  // 512 MB, held sparse.
  for (const char* name : {"huge.txt", "huge.pdf"}) {
    std::string huge = dir.Write(name, "");
    ASSERT_EQ(::truncate(huge.c_str(), maxLocalImportBytes + 1), 0);
    auto got = extract(huge, name);
    ASSERT_ERR(got) << name;
    EXPECT_EQ(got.error().message(), "this file is too large to import — the limit is 512 MB") << name;
  }
}

TEST(SourceSnapshot, DetectsChanges) {
  TempDir dir;
  std::string path = dir.Write("s.md", "version one");
  // Takes a fresh snapshot of whatever is at the path now. Each later step needs a new one,
  // because the previous snapshot no longer matches.
  auto read = [&] {
    auto got = extract(path, "s.md");
    EXPECT_OK(got);
    return got->source;
  };

  auto snap = read();
  EXPECT_OK(snap->unchanged());
  // Reading may move the access time, which must not count as a change.
  ASSERT_OK(readNativeSource(path, maxLocalImportBytes));  // another reader
  EXPECT_OK(snap->unchanged());

  // Touched: same content, new modification time.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 5}};
  // UTIME_OMIT leaves the access time alone, so of the two times just the modification time is
  // set.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  EXPECT_TRUE(snap->unchanged() == errFileChangedDuringImport);

  // Replaced by another file of the same name and the same attributes.
  snap = read();
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string other = dir.Write("other.md", "version two");
  struct timespec same[2] = {before.st_atim, before.st_mtim};
  // Both texts are 11 bytes long and the times are copied, so a check of size and modification
  // time alone would miss this swap.
  ASSERT_EQ(::utimensat(AT_FDCWD, other.c_str(), same, 0), 0);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
  EXPECT_TRUE(snap->unchanged() == errFileChangedDuringImport);

  // Replaced by a link to the file that was read.
  snap = read();
  std::string keep = dir / "kept.md";
  ASSERT_EQ(::rename(path.c_str(), keep.c_str()), 0);
  // Following the link would lead back to the very file that was read, so the re-check has to look
  // at the path itself without following it.
  ASSERT_EQ(::symlink(keep.c_str(), path.c_str()), 0);
  EXPECT_TRUE(snap->unchanged() == errFileChangedDuringImport);

  // Gone: the cause is named.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The snapshot from the previous step still serves, since it remembers the path. Here the known
  // error is wrapped with the lstat failure, so it is matched through the chain, not by equality.
  core::Error gone = snap->unchanged();
  EXPECT_ERR_IS(gone, errFileChangedDuringImport);
  EXPECT_EQ(gone.message(), "the file changed while it was being imported — import it again: lstat " + path +
                                ": no such file or directory");

  // A validate operation replaces the re-check.
  sourceSnapshot custom = *snap;
  core::Error vaultErr = core::NewError("vault note moved");
  // Nothing is left at the path, so the ordinary re-check would report a changed file. Getting the
  // callback's own error back shows that its answer is used instead.
  custom.validate = [&] { return vaultErr; };
  EXPECT_TRUE(custom.unchanged() == vaultErr);
}

}  // namespace
}  // namespace vemo::sources
