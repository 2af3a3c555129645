// Removing a document listed for re-import while an import holds the
// library: the answer comes at once and says the document is removed once
// the library is free; the removal happens then, as a job the page follows.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/indexer/library_repair.h"
#include "tests/server/library_fixture.h"
#include "tests/support/assertions.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {
namespace {

using namespace std::chrono_literals;

TEST(NeedsReimportBusy, RemoveDuringAnImportAnswersAtOnceAndRemovesAfter) {
  LibraryHarness lib;
  lib.serve();
  const std::string dir = lib.h.dir / "kept";
  std::filesystem::create_directories(dir);
  lib.h.dir.Write("kept/rivers.md", "# Rivers\n\nThe Vardar flows south.");
  ASSERT_EQ(lib.run("/api/ingest", R"({"path": ")" + dir + R"(", "dir": true})").Status, "done");
  ASSERT_EQ(lib.manifest().List().size(), 1u);
  const std::string rivers = lib.manifest().List().front().DocID;
  ASSERT_OK(indexer::WriteRecoveryList(
      lib.dataDir(), {{rivers, "Rivers", dir + "/rivers.md", "", "some of its passages are missing", true}}));

  // An import holds the library.
  std::function<void()> unlock = lib.h.srv->lockLibraryTransaction();
  auto sent = std::async(std::launch::async,
                         [&] { return lib.post("/api/library/needs-reimport/" + rivers + "/remove", "{}"); });
  const bool answered =
      vemo::testing::WaitUntil([&] { return sent.wait_for(0s) == std::future_status::ready; }, 60s);
  if (!answered) unlock();
  ASSERT_TRUE(answered) << "the removal waited for the import";
  auto r = sent.get();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 202) << r->Body;
  core::json::Value v;
  ASSERT_OK(core::json::Unmarshal(r->Body, v));
  EXPECT_FALSE(v.Find("removed")->Bool());
  EXPECT_TRUE(v.Find("queued")->Bool());
  EXPECT_EQ(v.Find("message")->String(),
            "Rivers will be removed once the import (or other change) running now ends.");
  const core::json::Value* job = v.Find("job");
  ASSERT_NE(job, nullptr);
  // Nothing changed while the import holds the library.
  EXPECT_TRUE(lib.manifest().Get(rivers).has_value());
  ASSERT_OK(indexer::ReadRecoveryList(lib.dataDir()));
  EXPECT_EQ(indexer::ReadRecoveryList(lib.dataDir())->size(), 1u);

  // The import ends: the document goes, its passages and its entry with it.
  unlock();
  jobResponse queued;
  ASSERT_OK(core::json::Unmarshal(core::json::Marshal(*job).value_or(""), queued));
  const jobResponse done = lib.wait(queued.ID);
  EXPECT_EQ(done.Status, "done");
  EXPECT_EQ(done.Log.value_or(std::vector<std::string>{}).back(), "Rivers was removed.");
  EXPECT_FALSE(lib.manifest().Get(rivers).has_value());
  auto points = lib.store().DocPoints(rivers);
  ASSERT_OK(points);
  EXPECT_TRUE(points->empty());
  EXPECT_FALSE(std::filesystem::exists(indexer::RecoveryListPath(lib.dataDir())));
}

}  // namespace
}  // namespace vemo::server::testing
