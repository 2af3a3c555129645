// Filing changes over the Qdrant stand-in and a manifest with injected file
// faults: the state table of one change (record, every point's payload,
// marker, health) after each failing step, tags-only changes that never
// touch the store or the marker, the two single-document routes, bulk
// filing with undo and removal, filing suggestions for an import, and the
// maintenance jobs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <latch>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/server/library/library.h"
#include "internal/server/library/library_json.h"
#include "tests/server/library_fixture.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using demo::QdrantStandIn;
using vemo::testing::WaitUntil;

class Filing : public ::testing::Test {
 public:
  // A journal handle that fails its writes while failWrite holds, and whose
  // flush fails after a write while uncertainWrite holds (the line may be on
  // disk, its durability unknown).
  class faultyJournal : public persist::fileHandle {
   public:
    // Takes over the real handle but refers to the fixture, so the flags are read at each write
    // and not when the journal is opened. A fault armed after the journal was opened therefore
    // still takes effect.
    faultyJournal(persist::fileHandlePtr inner, Filing& t) : inner_(std::move(inner)), t_(t) {}
    core::Error Chmod(mode_t mode) override { return inner_->Chmod(mode); }
    core::Error Close() override { return inner_->Close(); }
    const std::string& Name() const override { return inner_->Name(); }
    // The real flush runs first and its own error wins. Only then is a loss reported, so under
    // uncertainWrite the line has in fact reached the file; CommittedButUncertainRecordIsOnDisk
    // depends on that.
    core::Error Sync() override {
      core::Error err = inner_->Sync();
      if (!err && t_.uncertainWrite.load()) return core::NewError("journal flush lost");
      return err;
    }
    // failWrite is looked at first and uses up nothing of writesLeft. With writesLeft = 1 the
    // first write goes through and stores 0, and the next one returns "manifest gone"; at -1 there
    // is no limit. Load and store are two steps, so the count is exact only while one write runs
    // at a time.
    core::Error Write(std::string_view data) override {
      if (t_.failWrite.load()) return core::NewError("manifest disk full");
      // writesLeft >= 0: that many more writes succeed, then every one fails.
      if (int left = t_.writesLeft.load(); left >= 0) {
        if (left == 0) return core::NewError("manifest gone");
        t_.writesLeft.store(left - 1);
      }
      return inner_->Write(data);
    }

   private:
    persist::fileHandlePtr inner_;
    Filing& t_;
  };

  // The faulty operations go in before the documents are added, so the later writes run through
  // them, while no flag is set yet and the three records are stored normally. Recording them
  // creates no marker, which lets the tests count markersCreated from 0.
  void SetUp() override {
    lib.serve();
    // The count goes up before the fault is checked, so a refused attempt counts too. Tests read a
    // count of 0 as proof that a change never tried to make a marker.
    ops.createExclusive = [this](const std::string& path, mode_t perm) -> core::Result<persist::fileHandlePtr> {
      ++markersCreated;
      if (failMarker.load()) return std::unexpected(core::NewError("marker disk full"));
      return persist::osFileOps().createExclusive(path, perm);
    };
    // A temporary file is refused under the same two flags as a journal write, so a save that goes
    // this way cannot succeed where the journal would have failed. It checks writesLeft for 0 but
    // does not lower it.
    ops.createTmp = [this](const std::string& folder,
                           const std::string& pattern) -> core::Result<persist::fileHandlePtr> {
      if (failWrite.load() || writesLeft.load() == 0) return std::unexpected(core::NewError("manifest disk full"));
      return persist::osFileOps().createTmp(folder, pattern);
    };
    // A real failure to open is passed on as it is; otherwise the wrapper takes ownership of the
    // opened handle.
    ops.openAppend = [this](const std::string& path) -> core::Result<persist::fileHandlePtr> {
      auto opened = persist::osFileOps().openAppend(path);
      if (!opened) return opened;
      return persist::fileHandlePtr(new faultyJournal(std::move(*opened), *this));
    };
    lib.manifest().SetFileOps(ops);
    // The three records cover the edge cases of filing: a has every field, b has a collection that
    // differs from a's in letter case alone and neither perspective nor tags, and c has a
    // perspective but no collection.
    a = addDoc("Alpha", "/lib/a.md", 3, "Work", "History", {"ideas", "plans"});
    b = addDoc("Beta", "/lib/b.md", 2, "work", "", {});
    c = addDoc("Gamma", "/lib/c.md", 2, "", "Physics", {"x1"});
  }

  // A document as an import leaves it: the record and chunks + 1 points
  // whose payload carries its filing.
  indexer::DocRecord addDoc(const std::string& title, const std::string& origin, int chunks,
                            const std::string& collection, const std::string& perspective,
                            std::vector<std::string> tags) {
    indexer::DocRecord r;
    r.Origin = origin;
    r.DocID = indexer::DocIDFor(origin);
    r.Title = title;
    r.SourceType = "book";
    r.Hash = indexer::HashContent(title);
    r.Chunks = chunks;
    r.Collection = collection;
    r.Perspective = perspective;
    r.Tags = std::move(tags);
    r.IndexedAt = core::Now();
    EXPECT_OK(lib.manifest().Record(r));
    // Read back so that the payload below and the returned record hold what the manifest keeps,
    // not what was handed in.
    r = *lib.manifest().Get(r.DocID);
    std::vector<store::Point> points;
    // Runs one past the chunk count: Alpha with 3 chunks gets leaf points for i = 0, 1 and 2, and
    // i = 3 becomes the doc_summary point, whose id is made from -1. Its perspective is stored
    // under both "perspective" and "system", and payloadOf checks that the two agree.
    for (int i = 0; i <= chunks; ++i) {
      store::Point p;
      p.ID = indexer::pointID(r.DocID, i == chunks ? -1 : i);
      p.Vector = demo::HashEmbed(title + std::to_string(i), kLibraryDim);
      p.Payload = {{"doc_id", Value(r.DocID)},
                   {"level", Value(i == chunks ? "doc_summary" : "leaf")},
                   {"text", Value(title + " passage " + std::to_string(i))},
                   {"section_path", Value(title + " > Part " + std::to_string(i))},
                   {"collection", Value(r.CollectionName())},
                   {"perspective", Value(r.PerspectiveName())},
                   {"system", Value(r.PerspectiveName())}};
      points.push_back(std::move(p));
    }
    EXPECT_OK(lib.store().Upsert(points));
    return r;
  }

