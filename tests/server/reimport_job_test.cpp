// The job that imports listed documents again after a start, and the import's
// wait for the local AI, against the local AI of the run that owns them: a
// launcher's word that its own local AI answers comes before any request to
// the model server; an embedding refused in the middle of the job is tried
// again once the local AI answers; a stop while it imports stays a
// cancellation. Over the Qdrant and Ollama stand-ins and real files.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/import.h"
#include "internal/server/library/library.h"
#include "internal/server/local_ai.h"
#include "internal/server/recovery.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;
using demo::OllamaStandIn;

// A document imported through the real path whose passages were then lost:
// listed for the job as a start's repair leaves it.
indexer::DocRecord listLostDocumentForReimport(testing::LibraryHarness& lib, const std::string& name) {
  indexer::Indexer& ix = *lib.h.srv->Indexer;
  std::string text;
  for (int i = 0; i < 6; ++i) {
    text += fmt::format("# Part {}\n", i);
    for (int w = 0; w < 8; ++w) text += fmt::format("{}{}w{} ", name, i, w);
    text += "\n\n";
  }
  const std::string path = lib.h.dir.Write(name + ".md", text);
  sources::SourceIdentity id;
  id.IdentityOrigin = path;
  id.DisplayOrigin = path;
  indexer::Indexer one = ix;
  EXPECT_EQ(indexer::IngestFileResultAtSource(one, core::Context::Background(), path, id).Result.Succeeded, 1);
  const auto rec = ix.Manifest->Get(indexer::DocIDFor(path));
  if (!rec) {
    ADD_FAILURE() << "no record for " << path;
    return {};
  }
  EXPECT_OK(ix.Store->DeleteByDoc(rec->DocID));
  EXPECT_OK(indexer::WriteRecoveryList(
      ix.DataDir, {indexer::RecoveryEntry{rec->DocID, rec->Title, rec->Origin, rec->DisplayOrigin, "lost", true}}));
  return *rec;
}

std::string jobLogText(const jobResponse& j) {
  return core::JoinStrings(j.Log.value_or(std::vector<std::string>{}), "\n");
}

// The launcher has not yet said that its own local AI answers: the job asks
// the model server nothing (an earlier run's service may still answer there,
// about to be replaced), then imports once it is told.
TEST(RecoveryReimportLocalAI, WaitsForTheLaunchersOwnLocalAI) {
  testing::LibraryHarness lib;
  const indexer::DocRecord rec = listLostDocumentForReimport(lib, "tea");
  auto localAI = std::make_shared<LocalAIReadiness>();
  lib.h.srv->LocalAI = localAI;
  const int before = lib.h.ollama->Calls(OllamaStandIn::kEmbed);
  auto job = startRecoveryReimport(*lib.h.srv, 60s);
  ASSERT_NE(job, nullptr);
  jobResponse waiting = lib.until(
      job->ID, [](const jobResponse& j) { return core::Contains(jobLogText(j), "waiting for the local AI"); });
  EXPECT_EQ(waiting.Status, "running");
  EXPECT_EQ(lib.h.ollama->Calls(OllamaStandIn::kEmbed), before);
  localAI->Ready();
  jobResponse done = lib.wait(job->ID);
  EXPECT_EQ(done.Status, "done") << jobLogText(done);
  EXPECT_TRUE(NeedsReimport(lib.h.srv->Indexer->DataDir).empty());
  auto chunks = lib.h.srv->Indexer->Store->DocChunks(rec.DocID);
  ASSERT_OK(chunks);
  EXPECT_EQ(static_cast<int64_t>(chunks->size()), rec.Chunks);
}

// The local AI goes away after it answered the job's first question (its
// service is being replaced): the embeddings refused meanwhile are waited
// out, and the document is imported once the local AI answers again.
TEST(RecoveryReimportLocalAI, EmbeddingsRefusedWhileTheServiceIsReplacedAreTriedAgain) {
  testing::LibraryHarness lib;
  const indexer::DocRecord rec = listLostDocumentForReimport(lib, "survey");
  const int before = lib.h.ollama->Calls(OllamaStandIn::kEmbed);
  // The readiness question is answered; the next three connections are
  // dropped without a reply.
  for (int call = before + 2; call <= before + 4; ++call) {
    lib.h.ollama->FailCall(OllamaStandIn::kEmbed, call, demo::Fault{.Drop = true});
  }
  auto job = startRecoveryReimport(*lib.h.srv, 60s);
  ASSERT_NE(job, nullptr);
  jobResponse done = lib.wait(job->ID);
  EXPECT_EQ(done.Status, "done") << jobLogText(done);
  EXPECT_TRUE(core::Contains(jobLogText(done), "imported again: 1 of 1")) << jobLogText(done);
  EXPECT_TRUE(NeedsReimport(lib.h.srv->Indexer->DataDir).empty());
  auto chunks = lib.h.srv->Indexer->Store->DocChunks(rec.DocID);
  ASSERT_OK(chunks);
  EXPECT_EQ(static_cast<int64_t>(chunks->size()), rec.Chunks);
}

