// Backups and restores end to end against the Qdrant stand-in: what an
// archive holds and leaves out, what each failure keeps or deletes (on
// Qdrant and on disk), consistency with library transactions that keep
// committing, the rollback of a failed restore, and the two routes.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/httpclient/httpclient.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/platform/file.h"
#include "internal/server/backup.h"
#include "internal/server/backup_work.h"
#include "internal/server/recovery.h"
#include "internal/server/server.h"
#include "internal/store/index_watch.h"
#include "internal/store/store.h"
#include "tests/server/harness.h"
#include "tests/server/job_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "tests/support/listener.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

namespace fs = std::filesystem;
using Q = demo::QdrantStandIn;
using namespace std::chrono_literals;

constexpr const char* kTestKey = "sk-test-key-do-not-leak-4711";

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void writeFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

mode_t permOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Every regular file below dir with its bytes, by path relative to dir.
std::map<std::string, std::string> filesBelow(const fs::path& dir, const std::string& skipTop = "") {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (!skipTop.empty() && it.depth() == 0 && it->path().filename() == skipTop) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = readFile(it->path());
  }
  return out;
}

// The entries of a tar + gzip archive, in order, with their content.
std::vector<std::pair<std::string, std::string>> archiveEntries(const std::string& path) {
  std::vector<std::pair<std::string, std::string>> out;
  archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 1 << 16), ARCHIVE_OK);
  archive_entry* e = nullptr;
  while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
    std::string data;
    char buf[1 << 14];
    for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;) data.append(buf, static_cast<size_t>(n));
    out.emplace_back(archive_entry_pathname(e), std::move(data));
  }
  archive_read_free(a);
  return out;
}

// Stores document doc-<i>'s one passage (its only "leaf" point, carrying
// its doc_id) in the collection (by default "vemo") of the Qdrant at
// qdrantURL.
void putDocPoint(const std::string& qdrantURL, int i, const std::string& collection = "vemo") {
  httpclient::Client client(httpclient::Options{});
  httpclient::Header headers;
  headers.Set("Content-Type", "application/json");
  std::string body =
      fmt::format(R"({{"points":[{{"id":{},"vector":[1,0,0,{}],"payload":{{"doc_id":"doc-{}","level":"leaf",)"
                  R"("chunk_index":0,"content_hash":""}}}}]}})",
                  i, i, i);
  auto r = client.Do(core::Context::Background(),
                     httpclient::Request{.Method = "PUT",
                                         .URL = qdrantURL + "/collections/" + collection + "/points?wait=true",
                                         .Headers = headers,
                                         .Body = body});
  ASSERT_OK(r);
  ASSERT_EQ(r->StatusCode, 200) << r->Body;
}

// Records document doc-<i> in the manifest.
void recordDoc(indexer::Manifest& manifest, int i) {
  indexer::DocRecord rec;
  rec.DocID = "doc-" + std::to_string(i);
  rec.Title = "Document " + std::to_string(i);
  rec.Chunks = 1;
  rec.IndexedAt = core::Now();
  ASSERT_OK(manifest.Record(rec));
}

std::set<std::string> snapshotDocIDs(const std::string& snapshotPath) {
  std::set<std::string> ids;
  auto points = Q::ReadSnapshotPoints(snapshotPath);
  EXPECT_OK(points);
  if (!points) return ids;
  for (const auto& p : *points) ids.insert(p.Payload.Find("doc_id")->String());
  return ids;
}

// The documents a backup archive holds: those of its manifest and those of
// its collection snapshot.
struct ArchivedDocs {
  std::set<std::string> manifest, snapshot;
};
ArchivedDocs archivedDocs(const std::string& archivePath) {
  ArchivedDocs docs;
  vemo::testing::TempDir out;
  EXPECT_OK(UntarGz(archivePath, out.path()));
  auto unpacked = indexer::LoadManifest(out / "data");
  for (const auto& r : unpacked->List()) docs.manifest.insert(r.DocID);
  std::string snap;
  for (const auto& e : fs::directory_iterator(out / "qdrant")) snap = e.path().string();
  docs.snapshot = snapshotDocIDs(snap);
  return docs;
}

std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::string> out;
  for (const auto& [name, data] : entries) out.push_back(name);
  return out;
}

// A state folder (config.json, policy.json, data/ with the manifest, the
// Connected AI store holding a key, rulebook versions), a private TMPDIR
// and the Qdrant stand-in with a collection of a few points.
class BackupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(stateDir_.path());
    tmp_ = fs::path(tmpDir_.path());
    auto q = Q::Start();  // its own snapshot folder stays out of tmp_
    ASSERT_OK(q);
    q_ = std::move(*q);
    env_.emplace("TMPDIR", tmp_.c_str());
    ASSERT_OK(q_->CreateCollection("vemo", 4));

    cfg_ = config::Default();
    cfg_.QdrantURL = q_->URL();
    cfg_.Collection = "vemo";
    cfg_.VectorDim = 4;
    cfg_.DataDir = (base_ / "data").string();
    cfg_.PolicyPath = (base_ / "policy.json").string();
    cfg_.ListenAddr = closedLoopbackAddr();
    ASSERT_OK(config::Save((base_ / "config.json").string(), cfg_));
    writeFile(base_ / "policy.json", R"({"rules":["cite sources"]})");
    writeFile(data() / "connected.json", std::string(R"({"api_key":")") + kTestKey + "\"}");
    writeFile(data() / "notes.txt", "not state");
    writeFile(data() / "install-stamp.json", R"({"installed":"2026-01-01"})");
    writeFile(data() / "policy_versions/v1.json", "v1");
    writeFile(data() / "policy_versions/v2.json", "v2");
    writeFile(data() / "policy_versions/debug.LOG", "log");
    manifest_ = indexer::LoadManifest(cfg_.DataDir);
    for (int i = 1; i <= 3; ++i) commitDoc(i);
  }

  fs::path data() const { return base_ / "data"; }

  // A loopback address nothing listens on: a port free a moment ago,
  // reserved among the test processes and below the ephemeral range, so no
  // other test's listener or connection takes it while a restore looks.
  static std::string closedLoopbackAddr() { return "127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()); }

  // One document in both stores: a point carrying its doc_id, then (after
  // pause, the window in which the two stores disagree) the manifest record.
  void commitDoc(int i, std::chrono::milliseconds pause = 0ms) {
    putDocPoint(q_->URL(), i);
    std::this_thread::sleep_for(pause);
    recordDoc(*manifest_, i);
  }

  std::set<std::string> pointDocIDs() {
    std::set<std::string> ids;
    for (const auto& p : q_->Points("vemo").value_or(std::vector<Q::StoredPoint>{}))
      ids.insert(p.Payload.Find("doc_id")->String());
    return ids;
  }

  // Snapshot files the stand-in holds for the collection (a prepared file
  // linked in counts too).
  std::set<std::string> onQdrant() const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(q_->SnapshotDir()) / "vemo", ec))
      if (e.path().extension() == ".snapshot") out.insert(e.path().filename().string());
    return out;
  }

  // Files in backups/ (archives and temporary archives only).
  std::vector<std::string> archivesWritten() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base_ / "backups", ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

  // As the backup route runs it: the manifest folds its journal under hold.
  core::Result<std::string> backup(const core::Context& ctx = core::Context::Background(),
                                   const BackupHold& hold = {}) {
    return RunBackup(
        ctx, base_.string(), cfg_, [this](std::string_view l) { lines_.emplace_back(l); }, hold,
        [this] { return manifest_->Fold(); });
  }

  vemo::testing::TempDir stateDir_, tmpDir_, workDir_;
  fs::path base_, tmp_;
  std::optional<testsupport::ScopedEnv> env_;
  std::unique_ptr<Q> q_;
  config::Config cfg_;
  std::shared_ptr<indexer::Manifest> manifest_;
  std::vector<std::string> lines_;
};

using RunBackupTest = BackupFixture;

TEST_F(RunBackupTest, WritesAPrivateArchiveOfTheGovernanceFilesAndTheCollection) {
  int holds = 0;
  bool held = false;
  BackupHold hold = [&] {
    ++holds;
    held = true;
    return std::function<void()>([&] { held = false; });
  };
  auto written = RunBackup(
      core::Context::Background(), base_.string(), cfg_,
      [&](std::string_view l) {
        EXPECT_FALSE(held) << "logged while the locks were held: " << l;
        lines_.emplace_back(l);
      },
      hold);
  ASSERT_OK(written);
  EXPECT_EQ(holds, 1);
  const fs::path archive = *written;
  EXPECT_EQ(archive.parent_path(), base_ / "backups");
  EXPECT_TRUE(archive.filename().string().starts_with("vemo-backup-"));
  EXPECT_EQ(archive.filename().string().size(), std::string("vemo-backup-20060102-150405.tar.gz").size());
  EXPECT_EQ(permOf(archive), 0600u);
  EXPECT_EQ(permOf(base_ / "backups"), 0700u);

  auto entries = archiveEntries(archive);
  ASSERT_EQ(entries.size(), 7u) << ::testing::PrintToString(names(entries));
  std::vector<std::string> want{"config.json",
                                "policy.json",
                                "data/install-stamp.json",
                                "data/manifest.json",
                                "data/policy_versions/v1.json",
                                "data/policy_versions/v2.json"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(entries[i].first, want[i]);
  // backup.json is written after the archive: the first backup has none.
  EXPECT_TRUE(entries[6].first.starts_with("qdrant/vemo-")) << entries[6].first;
  EXPECT_EQ(entries[0].second, readFile(base_ / "config.json"));
  for (const auto& [name, content] : entries) {
    EXPECT_EQ(content.find(kTestKey), std::string::npos) << name << " carries the key";
    EXPECT_EQ(name.find("connected"), std::string::npos);
  }

  // The stamp, the log, and nothing left behind: the snapshot is deleted on
  // Qdrant, the download and the staging folder are gone.
  auto stamp = core::json::Value();
  ASSERT_OK(core::json::Unmarshal(readFile(data() / "backup.json"), stamp));
  EXPECT_OK(core::ParseRFC3339(stamp.Find("last_backup")->String()));
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "snapshotting the base…");
  EXPECT_EQ(lines_[1], "archiving…");
  EXPECT_TRUE(lines_[2].starts_with("backup written: backups/" + archive.filename().string() + " (")) << lines_[2];
  EXPECT_TRUE(onQdrant().empty());
  EXPECT_EQ(q_->Calls(Q::kDeleteSnapshot), 1);
  EXPECT_TRUE(fs::is_empty(tmp_));

  // A second archive includes the stamp; the snapshot inside holds the
  // collection's points.
  std::this_thread::sleep_for(1100ms);  // archive names have a resolution of one second
  auto second = backup();
  ASSERT_OK(second);
  entries = archiveEntries(*second);
  EXPECT_EQ(entries[2].first, "data/backup.json");
  const fs::path snap = tmp_ / "snap.tar";
  writeFile(snap, entries.back().second);
  EXPECT_EQ(snapshotDocIDs(snap), (std::set<std::string>{"doc-1", "doc-2", "doc-3"}));
  fs::remove(snap);
}

// A backup from the command line (no hold, no fold by the running
// library), with records still only in the manifest's journal, as a running
// or killed VE MO leaves them: the archive's manifest.json holds every
// record on its own (the journal folded into the staged copy, never
// archived), so that a restore names every document its snapshot holds;
// the live manifest.json and journal stay byte for byte as they were.
TEST_F(RunBackupTest, FromTheCommandLineTheArchivedManifestHoldsTheRecordsOfTheJournal) {
  ASSERT_OK(manifest_->Fold());  // doc-1..3 in manifest.json
  for (int i = 4; i <= 6; ++i) commitDoc(i);
  const std::string liveManifest = readFile(data() / "manifest.json");
  const std::string liveJournal = readFile(data() / "manifest.json.journal");
  ASSERT_EQ(liveManifest.find("doc-4"), std::string::npos) << "the case needs records only in the journal";
  ASSERT_NE(liveJournal.find("doc-6"), std::string::npos) << liveJournal;

  auto written = RunBackup(core::Context::Background(), base_.string(), cfg_,
                           [this](std::string_view l) { lines_.emplace_back(l); }, {}, {});
  ASSERT_OK(written);
  EXPECT_TRUE(fs::is_empty(tmp_)) << "the staging folder was left";
  std::string archivedManifest;
  for (const auto& [name, content] : archiveEntries(*written)) {
    EXPECT_NE(name, "data/manifest.json.journal") << "the journal was archived instead of folded";
    if (name == "data/manifest.json") archivedManifest = content;
  }
  vemo::testing::TempDir alone;
  writeFile(fs::path(alone.path()) / "manifest.json", archivedManifest);
  std::set<std::string> records;
  for (const auto& r : indexer::LoadManifest(alone.path())->List()) records.insert(r.DocID);
  const std::set<std::string> all{"doc-1", "doc-2", "doc-3", "doc-4", "doc-5", "doc-6"};
  EXPECT_EQ(records, all);
  const ArchivedDocs archived = archivedDocs(*written);
  EXPECT_EQ(archived.snapshot, all);
  EXPECT_EQ(archived.manifest, archived.snapshot);

  EXPECT_EQ(readFile(data() / "manifest.json"), liveManifest);
  EXPECT_EQ(readFile(data() / "manifest.json.journal"), liveJournal);
}

// A link (or a FIFO) among the data files is left out and named; the
// backup goes on, and what a link points to never enters the archive.
TEST_F(RunBackupTest, FilesThatAreNotRegularAreLeftOutAndNamed) {
  const fs::path secret = fs::path(workDir_.path()) / "secret.json";
  writeFile(secret, R"({"token":"outside-secret-4711"})");
  fs::create_symlink(secret, data() / "linked.json");
  fs::create_symlink(secret, data() / "policy_versions/v3.json");
  ASSERT_EQ(::mkfifo((data() / "pipe.json").c_str(), 0600), 0);
  // The rulebook as a link (to a file of the same folder, say) is left
  // out the same way.
  fs::remove(base_ / "policy.json");
  fs::create_symlink(secret, base_ / "policy.json");

  auto written = backup();
  ASSERT_OK(written);
  auto entries = archiveEntries(*written);
  std::vector<std::string> got = names(entries);
  got.pop_back();  // the snapshot
  EXPECT_EQ(got, (std::vector<std::string>{"config.json", "data/install-stamp.json", "data/manifest.json",
                                           "data/policy_versions/v1.json", "data/policy_versions/v2.json"}));
  for (const auto& [name, content] : entries) {
    EXPECT_EQ(content.find("outside-secret-4711"), std::string::npos) << name << " carries the linked file";
  }
  for (const char* name : {"policy.json", "linked.json", "pipe.json", "policy_versions/v3.json"}) {
    EXPECT_NE(std::find(lines_.begin(), lines_.end(), std::string("left out, not a regular file: ") + name),
              lines_.end())
        << name << " not named in:\n"
        << ::testing::PrintToString(lines_);
  }
  EXPECT_TRUE(lines_.back().starts_with("backup written: ")) << lines_.back();
  // Nothing was followed or changed.
  EXPECT_TRUE(fs::is_symlink(data() / "linked.json"));
  EXPECT_TRUE(fs::is_symlink(base_ / "policy.json"));
  EXPECT_EQ(readFile(secret), R"({"token":"outside-secret-4711"})");
}

