// The sweep of what killed backups and restores left: each leftover built
// as a kill at its step leaves it (one record per step, unlocked), a record
// a live run holds, a search index that accepts connections and never
// answers, and a backup that starts beside the sweep.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/config/config.h"
#include "internal/core/context.h"
#include "internal/core/time.h"
#include "internal/httpclient/httpclient.h"
#include "internal/platform/file.h"
#include "internal/platform/file_lock.h"
#include "internal/server/backup.h"
#include "internal/server/backup_work.h"
#include "tests/support/assertions.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server {
namespace {

namespace fs = std::filesystem;
using SweepQ = demo::QdrantStandIn;
using namespace std::chrono_literals;

void sweepWriteFile(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The "asking" time of a record: now, in Qdrant's form.
std::string sweepAskedNow() { return core::Now().UTC().Format(kSnapshotTimeForm); }

// A state folder with config.json, policy.json and a data folder, a
// private TMPDIR, and the Qdrant stand-in with the collection "vemo".
class BackupSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::path(stateDir_.path());
    tmp_ = fs::path(tmpDir_.path());
    auto q = SweepQ::Start();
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
    ASSERT_OK(config::Save((base_ / "config.json").string(), cfg_));
    sweepWriteFile(base_ / "policy.json", R"({"rules":["cite sources"]})");
    fs::create_directories(base_ / "data");
  }

  fs::path inFlight() const { return base_ / "backups" / std::string(kInFlightFolder); }

  // A record as a killed run leaves it: its lines, no lock.
  fs::path record(const std::string& id, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const fs::path p = inFlight() / (id + std::string(kRecordSuffix));
    sweepWriteFile(p, text);
    return p;
  }

  std::string snapshot(const std::string& collection = "vemo") {
    auto name = CreateQdrantSnapshot(core::Context::Background(), q_->URL(), collection, "");
    EXPECT_OK(name);
    return name.value_or("");
  }

  std::set<std::string> onQdrant(const std::string& collection = "vemo") const {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(q_->SnapshotDir()) / collection, ec))
      if (e.path().extension() == ".snapshot") out.insert(e.path().filename().string());
    return out;
  }

  vemo::testing::TempDir stateDir_, tmpDir_;
  fs::path base_, tmp_;
  std::optional<testsupport::ScopedEnv> env_;
  std::unique_ptr<SweepQ> q_;
  config::Config cfg_;
};