// A turn-off (or a restart, or Ctrl+C) while the job imports: the job's end
// is a cancellation, so the shutdown reports no job error and the launcher
// goes on to its next cycle (or ends with 0). The document stays listed.
TEST(RecoveryReimportLocalAI, AStopWhileItImportsStaysACancellation) {
  testing::LibraryHarness lib;
  (void)listLostDocumentForReimport(lib, "bicycle");
  const int before = lib.h.ollama->Calls(OllamaStandIn::kEmbed);
  // The import's first embedding is held until its request ends.
  lib.h.ollama->FailCall(OllamaStandIn::kEmbed, before + 2, demo::Fault{.Stall = true});
  auto job = startRecoveryReimport(*lib.h.srv, 60s);
  ASSERT_NE(job, nullptr);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return lib.h.ollama->Calls(OllamaStandIn::kEmbed) >= before + 2; },
                                       std::chrono::seconds(60)));
  auto [ctx, cancel] = core::WithTimeout(core::Context::Background(), 60s);
  core::CancelScope scope(cancel);
  EXPECT_OK(lib.h.srv->Shutdown(ctx));
  jobResponse done = lib.wait(job->ID);
  EXPECT_EQ(done.Status, "cancelled") << jobLogText(done);
  EXPECT_EQ(NeedsReimport(lib.h.srv->Indexer->DataDir).size(), 1u);
}

// An import's wait for the local AI: nothing is asked of the model server
// before the launcher's word, and the import goes on once it comes.
TEST(ImportLocalAIWait, WaitsForTheLaunchersWordBeforeAskingTheModelServer) {
  testing::LibraryHarness lib;
  auto localAI = std::make_shared<LocalAIReadiness>();
  lib.h.srv->LocalAI = localAI;
  const int before = lib.h.ollama->Calls(OllamaStandIn::kTags);
  std::mutex mu;
  std::vector<std::string> logged;
  std::atomic<bool> returned{false};
  core::Error result;
  std::jthread waiter([&] {
    result = library::waitForLocalAI(
        *lib.h.srv, core::Context::Background(),
        [&](std::string_view line) {
          std::lock_guard l(mu);
          logged.emplace_back(line);
        },
        [](std::string_view, int64_t, int64_t) {});
    returned = true;
  });
  ASSERT_TRUE(vemo::testing::WaitUntil([&] {
    std::lock_guard l(mu);
    return !logged.empty();
  }));
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(lib.h.ollama->Calls(OllamaStandIn::kTags), before);
  localAI->Ready();
  waiter.join();
  EXPECT_OK(result);
  EXPECT_GT(lib.h.ollama->Calls(OllamaStandIn::kTags), before);
}

// The job after start, on a served library.
TEST(RecoveryReimportJob, ImportsListedDocumentsOnceTheModelAnswers) {
  testing::LibraryHarness lib;
  indexer::Indexer& ix = *lib.h.srv->Indexer;
  const indexer::DocRecord rec = listLostDocumentForReimport(lib, "doc");
  ASSERT_FALSE(rec.DocID.empty());
  const indexer::RecoveryEntry gone{"feedfeedfeedfeedfeedfeedfeedfeed", "gone", "/nowhere/gone.md", "", "unreadable",
                                    false};

  // The model server does not answer at first.
  const int before = lib.h.ollama->Calls(demo::OllamaStandIn::kEmbed);
  lib.h.ollama->FailWith(demo::OllamaStandIn::kEmbed, before + 1, 503, "loading");
  lib.h.ollama->FailWith(demo::OllamaStandIn::kEmbed, before + 2, 503, "loading");
  auto job = startRecoveryReimport(*lib.h.srv, 60s);
  ASSERT_NE(job, nullptr);
  jobResponse done = lib.wait(job->ID);
  EXPECT_EQ(done.Status, "done") << core::JoinStrings(done.Log.value_or(std::vector<std::string>{}), "\n");
  const std::string log = core::JoinStrings(done.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_TRUE(core::Contains(log, "waiting for the local AI to start")) << log;
  EXPECT_TRUE(core::Contains(log, "imported again: 1 of 1")) << log;
  EXPECT_TRUE(NeedsReimport(ix.DataDir).empty());
  auto chunks = ix.Store->DocChunks(rec.DocID);
  ASSERT_OK(chunks);
  EXPECT_EQ(static_cast<int64_t>(chunks->size()), ix.Manifest->Get(rec.DocID)->Chunks);
  (void)gone;

  // Nothing readable listed: no job.
  ASSERT_OK(indexer::WriteRecoveryList(ix.DataDir, {gone}));
  EXPECT_EQ(startRecoveryReimport(*lib.h.srv, 60s), nullptr);
}

TEST(RecoveryReimportJob, AModelThatNeverAnswersLeavesTheListForTheNextStart) {
  testing::LibraryHarness lib;
  indexer::Indexer& ix = *lib.h.srv->Indexer;
  const indexer::RecoveryEntry entry{"abcdabcdabcdabcdabcdabcdabcdabcd", "doc", "/tmp/doc.md", "", "lost", true};
  ASSERT_OK(indexer::WriteRecoveryList(ix.DataDir, {entry}));
  lib.h.ollama->FailWith(demo::OllamaStandIn::kEmbed, 0, 503, "loading");
  auto job = startRecoveryReimport(*lib.h.srv, 300ms);
  ASSERT_NE(job, nullptr);
  jobResponse done = lib.wait(job->ID);
  EXPECT_EQ(done.Status, "failed");
  const std::string log = core::JoinStrings(done.Log.value_or(std::vector<std::string>{}), "\n");
  EXPECT_TRUE(core::Contains(log, "the local AI did not answer")) << log;
  EXPECT_EQ(NeedsReimport(ix.DataDir), std::vector<indexer::RecoveryEntry>{entry});
}

}  // namespace
}  // namespace vemo::server