TEST_F(RunBackupTest, EachFailureKeepsOrDeletesTheSnapshotAsDocumented) {
  q_->SetSnapshotPadding(1 << 20);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string prefix;  // of the error
    bool snapshotStays;  // on Qdrant afterwards
    std::chrono::milliseconds deadline{0};
  };
  const std::vector<Case> cases{
      {"create fails", [&] { q_->FailWith(Q::kCreateSnapshot, 0, 500, "disk full"); },
       "qdrant snapshot: status 500: ", false},
      // No answer at all is said in words.
      {"create dropped", [&] { q_->SetFault(Q::kCreateSnapshot, {.Drop = true}); }, std::string(backupIndexNoAnswer),
       false},
      {"create stalls past the deadline", [&] { q_->SetFault(Q::kCreateSnapshot, {.Stall = true}); },
       "qdrant snapshot: ", false, 300ms},
      {"download fails", [&] { q_->FailWith(Q::kDownloadSnapshot, 0, 500, "lost"); },
       "qdrant snapshot download: status 500: ", true},
      {"download dropped", [&] { q_->SetFault(Q::kDownloadSnapshot, {.Drop = true}); },
       "The search index closed the connection while a copy of the collection was being received.", true},
      {"download cut short", [&] { q_->SetFault(Q::kDownloadSnapshot, {.TruncateAfter = 4096}); }, "", true},
      {"cancelled mid-download",
       [&] { q_->SetFault(Q::kDownloadSnapshot, {.SlowBodyInterval = 20ms, .SlowBodyChunk = 8192}); }, "", true, 400ms},
      {"config.json missing", [&] { fs::remove(base_ / "config.json"); }, "open ", false},
  };
  const std::string config = readFile(base_ / "config.json");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* route : {Q::kCreateSnapshot, Q::kDownloadSnapshot}) q_->ClearFaults(route);
    for (const auto& name : onQdrant()) fs::remove(fs::path(q_->SnapshotDir()) / "vemo" / name);
    writeFile(base_ / "config.json", config);
    c.arrange();
    core::Result<std::string> written;
    if (c.deadline.count() > 0) {
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), c.deadline);
      core::CancelScope scope(cancel);
      written = backup(ctx);
    } else {
      written = backup();
    }
    ASSERT_ERR(written);
    EXPECT_TRUE(written.error().message().starts_with(c.prefix)) << written.error().message();
    EXPECT_EQ(onQdrant().size(), c.snapshotStays ? 1u : 0u);
    EXPECT_TRUE(archivesWritten().empty()) << ::testing::PrintToString(archivesWritten());
    EXPECT_TRUE(fs::is_empty(tmp_)) << "a staging folder or download stayed";
    EXPECT_FALSE(fs::exists(data() / "backup.json"));
  }

  // A failed delete on Qdrant does not fail the backup.
  for (const char* route : {Q::kCreateSnapshot, Q::kDownloadSnapshot}) q_->ClearFaults(route);
  writeFile(base_ / "config.json", config);
  q_->FailWith(Q::kDeleteSnapshot, 0, 500, "busy");
  EXPECT_OK(backup());
  EXPECT_TRUE(fs::is_empty(tmp_));
}

// A transfer the index holds past its bound is said in words that name the
// index and the bound, on the error the terminal prints and on every
// progress line; the client's own time-out text stays in the chain only.
TEST_F(RunBackupTest, ATransferTheIndexHoldsIsSaidInWordsWithItsBound) {
  struct Case {
    const char* what;
    const char* held;  // the route the stand-in holds unanswered
    std::string want;  // the error's words
    bool restore;      // a restore of a backup written first; else a backup
  };
  const std::string within = "The search index did not answer within 300 ms";
  const std::vector<Case> cases{
      {"backup: the snapshot's download", Q::kDownloadSnapshot,
       within + ", so no backup was made. Try again once it answers; if it keeps not answering, restart VE MO.", false},
      {"restore: the current library's snapshot downloaded before anything changes", Q::kDownloadSnapshot,
       "the current search index could not be saved first, so nothing was changed: " + within + ".", true},
      {"restore: the archive's collection uploaded", Q::kUploadSnapshot, within + ".", true},
  };
  SnapshotBounds bounds;
  bounds.download = 300ms;
  bounds.upload = 300ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* route : {Q::kDownloadSnapshot, Q::kUploadSnapshot}) q_->ClearFaults(route);
    lines_.clear();
    core::Error err;
    if (c.restore) {
      auto written = backup();
      ASSERT_OK(written);
      q_->SetFault(c.held, {.Stall = true});
      RestoreOptions options;
      options.snapshots = bounds;
      err = RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written,
                          [this](std::string_view l) { lines_.emplace_back(l); }, options);
    } else {
      q_->SetFault(c.held, {.Stall = true});
      auto written = RunBackup(
          core::Context::Background(), base_.string(), cfg_, [this](std::string_view l) { lines_.emplace_back(l); },
          {}, {}, "", bounds);
      ASSERT_ERR(written);
      err = written.error();
    }
    ASSERT_ERR(err);
    // The first error is the one the terminal leads with ("restore: …").
    const std::string message = err.message();
    EXPECT_EQ(message.substr(0, message.find('\n')), c.want);
    EXPECT_ERR_IS(err, store::ErrNoAnswer);
    EXPECT_ERR_IS(err, httpclient::ErrClientTimeout);
    std::vector<std::string> said = lines_;
    said.push_back(message);
    for (const std::string& line : said)
      for (const char* raw : {"deadline", "Client.Timeout", "timed out", "timeout"})
        EXPECT_EQ(line.find(raw), std::string::npos) << raw << " in: " << line;
  }
}

TEST_F(RunBackupTest, ABackupOfTheSameSecondGetsItsOwnName) {
  // Another backup of the same second is writing its .tmp, or has finished
  // its archive (and one numbered after it): this one takes the next free
  // number, never writing into or replacing the other's files.
  fs::create_directories(base_ / "backups");
  struct Case {
    const char* other;
    std::vector<std::string> taken;  // suffixes of "vemo-backup-<stamp>" present before
    std::string want;                // the suffix this backup gets
  };
  const Case cases[] = {
      {"still writing", {".tar.gz.tmp"}, "-2.tar.gz"},
      {"finished", {".tar.gz"}, "-2.tar.gz"},
      // A number whose archive another backup is still writing is free
      // until that one links it; that one then moves on.
      {"finished twice, third writing", {".tar.gz", "-2.tar.gz", "-3.tar.gz.tmp"}, "-3.tar.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.other);
    fs::remove_all(base_ / "backups");
    fs::create_directories(base_ / "backups");
    // Every second the backup may start in is taken the same way.
    std::vector<std::string> stamps;
    for (int d = 0; d <= 3; ++d)
      stamps.push_back(core::Now().Add(std::chrono::seconds(d)).Local().Format("20060102-150405"));
    for (const auto& t : stamps)
      for (const auto& suffix : c.taken) writeFile(base_ / "backups" / ("vemo-backup-" + t + suffix), "other backup");
    auto written = backup();
    ASSERT_OK(written);
    const std::string name = fs::path(*written).filename().string();
    bool expected = false;
    for (const auto& t : stamps) expected = expected || name == "vemo-backup-" + t + c.want;
    EXPECT_TRUE(expected) << name;
    EXPECT_NE(readFile(*written), "other backup");
    // Nothing of this backup stays besides its archive.
    EXPECT_EQ(archivesWritten().size(), stamps.size() * c.taken.size() + 1);
    for (const auto& t : stamps)
      for (const auto& suffix : c.taken)
        EXPECT_EQ(readFile(base_ / "backups" / ("vemo-backup-" + t + suffix)), "other backup") << suffix;
    EXPECT_TRUE(onQdrant().empty());
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

TEST_F(RunBackupTest, ArchivesAgreeWithTheCollectionWhileTransactionsCommit) {
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = manifest_;
  ix->DataDir = cfg_.DataDir;
  auto srv = Server::New(nullptr, ix, cfg_);
  std::atomic<bool> stop{false};
  std::atomic<int> committed{0};
  std::thread committer([&] {
    for (int i = 100; !stop.load(); ++i) {
      auto unlock = srv->lockLibraryTransaction();
      commitDoc(i, 2ms);
      unlock();
      committed.fetch_add(1);
    }
  });
  std::vector<std::string> archives;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) std::this_thread::sleep_for(1050ms);  // one archive name per second
    auto written = backup(core::Context::Background(), [&] { return srv->holdLibraryForBackup(); });
    ASSERT_OK(written);
    archives.push_back(*written);
  }
  stop.store(true);
  committer.join();
  ASSERT_GT(committed.load(), 4) << "the transactions did not run beside the backups";

  std::set<size_t> sizes;
  for (const auto& path : archives) {
    SCOPED_TRACE(path);
    ArchivedDocs docs = archivedDocs(path);
    EXPECT_EQ(docs.manifest, docs.snapshot);
    sizes.insert(docs.manifest.size());
  }
  EXPECT_GT(sizes.size(), 1u) << "every archive saw the same state: the test proves nothing";
}

TEST(BackupHold, HoldsTheLibraryAndTheLearningStoreUntilReleased) {
  testing::JobServer js;
  auto learned = learning::LoadLearning(js.dir.path(), nullptr, nullptr);
  ASSERT_NE(learned, nullptr);
  js.srv->Agent = std::make_shared<agent::Agent>();
  js.srv->Agent->Learning = learned;

  std::function<void()> release = js.srv->holdLibraryForBackup();
  std::atomic<bool> libraryTaken{false}, learningTaken{false};
  std::thread library([&] {
    auto unlock = js.srv->lockLibraryTransaction();
    libraryTaken.store(true);
    unlock();
  });
  std::thread learning([&] {
    learned->LockChanges();
    learningTaken.store(true);
    learned->UnlockChanges();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(libraryTaken.load()) << "a library transaction ran during the hold";
  EXPECT_FALSE(learningTaken.load()) << "a learning change ran during the hold";
  release();
  library.join();
  learning.join();
  EXPECT_TRUE(libraryTaken.load());
  EXPECT_TRUE(learningTaken.load());
}

using RestoreTest = BackupFixture;

// Every file of the state folder except the backups folder.
std::map<std::string, std::string> stateFiles(const fs::path& base) { return filesBelow(base, "backups"); }

TEST_F(RestoreTest, PutsTheArchiveBackAndKeepsACopyOfTheCurrentFiles) {
  auto written = backup();
  ASSERT_OK(written);
  const auto atBackup = stateFiles(base_);
  const std::set<std::string> idsAtBackup = pointDocIDs();

  // Change everything after the backup.
  auto changed = cfg_;
  changed.CrawlMaxPages = 99;
  ASSERT_OK(config::Save((base_ / "config.json").string(), changed));
  writeFile(base_ / "policy.json", "{}");
  writeFile(data() / "policy_versions/v2.json", "v2 changed");
  writeFile(data() / "later.json", "{}");
  writeFile(data() / "connected.json", "{\"api_key\":\"newer\"}");
  commitDoc(50);
  const auto beforeRestore = stateFiles(base_);
  lines_.clear();

  // A relative path is taken below the state folder.
  const std::string rel = "backups/" + fs::path(*written).filename().string();
  ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, rel,
                          [&](std::string_view l) { lines_.emplace_back(l); }));

  auto now = stateFiles(base_);
  for (const auto& [name, bytes] : atBackup) {
    if (name == "data/connected.json" || name == "data/manifest.json.journal") continue;
    EXPECT_EQ(now[name], bytes) << name;
  }
  // The journal of the replaced library (here holding doc-50) is gone: the
  // restored manifest.json is whole and is not replayed over.
  EXPECT_FALSE(fs::exists(data() / "manifest.json.journal"));
  {
    auto restored = indexer::LoadManifest(cfg_.DataDir);
    ASSERT_OK(restored->PersistenceError());
    std::set<std::string> ids;
    for (const auto& r : restored->List()) ids.insert(r.DocID);
    EXPECT_EQ(ids, idsAtBackup);
  }
  // A data file the archive does not hold belonged to the library it
  // replaced, and goes; the connection's secrets never leave the machine
  // and stay.
  EXPECT_EQ(now.count("data/later.json"), 0u);
  EXPECT_EQ(now["data/connected.json"], "{\"api_key\":\"newer\"}");
  EXPECT_EQ(pointDocIDs(), idsAtBackup);

  // The pre-restore copy holds the files as they were just before, privately.
  std::vector<fs::path> pre;
  for (const auto& e : fs::directory_iterator(base_ / "backups"))
    if (e.path().filename().string().starts_with("pre-restore-")) pre.push_back(e.path());
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(permOf(pre[0]), 0700u);
  EXPECT_EQ(permOf(pre[0] / "data/policy_versions"), 0700u);
  EXPECT_EQ(permOf(pre[0] / "config.json"), 0600u);
  auto saved = filesBelow(pre[0]);
  EXPECT_EQ(saved["config.json"], beforeRestore.at("config.json"));
  EXPECT_EQ(saved["policy.json"], "{}");
  EXPECT_EQ(saved["data/policy_versions/debug.LOG"], "log");  // the folder is copied whole
  EXPECT_EQ(saved["data/manifest.json.journal"], beforeRestore.at("data/manifest.json.journal"));
  EXPECT_EQ(saved.count("data/connected.json"), 0u);
  EXPECT_EQ(saved.count("data/notes.txt"), 0u);

  const std::vector<std::string> wantLines{
      "unpacking backup…",
      "saving current governance files to backups/" + pre[0].filename().string(),
      "snapshotting current Qdrant state for rollback…",
      "uploading Qdrant snapshot…",
      "restoring governance files…",
      "restore complete — start VE MO again",
      std::string(restoreNextStepLine),
      "The files of the library it replaced (its settings, lessons and lists) are kept in " + pre[0].string() +
          ", less than 1 MB; once you are sure you no longer need them, delete that folder to free the space.",
  };
  EXPECT_EQ(lines_, wantLines);
  // What the restore put back is private.
  EXPECT_EQ(permOf(base_ / "config.json"), 0600u);
  EXPECT_EQ(permOf(data() / "manifest.json"), 0600u);
  // The rollback snapshot is deleted on Qdrant, the temporary folder and
  // every download are gone.
  EXPECT_TRUE(onQdrant().empty()) << ::testing::PrintToString(onQdrant());
  EXPECT_TRUE(fs::is_empty(tmp_));
  // The collection holds the archive's passages: the library's safety
  // marker is gone, and so is the record of the run.
  EXPECT_FALSE(fs::exists(data() / "manifest.json.unhealthy"));
  EXPECT_FALSE(fs::exists(base_ / "backups/.in-flight"));
}

TEST_F(RestoreTest, CreatesAMissingDataFolderPrivately) {
  auto written = backup();
  ASSERT_OK(written);
  fs::remove_all(data());
  ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written, nullptr));
  EXPECT_EQ(permOf(data()), 0700u);
  EXPECT_EQ(permOf(data() / "policy_versions"), 0700u);
}

