/*
 * Runs the Obsidian vault scan and the single-note read against real files, links and FIFOs in a
 * temporary folder. The fixture builds a vault and a manifest, tests write notes and store records
 * for some of them, and a scan then sorts the files into new, changed, unchanged, deleted and
 * skipped by comparing the two. Origins tie the sides together: a record belongs to a note only if
 * both use the canonical root's prefix and the same escaping. The read tests take the root's file
 * info first, alter the disk, and expect the read or its later recheck to refuse. The last test
 * compares a hash index with the manifest's own duplicate lookup.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "internal/core/crypto.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/sources/obsidian_note.h"
#include "internal/sources/obsidian_vault.h"
#include "internal/sources/obsidian_vault_json.h"
#include "tests/sources/obsidian_library.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::sources {
namespace {

using testing::libraryOf;
namespace fs = std::filesystem;

// Names, kinds, sizes, contents and modification times of a tree, links
// not followed: what "the scan wrote nothing" compares.
std::map<std::string, std::string> treeState(const std::string& root) {
  // Keys are full paths, so an added, removed or renamed entry shows up as well as an edited one.
  // Access times are left out, because merely reading a note may move them.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // lstat describes a link itself, so a link's state stays the same when only its target
    // changes.
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    std::string state = std::to_string(st.st_mode) + "/" + std::to_string(st.st_size) + "/" +
                        std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) {
      // Content is hashed for regular files only; opening a FIFO here to read it would wait for a
      // writer.
      auto body = platform::ReadFile(e.path());
      state += "/" + (body ? core::SHA256Hex(*body) : std::string("?"));
    }
    out[e.path()] = state;
  }
  return out;
}

// A vault "Notes" with its .obsidian folder and a manifest beside it.
class Vault : public ::testing::Test {
 protected:
  // The order matters: the canonical root is resolved only once the folder and its .obsidian
  // directory exist, and the origin prefix is then derived from that resolved root, not from the
  // path as typed.
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "Notes").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "Notes/.obsidian").c_str(), 0755), 0);
    manifest = indexer::LoadManifest(dir / "state");
    auto r = CanonicalObsidianVaultRoot(dir / "Notes");
    ASSERT_OK(r);
    root = *r;
    prefix = obsidianOriginPrefix(root);
  }
  std::string write(const std::string& rel, std::string_view body) { return dir.Write("Notes/" + rel, body); }
  // Uses the same prefix and escaping as the scan, so a record stored under this origin is matched
  // to the file on disk. "Projects/Plan 2024.md" becomes the prefix plus
  // "Projects/Plan%202024.md".
  std::string originOf(const std::string& rel) { return prefix + escapedObsidianRelativePath(rel); }
  // Stores a record of the vault note rel with the hash of text.
  void store(const std::string& rel, std::string_view text, int64_t at = 1000, std::string display = "") {
    // The document id follows from the origin, so storing the same rel twice addresses the same
    // document.
    indexer::DocRecord r;
    r.Origin = originOf(rel);
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = rel;
    r.SourceType = "book";
    r.DisplayOrigin = display.empty() ? "Notes/" + rel : display;
    // The text is trimmed before hashing, so "  plan text\n" and "plan text" give one hash.
    // Callers must pass the text the scan would extract, which for a note with properties is not
    // its raw content.
    r.Hash = indexer::HashContent(core::TrimSpace(text));
    r.IndexedAt = core::Unix(at, 0);
    ASSERT_OK(manifest->Record(r));
  }
  core::Result<ObsidianVaultPreview> scan(const std::vector<std::string>& rules = {},
                                          const ObsidianVaultHooks& hooks = {}) {
    // Passes the path as spelled by the temporary folder, not the canonical root, so each scan
    // resolves the root again.
    return ScanObsidianVaultExcludingWithHooks(core::Context::Background(), dir / "Notes", libraryOf(manifest),
                                               ObsidianExclusions::New(rules), hooks);
  }
  const ObsidianVaultFile* entry(const ObsidianVaultPreview& p, const std::string& rel) {
    // The pointer refers into p.Entries and is valid only while that preview lives. A missing note
    // gives nullptr, which callers check when absence is possible.
    for (const auto& e : p.Entries) {
      if (e.RelativePath == rel) return &e;
    }
    return nullptr;
  }

  // Declared first and so destroyed last: the folder is still there when the manifest loaded from
  // its state subfolder is released.
  vemo::testing::TempDir dir;
  std::shared_ptr<indexer::Manifest> manifest;
  std::string root;
  std::string prefix;
};

TEST_F(Vault, RootIsCanonicalWhateverTheSpelling) {
  // The link stands beside the vault and points at it, so two different paths reach one folder.
  ASSERT_EQ(::symlink((dir / "Notes").c_str(), (dir / "link").c_str()), 0);
  // Covers a trailing slash, leading blanks, doubled slashes with a "." step, and a link with and
  // without a slash. All must collapse to one root, or the same note would get several identities.
  for (std::string spelling : {dir / "Notes/", "  " + dir / "Notes//./", dir / "link", dir / "link/"}) {
    auto r = CanonicalObsidianVaultRoot(spelling);
    ASSERT_OK(r) << spelling;
    EXPECT_EQ(*r, root) << spelling;
  }
  write("a.md", "alpha");
  // The fingerprint in the origin prefix and the first field of the token both come from the root,
  // so a scan through the link must agree with a direct one in each of them.
  auto viaLink = ScanObsidianVaultExcluding(core::Context::Background(), dir / "link/", libraryOf(manifest), {});
  auto direct = scan();
  ASSERT_OK(viaLink);
  ASSERT_OK(direct);
  EXPECT_EQ(viaLink->Root, root);
  EXPECT_EQ(viaLink->OriginPrefix, direct->OriginPrefix);
  EXPECT_EQ(viaLink->Token, direct->Token);
  ASSERT_EQ(viaLink->Entries.size(), 1u);
  EXPECT_EQ(viaLink->Entries[0].Identity.IdentityOrigin, direct->Entries[0].Identity.IdentityOrigin);

  dir.Write("plain/a.md", "x");
  dir.Write("file.md", "x");
  // Bad roots and their exact messages. " . " counts as no path at all once trimmed, while "Notes"
  // is refused for being relative, even though it names something.
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "Obsidian vault path required"},
      {" . ", "Obsidian vault path required"},
      {"Notes", "enter the full path to the Obsidian vault folder"},
      {dir / "plain",
       "this folder has no .obsidian directory; choose an Obsidian vault, or use ordinary folder import"},
      {dir / "file.md", "the Obsidian vault path is not a folder"},
      {dir / "missing", "open Obsidian vault: lstat " + dir / "missing" + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = CanonicalObsidianVaultRoot(c.in);
    ASSERT_ERR(r) << c.in;
    EXPECT_EQ(r.error().message(), c.want) << c.in;
    // The scan must hand on the root error with the same words, without a prefix of its own.
    auto s = ScanObsidianVaultExcluding(core::Context::Background(), c.in, libraryOf(manifest), {});
    ASSERT_ERR(s);
    EXPECT_EQ(s.error().message(), c.want) << c.in;
  }
  // The root is valid here, so the error can only come from the library that has no manifest.
  auto none = ScanObsidianVaultExcluding(core::Context::Background(), root, ObsidianLibrary{}, {});
  ASSERT_ERR(none);
  EXPECT_EQ(none.error().message(), "source manifest is unavailable");
}

TEST(ObsidianNames, IdentityDisplayAndOpenAddress) {
  // Escaping works byte by byte and keeps the slash as separator: "é" is C3 A9 in UTF-8 and
  // becomes "%C3%A9", and a percent sign becomes "%25", so an escaped name cannot be confused with
  // a literal one.
  EXPECT_EQ(escapedObsidianRelativePath("Projects/Plan 2024.md"), "Projects/Plan%202024.md");
  EXPECT_EQ(escapedObsidianRelativePath("a;b,c?d#e%f/$&+:=@-_.~"), "a%3Bb%2Cc%3Fd%23e%25f/$&+:=@-_.~");
  EXPECT_EQ(escapedObsidianRelativePath("a\\b.md"), "a%5Cb.md");
  EXPECT_EQ(escapedObsidianRelativePath("Café/n.md"), "Caf%C3%A9/n.md");
  // The open address follows query rules instead: the slash turns into %2F and the blank into a
  // plus sign, unlike the %20 in the identity.
  EXPECT_EQ(obsidianOpenURL("Notes", "Projects/Plan 2024.md"),
            "obsidian://open?file=Projects%2FPlan+2024.md&vault=Notes");
  // The fingerprint is the first 24 hex digits of the root's SHA-256, so moving a vault to another
  // path gives its notes new origins.
  std::string fp = obsidianVaultFingerprint("/home/me/Notes");
  EXPECT_EQ(fp, core::SHA256Hex("/home/me/Notes").substr(0, 24));
  EXPECT_EQ(obsidianOriginPrefix("/home/me/Notes"), "obsidian-vault://" + fp + "/");
  // Names are compared whole after trimming and ignoring case: " Cache " and "Plugin" match, but
  // "cached" does not, although it begins with an excluded name.
  for (const char* name :
       {".obsidian", ".trash", " Cache ", "caches", "Plugin", "plugins", "__pycache__", "node_modules"}) {
    EXPECT_TRUE(excludedObsidianDirectory(name)) << name;
  }
  EXPECT_FALSE(excludedObsidianDirectory("cached"));
}

TEST_F(Vault, PreviewCountsEveryKindOfEntry) {
  // The properties and the link show that hashing uses extracted text: this note is compared as
  // "Note properties:\nTitle: A\n\nAlpha B".
  write("a.md", "---\ntitle: A\n---\nAlpha [[B]]");
  write("Projects/Plan 2024.md", "plan text");
  // Differs from the plan note only in outer blanks, so both have one hash and this one is
  // reported as an exact copy.
  write("Projects/copy.md", "  plan text\n");
  write("Projects/sub/unchanged.md", "same");
  write("changed.txt", "new words");
  write(".scratch.md", "hidden");
  write(".trash/x.md", "trash");
  write("node_modules/y.md", "module");
  write("picture.png", "png");
  // The lone byte E9 is not valid UTF-8. The scan has to keep it in paths and escape it as %E9,
  // and only the JSON form replaces it.
  write("caf\xe9.md", "bonjour");
  // The explicit length of 6 keeps the NUL byte and what follows it; without it the string would
  // end after two bytes.
  write("latin1.txt", std::string("\xff\xfe\0abc", 6));
  // These properties leave no text to import, so the note is listed as skipped instead of new.
  write("props-only.md", "---\npublish: true\ncssclass: wide\n---\n\n");
  write("web-copy.md", "page text");
  dir.Write("outside/secret.md", "secret");
  // Both links lead out of the vault. They are counted as excluded files and not followed, so
  // neither outside/secret.md nor the linked folder adds a note.
  ASSERT_EQ(::symlink((dir / "outside/secret.md").c_str(), (dir / "Notes/link.md").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "Notes/linkdir").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "Notes/fifo.md").c_str(), 0600), 0);

  // Four records, three outcomes: an equal hash is unchanged, a different hash is changed, and the
  // two records without a file on disk are deleted.
  store("Projects/sub/unchanged.md", "same");
  store("changed.txt", "old words");
  store("gone.md", "gone");
  store("untitled.md", "lost", 1000, " ");
  {
    indexer::DocRecord web;
    // A web page with the same text as web-copy.md. Duplicates are looked up across the whole
    // library, not just among notes of this vault.
    web.Origin = "https://example.org/p";
    web.DocID = indexer::DocIDFor(web.Origin);
    web.Title = "Page";
    web.SourceType = "web";
    web.Hash = indexer::HashContent("page text");
    web.IndexedAt = core::Unix(5, 0);
    ASSERT_OK(manifest->Record(web));
    // This record lies under a different vault prefix. Its file is missing here too, but it must
    // not be reported as deleted, so the count stays at 2.
    indexer::DocRecord other = web;
    other.Origin = "obsidian-vault://000000000000000000000000/gone.md";
    other.DocID = indexer::DocIDFor(other.Origin);
    other.Hash = indexer::HashContent("elsewhere");
    ASSERT_OK(manifest->Record(other));
  }
  // The untitled record's title is trimmed in the deleted list.
  {
    auto rec = manifest->Get(indexer::DocIDFor(originOf("untitled.md")));
    ASSERT_TRUE(rec.has_value());
    rec->Title = " Lost note ";
    // With no display origin left, the expected entry is made from the title: "Stored note: Lost
    // note".
    rec->DisplayOrigin = "";
    ASSERT_OK(manifest->Record(*rec));
  }

  // Taken after the last manifest write and over the whole temporary folder, so it also catches a
  // scan that touches the state folder or the link targets.
  auto before = treeState(dir.path());
  auto p = scan();
  ASSERT_OK(p);
  EXPECT_EQ(treeState(dir.path()), before);

  EXPECT_EQ(p->VaultName, "Notes");
  // The seven are a.md, the two plan notes, unchanged.md, changed.txt, the E9 note and
  // web-copy.md. New, changed and unchanged add up to it: 5 + 1 + 1. Skipped and deleted notes are
  // outside this sum.
  EXPECT_EQ(p->Files, 7);
  EXPECT_EQ(p->New, 5);
  EXPECT_EQ(p->Changed, 1);
  EXPECT_EQ(p->Unchanged, 1);
  EXPECT_EQ(p->Deleted, 2);
  EXPECT_EQ(p->ExactCopies, 2);
  EXPECT_EQ(p->ExcludedDirs, 3);
  EXPECT_EQ(p->ExcludedFiles, 4);  // .scratch.md, fifo.md, link.md, linkdir
  EXPECT_EQ(p->Unsupported, 1);
  EXPECT_EQ(p->ReadErrors, 0);
  EXPECT_EQ(p->ExcludedPaths, (std::vector<std::string>{".obsidian/", ".trash/", "node_modules/"}));
  EXPECT_EQ(p->SkippedUnreadable, 2);
  EXPECT_EQ(p->SkippedUnreadablePaths, (std::vector<std::string>{"latin1.txt", "props-only.md"}));
  // Paths are in byte order, so the capital P sorts before the small a.
  EXPECT_EQ(p->NewPaths, (std::vector<std::string>{"Projects/Plan 2024.md", "Projects/copy.md", "a.md", "caf\xe9.md",
                                                   "web-copy.md"}));
  EXPECT_EQ(p->ChangedPaths, std::vector<std::string>{"changed.txt"});
  EXPECT_EQ(p->DeletedPaths, (std::vector<std::string>{"Stored note: Lost note", "gone.md"}));
  // Only top-level folders are listed, and each counts the notes at any depth: two directly in
  // Projects and one in Projects/sub.
  EXPECT_EQ(p->Folders, (std::vector<ObsidianVaultFolder>{{"Projects", 3, false}}));
  EXPECT_TRUE(p->SafeToApply);
  // The token can be recomputed from the finished preview alone, so nothing outside the preview
  // may feed into it.
  EXPECT_EQ(p->Token, obsidianPreviewToken(*p));

  const ObsidianVaultFile* a = entry(*p, "a.md");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Hash, indexer::HashContent("Note properties:\nTitle: A\n\nAlpha B"));
  EXPECT_EQ(a->Identity.DisplayOrigin, "Notes/a.md");
  EXPECT_EQ(a->Identity.IdentityOrigin, prefix + "a.md");
  EXPECT_EQ(a->Identity.OpenURL, "obsidian://open?file=a.md&vault=Notes");
  EXPECT_TRUE(a->Identity.ObsidianMarkdown);
  EXPECT_TRUE(a->Identity.ReadOnlyVault);
  EXPECT_EQ(a->Identity.VaultRoot, root);
  // The identity carries the root's file info beside its path, which lets a later read notice that
  // a different folder now has that path.
  EXPECT_TRUE(a->Identity.VaultRootInfo.SameFile(*platform::Stat(root)));
  EXPECT_EQ(a->Identity.ExpectedHash, a->Hash);
  EXPECT_EQ(a->Path, root + "/a.md");

  const ObsidianVaultFile* plan = entry(*p, "Projects/Plan 2024.md");
  const ObsidianVaultFile* copy = entry(*p, "Projects/copy.md");
  ASSERT_NE(plan, nullptr);
  ASSERT_NE(copy, nullptr);
  // Of two equal new notes, the one earlier in path order is the original: "Projects/Plan 2024.md"
  // comes before "Projects/copy.md" because P is a smaller byte than c.
  EXPECT_EQ(plan->DuplicateOf, "");
  EXPECT_EQ(copy->DuplicateOf, indexer::DocIDFor(plan->Identity.IdentityOrigin));
  EXPECT_EQ(entry(*p, "web-copy.md")->DuplicateOf, indexer::DocIDFor("https://example.org/p"));
  const ObsidianVaultFile* changed = entry(*p, "changed.txt");
  ASSERT_NE(changed, nullptr);
  EXPECT_EQ(changed->PreviousHash, indexer::HashContent("old words"));
  // The Markdown flag depends on the kind of file; a .txt note is imported but does not get it.
  EXPECT_FALSE(changed->Identity.ObsidianMarkdown);
  EXPECT_EQ(entry(*p, "caf\xe9.md")->Identity.IdentityOrigin, prefix + "caf%E9.md");

  auto json = core::json::Marshal(*p);
  ASSERT_OK(json);
  std::string want =
      R"({"vault_name":"Notes","files":7,"new":5,"changed":1,"unchanged":1,"deleted":2,"exact_copies":2,)"
      R"("excluded_dirs":3,"excluded_files":4,"unsupported":1,"read_errors":0,)"
      R"("excluded_paths":[".obsidian/",".trash/","node_modules/"],)"
      R"("new_paths":["Projects/Plan 2024.md","Projects/copy.md","a.md","caf\ufffd.md","web-copy.md"],)"
      R"("changed_paths":["changed.txt"],"deleted_paths":["Stored note: Lost note","gone.md"],)"
      R"("new_paths_omitted":0,"changed_paths_omitted":0,"deleted_paths_omitted":0,"safe_to_apply":true,)"
      R"("token":")" +
      p->Token +
      R"(","skipped_by_rule":0,"removed_by_rule":0,"removed_by_rule_omitted":0,)"
      R"("folders":[{"name":"Projects","notes":3,"excluded":false}],"skipped_unreadable":2,)"
      R"("skipped_unreadable_paths":["latin1.txt","props-only.md"],"skipped_unreadable_omitted":0})";
  EXPECT_EQ(*json, want);
}

TEST_F(Vault, BackslashIsPartOfANameOnDisk) {
  // One name with a backslash and one real folder. If the backslash were turned into a slash, both
  // notes would share one identity; kept apart, folder "a" holds exactly one note.
  write("a\\b.md", "one");
  write("a/b.md", "two");
  auto p = scan();
  ASSERT_OK(p);
  ASSERT_EQ(p->Files, 2);
  EXPECT_EQ(entry(*p, "a\\b.md")->Identity.IdentityOrigin, prefix + "a%5Cb.md");
  EXPECT_EQ(entry(*p, "a/b.md")->Identity.IdentityOrigin, prefix + "a/b.md");
  EXPECT_EQ(p->Folders, (std::vector<ObsidianVaultFolder>{{"a", 1, false}}));
}

TEST_F(Vault, RescansEditsAndRulesDriveTheToken) {
  write("a.md", "alpha");
  write("b.txt", "beta");
  auto first = scan();
  ASSERT_OK(first);

  // The token from its byte layout.
  std::string bytes = root + '\0' + "1" + '\0' + "0" + '\0' + "0" + '\0' + "0" + '\0' + "rules:0" + '\0' + "skipped:0" +
                      '\0' + "removed:0" + '\0' + "unreadable:0" + '\0';
  // Each entry adds five fields in path order, each closed by a NUL. The NULs are added as
  // characters, because appending the literal "\0" to a string would add nothing.
  for (const char* rel : {"a.md", "b.txt"}) {
    const ObsidianVaultFile* e = entry(*first, rel);
    ASSERT_NE(e, nullptr);
    bytes += e->Identity.IdentityOrigin + '\0' + e->Hash + '\0' + "" + '\0' + "new" + '\0' + "" + '\0';
  }
  EXPECT_EQ(first->Token, core::SHA256Hex(bytes));

  // Imported: everything unchanged, the same token on every rescan.
  for (const char* rel : {"a.md", "b.txt"}) store(rel, std::string_view(*platform::ReadFile(root + "/" + rel)));
  // The stored hashes match because plain text without properties or links is extracted unchanged.
  auto imported = scan();
  ASSERT_OK(imported);
  EXPECT_EQ(imported->Unchanged, 2);
  EXPECT_TRUE(imported->SafeToApply);
  auto again = scan();
  ASSERT_OK(again);
  EXPECT_EQ(again->Token, imported->Token);
  // The files are the same as in the first scan, but their state went from new to unchanged, so
  // the token covers the library's side as well as the disk.
  EXPECT_NE(imported->Token, first->Token);

  write("a.md", "alpha, edited");
  auto edited = scan();
  ASSERT_OK(edited);
  EXPECT_EQ(edited->Changed, 1);
  EXPECT_EQ(edited->ChangedPaths, std::vector<std::string>{"a.md"});
  // The previous hash comes from the stored record, not from the preceding scan.
  EXPECT_EQ(entry(*edited, "a.md")->PreviousHash, indexer::HashContent("alpha"));
  EXPECT_NE(edited->Token, imported->Token);

  // This rule matches no path, yet the token must differ, because the rules themselves are part of
  // what was previewed.
  auto ruled = scan({"nothing-here"});
  ASSERT_OK(ruled);
  EXPECT_NE(ruled->Token, edited->Token);
  EXPECT_EQ(ruled->Exclusions, std::vector<std::string>{"nothing-here"});
}

TEST_F(Vault, EmptyVaultIsNotSafeToApply) {
  write("props.md", "---\npublish: true\n---\n");
  auto p = scan();
  ASSERT_OK(p);
  // The properties yield no text, so nothing is importable. A vault with zero usable files is
  // unsafe to apply even without a read error.
  EXPECT_EQ(p->Files, 0);
  EXPECT_EQ(p->SkippedUnreadable, 1);
  EXPECT_FALSE(p->SafeToApply);
}

TEST_F(Vault, RuleRemovesAnImportedFolder) {
  for (int i = 0; i < 40; ++i) {
    // Starting at 100 gives all the numbers three digits, so name order equals number order, from
    // n100 to n139.
    std::string rel = "archive/n" + std::to_string(100 + i) + ".md";
    write(rel, "note " + std::to_string(i));
    store(rel, "note " + std::to_string(i));
  }
  // Hidden folders are normally passed over, but below a folder skipped by rule this note still
  // counts, which makes 41 for archive.
  write("archive/.hidden/x.md", "counted below a skipped folder");
  write("keep/k.md", "kept");
  write("Daily/2023-05-01.md", "day");
  write("Daily/2024-01-01.md", "day two");
  // Rules ignore case: "Archive" matches the folder archive, and "daily/2023-*" matches just one
  // of the two notes in Daily.
  auto p = scan({"Archive", "daily/2023-*"});
  ASSERT_OK(p);
  EXPECT_EQ(p->SkippedByRule, 42);  // 40 + the hidden folder's note + one daily note
  // A folder matched as a whole is one entry with a slash at its end. This list is in byte order,
  // so "Daily" comes before "archive/".
  EXPECT_EQ(p->SkippedByRulePaths, (std::vector<std::string>{"Daily/2023-05-01.md", "archive/"}));
  EXPECT_EQ(p->Deleted, 40);
  // A record whose note is hidden by a rule counts as deleted and as removed by rule, so the same
  // 40 appear in both numbers.
  EXPECT_EQ(p->RemovedByRule, 40);
  // Path lists stop at 25 entries and the rest is only counted: 40 - 25 = 15 omitted.
  ASSERT_EQ(p->RemovedByRulePaths.size(), 25u);
  EXPECT_EQ(p->RemovedByRulePaths.front(), "archive/n100.md");
  EXPECT_EQ(p->RemovedByRuleOmitted, 15);
  EXPECT_EQ(p->DeletedPaths.size(), 25u);
  EXPECT_EQ(p->DeletedPathsOmitted, 15);
  // Folder counts include notes skipped by rule, so Daily still shows 2. Unlike the path lists,
  // folders are ordered without regard to case.
  EXPECT_EQ(p->Folders,
            (std::vector<ObsidianVaultFolder>{{"archive", 41, true}, {"Daily", 2, false}, {"keep", 1, false}}));
  EXPECT_EQ(p->Files, 2);
}

TEST_F(Vault, UnreadableFoldersMakeThePreviewUnsafe) {
  for (int i = 0; i < 14; ++i) write("locked" + std::to_string(10 + i) + "/n.md", "n");
  write("open.md", "fine");
  ObsidianVaultHooks hooks;
  // The hook's error stands for a failed listing; the empty Error lets the real listing go ahead.
  hooks.listFolder = [](std::string_view rel) {
    return rel.starts_with("locked") ? core::NewPathError("open", std::string(rel), EACCES) : core::Error();
  };
  auto p = scan({}, hooks);
  ASSERT_OK(p);
  EXPECT_EQ(p->ReadErrors, 14);
  // At most 12 messages are kept, while the counter still reaches 14.
  ASSERT_EQ(p->Errors.size(), 12u);
  EXPECT_EQ(p->Errors[0], "locked10: open locked10: permission denied");
  EXPECT_EQ(p->Files, 1);
  EXPECT_FALSE(p->SafeToApply);
}

// A mode-000 folder for real: root can still list it, so as root the scan
// runs in a forked child that drops to an unprivileged user first.
TEST_F(Vault, FolderWithoutPermissionIsAReadError) {
  write("locked/n.md", "n");
  write("open.md", "fine");
  // The mode is set back before the final check, so that the temporary folder can be cleaned up
  // whatever the result.
  ASSERT_EQ(::chmod((dir / "Notes/locked").c_str(), 0), 0);
  // Packs both counts into one number that fits an exit status: one read error and one file give 1
  // * 10 + 1 = 11. 99 stands for a failed scan and 98, below, for a failed change of user.
  auto runScan = [&] {
    auto p = scan();
    return p ? static_cast<int>(p->ReadErrors * 10 + p->Files) : 99;
  };
  int got = 0;
  if (::geteuid() != 0) {
    got = runScan();
  } else {
    // The unprivileged child has to pass through the temporary folder to reach the vault.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The group goes first, because after setuid the process may no longer change it. _exit ends
      // the child without running destructors, which would otherwise delete the folder under the
      // parent.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(98);
      ::_exit(runScan());
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to decode, so that is ruled out first.
    ASSERT_TRUE(WIFEXITED(status));
    got = WEXITSTATUS(status);
  }
  ::chmod((dir / "Notes/locked").c_str(), 0755);
  EXPECT_EQ(got, 11) << "read errors * 10 + files";
}

TEST_F(Vault, CancelledScanFails) {
  write("a.md", "alpha");
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  // Cancelled before the scan begins, so even this one-note vault must give an error instead of a
  // partial preview.
  cancel();
  auto p = ScanObsidianVaultExcluding(ctx, root, libraryOf(manifest), {});
  ASSERT_ERR_IS(p, core::ErrCanceled);
}

TEST_F(Vault, HugeNoteIsRefusedBeforeReading) {
  std::string path = write("huge.md", "");
  // One byte over the limit, the smallest size that has to be refused.
  ASSERT_EQ(::truncate(path.c_str(), maxLocalImportBytes + 1), 0);  // sparse
  auto info = platform::Stat(root);
  ASSERT_OK(info);
  ObsidianVaultHooks hooks;
  bool read = false;
  // Runs just before content is read, so the flag staying false proves that the size check alone
  // refused the note.
  hooks.beforeRead = [&](const std::string&) { read = true; };
  auto r = extractObsidianFileAtDisplayOriginWithHooks(core::Context::Background(), root, *info, path, hooks);
  ASSERT_ERR(r);
  EXPECT_EQ(r.error().message(), "this file is too large to import — the limit is 512 MB");
  EXPECT_FALSE(read);
  auto p = scan();
  ASSERT_OK(p);
  // The scan itself succeeds: a note over the limit is skipped as unreadable, not counted as a
  // read error.
  EXPECT_EQ(p->SkippedUnreadable, 1);
}

// Adds one note and the root's file info as it was at selection time. Reads compare the root on
// disk with that saved info, so a test that rebuilds the vault must refresh it.
class VaultRead : public Vault {
 protected:
  void SetUp() override {
    Vault::SetUp();
    note = write("Projects/plan.md", "plan");
    auto info = platform::Stat(root);
    ASSERT_OK(info);
    rootInfo = *info;
  }
  core::Result<Extracted> read(const std::string& path, const ObsidianVaultHooks& hooks = {}) {
    return extractObsidianFileAtDisplayOriginWithHooks(core::Context::Background(), root, rootInfo, path, hooks);
  }
  std::string note;
  platform::FileInfo rootInfo;
};

TEST_F(VaultRead, ReadsAndRechecksANote) {
  auto r = read(note);
  ASSERT_OK(r);
  // The title is the file name without its extension, and the size is that of the 4 bytes "plan".
  EXPECT_EQ(r->Title, "plan");
  EXPECT_EQ(r->Text, "plan");
  EXPECT_TRUE(r->Notices.empty());
  ASSERT_NE(r->source, nullptr);
  EXPECT_EQ(r->source->info.Size, 4);
  // The result keeps a snapshot of the file it was read from. unchanged() compares it with the
  // disk again, which lets an importer check just before recording.
  EXPECT_OK(r->source->unchanged());
}

TEST_F(VaultRead, ChangesBetweenScanAndImportAreRefused) {
  const std::string changedMsg = errFileChangedDuringImport.message();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  // A complete second vault with a note at the same relative path, so a check of names or of
  // .obsidian alone would accept it.
  auto other = [&] {
    dir.Write("Other/.obsidian/keep", "");
    dir.Write("Other/Projects/plan.md", "impostor");
  };
  std::vector<Case> cases = {
      {"root replaced by a link",
       [&] {
         other();
         ASSERT_EQ(::rename(root.c_str(), (dir / "Old").c_str()), 0);
         ASSERT_EQ(::symlink((dir / "Other").c_str(), root.c_str()), 0);
       },
       changedMsg + ": selected vault boundary changed"},
      {"root renamed", [&] { ASSERT_EQ(::rename(root.c_str(), (dir / "Renamed").c_str()), 0); },
       changedMsg + ": open " + root + ": no such file or directory"},
      {"root replaced by another folder",
       [&] {
         // No link is involved here: a real folder takes over the path, and only the saved file
         // info gives it away.
         other();
         ASSERT_EQ(::rename(root.c_str(), (dir / "Old").c_str()), 0);
         ASSERT_EQ(::rename((dir / "Other").c_str(), root.c_str()), 0);
       },
       changedMsg + ": selected vault boundary changed"},
      {"note replaced by a link",
       [&] {
         dir.Write("outside.md", "outside");
         ASSERT_EQ(::unlink(note.c_str()), 0);
         ASSERT_EQ(::symlink((dir / "outside.md").c_str(), note.c_str()), 0);
       },
       "vault note path contains a symlink"},
      {"folder replaced by a link",
       [&] {
         // The note itself is a regular file; the link is one level above it, so each step of the
         // path has to be checked.
         dir.Write("elsewhere/plan.md", "outside");
         ASSERT_EQ(::rename((root + "/Projects").c_str(), (dir / "Projects-old").c_str()), 0);
         ASSERT_EQ(::symlink((dir / "elsewhere").c_str(), (root + "/Projects").c_str()), 0);
       },
       "vault note path contains a symlink"},
      {"note replaced by a FIFO",
       [&] {
         // A plain open of a FIFO for reading waits for a writer, so a read without precautions
         // would hang this test.
         ASSERT_EQ(::unlink(note.c_str()), 0);
         ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
       },
       errNonRegularSource.message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh vault.
    fs::remove_all(dir / "Old");
    fs::remove_all(dir / "Other");
    fs::remove_all(dir / "Renamed");
    fs::remove_all(dir / "Projects-old");
    fs::remove_all(dir / "elsewhere");
    // After the first case the root is itself a link; remove_all deletes the link and does not
    // follow it.
    fs::remove_all(root);
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/.obsidian").c_str(), 0755), 0);
    write("Projects/plan.md", "plan");
    // The rebuilt folder is a new file system object, so the saved info must be taken again or
    // even the first read would be refused.
    rootInfo = *platform::Stat(root);

    auto before = read(note);
    ASSERT_OK(before);
    // An ASSERT inside these lambdas leaves only the lambda, so the checks below still run after a
    // failed change.
    c.change();
    auto r = read(note);
    ASSERT_ERR(r);
    EXPECT_EQ(r.error().message(), c.want);
    // The snapshot of the earlier read is refused as well.
    core::Error recheck = before->source->unchanged();
    ASSERT_ERR(recheck);
    EXPECT_ERR_IS(recheck, errFileChangedDuringImport);
  }
}

TEST_F(VaultRead, GrowthWhileReadingAndTouchesBeforeRecordingAreRefused) {
  ObsidianVaultHooks hooks;
  // The hook runs between the size check and the read. The note grows from 4 to 9 bytes there, so
  // what is read no longer fits what was checked.
  hooks.beforeRead = [&](const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, " more", 5), 5);
    ::close(fd);
  };
  auto grown = read(note, hooks);
  ASSERT_ERR(grown);
  EXPECT_EQ(grown.error().message(), "the file changed while it was being imported — import it again");

  // Without the hook, the same note with its 9 bytes reads normally; a refusal leaves no lasting
  // mark.
  auto r = read(note);
  ASSERT_OK(r);
  // UTIME_OMIT keeps the access time, and only the modification time is set. Size and content stay
  // equal, so the timestamp alone must be enough to refuse.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1234567, 890}};
  ASSERT_EQ(::utimensat(AT_FDCWD, note.c_str(), times, 0), 0);
  core::Error touched = r->source->unchanged();
  ASSERT_ERR(touched);
  EXPECT_EQ(touched.message(), "the file changed while it was being imported — import it again");
}

TEST_F(VaultRead, PathsOutsideTheVaultAreRefused) {
  // The third path resolves to a sibling called Notes2, whose path begins with the same characters
  // as the root. A prefix comparison without the separating slash would let it in.
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dir / "outside.md", "vault note is outside the selected vault"},
      {root, "vault note is outside the selected vault"},
      {root + "/../Notes2/x.md", "vault note is outside the selected vault"},
      {"relative/x.md", "vault note is outside the selected vault"},
  };
  for (const Case& c : cases) {
    auto r = read(c.path);
    ASSERT_ERR(r) << c.path;
    EXPECT_EQ(r.error().message(), errFileChangedDuringImport.message() + ": " + c.want) << c.path;
  }
  // A default file info means the root was not identified; the read must stop there instead of
  // going on without the comparison.
  platform::FileInfo missing;
  auto r = extractObsidianFileAtDisplayOrigin(core::Context::Background(), root, missing, note);
  ASSERT_ERR(r);
  EXPECT_EQ(r.error().message(), errFileChangedDuringImport.message() + ": selected vault identity is unavailable");
  auto walk = platform::Root::Open(root);
  ASSERT_OK(walk);
  // Direct calls on an opened root: a folder is not a regular source, a file cannot be a parent,
  // and an empty path counts as an empty component.
  EXPECT_EQ(rootedObsidianRegularFile(*walk, "Projects").error().message(), errNonRegularSource.message());
  EXPECT_EQ(rootedObsidianRegularFile(*walk, "Projects/plan.md/x").error().message(),
            "vault note ancestor is not a directory");
  EXPECT_EQ(rootedObsidianRegularFile(*walk, "").error().message(), "vault note path contains an empty component");
}

// The scan's duplicate test answers exactly what the manifest's linear rule
// answers, for every note id, including ties in time and the note itself.
TEST(ObsidianHashIndex, AgreesWithTheManifest) {
  vemo::testing::TempDir dir;
  auto manifest = indexer::LoadManifest(dir.path());
  // The fixed seed makes the records the same on each run, so a disagreement can be reproduced.
  std::mt19937 rng(108);
  std::vector<indexer::DocRecord> records;
  for (int i = 0; i < 400; ++i) {
    indexer::DocRecord r;
    r.Origin = "/doc/" + std::to_string(i);
    r.DocID = indexer::DocIDFor(r.Origin);
    r.Title = "d";
    r.SourceType = "book";
    // 400 records share 40 hashes and, below, only 5 * 2 = 10 points in time, so equal hashes with
    // equal times are frequent and the tie rule gets tested.
    r.Hash = indexer::HashContent(std::to_string(rng() % 40));
    r.IndexedAt = core::Unix(static_cast<int64_t>(rng() % 5), static_cast<int64_t>(rng() % 2));
    records.push_back(r);
  }
  ASSERT_OK(manifest->RecordMany(records));
  std::vector<ObsidianStoredRecord> stored;
  for (const auto& r : manifest->List()) stored.push_back(testing::storedRecordOf(r));
  obsidianHashIndex index(stored);
  // Neither of these matches a record, so they exclude nothing; the ids added next cover the case
  // of a note looking for a duplicate of itself.
  std::vector<std::string> excludes{"", "not-an-id"};
  for (const auto& r : records) excludes.push_back(r.DocID);
  // Record hashes come from 0 to 39, so 40 and 41 test the answer for an unknown hash.
  for (int h = 0; h < 42; ++h) {
    std::string hash = indexer::HashContent(std::to_string(h));
    // The padded form checks that both sides trim the hash before looking it up.
    for (const std::string& hashForm : {hash, " " + hash + "\n"}) {
      for (const std::string& ex : excludes) {
        auto want = manifest->FindDuplicateByHash(hashForm, ex);
        auto got = index.findDuplicate(hashForm, ex);
        ASSERT_EQ(got.has_value(), want.has_value()) << h << " " << ex;
        if (want) {
          ASSERT_EQ(*got, want->DocID) << h << " " << ex;
        }
      }
    }
  }
  // A hash that is blank after trimming matches nothing, so notes without a hash are not taken for
  // copies of each other.
  EXPECT_FALSE(index.findDuplicate("  ", "").has_value());
}

}  // namespace
}  // namespace vemo::sources
