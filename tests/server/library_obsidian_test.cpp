// Obsidian vault preview and refresh over the stand-ins, and the saved skip
// rules: the route's checks, the job's second scan and the proof before
// deletions (edits between scans through the scan hook), note failures,
// cancellation, rule-driven removals, and a vault that is never written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/library_repair.h"
#include "internal/platform/file.h"
#include "internal/platform/walk.h"
#include "internal/server/library/library.h"
#include "internal/sources/obsidian_vault_json.h"
#include "tests/server/library_fixture.h"

namespace vemo::server::testing {
namespace {

// Store-level checks that need no server. Rules are kept per vault under a cleaned path, so a save
// for "/v/Notes/" is found again under "/v/Notes", but case counts: "/v/notes" finds nothing.
TEST(ObsidianVaultStore, KeysOrderAndBytes) {
  vemo::testing::TempDir dir;
  EXPECT_EQ(library::obsidianVaultKey(" /v/Notes/ "), "/v/Notes");
  // The double slash collapses, "." drops out and "x/.." cancels itself, which leaves "/v/Notes".
  EXPECT_EQ(library::obsidianVaultKey("/v//Notes/./x/.."), "/v/Notes");
  EXPECT_EQ(library::obsidianVaultKey("/"), "/");

  // The rules go in as b, a and are read back as a, b, so the order a caller sends does not show
  // in the file.
  ASSERT_OK(library::saveObsidianExclusions(dir.path(), "/v/Notes/", {"b", "a"}));
  ASSERT_OK(library::saveObsidianExclusions(dir.path(), "/v/Other", {"z"}));
  EXPECT_EQ(library::savedObsidianExclusions(dir.path(), "/v/Notes"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(library::savedObsidianExclusions(dir.path(), "/v/notes"), std::nullopt);
  auto bytes = platform::ReadFile(dir / "obsidian_vaults.json");
  ASSERT_OK(bytes);
  EXPECT_TRUE(bytes->starts_with("{\n  \"vaults\": {\n    \"/v/Notes\": {\n      \"exclusions\": [\n        \"a\",\n"))
      << *bytes;
  EXPECT_FALSE(bytes->ends_with("\n"));
  EXPECT_LT(bytes->find("/v/Notes"), bytes->find("/v/Other"));
  // The mask drops the file type bits, so only the permissions are compared: read and write for
  // the owner, nothing for group or others.
  EXPECT_EQ(platform::Stat(dir / "obsidian_vaults.json")->Mode & 0777, 0600u);

  // An empty list removes the entry and keeps the others.
  ASSERT_OK(library::saveObsidianExclusions(dir.path(), "/v/Notes", {}));
  EXPECT_EQ(library::savedObsidianExclusions(dir.path(), "/v/Notes"), std::nullopt);
  EXPECT_EQ(library::savedObsidianExclusions(dir.path(), "/v/Other"), (std::vector<std::string>{"z"}));

  // Broken JSON, a missing "vaults" and a null one all read as an empty store instead of an error.
  // The last of these contents is still on disk when the save below runs, so that save also has to
  // cope with a null map.
  for (const char* content : {"{}", "null", "not json", "{\"vaults\": null}"}) {
    dir.Write("obsidian_vaults.json", content);
    EXPECT_TRUE(library::readObsidianVaultStore(dir.path()).empty()) << content;
  }
  ASSERT_OK(library::saveObsidianExclusions(dir.path(), "/v/Only", {"x"}));
  EXPECT_EQ(library::readObsidianVaultStore(dir.path()).size(), 1u);

  // A hand-edited list of 250 rules reads back as at most 200 valid ones.
  std::string many = "{\"vaults\": {\"/v/Big\": {\"exclusions\": [";
  // Each rule is written as " Folder0/" with a leading blank, a capital and a closing slash. It
  // must come back as "folder0", which shows that rules are cleaned on reading too, not just when
  // they are saved.
  for (int i = 0; i < 250; ++i) many += (i ? ",\"" : "\"") + std::string(" Folder") + std::to_string(i) + "/\"";
  many += ", \"../up\"]}}}";
  dir.Write("obsidian_vaults.json", many);
  auto rules = library::effectiveObsidianExclusions(dir.path(), "/v/Big", {}, false).Rules();
  EXPECT_EQ(rules.size(), 200u);
  EXPECT_EQ(rules.front(), "folder0");

  vemo::testing::TempDir blank;
  EXPECT_OK(library::saveObsidianExclusions("  ", "/v/Notes", {"a"}));
  EXPECT_TRUE(platform::ReadDir(blank.path()).entries.empty());
}

// Everything below a folder: relative path → content and modification time.
std::map<std::string, std::string> treeDigest(const std::string& root) {
  // The map is ordered by path, so two digests of the same root can be compared with ==. They
  // differ as soon as an entry appears, vanishes, changes its content or gets a new modification
  // time.
  std::map<std::string, std::string> out;
  (void)platform::WalkDir(root, [&](const std::string& path, const platform::DirEntry* e, const core::Error&) {
    // An entry the walk has no details for is left out; returning an empty error lets the walk
    // carry on with the rest.
    if (!e) return core::Error();
    auto info = e->Info();
    std::string content = e->IsDir() ? "<dir>" : platform::ReadFile(path).value_or("<unreadable>");
    // The time catches a file rewritten with the same bytes. Folders carry theirs as well, so
    // creating and deleting a temporary file inside the vault would normally show.
    out[path] = content + "@" + (info ? std::to_string(info->ModTime.UnixNano()) : "?");
    return core::Error();
  });
  return out;
}

// Fixture with a running server and a small vault in its own temporary folder. Tests preview the
// vault, take the token from the reply and hand it to the refresh route; preview, refresh and
// applied wrap these steps.
class Vault : public ::testing::Test {
 protected:
  void SetUp() override {
    lib.serve();
    // The .obsidian folder is what makes the routes accept this directory as a vault.
    src.Write("vault/.obsidian/app.json", "{}");
    // The tests count on exactly four notes, one of them below archive/: without rules four are
    // imported, with "archive" excluded three are, and one is skipped.
    note("a.md", "# Alpha\n\nAlpha note about rivers.");
    note("b.md", "# Beta\n\nBeta note about hills.");
    note("sub/c.md", "# Gamma\n\nGamma note about lakes.");
    note("archive/old.md", "# Old\n\nAn archived note about deserts.");
    root = src / "vault";
  }
  void note(const std::string& rel, const std::string& body) { src.Write("vault/" + rel, body); }
  void drop(const std::string& rel) { ASSERT_OK(platform::Remove(src / ("vault/" + rel))); }

  // extra is raw JSON spliced in after the path, so it must start with a comma, as in ,
  // "exclusions": ["archive"]. A failed request is recorded as a test failure and an unfilled
  // preview is returned.
  sources::ObsidianVaultPreview preview(const std::string& extra = "") {
    auto r = lib.post("/api/obsidian/preview", R"({"path": ")" + root + "\"" + extra + "}");
    EXPECT_OK(r);
    sources::ObsidianVaultPreview p;
    if (r) {
      EXPECT_EQ(r->Status, 200) << r->Body;
      EXPECT_OK(core::json::Unmarshal(r->Body, p));
    }
    return p;
  }
  std::string refreshBody(const std::string& token, const std::string& extra = "") {
    return R"({"path": ")" + root + R"(", "preview_token": ")" + token + R"(", "summarize": false)" + extra + "}";
  }
  // Returns the route's direct reply, for tests that expect a refusal or want to act while the job
  // is still running. Tests that need the finished job use lib.run.
  core::Result<testsupport::RawResponse> refresh(const std::string& token, const std::string& extra = "") {
    return lib.post("/api/obsidian/refresh", refreshBody(token, extra));
  }
  // Takes a fresh preview each time, so the token fits the vault as it is now, and sends the same
  // extra to both routes so that preview and refresh work with the same rules.
  jobResponse applied(const std::string& extra = "") {
    auto p = preview(extra);
    return lib.run("/api/obsidian/refresh", refreshBody(p.Token, extra));
  }
  // Matches a whole log line, not a part of one; a job without a log counts as not having logged
  // it.
  bool logged(const jobResponse& j, std::string_view line) {
    return j.Log && std::find(j.Log->begin(), j.Log->end(), line) != j.Log->end();
  }

  LibraryHarness lib;
  vemo::testing::TempDir src;
  std::string root;
};

TEST_F(Vault, PreviewStoresNothingAndRefusesBadPaths) {
  struct Case {
    std::string body;
    std::string text;
  };
  // A folder with a note in it but no .obsidian, for the last case below.
  src.Write("plain/a.md", "x");
  const Case cases[] = {
      {"{}", "Obsidian vault path required"},
      {R"({"path": "   "})", "Obsidian vault path required"},
      {"nope", "Obsidian vault path required"},
      {R"({"path": ")" + src / "plain" + "\"}",
       "this folder has no .obsidian directory; choose an Obsidian vault, or use ordinary folder import"},
  };
  for (const auto& c : cases) {
    auto r = lib.post("/api/obsidian/preview", c.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 400);
    EXPECT_EQ(core::TrimSpace(r->Body), c.text);
  }
  // The rule is sent as "Archive" and comes back as "archive", yet it matches the folder: of the
  // four notes three are new and one is skipped.
  auto p = preview(R"(, "exclusions": ["Archive"])");
  EXPECT_EQ(p.New, 3);
  EXPECT_EQ(p.SkippedByRule, 1);
  EXPECT_TRUE(p.SafeToApply);
  EXPECT_EQ(p.Token.size(), 64u);
  EXPECT_EQ(p.Exclusions, (std::vector<std::string>{"archive"}));
  // A preview saves neither the rules it was given nor any document.
  EXPECT_FALSE(platform::Lstat(lib.h.dir / "obsidian_vaults.json"));
  EXPECT_TRUE(lib.manifest().List().empty());
}

TEST_F(Vault, RefreshChecksInOrder) {
  auto p = preview();
  // One character short of the 64 a token has. It is answered like a missing preview, with another
  // message than a well-formed token that no longer fits.
  auto shortToken = refresh(std::string(63, 'a'));
  ASSERT_OK(shortToken);
  EXPECT_EQ(shortToken->Status, 409);
  EXPECT_EQ(core::TrimSpace(shortToken->Body), "Preview this vault before applying a refresh.");
  // The edit makes p.Token stale for the rest of this test; the route notices because it scans the
  // vault again instead of relying on the token alone.
  note("b.md", "# Beta\n\nEdited after the preview.");
  auto stale = refresh(p.Token);
  ASSERT_OK(stale);
  EXPECT_EQ(stale->Status, 409);
  EXPECT_EQ(core::TrimSpace(stale->Body), "The vault changed after the preview. Preview it again before applying.");
  auto blank = lib.post("/api/obsidian/refresh", R"({"path": " ", "preview_token": ")" + p.Token + "\"}");
  ASSERT_OK(blank);
  EXPECT_EQ(blank->Status, 400);
  // The settings on disk now name another collection than the running server uses. p.Token is
  // stale as well, but the reply speaks of the settings, so that check comes before the comparison
  // with the vault.
  config::Config disk = lib.h.cfg;
  disk.Collection = "other";
  lib.h.srv->DiskCfg = disk;
  auto pending = refresh(p.Token);
  ASSERT_OK(pending);
  EXPECT_EQ(pending->Status, 409);
  EXPECT_EQ(core::TrimSpace(pending->Body),
            "Settings changed the embedding contract — restart VE MO before importing.");
  lib.h.srv->DiskCfg = lib.h.cfg;
  // None of the refusals above may leave a job behind.
  EXPECT_TRUE(lib.h.srv->jobsSnapshot().empty());

