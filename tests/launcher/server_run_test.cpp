// Direct server runs of the built vemo as processes over the Qdrant and
// Ollama stand-ins: the server starts for -serve and for a first argument
// that is not an option, relative state paths land in the state folder, a
// store that is down only warns, a taken port ends the run, a damaged
// rulebook is refused before the collection is checked while a damaged
// manifest or learning file is served in the attention state, -backup wins over
// -restore, and a restart hands the server process record to the new copy.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <thread>

#include "internal/config/config.h"
#include "internal/core/filepath.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/indexer/library_repair.h"
#include "internal/indexer/manifest.h"
#include "internal/launcher/server_serve.h"
#include "internal/persist/persist.h"
#include "internal/platform/file.h"
#include "internal/server/backup.h"
#include "internal/store/store.h"
#include "tests/launcher/app_folder.h"
#include "tests/support/assertions.h"
#include "tests/support/kill_child.h"
#include "tests/support/service_standins.h"
#include "tests/support/wait.h"

namespace vemo::launchertest {
namespace {

using demo::QdrantStandIn;

std::string serverRunReadAll(const std::string& path) {
  auto r = platform::ReadFile(path);
  return r ? *r : "";
}

// The pid a server process record names, or 0.
pid_t serverRunRecordedPID(const std::string& path) {
  const std::string raw = serverRunReadAll(path);
  for (std::string_view line : core::Split(raw, "\n")) {
    if (line.starts_with("pid=")) return static_cast<pid_t>(std::stol(std::string(line.substr(4))));
  }
  return 0;
}

class ServerRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = testsupport::StartServiceStandIns(1024);
    ASSERT_OK(s);
    standins_ = std::move(*s);
    port_ = freeLoopbackPort();
  }
  std::string config(const std::string& extra = "") const {
    return vemoConfig(port_, standins_.ollama->URL(), standins_.qdrant->URL(), extra);
  }
  std::string listening() const { return fmt::format("VE MO listening on http://127.0.0.1:{}", port_); }

  // Leaves app as a restore killed while it uploads leaves it: app's
  // library (collection "notes2") is backed up into written, the folder's
  // config then names the default collection, and a restore of written is
  // killed once its upload has begun and the safety marker is down. app
  // must have been made with config(R"(,"collection":"notes2")").
  void cutRestoreOfAnotherLibrary(AppFolder& app, std::string& written) {
    ASSERT_OK(standins_.qdrant->CreateCollection("notes2", 1024));
    ChildRun b = app.run({"-backup"});
    ASSERT_EQ(b.exitCode, 0) << b.err;
    written = std::string(core::TrimSpace(b.out.substr(b.out.rfind("Backup written: ") + 16)));
    // The folder's library since then: the default collection.
    app.write("app/config.json", config());

    const int uploads = standins_.qdrant->Calls(QdrantStandIn::kUploadSnapshot);
    standins_.qdrant->FailCall(QdrantStandIn::kUploadSnapshot, uploads + 1,
                               {.SlowBodyInterval = std::chrono::hours(1), .SlowBodyChunk = 1});
    {
      Child r = app.start({"-restore", written});
      childGuard endR(r);
      ASSERT_TRUE(vemo::testing::WaitUntil(
          [&] {
            return standins_.qdrant->Calls(QdrantStandIn::kUploadSnapshot) > uploads &&
                   std::filesystem::exists(app.path("app/data/manifest.json.unhealthy"));
          },
          std::chrono::seconds(60)));
      ::kill(r.pid, SIGKILL);
      (void)finish(r);
    }
    standins_.qdrant->ClearFaults(QdrantStandIn::kUploadSnapshot);
  }

  testsupport::ServiceStandIns standins_;
  uint16_t port_ = 0;
};

// The child restores the archive (arg "<state folder> <archive>") with the
// state folder's configuration, as vemo -restore does, and kills itself
// once the archive's config.json is in place: its first file step.
const bool kRestoreToConfigRegistered = testsupport::RegisterKillChild("restore-to-config", [](std::string_view arg) {
  const auto fields = core::Fields(arg);
  if (fields.size() != 2) ::_exit(2);
  const std::string base(fields[0]);
  config::Config cfg = config::Load(core::filepath::Join(base, "config.json"));
  if (!core::filepath::IsAbs(cfg.DataDir)) cfg.DataDir = core::filepath::Join(base, cfg.DataDir);
  if (!core::filepath::IsAbs(cfg.PolicyPath)) cfg.PolicyPath = core::filepath::Join(base, cfg.PolicyPath);
  server::RestoreOptions o;
  o.files.rename = [](const std::string& from, const std::string& to) {
    core::Error err = persist::osFileOps().rename(from, to);
    if (!err && core::filepath::Base(to) == "config.json") ::kill(::getpid(), SIGKILL);
    return err;
  };
  (void)server::RestoreBackup(core::Context::Background(), base, cfg, std::string(fields[1]), nullptr, o);
  ::_exit(3);  // the rename never came
});