  // The (collection, perspective) every point of the document carries;
  // "mixed" when the points disagree.
  std::string payloadOf(const indexer::DocRecord& r) {
    auto points = lib.store().DocPoints(r.DocID);
    EXPECT_OK(points);
    // "none" stands for a failed read as well as for a document without points; the failed read
    // has already been reported by the check above.
    if (!points || points->empty()) return "none";
    std::string first;
    for (const auto& p : *points) {
      // A key that is absent or not text gives "?", so a lost key can be told from a field that
      // was cleared to the empty string.
      auto text = [&](const char* key) {
        auto it = p.Payload.find(key);
        return it != p.Payload.end() && it->second.IsString() ? it->second.String() : std::string("?");
      };
      EXPECT_EQ(text("perspective"), text("system"));
      std::string now = text("collection") + "|" + text("perspective");
      // An empty first can only mean that no point has been read yet, since now holds at least the
      // "|" between the two names.
      if (first.empty()) first = now;
      if (now != first) return "mixed";
    }
    return first;
  }
  // Uses the same "collection|perspective" form as payloadOf, so one expected string can be
  // checked against the manifest and the store; "none" when the manifest has no such record.
  std::string recordOf(const indexer::DocRecord& r) {
    auto rec = lib.manifest().Get(r.DocID);
    return rec ? rec->CollectionName() + "|" + rec->PerspectiveName() : "none";
  }
  // Lstat looks at the name itself and does not follow a link, so even a dangling link at the
  // marker's path counts as present.
  bool markerPresent() { return platform::Lstat(lib.manifest().SafetyPath()).has_value(); }
  // n counts from the calls the route has had so far: 1 is the next call, 2 the one after. Two
  // faults on one route can therefore be armed one after the other, as long as no request comes in
  // between.
  void failCall(const char* route, int n, std::string message) {
    lib.h.qdrant->FailWith(route, lib.h.qdrant->Calls(route) + n, 500, std::move(message));
  }
  // Calls the filing function directly rather than a route, so a test sees the error, the found
  // flag and the record. Perspective and tags are left unset, which means they stay as they are.
  library::filingOutcome setCollection(const indexer::DocRecord& r, std::string collection) {
    library::documentFilingChange change;
    change.Collection = std::move(collection);
    return library::updateDocumentFiling(*lib.h.srv, r.DocID, change);
  }

  LibraryHarness lib;
  persist::fileOps ops;
  // Atomic because the test thread sets these while the server's own threads may be reading them
  // inside a file operation.
  std::atomic<bool> failMarker{false}, failWrite{false}, uncertainWrite{false};
  std::atomic<int> markersCreated{0};
  // -1 means no limit; SetUp's file operations treat only 0 and above as a count.
  std::atomic<int> writesLeft{-1};
  // The records as SetUp stored them. They do not follow later changes, which is what lets the
  // undo test compare the library with them.
  indexer::DocRecord a, b, c;
};

// A library of its own for one case of a table.
struct caseLibrary : Filing {
  // A test class of this framework needs a body before it can be created. The empty one lets the
  // table test make fixtures by hand, and it must then call SetUp itself, as the framework runs it
  // only for tests it starts.
  void TestBody() override {}
};