TEST_F(RestoreTest, AFailureAtEachGovernanceCopyLeavesEveryFileAsBefore) {
  // The archive holds files that are gone by the restore, in folders that
  // are gone too: the restore adds them, the rollback must remove them.
  writeFile(data() / "policy_versions/sub/v3.json", "v3");
  writeFile(data() / "extra.json", "{}");
  auto written = backup();
  ASSERT_OK(written);
  fs::remove_all(data() / "policy_versions/sub");
  fs::remove(data() / "extra.json");
  writeFile(base_ / "policy.json", "{\"rules\":[]}");
  writeFile(data() / "policy_versions/v1.json", "v1 now");
  commitDoc(60);
  const auto before = stateFiles(base_);
  const std::set<std::string> idsBefore = pointDocIDs();
  ASSERT_TRUE(idsBefore.count("doc-60"));

  // Fail the k-th rename into place, for every k until the restore succeeds.
  int failures = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE("rename " + std::to_string(k));
    int renames = 0;
    RestoreOptions options;
    options.files.rename = [&](const std::string& from, const std::string& to) -> core::Error {
      if (++renames == k) return core::Errorf("rename {}: injected failure", to);
      return platform::Rename(from, to);
    };
    core::Error err = RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written, nullptr, options);
    if (!err) break;
    ++failures;
    EXPECT_TRUE(err.message().starts_with("restore governance files: rename ")) << err.message();
    EXPECT_EQ(err.message().find('\n'), std::string::npos) << "a rollback step failed: " << err.message();
    EXPECT_EQ(stateFiles(base_), before);
    EXPECT_FALSE(fs::exists(data() / "policy_versions/sub")) << "a folder the restore made stayed";
    EXPECT_EQ(pointDocIDs(), idsBefore);
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
  // config.json, policy.json, three data files and three rulebook versions.
  EXPECT_EQ(failures, 8);
}

// A search index without the collection yet (a new computer, a new folder)
// has nothing to protect: the restore goes ahead and creates it, and when
// the files then fail, going back removes it again.
TEST_F(RestoreTest, ASearchIndexWithoutTheCollectionIsRestoredInto) {
  auto written = backup();
  ASSERT_OK(written);
  const std::set<std::string> idsAtBackup = pointDocIDs();
  auto dropCollection = [&] {
    httpclient::Client client(httpclient::Options{});
    auto r = client.Do(core::Context::Background(), httpclient::Request{.Method = "DELETE",
                                                                         .URL = q_->URL() + "/collections/vemo",
                                                                         .Headers = {},
                                                                         .Body = {}});
    ASSERT_OK(r);
    ASSERT_EQ(r->StatusCode, 200) << r->Body;
    ASSERT_FALSE(q_->HasCollection("vemo"));
  };
  dropCollection();

  // The files fail: the collection the restore made is removed again.
  RestoreOptions failing;
  int renames = 0;
  failing.files.rename = [&renames](const std::string& from, const std::string& to) -> core::Error {
    if (++renames == 1) return core::Errorf("rename {}: injected failure", to);
    return platform::Rename(from, to);
  };
  core::Error err = RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written, nullptr, failing);
  ASSERT_ERR(err);
  EXPECT_TRUE(err.message().starts_with("restore governance files: rename ")) << err.message();
  EXPECT_EQ(err.message().find('\n'), std::string::npos) << "a rollback step failed: " << err.message();
  EXPECT_FALSE(q_->HasCollection("vemo"));

  lines_.clear();
  ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written,
                          [&](std::string_view l) { lines_.emplace_back(l); }));
  EXPECT_EQ(pointDocIDs(), idsAtBackup);
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), "the search index has no collection yet; nothing to protect"),
            lines_.end())
      << ::testing::PrintToString(lines_);
  EXPECT_EQ(q_->Calls(Q::kCreateSnapshot), 1) << "only the backup's snapshot was taken";
  EXPECT_TRUE(fs::is_empty(tmp_));
}

TEST_F(RestoreTest, AFailedUploadBringsTheCollectionBack) {
  auto written = backup();
  ASSERT_OK(written);
  const std::set<std::string> idsAtBackup = pointDocIDs();
  commitDoc(70);
  const auto before = stateFiles(base_);
  const std::set<std::string> idsBefore = pointDocIDs();

  // The upload is applied on Qdrant but its answer is lost: the collection
  // already holds the archive's points when the restore sees the failure.
  struct Case {
    const char* what;
    bool rollbackFails;
    std::string want;  // contained in the error
    std::string lastLine;
    std::set<std::string> ids;  // in the collection afterwards
  };
  const std::vector<Case> cases{
      {"the rollback upload succeeds", false, "The search index closed the connection while the archive was being sent.",
       "previous Qdrant state restored", idsBefore},
      {"the rollback upload fails too", true,
       "\nrestore previous Qdrant snapshot: qdrant snapshot upload: status 500: "
       "{\"status\":{\"error\":\"Service internal error: broken\"},\"time\":0.0}",
       "previous Qdrant state could not be restored: ", idsAtBackup},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    q_->ClearFaults(Q::kUploadSnapshot);
    q_->ClearRecord();
    const int calls = q_->Calls(Q::kUploadSnapshot);
    q_->FailCall(Q::kUploadSnapshot, calls + 1, {.TruncateAfter = 0});
    if (c.rollbackFails) q_->FailWith(Q::kUploadSnapshot, calls + 2, 500, "Service internal error: broken");
    lines_.clear();
    core::Error err = RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written,
                                    [&](std::string_view l) { lines_.emplace_back(l); });
    ASSERT_ERR(err);
    EXPECT_TRUE(err.message().starts_with("The search index closed the connection while the archive was being sent."))
        << err.message();
    EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find('\n') != std::string::npos, c.rollbackFails) << err.message();
    ASSERT_FALSE(lines_.empty());
    EXPECT_TRUE(lines_.back().starts_with(c.lastLine)) << lines_.back();
    auto uploads = q_->Requests(Q::kUploadSnapshot);
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(pointDocIDs(), c.ids);
    // The governance files were not touched; the library's safety marker
    // stays only where the collection could not be brought back.
    auto now = stateFiles(base_);
    EXPECT_EQ(now.erase("data/manifest.json.unhealthy") == 1, c.rollbackFails);
    EXPECT_EQ(now, before);
    fs::remove(data() / "manifest.json.unhealthy");
    EXPECT_TRUE(fs::is_empty(tmp_));
  }
}

TEST_F(RestoreTest, RefusesBeforeUnpackingWhileSomethingListens) {
  auto written = backup();
  ASSERT_OK(written);
  auto listener = demo::ScriptedServer::Start();
  ASSERT_OK(listener);
  cfg_.ListenAddr = "127.0.0.1:" + std::to_string((*listener)->Port());
  q_->ClearRecord();
  const int creates = q_->Calls(Q::kCreateSnapshot);
  core::Error err = RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written,
                                  [&](std::string_view l) { ADD_FAILURE() << "logged " << l; });
  ASSERT_ERR(err);
  EXPECT_EQ(err.message(), "VE MO appears to be running on " + cfg_.ListenAddr + " — stop it before restore");
  EXPECT_TRUE(fs::is_empty(tmp_));
  EXPECT_EQ(q_->Calls(Q::kCreateSnapshot), creates);
  for (const auto& e : fs::directory_iterator(base_ / "backups"))
    EXPECT_FALSE(e.path().filename().string().starts_with("pre-restore-"));
}

// Writes a tar + gzip archive of (name, content) entries; a name ending in
// "/" is a folder.
void writeArchive(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& [name, data] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    const bool dir = name.ends_with("/");
    archive_entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, dir ? 0755 : 0644);
    archive_entry_set_size(e, dir ? 0 : static_cast<la_int64_t>(data.size()));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    if (!data.empty()) archive_write_data(a, data.data(), data.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

TEST_F(RestoreTest, RefusesArchivesItCannotUse) {
  const fs::path archive = fs::path(workDir_.path()) / "in.tar.gz";
  const std::string big(8 << 20, '\0');
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string want;  // the error's text, or its start when it ends in "*"
    uint64_t freeSpace = 1ull << 40;
  };
  const std::vector<Case> cases{
      {"no qdrant folder", {{"config.json", "{}"}}, archive.string() + " is not a VE MO backup, so nothing was changed."},
      {"no config.json", {{"qdrant/s.snapshot", "x"}},
       archive.string() + " is not a VE MO backup, so nothing was changed."},
      {"an empty qdrant folder", {{"config.json", "{}"}, {"qdrant/", ""}}, "backup does not contain a Qdrant snapshot"},
      {"a path leaving the folder", {{"config.json", "{}"}, {"../x", "evil"}}, "unsafe archive path \"../x\""},
      {"a gzip bomb", {{"qdrant/s.snapshot", big}}, "not enough free space to unpack the backup", 4u << 20},
  };
  const auto before = stateFiles(base_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeArchive(archive, c.entries);
    RestoreOptions options;
    options.unpack.freeSpace = [&](const std::string&) -> core::Result<uint64_t> { return c.freeSpace; };
    options.unpack.margin = 1 << 20;
    core::Error err = RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive, nullptr, options);
    ASSERT_ERR(err);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(err.message().starts_with(c.want.substr(0, c.want.size() - 1))) << err.message();
    } else {
      EXPECT_EQ(err.message(), c.want);
    }
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary folder stayed";
    EXPECT_FALSE(fs::exists(base_ / "backups")) << "a pre-restore copy was made";
    EXPECT_EQ(stateFiles(base_), before);
    EXPECT_EQ(q_->Calls(Q::kCreateSnapshot), 0);
  }
  // Files that are no tar + gzip stream at all: 2 GiB of zeros (sparse, so
  // it costs no disk), bytes that are not gzip, and gzip around bytes that
  // are not tar. Each is named as no backup, before anything is saved.
  const std::string notBackup = archive.string() + " is not a VE MO backup, so nothing was changed.";
  const std::vector<std::pair<const char*, std::function<void()>>> hostile{
      {"2 GiB of zeros", [&] {
         fs::remove(archive);
         std::ofstream(archive, std::ios::binary).close();
         fs::resize_file(archive, 2ull << 30);
       }},
      {"garbage", [&] { writeFile(archive, std::string(4096, '\x5a') + "not an archive"); }},
      {"gzip of garbage", [&] {
         struct archive* a = archive_write_new();
         archive_write_add_filter_gzip(a);
         archive_write_set_format_raw(a);
         archive_write_open_filename(a, archive.c_str());
         struct archive_entry* e = archive_entry_new();
         archive_entry_set_filetype(e, AE_IFREG);
         const std::string junk(100000, '\x7f');
         archive_entry_set_size(e, static_cast<la_int64_t>(junk.size()));
         archive_write_header(a, e);
         archive_write_data(a, junk.data(), junk.size());
         archive_entry_free(e);
         archive_write_close(a);
         archive_write_free(a);
       }},
  };
  for (const auto& [what, make] : hostile) {
    SCOPED_TRACE(what);
    make();
    core::Error err = RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive, nullptr);
    EXPECT_EQ(err.message(), notBackup);
    EXPECT_TRUE(fs::is_empty(tmp_)) << "the temporary folder stayed";
    EXPECT_FALSE(fs::exists(base_ / "backups")) << "a pre-restore copy was made";
    EXPECT_EQ(stateFiles(base_), before);
    EXPECT_EQ(q_->Calls(Q::kCreateSnapshot), 0);
  }
  fs::remove(archive);
  EXPECT_EQ(RestoreBackup(core::Context::Background(), base_.string(), cfg_, "", nullptr).message(),
            "backup archive path required");
}

// A restore that fails at the search index says what happened in words, in
// its error (what the terminal prints) and in its lines: the client's own
// text (`Post "…": EOF`, `dial tcp …: connection refused`) is kept only in
// the details for the log.
TEST_F(RestoreTest, AFailureAtTheSearchIndexIsSaidInWords) {
  auto written = backup();
  ASSERT_OK(written);
  struct Case {
    std::string name;
    std::function<config::Config()> arrange;  // the configuration restored with
    std::vector<std::string> said;            // in the error, each
    std::string detail;                       // in one of the details for the log
  };
  const std::vector<Case> cases{
      {"the search index is not running",
       [&] {
         config::Config off = cfg_;
         off.QdrantURL = "http://" + closedLoopbackAddr();
         return off;
       },
       {"the current search index could not be saved first, so nothing was changed: The search index is not "
        "running."},
       "connection refused"},
      {"it closes the connection while the library's collection is copied first",
       [&] {
         q_->FailCall(Q::kDownloadSnapshot, q_->Calls(Q::kDownloadSnapshot) + 1, {.Drop = true});
         return cfg_;
       },
       {"the current search index could not be saved first, so nothing was changed: The search index closed the "
        "connection while a copy of the collection was being received."},
       "EOF"},
      {"it closes the connection while the archive is sent",
       [&] {
         q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1, {.Drop = true});
         return cfg_;
       },
       {"The search index closed the connection while the archive was being sent."},
       "/snapshots/upload?priority=snapshot\": EOF"},
      // Last: the marker stays for the next start.
      {"it closes the connection again while the saved library is sent back",
       [&] {
         q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1, {.Drop = true});
         q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 2, {.Drop = true});
         return cfg_;
       },
       {"The search index closed the connection while the archive was being sent.",
        "The search index closed the connection while the saved library was being sent."},
       "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q_->ClearFaults(Q::kDownloadSnapshot);
    q_->ClearFaults(Q::kUploadSnapshot);
    const config::Config cfg = c.arrange();
    lines_.clear();
    core::Error err = RestoreBackup(core::Context::Background(), base_.string(), cfg, *written,
                                    [&](std::string_view l) { lines_.emplace_back(l); });
    ASSERT_ERR(err);
    for (const std::string& words : c.said) EXPECT_TRUE(core::Contains(err.message(), words)) << err.message();
    std::vector<std::string> read = lines_;
    read.push_back(err.message());
    for (const std::string& text : read) {
      for (const char* raw : {"Post \"", "Get \"", "dial tcp", "connection refused", ": EOF"})
        EXPECT_FALSE(core::Contains(text, raw)) << text;
    }
    const std::vector<std::string> details = IndexFailureDetails(err);
    EXPECT_TRUE(std::any_of(details.begin(), details.end(),
                            [&](const std::string& d) { return core::Contains(d, c.detail); }))
        << ::testing::PrintToString(details);
  }
  q_->ClearFaults(Q::kUploadSnapshot);
}

// Whether a file begins as a backup archive, looked at before a restore
// starts anything.
TEST_F(RestoreTest, AFileThatIsNoBackupIsToldBeforeAnythingStarts) {
  auto written = backup();
  ASSERT_OK(written);
  const fs::path file = fs::path(workDir_.path()) / "in.tar.gz";
  const std::string notBackup = file.string() + " is not a VE MO backup, so nothing was changed.";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string want;  // the error's text, "" for none
  };
  const std::vector<Case> cases{
      {"a backup", [&] { fs::copy_file(*written, file, fs::copy_options::overwrite_existing); }, ""},
      {"an empty file", [&] { writeFile(file, ""); }, notBackup},
      {"text", [&] { writeFile(file, "these are my notes, not an archive\n"); }, notBackup},
      {"a folder", [&] { fs::create_directories(file); }, notBackup},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.make();
    core::Error err = CheckBackupArchive(file.string());
    if (c.want.empty()) {
      EXPECT_OK(err);
    } else {
      EXPECT_EQ(err.message(), c.want);
      EXPECT_TRUE(err.Is(ErrNotBackupArchive));
    }
  }
  fs::remove_all(file);
  EXPECT_ERR_IS(CheckBackupArchive(file.string()), core::ErrNotExist);
}

