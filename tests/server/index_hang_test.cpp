// A search index that hangs: it accepts each request and holds it without
// answering (a paused machine, a full disk). An import stops cut short at
// the write's bound with its rest offered; while its request is held, a
// restart, a turn-off or a cancel ends it at once rather than waiting for
// the index; a removal says in words that the index did not answer; and a
// shutdown ends the requests the index holds, so that it ends within its
// own bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "internal/core/strings.h"
#include "internal/indexer/import_batch.h"
#include "internal/server/backup.h"
#include "internal/server/library/library.h"
#include "internal/store/index_watch.h"
#include "internal/store/store.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"
#include "internal/demo/qdrant_standin.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using namespace std::chrono_literals;
using demo::QdrantStandIn;

// The library's search-index client: writes bounded by write, the other
// requests as the served program bounds them; a request is held once it
// waited two seconds. Requests end with ctx.
std::shared_ptr<store::Client> hangingIndexClient(const LibraryHarness& lib, std::chrono::milliseconds write,
                                                  core::Context ctx = core::Context::Background()) {
  store::ClientOptions o;
  o.Bounds.Write = write;
  // Far above what an answering stand-in needs on a loaded machine, so
  // only a request the index holds is ever counted as held.
  o.HeldAfter = 2s;
  o.Ctx = std::move(ctx);
  return std::make_shared<store::Client>(lib.h.qdrant->URL(), "vemo", std::move(o));
}

// A folder of five notes.
std::string hangingIndexFolder(LibraryHarness& lib, const std::string& name) {
  const std::string dir = lib.h.dir / name;
  std::filesystem::create_directories(dir);
  const char* const texts[] = {"Oats grow in fields.", "Pears ripen late.", "Quinces are hard.",
                               "Radishes are quick.", "Spinach likes shade."};
  for (int i = 0; i < 5; ++i) lib.h.dir.Write(fmt::format("{}/{}.md", name, i + 1), fmt::format("# N{}\n\n{}", i, texts[i]));
  return dir;
}

// Starts the folder's import with the index holding its third write (the
// third file's) without answering; the job's id once that write is held.
int64_t importHeldAtTheThirdFile(LibraryHarness& lib, const std::string& dir) {
  const char* const upsert = QdrantStandIn::kUpsert;
  const int third = lib.h.qdrant->Calls(upsert) + 3;
  lib.h.qdrant->FailCall(upsert, third, {.Stall = true});
  auto r = lib.post("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})");
  EXPECT_OK(r);
  if (!r) return 0;
  EXPECT_EQ(r->Status, 200) << r->Body;
  EXPECT_TRUE(vemo::testing::WaitUntil(
      [&] { return lib.h.qdrant->Calls(upsert) >= third && lib.h.qdrant->Server().Active() > 0; }))
      << "the third write never reached the index";
  return LibraryHarness::jobOf(*r).ID;
}

// The import's entry in data/imports.json, which the page offers to run the
// rest of.
bool importStillOffered(const LibraryHarness& lib, const std::string& dir) {
  auto records = library::readImportRecords(lib.dataDir());
  EXPECT_OK(records);
  if (!records) return false;
  return std::any_of(records->begin(), records->end(), [&](const library::ImportRecord& r) { return r.Path == dir; });
}

double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(IndexThatHangs, AnImportStopsCutShortAtTheWritesBoundAndItsRestIsOffered) {
  LibraryHarness lib;
  lib.serve();
  lib.h.srv->Indexer->Store = hangingIndexClient(lib, 300ms);
  const std::string dir = hangingIndexFolder(lib, "held");
  const int64_t id = importHeldAtTheThirdFile(lib, dir);
  const auto held = std::chrono::steady_clock::now();
  jobResponse job = lib.wait(id);
  RecordProperty("seconds_from_hang_to_import_stopped", fmt::format("{:.2f}", secondsSince(held)));
  EXPECT_EQ(job.Status, "stopped");
  ASSERT_TRUE(job.Result);
  EXPECT_EQ(job.Result->Completion, "stopped");
  auto whole = lib.h.srv->jobSnapshotByID(id);
  ASSERT_TRUE(whole && whole->Log && !whole->Log->empty());
  EXPECT_TRUE(whole->Log->back().starts_with(
      "The search index stopped answering, so the import stopped: 2 of its 5 files were imported;"))
      << whole->Log->back();
  // The file it stopped at is said once, in words: the store's request and
  // the client's time-out text stay in logs/jobs.log.
  const std::string shown = core::JoinStrings(*whole->Log, "\n");
  EXPECT_EQ(std::count(whole->Log->begin(), whole->Log->end(),
                       "Stopped at 3.md: the search index did not answer within 1 s"),
            1)
      << shown;
  for (const char* technical : {"context deadline exceeded", "qdrant upsert", "no answer within"}) {
    EXPECT_EQ(shown.find(technical), std::string::npos) << technical << "\n" << shown;
  }
  EXPECT_TRUE(importStillOffered(lib, dir));
}