// One change of a's collection from Work to Research under each fault.
TEST_F(Filing, StateTableOfOneChange) {
  // Walks one change through its steps in order: snapshot of the points, marker, manifest write,
  // payload write, and compensation where a step failed. A row gives the fault and the state it
  // must leave. The dividing line is whether the old state could be fully restored: if so the
  // marker is gone and the manifest healthy, otherwise both tell of the trouble.
  struct Case {
    std::string name;
    // Called after SetUp, so the fault hits the change under test and not the storing of the three
    // documents.
    std::function<void(Filing&)> arm;
    std::vector<std::string> errParts;  // each must occur in the error; empty: success
    // An empty record skips the check of the manifest's record; the payload is compared in every
    // row.
    std::string record, payload;        // after the call
    bool marker, healthy;
  };
  const std::vector<Case> cases = {
      {"success", [](Filing&) {}, {}, "Research|History", "Research|History", false, true},
      {"snapshot fails",
       [](Filing& t) { t.failCall(QdrantStandIn::kScroll, 1, "scroll refused"); },
       {"snapshot document metadata before update: "},
       "Work|History",
       "Work|History",
       false,
       true},
      {"marker fails",
       [](Filing& t) { t.failMarker = true; },
       {"prepare durable metadata transaction: "},
       "Work|History",
       "Work|History",
       false,
       true},
      {"manifest write fails",
       [](Filing& t) { t.failWrite = true; },
       {"save document metadata: ", "manifest disk full"},
       "Work|History",
       "Work|History",
       false,
       true},
      {"payload fails once, compensation succeeds",
       [](Filing& t) { t.failCall(QdrantStandIn::kSetPayload, 1, "payload refused"); },
       {"payload refused"},
       "Work|History",
       "Work|History",
       false,
       true},
      {"payload fails, point restore fails",
       [](Filing& t) {
         // Two faults on different routes: the first makes the change turn back, the second stops
         // it from writing the old points again. The manifest's own restore still works here, so
         // the record reads Work|History although the manifest is unhealthy.
         t.failCall(QdrantStandIn::kSetPayload, 1, "payload refused");
         t.failCall(QdrantStandIn::kUpsert, 1, "upsert refused");
       },
       {"payload refused", "compensation failed (restore document metadata points): ",
        "metadata transaction marker retained for recovery: ",
        "compensation failed (restore metadata points after Qdrant failure)"},
       "Work|History",
       "Work|History",  // the refused payload write changed no point
       true,
       false},
      {"payload fails, point and manifest restores fail",
       [](Filing& t) {
         t.failCall(QdrantStandIn::kSetPayload, 1, "payload refused");
         t.failCall(QdrantStandIn::kUpsert, 1, "upsert refused");
         // The single allowed write is the changed record. It lowers the count to 0, so the write
         // that should put the old record back fails, and so would a save through a temporary
         // file.
         t.writesLeft = 1;  // the change is written, its restore is not
       },
       {"compensation failed (restore document metadata points): ",
        "compensation failed (restore manifest metadata): ",
        "compensation failed (restore metadata manifest after Qdrant failure)"},
       "",  // memory and file may disagree until recovery
       "Work|History",
       true,
       false},
      {"committed but uncertain, payload written",
       [](Filing& t) { t.uncertainWrite = true; },
       {"journal flush lost", "metadata transaction marker retained for recovery: "},
       "",  // the record is checked after a reload below
       "Research|History",
       true,
       false},
      {"committed but uncertain, payload fails once",
       [](Filing& t) {
         // Once the record may be on disk the change goes forward instead of back: the refused
         // payload write is tried again and succeeds, so the points end as Research|History. The
         // lost flush alone is enough to keep the marker.
         t.uncertainWrite = true;
         t.failCall(QdrantStandIn::kSetPayload, 1, "payload refused");
       },
       {"journal flush lost", "payload refused", "metadata transaction marker retained for recovery: "},
       "",
       "Research|History",
       true,
       false},
      {"committed but uncertain, payload fails twice",
       [](Filing& t) {
         t.uncertainWrite = true;
         t.failCall(QdrantStandIn::kSetPayload, 1, "payload refused");
         // Armed before any payload request is made, so this is the retry that follows the first
         // refusal. With both refused the points still say Work while the record may say Research,
         // and the marker is what tells the next start about it.
         t.failCall(QdrantStandIn::kSetPayload, 2, "payload refused again");
       },
       {"journal flush lost", "compensation failed (retry committed metadata payload): ", "payload refused again",
        "metadata manifest committed but Qdrant update is uncertain: "},
       "",
       "Work|History",
       true,
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& cs = cases[i];
    SCOPED_TRACE(cs.name);
    // Each case on a fresh library: an unhealthy manifest stays so.
    auto t = std::make_unique<caseLibrary>();
    // The framework does not run SetUp for a fixture made by hand. arm comes after it and before
    // the change.
    t->SetUp();
    cs.arm(*t);
    // The blanks around the name check that it is trimmed: the record below must hold "Research".
    auto out = t->setCollection(t->a, " Research ");
    EXPECT_TRUE(out.found);
    if (cs.errParts.empty()) {
      EXPECT_OK(out.err);
      EXPECT_EQ(out.record.Collection, "Research");
    } else {
      // Must end the test if there is no error, because the loop after it reads the error's
      // message.
      ASSERT_TRUE(out.err);
      for (const auto& part : cs.errParts) EXPECT_TRUE(core::Contains(out.err.message(), part)) << out.err.message();
    }
    // Faults that could still be pending are taken away before the state is read and a further
    // change is tried. failWrite and failMarker may stay set: the rows using them end healthy, and
    // nothing below writes in that case.
    t->uncertainWrite = false;
    t->writesLeft = -1;
    t->lib.h.qdrant->ClearFaults(QdrantStandIn::kSetPayload);
    t->lib.h.qdrant->ClearFaults(QdrantStandIn::kUpsert);
    if (!cs.record.empty()) {
      EXPECT_EQ(t->recordOf(t->a), cs.record);
    }
    EXPECT_EQ(t->payloadOf(t->a), cs.payload);
    EXPECT_EQ(t->markerPresent(), cs.marker);
    EXPECT_EQ(!t->lib.manifest().PersistenceError(), cs.healthy);
    // The other documents are never touched.
    EXPECT_EQ(t->payloadOf(t->b), "work|");
    if (!cs.healthy) {
      // Every later filing change is refused, by the function and the route.
      auto next = t->setCollection(t->b, "Other");
      // found is false although b is in the manifest, so a caller has to look at err before it
      // takes this for an unknown document.
      EXPECT_FALSE(next.found);
      EXPECT_TRUE(core::HasPrefix(next.err.message(), "manifest persistence is unhealthy: ")) << next.err.message();
      auto r = t->lib.h.send("PUT", "/api/docs/" + t->b.DocID + "/metadata", R"({"collection":"Other"})");
      ASSERT_OK(r);
      EXPECT_EQ(r->Status, 503) << r->Body;
      // A later start is blocked by the retained marker.
      auto reloaded = indexer::LoadManifest(t->lib.dataDir());
      ASSERT_TRUE(reloaded->PersistenceError());
      EXPECT_TRUE(core::Contains(reloaded->PersistenceError().message(), "manifest reconciliation is blocked by"));
    }
  }
}

// Fills in the table's rows whose record is left empty. The injected flush failure comes after a
// real flush, so a fresh load must find Research even though the running manifest reported an
// error.
TEST_F(Filing, CommittedButUncertainRecordIsOnDisk) {
  uncertainWrite = true;
  auto out = setCollection(a, "Research");
  uncertainWrite = false;
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(markerPresent());
  // Take the marker away as recovery would, then read what the file holds.
  ASSERT_OK(platform::Remove(lib.manifest().SafetyPath()));
  auto reloaded = indexer::LoadManifest(lib.dataDir());
  EXPECT_OK(reloaded->PersistenceError());
  auto rec = reloaded->Get(a.DocID);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Collection, "Research");
}

// Tags live in the manifest alone, so changing them needs no snapshot, payload write or marker.
// The test shows it in three ways: request counts that do not move, no marker created, and none
// seen in the folder.
TEST_F(Filing, TagsOnlyTouchesTheManifestAlone) {
  const int scrolls = lib.h.qdrant->Calls(QdrantStandIn::kScroll);
  const int payloads = lib.h.qdrant->Calls(QdrantStandIn::kSetPayload);
  // Watch the data folder for a marker while the change runs.
  std::atomic<bool> done{false}, seen{false};
  // Polls during the change because a marker that was created and removed again would leave no
  // trace afterwards. It may miss a very short-lived one; markersCreated is the exact check.
  std::thread watcher([&] {
    while (!done) seen = seen || markerPresent();
  });
  // Traces the clean-up of tags: " q " is dropped, the double blank in "alpha  beta" becomes one,
  // and the order ignores letter case, as plain byte order would put "Zeta" first.
  auto r = lib.h.send("PUT", "/api/docs/" + a.DocID + "/metadata", R"({"tags":["Zeta", " q ", "alpha  beta"]})");
  // The watcher loops until this is set, and it has to be joined before the first ASSERT: an early
  // return would destroy a running thread object, which ends the whole program.
  done = true;
  watcher.join();
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  indexer::DocRecord shown;
  ASSERT_OK(core::json::Unmarshal(r->Body, shown));
  EXPECT_EQ(shown.Tags, (std::vector<std::string>{"alpha beta", "Zeta"}));
  EXPECT_EQ(shown.SourceType, "Markdown note");
  EXPECT_EQ(lib.manifest().Get(a.DocID)->Tags, shown.Tags);
  EXPECT_EQ(lib.h.qdrant->Calls(QdrantStandIn::kScroll), scrolls);
  EXPECT_EQ(lib.h.qdrant->Calls(QdrantStandIn::kSetPayload), payloads);
  EXPECT_EQ(markersCreated.load(), 0);
  EXPECT_FALSE(seen.load());

  // A tags-only write that fails leaves the record as it was.
  failWrite = true;
  library::documentFilingChange change;
  change.Tags = std::vector<std::string>{"other"};
  auto out = library::updateDocumentFiling(*lib.h.srv, a.DocID, change);
  failWrite = false;
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(core::HasPrefix(out.err.message(), "save document tags: ")) << out.err.message();
  EXPECT_EQ(lib.manifest().Get(a.DocID)->Tags, shown.Tags);
  // The failed write asked for no marker either: with no second store to keep in step, a refused
  // write simply leaves the old tags.
  EXPECT_EQ(markersCreated.load(), 0);
}

