// The manifest read while the search index starts: read once and handed
// over once when no repair is pending; left alone (not even opened, so
// nothing is quarantined or migrated before the repair) when a safety
// marker or the person's repair request is on disk.
#include "internal/launcher/manifest_preload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "internal/indexer/manifest.h"
#include "internal/learning/transaction.h"
#include "internal/server/attention.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::launcher {
namespace {

std::set<std::string> namesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

TEST(ManifestPreload, ReadsTheManifestAndHandsItOverOnce) {
  testing::TempDir dir;
  ASSERT_OK(dir.Err());
  {
    auto m = indexer::LoadManifest(dir.path());
    std::vector<indexer::DocRecord> docs(3);
    for (size_t i = 0; i < docs.size(); ++i) {
      docs[i].DocID = "doc-" + std::to_string(i);
      docs[i].Title = "Document " + std::to_string(i);
      docs[i].Hash = std::string(64, 'a');
      docs[i].Chunks = 2;
    }
    ASSERT_OK(m->RecordMany(std::move(docs)));
    ASSERT_OK(m->Fold());
  }
  EXPECT_FALSE(libraryRepairPending(dir.path()));

  auto preload = manifestPreload::Start(dir.path());
  ASSERT_NE(preload, nullptr);
  EXPECT_EQ(preload->dataDir(), dir.path());
  std::shared_ptr<indexer::Manifest> m = preload->take();
  ASSERT_NE(m, nullptr);
  EXPECT_OK(m->PersistenceError());
  EXPECT_EQ(m->Records()->size(), 3u);
  ASSERT_TRUE(m->Get("doc-1").has_value());
  EXPECT_EQ(m->Get("doc-1")->Title, "Document 1");
  EXPECT_EQ(preload->take(), nullptr);
}

TEST(ManifestPreload, LeavesTheFolderToTheRepairWhenOneIsPending) {
  struct pending {
    const char* name;
    std::function<void(const std::string&)> leave;
  };
  const std::vector<pending> cases = {
      {"manifest marker",
       [](const std::string& d) { std::ofstream(d + "/manifest.json.unhealthy") << R"({"reason":"cut"})"; }},
      {"learning marker",
       [](const std::string& d) { std::ofstream(d + "/" + std::string(learning::kUnsafeMarkerFile)) << "{}"; }},
      {"learning marker being cleared",
       [](const std::string& d) {
         std::ofstream(d + "/" + std::string(learning::kUnsafeMarkerFile) + std::string(learning::kClearingInfix) +
                       "1")
             << "{}";
       }},
      {"repair request",
       [](const std::string& d) {
         ASSERT_OK(server::writeRepairRequest(d, server::RepairRequest{core::Now(), "test"}));
       }},
  };
  for (const pending& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    ASSERT_OK(dir.Err());
    // A manifest that a read would quarantine: reading it ahead of the
    // repair would change the folder the repair is about to judge.
    std::ofstream(dir.path() + "/manifest.json") << "{not json";
    c.leave(dir.path());
    const std::set<std::string> before = namesIn(dir.path());

    EXPECT_TRUE(libraryRepairPending(dir.path()));
    EXPECT_EQ(manifestPreload::Start(dir.path()), nullptr);
    EXPECT_EQ(namesIn(dir.path()), before);
  }
}

}  // namespace
}  // namespace vemo::launcher