// Restart and turn-off are accepted while the import's write is held, the
// stop ends the job without waiting for the write's bound (a minute here),
// and the import is left as a cut one: its rest is offered. A cancel ends
// it as promptly.
TEST(IndexThatHangs, RestartTurnOffAndCancelEndTheImportItHolds) {
  for (const std::string way : {"restart", "turn off", "cancel"}) {
    SCOPED_TRACE(way);
    LibraryHarness lib;
    lib.serve();
    std::atomic<int> restarts{0}, shutdowns{0};
    lib.h.srv->Restart = [&] { ++restarts; };
    lib.h.srv->RequestShutdown = [&] { ++shutdowns; };
    lib.h.srv->ShutdownQdrant = [](const core::Context&) { return std::pair<std::string, core::Error>{"stopped", {}}; };
    lib.h.srv->Indexer->Store = hangingIndexClient(lib, 60s);
    const std::string dir = hangingIndexFolder(lib, "held");
    const int64_t id = importHeldAtTheThirdFile(lib, dir);
    const auto held = std::chrono::steady_clock::now();

    if (way == "cancel") {
      auto r = lib.post(fmt::format("/api/jobs/{}/cancel", id), "{}");
      ASSERT_OK(r);
      EXPECT_EQ(r->Status, 200) << r->Body;
      jobResponse job = lib.wait(id);
      EXPECT_EQ(job.Status, "cancelled");
      EXPECT_LT(secondsSince(held), 30.0) << "the cancel waited for the write's bound";
      continue;
    }
    // Refused while the write may still be answered; accepted once the
    // job is held by the index.
    const std::string path = way == "restart" ? "/api/restart" : "/api/shutdown";
    int status = 0;
    EXPECT_TRUE(vemo::testing::WaitUntil([&] {
      auto r = lib.post(path, "{}");
      status = r ? r->Status : 0;
      return status == 200;
    })) << "last answer " << status;
    RecordProperty("seconds_from_hang_to_" + std::string(way == "restart" ? "restart" : "turn_off") + "_accepted",
                   fmt::format("{:.2f}", secondsSince(held)));
    if (way == "restart") {
      EXPECT_TRUE(vemo::testing::WaitUntil([&] { return restarts.load() == 1; }));
    } else {
      EXPECT_TRUE(vemo::testing::WaitUntil([&] { return shutdowns.load() == 1; }));
    }
    // The launcher's shutdown that follows ends within its bound.
    const auto stopping = std::chrono::steady_clock::now();
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20s);
    core::CancelScope scope(cancel);
    EXPECT_OK(lib.h.srv->Shutdown(ctx));
    EXPECT_LT(secondsSince(stopping), 20.0);
    jobResponse job = lib.wait(id);
    EXPECT_NE(job.Status, "running");
    EXPECT_LT(secondsSince(held), 60.0) << "the stop waited for the write's bound";
    EXPECT_TRUE(importStillOffered(lib, dir));
  }
}

// A removal whose read of the document's points the index holds: 503 in
// words once the read's bound passes, the document kept.
TEST(IndexThatHangs, ARemovalSaysTheIndexDidNotAnswer) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = hangingIndexFolder(lib, "kept");
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})").Status, "done");
  store::ClientOptions o;
  o.Bounds.ScrollPage = 300ms;
  o.Bounds.Delete = 300ms;
  lib.h.srv->Indexer->Store = std::make_shared<store::Client>(lib.h.qdrant->URL(), "vemo", std::move(o));
  lib.h.qdrant->SetFault(QdrantStandIn::kScroll, {.Stall = true});
  lib.h.qdrant->SetFault(QdrantStandIn::kDeletePoints, {.Stall = true});
  const auto docs = lib.manifest().List();
  ASSERT_EQ(docs.size(), 5u);
  auto r = lib.h.send("DELETE", "/api/docs/" + docs.front().DocID);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 503);
  EXPECT_EQ(r->Body, std::string(library::removalIndexNoAnswer) + "\n");
  EXPECT_TRUE(lib.manifest().Get(docs.front().DocID).has_value());
}