TEST(BackupRoutes, StartsOneBackupAtATimeAndReportsTheFolder) {
  testing::Harness h;
  h.srv->BaseDir = h.dir.path();
  h.srv->ProgramPath = "/opt/VE MO/bin/vemo";
  auto status = h.get("/api/backup/status");
  ASSERT_OK(status);
  EXPECT_EQ(status->Status, 200);
  auto body = core::json::Value();
  ASSERT_OK(core::json::Unmarshal(status->Body, body));
  EXPECT_EQ(body.Find("last_backup")->String(), "");
  EXPECT_EQ(body.Find("backups_folder")->String(), h.dir.path() + "/backups");
  ASSERT_TRUE(body.Find("backups")->IsArray());
  EXPECT_EQ(body.Find("backups")->Items().size(), 0u);

  // While the first backup waits for Qdrant, a second is refused.
  h.qdrant->FailCall(Q::kCreateSnapshot, 1, {.Delay = 60s});
  auto first = h.send("POST", "/api/backup");
  ASSERT_OK(first);
  EXPECT_EQ(first->Status, 200) << first->Body;
  auto job = core::json::Value();
  ASSERT_OK(core::json::Unmarshal(first->Body, job));
  EXPECT_EQ(job.Find("name")->String(), "backup");
  EXPECT_EQ(job.Find("status")->String(), "running");
  auto second = h.send("POST", "/api/backup");
  ASSERT_OK(second);
  EXPECT_EQ(second->Status, 409);
  EXPECT_EQ(second->Body, "A backup is already running; wait for it to finish.\n");
  auto running = h.srv->runningJobByName("backup");
  ASSERT_NE(running, nullptr);
  // Cancelled only once its snapshot request (the delayed first call) has
  // arrived; cancelled earlier, the next backup's request would be the
  // first call and wait out the delay.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return h.qdrant->Calls(Q::kCreateSnapshot) > 0; }));
  h.srv->cancelJobByPerson(running->ID);
  EXPECT_EQ(testing::waitEnded(*h.srv, *running).Status, "cancelled");

  // Once it ended, another starts and its archive is listed.
  auto third = h.send("POST", "/api/backup");
  ASSERT_OK(third);
  ASSERT_EQ(third->Status, 200) << third->Body;
  if (auto done = h.srv->runningJobByName("backup")) {
    EXPECT_EQ(testing::waitEnded(*h.srv, *done).Status, "done");
  }
  status = h.get("/api/backup/status");
  ASSERT_OK(status);
  ASSERT_OK(core::json::Unmarshal(status->Body, body));
  EXPECT_NE(body.Find("last_backup")->String(), "");
  ASSERT_EQ(body.Find("backups")->Items().size(), 1u);
  const auto& file = body.Find("backups")->Items()[0];
  EXPECT_TRUE(file.Find("file")->String().starts_with("backups/vemo-backup-"));
  EXPECT_GT(file.Find("size_mb")->Float64(), 0.0);
  EXPECT_OK(core::ParseRFC3339(file.Find("date")->String()));
  // Where it was written and how to restore it.
  const std::string path = file.Find("path")->String();
  EXPECT_EQ(path, h.dir.path() + "/" + file.Find("file")->String());
  EXPECT_TRUE(fs::is_regular_file(path)) << path;
  EXPECT_EQ(file.Find("restore_command")->String(), RestoreCommand("/opt/VE MO/bin/vemo", path));
  EXPECT_EQ(body.Find("docs_count")->Float64(), 0.0);
}

// POST /api/backup asks the search index through the served client, made
// for its job: a count the index holds ends at that client's bound, and
// the job says so in words.
TEST(BackupRoutes, ABackupAsksTheIndexThroughTheServedClient) {
  testing::HarnessOptions o;
  o.store.Bounds.Count = 300ms;
  testing::Harness h(o);
  h.srv->BaseDir = h.dir.path();
  h.qdrant->SetFault(Q::kGetCollection, {.Stall = true});
  auto started = h.send("POST", "/api/backup");
  ASSERT_OK(started);
  ASSERT_EQ(started->Status, 200) << started->Body;
  core::json::Value job;
  ASSERT_OK(core::json::Unmarshal(started->Body, job));
  const std::string url = fmt::format("/api/jobs/{}", static_cast<int64_t>(job.Find("id")->Float64()));
  core::json::Value ended;
  std::string text;
  ASSERT_TRUE(vemo::testing::WaitUntil(
      [&] {
        auto got = h.get(url);
        if (!got || core::json::Unmarshal(got->Body, ended) || ended.Find("status") == nullptr) return false;
        text = got->Body;
        return ended.Find("status")->String() != "running";
      },
      std::chrono::seconds(60)));
  h.qdrant->ClearFaults(Q::kGetCollection);
  EXPECT_EQ(ended.Find("status")->String(), "failed");
  const std::string said =
      "The search index did not answer within 300 ms, so no backup was made. Try again once it answers; if it keeps "
      "not answering, restart VE MO.";
  EXPECT_TRUE(core::Contains(text, said)) << text;
}

// A backup whose snapshot the index takes and holds without answering. The
// snapshot is asked through the served client, whose snapshot bound is long,
// so once the request is held past HeldAfter the backup is work the index
// holds: Restart and Turn off are accepted rather than asking to wait for
// it, and the stop that follows ends the backup at once, in words, with no
// archive written and the index's points and the library left as they were.
TEST(BackupRoutes, RestartAndTurnOffEndABackupWhoseSnapshotTheIndexHolds) {
  for (const std::string way : {"restart", "turn off"}) {
    SCOPED_TRACE(way);
    testing::HarnessOptions o;
    o.store.Bounds.Snapshot = 10min;
    o.store.HeldAfter = 50ms;
    o.store.Watch = store::IndexWatch::New();
    testing::Harness h(o);
    h.srv->BaseDir = h.dir.path();
    h.srv->IndexWatch = o.store.Watch;
    std::atomic<int> restarts{0}, shutdowns{0};
    h.srv->Restart = [&] { ++restarts; };
    h.srv->RequestShutdown = [&] { ++shutdowns; };
    h.srv->ShutdownQdrant = [](const core::Context&) { return std::pair<std::string, core::Error>{"stopped", {}}; };
    putDocPoint(h.qdrant->URL(), 1);
    putDocPoint(h.qdrant->URL(), 2);
    const int64_t points = h.qdrant->PointCount("vemo");
    ASSERT_EQ(points, 2);
    h.qdrant->SetFault(Q::kCreateSnapshot, {.Stall = true});

    auto started = h.send("POST", "/api/backup");
    ASSERT_OK(started);
    ASSERT_EQ(started->Status, 200) << started->Body;
    std::shared_ptr<Job> job = h.srv->runningJobByName("backup");
    ASSERT_TRUE(job);
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return h.qdrant->Calls(Q::kCreateSnapshot) == 1; }, 60s))
        << "the backup never asked for its snapshot";
    EXPECT_TRUE(vemo::testing::WaitUntil([&] { return h.srv->IndexWatch->Now().Held > 0; }, 30s))
        << "the snapshot request was not held through the served client";
    EXPECT_EQ(h.srv->heldJobCount(), 1);
    const auto held = std::chrono::steady_clock::now();

    const std::string path = way == "restart" ? "/api/restart" : "/api/shutdown";
    auto pressed = h.send("POST", path, "{}");
    ASSERT_OK(pressed);
    EXPECT_EQ(pressed->Status, 200) << pressed->Body;
    if (way == "restart") {
      EXPECT_TRUE(vemo::testing::WaitUntil([&] { return restarts.load() == 1; }));
    } else {
      EXPECT_TRUE(vemo::testing::WaitUntil([&] { return shutdowns.load() == 1; }));
    }
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20s);
    core::CancelScope scope(cancel);
    const core::Error stopErr = h.srv->Shutdown(ctx);
    jobResponse ended = testing::waitEnded(*h.srv, *job);
    EXPECT_LT(std::chrono::steady_clock::now() - held, 60s) << "the stop waited for the snapshot's bound";
    auto whole = h.srv->jobSnapshotByID(job->ID);
    ASSERT_TRUE(whole && whole->Log);
    const std::string shown = core::JoinStrings(*whole->Log, "\n");
    // Ended by the stop, or cut short by the index in the moment between
    // the stop ending the held request and cancelling the jobs: either way
    // said in words, and the stop reports an error only for the latter.
    if (ended.Status == "failed") {
      EXPECT_TRUE(whole->Log->back().starts_with("ERROR: The search index did not answer")) << shown;
      if (stopErr) {
        EXPECT_TRUE(stopErr.message().starts_with(
            "job \"backup\" stopped with an error: The search index did not answer"))
            << stopErr.message();
      }
    } else {
      EXPECT_EQ(ended.Status, "cancelled") << shown;
      EXPECT_EQ(whole->Log->back(), "cancelled") << shown;
      EXPECT_OK(stopErr);
    }
    for (const char* technical : {"context canceled", "context deadline exceeded", "qdrant", "POST /collections"}) {
      EXPECT_EQ(shown.find(technical), std::string::npos) << technical << "\n" << shown;
    }
    // Nothing was written in place of a backup, and nothing was taken away.
    std::vector<std::string> written;
    if (fs::exists(h.dir / "backups")) {
      for (const auto& e : fs::directory_iterator(h.dir / "backups")) written.push_back(e.path().filename().string());
    }
    EXPECT_EQ(written, std::vector<std::string>{});
    EXPECT_EQ(h.qdrant->PointCount("vemo"), points);
  }
}

// POST /api/backup runs under the locks that keep the archive consistent:
// a backup started while a library transaction or a learning change holds
// its lock waits for it without touching the collection, and its archive
// holds the change in the collection and in the state files alike.
TEST(BackupRoutes, ABackupWaitsForTheChangeInProgress) {
  using Release = std::function<void()>;
  struct Case {
    const char* holder;
    std::function<Release(Server&, learning::Learning&)> take;
  };
  const Case cases[] = {
      {"a library transaction", [](Server& s, learning::Learning&) { return s.lockLibraryTransaction(); }},
      {"a learning change",
       [](Server&, learning::Learning& l) -> Release {
         l.LockChanges();
         return [&l] { l.UnlockChanges(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    testing::Harness h(testing::HarnessOptions{.serve = false});
    h.srv->BaseDir = h.dir.path();
    auto learned = learning::LoadLearning(h.dir.path(), nullptr, nullptr);
    ASSERT_NE(learned, nullptr);
    h.srv->Agent = std::make_shared<agent::Agent>();
    h.srv->Agent->Learning = learned;
    h.Serve();

    // The change: a document's point first, its manifest record later.
    Release release = c.take(*h.srv, *learned);
    putDocPoint(h.qdrant->URL(), 1);
    auto started = h.send("POST", "/api/backup");
    std::shared_ptr<Job> job = h.srv->runningJobByName("backup");
    if (!started || started->Status != 200 || !job) {
      release();
      ADD_FAILURE() << "the backup did not start: " << (started ? started->Body : started.error().message());
      continue;
    }
    testing::waitFor(*h.srv, *job, [](const jobResponse& r) {
      return r.Log && std::ranges::find(*r.Log, "snapshotting the base…") != r.Log->end();
    });
    // Past its first line the backup's next step is the snapshot; while the
    // lock is held it must not come.
    const bool snapshotted =
        vemo::testing::WaitUntil([&] { return h.qdrant->Calls(Q::kCreateSnapshot) > 0; }, 300ms);
    EXPECT_FALSE(snapshotted) << "the backup snapshotted the collection while " << c.holder << " held its lock";
    EXPECT_EQ(h.srv->jobSnapshot(*job).Status, "running");
    recordDoc(*h.manifest, 1);
    release();

    jobResponse ended = testing::waitEnded(*h.srv, *job);
    ASSERT_EQ(ended.Status, "done") << (ended.Log && !ended.Log->empty() ? ended.Log->back() : "");
    std::vector<std::string> archives;
    for (const auto& e : fs::directory_iterator(h.dir / "backups")) archives.push_back(e.path().string());
    ASSERT_EQ(archives.size(), 1u);
    ArchivedDocs docs = archivedDocs(archives[0]);
    EXPECT_EQ(docs.snapshot, (std::set<std::string>{"doc-1"}));
    EXPECT_EQ(docs.manifest, docs.snapshot) << "the archive's manifest disagrees with its collection";
  }
}

// The command is one a POSIX shell runs as written: words with anything
// beyond the safe characters are single-quoted, a quote inside closed,
// escaped and reopened.
TEST(BackupStatus, TheRestoreCommandQuotesWhatAShellWouldSplit) {
  struct Case {
    std::string program, archive, want;
  };
  const Case cases[] = {
      {"/home/ana/vemo/bin/vemo", "/home/ana/vemo/backups/vemo-backup-20260301-100000.tar.gz",
       "/home/ana/vemo/bin/vemo -restore /home/ana/vemo/backups/vemo-backup-20260301-100000.tar.gz"},
      {"", "/b/x.tar.gz", "vemo -restore /b/x.tar.gz"},
      {"/opt/VE MO/bin/vemo", "/home/ana/My Files/b.tar.gz",
       "'/opt/VE MO/bin/vemo' -restore '/home/ana/My Files/b.tar.gz'"},
      {"/v", "/home/o'neil/$HOME/b.tar.gz", "/v -restore '/home/o'\\''neil/$HOME/b.tar.gz'"},
  };
  for (const Case& c : cases) EXPECT_EQ(RestoreCommand(c.program, c.archive), c.want);
}

TEST(BackupStatus, ListsArchivesNewestFirst) {
  vemo::testing::TempDir dir;
  config::Config cfg = config::Default();
  cfg.DataDir = dir / "data";
  for (const char* name :
       {"vemo-backup-20260301-090507.tar.gz", "vemo-backup-20260301-100000.tar.gz",
        "vemo-backup-20260301-100000-2.tar.gz", "vemo-backup-20260301-100000-10.tar.gz",
        "vemo-backup-20260228-235959.tar.gz", "vemo-backup-20260301-110000.tar.gz.tmp", "other.tar.gz"})
    writeFile(fs::path(dir.path()) / "backups" / name, std::string(1 << 19, 'x'));
  writeFile(fs::path(cfg.DataDir) / "backup.json", R"({"last_backup": "2026-03-01T10:00:00+01:00"})");
  auto report = ReadBackupStatus(dir.path(), cfg);
  ASSERT_OK(report);
  EXPECT_EQ(report->LastBackup, "2026-03-01T10:00:00+01:00");
  std::vector<std::string> files;
  for (const auto& b : report->Backups) files.push_back(b.File);
  EXPECT_EQ(files, (std::vector<std::string>{"backups/vemo-backup-20260301-100000-10.tar.gz",
                                             "backups/vemo-backup-20260301-100000-2.tar.gz",
                                             "backups/vemo-backup-20260301-100000.tar.gz",
                                             "backups/vemo-backup-20260301-090507.tar.gz",
                                             "backups/vemo-backup-20260228-235959.tar.gz"}));
  EXPECT_DOUBLE_EQ(report->Backups[0].SizeMB, 0.5);
  // A damaged stamp reads as none.
  writeFile(fs::path(cfg.DataDir) / "backup.json", "{");
  report = ReadBackupStatus(dir.path(), cfg);
  ASSERT_OK(report);
  EXPECT_EQ(report->LastBackup, "");
}

// ---------------------------------------------------------------------------
// Runs cut short: a restore killed in its upload, a backup killed in its
// download, and what the next run (or start) finds.

// The child runs a restore (arg "restore <state folder> <archive>") or a
// backup (arg "backup <state folder>") with the configuration saved in the
// state folder, until the parent kills it.
const bool kBackupKillChildRegistered = testsupport::RegisterKillChild("backup-run", [](std::string_view arg) {
  const auto fields = core::Fields(arg);
  if (fields.size() < 2) ::_exit(2);
  const std::string base(fields[1]);
  const config::Config cfg = config::Load(base + "/config.json");
  if (fields[0] == "restore" && fields.size() == 3) {
    (void)RestoreBackup(core::Context::Background(), base, cfg, std::string(fields[2]), nullptr);
  } else if (fields[0] == "backup") {
    (void)RunBackup(core::Context::Background(), base, cfg, nullptr);
  }
  ::_exit(3);  // the parent kills it first
});

using InterruptedRunTest = BackupFixture;

// The entries of the temporary folder.
std::set<std::string> tempEntries(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST_F(InterruptedRunTest, ARestoreKilledInItsUploadNamesItsArchiveAndIsDoneByTheNextRestore) {
  auto written = backup();
  ASSERT_OK(written);
  const std::set<std::string> idsAtBackup = pointDocIDs();
  commitDoc(80);  // a document the archive does not hold

  // Qdrant applies the upload, and its answer never comes: the restore is
  // killed with the archive's collection in place and the files not yet.
  q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1,
               {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
  const pid_t child = testsupport::StartKillChild("backup-run", "restore " + base_.string() + " " + *written);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return pointDocIDs() == idsAtBackup; }, std::chrono::seconds(60)))
      << "the upload never reached the collection";
  ::kill(child, SIGKILL);
  ASSERT_TRUE(testsupport::EndedBySIGKILL(child));

  // The safety marker names the restore and its archive: the next start
  // finishes it (or the next restore does it whole, below).
  auto raw = platform::ReadFile((data() / "manifest.json.unhealthy").string());
  ASSERT_OK(raw) << "the killed restore left no safety marker";
  const indexer::ManifestMarker marker = indexer::ParseManifestMarker(*raw);
  EXPECT_EQ(marker.kind, indexer::ManifestMarker::Kind::Transaction);
  const auto target = indexer::ParseRestoreOperation(marker.Operation);
  ASSERT_TRUE(target.has_value()) << marker.Operation;
  EXPECT_EQ(target->archive, *written);
  EXPECT_EQ(static_cast<uintmax_t>(target->size), fs::file_size(*written));
  // The killed run's work is still there: its unpacked archive, its
  // rollback snapshot on Qdrant.
  EXPECT_FALSE(fs::is_empty(tmp_));
  EXPECT_FALSE(onQdrant().empty());

  // The next restore does the whole restore, removes the marker, and clears
  // what the killed one left.
  q_->ClearFaults(Q::kUploadSnapshot);
  lines_.clear();
  ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written,
                          [&](std::string_view l) { lines_.emplace_back(l); }));
  EXPECT_FALSE(fs::exists(data() / "manifest.json.unhealthy"));
  EXPECT_EQ(pointDocIDs(), idsAtBackup);
  std::set<std::string> restored;
  for (const auto& r : indexer::LoadManifest(cfg_.DataDir)->List()) restored.insert(r.DocID);
  EXPECT_EQ(restored, idsAtBackup);
  EXPECT_TRUE(fs::is_empty(tmp_)) << ::testing::PrintToString(tempEntries(tmp_));
  EXPECT_TRUE(onQdrant().empty()) << ::testing::PrintToString(onQdrant());
  EXPECT_FALSE(fs::exists(base_ / "backups/.in-flight"));
}

// An archive whose library names passages its collection lacks (a backup of
// a library that already needed repair) is restored, and the safety marker
// stays as a health record naming the restore and what is missing, so that
// the start's repair checks every record and its report says why: the
// record without its passage is listed to be imported again.
TEST_F(InterruptedRunTest, ARestoreWithoutEveryArchivedPassageKeepsTheSafetyMarker) {
  recordDoc(*manifest_, 90);  // a record without its passage
  auto written = backup();
  ASSERT_OK(written);
  ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written,
                          [&](std::string_view l) { lines_.emplace_back(l); }));
  auto raw = platform::ReadFile((data() / "manifest.json.unhealthy").string());
  ASSERT_OK(raw);
  const indexer::ManifestMarker marker = indexer::ParseManifestMarker(*raw);
  EXPECT_EQ(marker.kind, indexer::ManifestMarker::Kind::Health);
  const std::string missing = "the search index holds 3 passages where the backup's library names 4";
  EXPECT_EQ(marker.Reason, "the restore of " + *written + " ended with its passages not proved whole: " + missing);
  const std::string why = missing + ": VE MO checks the library against the search index when it starts";
  EXPECT_NE(std::find(lines_.begin(), lines_.end(), why), lines_.end()) << ::testing::PrintToString(lines_);

  indexer::LibraryRepairOptions o;
  o.DataDir = cfg_.DataDir;
  o.Store = std::make_shared<store::Client>(q_->URL(), "vemo");
  o.CheckSource = [](const indexer::DocRecord&) { return indexer::SourceCheck{.Readable = true}; };
  const indexer::LibraryRepairOutcome repaired = indexer::RepairLibraryManifest(core::Context::Background(), o);
  EXPECT_TRUE(repaired.Repaired) << repaired.Attention;
  EXPECT_TRUE(std::any_of(repaired.Found.begin(), repaired.Found.end(),
                          [&](const std::string& l) { return core::Contains(l, "the restore of " + *written); }))
      << ::testing::PrintToString(repaired.Found);
  auto listed = indexer::ReadRecoveryList(cfg_.DataDir);
  ASSERT_OK(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().DocID, "doc-90");
  EXPECT_FALSE(fs::exists(data() / "manifest.json.unhealthy"));
}

