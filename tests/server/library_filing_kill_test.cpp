// Crash tests of a filing change: a child process changes one document's
// collection and is killed with SIGKILL before each durable file step of
// the manifest, and while it waits on each of the Qdrant stand-in's
// requests of the change. The next start then either finds a healthy
// manifest whose record agrees with every point's payload, or is blocked by
// the retained marker that names "update metadata <id>".
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/server/library/library.h"
#include "tests/server/library_fixture.h"
#include "tests/support/kill_child.h"
#include "tests/support/kill_points.h"
#include "tests/support/service_standins.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using demo::QdrantStandIn;

constexpr const char* kStepsFile = "filing-steps";
constexpr const char* kOrigin = "/lib/filed.md";

// The child: a server over the state folder whose manifest kills the
// process before file step N (0: never), moving the document to the
// collection "New"; then the number of file steps it made.
// arg: "<state> <qdrant> <N>".
const bool kFilingChild = testsupport::RegisterKillChild("library-filing", [](std::string_view arg) {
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
  (void)library::updateDocumentMetadata(*srv, indexer::DocIDFor(kOrigin), "New", "", true, false);
  std::ofstream(state + "/" + kStepsFile) << counter->load();
});

class FilingKill : public ::testing::Test {
 protected:
  void SetUp() override {
    auto services = testsupport::StartServiceStandIns(kLibraryDim, "vemo");
    ASSERT_OK(services);
    qdrant = std::move(services->qdrant);
    ollama = std::move(services->ollama);
  }

  // A fresh state folder and collection holding the document in "Old".
  std::string prepare(int run) {
    std::string state = dir / ("state" + std::to_string(run));
    store::Client st(qdrant->URL(), "vemo");
    EXPECT_OK(st.DeleteLevels({"leaf", "doc_summary"}));
    auto m = indexer::LoadManifest(state);
    indexer::DocRecord r;
    r.Origin = kOrigin;
    r.DocID = indexer::DocIDFor(kOrigin);
    r.Title = "Filed";
    r.SourceType = "book";
    r.Hash = indexer::HashContent(kOrigin);
    r.Collection = "Old";
    r.Chunks = 3;
    r.IndexedAt = core::Now();
    EXPECT_OK(m->Record(r));
    std::vector<store::Point> points;
    for (int i = 0; i <= 3; ++i) {
      store::Point p;
      p.ID = indexer::pointID(r.DocID, i == 3 ? -1 : i);
      p.Vector = demo::HashEmbed(kOrigin + std::to_string(i), kLibraryDim);
      p.Payload = {{"doc_id", Value(r.DocID)},
                   {"level", Value(i == 3 ? "doc_summary" : "leaf")},
                   {"collection", Value("Old")},
                   {"perspective", Value("")},
                   {"system", Value("")}};
      points.push_back(std::move(p));
    }
    EXPECT_OK(st.Upsert(points));
    return state;
  }

  pid_t start(const std::string& state, int killAt) {
    return testsupport::StartKillChild("library-filing", state + " " + qdrant->URL() + " " + std::to_string(killAt));
  }

  // The next start's view: blocked by the marker naming the change, or
  // healthy with record and payload in step. Returns the collection seen
  // ("blocked" when blocked).
  std::string expectConsistent(const std::string& state) {
    testsupport::Settle({qdrant.get()});
    auto m = indexer::LoadManifest(state);
    const std::string id = indexer::DocIDFor(kOrigin);
    if (core::Error err = m->PersistenceError()) {
      EXPECT_TRUE(core::Contains(err.message(), "manifest reconciliation is blocked by")) << err.message();
      // A marker cut off while it was being written is empty; a complete
      // one names the change.
      if (!core::HasSuffix(err.message(), ".unhealthy: ")) {
        EXPECT_TRUE(core::Contains(err.message(), "update metadata " + id)) << err.message();
        ++named;
      }
      ++blocked;
      return "blocked";
    }
    ++healthy;
    auto rec = m->Get(id);
    EXPECT_TRUE(rec);
    if (!rec) return "";
    store::Client st(qdrant->URL(), "vemo");
    auto points = st.DocPoints(id);
    EXPECT_OK(points);
    if (!points) return "";
    EXPECT_EQ(points->size(), 4u);
    for (const auto& p : *points) {
      auto it = p.Payload.find("collection");
      EXPECT_TRUE(it != p.Payload.end() && it->second.IsString() && it->second.String() == rec->Collection)
          << "record " << rec->Collection;
    }
    return rec->Collection;
  }

  static int waitStatus(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid ? status : -1;
  }

  vemo::testing::TempDir dir;
  std::unique_ptr<QdrantStandIn> qdrant;
  std::unique_ptr<demo::OllamaStandIn> ollama;
  int blocked = 0;
  int named = 0;
  int healthy = 0;
};

TEST_F(FilingKill, EveryDurableFileStepAndEveryStoreRequest) {
  // A run without a kill counts the steps and changes the collection.
  std::string counted = prepare(0);
  int status = waitStatus(start(counted, 0));
  ASSERT_TRUE(WIFEXITED(status));
  int steps = 0;
  std::ifstream(counted + "/" + kStepsFile) >> steps;
  ASSERT_GE(steps, 2);  // the marker, the record, the marker's removal
  EXPECT_EQ(expectConsistent(counted), "New");

  std::vector<std::string> seen;
  for (int n = 1; n <= steps; ++n) {
    SCOPED_TRACE(n);
    std::string state = prepare(n);
    int st = waitStatus(start(state, n));
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    seen.push_back(expectConsistent(state));
  }
  EXPECT_GT(named, 0);
  EXPECT_GT(healthy, 0);
  std::printf("filing kill: %d file steps; after the kills: %s\n", steps, core::JoinStrings(seen, ", ").c_str());

  // Killed while each request of the change is in flight: the snapshot
  // (before the marker) leaves a healthy, unchanged library; the payload
  // write (after the marker) leaves the marker.
  struct Stall {
    const char* route;
    std::string want;
  };
  const Stall stalls[] = {{QdrantStandIn::kScroll, "Old"}, {QdrantStandIn::kSetPayload, "blocked"}};
  int run = steps + 1;
  for (const auto& s : stalls) {
    SCOPED_TRACE(s.route);
    std::string state = prepare(run++);
    demo::Fault stall;
    stall.Stall = true;
    const int before = qdrant->Calls(s.route);
    qdrant->Server().FailCall(s.route, before + 1, stall);
    pid_t pid = start(state, 0);
    for (int i = 0; i < 10000 && qdrant->Calls(s.route) < before + 1; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    (void)waitStatus(pid);
    qdrant->ClearFaults(s.route);
    EXPECT_EQ(expectConsistent(state), s.want);
  }
}

}  // namespace
}  // namespace vemo::server::testing