// A backup asks the index one count before anything else: one that holds
// it says so in words at the count's bound, before any snapshot is asked
// for (each of which would wait minutes).
TEST(IndexThatHangs, ABackupSaysTheIndexDidNotAnswer) {
  LibraryHarness lib;
  lib.h.qdrant->SetFault(QdrantStandIn::kGetCollection, {.Stall = true});
  // A bound that only ends a hang of the run itself.
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 120s);
  core::CancelScope scope(cancel);
  std::vector<std::string> lines;
  const auto start = std::chrono::steady_clock::now();
  auto written = RunBackup(ctx, lib.h.dir.path(), lib.h.srv->Cfg, [&](std::string_view l) { lines.emplace_back(l); });
  RecordProperty("seconds_to_backup_refused", fmt::format("{:.2f}", secondsSince(start)));
  ASSERT_ERR(written);
  EXPECT_FALSE(ctx.Done()) << "the run waited past the count's bound";
  EXPECT_EQ(written.error().message(),
            "The search index did not answer within 10 s, so no backup was made. Try again once it answers; if it "
            "keeps not answering, restart VE MO.");
  EXPECT_ERR_IS(written, store::ErrNoAnswer);
  EXPECT_EQ(lib.h.qdrant->Calls(QdrantStandIn::kCreateSnapshot), 0);
  EXPECT_EQ(lib.h.qdrant->Calls(QdrantStandIn::kListSnapshots), 0);
  EXPECT_TRUE(lines.empty());
}

// A shutdown with a page request held by the index: the requests are ended
// halfway through the shutdown's bound, so the shutdown ends in it, its
// HTTP server and answer tasks included.
TEST(IndexThatHangs, AShutdownEndsTheRequestsTheIndexHolds) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = hangingIndexFolder(lib, "read");
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true, "summarize": false})").Status, "done");
  auto [indexCtx, endIndex] = core::WithCancel(core::Context::Background());
  core::CancelScope scope(endIndex);
  lib.h.srv->Indexer->Store = hangingIndexClient(lib, 60s, indexCtx);
  lib.h.srv->EndIndexRequests = [end = endIndex] { end(); };
  lib.h.qdrant->SetFault(QdrantStandIn::kScroll, {.Stall = true});
  lib.h.qdrant->SetFault(QdrantStandIn::kDeletePoints, {.Stall = true});
  const std::string docID = lib.manifest().List().front().DocID;
  std::thread page([&] { (void)lib.h.send("DELETE", "/api/docs/" + docID); });
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return lib.h.qdrant->Server().Active() > 0; }));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 4s);
  core::CancelScope stop(cancel);
  EXPECT_OK(lib.h.srv->Shutdown(ctx));
  page.join();
}

// Every route of the search index, each held from the analysis step on.
const char* const kEveryIndexRoute[] = {
    QdrantStandIn::kGetCollection, QdrantStandIn::kUpsert,           QdrantStandIn::kGetPoints,
    QdrantStandIn::kGetPoint,      QdrantStandIn::kSearch,           QdrantStandIn::kScroll,
    QdrantStandIn::kCount,         QdrantStandIn::kDeletePoints,     QdrantStandIn::kSetPayload,
    QdrantStandIn::kOverwritePayload, QdrantStandIn::kDeletePayload, QdrantStandIn::kClearPayload};

// The served search-index client as the launcher makes it: every client of
// the index (the jobs' derived ones too) shares its watch, which the server
// has. A read of the served client waits up to scrollBound; a count (the
// probe's bound while the index does not answer) 5 s, far above what an
// index that answers needs.
std::shared_ptr<store::Client> watchTheServedIndex(LibraryHarness& lib, std::chrono::milliseconds scrollBound) {
  store::ClientOptions o;
  o.Bounds.ScrollPage = scrollBound;
  o.Bounds.Count = 5s;
  // Far above what an answering stand-in needs on a loaded machine, so
  // only a request the index holds is ever counted as held.
  o.HeldAfter = 2s;
  o.Watch = store::IndexWatch::New();
  lib.h.srv->IndexWatch = o.Watch;
  auto served = std::make_shared<store::Client>(lib.h.qdrant->URL(), "vemo", std::move(o));
  lib.h.srv->Indexer->Store = served;
  return served;
}