// The records of the library in dataDir, by id.
std::set<std::string> recordedDocIDs(const fs::path& dataDir);

// A restore whose passages are not proved whole rewrites its marker as a
// health record; when that write fails, in the restore or in the start's
// finishing, the restore's marker still names the saved library, which
// stays whole: the next start with the archive moved away puts it back.
TEST_F(InterruptedRunTest, AHealthRecordNotWrittenLeavesTheWayBack) {
  recordDoc(*manifest_, 90);  // a record without its passage
  auto written = backup();
  ASSERT_OK(written);
  commitDoc(60);  // a document the archive does not hold
  const std::set<std::string> points = pointDocIDs(), records = recordedDocIDs(data());
  persist::fileOps failMarker;
  failMarker.rename = [](const std::string& from, const std::string& to) {
    if (fs::path(to).filename() == "manifest.json.unhealthy") return core::NewError("no space left on device");
    return persist::osFileOps().rename(from, to);
  };
  struct way {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<way> ways = {
      {"the restore",
       [&] {
         RestoreOptions o;
         o.files = failMarker;
         lines_.clear();
         ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written,
                                 [&](std::string_view l) { lines_.emplace_back(l); }, o));
         EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(),
                                 [](const std::string& l) {
                                   return l.starts_with("the library's safety marker could not be rewritten (");
                                 }))
             << ::testing::PrintToString(lines_);
       }},
      {"the start's finishing",
       [&] {
         q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1,
                      {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
         const pid_t child = testsupport::StartKillChild("backup-run", "restore " + base_.string() + " " + *written);
         ASSERT_GT(child, 0);
         ASSERT_TRUE(vemo::testing::WaitUntil(
             [&] { return pointDocIDs() == std::set<std::string>{"doc-1", "doc-2", "doc-3"}; },
             std::chrono::seconds(60)));
         ::kill(child, SIGKILL);
         ASSERT_TRUE(testsupport::EndedBySIGKILL(child));
         q_->ClearFaults(Q::kUploadSnapshot);
         const CutRestore cut =
             FinishCutRestore(core::Context::Background(), base_.string(), cfg_, nullptr, "", failMarker);
         EXPECT_TRUE(cut.found);
         EXPECT_FALSE(cut.completed) << cut.line;
       }},
  };
  for (const way& w : ways) {
    SCOPED_TRACE(w.name);
    w.run();
    if (HasFatalFailure()) return;
    auto raw = platform::ReadFile((data() / "manifest.json.unhealthy").string());
    ASSERT_OK(raw);
    const auto target = indexer::ParseRestoreOperation(indexer::ParseManifestMarker(*raw).Operation);
    ASSERT_TRUE(target.has_value()) << *raw;
    EXPECT_TRUE(fs::exists(base_ / "backups" / target->saved / "qdrant")) << target->saved;

    const std::string moved = *written + ".moved";
    fs::rename(*written, moved);
    const CutRestore back = FinishCutRestore(core::Context::Background(), base_.string(), cfg_, nullptr);
    fs::rename(moved, *written);
    EXPECT_TRUE(back.wentBack) << back.line;
    EXPECT_EQ(pointDocIDs(), points);
    EXPECT_EQ(recordedDocIDs(data()), records);
    EXPECT_FALSE(fs::exists(data() / "manifest.json.unhealthy"));
  }
}

// A marker the library had before a restore that went back is the one it
// has afterwards.
TEST_F(InterruptedRunTest, ARestoreThatGoesBackPutsThePreviousMarkerBack) {
  auto written = backup();
  ASSERT_OK(written);
  const std::string previous = R"({"unsafe_at":"2026-01-01T00:00:00Z","reason":"an earlier failure"})";
  writeFile(data() / "manifest.json.unhealthy", previous);
  q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1, {.TruncateAfter = 0});
  ASSERT_ERR(RestoreBackup(core::Context::Background(), base_.string(), cfg_, *written, nullptr));
  EXPECT_EQ(readFile(data() / "manifest.json.unhealthy"), previous);
}

TEST_F(InterruptedRunTest, ABackupKilledInItsDownloadIsClearedByTheNextBackupNeverWhileItRuns) {
  // The first download stalls: that backup runs until it is killed.
  q_->FailCall(Q::kDownloadSnapshot, q_->Calls(Q::kDownloadSnapshot) + 1, {.Stall = true});
  const pid_t child = testsupport::StartKillChild("backup-run", "backup " + base_.string());
  ASSERT_GT(child, 0);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return q_->Calls(Q::kDownloadSnapshot) >= 1; }, std::chrono::seconds(60)));
  const std::set<std::string> running = tempEntries(tmp_);
  const std::set<std::string> runningOnQdrant = onQdrant();
  ASSERT_EQ(running.size(), 2u) << ::testing::PrintToString(running);  // its staging folder and its download
  ASSERT_EQ(runningOnQdrant.size(), 1u);

  // A backup beside it leaves the running one's work alone. Qdrant names
  // snapshots by the second: the second one waits for the next second, so
  // that the two snapshots are two.
  const int64_t second = core::Now().Unix();
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return core::Now().Unix() != second; }));
  auto beside = backup();
  ASSERT_OK(beside);
  EXPECT_EQ(tempEntries(tmp_), running);
  EXPECT_EQ(onQdrant(), runningOnQdrant);

  ::kill(child, SIGKILL);
  ASSERT_TRUE(testsupport::EndedBySIGKILL(child));
  // Killed, it leaves its work; the next backup clears it.
  EXPECT_EQ(tempEntries(tmp_), running);
  auto next = backup();
  ASSERT_OK(next);
  EXPECT_TRUE(fs::is_empty(tmp_)) << ::testing::PrintToString(tempEntries(tmp_));
  EXPECT_TRUE(onQdrant().empty()) << ::testing::PrintToString(onQdrant());
  std::set<std::string> inBackups;
  for (const auto& e : fs::directory_iterator(base_ / "backups")) inBackups.insert(e.path().filename().string());
  EXPECT_EQ(inBackups, (std::set<std::string>{fs::path(*beside).filename().string(),
                                              fs::path(*next).filename().string()}));
}


// ---------------------------------------------------------------------------
// A restore of another library's archive cut short, and the start after it.

// The records of the library in dataDir, by id.
std::set<std::string> recordedDocIDs(const fs::path& dataDir) {
  std::set<std::string> ids;
  for (const auto& r : indexer::LoadManifest(dataDir.string())->List()) ids.insert(r.DocID);
  return ids;
}

// The saved folders in the backups folder.
std::vector<std::string> savedLibraries(const fs::path& base) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(base / "backups", ec))
    if (e.path().filename().string().starts_with("pre-restore-")) out.push_back(e.path().filename().string());
  return out;
}

class CutRestoreTest : public BackupFixture {
 protected:
  // The archive holds doc-1..3; the library is then replaced by another
  // one (doc-50, doc-51) with its own lists, before the restore.
  void SetUp() override {
    BackupFixture::SetUp();
    if (HasFatalFailure()) return;
    auto written = backup();
    ASSERT_OK(written);
    archive_ = *written;
    archiveDocs_ = pointDocIDs();
    ASSERT_EQ(archiveDocs_, (std::set<std::string>{"doc-1", "doc-2", "doc-3"}));
    httpclient::Client client(httpclient::Options{});
    auto dropped = client.Do(core::Context::Background(),
                             httpclient::Request{.Method = "DELETE", .URL = q_->URL() + "/collections/vemo",
                                                 .Headers = {}, .Body = {}});
    ASSERT_OK(dropped);
    ASSERT_OK(q_->CreateCollection("vemo", 4));
    ASSERT_OK(manifest_->RemoveMany({"doc-1", "doc-2", "doc-3"}));
    commitDoc(50);
    commitDoc(51);
    ASSERT_OK(manifest_->Fold());
    writeFile(data() / "recovery.json", "[]");
    writeFile(data() / "imports.json", "[]");
    writeFile(data() / "learning-reembed.json", "[]");
    previousDocs_ = {"doc-50", "doc-51"};
    ASSERT_EQ(pointDocIDs(), previousDocs_);
  }

  // Runs the restore in a child killed once ready() holds.
  void killRestoreWhen(const std::function<bool()>& ready) {
    const pid_t child = testsupport::StartKillChild("backup-run", "restore " + base_.string() + " " + archive_);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(vemo::testing::WaitUntil(ready, std::chrono::seconds(60))) << "the restore never got there";
    ::kill(child, SIGKILL);
    ASSERT_TRUE(testsupport::EndedBySIGKILL(child));
    q_->ClearFaults(Q::kUploadSnapshot);
    q_->ClearFaults(Q::kDownloadSnapshot);
  }

  CutRestore finish() {
    lines_.clear();
    return FinishCutRestore(core::Context::Background(), base_.string(), cfg_,
                            [this](std::string_view l) { lines_.emplace_back(l); });
  }

  bool markerPending() const { return fs::exists(data() / "manifest.json.unhealthy"); }

  std::string archive_;
  std::set<std::string> archiveDocs_, previousDocs_;
};

