#include "internal/sources/source_identity.h"

#include <gtest/gtest.h>

#include "internal/sources/full_fold.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

#include <filesystem>

namespace vemo::sources {
namespace {

using vemo::testing::TempDir;

// Backslashes become slashes and each segment loses its outer spaces, including the no-break
// space. Space before the extension goes only for listed extensions, so "notes  .Markdown" closes
// up while "notes  .mdown" keeps its gap. Letter case is kept.
TEST(TrimUploadDisplayPath, Table) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  } cases[] = {
      {"backslashes, spaced folders, space before upper-case PDF", "  Reports \\ 2024 \\ Annual Plan   .PDF ",
       "Reports/2024/Annual Plan.PDF"},
      {"unlisted extension keeps inner space", "data /table  .csv", "data/table  .csv"},
      {".markdown is in the list", "notes  .Markdown", "notes.Markdown"},
      {".mdown is not in the list", "notes  .mdown", "notes  .mdown"},
      {"only an extension", "  .pdf  ", ".pdf"},
      {"empty segments survive", "/a//b/", "/a//b/"},
      {"docx in any case", "x/Report \u00a0.DocX", "x/Report.DocX"},
      {"inner spaces kept", "my  file.txt", "my  file.txt"},
      {"dot only in a folder", "v1.2 /file", "v1.2/file"},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimUploadDisplayPath(c.in), c.want) << c.name;
}

TEST(NormalizeUploadIdentityPath, EqualAndDifferentNames) {
  const std::string base = NormalizeUploadIdentityPath("Folder/Caf\u00e9 Notes.md");
  EXPECT_EQ(NormalizeUploadIdentityPath("folder/CAF\u00c9 NOTES.MD"), base) << "letter case";
  EXPECT_EQ(NormalizeUploadIdentityPath("Folder/Cafe\u0301 Notes.md"), base) << "decomposed accent";
  EXPECT_EQ(NormalizeUploadIdentityPath("Folder\\Caf\u00e9 Notes .md"), base) << "backslash, space before extension";
  EXPECT_NE(NormalizeUploadIdentityPath("Folder/Caf\u00e9  Notes.md"), base) << "inner spaces differ";
  // Full folding: sharp s folds to "ss"; capital sharp s and "SS" alike.
  EXPECT_EQ(NormalizeUploadIdentityPath("Stra\u00dfe.txt"), NormalizeUploadIdentityPath("STRASSE.TXT"));
  EXPECT_EQ(NormalizeUploadIdentityPath("Stra\u1e9ee.txt"), "strasse.txt");
}

// One character can fold to several, so the result may have more characters than the input. A byte
// that is not valid UTF-8 becomes U+FFFD.
TEST(FullCaseFold, FullMappingsAndInvalidBytes) {
  EXPECT_EQ(FullCaseFold("ABC\u00df\u0149"), "abcss\u02bcn");
  EXPECT_EQ(FullCaseFold("\u0130"), "i\u0307") << "default folding, not Turkic";
  EXPECT_EQ(FullCaseFold("\u212a\u03a3"), "k\u03c3");
  EXPECT_EQ(FullCaseFold("a\xff"), "a\ufffd");
}

// An upload origin needs a non-empty first part, a slash and a non-empty path after it. The
// relative path is what follows that first part.
TEST(UploadOrigin, Forms) {
  EXPECT_TRUE(isUploadOrigin("upload://upload-stable/a/b.md"));
  EXPECT_EQ(uploadRelativePath("upload://upload-stable/a/b.md"), "a/b.md");
  EXPECT_EQ(uploadRelativePath("upload://copy-123/x.txt"), "x.txt");
  EXPECT_FALSE(isUploadOrigin("upload://upload-stable/"));
  EXPECT_FALSE(isUploadOrigin("upload:///a.md"));
  EXPECT_FALSE(isUploadOrigin("upload://nofolder"));
  EXPECT_FALSE(isUploadOrigin("/home/u/a.md"));
}

TEST(SourceKind, Table) {
  struct Case {
    const char* type;
    const char* origin;
    const char* display;
    const char* want;
  } cases[] = {
      {"WEB", "/x/a.pdf", "", "Web page"},
      {"book", "HTTPS://example.org/a.pdf", "", "Web page"},
      {"book", "obsidian-vault://0123/n.md", "Vault/n.md", "Obsidian note"},
      {"book", "/data/r.txt", "C:\\docs\\Report.PDF", "PDF"},
      {"book", "/data/notes.MD", "   ", "Markdown note"},
      {"book", "/data/a.markdown", "", "Markdown note"},
      {"book", "/data/page.HTM", "", "Web page"},
      {"book", "/data/a.docx", "", "Word document"},
      {"book", "/data/folder.md//", "", "Markdown note"},
      {"book", "/data/README", "", "File"},
      {"book", "/data.d/README", "", "File"},
      {"book", "", "", "File"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sourceKind(c.type, c.origin, c.display), c.want) << c.type << " " << c.origin << " " << c.display;
  }
}

TEST(IdentityOrigins, Builders) {
  EXPECT_EQ(UploadStableOrigin(" Notes \\ Plan .MD"), "upload://upload-stable/notes/plan.md");
  EXPECT_EQ(UploadDisplayOrigin(" Notes \\ Plan .MD"), "upload://upload-stable/ Notes \\ Plan .MD");
  EXPECT_EQ(UploadCopyOrigin("stage-42", "A.txt"), "upload://copy-stage-42/a.txt");
  EXPECT_EQ(uploadRelativePath(UploadCopyOrigin("stage-42", "d/A.txt")), "d/a.txt");
  EXPECT_EQ(FolderFileDisplayOrigin("~/Docs", "sub/a.pdf"), "~/Docs/sub/a.pdf");
  EXPECT_EQ(FolderFileDisplayOrigin("~/Docs/", "a.pdf"), "~/Docs/a.pdf");
  EXPECT_EQ(FolderFileDisplayOrigin("C:\\Docs\\", "a.pdf"), "C:\\Docs\\a.pdf");

  TempDir dir;
  const std::string file = dir.Write("real/a.md", "x");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  // The extra slash, the dot segment and the directory link must all resolve to the real file's
  // path. This needs an existing file, so a missing one gives an error.
  auto origin = LocalIdentityOrigin(dir.path() + "//link/./a.md");
  ASSERT_OK(origin);
  EXPECT_EQ(*origin, file);
  EXPECT_ERR(LocalIdentityOrigin(dir / "missing.md"));
}

TEST(SourceIdentity, DisplayOriginFallsBack) {
  SourceIdentity id;
  id.IdentityOrigin = "upload://upload-stable/a.md";
  EXPECT_EQ(id.displayOrigin(), "upload://upload-stable/a.md");
  id.DisplayOrigin = "a.md";
  EXPECT_EQ(id.displayOrigin(), "a.md");
}

}  // namespace
}  // namespace vemo::sources