TEST_F(Filing, SingleDocumentRoutes) {
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;  // exact trimmed body, or empty to skip
  };
  const std::string metaA = "/api/docs/" + a.DocID + "/metadata";
  const std::string sysA = "/api/docs/" + a.DocID + "/system";
  // A null, a wrong type, a body that is no object and an empty body all count as nothing given
  // and get 400. The last row puts an encoded blank before a real id and gets 404: an id in the
  // path is not trimmed, unlike the ids in a bulk request body.
  const Case cases[] = {
      {"PUT", metaA, "{}", 400, "collection, perspective or tags required"},
      {"PUT", metaA, R"({"tags":null})", 400, "collection, perspective or tags required"},
      {"PUT", metaA, R"({"collection":5})", 400, "collection, perspective or tags required"},
      {"PUT", metaA, "[1]", 400, "collection, perspective or tags required"},
      {"PUT", metaA, "", 400, "collection, perspective or tags required"},
      {"POST", sysA, "", 400, "system required"},
      {"POST", sysA, R"({"system":["x"]})", 400, "system required"},
      {"PUT", "/api/docs/nope/metadata", R"({"collection":"x"})", 404, "unknown document"},
      {"POST", "/api/docs/nope/system", R"({"system":"x"})", 404, "unknown document"},
      {"PUT", "/api/docs/%20" + a.DocID + "/metadata", R"({"collection":"x"})", 404, "unknown document"},
  };
  // The snapshot is the first store request of a change, so an unmoved scroll count shows that no
  // rejected request got as far as starting one.
  const int scrolls = lib.h.qdrant->Calls(QdrantStandIn::kScroll);
  for (const auto& cs : cases) {
    auto r = lib.h.send(cs.method, cs.path, cs.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, cs.status) << cs.path << " " << cs.body;
    EXPECT_EQ(core::TrimSpace(r->Body), cs.reply) << cs.path << " " << cs.body;
  }
  // None of them took a snapshot or changed anything.
  EXPECT_EQ(lib.h.qdrant->Calls(QdrantStandIn::kScroll), scrolls);
  EXPECT_EQ(recordOf(a), "Work|History");

  // {} on the system route clears perspective and system everywhere.
  auto r = lib.h.send("POST", sysA, "{} trailing words are ignored");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  // An object without the key counts as an empty system and clears it, while the empty body in the
  // table above was refused. The collection is not touched.
  EXPECT_EQ(recordOf(a), "Work|");
  EXPECT_EQ(lib.manifest().Get(a.DocID)->System, "");
  EXPECT_EQ(payloadOf(a), "Work|");

  // The same collection again still runs the whole transaction.
  const int before = lib.h.qdrant->Calls(QdrantStandIn::kSetPayload);
  r = lib.h.send("PUT", metaA, R"({"collection":"Work","tags":[]})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(lib.h.qdrant->Calls(QdrantStandIn::kSetPayload), before + 1);
  EXPECT_TRUE(lib.manifest().Get(a.DocID)->Tags.empty());
  // One marker for clearing the system and one for setting the same collection again; the rejected
  // requests made none. Each was removed when its change was complete.
  EXPECT_EQ(markersCreated.load(), 2);
  EXPECT_FALSE(markerPresent());

  // Tags that normalisation drops entirely clear the tags too.
  r = lib.h.send("PUT", "/api/docs/" + c.DocID + "/metadata", R"({"tags":[" ", "q"]})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_TRUE(lib.manifest().Get(c.DocID)->Tags.empty());

  // With the store down a collection change answers 500 with the snapshot
  // error and leaves everything; a payload failure with a good
  // compensation answers 500 with the payload error alone.
  failCall(QdrantStandIn::kScroll, 1, "scroll refused");
  r = lib.h.send("PUT", metaA, R"({"collection":"New"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_TRUE(core::HasPrefix(r->Body, "snapshot document metadata before update: ")) << r->Body;
  failCall(QdrantStandIn::kSetPayload, 1, "payload refused");
  r = lib.h.send("PUT", metaA, R"({"collection":"New"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 500);
  EXPECT_FALSE(core::Contains(r->Body, "compensation")) << r->Body;
  // Still the state left by the cleared system above, not the fixture's Work|History: both failed
  // changes have gone back to what was there before them.
  EXPECT_EQ(recordOf(a), "Work|");
  EXPECT_EQ(payloadOf(a), "Work|");
  EXPECT_OK(lib.manifest().PersistenceError());

  // updateDocumentMetadata changes the collection only, as the guide asks.
  auto out = library::updateDocumentMetadata(*lib.h.srv, c.DocID, "Guide", "ignored", true, false);
  // The last two arguments say which of the two texts apply: true takes the collection "Guide",
  // false leaves the perspective, so "ignored" is dropped and Physics stays.
  EXPECT_OK(out.err);
  EXPECT_EQ(recordOf(c), "Guide|Physics");
  EXPECT_EQ(payloadOf(c), "Guide|Physics");
}

// --- Bulk filing, undo and removal. ---

class Bulk : public Filing {
 protected:
  core::Result<testsupport::RawResponse> post(std::string_view path, const std::string& body) {
    return lib.post(path, body);
  }
  // A body that does not decode is reported as a failure, but the test goes on with whatever v
  // holds, so the checks that follow may fail as well.
  template <class T>
  T decode(const testsupport::RawResponse& r) {
    T v;
    EXPECT_OK(core::json::Unmarshal(r.Body, v)) << r.Body;
    return v;
  }
  // Builds the list without escaping, so ids must not contain quotes or backslashes. The ids a and
  // b give ["a","b"], and no ids give [].
  static std::string idsJSON(const std::vector<std::string>& ids) {
    std::string out;
    for (const auto& id : ids) out += (out.empty() ? "" : ",") + ("\"" + id + "\"");
    return "[" + out + "]";
  }
};

TEST_F(Bulk, SelectionAndRequestErrors) {
  std::vector<std::string> many;
  // 201 ids are one more than a request may carry.
  for (int i = 0; i < 201; ++i) many.push_back("id" + std::to_string(i));
  std::vector<std::string> repeated;
  // 250 entries but 200 distinct ids: i = 200 to 249 gives id0 to id49 again. The odd entries also
  // carry a leading blank.
  for (int i = 0; i < 250; ++i) repeated.push_back((i % 2 ? " " : "") + ("id" + std::to_string(i % 200)));
  struct Case {
    std::string path, body;
    int status;
    std::string reply;
  };
  // Shows what counts as a choice: null fields do not, nor does the tag "q", which the clean-up
  // drops. A removal with no known id at all is refused with 400, whereas a filing request with
  // unknown ids is answered with 200 and lists them as failed.
  const Case cases[] = {
      {"/api/docs/bulk", "", 400, "a list of selected sources is required"},
      {"/api/docs/bulk", R"({"doc_ids":"x"})", 400, "a list of selected sources is required"},
      {"/api/docs/bulk", R"({"collection":"x"})", 400, "select at least one source first"},
      {"/api/docs/bulk", R"({"doc_ids":[" ",""],"collection":"x"})", 400, "select at least one source first"},
      {"/api/docs/bulk", R"({"doc_ids":)" + idsJSON(many) + R"(,"collection":"x"})", 400,
       "file up to 200 sources at a time"},
      {"/api/docs/bulk", R"({"doc_ids":["a"],"add_tags":["q"]})", 400,
       "choose a collection, a perspective or a tag first"},
      {"/api/docs/bulk", R"({"doc_ids":["a"],"collection":null,"perspective":null})", 400,
       "choose a collection, a perspective or a tag first"},
      {"/api/docs/bulk/undo", R"({"restore":{}})", 400, "the previous values are required"},
      {"/api/docs/bulk/undo", R"({"restore":[]})", 400, "select at least one source first"},
      {"/api/docs/bulk/remove", R"({"doc_ids":)" + idsJSON(many) + "}", 400, "file up to 200 sources at a time"},
      {"/api/docs/bulk/remove", R"({"doc_ids":["gone"]})", 400,
       "none of the selected sources are in your library any more"},
      {"/api/docs/bulk/remove", "nonsense", 400, "a list of selected sources is required"},
  };
  for (const auto& cs : cases) {
    auto r = post(cs.path, cs.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, cs.status) << cs.body.substr(0, 80);
    EXPECT_EQ(core::TrimSpace(r->Body), cs.reply) << cs.body.substr(0, 80);
  }
  EXPECT_EQ(lib.manifest().List().size(), 3u);
  EXPECT_EQ(recordOf(a), "Work|History");

  // 250 entries holding 200 distinct ids pass the checks (all unknown here).
  auto r = post("/api/docs/bulk", R"({"doc_ids":)" + idsJSON(repeated) + R"(,"collection":"x"})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto res = decode<library::BulkFilingResult>(*r);
  // The limit of 200 is applied after repeats are dropped, and each id is reported once, in the
  // order of its first appearance.
  EXPECT_EQ(res.Failed.size(), 200u);
  EXPECT_EQ(res.Failed.front(), "id0");
  // Pins the start of the reply as text: changed comes first and is written even when it is 0. The
  // 24 characters are the length of the expected piece.
  EXPECT_EQ(core::TrimSpace(r->Body).substr(0, 24), R"({"changed":0,"unchanged")");
}

TEST_F(Bulk, FilingCountsAndUndoRoundTrip) {
  // a: Work/History {ideas, plans}; b: work/"" {}; c: ""/Physics {x1}.
  struct Case {
    std::string name, body;
    int64_t changed, unchanged;
    std::vector<std::string> failed;
  };
  // No row changes anything, so they can share one library. A value equal to the stored one after
  // trimming counts as unchanged, and "Ideas" matches the stored "ideas", whose spelling stays.
  const Case cases[] = {
      {"collection already Work on a only", R"({"doc_ids":["A"],"collection":" Work "})", 0, 1, {}},
      {"existing written form wins", R"({"doc_ids":["A"],"add_tags":["Ideas"]})", 0, 1, {}},
      {"removing an absent tag", R"({"doc_ids":["A","B"],"remove_tags":["nothing"]})", 0, 2, {}},
      {"unknown id fails", R"({"doc_ids":["zzz","B"],"collection":"work"})", 0, 1, {"zzz"}},
  };
  // The real ids are known only at run time, so the bodies use placeholders. They are replaced
  // together with their quotes, which keeps a capital letter inside another word from being hit.
  auto expand = [&](std::string body) {
    body = core::ReplaceAll(body, "\"A\"", "\"" + a.DocID + "\"");
    body = core::ReplaceAll(body, "\"B\"", "\"" + b.DocID + "\"");
    return core::ReplaceAll(body, "\"C\"", "\"" + c.DocID + "\"");
  };
  for (const auto& cs : cases) {
    auto r = post("/api/docs/bulk", expand(cs.body));
    ASSERT_OK(r);
    ASSERT_EQ(r->Status, 200) << r->Body;
    auto res = decode<library::BulkFilingResult>(*r);
    EXPECT_EQ(res.Changed, cs.changed) << cs.name;
    EXPECT_EQ(res.Unchanged, cs.unchanged) << cs.name;
    EXPECT_EQ(res.Failed, cs.failed) << cs.name;
    // previous is written as an empty list when nothing changed. failed, in contrast, is left out
    // of the reply when it is empty, as the undo below shows.
    EXPECT_TRUE(core::Contains(r->Body, R"("previous":[])")) << cs.name;
  }

  // A change of every kind at once, then its undo.
  auto r = post("/api/docs/bulk", expand(R"({"doc_ids":["A","B","C","A"],"collection":"","perspective":"Law",)"
                                         R"("add_tags":["New tag","q"],"remove_tags":["IDEAS","new  TAG"]})"));
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto res = decode<library::BulkFilingResult>(*r);
  // The body lists A twice, but it is changed and counted once and has one entry in previous.
  EXPECT_EQ(res.Changed, 3);
  ASSERT_EQ(res.Previous.size(), 3u);
  EXPECT_EQ(res.Previous[0].DocID, a.DocID);
  EXPECT_EQ(res.Previous[0].Tags, (std::vector<std::string>{"ideas", "plans"}));
  EXPECT_FALSE(res.Previous[1].Tags.has_value());  // b had none: null
  EXPECT_TRUE(core::Contains(r->Body, R"("tags":null)")) << r->Body;
  EXPECT_EQ(recordOf(a), "|Law");
  // a had ideas and plans. "IDEAS" removes ideas whatever the letter case, "q" is dropped, and
  // "new  TAG" matches the added "New tag" once case and blanks are evened out. A tag both added
  // and removed ends up removed, so plans is left.
  EXPECT_EQ(lib.manifest().Get(a.DocID)->Tags, (std::vector<std::string>{"plans"}));
  EXPECT_EQ(payloadOf(b), "|Law");

  // Cuts the list out as raw text and sends it back unread, so the test shows that a reply can be
  // used for undo exactly as it came, null tags included. The 11 is the length of the key with its
  // quotes and colon, and the cut works because previous is the last key.
  std::string previous = r->Body.substr(r->Body.find("\"previous\":") + 11);
  previous = std::string(core::TrimSpace(previous));
  previous.pop_back();  // the closing brace of the result
  auto undo = post("/api/docs/bulk/undo", R"({"restore":)" + previous + "}");
  ASSERT_OK(undo);
  ASSERT_EQ(undo->Status, 200) << undo->Body;
  EXPECT_EQ(core::TrimSpace(undo->Body), R"({"changed":3,"unchanged":0,"previous":[]})");
  // Compared with the records from SetUp, field by field, and then with the points, since undo has
  // to restore both the manifest and the store.
  for (const auto* d : {&a, &b, &c}) {
    auto now = lib.manifest().Get(d->DocID);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->Collection, d->Collection);
    EXPECT_EQ(now->Perspective, d->Perspective);
    EXPECT_EQ(now->System, d->System);
    EXPECT_EQ(now->Tags, d->Tags);
    EXPECT_EQ(payloadOf(*d), d->CollectionName() + "|" + d->PerspectiveName());
  }

  // Undo of a tags-only change rewrites the payload too (same values).
  r = post("/api/docs/bulk", expand(R"({"doc_ids":["C"],"add_tags":["extra"]})"));
  ASSERT_OK(r);
  res = decode<library::BulkFilingResult>(*r);
  ASSERT_EQ(res.Previous.size(), 1u);
  const int payloads = lib.h.qdrant->Calls(QdrantStandIn::kSetPayload);
  undo = post("/api/docs/bulk/undo", R"({"restore":[{"doc_id":" )" + c.DocID +
                                         R"( ","collection":"","perspective":"Physics","tags":["x1"]},)"
                                         R"({"doc_id":"gone"},{"doc_id":"  "}]})");
  ASSERT_OK(undo);
  // The blanks around c's id in the request are trimmed, the unknown id is listed as failed, and
  // the entry with a blank id appears in no count.
  EXPECT_EQ(core::TrimSpace(undo->Body), R"({"changed":1,"unchanged":0,"failed":["gone"],"previous":[]})");
  EXPECT_EQ(lib.h.qdrant->Calls(QdrantStandIn::kSetPayload), payloads + 1);
  EXPECT_EQ(lib.manifest().Get(c.DocID)->Tags, (std::vector<std::string>{"x1"}));

  // A document with 24 tags takes no new one.
  std::vector<std::string> full;
  for (int i = 0; i < 24; ++i) full.push_back(fmt::format("tag{:02}", i));
  library::documentFilingChange change;
  change.Tags = full;
  ASSERT_OK(library::updateDocumentFiling(*lib.h.srv, b.DocID, change).err);
  r = post("/api/docs/bulk", expand(R"({"doc_ids":["B"],"add_tags":["another"]})"));
  ASSERT_OK(r);
  // The new tag is dropped without an error: the document counts as unchanged, not as failed.
  EXPECT_EQ(decode<library::BulkFilingResult>(*r).Unchanged, 1);
}