// Killed while it saves the library it replaces, in the upload once Qdrant
// applied it with the archive then moved away, and in the upload: the
// start ends in one whole library each time and says which (the steps run
// in that order, each from the library the one before left).
TEST_F(CutRestoreTest, AKilledRestoreEndsAtTheNextStartInOneWholeLibrary) {
  struct step {
    std::string name;
    std::function<void(Q&)> fault;
    bool applied;  // the kill comes once the archive's collection is in place
    bool moveArchive;
  };
  const std::vector<step> steps = {
      {"saving the collection it replaces",
       [](Q& q) { q.FailCall(Q::kDownloadSnapshot, q.Calls(Q::kDownloadSnapshot) + 1, {.Stall = true}); }, false,
       false},
      {"its upload, the archive then moved away",
       [](Q& q) {
         q.FailCall(Q::kUploadSnapshot, q.Calls(Q::kUploadSnapshot) + 1,
                    {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
       },
       true, true},
      {"its upload",
       [](Q& q) {
         q.FailCall(Q::kUploadSnapshot, q.Calls(Q::kUploadSnapshot) + 1,
                    {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
       },
       true, false},
  };
  int completed = 0, undone = 0, untouched = 0;
  size_t leftInTemp = 0, leftOnIndex = 0, leftInBackups = 0;
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    const int downloads = q_->Calls(Q::kDownloadSnapshot);
    st.fault(*q_);
    if (st.applied) {
      killRestoreWhen([&] { return pointDocIDs() == archiveDocs_; });
    } else {
      killRestoreWhen([&] { return q_->Calls(Q::kDownloadSnapshot) > downloads; });
    }
    if (HasFatalFailure()) return;
    if (st.applied) {
      // The library repair alone never reads the restore as an import: it
      // changes nothing while the restore's marker is there.
      indexer::LibraryRepairOptions o;
      o.DataDir = cfg_.DataDir;
      o.Store = std::make_shared<store::Client>(q_->URL(), "vemo");
      o.CheckSource = [](const indexer::DocRecord&) { return indexer::SourceCheck{.Readable = true}; };
      const indexer::LibraryRepairOutcome repaired = indexer::RepairLibraryManifest(core::Context::Background(), o);
      EXPECT_FALSE(repaired.Repaired);
      EXPECT_EQ(pointDocIDs(), archiveDocs_) << "the repair deleted the archive's passages";
      ASSERT_TRUE(markerPending());
    }
    const std::string moved = archive_ + ".moved";
    if (st.moveArchive) fs::rename(archive_, moved);

    const CutRestore cut = finish();
    SweepEndedBackupWork(base_.string(), cfg_, "");
    if (!st.applied) {
      // Nothing was replaced and no marker written: the library is the
      // previous one, untouched.
      EXPECT_FALSE(cut.found);
      EXPECT_EQ(pointDocIDs(), previousDocs_);
      EXPECT_EQ(recordedDocIDs(data()), previousDocs_);
      // Nor is the half-saved copy kept: it holds nothing anyone needs.
      EXPECT_TRUE(savedLibraries(base_).empty()) << ::testing::PrintToString(savedLibraries(base_));
    } else if (!st.moveArchive) {
      EXPECT_TRUE(cut.completed) << cut.line;
      EXPECT_EQ(pointDocIDs(), archiveDocs_);
      EXPECT_EQ(recordedDocIDs(data()), archiveDocs_);
      EXPECT_TRUE(cut.line.starts_with("The restore of " + archive_ + " was completed")) << cut.line;
      for (const char* list : {"recovery.json", "imports.json", "learning-reembed.json"})
        EXPECT_FALSE(fs::exists(data() / list)) << list;
    } else {
      EXPECT_TRUE(cut.wentBack) << cut.line;
      EXPECT_EQ(pointDocIDs(), previousDocs_);
      EXPECT_EQ(recordedDocIDs(data()), previousDocs_);
      EXPECT_TRUE(cut.line.starts_with("The restore of " + archive_ + " was undone")) << cut.line;
      // The archive is gone: running the command alone cannot help.
      EXPECT_TRUE(core::Contains(cut.line, "bring it back to " + archive_ + " and run " +
                                               RestoreCommand("vemo", archive_) + "; or restore another backup"))
          << cut.line;
      EXPECT_TRUE(fs::exists(data() / "imports.json"));
    }
    EXPECT_FALSE(markerPending());
    EXPECT_TRUE(fs::is_empty(tmp_)) << ::testing::PrintToString(tempEntries(tmp_));
    EXPECT_TRUE(onQdrant().empty()) << ::testing::PrintToString(onQdrant());
    EXPECT_FALSE(fs::exists(base_ / "backups/.in-flight"));
    leftInTemp += tempEntries(tmp_).size();
    leftOnIndex += onQdrant().size();
    leftInBackups += fs::exists(base_ / "backups/.in-flight") ? 1 : 0;
    for (const auto& e : fs::directory_iterator(base_ / "backups")) {
      EXPECT_FALSE(fs::exists(e.path() / "qdrant")) << e.path();
      leftInBackups += fs::exists(e.path() / "qdrant") ? 1 : 0;
    }
    completed += cut.completed ? 1 : 0;
    undone += cut.wentBack ? 1 : 0;
    untouched += cut.found ? 0 : 1;
    if (st.moveArchive) fs::rename(moved, archive_);
  }
  std::cout << fmt::format(
      "cut restore kills: {} tried; the start completed {}, undid {}, found {} untouched; left after the start: {} in "
      "the temporary folder, {} snapshots on the index, {} in the backups folder\n",
      steps.size(), completed, undone, untouched, leftInTemp, leftOnIndex, leftInBackups);
}

// The start's recovery says which library a restore cut short ended in,
// once: as the restore's own sentence (never the attention state), which
// the status route carries as a notice until the person dismisses it. The
// restore is killed once Qdrant applied its upload; then, with the archive
// there, the start completes it; killed again and the archive moved away,
// the start undoes it.
TEST_F(CutRestoreTest, TheStartSaysWhichLibraryAndThePageShowsItUntilDismissed) {
  struct round {
    bool moveArchive;
    std::string opening;
  };
  const std::vector<round> rounds = {
      {true, " was undone"},
      {false, " was completed"},
  };
  for (const round& rd : rounds) {
    SCOPED_TRACE(rd.opening);
    // Each round starts from the previous library: the undone one leaves
    // it in place.
    ASSERT_EQ(pointDocIDs(), previousDocs_);
    q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1,
                 {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
    killRestoreWhen([&] { return pointDocIDs() == archiveDocs_ && markerPending(); });
    if (HasFatalFailure()) return;
    const std::string moved = archive_ + ".moved";
    if (rd.moveArchive) fs::rename(archive_, moved);

    RecoveryInputs in;
    in.stateRoot = base_.string();
    in.dataDir = cfg_.DataDir;
    in.store = std::make_shared<store::Client>(q_->URL(), "vemo");
    in.checkSource = [](const indexer::DocRecord&) { return indexer::SourceCheck{.Readable = true}; };
    in.finishRestore = [this](const core::Context& ctx) {
      return FinishCutRestore(ctx, base_.string(), cfg_, nullptr);
    };
    const std::optional<LibraryRecovery> r = RecoverLibraryAtStart(core::Context::Background(), in);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->repaired) << r->attention;
    EXPECT_EQ(r->attention, "");
    EXPECT_TRUE(r->restore.starts_with("The restore of " + archive_ + rd.opening)) << r->restore;
    EXPECT_EQ(pointDocIDs(), rd.moveArchive ? previousDocs_ : archiveDocs_);
    EXPECT_EQ(recordedDocIDs(data()), pointDocIDs());
    if (rd.moveArchive) fs::rename(moved, archive_);

    vemo::server::testing::Harness h;
    h.srv->RestoreNotice = r->restore;
    auto status = h.get("/api/status");
    ASSERT_OK(status);
    core::json::Value v;
    ASSERT_OK(core::json::Unmarshal(status->Body, v));
    ASSERT_NE(v.Find("restore_notice"), nullptr) << status->Body;
    EXPECT_EQ(v.Find("restore_notice")->String(), r->restore);
    EXPECT_EQ(v.Find("attention"), nullptr) << status->Body;
    auto dismissed = h.send("POST", "/api/restore-notice/dismiss", "{}");
    ASSERT_OK(dismissed);
    EXPECT_EQ(dismissed->Status, 200);
    status = h.get("/api/status");
    ASSERT_OK(status);
    EXPECT_FALSE(core::Contains(status->Body, "restore_notice")) << status->Body;
  }
}

TEST_F(CutRestoreTest, ACompleteRestoreKeepsNoListOfTheLibraryItReplaced) {
  ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_, nullptr));
  EXPECT_EQ(recordedDocIDs(data()), archiveDocs_);
  EXPECT_EQ(pointDocIDs(), archiveDocs_);
  for (const char* list : {"recovery.json", "imports.json", "learning-reembed.json"})
    EXPECT_FALSE(fs::exists(data() / list)) << list;
  EXPECT_FALSE(markerPending());
  // The saved library holds its lists, and no copy of its collection.
  bool saved = false;
  for (const auto& e : fs::directory_iterator(base_ / "backups")) {
    if (!e.path().filename().string().starts_with("pre-restore-")) continue;
    saved = true;
    EXPECT_TRUE(fs::exists(e.path() / "data/imports.json"));
    EXPECT_FALSE(fs::exists(e.path() / "qdrant"));
  }
  EXPECT_TRUE(saved);
}

// What a completed restore says of the library it replaced, on the
// terminal and (finished at start) on the page: how much space it keeps,
// measured as the marker goes (its files and the copy of its collection,
// which stands for the collection kept in the search index), and what to
// delete to free it.
TEST_F(CutRestoreTest, ACompleteRestoreSaysTheSpaceTheReplacedLibraryKeepsAndHowToFreeIt) {
  // Bytes of the saved folder's files (the restore's own files left out)
  // when the marker goes.
  struct measure {
    uint64_t bytes = 0;
    fs::path saved;
  };
  auto measuring = [this](std::shared_ptr<measure> m) {
    persist::fileOps ops = persist::withOSDefaults({});
    const persist::fileOps os = ops;
    const std::string marker = (data() / "manifest.json.unhealthy").string();
    ops.remove = [os, m, marker, base = base_](const std::string& path) {
      if (path == marker) {
        for (const std::string& saved : savedLibraries(base)) {
          m->saved = base / "backups" / saved;
          for (const auto& [rel, bytes] : filesBelow(m->saved))
            if (rel != ".saving" && rel != "restore-outcome") m->bytes += bytes.size();
        }
      }
      return os.remove(path);
    };
    return ops;
  };
  auto dropCollection = [this](const std::string& collection) {
    httpclient::Client client(httpclient::Options{});
    ASSERT_OK(client.Do(core::Context::Background(),
                        httpclient::Request{.Method = "DELETE", .URL = q_->URL() + "/collections/" + collection,
                                            .Headers = {}, .Body = {}}));
  };
  // The library replaced: its collection "old" (or "vemo", the archive's),
  // its files with a rulebook version of 3 MB.
  auto prepare = [this, dropCollection](const std::string& collection) {
    for (const std::string& saved : savedLibraries(base_)) fs::remove_all(base_ / "backups" / saved);
    (void)DismissRestoreNotice(cfg_.DataDir);
    cfg_.Collection = collection;
    ASSERT_OK(config::Save((base_ / "config.json").string(), cfg_));
    dropCollection(collection);
    if (HasFatalFailure()) return;
    ASSERT_OK(q_->CreateCollection(collection, 4));
    for (int i : {50, 51}) putDocPoint(q_->URL(), i, collection);
    writeFile(data() / "policy_versions/big.json", std::string(3 << 20, 'x'));
  };

  struct Case {
    std::string name;
    std::string collection;  // of the library replaced
    bool cutThenFinished;    // killed in its upload, finished at start
  };
  const std::vector<Case> cases{
      {"a restore into another collection", "old", false},
      {"a restore into the same collection", "vemo", false},
      {"a restore into another collection, cut and finished at start", "old", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    prepare(c.collection);
    if (HasFatalFailure()) return;
    auto m = std::make_shared<measure>();
    std::string said;  // what the person reads
    if (c.cutThenFinished) {
      dropCollection("vemo");
      q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1,
                   {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
      killRestoreWhen([&] { return pointDocIDs() == archiveDocs_ && markerPending(); });
      if (HasFatalFailure()) return;
      const CutRestore cut =
          FinishCutRestore(core::Context::Background(), base_.string(), cfg_, nullptr, "", measuring(m));
      ASSERT_TRUE(cut.completed) << cut.line;
      said = ReadRestoreNotice(cfg_.DataDir);
      EXPECT_EQ(said, cut.line);
    } else {
      lines_.clear();
      RestoreOptions o;
      o.files = measuring(m);
      ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_,
                              [&](std::string_view l) { lines_.emplace_back(l); }, o));
      ASSERT_FALSE(lines_.empty());
      said = lines_.back();
    }
    ASSERT_FALSE(m->saved.empty()) << "the marker never went";
    EXPECT_GE(m->bytes, 3u << 20);
    const bool another = c.collection != "vemo";
    // The size said is the folder's at the marker's removal: with the copy
    // of the collection kept in the index, or its files alone.
    if (another) {
      EXPECT_TRUE(core::Contains(said, "kept, " + sizeInWords(m->bytes) + " in all")) << said;
      EXPECT_TRUE(core::Contains(said, "delete the folder " + m->saved.string() + " and the collection \"old\""))
          << said;
      EXPECT_TRUE(core::Contains(said, "curl -X DELETE " + q_->URL() + "/collections/old")) << said;
    } else {
      EXPECT_TRUE(core::Contains(said, "kept in " + m->saved.string() + ", " + sizeInWords(m->bytes) + ";")) << said;
      EXPECT_TRUE(core::Contains(said, "delete that folder to free the space")) << said;
    }
    EXPECT_FALSE(core::Contains(said, "less than 1 MB")) << said;
  }
}

// Sizes as the person reads them.
TEST(RestoreWords, SizesInWords) {
  const std::vector<std::pair<uint64_t, std::string>> cases{
      {0, "less than 1 MB"},
      {(1u << 20) - 1, "less than 1 MB"},
      {1u << 20, "about 1.0 MB"},
      {5u << 19, "about 2.5 MB"},
      {10u << 20, "about 10 MB"},
      {350u << 20, "about 350 MB"},
      {(1023u << 20) + (1u << 19) - 1, "about 1023 MB"},
      {1ull << 30, "about 1.0 GB"},
      {(12ull << 30) / 10, "about 1.2 GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(sizeInWords(bytes), want) << bytes;
}

// ---------------------------------------------------------------------------
// Kills at every file step of a restore and of the start's finishing, and
// the flushes that must come before the marker goes.

// The child runs a restore ("restore <state folder> <archive> <step>") or
// the start's finishing ("finish <state folder> <step>") and kills itself
// just before that file step; it ends normally when the step never comes.
const bool kRestoreStepChildRegistered = testsupport::RegisterKillChild("restore-step", [](std::string_view arg) {
  const auto fields = core::Fields(arg);
  if (fields.size() < 3) ::_exit(2);
  const std::string base(fields[1]);
  const config::Config cfg = config::Load(base + "/config.json");
  auto counter = std::make_shared<std::atomic<int>>(0);
  const int step = std::stoi(std::string(fields.back()));
  if (fields[0] == "restore" && fields.size() == 4) {
    RestoreOptions o;
    o.files = testsupport::KillAtFileStep({}, step, counter);
    if (RestoreBackup(core::Context::Background(), base, cfg, std::string(fields[2]), nullptr, o)) ::_exit(4);
  } else if (fields[0] == "finish") {
    const CutRestore cut = FinishCutRestore(core::Context::Background(), base, cfg, nullptr, "",
                                            testsupport::KillAtFileStep({}, step, counter));
    if (!cut.completed && !cut.wentBack) ::_exit(4);
  } else {
    ::_exit(2);
  }
});

// How a step child ended: killed at its step, or done (0), or failed.
enum class stepChildEnd { killed, done, failed };
stepChildEnd awaitStepChild(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return stepChildEnd::failed;
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) return stepChildEnd::killed;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? stepChildEnd::done : stepChildEnd::failed;
}

// The file operations of a run, named in order ("rename to <base name>"),
// counted as KillAtFileStep counts them, so that a table can say what the
// n-th step was.
persist::fileOps namingFileSteps(std::vector<std::string>& steps) {
  const persist::fileOps os = persist::withOSDefaults({});
  persist::fileOps ops;
  auto name = [&steps](std::string_view what, const std::string& path) {
    steps.push_back(std::string(what) + " " + fs::path(path).filename().string());
  };
  struct namedHandle : persist::fileHandle {
    persist::fileHandlePtr inner;
    std::vector<std::string>* steps;
    std::string path;
    core::Error Chmod(mode_t m) override {
      steps->push_back("chmod " + fs::path(path).filename().string());
      return inner->Chmod(m);
    }
    core::Error Close() override {
      steps->push_back("close " + fs::path(path).filename().string());
      return inner->Close();
    }
    const std::string& Name() const override { return inner->Name(); }
    core::Error Sync() override {
      steps->push_back("flush " + fs::path(path).filename().string());
      return inner->Sync();
    }
    core::Error Write(std::string_view d) override {
      steps->push_back("write " + fs::path(path).filename().string());
      return inner->Write(d);
    }
  };
  auto wrap = [&steps](core::Result<persist::fileHandlePtr> h,
                       const std::string& path) -> core::Result<persist::fileHandlePtr> {
    if (!h) return h;
    auto w = std::make_unique<namedHandle>();
    w->inner = std::move(*h);
    w->steps = &steps;
    w->path = path;
    return persist::fileHandlePtr(std::move(w));
  };
  ops.createTrunc = [os, name, wrap](const std::string& path, mode_t perm) {
    name("create", path);
    return wrap(os.createTrunc(path, perm), path);
  };
  ops.createTmp = [os, name, wrap](const std::string& folder, const std::string& pattern) {
    name("create", folder + "/" + pattern);
    return wrap(os.createTmp(folder, pattern), folder + "/" + pattern);
  };
  ops.openAppend = [os, wrap](const std::string& path) { return wrap(os.openAppend(path), path); };
  ops.openDir = [os, name, wrap](const std::string& path) {
    name("open folder", path);
    return wrap(os.openDir(path), path);
  };
  ops.rename = [os, name](const std::string& from, const std::string& to) {
    name("rename to", to);
    return os.rename(from, to);
  };
  ops.remove = [os, name](const std::string& path) {
    name("remove", path);
    return os.remove(path);
  };
  ops.createExclusive = [os, name, wrap](const std::string& path, mode_t perm) {
    name("create", path);
    return wrap(os.createExclusive(path, perm), path);
  };
  ops.link = [os, name](const std::string& from, const std::string& to) {
    name("link to", to);
    return os.link(from, to);
  };
  return ops;
}

// The collection config.json names now.
std::string configuredCollection(const fs::path& base) {
  return config::Load((base / "config.json").string()).Collection;
}


// The steps at which a kill leaves another state on disk (a file renamed
// into place or removed; a kill at a write or flush before them leaves the
// state of the step before and a temporary file), numbered from 1, and the
// last step.
std::vector<std::pair<int, std::string>> durableFileSteps(const std::vector<std::string>& named) {
  std::vector<std::pair<int, std::string>> out;
  for (size_t i = 0; i < named.size(); ++i) {
    if (named[i].starts_with("rename to ") || named[i].starts_with("remove ") || i + 1 == named.size())
      out.emplace_back(static_cast<int>(i) + 1, named[i]);
  }
  return out;
}

class RestoreStepTest : public CutRestoreTest {
 protected:
  // The library the archive replaces, made again: "another library"
  // (doc-50, doc-51 and its lists, lessons of its own) or "a new folder"
  // (no collection, no data file).
  void makePrevious(bool newFolder) {
    httpclient::Client client(httpclient::Options{});
    ASSERT_OK(client.Do(
        core::Context::Background(),
        httpclient::Request{.Method = "DELETE", .URL = q_->URL() + "/collections/vemo", .Headers = {}, .Body = {}}));
    for (const auto& e : fs::directory_iterator(data())) {
      const std::string n = e.path().filename().string();
      if (n == "connected.json" || n == "policy_versions" || n == "notes.txt") continue;
      fs::remove_all(e.path());
    }
    for (const std::string& saved : savedLibraries(base_)) fs::remove_all(base_ / "backups" / saved);
    ASSERT_OK(config::Save((base_ / "config.json").string(), cfg_));
    manifest_ = indexer::LoadManifest(cfg_.DataDir);
    if (newFolder) {
      previousDocs_ = {};
      return;
    }
    ASSERT_OK(q_->CreateCollection("vemo", 4));
    commitDoc(50);
    commitDoc(51);
    ASSERT_OK(manifest_->Fold());
    writeFile(data() / "imports.json", "[]");
    writeFile(data() / "learning.json", R"({"lessons":[]})");
    previousDocs_ = {"doc-50", "doc-51"};
  }

  // The library after a start: one whole library (the records name exactly
  // the passages' documents), the one given, the same at the next start,
  // no marker left and no saved folder but one named in what was said.
  void expectOneLibrary(const CutRestore& cut, const std::set<std::string>& want, bool newFolder) {
    EXPECT_EQ(recordedDocIDs(data()), pointDocIDs()) << cut.line;
    EXPECT_EQ(pointDocIDs(), want) << cut.line;
    EXPECT_FALSE(markerPending()) << cut.line;
    const bool archive = want == archiveDocs_;
    // Every list and store describes the same library.
    EXPECT_EQ(fs::exists(data() / "imports.json"), !archive && !newFolder);
    EXPECT_EQ(fs::exists(data() / "learning.json"), !archive && !newFolder);
    EXPECT_EQ(fs::exists(data() / "manifest.json"), archive || !newFolder);
    // A completed restore keeps the replaced library's files (never its
    // collection's copy), named when the start completed it; any other
    // outcome keeps nothing.
    const std::vector<std::string> saved = savedLibraries(base_);
    if (archive) {
      ASSERT_EQ(saved.size(), 1u);
      if (cut.completed) {
        EXPECT_TRUE(core::Contains(cut.line, "backups/" + saved[0])) << cut.line;
      }
      EXPECT_FALSE(fs::exists(base_ / "backups" / saved[0] / "qdrant"));
    } else {
      EXPECT_TRUE(saved.empty()) << ::testing::PrintToString(saved);
    }
    if (cut.found) {
      EXPECT_EQ(ReadRestoreNotice(cfg_.DataDir), cut.line);
    }
    const CutRestore again = finish();
    EXPECT_FALSE(again.found) << again.line;
    EXPECT_EQ(pointDocIDs(), want);
    EXPECT_EQ(recordedDocIDs(data()), want);
  }
};

// `vemo -restore` killed at each of its file steps, over another library
// and over a new folder, with the archive kept or moved away before the
// next start: every start ends in one whole library (the archive's or the
// one it replaced, never a mix of the two) and the start after it finds
// the same.
TEST_F(RestoreStepTest, ARestoreKilledAtEachFileStepEndsInOneWholeLibrary) {
  for (const bool newFolder : {false, true}) {
    makePrevious(newFolder);
    if (HasFatalFailure()) return;
    std::vector<std::string> named;
    {
      RestoreOptions o;
      o.files = namingFileSteps(named);
      ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_, nullptr, o));
    }
    for (const auto& [step, what] : durableFileSteps(named)) {
      for (const bool moveArchive : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, step {} ({}), archive {}", newFolder ? "a new folder" : "another library", step,
                                 what, moveArchive ? "moved away" : "kept"));
        makePrevious(newFolder);
        if (HasFatalFailure()) return;
        const pid_t child = testsupport::StartKillChild(
            "restore-step", fmt::format("restore {} {} {}", base_.string(), archive_, step));
        ASSERT_GT(child, 0);
        ASSERT_EQ(awaitStepChild(child), stepChildEnd::killed);
        // Every counted step comes after the marker: a kill once it went
        // leaves the archive's library complete.
        const bool settled = !markerPending();
        const std::string moved = archive_ + ".moved";
        if (moveArchive) fs::rename(archive_, moved);
        const CutRestore cut = finish();
        SweepEndedBackupWork(base_.string(), cfg_, "");
        if (moveArchive) fs::rename(moved, archive_);
        const bool archiveLibrary = cut.completed || settled;
        EXPECT_EQ(cut.found, !settled) << cut.line;
        if (cut.found) {
          EXPECT_TRUE(moveArchive ? cut.wentBack : cut.completed) << cut.line;
        }
        expectOneLibrary(cut, archiveLibrary ? archiveDocs_ : previousDocs_, newFolder);
        EXPECT_EQ(configuredCollection(base_), "vemo");
        std::cout << fmt::format(
            "restore kill | {} | step {:>3} {:<40} | archive {:<10} | start: {:<9} | library: {}\n",
            newFolder ? "new folder" : "another library", step, what, moveArchive ? "moved away" : "kept",
            cut.completed  ? "completed"
            : cut.wentBack ? "undone"
            : cut.found    ? "STOPPED"
                           : "nothing to do",
            archiveLibrary ? "the archive's" : "the replaced one");
      }
    }
  }
}