// Each step of a backup and a restore, killed there, leaves one record; the
// sweep removes what each names and the record, and nothing else: a
// snapshot of a collection no record names, a finished archive and a file
// of the same folders that no record names stay. (Snapshots of one
// collection made within one second share a name, so each step's is of a
// collection of its own.)
TEST_F(BackupSweep, RemovesWhatEachKilledStepLeft) {
  for (const char* c : {"asked", "named", "other"}) ASSERT_OK(q_->CreateCollection(c, 4));
  const std::string unrelated = snapshot("other");
  const fs::path archive = base_ / "backups" / "vemo-backup-20260101-120000.tar.gz";
  sweepWriteFile(archive, "finished");
  sweepWriteFile(tmp_ / "unrelated.txt", "not a run's");

  struct step {
    std::string name;
    std::vector<std::string> lines;
    std::vector<fs::path> made;  // what the run had made on disk
  };
  const fs::path staging = tmp_ / "vemo-backup-111";
  sweepWriteFile(staging / "config.json", "{}");
  // Killed in its snapshot call: asked, never answered, yet Qdrant made it.
  const std::string asking = "asking\tasked\t" + sweepAskedNow() + "\t";
  const std::string unnamed = snapshot("asked");
  // Killed in its download: the snapshot named, the download begun.
  const std::string downloading = snapshot("named");
  const fs::path download = tmp_ / "vemo-qdrant-snapshot-222";
  sweepWriteFile(download, "part");
  const fs::path archiveTmp = base_ / "backups" / "vemo-backup-20260101-120001.tar.gz.tmp";
  sweepWriteFile(archiveTmp, "half");
  const fs::path restoreDir = tmp_ / "vemo-restore-333";
  sweepWriteFile(restoreDir / "qdrant" / "x.snapshot", "part");
  const std::vector<step> steps = {
      {"a backup staging its copies", {"path\t" + staging.string()}, {staging}},
      {"a backup in its snapshot call", {"path\t" + (tmp_ / "vemo-backup-444").string(), asking}, {}},
      {"a backup in its download", {"snapshot\tnamed\t" + downloading, "path\t" + download.string()}, {download}},
      {"a backup writing its archive", {"path\t" + archiveTmp.string()}, {archiveTmp}},
      {"a restore unpacking its archive", {"path\t" + restoreDir.string()}, {restoreDir}},
  };
  for (size_t i = 0; i < steps.size(); ++i) record("killed-" + std::to_string(i), steps[i].lines);
  ASSERT_EQ(onQdrant("asked"), (std::set<std::string>{unnamed}));
  ASSERT_EQ(onQdrant("named"), (std::set<std::string>{downloading}));

  SweepEndedBackupWork(base_.string(), cfg_, "");
  for (const step& st : steps) {
    SCOPED_TRACE(st.name);
    for (const fs::path& p : st.made) EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_TRUE(onQdrant("asked").empty()) << "the snapshot asked for and never named stays";
  EXPECT_TRUE(onQdrant("named").empty()) << "the named snapshot stays";
  EXPECT_EQ(onQdrant("other"), (std::set<std::string>{unrelated}));
  EXPECT_FALSE(fs::exists(inFlight()));
  EXPECT_TRUE(fs::exists(archive));
  EXPECT_TRUE(fs::exists(tmp_ / "unrelated.txt"));
}

// A record its run still holds (locked) is left whole, with everything it
// names, also a path an ended run's record names too; the ended record
// beside it is swept.
TEST_F(BackupSweep, LeavesALiveRunsRecordAndWhatItNames) {
  const fs::path staging = tmp_ / "vemo-backup-live";
  sweepWriteFile(staging / "config.json", "{}");
  const std::string named = snapshot();
  const fs::path live = record("live", {"path\t" + staging.string(), "snapshot\tvemo\t" + named,
                                        "asking\tvemo\t" + sweepAskedNow() + "\t"});
  auto held = platform::OpenFile(live.string(), O_RDWR | O_NOFOLLOW, 0600);
  ASSERT_OK(held);
  auto locked = platform::TryLockExclusive(*held, 0, 1);
  ASSERT_OK(locked);
  ASSERT_TRUE(*locked);
  const fs::path endedDownload = tmp_ / "vemo-qdrant-snapshot-ended";
  sweepWriteFile(endedDownload, "part");
  const fs::path ended = record("ended", {"path\t" + staging.string(), "path\t" + endedDownload.string()});

  SweepEndedBackupWork(base_.string(), cfg_, "");
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(staging / "config.json"));
  EXPECT_EQ(onQdrant(), (std::set<std::string>{named}));
  EXPECT_FALSE(fs::exists(ended));
  EXPECT_FALSE(fs::exists(endedDownload));

  // Once its run is gone, the next sweep removes what it named.
  ASSERT_OK(held->Close());
  SweepEndedBackupWork(base_.string(), cfg_, "");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(onQdrant().empty());
  EXPECT_FALSE(fs::exists(inFlight()));
}