// Starts the folder's import with its full preparation and connection notes,
// in batches of two files. At the first batch's end its connection notes are
// prepared through the served client, as the answer engine prepares them
// (not the job's own client), and from that moment the index holds every
// request without answering. Returns the job's id.
int64_t importHeldAtItsConnectionNotes(LibraryHarness& lib, const std::shared_ptr<store::Client>& served,
                                       const std::string& dir) {
  indexer::Indexer& ix = *lib.h.srv->Indexer;
  ix.ImportMode = "full";
  ix.BatchLimits = indexer::ImportBatchLimits{.Documents = 2, .Time = std::chrono::minutes(10)};
  ix.OnPatterns = [qdrant = lib.h.qdrant.get(), served](const core::Context&,
                                                        const std::vector<indexer::CandidatePattern>& candidates) {
    for (const char* route : kEveryIndexRoute) qdrant->SetFault(route, {.Stall = true});
    std::vector<core::Error> errs;
    for (const indexer::CandidatePattern& c : candidates) {
      auto chunks = served->DocChunks(c.DocIDs.front());
      errs.push_back(chunks ? core::Error() : chunks.error());
    }
    return errs;
  };
  auto r = lib.post("/api/ingest", R"({"path": ")" + dir +
                                       R"(", "dir": true, "summarize": true, "analyze": true, "connection_scope": "all"})");
  EXPECT_OK(r);
  if (!r) return 0;
  EXPECT_EQ(r->Status, 200) << r->Body;
  return LibraryHarness::jobOf(*r).ID;
}

std::string heldImportLogText(const LibraryHarness& lib, int64_t id) {
  auto whole = lib.h.srv->jobSnapshotByID(id);
  return whole && whole->Log ? core::JoinStrings(*whole->Log, "\n") : "";
}

// Nobody presses anything: the held read ends at its bound, the index then
// counts as not answering, the rest of the step fails at once, unsent, and
// the import stops cut short before its next file, its rest offered:
// bounded by the read's bound, not by a bound per request.
TEST(IndexThatHangs, AnImportHeldInItsConnectionNotesStopsCutShortAtTheReadsBound) {
  LibraryHarness lib;
  lib.serve();
  auto served = watchTheServedIndex(lib, 5s);
  const std::string dir = hangingIndexFolder(lib, "notes");
  const auto start = std::chrono::steady_clock::now();
  const int64_t id = importHeldAtItsConnectionNotes(lib, served, dir);
  jobResponse job = lib.wait(id);
  RecordProperty("seconds_from_import_to_stopped", fmt::format("{:.2f}", secondsSince(start)));
  EXPECT_LT(secondsSince(start), 60.0) << "each request waited its own bound";
  EXPECT_EQ(job.Status, "stopped") << heldImportLogText(lib, id);
  ASSERT_TRUE(job.Result);
  EXPECT_EQ(job.Result->Completion, "stopped");
  auto whole = lib.h.srv->jobSnapshotByID(id);
  ASSERT_TRUE(whole && whole->Log && !whole->Log->empty());
  EXPECT_TRUE(whole->Log->back().starts_with(
      "The search index stopped answering, so the import stopped: 2 of its 5 files were imported;"))
      << whole->Log->back();
  // The file it stopped before is said once, in words: the store's request
  // and the client's time-out text stay in logs/jobs.log.
  const std::string shown = core::JoinStrings(*whole->Log, "\n");
  EXPECT_EQ(std::count(whole->Log->begin(), whole->Log->end(),
                       "Stopped before 3.md: the search index does not answer"),
            1)
      << shown;
  for (const char* technical : {"context deadline exceeded", "qdrant upsert", "no answer within"}) {
    EXPECT_EQ(shown.find(technical), std::string::npos) << technical << "\n" << shown;
  }
  EXPECT_TRUE(importStillOffered(lib, dir));
}

