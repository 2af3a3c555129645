// The rulebook and the learning store remove, at load, the temporary files
// their own writers leave when killed mid-write, and nothing else.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "internal/learning/learning.h"
#include "internal/learning/policy_store.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::learning {
namespace {

// Looks at the name itself without following links, so a link whose target is gone still counts as
// present.
bool staleTempsExists(const std::string& p) { return std::filesystem::exists(std::filesystem::symlink_status(p)); }

// Loads the store twice: the first load creates the real files, and the second meets the planted
// leftovers and has to clear them.
TEST(StaleTemps, PolicyStoreRemovesItsOwnLeftoversAtLoad) {
  vemo::testing::TempDir dir;
  ASSERT_OK(dir.Err());
  const std::string policy = dir / "policy.json";
  ASSERT_NE(LoadPolicyStore(policy, dir.path()), nullptr);  // seeds policy.json and v1.json
  // The names have a leading dot, the store's own file name, then ".tmp-" and digits. The content
  // plays no part, as the empty file shows, and .v17.json.tmp-4242 goes although there is no
  // v17.json.
  const std::string stale[] = {
      dir.Write(".policy.json.tmp-123", "{"),
      dir.Write("policy_versions/.v1.json.tmp-9", "{"),
      dir.Write("policy_versions/.v17.json.tmp-4242", ""),
  };
  const std::string kept[] = {
      dir.Write(".policy.json.tmp-x1", "{"),                                                     // not a writer's name
      dir.Write("policy_versions/v1.json.tmp-1", "{"),                                           // no leading dot
      dir.Write("policy_versions/.notes.json.tmp-1", "{"), dir.Write(".other.json.tmp-5", "{"),  // another store's file
  };
  auto store = LoadPolicyStore(policy, dir.path());
  ASSERT_NE(store, nullptr);
  EXPECT_OK(store->PersistenceError());
  for (const std::string& p : stale) EXPECT_FALSE(staleTempsExists(p)) << p;
  for (const std::string& p : kept) EXPECT_TRUE(staleTempsExists(p)) << p;
  EXPECT_TRUE(staleTempsExists(dir / "policy_versions/v1.json"));
}

// The two names differ in the suffix: 77 is all digits and is removed, while 7a contains a letter
// and stays. The cut-off JSON in the leftover must not be taken for the store's state or reported
// as an error.
TEST(StaleTemps, LearningStoreRemovesItsOwnLeftoversAtLoad) {
  vemo::testing::TempDir dir;
  ASSERT_OK(dir.Err());
  const std::string stale = dir.Write(".learning.json.tmp-77", "{\"lessons\":");
  const std::string kept = dir.Write(".learning.json.tmp-7a", "{");
  auto l = LoadLearning(dir.path(), nullptr, nullptr);
  ASSERT_NE(l, nullptr);
  EXPECT_OK(l->PersistenceError());
  EXPECT_FALSE(staleTempsExists(stale));
  EXPECT_TRUE(staleTempsExists(kept));
}

}  // namespace
}  // namespace vemo::learning