  // Apply, then the same review again is up to date: no job, no rules saved.
  auto before = treeDigest(root);
  auto job = applied(R"(, "exclusions": ["archive"])");
  EXPECT_EQ(job.Name, "refresh Obsidian vault");
  EXPECT_EQ(job.Status, "done") << core::JoinStrings(job.Log.value_or(std::vector<std::string>{}), "\n");
  ASSERT_TRUE(job.Result && job.Result->Obsidian);
  EXPECT_EQ(job.Result->Obsidian->Added, 3);
  EXPECT_EQ(job.Result->Obsidian->SkippedByRule, 1);
  EXPECT_EQ(lib.manifest().List().size(), 3u);
  EXPECT_EQ(library::savedObsidianExclusions(lib.dataDir(), root), (std::vector<std::string>{"archive"}));
  // Deleted so that the refused refresh below can be caught if it saves the rules again.
  ASSERT_OK(platform::Remove(lib.h.dir / "obsidian_vaults.json"));
  auto again = preview(R"(, "exclusions": ["archive"])");
  auto upToDate = refresh(again.Token, R"(, "exclusions": ["archive"])");
  ASSERT_OK(upToDate);
  EXPECT_EQ(upToDate->Status, 409);
  EXPECT_EQ(core::TrimSpace(upToDate->Body), "This vault is already up to date.");
  EXPECT_FALSE(platform::Lstat(lib.h.dir / "obsidian_vaults.json"));
  EXPECT_EQ(treeDigest(root), before);
}

// A note the library repair listed for re-import (its passages lost) is
// what a refresh of the vault brings back, as the card says: the preview
// finds it changed though its file is not, and applying imports it whole
// and takes it off the list.
TEST_F(Vault, ANoteListedForReimportIsRefreshedAgain) {
  auto first = applied();
  ASSERT_EQ(first.Status, "done");
  std::optional<indexer::DocRecord> alpha;
  // The manifest is searched by the end of the origin because the vault lies in a temporary folder
  // whose full path differs from run to run.
  for (const auto& d : lib.manifest().List()) {
    if (d.Origin.ends_with("/a.md")) alpha = d;
  }
  ASSERT_TRUE(alpha.has_value());
  // Only the points go; the manifest record and the file stay as they were. Without the recovery
  // list entry written next, nothing in the file itself would tell the preview that this note
  // needs importing.
  ASSERT_OK(lib.store().DeleteByDoc(alpha->DocID));
  ASSERT_OK(indexer::WriteRecoveryList(lib.dataDir(), {{alpha->DocID, alpha->Title, alpha->Origin,
                                                        alpha->DisplayOrigin, "its passages are missing", false}}));

  auto p = preview();
  EXPECT_EQ(p.Changed, 1);
  EXPECT_EQ(p.Unchanged, 3);
  auto job = lib.run("/api/obsidian/refresh", refreshBody(p.Token));
  ASSERT_EQ(job.Status, "done") << core::JoinStrings(job.Log.value_or(std::vector<std::string>{}), "\n");
  ASSERT_TRUE(job.Result && job.Result->Obsidian);
  EXPECT_EQ(job.Result->Obsidian->Updated, 1);
  // The passages are back under the same document ID, so the note was imported again in place and
  // not as a second document.
  auto points = lib.store().DocPoints(alpha->DocID);
  ASSERT_OK(points);
  EXPECT_FALSE(points->empty());
  auto listed = indexer::ReadRecoveryList(lib.dataDir());
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty());
  // Listed no more, the vault is up to date again.
  auto again = preview();
  EXPECT_EQ(again.Changed, 0);
  EXPECT_EQ(again.Unchanged, 4);
}