// Stores documents doc-<i> of ids in the library at dataDir and one passage
// each in collection, as an import leaves them.
void storeServeDocs(const std::string& qdrantURL, const std::string& collection, const std::string& dataDir,
                    const std::vector<int>& ids) {
  store::Client client(qdrantURL, collection);
  std::filesystem::create_directories(dataDir);
  auto manifest = indexer::LoadManifest(dataDir);
  for (int i : ids) {
    store::Point p;
    p.ID = fmt::format("00000000-0000-0000-0000-{:012}", i);
    p.Vector.assign(1024, 0.0f);
    p.Vector[static_cast<size_t>(i) % 1024] = 1.0f;
    p.Payload["doc_id"] = core::json::Value("doc-" + std::to_string(i));
    p.Payload["level"] = core::json::Value("leaf");
    p.Payload["chunk_index"] = core::json::Value(int64_t{0});
    p.Payload["content_hash"] = core::json::Value("");
    ASSERT_OK(client.Upsert(std::span<const store::Point>(&p, 1)));
    indexer::DocRecord rec;
    rec.DocID = "doc-" + std::to_string(i);
    rec.Title = "Document " + std::to_string(i);
    rec.Chunks = 1;
    rec.IndexedAt = core::Now();
    ASSERT_OK(manifest->Record(rec));
  }
  ASSERT_OK(manifest->Fold());
}

TEST_F(ServerRun, DirectRunsServeUntilAStopSignal) {
  const std::vector<std::vector<std::string>> commandLines = {{"-serve"}, {"notes.md", "-release-info"}};
  int signalNo = SIGTERM;
  for (const auto& args : commandLines) {
    SCOPED_TRACE(::testing::PrintToString(args));
    AppFolder app(VEMO_PROGRAM, config());
    Child c = app.start(args);
    childGuard endC(c);
    auto lines = readUntil(c.out, listening());
    ASSERT_TRUE(lines.has_value());
    auto status = pageRequest(port_, "GET", "/api/status");
    ASSERT_OK(status);
    EXPECT_EQ(status->StatusCode, 200);
    EXPECT_NE(status->Body.find(R"("version":"0.13.0")"), std::string::npos) << status->Body;
    EXPECT_NE(status->Body.find(R"("qdrant":{"points":0,"up":true})"), std::string::npos) << status->Body;
    EXPECT_EQ(status->Body.find("demo_services"), std::string::npos);
    ::kill(c.pid, signalNo);
    ChildRun r = finish(c);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // data_dir and policy_path were relative: they are under the state
    // folder (here the private application folder), not the working folder.
    EXPECT_TRUE(std::filesystem::is_directory(app.path("app/data")));
    // The data folder the server made is private.
    EXPECT_EQ(std::filesystem::status(app.path("app/data")).permissions(), std::filesystem::perms::owner_all);
    EXPECT_TRUE(std::filesystem::exists(app.path("app/policy.json")));
    EXPECT_FALSE(std::filesystem::exists(app.path("work/data")));
    EXPECT_FALSE(std::filesystem::exists(app.path("work/policy.json")));
    signalNo = SIGINT;
  }
  // The collection was made on the stand-in.
  EXPECT_GT(standins_.qdrant->Calls(QdrantStandIn::kCreateCollection), 0);
}