// The start's finishing killed at each of its file steps, after a restore
// killed once its upload was applied; the archive then kept or moved away
// before the next start. What a later start needs (the saved copy of the
// replaced collection) is removed only once the marker no longer names it:
// going back after any kill puts the whole replaced library back.
TEST_F(RestoreStepTest, AFinishingKilledAtEachFileStepLeavesTheWayBack) {
  // The finishing goes forward (the archive there) or back (moved away),
  // and is killed at each of its steps; the next start finds the archive
  // there or not.
  for (const bool backFirst : {false, true}) {
    // A restore killed once Qdrant applied its upload: the state each
    // finishing starts from.
    auto cutRestore = [this] {
      makePrevious(false);
      if (HasFatalFailure()) return;
      q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1,
                   {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
      killRestoreWhen([&] { return pointDocIDs() == archiveDocs_ && markerPending(); });
    };
    const std::string away = archive_ + ".away";
    std::vector<std::string> named;
    cutRestore();
    if (HasFatalFailure()) return;
    if (backFirst) fs::rename(archive_, away);
    const CutRestore whole =
        FinishCutRestore(core::Context::Background(), base_.string(), cfg_, nullptr, "", namingFileSteps(named));
    if (backFirst) fs::rename(away, archive_);
    ASSERT_TRUE(backFirst ? whole.wentBack : whole.completed) << whole.line;
    for (const auto& [step, what] : durableFileSteps(named)) {
      for (const bool moveArchive : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, step {} ({}), archive {}", backFirst ? "going back" : "finishing", step, what,
                                 moveArchive ? "moved away" : "kept"));
        cutRestore();
        if (HasFatalFailure()) return;
        if (backFirst) fs::rename(archive_, away);
        const pid_t child =
            testsupport::StartKillChild("restore-step", fmt::format("finish {} {}", base_.string(), step));
        ASSERT_GT(child, 0);
        ASSERT_EQ(awaitStepChild(child), stepChildEnd::killed);
        if (backFirst) fs::rename(away, archive_);
        const bool settled = !markerPending();
        const std::string moved = archive_ + ".moved";
        if (moveArchive) fs::rename(archive_, moved);
        const CutRestore cut = finish();
        SweepEndedBackupWork(base_.string(), cfg_, "");
        if (moveArchive) fs::rename(moved, archive_);
        // Killed once the marker went, the finishing (or the way back) had
        // ended: the next start finds nothing to do.
        if (settled) {
          EXPECT_FALSE(cut.found) << cut.line;
        } else {
          EXPECT_TRUE(moveArchive ? cut.wentBack : cut.completed) << cut.line;
        }
        const bool archiveLibrary = settled ? !backFirst : cut.completed;
        expectOneLibrary(cut, archiveLibrary ? archiveDocs_ : previousDocs_, false);
        std::cout << fmt::format("{} kill | step {:>3} {:<40} | archive {:<10} | next start: {:<9} | library: {}\n",
                                 backFirst ? "way back" : "finishing", step, what, moveArchive ? "moved away" : "kept",
                                 cut.completed  ? "completed"
                                 : cut.wentBack ? "undone"
                                 : cut.found    ? "STOPPED"
                                                : "nothing to do",
                                 archiveLibrary ? "the archive's" : "the replaced one");
      }
    }
  }
}

// A restore run again over one cut short, as the start's words offer: the
// cut one's saved folder is a copy of the library the new restore saved
// when it had changed nothing yet (killed in its upload, its files not
// touched), and goes; once it had put archive files in place, it is the
// only copy of the library from before it, kept and named with its full
// path on the terminal and the page.
TEST_F(RestoreStepTest, ARestoreRunAgainKeepsTheCutOnesFolderOnlyWhenItIsTheOnlyCopy) {
  makePrevious(false);
  if (HasFatalFailure()) return;
  std::vector<std::string> named;
  {
    RestoreOptions o;
    o.files = namingFileSteps(named);
    ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_, nullptr, o));
  }
  // The step after the archive's manifest is in place: the library's
  // files are no longer the ones saved.
  int afterManifest = 0;
  for (size_t i = 0; i < named.size() && afterManifest == 0; ++i)
    if (named[i] == "rename to manifest.json") afterManifest = static_cast<int>(i) + 2;
  ASSERT_GT(afterManifest, 0) << ::testing::PrintToString(named);

  struct cut {
    std::string name;
    std::function<void()> kill;
    bool onlyCopy;
  };
  const std::vector<cut> cuts = {
      {"killed in its upload",
       [&] {
         q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1,
                      {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
         killRestoreWhen([&] { return pointDocIDs() == archiveDocs_ && markerPending(); });
       },
       false},
      {"killed once the archive's manifest was in place",
       [&] {
         const pid_t child = testsupport::StartKillChild(
             "restore-step", fmt::format("restore {} {} {}", base_.string(), archive_, afterManifest));
         ASSERT_GT(child, 0);
         ASSERT_EQ(awaitStepChild(child), stepChildEnd::killed);
       },
       true},
  };
  for (const cut& c : cuts) {
    SCOPED_TRACE(c.name);
    makePrevious(false);
    if (HasFatalFailure()) return;
    ASSERT_OK(DismissRestoreNotice(cfg_.DataDir));
    c.kill();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(markerPending());
    const std::vector<std::string> first = savedLibraries(base_);
    ASSERT_EQ(first.size(), 1u);
    const fs::path firstPath = base_ / "backups" / first[0];
    const std::map<std::string, std::string> firstFiles = filesBelow(firstPath, "qdrant");
    ASSERT_EQ(readFile(data() / "manifest.json") != readFile(firstPath / "data/manifest.json"), c.onlyCopy);

    lines_.clear();
    ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_,
                            [&](std::string_view l) { lines_.emplace_back(l); }));
    SweepEndedBackupWork(base_.string(), cfg_, "");
    EXPECT_EQ(pointDocIDs(), archiveDocs_);
    EXPECT_EQ(recordedDocIDs(data()), archiveDocs_);
    EXPECT_FALSE(markerPending());
    const std::vector<std::string> saved = savedLibraries(base_);
    ASSERT_FALSE(lines_.empty());
    const std::string notice = ReadRestoreNotice(cfg_.DataDir);
    if (c.onlyCopy) {
      // Kept whole but its collection's copy, as a completed restore keeps
      // the library it replaced, and named where the person reads.
      EXPECT_EQ(saved.size(), 2u) << ::testing::PrintToString(saved);
      ASSERT_TRUE(fs::exists(firstPath));
      EXPECT_EQ(filesBelow(firstPath), firstFiles);
      EXPECT_TRUE(core::Contains(lines_.back(), firstPath.string())) << lines_.back();
      EXPECT_TRUE(core::Contains(notice, firstPath.string())) << notice;
      EXPECT_TRUE(notice.starts_with("The restore of " + archive_ + " was completed")) << notice;
    } else {
      EXPECT_EQ(saved.size(), 1u) << ::testing::PrintToString(saved);
      EXPECT_FALSE(fs::exists(firstPath));
      // Named only as itself: the second folder's name may begin with the
      // first's (two restores in one second), so a name ends at a space,
      // a stop or the line's end.
      for (const std::string& l : lines_) {
        for (const char* end : {" ", ".", ",", ")"}) EXPECT_FALSE(core::Contains(l, firstPath.string() + end)) << l;
        EXPECT_FALSE(l.ends_with(firstPath.string())) << l;
      }
      EXPECT_EQ(notice, "");
    }
    // The next start finds nothing to do and keeps what was named.
    const CutRestore again = finish();
    SweepEndedBackupWork(base_.string(), cfg_, "");
    EXPECT_FALSE(again.found) << again.line;
    EXPECT_EQ(fs::exists(firstPath), c.onlyCopy);
  }
}