TEST_F(Bulk, UnhealthyManifestFailsTheRestAndGatesTheRoutes) {
  // The first document's compensation fails: the manifest turns unhealthy
  // and every later document of the request fails.
  failCall(QdrantStandIn::kSetPayload, 1, "payload refused");
  // Refuses the write that would put a's old points back after its payload was refused, which is
  // what makes the manifest unhealthy.
  failCall(QdrantStandIn::kUpsert, 1, "upsert refused");
  auto r = post("/api/docs/bulk",
                R"({"doc_ids":[")" + a.DocID + R"(",")" + b.DocID + R"(",")" + c.DocID + R"("],"collection":"New"})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto res = decode<library::BulkFilingResult>(*r);
  // b and c fail with no fault of their own, because the health of the manifest is checked again
  // for each document. The request as a whole still answers 200, so a caller has to read failed.
  EXPECT_EQ(res.Failed, (std::vector<std::string>{a.DocID, b.DocID, c.DocID}));
  EXPECT_TRUE(res.Previous.empty());
  for (std::string path : {"/api/docs/bulk", "/api/docs/bulk/undo", "/api/docs/bulk/remove", "/api/docs/filing"}) {
    // The body is no JSON on purpose: an answer of 503 and not 400 shows that health is checked
    // before the body is read.
    auto g = post(path, "not even json");
    ASSERT_OK(g);
    EXPECT_EQ(g->Status, 503) << path;
    EXPECT_EQ(g->Body, std::string(attentionLibraryRefusal) + "\n") << path;
  }
}

TEST_F(Bulk, RemovalAndWaitingForALibraryJob) {
  auto r = post("/api/docs/bulk/remove", R"({"doc_ids":["gone",")" + a.DocID + R"(",")" + b.DocID + R"("]})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_EQ(core::TrimSpace(r->Body), R"({"removed":2,"missing":["gone"]})");
  EXPECT_FALSE(lib.manifest().Get(a.DocID));
  // The fixture stores 4 + 3 + 3 = 10 points, one more than the chunks of each document. With a
  // and b removed, the 3 of c remain.
  EXPECT_EQ(lib.h.qdrant->PointCount("vemo"), 3);

  // A library job holds the lock: the bulk change waits and fails nothing.
  std::latch release(1);
  std::atomic<bool> holding{false};
  auto job = lib.h.srv->startLibraryJob("hold", [&](const core::Context&, const jobLog&) {
    holding = true;
    release.wait();
    return core::Error();
  });
  // The request may be sent only once the job really holds the lock; otherwise it could get there
  // first and finish early.
  ASSERT_TRUE(WaitUntil([&] { return holding.load(); }));
  std::atomic<bool> answered{false};
  core::Result<testsupport::RawResponse> bulk = std::unexpected(core::NewError("not sent"));
  std::thread sender([&] {
    bulk = post("/api/docs/bulk", R"({"doc_ids":[")" + c.DocID + R"("],"collection":"Held"})");
    answered = true;
  });
  // While the job holds the lock the change cannot be answered: give it
  // the chance to (wrongly) finish, then release.
  bool early = WaitUntil([&] { return answered.load(); }, 300ms);
  // Must come before the join: the sender waits for the lock, the job for this latch, and the join
  // would never return. The result is therefore kept in early and checked afterwards.
  release.count_down();
  EXPECT_FALSE(early);
  sender.join();
  ASSERT_OK(bulk);
  EXPECT_EQ(core::TrimSpace(bulk->Body).substr(0, 25), R"({"changed":1,"unchanged":)") << bulk->Body;
  EXPECT_EQ(recordOf(c), "Held|Physics");
  // Also keeps the test from ending while the job is running, as the job's function refers to
  // release and holding in this scope.
  EXPECT_EQ(lib.wait(job->ID).Status, "done");
}

// --- Filing suggestions. ---

// A finished job whose result lists these documents.
int64_t finishedImport(Server& s, const std::vector<std::string>& ids) {
  // The ids are captured by copy because the job may still be running after this function has
  // returned. The caller has to wait for the returned id before it reads the result.
  auto job = s.startJobWithResult("ingest test", [ids](const core::Context&, const jobLog&) {
    JobResult res;
    // Sources is optional, and a list has to be created before anything can be added to it.
    res.Sources.emplace();
    for (const auto& id : ids) res.Sources->push_back({id, "t", "", ""});
    return JobOutcome{res, {}};
  });
  return job->ID;
}

TEST_F(Filing, SuggestionsForAJob) {
  auto r = lib.h.get("/api/jobs/abc/filing");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 400);
  EXPECT_EQ(core::TrimSpace(r->Body), "bad job id");
  r = lib.h.get("/api/jobs/999/filing");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(core::TrimSpace(r->Body), "this import is no longer available; open your library to file these sources");

  // A running job has no result yet.
  std::latch release(1);
  // Held open by the latch so that the request below is sure to meet it unfinished. It gets the
  // same 404 status as a job that does not exist. The latch has to be released before the wait, or
  // the wait could not succeed.
  auto running = lib.h.srv->startJobWithResult("ingest slow", [&](const core::Context&, const jobLog&) {
    release.wait();
    return JobOutcome{};
  });
  r = lib.h.get("/api/jobs/" + std::to_string(running->ID) + "/filing");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 404);
  release.count_down();
  lib.wait(running->ID);

  // 73 imported (one blank id not counted): 50 considered.
  auto d = addDoc("Delta", "x", 1, "Kept", "", {});
  // The count: a, removed, d and c are 4 ids, the blank is skipped, 68 later ids make 72, and b is
  // number 73. The first 50 are thus those 4 and later0 to later45, and an id the manifest does
  // not know takes up a place too.
  std::vector<std::string> ids = {a.DocID, "removed", d.DocID, " "};
  ids.push_back(c.DocID);
  for (int i = 0; i < 68; ++i) ids.push_back("later" + std::to_string(i));
  ids.push_back(b.DocID);  // beyond the first 50: never considered
  const int64_t job = finishedImport(*lib.h.srv, ids);
  lib.wait(job);
  auto page = library::filingSuggestionsForJob(*lib.h.srv, job);
  ASSERT_OK(page);
  EXPECT_EQ(page->Imported, 73);
  EXPECT_EQ(page->Considered, 50);
  std::vector<std::string> suggested;
  for (const auto& s : page->Sources) {
    // A source with nothing to suggest is left off the page, so each entry must offer something.
    EXPECT_FALSE(s.Empty());
    suggested.push_back(s.DocID);
  }
  // c (unfiled, in folder lib) is suggested a collection; the removed id,
  // d (filed, nothing to add) and b (beyond the first 50) have no entry.
  EXPECT_TRUE(std::ranges::find(suggested, c.DocID) != suggested.end());
  EXPECT_TRUE(std::ranges::find(suggested, b.DocID) == suggested.end());
  EXPECT_TRUE(std::ranges::find(suggested, d.DocID) == suggested.end());
  EXPECT_TRUE(std::ranges::find(suggested, "removed") == suggested.end());
  r = lib.h.get("/api/jobs/" + std::to_string(job) + "/filing");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  EXPECT_TRUE(core::HasPrefix(r->Body, "{\"job_id\":" + std::to_string(job) + ",\"sources\":[")) << r->Body;
  EXPECT_TRUE(core::Contains(r->Body, "\"imported\":73,\"considered\":50}")) << r->Body;

  // With the store unreachable suggestions still come from the record.
  failCall(QdrantStandIn::kScroll, 1, "down");
  // No request comes between these calls, so they count from the same base and the next four
  // scrolls fail in turn.
  failCall(QdrantStandIn::kScroll, 2, "down");
  failCall(QdrantStandIn::kScroll, 3, "down");
  failCall(QdrantStandIn::kScroll, 4, "down");
  auto offline = library::filingSuggestionsForJob(*lib.h.srv, job);
  ASSERT_OK(offline);
  EXPECT_EQ(offline->Considered, 50);
  bool bStill = false;
  // Despite its name the flag is about c: its collection must still be suggested when its passages
  // cannot be read.
  for (const auto& s : offline->Sources) bStill |= s.DocID == c.DocID && s.Collection.has_value();
  EXPECT_TRUE(bStill);
}