// The same import held in its connection notes, through the served client:
// once the read is held past HeldAfter, Restart and Turn off are accepted
// (the import is work the index holds, whichever client it asks through),
// GET /api/status counts it held, and the stop that follows ends it at once,
// long before the read's bound, leaving it a cut import. A cancel ends it
// as promptly.
TEST(IndexThatHangs, RestartTurnOffAndCancelEndAnImportHeldThroughTheServedClient) {
  for (const std::string way : {"restart", "turn off", "cancel"}) {
    SCOPED_TRACE(way);
    LibraryHarness lib;
    lib.serve();
    std::atomic<int> restarts{0}, shutdowns{0};
    lib.h.srv->Restart = [&] { ++restarts; };
    lib.h.srv->RequestShutdown = [&] { ++shutdowns; };
    lib.h.srv->ShutdownQdrant = [](const core::Context&) { return std::pair<std::string, core::Error>{"stopped", {}}; };
    auto served = watchTheServedIndex(lib, 120s);
    const std::string dir = hangingIndexFolder(lib, "notes");
    const int64_t id = importHeldAtItsConnectionNotes(lib, served, dir);
    ASSERT_TRUE(vemo::testing::WaitUntil([&] { return lib.h.srv->IndexWatch->Now().Held > 0; }, 60s))
        << "the connection notes' read was never held: " << heldImportLogText(lib, id);
    const auto held = std::chrono::steady_clock::now();
    EXPECT_EQ(lib.h.srv->heldJobCount(), 1);

    if (way == "cancel") {
      auto sent = [&] {
        int n = 0;
        for (const char* route : kEveryIndexRoute) n += lib.h.qdrant->Calls(route);
        return n;
      };
      const int before = sent();
      auto r = lib.post(fmt::format("/api/jobs/{}/cancel", id), "{}");
      ASSERT_OK(r);
      EXPECT_EQ(r->Status, 200) << r->Body;
      jobResponse job = lib.wait(id);
      EXPECT_EQ(job.Status, "cancelled") << heldImportLogText(lib, id);
      EXPECT_LT(secondsSince(held), 60.0) << "the cancel waited for the read's bound";
      // While the cancel ran nothing more was sent to the index that held
      // the read: each request would have waited to be held first.
      EXPECT_EQ(sent(), before) << heldImportLogText(lib, id);
      continue;
    }
    const std::string path = way == "restart" ? "/api/restart" : "/api/shutdown";
    auto r = lib.post(path, "{}");
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, 200) << r->Body;
    if (way == "restart") {
      EXPECT_TRUE(vemo::testing::WaitUntil([&] { return restarts.load() == 1; }));
    } else {
      EXPECT_TRUE(vemo::testing::WaitUntil([&] { return shutdowns.load() == 1; }));
    }
    auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
    core::CancelScope scope(cancel);
    EXPECT_OK(lib.h.srv->Shutdown(ctx));
    jobResponse job = lib.wait(id);
    EXPECT_NE(job.Status, "running");
    EXPECT_LT(secondsSince(held), 60.0) << "the stop waited for the read's bound";
    EXPECT_TRUE(importStillOffered(lib, dir));
  }
}

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::server::testing {
namespace {

using namespace std::chrono_literals;

// A hang at each step of an import with its full preparation (summaries,
// analysis, connection notes): from the first request of the step at the
// third file on, the index takes every request and answers none. With
// nobody pressing, the import stops cut short with its rest offered; a
// restart or a turn-off is accepted and ends it, a cancel ends it; none of
// them waits for a request's bound (a minute here, except where nobody
// presses: then the bounds are what end the hang).
TEST(IndexThatHangs, AHangAtEachStepOfAFullImportEndsByItselfOrAtEachPress) {
  const char* const steps[] = {"finding_connections", "reading_source", "indexing", "summarizing", "analyzing"};
  const char* const ways[] = {"nobody", "restart", "turn off", "cancel"};
  for (const char* step : steps) {
    for (const std::string way : ways) {
      SCOPED_TRACE(fmt::format("{} / {}", step, way));
      LibraryHarness lib;
      lib.serve();
      std::atomic<int> restarts{0}, shutdowns{0};
      lib.h.srv->Restart = [&] { ++restarts; };
      lib.h.srv->RequestShutdown = [&] { ++shutdowns; };
      lib.h.srv->ShutdownQdrant = [](const core::Context&) {
        return std::pair<std::string, core::Error>{"stopped", {}};
      };
      const std::chrono::milliseconds bound = way == "nobody" ? 5s : 60s;
      store::ClientOptions o;
      o.Bounds = store::RequestBounds{.Write = bound,
                                      .Search = bound,
                                      .ScrollPage = bound,
                                      .Payload = bound,
                                      .Delete = bound,
                                      .Count = bound,
                                      .Collection = bound};
      o.HeldAfter = 2s;
      o.Watch = store::IndexWatch::New();
      lib.h.srv->IndexWatch = o.Watch;
      auto served = std::make_shared<store::Client>(lib.h.qdrant->URL(), "vemo", o);
      lib.h.srv->Indexer->Store = served;
      indexer::Indexer& ix = *lib.h.srv->Indexer;
      ix.ImportMode = "full";
      ix.BatchLimits = indexer::ImportBatchLimits{.Documents = 2, .Time = std::chrono::minutes(10)};
      // Connection notes are prepared as the answer engine prepares them:
      // reading each candidate's passages through the served client.
      ix.OnPatterns = [served](const core::Context&, const std::vector<indexer::CandidatePattern>& candidates) {
        std::vector<core::Error> errs;
        for (const indexer::CandidatePattern& c : candidates) {
          auto chunks = served->DocChunks(c.DocIDs.front());
          errs.push_back(chunks ? core::Error() : chunks.error());
        }
        return errs;
      };

      // The index hangs at the step's first request once the import is at
      // the third file.
      std::atomic<bool> hung{false};
      std::atomic<int64_t> hungAt{0};
      const auto t0 = std::chrono::steady_clock::now();
      lib.h.qdrant->HoldWhen([&, srv = lib.h.srv.get(), step = std::string(step)](const demo::RecordedRequest&) {
        if (hung) return true;
        for (const jobResponse& j : srv->jobsListSnapshot()) {
          if (j.Status == "running" && j.CurrentFile >= 3 && j.Stage == step) {
            hungAt = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
            hung = true;
            return true;
          }
        }
        return false;
      });
      const std::string dir = hangingIndexFolder(lib, "notes");
      auto r = lib.post("/api/ingest", R"({"path": ")" + dir +
                                           R"(", "dir": true, "summarize": true, "analyze": true, "connection_scope": "all"})");
      ASSERT_OK(r);
      ASSERT_EQ(r->Status, 200) << r->Body;
      const int64_t id = LibraryHarness::jobOf(*r).ID;
      ASSERT_TRUE(vemo::testing::WaitUntil([&] { return hung.load(); }, 60s))
          << "the import never reached the step: " << heldImportLogText(lib, id);
      const auto held = t0 + std::chrono::milliseconds(hungAt.load());

      if (way == "nobody") {
        jobResponse job = lib.wait(id);
        EXPECT_EQ(job.Status, "stopped") << heldImportLogText(lib, id);
        EXPECT_LT(secondsSince(held), 60.0) << "each request waited its own bound";
        EXPECT_TRUE(importStillOffered(lib, dir));
        continue;
      }
      if (way == "cancel") {
        auto c = lib.post(fmt::format("/api/jobs/{}/cancel", id), "{}");
        ASSERT_OK(c);
        EXPECT_EQ(c->Status, 200) << c->Body;
        jobResponse job = lib.wait(id);
        EXPECT_EQ(job.Status, "cancelled") << heldImportLogText(lib, id);
        EXPECT_LT(secondsSince(held), 30.0) << "the cancel waited for a request's bound";
        continue;
      }
      const std::string path = way == "restart" ? "/api/restart" : "/api/shutdown";
      int status = 0;
      EXPECT_TRUE(vemo::testing::WaitUntil(
          [&] {
            auto p = lib.post(path, "{}");
            status = p ? p->Status : 0;
            return status == 200;
          },
          30s))
          << "last answer " << status;
      EXPECT_LT(secondsSince(held), 30.0) << "the press waited for a request's bound";
      auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 20s);
      core::CancelScope scope(cancel);
      EXPECT_OK(lib.h.srv->Shutdown(ctx));
      jobResponse job = lib.wait(id);
      EXPECT_NE(job.Status, "running");
      EXPECT_LT(secondsSince(held), 60.0) << "the stop waited for a request's bound";
      EXPECT_TRUE(importStillOffered(lib, dir));
    }
  }
}

}  // namespace
}  // namespace vemo::server::testing