// A restore run again over one cut short once it had changed the library
// (as the start's words offer), then killed in turn at each of its file
// steps while its own marker stays. The first restore's saved folder is
// named only by the marker the second one saved with the library it
// replaced, and it holds the only copy of the collection from before the
// first restore: the sweep that every start, backup and restore runs keeps
// it, so that going back twice (the archive moved away) puts the library
// from before both restores back whole.
TEST_F(RestoreStepTest, ARestoreRunAgainAndKilledKeepsTheCutOnesCollectionCopy) {
  // The step of a restore over makePrevious's library just after the
  // archive's manifest is in place.
  makePrevious(false);
  if (HasFatalFailure()) return;
  std::vector<std::string> firstSteps;
  {
    RestoreOptions o;
    o.files = namingFileSteps(firstSteps);
    ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_, nullptr, o));
  }
  int afterManifest = 0;
  for (size_t i = 0; i < firstSteps.size() && afterManifest == 0; ++i)
    if (firstSteps[i] == "rename to manifest.json") afterManifest = static_cast<int>(i) + 2;
  ASSERT_GT(afterManifest, 0) << ::testing::PrintToString(firstSteps);

  // The state a first restore killed there leaves: its marker, its saved
  // folder with the copy of the collection it replaced, its work record.
  struct firstCut {
    fs::path saved;
    std::map<std::string, std::string> collectionCopy;
  };
  auto cutFirst = [&]() -> std::optional<firstCut> {
    makePrevious(false);
    if (HasFatalFailure()) return std::nullopt;
    fs::remove_all(base_ / "backups" / ".in-flight");
    const pid_t child = testsupport::StartKillChild(
        "restore-step", fmt::format("restore {} {} {}", base_.string(), archive_, afterManifest));
    EXPECT_GT(child, 0);
    EXPECT_EQ(awaitStepChild(child), stepChildEnd::killed);
    const std::vector<std::string> saved = savedLibraries(base_);
    EXPECT_TRUE(markerPending());
    EXPECT_EQ(saved.size(), 1u) << ::testing::PrintToString(saved);
    if (!markerPending() || saved.size() != 1) return std::nullopt;
    firstCut cut{base_ / "backups" / saved[0], {}};
    cut.collectionCopy = filesBelow(cut.saved / "qdrant");
    EXPECT_EQ(cut.collectionCopy.size(), 1u);
    if (cut.collectionCopy.size() != 1) return std::nullopt;
    return cut;
  };

  std::vector<std::string> secondSteps;
  {
    auto first = cutFirst();
    ASSERT_TRUE(first.has_value());
    RestoreOptions o;
    o.files = namingFileSteps(secondSteps);
    ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_, nullptr, o));
  }

  const std::string away = archive_ + ".away";
  int killedWithMarker = 0;
  for (const auto& [step, what] : durableFileSteps(secondSteps)) {
    SCOPED_TRACE(fmt::format("the second restore killed at step {} ({})", step, what));
    const std::optional<firstCut> first = cutFirst();
    ASSERT_TRUE(first.has_value());
    const pid_t child =
        testsupport::StartKillChild("restore-step", fmt::format("restore {} {} {}", base_.string(), archive_, step));
    ASSERT_GT(child, 0);
    ASSERT_EQ(awaitStepChild(child), stepChildEnd::killed);
    // Killed once its marker went, the second restore had completed.
    if (!markerPending()) continue;
    ++killedWithMarker;
    ASSERT_EQ(savedLibraries(base_).size(), 2u) << ::testing::PrintToString(savedLibraries(base_));

    // What every start (after a finishing that could not run), backup and
    // restore runs first.
    SweepEndedBackupWork(base_.string(), cfg_, "");
    ASSERT_TRUE(fs::exists(first->saved / "qdrant")) << "the first restore's collection copy was swept";
    EXPECT_EQ(filesBelow(first->saved / "qdrant"), first->collectionCopy);

    // The archive moved away: the first start undoes the second restore,
    // the next one the first restore.
    fs::rename(archive_, away);
    const CutRestore second = finish();
    SweepEndedBackupWork(base_.string(), cfg_, "");
    const CutRestore firstBack = finish();
    SweepEndedBackupWork(base_.string(), cfg_, "");
    fs::rename(away, archive_);
    EXPECT_TRUE(second.wentBack) << second.line;
    EXPECT_TRUE(firstBack.wentBack) << firstBack.line;
    EXPECT_FALSE(markerPending());
    EXPECT_EQ(pointDocIDs(), previousDocs_);
    EXPECT_EQ(recordedDocIDs(data()), previousDocs_);
    EXPECT_TRUE(fs::exists(data() / "imports.json"));
    EXPECT_TRUE(savedLibraries(base_).empty()) << ::testing::PrintToString(savedLibraries(base_));
  }
  EXPECT_GT(killedWithMarker, 0) << ::testing::PrintToString(secondSteps);
}

// A restore killed just after its marker named its saved folder, before it
// let go of the folder's ".saving" lock file, then run again and failing in
// its upload: the second restore's tidying leaves the folder the marker
// names (the lock file unlocked notwithstanding), so that once the second
// one went back, the start can still undo the first one whole.
TEST_F(RestoreStepTest, ARestoreRunAgainLeavesTheFolderTheCutOnesMarkerNames) {
  makePrevious(false);
  if (HasFatalFailure()) return;
  q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1, {.Stall = true});
  const int uploads = q_->Calls(Q::kUploadSnapshot);
  killRestoreWhen([&] { return markerPending() && q_->Calls(Q::kUploadSnapshot) > uploads; });
  if (HasFatalFailure()) return;
  const std::vector<std::string> first = savedLibraries(base_);
  ASSERT_EQ(first.size(), 1u);
  const fs::path firstPath = base_ / "backups" / first[0];
  // What a kill between the marker and the lock file's removal leaves.
  writeFile(firstPath / ".saving", "");

  const int failAt = q_->Calls(Q::kUploadSnapshot) + 1;
  q_->FailWith(Q::kUploadSnapshot, failAt, 500, "Service internal error: broken");
  ASSERT_ERR(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_, nullptr));
  ASSERT_TRUE(markerPending()) << "the cut restore's marker was not put back";
  EXPECT_TRUE(fs::exists(firstPath / "config.json"));
  EXPECT_TRUE(fs::exists(firstPath / "qdrant"));

  const std::string away = archive_ + ".away";
  fs::rename(archive_, away);
  const CutRestore cut = finish();
  fs::rename(away, archive_);
  EXPECT_TRUE(cut.wentBack) << cut.line;
  EXPECT_EQ(pointDocIDs(), previousDocs_);
  EXPECT_EQ(recordedDocIDs(data()), previousDocs_);
  EXPECT_FALSE(markerPending());
}

// Every file a restore puts into place, and every removal, reaches the
// disk (the file's content flushed before its rename, the folder flushed
// after) before the marker goes; the start's finishing alike.
TEST_F(RestoreStepTest, WhatARestorePutsInPlaceIsFlushedBeforeTheMarkerGoes) {
  struct ledger {
    std::set<std::string> unflushedContent;  // files written and not flushed
    std::set<std::string> unflushedNames;    // renamed or removed, folder not flushed since
    std::vector<std::string> atMarker;       // what was not durable when the marker went
    bool markerWent = false;
  };
  auto l = std::make_shared<ledger>();
  const std::string marker = (data() / "manifest.json.unhealthy").string();
  struct trackedHandle : persist::fileHandle {
    persist::fileHandlePtr inner;
    std::shared_ptr<ledger> l;
    std::string path;
    bool dir = false;
    core::Error Chmod(mode_t m) override { return inner->Chmod(m); }
    core::Error Close() override { return inner->Close(); }
    const std::string& Name() const override { return inner->Name(); }
    core::Error Sync() override {
      if (dir) {
        std::erase_if(l->unflushedNames, [&](const std::string& p) { return fs::path(p).parent_path() == path; });
      } else {
        l->unflushedContent.erase(path);
      }
      return inner->Sync();
    }
    core::Error Write(std::string_view d) override {
      l->unflushedContent.insert(path);
      return inner->Write(d);
    }
  };
  const persist::fileOps os = persist::withOSDefaults({});
  auto track = [l](core::Result<persist::fileHandlePtr> h, const std::string& path,
                   bool dir) -> core::Result<persist::fileHandlePtr> {
    if (!h) return h;
    auto w = std::make_unique<trackedHandle>();
    w->inner = std::move(*h);
    w->l = l;
    w->path = fs::path(path).lexically_normal().string();
    w->dir = dir;
    return persist::fileHandlePtr(std::move(w));
  };
  auto atMarker = [l, marker](const std::string& path) {
    if (path != marker) return;
    l->markerWent = true;
    for (const auto& p : l->unflushedContent) l->atMarker.push_back("content " + p);
    for (const auto& p : l->unflushedNames) l->atMarker.push_back("name " + p);
  };
  persist::fileOps ops;
  ops.createTrunc = [os, track](const std::string& path, mode_t perm) {
    return track(os.createTrunc(path, perm), path, false);
  };
  ops.createTmp = [os, track](const std::string& folder, const std::string& pattern) {
    auto h = os.createTmp(folder, pattern);
    if (!h) return h;
    const std::string name = (*h)->Name();
    return track(std::move(h), name, false);
  };
  ops.openDir = [os, track](const std::string& path) {
    return track(os.openDir(path), fs::path(path).lexically_normal().string(), true);
  };
  ops.rename = [os, l, atMarker](const std::string& from, const std::string& to) {
    atMarker(to);
    const std::string f = fs::path(from).lexically_normal().string(), t = fs::path(to).lexically_normal().string();
    if (l->unflushedContent.erase(f)) l->unflushedContent.insert(t);
    l->unflushedNames.insert(t);
    return os.rename(from, to);
  };
  ops.remove = [os, l, atMarker](const std::string& path) {
    atMarker(path);
    core::Error err = os.remove(path);
    if (!err) l->unflushedNames.insert(fs::path(path).lexically_normal().string());
    return err;
  };

  // A complete restore, and a finishing at start after a restore killed
  // once its upload was applied.
  RestoreOptions o;
  o.files = ops;
  ASSERT_OK(RestoreBackup(core::Context::Background(), base_.string(), cfg_, archive_, nullptr, o));
  EXPECT_TRUE(l->markerWent);
  EXPECT_TRUE(l->atMarker.empty()) << ::testing::PrintToString(l->atMarker);
  EXPECT_TRUE(l->unflushedContent.empty()) << ::testing::PrintToString(l->unflushedContent);
  EXPECT_TRUE(l->unflushedNames.empty()) << ::testing::PrintToString(l->unflushedNames);

  makePrevious(false);
  if (HasFatalFailure()) return;
  *l = ledger{};
  q_->FailCall(Q::kUploadSnapshot, q_->Calls(Q::kUploadSnapshot) + 1,
               {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
  killRestoreWhen([&] { return pointDocIDs() == archiveDocs_ && markerPending(); });
  if (HasFatalFailure()) return;
  const CutRestore cut = FinishCutRestore(core::Context::Background(), base_.string(), cfg_, nullptr, "", ops);
  EXPECT_TRUE(cut.completed) << cut.line;
  EXPECT_TRUE(l->markerWent);
  EXPECT_TRUE(l->atMarker.empty()) << ::testing::PrintToString(l->atMarker);
}

// Kills during backups (in the snapshot call, whose answer never came, and
// in the download) and during a restore's rollback download: the start's
// sweep leaves nothing in the temporary folder, on Qdrant or in the
// backups folder but the archives and the saved libraries.
TEST_F(InterruptedRunTest, KillsDuringBackupsAndRestoresLeaveNothingAfterTheStartsSweep) {
  auto written = backup();
  ASSERT_OK(written);
  struct kill {
    std::string name, arg;
    const char* call;
    demo::Fault fault;
  };
  const std::vector<kill> kills = {
      {"a backup in its snapshot call", "backup " + base_.string(), Q::kCreateSnapshot,
       {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1}},
      {"a backup in its download", "backup " + base_.string(), Q::kDownloadSnapshot, {.Stall = true}},
      {"a restore in its rollback download", "restore " + base_.string() + " " + *written, Q::kDownloadSnapshot,
       {.Stall = true}},
  };
  for (const kill& k : kills) {
    SCOPED_TRACE(k.name);
    const int calls = q_->Calls(k.call);
    q_->FailCall(k.call, calls + 1, k.fault);
    const pid_t child = testsupport::StartKillChild("backup-run", k.arg);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(vemo::testing::WaitUntil(
        [&] { return q_->Calls(k.call) > calls && (k.call != Q::kCreateSnapshot || !onQdrant().empty()); },
        std::chrono::seconds(60)));
    ::kill(child, SIGKILL);
    ASSERT_TRUE(testsupport::EndedBySIGKILL(child));
    q_->ClearFaults(k.call);
    ASSERT_FALSE(fs::is_empty(tmp_));

    SweepEndedBackupWork(base_.string(), cfg_, "");
    EXPECT_TRUE(fs::is_empty(tmp_)) << ::testing::PrintToString(tempEntries(tmp_));
    EXPECT_TRUE(onQdrant().empty()) << ::testing::PrintToString(onQdrant());
    std::set<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(base_ / "backups")) {
      const std::string rel = fs::relative(e.path(), base_ / "backups").string();
      if (rel == fs::path(*written).filename().string() || rel.starts_with("pre-restore-")) {
        EXPECT_FALSE(core::Contains(rel, "/qdrant")) << rel;
        continue;
      }
      left.insert(rel);
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    std::cout << fmt::format("{} killed: left after the start's sweep: {} in the temporary folder, {} snapshots on "
                             "the index, {} in the backups folder\n",
                             k.name, tempEntries(tmp_).size(), onQdrant().size(), left.size());
  }
}

}  // namespace
}  // namespace vemo::server