TEST_F(Filing, ApplyAcceptedSuggestions) {
  std::string many;
  // 51 entries, one over the limit, all with the same id. The limit here counts entries and not
  // distinct ids, unlike the limit of the bulk routes.
  for (int i = 0; i < 51; ++i) many += std::string(i ? "," : "") + R"({"doc_id":"x"})";
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"", 400, "a list of sources to file is required"},
      {R"({"apply":[{"doc_id":1}]})", 400, "a list of sources to file is required"},
      {R"({"apply":[]})", 400, "nothing to file"},
      {R"({})", 400, "nothing to file"},
      {R"({"apply":[)" + many + "]}", 400, "file up to 50 sources at a time"},
  };
  for (const auto& cs : cases) {
    auto r = lib.post("/api/docs/filing", cs.body);
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, cs.status);
    EXPECT_EQ(core::TrimSpace(r->Body), cs.reply);
  }
  // A request refused as a whole sends no notice to the guide.
  EXPECT_TRUE(lib.noticesSeen().empty());

  const int scrolls = lib.h.qdrant->Calls(QdrantStandIn::kScroll);
  auto r = lib.post("/api/docs/filing",
                    R"({"apply":[{"doc_id":")" + a.DocID + R"(","collection":"Work","tags":["IDEAS"]},)"
                    R"({"doc_id":"  "},{"doc_id":"gone","collection":"x"},)"
                    R"({"doc_id":")" + b.DocID + R"(","collection":"Budget","tags":["Money"]},)"
                    R"({"doc_id":")" + c.DocID + R"(","tags":["Budget"],"collection":null}]})");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  // a already has this collection and tag, so it is the one unchanged. The blank id is skipped,
  // gone fails, b gets a new collection and tag, and c gets a tag alone because a null collection
  // means none was chosen.
  EXPECT_EQ(core::TrimSpace(r->Body), R"({"applied":2,"unchanged":1,"failed":["gone"]})");
  // Only b's collection change reached the store.
  EXPECT_EQ(lib.h.qdrant->Calls(QdrantStandIn::kScroll), scrolls + 1);
  EXPECT_EQ(recordOf(b), "Budget|");
  EXPECT_EQ(lib.manifest().Get(b.DocID)->Tags, (std::vector<std::string>{"Money"}));
  // Accepted tags are added to the ones the document has: x1 stays beside Budget.
  EXPECT_EQ(lib.manifest().Get(c.DocID)->Tags, (std::vector<std::string>{"Budget", "x1"}));
  // One notice for each collection named in the request, in that order. It goes by what was asked:
  // Work appears although a was unchanged, and x although its document failed. c named no
  // collection and adds none.
  EXPECT_EQ(lib.noticesSeen(), (std::vector<std::string>{"filing|Work|1 source, filed on the Knowledge base screen",
                                                         "filing|x|1 source, filed on the Knowledge base screen",
                                                         "filing|Budget|1 source, filed on the Knowledge base screen"}));
}

