// POST /api/upload: names, limits and refusals (each leaving no staging
// folder and the library unchanged), stable and legacy upload identities,
// keep_copy, the staging clean-up and the removal of leftover staging
// folders when serving starts.
#include <gtest/gtest.h>

#include "internal/core/quote.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/net/header.h"
#include "internal/platform/file.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"

namespace vemo::server::testing {
namespace {

// Each row is a raw name as a client might send it. Backslashes count as folder separators before
// the segments are judged, which is why "a\..\..\x.md" is refused like its slash form. Spaces at
// the ends of a segment and before the extension are dropped, so " notes / a .md" becomes
// "notes/a.md". Absolute paths, colons, empty segments, "." and "..", NUL bytes, invalid UTF-8 and
// blank names are refused rather than repaired.
TEST(UploadNames, CleanUploadRel) {
  struct Case {
    // A std::string rather than a C string, so that the row with a NUL byte keeps its full length:
    // the explicit 6 counts a, NUL, b and ".md".
    std::string name;
    const char* want;  // nullptr: refused
  };
  const Case cases[] = {
      {"a.md", "a.md"},
      {"notes/sub/a.md", "notes/sub/a.md"},
      {"notes\\a.md", "notes/a.md"},
      {" notes / a .md", "notes/a.md"},
      {"../a.md", nullptr},
      {"/a.md", nullptr},
      {"C:a.md", nullptr},
      {"x/c:b.md", nullptr},
      {"a//b.md", nullptr},
      {"a/./b.md", nullptr},
      {"a\\..\\..\\x.md", nullptr},
      {std::string("a\0b.md", 6), nullptr},
      {"\xff\xfe.md", nullptr},
      {"", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = library::cleanUploadRel(c.name);
    if (c.want) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_ERR(got);
      // The message quotes the name as it was received, not a half-cleaned form; the route tests
      // below expect the same text in the response body.
      EXPECT_EQ(got.error().message(), "unsafe upload filename " + core::Quote(c.name));
    }
  }
}

TEST(UploadNames, BoolsDispositionsAndLegacyOrigins) {
  // The fallback passed in these two loops is the opposite of the wanted answer, so a word that
  // was not recognised would fail the check instead of passing by luck.
  for (const char* v : {"1", "on", " YES ", "true"}) EXPECT_TRUE(library::uploadBool(v, false)) << v;
  for (const char* v : {"0", "NO", "off", "False"}) EXPECT_FALSE(library::uploadBool(v, true)) << v;
  // An unknown or empty value yields the fallback, not an error.
  EXPECT_TRUE(library::uploadBool("maybe", true));
  EXPECT_FALSE(library::uploadBool("", false));

  // Parses one Content-Disposition value in a fresh header. The answer is an error for a malformed
  // value, otherwise whether a filename was present and its text.
  auto disposition = [](std::string v) {
    net::Header h;
    h.Set("Content-Disposition", v);
    return library::uploadPartFilename(h);
  };
  // The parser keeps single backslashes as they are; turning them into slashes is left to
  // cleanUploadRel.
  auto file = disposition(R"(form-data; name="file"; filename="notes\sub\a.md")");
  ASSERT_OK(file);
  EXPECT_TRUE(file->present);
  EXPECT_EQ(file->filename, "notes\\sub\\a.md");
  // A part without a filename is an ordinary form field, so it is reported as not present rather
  // than as an error. The disposition type is matched in any letter case.
  auto field = disposition(R"(FORM-DATA; name="profile")");
  ASSERT_OK(field);
  EXPECT_FALSE(field->present);
  // In order: a type other than form-data, a repeated parameter, an empty header and a parameter
  // without a name. They share one message, so a client cannot tell them apart by text.
  for (const char* bad : {"attachment; filename=\"a.md\"", "form-data; name=\"a\"; name=\"b\"", "", "form-data; ="}) {
    auto r = disposition(bad);
    ASSERT_ERR(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid multipart content disposition");
  }

  // Only "upload-" plus a non-empty token other than "stable", followed by a non-empty path,
  // counts as a legacy origin. For "upload-4f2a" the path after the token is returned; stable
  // identities and kept copies give nullopt, so they are not mistaken for earlier uploads.
  EXPECT_EQ(library::legacyUploadRelativePath("upload://upload-4f2a/notes/a.md"), "notes/a.md");
  EXPECT_EQ(library::legacyUploadRelativePath("upload://upload-stable/a.md"), std::nullopt);
  EXPECT_EQ(library::legacyUploadRelativePath("upload://upload-/a.md"), std::nullopt);
  EXPECT_EQ(library::legacyUploadRelativePath("upload://copy-x/a.md"), std::nullopt);
  EXPECT_EQ(library::legacyUploadRelativePath("upload://upload-x/"), std::nullopt);
  // The destination check repeats the path rules by itself: an empty, absolute or climbing path is
  // an error even if the caller did not clean it first.
  EXPECT_ERR(library::uploadDestination("/s", ""));
  EXPECT_ERR(library::uploadDestination("/s", "/etc/x"));
  EXPECT_ERR(library::uploadDestination("/s", "../x"));
  EXPECT_EQ(library::uploadDestination("/s", "a/b.md").value(), "/s/a/b.md");
}

// Each test gets a new fixture and so its own served library. expectRefused covers requests that
// must leave no trace; uploaded covers accepted ones and follows the job to its end.
class UploadRoute : public ::testing::Test {
 protected:
  void SetUp() override { lib.serve(); }

  // Posts the parts; expects a refusal with status and text, and nothing
  // left: no staging folder, no job, the manifest as it was.
  void expectRefused(const std::vector<UploadPart>& parts, int status, const std::string& text) {
    // Counted before the request and compared afterwards, so the helper also works in a library
    // that already holds records or finished jobs.
    size_t records = lib.manifest().List().size();
    size_t jobs = lib.h.srv->jobsSnapshot().size();
    auto r = lib.upload(parts);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, status) << r->Body;
    EXPECT_EQ(core::TrimSpace(r->Body), text);
    EXPECT_TRUE(lib.stagingFolders().empty());
    EXPECT_EQ(lib.manifest().List().size(), records);
    EXPECT_EQ(lib.h.srv->jobsSnapshot().size(), jobs);
  }
  // Returns the job's final state. Since it returns a value, it cannot use the ASSERT macros,
  // which need a void function; a failed request therefore gives an empty jobResponse.
  jobResponse uploaded(const std::vector<UploadPart>& parts) {
    auto r = lib.upload(parts);
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_EQ(r->Status, 200) << r->Body;
    return lib.wait(LibraryHarness::jobOf(*r).ID);
  }
  // Members are the part name, the filename, the body and a complete hand-written
  // Content-Disposition. The last is left empty here and filled in by the refusal tests that need
  // a header these helpers cannot express.
  static UploadPart file(std::string name, std::string body) { return {"file", std::move(name), std::move(body), ""}; }
  static UploadPart field(std::string name, std::string value) { return {std::move(name), "", std::move(value), ""}; }

  LibraryHarness lib;
};

TEST_F(UploadRoute, RefusalsLeaveNothingBehind) {
  for (const char* name : {"../a.md", "/a.md", "C:a.md", "a//b.md", "a/./b.md", "a\\\\..\\\\..\\\\x.md"}) {
    SCOPED_TRACE(name);
    // The filename parameter is a quoted string: a doubled backslash is one.
    std::string received = core::ReplaceAll(name, "\\\\", "\\");
    expectRefused({file(name, "x")}, 400, "unsafe upload filename " + core::Quote(received));
  }
  // The extended filename* form is percent-decoded before the name is checked, so %00 arrives as a
  // real NUL byte and %FF below as a byte that is not valid UTF-8.
  expectRefused({{"file", "", "x", "form-data; name=\"file\"; filename*=utf-8''a%00b.md"}}, 400,
                "unsafe upload filename " + core::Quote(std::string("a\0b.md", 6)));
  expectRefused({{"file", "", "x", "form-data; name=\"file\"; filename*=utf-8''%FF.md"}}, 400,
                "unsafe upload filename " + core::Quote("\xff.md"));
  expectRefused({{"file", "", "x", "attachment; filename=\"a.md\""}}, 400, "invalid multipart content disposition");
  // A request with fields alone is refused; a file part is required.
  expectRefused({field("profile", "quick")}, 400, "choose at least one file");
  expectRefused({file("a.md", "x"), field("duplicate_action", "keep_copy")}, 400,
                "keep_copy requires a duplicate_of source");
  // A duplicate_of is supplied here so that the number of files is the one keep_copy rule being
  // broken.
  expectRefused(
      {file("a.md", "x"), file("b.md", "y"), field("duplicate_action", "keep_copy"), field("duplicate_of", "abc")}, 400,
      "keep_copy accepts exactly one file");
  expectRefused({file("a.md", "x"), field("duplicate_action", "replace")}, 400, "unknown duplicate action");
  // The reverse rule: naming a duplicate without asking for keep_copy is refused, not silently
  // ignored.
  expectRefused({file("a.md", "x"), field("duplicate_of_hash", "abc")}, 400,
                "duplicate_of and duplicate_of_hash require the keep_copy action");
  // One file more than the limit of 100. The status is 413 here, while the malformed requests
  // above get 400.
  std::vector<UploadPart> many;
  for (int i = 0; i < 101; ++i) many.push_back(file("f" + std::to_string(i) + ".md", "x"));
  expectRefused(many, 413, "choose no more than 100 files at once");

  // A failing staging removal answers 500 with both lines.
  lib.h.srv->removeUploadFolder = [](const std::string&) { return core::NewError("device busy"); };
  // Sent directly rather than through expectRefused, because the hook deletes nothing and that
  // helper demands an empty staging list.
  auto r = lib.upload({file("../a.md", "x")});
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_EQ(core::TrimSpace(r->Body),
            "unsafe upload filename \"../a.md\"\nimport temporary-directory cleanup failed: device busy");
  // Cleared so that the refusals below are not affected by the failing hook.
  lib.h.srv->removeUploadFolder = nullptr;

  // Before the body is read: a pending contract change, an unhealthy manifest.
  config::Config disk = lib.h.cfg;
  // The configuration on disk now differs from the running one in its vector size, which is the
  // pending change that answers 409.
  disk.VectorDim = 8;
  lib.h.srv->DiskCfg = disk;
  auto pending = lib.upload({file("a.md", "x")});
  ASSERT_OK(pending);
  EXPECT_EQ(pending->Status, 409);
  // Put back before the next request, so that the 503 below stems from the manifest alone.
  lib.h.srv->DiskCfg = lib.h.cfg;
  // Kept for last, since nothing in this test makes the manifest healthy again.
  lib.manifest().MarkPersistenceUnhealthy(core::NewError("marker"));
  auto unhealthy = lib.upload({file("a.md", "x")});
  ASSERT_OK(unhealthy);
  EXPECT_EQ(unhealthy->Status, 503);
}

// Names that staging once tripped over: a name that was another file's
// temporary, a file and a folder of one name, names at the file system's
// length limit. What can be stored is staged and imported; what cannot is
// refused 400 with a plain sentence naming it, never a path of this computer.
TEST_F(UploadRoute, StagingNamesNeverCollideAndUnstorableNamesAreRefusedPlainly) {
  // 252 letters plus ".md" make exactly 255 bytes, the longest name that can be stored. The
  // 254-byte name fits once, but numbering it with "-2" would need 256.
  const std::string at255 = std::string(252, 'n') + ".md";
  const std::string at254 = std::string(251, 'm') + ".md";
  // The order of parts matters. "a.md.tmp" comes before "a.md" to show that neither overwrites the
  // other, and "d/x.md" comes before "d", so the folder exists first and the file can be given
  // another name. The opposite order is refused in the table below.
  auto end = uploaded({file("a.md.tmp", "a,b"), file("a.md", "# A\n\nA note about rivers."),
                       file("d/x.md", "# X\n\nX about hills."), file("d", "plain"),
                       file(at255, "# Long\n\nA long name about lakes."), field("summarize", "false")});
  const std::string log = core::JoinStrings(end.Log.value_or(std::vector<std::string>{}), "\n");
  // Three Markdown files succeed and two have unsupported types; such a mixed result ends as
  // "partial", not as a failure.
  EXPECT_EQ(end.Status, "partial") << log;
  ASSERT_TRUE(end.Result);
  EXPECT_EQ(end.Result->Counts->Succeeded, 3) << log;
  EXPECT_EQ(end.Result->Counts->Unsupported, 2) << log;
  // The identity is built from the uploaded path, so it does not depend on the staging folder.
  EXPECT_TRUE(lib.manifest().Get(indexer::DocIDFor("upload://upload-stable/a.md")));
  EXPECT_TRUE(lib.manifest().Get(indexer::DocIDFor("upload://upload-stable/" + at255)));
  ASSERT_TRUE(end.Result->Refused);
  ASSERT_EQ(end.Result->Refused->size(), 2u);
  // Refused files are listed in the order they were sent.
  EXPECT_EQ((*end.Result->Refused)[0].Name, "a.md.tmp");
  EXPECT_EQ((*end.Result->Refused)[0].Reason, "unsupported file type \".tmp\"");
  EXPECT_EQ((*end.Result->Refused)[1].Name, "d");  // as sent, though staged as "d-2"
  EXPECT_EQ((*end.Result->Refused)[1].Reason, "unsupported file type (no extension)");
  EXPECT_TRUE(lib.stagingFolders().empty());

  struct Case {
    const char* name;
    std::vector<UploadPart> parts;
    std::string text;
  };
  // Here the file comes first, so a later path needs a folder where a file already stands. The
  // message names the file in the way, "d/e" for "d/e/f/x.md", not the direct parent. The length
  // limit counts the bytes of each path segment, so a 256-byte folder name fails like a file name
  // does.
  const std::vector<Case> cases = {
      {"a file where a folder must go",
       {file("d", "plain"), file("d/x.md", "# X")},
       "cannot store \"d/x.md\": \"d\" is a file of this upload, so it cannot also be a folder"},
      {"a file deeper below it",
       {file("d/e", "plain"), file("d/e/f/x.md", "# X")},
       "cannot store \"d/e/f/x.md\": \"d/e\" is a file of this upload, so it cannot also be a folder"},
      {"a name of 256 bytes",
       {file(std::string(253, 'n') + ".md", "# X")},
       "cannot store \"" + std::string(253, 'n') + ".md\": a name in it is longer than 255 bytes"},
      {"a folder name of 256 bytes",
       {file(std::string(256, 'f') + "/x.md", "# X")},
       "cannot store \"" + std::string(256, 'f') + "/x.md\": a name in it is longer than 255 bytes"},
      {"a long name twice",
       {file(at254, "# One"), file(at254, "# Two")},
       "cannot store \"" + at254 + "\": the upload holds it twice and its name is too long to number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the two-part cases the first file would be acceptable by itself, so the refusal must also
    // take back anything stored for it.
    expectRefused(c.parts, 400, c.text);
  }
}

TEST_F(UploadRoute, StagesFolderUploadsUnderStableIdentities) {
  // Held library lock: the job waits, so the staged files can be looked at.
  auto unlock = lib.h.srv->lockLibraryTransaction();
  // Both names clean to notes/a.md, which forces a numbered staged file. The collection is longer
  // than what is kept, so that the cut to 8192 characters can be checked below.
  auto r = lib.upload({file("notes/a.md", "# A\n\nFirst copy about rivers."),
                       file("notes\\a.md", "# A\n\nSecond copy about hills."), field("summarize", "NO"),
                       field("collection", std::string(10000, 'c'))});
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto job = LibraryHarness::jobOf(*r);
  EXPECT_EQ(job.Name, "upload 2 files");
  auto staged = lib.stagingFolders();
  // One request gets one staging folder, however many files it holds.
  ASSERT_EQ(staged.size(), 1u);
  std::string dir = lib.h.dir / ("imports/" + staged[0]);
  auto info = platform::Stat(dir);
  ASSERT_OK(info);
  // The mask drops the file type bits; the folder must be open to its owner alone.
  EXPECT_EQ(info->Mode & 0777, 0700u);
  EXPECT_EQ(platform::ReadFile(dir + "/notes/a.md").value_or(""), "# A\n\nFirst copy about rivers.");
  // The number goes before the extension, so the second copy still has an importable type.
  EXPECT_EQ(platform::ReadFile(dir + "/notes/a-2.md").value_or(""), "# A\n\nSecond copy about hills.");
  // The lock must be released before waiting, because the job cannot finish while it is held.
  unlock();
  auto end = lib.wait(job.ID);
  EXPECT_EQ(end.Status, "done") << core::JoinStrings(end.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_TRUE(lib.stagingFolders().empty());
  // Both carry the display path notes/a.md and one identity: one document.
  auto rec = lib.manifest().Get(indexer::DocIDFor("upload://upload-stable/notes/a.md"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->DisplayOrigin, "upload://upload-stable/notes/a.md");
  EXPECT_EQ(rec->Collection, std::string(8192, 'c'));
  EXPECT_EQ(lib.noticesSeen().back(), "import|2 files|chosen in the browser");

  // Another letter case reaches the same document and replaces it.
  auto second = uploaded({file("Notes/A.md", "# A\n\nThird version about lakes.")});
  // A single file names the job by its last path segment, not by a count as above.
  EXPECT_EQ(second.Name, "upload A.md");
  EXPECT_EQ(second.Result->Completion, "complete");
  // Still one record: the new text was stored under the existing DocID.
  EXPECT_EQ(lib.manifest().List().size(), 1u);
  EXPECT_EQ(lib.manifest().Get(rec->DocID)->Hash, indexer::HashContent("# A\n\nThird version about lakes."));

  // The same file again: the pipeline reports the document itself as the duplicate.
  auto same = uploaded({file("notes/a.md", "# A\n\nThird version about lakes.")});
  // Meeting a duplicate is a finished job, not a failed one, so a client has to read Completion
  // and NextAction to learn that nothing new was imported.
  EXPECT_EQ(same.Status, "done");
  EXPECT_EQ(same.Result->Completion, "duplicate");
  EXPECT_EQ(same.Result->NextAction, "review_duplicate");
}

TEST_F(UploadRoute, LegacyOriginsAndKeepCopy) {
  // Recorded by hand under a per-upload origin, which an upload today would not produce, to stand
  // for a document from an earlier import.
  indexer::DocRecord legacy;
  legacy.Origin = "upload://upload-7f3e/old.md";
  legacy.DocID = indexer::DocIDFor(legacy.Origin);
  legacy.Title = "old";
  legacy.Hash = indexer::HashContent("before");
  legacy.IndexedAt = core::Now();
  ASSERT_OK(lib.manifest().Record(legacy));
  // "OLD.md" is matched to "old.md" regardless of letter case, and the new content replaces the
  // old under the legacy DocID.
  auto matched = uploaded({file("OLD.md", "# Old\n\nNew text for the old file.")});
  EXPECT_EQ(matched.Status, "done");
  ASSERT_TRUE(matched.Log);
  EXPECT_NE(std::find(matched.Log->begin(), matched.Log->end(),
                      "matched an earlier browser upload by filename; this import will replace that document"),
            matched.Log->end());
  EXPECT_EQ(lib.manifest().Get(legacy.DocID)->Hash, indexer::HashContent("# Old\n\nNew text for the old file."));

  // Same content under another name: the duplicate is found by content. The answer carries the
  // uploaded path, the requested collection and the DocID of the existing document, the last of
  // which the keep_copy request below sends back.
  auto dup = uploaded({file("copy.md", "# Old\n\nNew text for the old file."), field("collection", "Work")});
  EXPECT_EQ(dup.Result->Completion, "duplicate");
  ASSERT_TRUE(dup.Result->Duplicates);
  const auto& w = (*dup.Result->Duplicates)[0];
  EXPECT_EQ(w.SourcePath, "copy.md");
  EXPECT_EQ(w.RequestedCollection, "Work");
  EXPECT_EQ(w.DuplicateOf.DocID, legacy.DocID);

  // The action is matched in any letter case, and duplicate_of works without duplicate_of_hash.
  auto kept = uploaded({file("copy.md", "# Old\n\nNew text for the old file."), field("duplicate_action", "KEEP_COPY"),
                        field("duplicate_of", legacy.DocID)});
  EXPECT_EQ(kept.Status, "done") << core::JoinStrings(kept.Log.value_or(std::vector<std::string>{}), "\n");
  auto records = lib.manifest().List();
  // The legacy document and the copy; the duplicate attempt before it added no record.
  ASSERT_EQ(records.size(), 2u);
  bool copy = false;
  // A kept copy has an origin of its own kind, so it stands beside the original instead of
  // replacing it.
  for (const auto& r : records) copy |= r.Origin.starts_with("upload://copy-upload-") && r.Origin.ends_with("/copy.md");
  EXPECT_TRUE(copy);
}

TEST_F(UploadRoute, SizeLimitsWhileStreaming) {
  // A file part of size bytes (".bin": staged, then not importable), sent
  // in 1 MiB pieces, with or without Content-Length.
  auto send = [&](int64_t size, bool withLength) {
    std::string head = "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
    std::string tail = "\r\n--BOUNDARY--\r\n";
    // The generator sends the part header at stage 0, then file bytes until left reaches 0, then
    // the closing boundary at stage 1. After that an empty piece ends the body. The returned views
    // point into head, chunk and tail, which live until uploadStream returns.
    int64_t left = size;
    int stage = 0;
    std::string chunk(1 << 20, 'x');
    auto next = [&]() -> std::string_view {
      if (stage == 0) {
        stage = 1;
        return head;
      }
      if (left > 0) {
        // The last piece may be short: a size of 1 MiB plus 1 byte is sent as a full chunk and
        // then a single byte.
        int64_t n = std::min<int64_t>(left, static_cast<int64_t>(chunk.size()));
        left -= n;
        return std::string_view(chunk).substr(0, static_cast<size_t>(n));
      }
      if (stage == 1) {
        stage = 2;
        return tail;
      }
      return "";
    };
    std::optional<int64_t> length;
    // Content-Length covers the multipart framing as well as the file bytes.
    if (withLength) length = static_cast<int64_t>(head.size() + tail.size()) + size;
    return lib.uploadStream(next, length);
  };
  // One byte over the per-file limit must be refused both when a length is declared and when it is
  // not.
  for (bool withLength : {true, false}) {
    SCOPED_TRACE(withLength);
    auto over = send(library::maxUploadFileBytes + 1, withLength);
    ASSERT_OK(over);
    EXPECT_EQ(over->Status, 413);
    EXPECT_EQ(core::TrimSpace(over->Body), "upload is too large");
    EXPECT_TRUE(lib.stagingFolders().empty());
  }
  // The limit itself is still allowed.
  auto exact = send(library::maxUploadFileBytes, false);
  ASSERT_OK(exact);
  ASSERT_EQ(exact->Status, 200) << exact->Body;
  auto end = lib.wait(LibraryHarness::jobOf(*exact).ID);
  EXPECT_EQ(end.Result->Counts->Unsupported, 1);
  EXPECT_TRUE(lib.stagingFolders().empty());

  // The whole body above 512 MiB: refused up front when declared, at the
  // limit while reading when not.
  auto declared = lib.h.raw("POST", "/api/upload", lib.h.host(),
                            "Origin: http://" + lib.h.host() +
                                "\r\nContent-Type: multipart/form-data; boundary=BOUNDARY\r\nContent-Length: " +
                                std::to_string(maxUploadRequestBytes + 1) + "\r\n");
  // No body is supplied, so the refusal rests on the declared length. Its text, "request is too
  // large", differs from the one given while reading.
  ASSERT_OK(declared);
  EXPECT_EQ(declared->Status, 413);
  EXPECT_EQ(core::TrimSpace(declared->Body), "request is too large");
  // Three files of 200 MiB make 600 MiB, so the 512 MiB limit is crossed about 112 MiB into the
  // third.
  int files = 0;
  const int64_t each = 200 << 20;
  int64_t left = 0;
  std::string chunk(1 << 20, 'y');
  std::string partHead;
  // Each file is exactly 200 chunks, so left returns to exactly 0 and the next call starts a new
  // part. No closing boundary is produced, because the limit is meant to stop the reading earlier.
  // partHead is declared outside the lambda so that the returned view stays valid.
  auto many = [&]() -> std::string_view {
    if (left == 0) {
      if (files == 3) return "";
      ++files;
      left = each;
      partHead = std::string(files > 1 ? "\r\n" : "") +
                 "--BOUNDARY\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f" + std::to_string(files) +
                 ".bin\"\r\n\r\n";
      return partHead;
    }
    left -= static_cast<int64_t>(chunk.size());
    return chunk;
  };
  auto body = lib.uploadStream(many, std::nullopt);
  ASSERT_OK(body);
  EXPECT_EQ(body->Status, 413);
  EXPECT_EQ(core::TrimSpace(body->Body), "upload is too large");
  EXPECT_TRUE(lib.stagingFolders().empty());
}

TEST(UploadStaging, LeftoverFoldersAreRemovedWhenServingStarts) {
  // A plain harness instead of the UploadRoute fixture, because the folders must exist before
  // serve() runs.
  LibraryHarness lib;
  lib.h.dir.Write("imports/upload-abc123/notes/a.md", "left by a killed run");
  lib.h.dir.Write("imports/upload-xyz/b.md.tmp", "half written");
  lib.h.dir.Write("imports/keep-me/c.md", "not a staging folder");
  lib.serve();
  // Folders named "upload-..." go with their contents, nested or half written; another folder
  // under imports is left alone.
  EXPECT_EQ(lib.stagingFolders(), (std::vector<std::string>{"keep-me"}));
}

}  // namespace
}  // namespace vemo::server::testing