// A search index that accepts connections and never answers holds the
// whole sweep no longer than its one bound: once the first request used
// it, no other is sent, and every record stays for the next sweep, which
// removes what they name once the index answers.
TEST_F(BackupSweep, ASilentSearchIndexHoldsTheSweepOnlyForItsBound) {
  // Snapshots of one collection made in one second share a name: each
  // record names one of a collection of its own.
  for (int i = 0; i < 3; ++i) {
    const std::string c = "silent" + std::to_string(i);
    ASSERT_OK(q_->CreateCollection(c, 4));
    record("silent-" + std::to_string(i), {"snapshot\t" + c + "\t" + snapshot(c)});
  }
  q_->SetFault(SweepQ::kDeleteSnapshot, {.Stall = true});
  q_->SetFault(SweepQ::kListSnapshots, {.Stall = true});
  const auto started = std::chrono::steady_clock::now();
  SweepEndedBackupWork(base_.string(), cfg_, "", 1s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LE(q_->Calls(SweepQ::kDeleteSnapshot), 1) << "a request was sent after the bound had passed";
  EXPECT_LT(took, 30s);  // only ends a hang: three stalled requests of the bound each would take 3 s
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(fs::exists(inFlight() / ("silent-" + std::to_string(i) + ".work")));
  size_t left = 0;
  for (int i = 0; i < 3; ++i) left += onQdrant("silent" + std::to_string(i)).size();
  EXPECT_EQ(left, 3u);

  q_->ClearFaults(SweepQ::kDeleteSnapshot);
  q_->ClearFaults(SweepQ::kListSnapshots);
  SweepEndedBackupWork(base_.string(), cfg_, "");
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(onQdrant("silent" + std::to_string(i)).empty());
  EXPECT_FALSE(fs::exists(inFlight()));
}

// Passes the snapshot calls on to the Qdrant stand-in, holding two moments
// of a start's sweep and a backup run beside it: the sweep's first list of
// snapshots is held until the backup has its snapshot and downloads it,
// and that download is held until the sweep has ended.
class SweepRaceProxy {
 public:
  explicit SweepRaceProxy(std::string upstream) : upstream_(std::move(upstream)) {}

  core::Error start() {
    auto srv = demo::ScriptedServer::Start();
    if (!srv) return srv.error();
    srv_ = std::move(*srv);
    for (const char* route : {SweepQ::kListSnapshots, SweepQ::kCreateSnapshot, SweepQ::kDownloadSnapshot,
                              SweepQ::kDeleteSnapshot, SweepQ::kGetCollection}) {
      const std::string r = route;
      if (core::Error err = srv_->Route(route, [this, r](const demo::RecordedRequest& req) {
            return answer(r, req);
          }))
        return err;
    }
    return {};
  }
  std::string URL() const { return srv_->URL(); }

  // Waits (bounded, only to end a hang) until the sweep's first list came.
  bool sweepListing() { return await(listing_); }
  void sweepEnded() { set(sweepDone_); }

 private:
  demo::Reply answer(const std::string& route, const demo::RecordedRequest& req) {
    if (route == SweepQ::kListSnapshots && lists_.fetch_add(1) == 0) {
      set(listing_);
      (void)await(downloading_);
    }
    if (route == SweepQ::kDownloadSnapshot) {
      set(downloading_);
      (void)await(sweepDone_);
    }
    httpclient::Client client(httpclient::Options{});
    std::string url = upstream_ + req.Path;
    if (!req.RawQuery.empty()) url += "?" + req.RawQuery;
    httpclient::Header headers;
    for (const char* h : {"api-key", "Content-Type"})
      if (!req.Headers.Get(h).empty()) headers.Set(h, req.Headers.Get(h));
    auto got = client.Do(core::Context::Background(),
                         httpclient::Request{.Method = req.Method, .URL = url, .Headers = headers, .Body = req.Body});
    if (!got) return demo::Reply::Text(got.error().message(), 502);
    demo::Reply reply;
    reply.Status = got->StatusCode;
    reply.Body = got->Body;
    reply.Headers.Set("Content-Type", got->Headers.Get("Content-Type"));
    return reply;
  }
  void set(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }
  bool await(bool& flag) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return flag; });
  }

  std::string upstream_;
  std::unique_ptr<demo::ScriptedServer> srv_;
  std::atomic<int> lists_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  bool listing_ = false, downloading_ = false, sweepDone_ = false;
};

// A backup that starts while the start's sweep works (after its read of the
// records, before its list of snapshots) keeps its snapshot, though it is
// made within the window of a killed run's ask of the same collection.
TEST_F(BackupSweep, ABackupStartedBesideTheSweepKeepsItsSnapshot) {
  record("killed", {"asking\tvemo\t" + sweepAskedNow() + "\t"});
  SweepRaceProxy proxy(q_->URL());
  ASSERT_OK(proxy.start());
  config::Config viaProxy = cfg_;
  viaProxy.QdrantURL = proxy.URL();

  std::thread sweep([&] {
    SweepEndedBackupWork(base_.string(), viaProxy, "");
    proxy.sweepEnded();
  });
  if (!proxy.sweepListing()) {
    proxy.sweepEnded();
    sweep.join();
    FAIL() << "the sweep never listed the snapshots";
  }
  auto backup = std::async(std::launch::async, [&] {
    return RunBackup(core::Context::Background(), base_.string(), viaProxy, nullptr);
  });
  sweep.join();
  auto written = backup.get();
  EXPECT_OK(written);
  EXPECT_TRUE(onQdrant().empty()) << "the backup deletes its own snapshot once archived";
  EXPECT_FALSE(fs::exists(inFlight()));
}

}  // namespace
}  // namespace vemo::server