// The whole path over documents the real import stored: the job's
// suggestions, applying them, and the library page showing the result.
TEST_F(Filing, ImportSuggestApplyAndView) {
  vemo::testing::TempDir src;
  src.Write("Garden Notes/roses.md", "# Roses\n\n## Pruning\n\nCut roses in spring.\n\n## Pruning\n\nAgain.");
  src.Write("Garden Notes/tulips.md", "# Tulips\n\nPlant tulip bulbs in autumn.");
  auto job = lib.run("/api/ingest", R"({"path": ")" + src.path() + R"(/Garden Notes", "dir": true})");
  ASSERT_EQ(job.Status, "done") << core::JoinStrings(job.Log.value_or(std::vector<std::string>{}), "\n");
  auto r = lib.h.get("/api/jobs/" + std::to_string(job.ID) + "/filing");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  library::FilingSuggestionPage page;
  ASSERT_OK(core::json::Unmarshal(r->Body, page));
  EXPECT_EQ(page.Imported, 2);
  EXPECT_EQ(page.Considered, 2);
  ASSERT_EQ(page.Sources.size(), 2u) << r->Body;
  std::string apply;
  for (const auto& s : page.Sources) {
    ASSERT_TRUE(s.Collection) << r->Body;
    // The suggestion is the name of the folder the two files were imported from.
    EXPECT_EQ(s.Collection->Value, "Garden Notes");
    apply += std::string(apply.empty() ? "" : ",") + R"({"doc_id":")" + s.DocID + R"(","collection":")" +
             s.Collection->Value + R"(","tags":["garden"]})";
  }
  r = lib.post("/api/docs/filing", R"({"apply":[)" + apply + "]}");
  ASSERT_OK(r);
  EXPECT_EQ(core::TrimSpace(r->Body), R"({"applied":2,"unchanged":0})");
  // Two documents filed under one collection share a single notice, with the count in the plural.
  EXPECT_EQ(lib.noticesSeen().back(), "filing|Garden Notes|2 sources, filed on the Knowledge base screen");
  for (const auto& s : page.Sources) {
    auto rec = lib.manifest().Get(s.DocID);
    // The record is read again because payloadOf needs a manifest record, and the page holds
    // suggestions only.
    ASSERT_TRUE(rec);
    EXPECT_EQ(payloadOf(*rec), "Garden Notes|");
  }
  // The tag is asked for in capitals although it was stored as "garden", so the filter has to
  // ignore letter case.
  r = lib.h.get("/api/library?collection=Garden%20Notes&tag=GARDEN");
  ASSERT_OK(r);
  library::LibraryPage view;
  ASSERT_OK(core::json::Unmarshal(r->Body, view));
  EXPECT_EQ(view.Total, 2);
  EXPECT_EQ(view.TotalFiled, 2);
}

