// Each store that writes through temporary files removes the ones a killed
// writer left, when it is next loaded, and its state stays whole.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/indexer/queue.h"
#include "internal/indexer/systems.h"
#include "internal/persist/persist.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::indexer {
namespace {

using vemo::testing::TempDir;

// File operations whose temporary file gets a few bytes, after which the
// process is killed: a writer that dies between create and rename.
persist::fileOps dyingOps() {
  persist::fileOps ops = persist::osFileOps();
  auto create = ops.createTmp;
  ops.createTmp = [create](const std::string& folder,
                           const std::string& pattern) -> core::Result<persist::fileHandlePtr> {
    auto f = create(folder, pattern);
    if (f) {
      (void)(*f)->Write("{\"half");
      ::kill(::getpid(), SIGKILL);
    }
    return f;
  };
  return ops;
}

// Runs write in a child process, which it must kill; true when it did.
bool killedWhile(const std::function<void()>& write) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    write();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::vector<std::string> temps(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) out.push_back(name);
  }
  return out;
}

DocRecord doc(const std::string& origin) {
  DocRecord r;
  r.DocID = DocIDFor(origin);
  r.Title = origin;
  r.SourceType = "book";
  r.Origin = origin;
  r.Hash = std::string(64, 'a');
  r.IndexedAt = core::Unix(1700000000, 0).UTC();
  return r;
}

Enrich enrich(const std::string& docID) {
  Enrich e;
  e.DocID = docID;
  e.ContentHash = std::string(64, 'b');
  e.Kind = "summary";
  return e;
}

TEST(StaleTemps, EachStoreRemovesAKilledWritersTempAtLoadAndKeepsItsState) {
  struct Case {
    const char* store;
    std::function<void(const std::string& dir)> before;  // the state that must survive
    std::function<void(const std::string& dir)> killed;  // a second write, killed midway
    std::function<void(const std::string& dir)> load;    // the store's load; checks the state
  };
  const Case cases[] = {
      {"manifest", [](const std::string& dir) { ASSERT_OK(LoadManifest(dir)->Record(doc("/a.md"))); },
       [](const std::string& dir) {
         // A record that rewrites manifest.json whole (a fold) rather than
         // appending to its journal.
         auto m = LoadManifestWithHooks(dir, dyingOps());
         m->SetJournalLimit(1);
         (void)m->Record(doc("/b.md"));
       },
       [](const std::string& dir) {
         auto m = LoadManifest(dir);
         EXPECT_OK(m->PersistenceError());
         ASSERT_EQ(m->List().size(), 1u);
         EXPECT_EQ(m->List()[0].Origin, "/a.md");
       }},
      {"queue", [](const std::string& dir) { ASSERT_OK(EnqueueEnrich(dir, enrich("d1"))); },
       [](const std::string& dir) {
         queueFileOps() = dyingOps();
         (void)EnqueueEnrich(dir, enrich("d2"));
       },
       [](const std::string& dir) {
         EXPECT_OK(RecoverDeferredWork(dir));
         EXPECT_EQ(CountEnrich(dir), 1);
       }},
      {"systems", [](const std::string& dir) { LoadSystems(dir, nullptr)->Add("Law", "Statutes and cases."); },
       [](const std::string& dir) {
         auto s = LoadSystems(dir, nullptr);
         s->SetFileOps(dyingOps());
         s->Add("Art", "Paintings.");
       },
       [](const std::string& dir) {
         auto list = LoadSystems(dir, nullptr)->List();
         ASSERT_EQ(list.size(), 1u);
         EXPECT_EQ(list[0].Name, "Law");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    TempDir dir;
    c.before(dir.path());
    ASSERT_TRUE(killedWhile([&] { c.killed(dir.path()); }));
    ASSERT_EQ(temps(dir.path()).size(), 1u) << "the killed writer left no temporary file";
    c.load(dir.path());
    EXPECT_TRUE(temps(dir.path()).empty()) << temps(dir.path())[0];
  }
}

}  // namespace
}  // namespace vemo::indexer
