// Crash tests. Document removal: a child process removes two of three
// documents and is killed with SIGKILL before each durable file step of the
// manifest, and while it waits on the Qdrant stand-in's second delete. The
// next start then either finds a healthy manifest that agrees with the
// stored points, or is blocked by the retained safety marker. Upload: a
// serving child is killed while a file streams into its staging folder;
// the next server removes the folder before it serves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/indexer/ids.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "tests/support/service_standins.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using testsupport::QdrantStandIn;

constexpr const char* kStepsFile = "removal-steps";
const std::vector<std::string> kOrigins = {"/lib/site/a.md", "/lib/site/b.md", "/lib/other/c.md"};

// The child: a server over the state folder whose manifest kills the
// process before file step N (0: never), removing every record below
// /lib/site/; then the number of file steps it made.
// arg: "<state> <qdrant> <N>".
const bool kRemovalChild = testsupport::RegisterKillChild("library-removal", [](std::string_view arg) {
  std::istringstream in{std::string(arg)};
  std::string state, qdrant;
  int killAt = 0;
  in >> state >> qdrant >> killAt;
  auto counter = std::make_shared<std::atomic<int>>(0);
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifestWithHooks(state, testsupport::KillAtFileStep({}, killAt, counter));
  ix->Store = std::make_shared<store::Client>(qdrant, "vemo");
  ix->DataDir = state;
  config::Config cfg = config::Default();
  cfg.DataDir = state;
  auto srv = Server::New(ix->Store, ix, cfg);
  std::vector<indexer::DocRecord> site;
  for (auto& r : ix->Manifest->List())
    if (r.Origin.starts_with("/lib/site/")) site.push_back(r);
  (void)library::removeDocuments(*srv, site, false, library::staleReasonSite);
  std::ofstream(state + "/" + kStepsFile) << counter->load();
});

// The child: a server over the state folder, serving until it is killed;
// its port is written to <state>/port. arg: "<state>".
const bool kServingChild = testsupport::RegisterKillChild("library-serve", [](std::string_view arg) {
  std::string state(arg);
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(state);
  ix->DataDir = state;
  config::Config cfg = config::Default();
  cfg.DataDir = state;
  auto srv = Server::New(nullptr, ix, cfg);
  srv->DiskCfg = cfg;
  srv->announce = [](std::string_view) {};
  std::thread serving([&] { (void)srv->listenAndServeAt("127.0.0.1:0"); });
  while (srv->boundAddr().empty()) std::this_thread::sleep_for(1ms);
  std::string addr = srv->boundAddr();
  std::ofstream(state + "/port.tmp") << addr.substr(addr.rfind(':') + 1);
  std::filesystem::rename(state + "/port.tmp", state + "/port");
  serving.join();
});