TEST_F(ServerRun, DemoServicesBannerReachesTheStatus) {
  AppFolder app(VEMO_PROGRAM, config());
  Child c = app.start({"-serve"}, {"VEMO_DEMO_SERVICES=demo services: the model's answers are simulated"});
  childGuard endC(c);
  ASSERT_TRUE(readUntil(c.out, listening()).has_value());
  auto status = pageRequest(port_, "GET", "/api/status");
  ASSERT_OK(status);
  EXPECT_NE(status->Body.find(R"("demo_services":"demo services: the model's answers are simulated")"),
            std::string::npos)
      << status->Body;
  ::kill(c.pid, SIGHUP);
  ChildRun r = finish(c);
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(ServerRun, StoreDownOnlyWarns) {
  AppFolder app(VEMO_PROGRAM, vemoConfig(port_, standins_.ollama->URL(),
                                         fmt::format("http://127.0.0.1:{}", freeLoopbackPort())));
  Child c = app.start({"-serve"});
  childGuard endC(c);
  auto lines = readUntil(c.out, listening());
  ASSERT_TRUE(lines.has_value());
  ASSERT_FALSE(lines->empty());
  const std::string& warning = lines->front();
  EXPECT_TRUE(warning.starts_with("warning: qdrant ensure collection: ")) << warning;
  EXPECT_TRUE(warning.ends_with(" (VE MO starts anyway; if searches and imports keep failing, stop VE MO and start it "
                                "again)"))
      << warning;
  auto status = pageRequest(port_, "GET", "/api/status");
  ASSERT_OK(status);
  EXPECT_NE(status->Body.find(R"("qdrant":{"up":false})"), std::string::npos) << status->Body;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(finish(c).exitCode, 0);
}

TEST_F(ServerRun, TakenPortEndsTheRun) {
  // The stand-in's own port is taken by it.
  AppFolder app(VEMO_PROGRAM, vemoConfig(standins_.qdrant->Port(), standins_.ollama->URL(), standins_.qdrant->URL()));
  ChildRun r = app.run({"-serve"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("server: ")) << r.err;
  EXPECT_NE(r.err.find("address already in use"), std::string::npos) << r.err;
}

// A data folder that cannot be made ends the run with the reason and the
// hint, each on a line of its own, so whatever is written next (the
// launcher's own notice, the next start) begins a line.
TEST_F(ServerRun, ADataFolderThatCannotBeMadeEndsTheRunWithWholeLines) {
  AppFolder app(VEMO_PROGRAM, config());
  app.write("app/data", "a file where the data folder should be\n");
  ChildRun r = app.run({"-serve"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.err.starts_with("creating data dir: ")) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.find("\nVE MO is running from a read-only folder.")) << r.err;
  EXPECT_TRUE(r.err.ends_with("then open it from there.\n")) << r.err;
}

// A damaged rulebook ends the run before the collection is checked. A
// damaged manifest or learning file (each kept and copied aside) leaves its
// store unhealthy: the run says so on standard error and serves the page,
// whose status says the library needs attention.
TEST_F(ServerRun, UnhealthyStateIsRefusedOrServedInTheAttentionState) {
  struct Case {
    std::string file;
    std::string want;
    bool served;
  };
  const Case cases[] = {
      {"app/data/manifest.json", "manifest state is unsafe; no index reconciliation was attempted: ", true},
      {"app/policy.json", "rulebook state is unsafe; the existing file was preserved: ", false},
      {"app/data/learning.json", "learning state is unsafe; the existing file was preserved: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    standins_.qdrant->ClearRecord();
    AppFolder app(VEMO_PROGRAM, config());
    std::filesystem::create_directories(app.path("app/data"));
    app.write(c.file, "{");
    if (!c.served) {
      const int created = standins_.qdrant->Calls(QdrantStandIn::kCreateCollection);
      const int read = standins_.qdrant->Calls(QdrantStandIn::kGetCollection);
      ChildRun r = app.run({"-serve"});
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_TRUE(r.err.starts_with(c.want)) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(standins_.qdrant->Calls(QdrantStandIn::kCreateCollection), created);
      EXPECT_EQ(standins_.qdrant->Calls(QdrantStandIn::kGetCollection), read);
      continue;
    }
    Child v = app.start({"-serve"});
    childGuard endV(v);
    auto said = readUntil(v.err, c.want.substr(0, 20));
    ASSERT_TRUE(said.has_value());
    EXPECT_TRUE(said->back().starts_with(c.want)) << said->back();
    ASSERT_TRUE(readUntil(v.out, listening()).has_value());
    auto status = pageRequest(port_, "GET", "/api/status");
    ASSERT_OK(status);
    EXPECT_NE(status->Body.find(R"("attention":{"command":"vemo --repair-library")"), std::string::npos)
        << status->Body;
    // The damaged file is kept as it was.
    EXPECT_EQ(serverRunReadAll(app.path(c.file)), "{");
    ::kill(v.pid, SIGTERM);
    ChildRun r = finish(v);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
}

// A search index that accepts connections and never answers (one still
// loading a large collection after an unclean stop) cannot hold the start's
// repair: the start says it checks the library, gives up within its bounds
// and serves the page in the attention state.
TEST_F(ServerRun, ASilentSearchIndexDoesNotHoldTheStartsRepair) {
  demo::Fault stall;
  stall.Stall = true;
  const char* routes[] = {QdrantStandIn::kCreateCollection, QdrantStandIn::kGetCollection, QdrantStandIn::kCount,
                          QdrantStandIn::kScroll};
  for (const char* route : routes) standins_.qdrant->SetFault(route, stall);
  AppFolder app(VEMO_PROGRAM, config());
  std::filesystem::create_directories(app.path("app/data"));
  app.write("app/data/manifest.json.unhealthy",
            R"({"schema_version":1,"state":"pending","token":"0123456789abcdef0123456789abcdef",)"
            R"("operation":"import or replace 0123456789abcdef0123456789abcdef","recorded_at":"2026-01-01T00:00:00Z"})");
  Child c = app.start({"-serve"});
  childGuard endC(c);
  auto lines = readUntil(c.out, listening());
  ASSERT_TRUE(lines.has_value());
  for (const char* route : routes) standins_.qdrant->ClearFaults(route);
  ASSERT_GE(lines->size(), 2u);
  EXPECT_EQ((*lines)[0], "Checking the library after an interrupted change\u2026");
  EXPECT_TRUE((*lines)[1].starts_with("The library needs attention: The search index did not answer")) << (*lines)[1];
  auto status = pageRequest(port_, "GET", "/api/status");
  ASSERT_OK(status);
  EXPECT_NE(status->Body.find(R"("attention":{"command":"vemo --repair-library")"), std::string::npos)
      << status->Body;
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(finish(c).exitCode, 0);
}

// A search index that lost its passages with nothing marking it (its data
// lost while VE MO was stopped): the next start's count finds it, the
// repair lists the documents and the re-import job stores them again.
TEST_F(ServerRun, AStartFindsPassagesTheSearchIndexLost) {
  AppFolder app(VEMO_PROGRAM, config());
  app.write("notes/tea.md", "# Tea\n\nGreen tea is steeped at eighty degrees Celsius for two minutes.\n");
  app.write("notes/bicycle.md", "# Bicycle\n\nThe bicycle chain should be oiled every three hundred kilometres.\n");
  auto importsDone = [&] {
    auto jobs = pageRequest(port_, "GET", "/api/jobs");
    return jobs && jobs->Body.find(R"("status":"running")") == std::string::npos &&
           jobs->Body.find(R"("status":"done")") != std::string::npos;
  };
  Child first = app.start({"-serve"});
  childGuard endFirst(first);
  ASSERT_TRUE(readUntil(first.out, listening()).has_value());
  auto job = pageRequest(port_, "POST", "/api/ingest",
                         fmt::format(R"({{"path":"{}","dir":true}})", app.path("notes")));
  ASSERT_OK(job);
  ASSERT_EQ(job->StatusCode, 200) << job->Body;
  ASSERT_TRUE(vemo::testing::WaitUntil(importsDone, std::chrono::seconds(60)));
  ::kill(first.pid, SIGTERM);
  ASSERT_EQ(finish(first).exitCode, 0);

  store::Client st(standins_.qdrant->URL(), "vemo");
  auto stored = st.CountWhere(store::EqualsFilter({{"level", core::json::Value("leaf")}}));
  ASSERT_OK(stored);
  ASSERT_GT(*stored, 0);
  ASSERT_OK(st.DeleteLevels({"leaf"}));

  Child next = app.start({"-serve"});
  childGuard endNext(next);
  auto lines = readUntil(next.out, listening());
  ASSERT_TRUE(lines.has_value());
  const std::string said = core::JoinStrings(*lines, "\n");
  EXPECT_TRUE(core::Contains(said, "Checking the library: its search index does not hold the passages its record "
                                   "names"))
      << said;
  EXPECT_TRUE(core::Contains(said, "2 documents lost passages and are listed to be imported again.")) << said;
  // The re-import job stores them again and empties the list.
  EXPECT_TRUE(vemo::testing::WaitUntil(
      [&] {
        auto n = st.CountWhere(store::EqualsFilter({{"level", core::json::Value("leaf")}}));
        return n && *n == *stored && !std::filesystem::exists(app.path("app/data/recovery.json"));
      },
      std::chrono::seconds(60)));
  auto status = pageRequest(port_, "GET", "/api/status");
  ASSERT_OK(status);
  EXPECT_EQ(status->Body.find(R"("attention")"), std::string::npos) << status->Body;
  ::kill(next.pid, SIGTERM);
  EXPECT_EQ(finish(next).exitCode, 0);
}

TEST_F(ServerRun, BackupWinsOverRestore) {
  AppFolder app(VEMO_PROGRAM, config());
  ChildRun r = app.run({"-backup", "-restore", "missing.tar.gz"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Split returns views into its argument: split r.out itself, which
  // outlives them.
  auto lines = core::Split(core::TrimSpace(r.out), "\n");
  ASSERT_FALSE(lines.empty());
  const std::string last(lines.back());
  ASSERT_TRUE(last.starts_with("Backup written: " + app.path("app/backups/vemo-backup-"))) << r.out;
  EXPECT_TRUE(std::filesystem::exists(last.substr(std::string("Backup written: ").size())));
  // The archive is named once, however the line is cased.
  std::string lowered = r.out;
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_EQ(lowered.find("backup written"), lowered.rfind("backup written")) << r.out;

  // A restore alone of a missing archive fails as a restore.
  ChildRun restore = app.run({"-restore", "missing.tar.gz"});
  EXPECT_EQ(restore.exitCode, 1);
  EXPECT_TRUE(restore.err.starts_with("restore: ")) << restore.err;
}

// The processes whose argv[0] is path.
std::vector<pid_t> processesOf(const std::string& path) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = serverRunReadAll("/proc/" + name + "/cmdline");
    if (cmdline.substr(0, cmdline.find('\0')) == path) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// A restore uses a Qdrant that answers; when none does and VE MO is not
// running, it starts the folder's own (with its key), restores into it and
// stops it. A relative archive path is the current folder's.
TEST_F(ServerRun, RestoreStartsTheFolderQdrantWhenNoneAnswers) {
  AppFolder app(VEMO_PROGRAM, config());
  ChildRun b = app.run({"-backup"});
  ASSERT_EQ(b.exitCode, 0) << b.err;
  const std::string written(core::TrimSpace(b.out.substr(b.out.rfind("Backup written: ") + 16)));
  // The copy the person restores lies in the folder they run the command
  // from (work/), not in the application folder.
  std::filesystem::copy_file(written, app.path("work/mine.tar.gz"));

  // An answering Qdrant is used as it is.
  ChildRun answering = app.run({"-restore", "mine.tar.gz"});
  ASSERT_EQ(answering.exitCode, 0) << answering.err;
  EXPECT_EQ(answering.out.find("Starting the private search index"), std::string::npos) << answering.out;
  EXPECT_NE(answering.out.find("restore complete — start VE MO again\n" +
                               std::string(server::restoreNextStepLine) + "\n"),
            std::string::npos)
      << answering.out;

  // Nothing answers on the configured port: the folder's own Qdrant.
  const std::string qdrant = app.path("app/bin/qdrant");
  std::filesystem::copy_file(VEMO_STANDINS_BIN, qdrant);
  ::chmod(qdrant.c_str(), 0700);
  const uint16_t qdrantPort = freeLoopbackPort();
  app.write("app/config.json",
            vemoConfig(port_, standins_.ollama->URL(), fmt::format("http://127.0.0.1:{}", qdrantPort)));
  // The folder's search index holds its collection, as after any use.
  {
    Child q = startChild({qdrant},
                         std::vector<std::string>{"QDRANT__SERVICE__HTTP_PORT=" + std::to_string(qdrantPort),
                                                  "QDRANT__STORAGE__STORAGE_PATH=" + app.path("app/data/qdrant")},
                         app.path("work"));
    childGuard endQ(q);
    ASSERT_TRUE(readLine(q.out).has_value());
    httpclient::Options o;
    o.Proxy = httpclient::ProxyMode::None;
    httpclient::Client client(o);
    auto made = client.Do(core::Context::Background(),
                          httpclient::Request{.Method = "PUT",
                                              .URL = fmt::format("http://127.0.0.1:{}/collections/vemo", qdrantPort),
                                              .Headers = {},
                                              .Body = std::string(R"({"vectors":{"size":1024,"distance":"Cosine"}})")});
    ASSERT_OK(made);
    ASSERT_EQ(made->StatusCode, 200) << made->Body;
    ::kill(q.pid, SIGTERM);
    ASSERT_EQ(finish(q).exitCode, 0);
  }
  const int uploadsBefore = standins_.qdrant->Calls(QdrantStandIn::kUploadSnapshot);
  ChildRun own = app.run({"-restore", "mine.tar.gz"});
  ASSERT_EQ(own.exitCode, 0) << own.err << own.out;
  EXPECT_EQ(own.err, "");
  const size_t started = own.out.find("Starting the private search index...\n");
  const size_t done = own.out.find("restore complete — start VE MO again\n");
  const size_t stopped = own.out.find("Private search index stopped.\n");
  ASSERT_NE(started, std::string::npos) << own.out;
  ASSERT_NE(done, std::string::npos) << own.out;
  ASSERT_NE(stopped, std::string::npos) << own.out;
  EXPECT_LT(started, done);
  EXPECT_LT(done, stopped);
  // The snapshot went into the folder's Qdrant (which requires its key),
  // not the stand-in of the first run; nothing of it runs any more, and
  // neither its record nor the folder's launcher record stays.
  EXPECT_EQ(standins_.qdrant->Calls(QdrantStandIn::kUploadSnapshot), uploadsBefore);
  EXPECT_TRUE(std::filesystem::exists(app.path("app/data/qdrant-api-key")));
  EXPECT_TRUE(processesOf(qdrant).empty());
  EXPECT_FALSE(std::filesystem::exists(app.path("app/data/vemo-qdrant.pid")));
  EXPECT_FALSE(std::filesystem::exists(app.path("app/data/vemo-launcher.pid")));
  EXPECT_FALSE(std::filesystem::is_empty(app.path("app/data/qdrant")));
}

// A restore of another library's archive (its config.json names the
// collection "notes2") killed while it uploads: the next start completes
// it and serves with the archive's settings, not the ones it read before,
// and the word on it stays on the page across starts until dismissed.
TEST_F(ServerRun, AStartThatFinishesACutRestoreServesWithTheRestoredSettings) {
  AppFolder app(VEMO_PROGRAM, config(R"(,"collection":"notes2")"));
  std::string written;
  ASSERT_NO_FATAL_FAILURE(cutRestoreOfAnotherLibrary(app, written));

  auto serveOnce = [&](const std::function<void()>& check) {
    Child c = app.start({"-serve"});
    childGuard endC(c);
    ASSERT_TRUE(readUntil(c.out, listening()).has_value());
    check();
    ::kill(c.pid, SIGTERM);
    EXPECT_EQ(finish(c).exitCode, 0);
  };
  std::string notice;
  serveOnce([&] {
    auto settings = pageRequest(port_, "GET", "/api/settings");
    ASSERT_OK(settings);
    EXPECT_NE(settings->Body.find(R"("collection":"notes2")"), std::string::npos) << settings->Body;
    auto status = pageRequest(port_, "GET", "/api/status");
    ASSERT_OK(status);
    core::json::Value v;
    ASSERT_OK(core::json::Unmarshal(status->Body, v));
    ASSERT_NE(v.Find("restore_notice"), nullptr) << status->Body;
    notice = v.Find("restore_notice")->String();
    EXPECT_TRUE(notice.starts_with("The restore of " + written + " was completed")) << notice;
    // The replaced library stays in its own collection: the notice says
    // where, and where its files are.
    EXPECT_TRUE(core::Contains(notice, "collection \"vemo\"")) << notice;
    EXPECT_TRUE(core::Contains(notice, "backups/pre-restore-")) << notice;
  });
  // Started again, the notice is still there; dismissed, it is gone.
  serveOnce([&] {
    auto status = pageRequest(port_, "GET", "/api/status");
    ASSERT_OK(status);
    EXPECT_NE(status->Body.find("restore_notice"), std::string::npos) << status->Body;
    auto dismissed = pageRequest(port_, "POST", "/api/restore-notice/dismiss", "{}");
    ASSERT_OK(dismissed);
    EXPECT_EQ(dismissed->StatusCode, 200);
  });
  serveOnce([&] {
    auto status = pageRequest(port_, "GET", "/api/status");
    ASSERT_OK(status);
    EXPECT_EQ(status->Body.find("restore_notice"), std::string::npos) << status->Body;
    auto settings = pageRequest(port_, "GET", "/api/settings");
    ASSERT_OK(settings);
    EXPECT_NE(settings->Body.find(R"("collection":"notes2")"), std::string::npos) << settings->Body;
  });
}

// A restore of another library's archive (collection "notes2") killed
// once it put the archive's config.json in place, with the archive then
// moved away: the start puts the replaced library back, config.json
// included, and serves, checks and repairs with that library's settings,
// never the archive's it read before: its collection is the one served,
// and none of its documents, whose passages are all there, is listed to be
// imported again.
TEST_F(ServerRun, AStartThatUndoesACutRestoreServesWithTheSettingsPutBack) {
  AppFolder app(VEMO_PROGRAM, config(R"(,"collection":"notes2")"));
  ASSERT_OK(standins_.qdrant->CreateCollection("notes2", 1024));
  ASSERT_NO_FATAL_FAILURE(storeServeDocs(standins_.qdrant->URL(), "notes2", app.path("app/data"), {7}));
  ChildRun b = app.run({"-backup"});
  ASSERT_EQ(b.exitCode, 0) << b.err;
  const std::string written(core::TrimSpace(b.out.substr(b.out.rfind("Backup written: ") + 16)));

  // The folder's library since then: the default collection, two
  // documents with their passages.
  std::filesystem::remove_all(app.path("app/data"));
  app.write("app/config.json", config());
  ASSERT_NO_FATAL_FAILURE(storeServeDocs(standins_.qdrant->URL(), "vemo", app.path("app/data"), {50, 51}));

  const pid_t child = testsupport::StartKillChild("restore-to-config", app.path("app") + " " + written);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(testsupport::EndedBySIGKILL(child));
  ASSERT_TRUE(std::filesystem::exists(app.path("app/data/manifest.json.unhealthy")));
  ASSERT_EQ(config::Load(app.path("app/config.json")).Collection, "notes2");
  std::filesystem::rename(written, written + ".moved");

  Child c = app.start({"-serve"});
  childGuard endC(c);
  ASSERT_TRUE(readUntil(c.out, listening()).has_value());
  auto settings = pageRequest(port_, "GET", "/api/settings");
  ASSERT_OK(settings);
  EXPECT_NE(settings->Body.find(R"("collection":"vemo")"), std::string::npos) << settings->Body;
  auto status = pageRequest(port_, "GET", "/api/status");
  ASSERT_OK(status);
  core::json::Value v;
  ASSERT_OK(core::json::Unmarshal(status->Body, v));
  ASSERT_NE(v.Find("restore_notice"), nullptr) << status->Body;
  EXPECT_TRUE(v.Find("restore_notice")->String().starts_with("The restore of " + written + " was undone"))
      << status->Body;
  EXPECT_EQ(v.Find("attention"), nullptr) << status->Body;
  // The served client counts the collection put back.
  EXPECT_NE(status->Body.find(R"("qdrant":{"points":2,)"), std::string::npos) << status->Body;
  auto listed = indexer::ReadRecoveryList(app.path("app/data"));
  ASSERT_OK(listed);
  EXPECT_TRUE(listed->empty()) << listed->size() << " documents listed for re-import";
  EXPECT_EQ(config::Load(app.path("app/config.json")).Collection, "vemo");
  ::kill(c.pid, SIGTERM);
  EXPECT_EQ(finish(c).exitCode, 0);
}

// The same restore cut short, met by a start whose search index answers
// nothing but errors: the start can finish neither the restore nor the
// repair and serves asking for one; once the index answers, VE MO finishes
// the restore by itself and serves the restored library with its settings.
TEST_F(ServerRun, ACutRestoreTheStartCouldNotFinishIsFinishedOnceTheIndexAnswers) {
  AppFolder app(VEMO_PROGRAM, config(R"(,"collection":"notes2")"));
  std::string written;
  ASSERT_NO_FATAL_FAILURE(cutRestoreOfAnotherLibrary(app, written));
  // Every request to a collection fails while the next start runs.
  const char* const collectionRoutes[] = {
      QdrantStandIn::kCreateCollection, QdrantStandIn::kGetCollection,   QdrantStandIn::kDeleteCollection,
      QdrantStandIn::kUploadSnapshot,   QdrantStandIn::kRecoverSnapshot, QdrantStandIn::kScroll,
      QdrantStandIn::kCount,            QdrantStandIn::kCreateSnapshot,  QdrantStandIn::kListSnapshots,
      QdrantStandIn::kDeleteSnapshot,   QdrantStandIn::kGetPoints,       QdrantStandIn::kDeletePoints,
  };
  for (const char* route : collectionRoutes) standins_.qdrant->SetFault(route, {.Status = 503});

  const std::string record = app.path("app/data/vemo.pid");
  Child c = app.start({"-serve"}, {"VEMO_PID_FILE=" + record});
  childGuard endC(c);
  processGuard endSuccessor;
  ASSERT_TRUE(readUntil(c.out, listening()).has_value());
  auto status = pageRequest(port_, "GET", "/api/status");
  ASSERT_OK(status);
  ASSERT_NE(status->Body.find(R"("attention")"), std::string::npos) << status->Body;
  ASSERT_TRUE(std::filesystem::exists(app.path("app/data/manifest.json.unhealthy")));
  for (const char* route : collectionRoutes) standins_.qdrant->ClearFaults(route);

  // VE MO finishes the restore, repairs and starts again with the restored
  // settings: a new copy serves.
  ASSERT_TRUE(readUntil(c.out, listening(), std::chrono::minutes(3)).has_value())
      << "VE MO did not serve again";
  const pid_t successor = serverRunRecordedPID(record);
  if (successor > 0 && successor != c.pid) endSuccessor.pid = successor;
  auto settings = pageRequest(port_, "GET", "/api/settings");
  ASSERT_OK(settings);
  EXPECT_NE(settings->Body.find(R"("collection":"notes2")"), std::string::npos) << settings->Body;
  status = pageRequest(port_, "GET", "/api/status");
  ASSERT_OK(status);
  EXPECT_EQ(status->Body.find(R"("attention")"), std::string::npos) << status->Body;
  EXPECT_NE(status->Body.find("The restore of " + written + " was completed"), std::string::npos) << status->Body;
  EXPECT_FALSE(std::filesystem::exists(app.path("app/data/manifest.json.unhealthy")));
  ASSERT_GT(successor, 0);
  ::kill(successor, SIGTERM);
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return processGone(successor); }));
  (void)finish(c);
}

// A mistyped archive path is said in words before anything starts: the
// folder's own search index is not started for it.
TEST_F(ServerRun, AMissingArchiveIsSaidBeforeAnythingStarts) {
  const uint16_t qdrantPort = freeLoopbackPort();
  AppFolder app(VEMO_PROGRAM,
                vemoConfig(port_, standins_.ollama->URL(), fmt::format("http://127.0.0.1:{}", qdrantPort)));
  const std::string qdrant = app.path("app/bin/qdrant");
  std::filesystem::copy_file(VEMO_STANDINS_BIN, qdrant);
  ::chmod(qdrant.c_str(), 0700);
  ChildRun r = app.run({"-restore", "mistyped.tar.gz"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out.find("Starting the private search index"), std::string::npos) << r.out;
  EXPECT_TRUE(r.err.starts_with("restore: There is no file at " + app.path("work/mistyped.tar.gz") + ".")) << r.err;
  // A folder is no archive either.
  ChildRun folder = app.run({"-restore", app.path("work")});
  EXPECT_EQ(folder.exitCode, 1);
  EXPECT_EQ(folder.out.find("Starting the private search index"), std::string::npos) << folder.out;
  EXPECT_TRUE(core::Contains(folder.err, "is not a file")) << folder.err;
}

// A file that is no backup is said before anything starts, and only what
// is true: no word of a search index that was never started.
TEST_F(ServerRun, AFileThatIsNoBackupIsSaidBeforeTheSearchIndexStarts) {
  const uint16_t qdrantPort = freeLoopbackPort();
  AppFolder app(VEMO_PROGRAM,
                vemoConfig(port_, standins_.ollama->URL(), fmt::format("http://127.0.0.1:{}", qdrantPort)));
  const std::string qdrant = app.path("app/bin/qdrant");
  std::filesystem::copy_file(VEMO_STANDINS_BIN, qdrant);
  ::chmod(qdrant.c_str(), 0700);
  const std::vector<std::pair<std::string, std::string>> files{
      {"an empty file", ""},
      {"text", "these are my notes, not an archive\n"},
  };
  for (const auto& [what, bytes] : files) {
    SCOPED_TRACE(what);
    app.write("work/junk.tar.gz", bytes);
    ChildRun r = app.run({"-restore", "junk.tar.gz"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "restore: " + app.path("work/junk.tar.gz") + " is not a VE MO backup, so nothing was changed.\n");
    std::string lowered = r.out;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lowered.find("search index"), std::string::npos) << r.out;
    EXPECT_TRUE(processesOf(qdrant).empty());
  }
}

// A restore whose archive the search index stops taking is said in words
// on the terminal; what its client reported goes to the launcher log only.
TEST_F(ServerRun, ARestoreTheSearchIndexCutsShortIsSaidInWords) {
  AppFolder app(VEMO_PROGRAM, config());
  ChildRun b = app.run({"-backup"});
  ASSERT_EQ(b.exitCode, 0) << b.err;
  const std::string written(core::TrimSpace(b.out.substr(b.out.rfind("Backup written: ") + 16)));
  standins_.qdrant->FailCall(QdrantStandIn::kUploadSnapshot,
                             standins_.qdrant->Calls(QdrantStandIn::kUploadSnapshot) + 1, {.Drop = true});
  ChildRun r = app.run({"-restore", written});
  standins_.qdrant->ClearFaults(QdrantStandIn::kUploadSnapshot);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "restore: The search index closed the connection while the archive was being sent.\n");
  for (const char* raw : {"Post \"", ": EOF"}) EXPECT_FALSE(core::Contains(r.out, raw)) << r.out;
  const std::string log = serverRunReadAll(app.path("app/logs/launcher.log"));
  EXPECT_TRUE(core::Contains(log, "restore: the search index request failed: qdrant snapshot upload: Post \""))
      << log;
  EXPECT_TRUE(core::Contains(log, "/snapshots/upload?priority=snapshot\": EOF")) << log;
}

TEST_F(ServerRun, RestartHandsTheRecordToOneNewCopy) {
  AppFolder app(VEMO_PROGRAM, config());
  const std::string record = app.path("app/data/vemo.pid");
  std::filesystem::create_directories(app.path("app/data"));
  Child c = app.start({"-serve"}, {"VEMO_PID_FILE=" + record});
  childGuard endC(c);
  processGuard endSuccessor;
  ASSERT_TRUE(readUntil(c.out, listening()).has_value());
  EXPECT_EQ(serverRunRecordedPID(record), c.pid);
  auto first = pageRequest(port_, "POST", "/api/restart");
  ASSERT_OK(first);
  EXPECT_EQ(first->StatusCode, 200) << first->Body;
  (void)pageRequest(port_, "POST", "/api/restart");

  int status = 0;
  ASSERT_EQ(::waitpid(c.pid, &status, 0), c.pid);
  c.reaped = true;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The new copy holds the record and serves; there is exactly one.
  const pid_t successor = serverRunRecordedPID(record);
  ASSERT_GT(successor, 0);
  if (successor != c.pid) endSuccessor.pid = successor;
  EXPECT_NE(successor, c.pid);
  ASSERT_TRUE(readUntil(c.out, listening()).has_value());
  auto status2 = pageRequest(port_, "GET", "/api/status");
  ASSERT_OK(status2);
  EXPECT_EQ(status2->StatusCode, 200);
  ::kill(successor, SIGTERM);
  EXPECT_TRUE(testing::WaitUntil([&] { return processGone(successor); }));
  ChildRun rest = finish(c);
  EXPECT_EQ(rest.err, "");
  // The new copy removed its record at its end.
  EXPECT_TRUE(testing::WaitUntil([&] { return !std::filesystem::exists(record); }));
}

TEST_F(ServerRun, RestartWhoseCopyNeverTakesTheRecord) {
  AppFolder app(VEMO_PROGRAM, config());
  const std::string record = app.path("app/data/vemo.pid");
  std::filesystem::create_directories(app.path("app/data"));
  Child c = app.start({"-serve"}, {"VEMO_PID_FILE=" + record});
  childGuard endC(c);
  ASSERT_TRUE(readUntil(c.out, listening()).has_value());
  // The copy will refuse its start.
  app.write("app/config.json", "{");
  auto r = pageRequest(port_, "POST", "/api/restart");
  ASSERT_OK(r);
  ChildRun run = finish(c);
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("VE MO could not read a safe config.json"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("restart ownership handoff: restart child "), std::string::npos) << run.err;
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(RestartChildEnv, ReplacesTheParentGeneration) {
  const std::vector<std::string> base = {"A=1", "VEMO_PID_PARENT_GENERATION=old", "B=2",
                                         "VEMO_PID_PARENT_GENERATION=older", "VEMO_PID_PARENT_GENERATIONX=3"};
  EXPECT_EQ(launcher::restartChildEnv(base, "abc"),
            (std::vector<std::string>{"A=1", "B=2", "VEMO_PID_PARENT_GENERATIONX=3", "VEMO_PID_PARENT_GENERATION=abc"}));
}

}  // namespace
}  // namespace vemo::launchertest