// A refresh whose model server never answers is refused with one sentence
// before any note is read; none fails on its own and nothing is stored.
TEST_F(Vault, RefreshWithoutTheLocalAIIsRefusedWithoutTryingANote) {
  auto p = preview();
  lib.h.ollama.reset();
  // Shortened so that the test does not sit through the normal wait: 300 ms with a look every 50
  // ms gives about six tries.
  lib.h.srv->modelServerStartWait = 300ms;
  lib.h.srv->modelServerPoll = 50ms;
  auto job = lib.run("/api/obsidian/refresh", refreshBody(p.Token));
  const std::string log = core::JoinStrings(job.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_EQ(job.Status, "failed") << log;
  ASSERT_TRUE(job.Result && job.Result->Counts);
  EXPECT_EQ(job.Result->Completion, "failed");
  // The job as a whole fails, but no note is counted as failed or cancelled, since none was
  // started.
  EXPECT_EQ(job.Result->Counts->Failed, 0);
  EXPECT_EQ(job.Result->Counts->Cancelled, 0);
  EXPECT_TRUE(logged(job, "waiting for the local AI to start")) << log;
  EXPECT_TRUE(logged(job, "ERROR: " + std::string(library::localAINotStarted))) << log;
  EXPECT_FALSE(core::Contains(log, "vault note")) << log;
  EXPECT_TRUE(lib.manifest().List().empty());
}

TEST_F(Vault, EditBetweenTheRoutesAndTheJobsScanFailsTheJob) {
  auto p = preview();
  // Holding the library lock keeps the job waiting after the route has already accepted the token.
  // The edit below therefore falls between the route's scan and the job's own.
  auto unlock = lib.h.srv->lockLibraryTransaction();
  auto r = refresh(p.Token);
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  note("a.md", "# Alpha\n\nEdited while the job waited.");
  unlock();
  auto end = lib.wait(LibraryHarness::jobOf(*r).ID);
  EXPECT_EQ(end.Status, "failed");
  ASSERT_TRUE(end.Log);
  // The reason has to be the last line of the log, so nothing is imported or cleaned up after it.
  EXPECT_EQ(end.Log->back(), "ERROR: the vault or library changed after review; preview it again before applying");
  ASSERT_TRUE(end.Result && end.Result->Obsidian);
  EXPECT_TRUE(end.Result->Obsidian->ReviewRequired);
  EXPECT_EQ(end.Result->Completion, "failed");
  EXPECT_TRUE(lib.manifest().List().empty());
}

TEST_F(Vault, SkipRuleTurnsNotesIntoRemovalsAndTheVaultStaysUntouched) {
  ASSERT_EQ(applied().Status, "done");
  ASSERT_EQ(lib.manifest().List().size(), 4u);
  auto before = treeDigest(root);
  auto p = preview(R"(, "exclusions": ["archive"])");
  // A note hidden by a new rule counts as deleted and as removed by rule: both ones stand for
  // archive/old.md, whose file is still there.
  EXPECT_EQ(p.Deleted, 1);
  EXPECT_EQ(p.RemovedByRule, 1);
  auto job = lib.run("/api/obsidian/refresh", refreshBody(p.Token, R"(, "exclusions": ["archive"])"));
  EXPECT_EQ(job.Status, "done") << core::JoinStrings(job.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_EQ(job.Result->Obsidian->Removed, 1);
  EXPECT_EQ(job.Result->Obsidian->Added, 0);
  EXPECT_EQ(job.Result->Obsidian->RemovedByRule, 1);
  EXPECT_TRUE(logged(job, "removed 1 deleted vault note(s) from VE MO; the vault was never written"));
  EXPECT_EQ(lib.manifest().List().size(), 3u);
  // The learning notes built on the removed document are marked once, with the reason checked
  // below.
  EXPECT_EQ(lib.notes->Marked().size(), 1u);
  EXPECT_NE(lib.notes->Marked()[0].find("An Obsidian vault note was deleted and needs review."), std::string::npos);
  EXPECT_EQ(treeDigest(root), before);
}

TEST_F(Vault, NoteFailureWithholdsDeletions) {
  ASSERT_EQ(applied().Status, "done");
  // Two deletions and one new note. The import of d.md is made to fail, and that alone must hold
  // back both deletions.
  drop("b.md");
  drop("sub/c.md");
  note("d.md", "# Delta\n\nA new note about forests.");
  auto p = preview();
  EXPECT_EQ(p.New, 1);
  EXPECT_EQ(p.Deleted, 2);
  lib.h.ollama->FailWith(demo::OllamaStandIn::kEmbed, 0, 500, "model crashed");
  auto job = lib.run("/api/obsidian/refresh", refreshBody(p.Token));
  EXPECT_EQ(job.Status, "partial");
  EXPECT_EQ(job.Result->Completion, "partial");
  EXPECT_TRUE(job.Result->Obsidian->ReviewRequired);
  EXPECT_EQ(job.Result->Obsidian->Removed, 0);
  EXPECT_TRUE(logged(job, "deleted-note cleanup was withheld because one or more vault notes could not be refreshed"));
  // Still the first four: d.md was not stored, and the records of b.md and sub/c.md were kept.
  EXPECT_EQ(lib.manifest().List().size(), 4u);
}

TEST_F(Vault, NoteReappearingBeforeTheProofWithholdsDeletions) {
  ASSERT_EQ(applied().Status, "done");
  drop("sub/c.md");
  note("d.md", "# Delta\n\nA new note about forests.");
  // The preview is taken before the hook is set, so its own listing of sub/ is not counted.
  auto p = preview();
  // The route scan, the job's scan, then the proof: sub/ is listed once by
  // each; before the proof lists it, the deleted note comes back.
  std::atomic<int> listings{0};
  // The hook may be called from the server's threads, hence the atomic counter. Listings of other
  // folders do not advance it.
  lib.h.srv->obsidianScanHooks.listFolder = [&](std::string_view relative) {
    if (relative == "sub" && ++listings == 3) note("sub/c.md", "# Gamma\n\nGamma note about lakes.");
    return core::Error();
  };
  auto job = lib.run("/api/obsidian/refresh", refreshBody(p.Token));
  EXPECT_EQ(listings.load(), 3);
  EXPECT_EQ(job.Status, "partial");
  EXPECT_TRUE(
      logged(job, "deleted-note cleanup was withheld because the vault changed or could not be read after indexing"));
  EXPECT_EQ(job.Result->Obsidian->Added, 1);
  EXPECT_EQ(job.Result->Obsidian->Removed, 0);
  // Four documents plus the new d.md. An import that succeeded is kept even though the deletion
  // was withheld.
  EXPECT_EQ(lib.manifest().List().size(), 5u);
}

TEST_F(Vault, OnlyDeletionsAndCancellation) {
  ASSERT_EQ(applied().Status, "done");
  drop("b.md");
  auto p = preview();
  auto job = lib.run("/api/obsidian/refresh", refreshBody(p.Token));
  EXPECT_EQ(job.Status, "done");
  EXPECT_EQ(job.Result->Obsidian->Removed, 1);
  EXPECT_EQ(job.Result->Obsidian->Added, 0);
  EXPECT_EQ(job.Result->Obsidian->Updated, 0);
  // Four notes less the deleted b.md leave three unchanged.
  EXPECT_TRUE(logged(job, "Obsidian refresh complete: 0 added, 0 updated, 1 removed, 3 unchanged"));

  // Cancelled during the imports: notes already imported stay, the rest
  // count as cancelled, nothing is removed.
  drop("a.md");
  for (int i = 0; i < 4; ++i)
    note("n" + std::to_string(i) + ".md", "# N\n\nNew note number " + std::to_string(i) + ".");
  auto q = preview();
  demo::Fault slow;
  // Each embedding call now takes 150 ms, which leaves time to cancel after the first import and
  // before the last of the four.
  slow.Delay = 150ms;
  lib.h.ollama->SetFault(demo::OllamaStandIn::kEmbed, slow);
  auto r = refresh(q.Token);
  ASSERT_OK(r);
  int64_t id = LibraryHarness::jobOf(*r).ID;
  const size_t stored = lib.manifest().List().size();
  // Waits until the first new document shows up in the manifest, so the cancel falls in the middle
  // of the imports. The limit of 20000 rounds of at least 1 ms keeps a stuck job from hanging the
  // test.
  for (int i = 0; i < 20000 && lib.manifest().List().size() == stored; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(lib.h.srv->cancelJobByPerson(id));
  auto end = lib.wait(id);
  EXPECT_EQ(end.Status, "cancelled");
  EXPECT_EQ(end.Result->Completion, "cancelled");
  EXPECT_GE(end.Result->Counts->Cancelled, 1);
  EXPECT_EQ(end.Result->Obsidian->Removed, 0);
  // a.md left the vault, but its document stays: nothing was removed.
  EXPECT_EQ(lib.manifest().List().size(), stored + static_cast<size_t>(end.Result->Counts->Succeeded));
  EXPECT_GE(end.Result->Counts->Succeeded, 1);
}

}  // namespace
}  // namespace vemo::server::testing