TEST(UploadKill, TheNextServerRemovesTheStagingFolderBeforeServing) {
  vemo::testing::TempDir dir;
  const std::string state = dir.path();
  pid_t pid = testsupport::StartKillChild("library-serve", state);
  std::string port;
  for (int i = 0; i < 10000 && port.empty(); ++i) {
    std::ifstream(state + "/port") >> port;
    if (port.empty()) std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(port.empty());
  auto c = testsupport::RawConn::Dial(static_cast<uint16_t>(std::stoi(port)), 10s);
  ASSERT_OK(c);
  const std::string host = "127.0.0.1:" + port;
  ASSERT_OK(c->Send("POST /api/upload HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                    "\r\nContent-Type: multipart/form-data; boundary=B\r\nContent-Length: 100000000\r\n\r\n"
                    "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"notes/a.md\"\r\n\r\n"));
  ASSERT_OK(c->Send(std::string(1 << 20, 'x')));
  // Killed once the file's partial copy is on disk.
  bool staged = false;
  for (int i = 0; i < 10000 && !staged; ++i) {
    for (const auto& e : platform::ReadDir(state + "/imports").entries)
      staged |= platform::Lstat(state + "/imports/" + e.Name() + "/notes/a.md.tmp").has_value();
    if (!staged) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(staged);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(platform::ReadDir(state + "/imports").entries.size(), 1u);

  LibraryHarness next([&](config::Config& cfg) { cfg.DataDir = state; });
  EXPECT_EQ(next.h.srv->Cfg.DataDir, state);
  next.serve();
  EXPECT_TRUE(platform::ReadDir(state + "/imports").entries.empty());
}

class RemovalKill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = testsupport::StartServiceStandIns(kLibraryDim, "vemo");
    ASSERT_OK(services);
    qdrant = std::move(services->qdrant);
    ollama = std::move(services->ollama);
  }

  // A fresh state folder and collection holding the three documents.
  std::string prepare(int run) {
    std::string state = dir / ("state" + std::to_string(run));
    store::Client st(qdrant->URL(), "vemo");
    EXPECT_OK(st.DeleteLevels({"leaf", "doc_summary"}));
    auto m = indexer::LoadManifest(state);
    for (const auto& origin : kOrigins) {
      indexer::DocRecord r;
      r.Origin = origin;
      r.DocID = indexer::DocIDFor(origin);
      r.Title = origin;
      r.SourceType = "book";
      r.Hash = indexer::HashContent(origin);
      r.Chunks = 2;
      r.IndexedAt = core::Now();
      EXPECT_OK(m->Record(r));
      std::vector<store::Point> points;
      for (int i = 0; i <= 2; ++i) {
        store::Point p;
        p.ID = indexer::pointID(r.DocID, i == 2 ? -1 : i);
        p.Vector = testsupport::HashEmbed(origin + std::to_string(i), kLibraryDim);
        p.Payload = {{"doc_id", Value(r.DocID)}, {"level", Value(i == 2 ? "doc_summary" : "leaf")}};
        points.push_back(std::move(p));
      }
      EXPECT_OK(st.Upsert(points));
    }
    return state;
  }

  pid_t start(const std::string& state, int killAt) {
    return testsupport::StartKillChild("library-removal", state + " " + qdrant->URL() + " " + std::to_string(killAt));
  }

  // The next start's view: blocked by the marker, or healthy and agreeing
  // with the points (a document is in the manifest exactly when all its
  // points are stored).
  void expectConsistent(const std::string& state) {
    testsupport::Settle({qdrant.get()});
    auto m = indexer::LoadManifest(state);
    if (core::Error err = m->PersistenceError()) {
      EXPECT_NE(err.message().find("manifest reconciliation is blocked by"), std::string::npos) << err.message();
      ++blocked;
      return;
    }
    ++healthy;
    store::Client st(qdrant->URL(), "vemo");
    for (const auto& origin : kOrigins) {
      std::string id = indexer::DocIDFor(origin);
      auto points = st.DocPoints(id);
      ASSERT_OK(points);
      EXPECT_EQ(points->size(), m->Get(id) ? 3u : 0u) << origin;
    }
  }

  vemo::testing::TempDir dir;
  std::unique_ptr<QdrantStandIn> qdrant;
  std::unique_ptr<testsupport::OllamaStandIn> ollama;
  int blocked = 0;
  int healthy = 0;
};

int waitStatus(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid ? status : -1;
}

TEST_F(RemovalKill, EveryDurableFileStepAndAStalledDelete) {
  // A run without a kill counts the steps and removes both documents.
  std::string counted = prepare(0);
  int status = waitStatus(start(counted, 0));
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(counted + "/" + kStepsFile);
  int steps = 0;
  in >> steps;
  ASSERT_GT(steps, 2);
  expectConsistent(counted);
  EXPECT_EQ(indexer::LoadManifest(counted)->List().size(), 1u);

  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    std::string state = prepare(n);
    int st = waitStatus(start(state, n));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    expectConsistent(state);
  }
  EXPECT_GT(blocked, 0);
  EXPECT_GT(healthy, 0);

  // Killed while the second point delete is in flight: the marker holds.
  std::string state = prepare(steps + 1);
  testsupport::Fault stall;
  stall.Stall = true;
  qdrant->Server().FailCall(QdrantStandIn::kDeletePoints, qdrant->Calls(QdrantStandIn::kDeletePoints) + 2, stall);
  const int before = qdrant->Calls(QdrantStandIn::kDeletePoints);
  pid_t pid = start(state, 0);
  for (int i = 0; i < 10000 && qdrant->Calls(QdrantStandIn::kDeletePoints) < before + 2; ++i)
    std::this_thread::sleep_for(1ms);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  (void)waitStatus(pid);
  qdrant->ClearFaults(QdrantStandIn::kDeletePoints);
  const int blockedBefore = blocked;
  expectConsistent(state);
  EXPECT_EQ(blocked, blockedBefore + 1);
}

}  // namespace
}  // namespace vemo::server::testing