// --- Maintenance jobs. ---

TEST_F(Filing, MaintenanceJobs) {
  const size_t jobsBefore = lib.h.srv->jobsSnapshot().size();
  auto r = lib.post("/api/docs/nope/summarize", "");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 404);
  EXPECT_EQ(core::TrimSpace(r->Body), "unknown document");
  // An unknown document is refused by the route itself and leaves no failed job in the list.
  EXPECT_EQ(lib.h.srv->jobsSnapshot().size(), jobsBefore);

  // Removed after the route answered, before the job took the lock; two
  // rebuilds queue behind the same lock.
  auto unlock = lib.h.srv->lockLibraryTransaction();
  // This test holds the library lock, and the route still answers: it only starts the job, which
  // then queues for the lock.
  r = lib.post("/api/docs/" + a.DocID + "/summarize", "");
  ASSERT_OK(r);
  ASSERT_EQ(r->Status, 200) << r->Body;
  auto summarize = LibraryHarness::jobOf(*r);
  EXPECT_EQ(summarize.Name, "summarize Alpha");
  // Goes straight to the manifest, between the route's check and the job's own. The job has to
  // look the document up again once it has the lock, which is why it fails below with "not in the
  // manifest".
  ASSERT_OK(lib.manifest().Remove(a.DocID));
  std::vector<int64_t> rebuilds;
  for (int i = 0; i < 2; ++i) {
    r = lib.post("/api/concepts/rebuild", "ignored body");
    ASSERT_OK(r);
    ASSERT_EQ(r->Status, 200) << r->Body;
    auto j = LibraryHarness::jobOf(*r);
    EXPECT_EQ(j.Name, "rebuild concepts");
    rebuilds.push_back(j.ID);
  }
  // A second rebuild is not merged with the one already waiting; each request gets a job of its
  // own.
  EXPECT_NE(rebuilds[0], rebuilds[1]);
  // Waits until all three jobs have reached the lock. Without this, unlocking could come before a
  // job had queued, and the check of the waiting state would prove nothing.
  for (int64_t id : {summarize.ID, rebuilds[0], rebuilds[1]}) {
    lib.until(id, [](const jobResponse& j) { return j.Stage == "Waiting for library"; });
  }
  for (const auto& j : lib.h.srv->jobsSnapshot()) {
    if (j.ID == summarize.ID || j.ID == rebuilds[0] || j.ID == rebuilds[1]) {
      EXPECT_EQ(j.Status, "running");
    }
  }
  // Has to come before the waits below, as none of the three jobs can finish while this test holds
  // the lock.
  unlock();
  auto done = lib.wait(summarize.ID);
  EXPECT_EQ(done.Status, "failed");
  ASSERT_TRUE(done.Log && !done.Log->empty());
  EXPECT_EQ(done.Log->back(), "ERROR: document " + a.DocID + " not in the manifest");
  // Checks only that the rebuilds come to an end once the lock is free, not whether they succeed.
  for (int64_t id : rebuilds) EXPECT_NE(lib.wait(id).Status, "running");

  // An unhealthy manifest: refused up front in the person's words, and no
  // job is started that could only fail.
  lib.manifest().MarkPersistenceUnhealthy(core::NewError("disk trouble"));
  const size_t jobsThen = lib.h.srv->jobsSnapshot().size();
  for (const std::string& path : {std::string("/api/concepts/rebuild"), "/api/docs/" + b.DocID + "/summarize"}) {
    SCOPED_TRACE(path);
    r = lib.post(path, "");
    ASSERT_OK(r);
    // These routes answer 409 where the filing routes answer 503, with the same sentence in the
    // body.
    EXPECT_EQ(r->Status, 409);
    EXPECT_EQ(r->Body, std::string(attentionLibraryRefusal) + "\n");
  }
  EXPECT_EQ(lib.h.srv->jobsSnapshot().size(), jobsThen);
}

}  // namespace
}  // namespace vemo::server::testing
