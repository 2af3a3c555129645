// The start's repair stopped by a search index that did not answer is tried
// again while serving: nothing is repaired while the index stalls, and once
// it answers the repair runs, the attention state ends and VE MO restarts
// to load the repaired library.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "internal/core/json.h"
#include "internal/core/strings.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/manifest.h"
#include "internal/platform/file.h"
#include "internal/server/attention.h"
#include "internal/server/recovery.h"
#include "tests/server/harness.h"
#include "tests/support/wait.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;

// What GET /api/status says of the attention state: "<absent>" or its reason.
std::string retryAttentionReason(const testing::Harness& h) {
  auto r = h.get("/api/status");
  EXPECT_OK(r);
  if (!r) return "";
  core::json::Value v;
  EXPECT_OK(core::json::Unmarshal(r->Body, v));
  const core::json::Value* a = v.Find("attention");
  return a == nullptr ? "<absent>" : a->Find("reason")->String();
}

std::shared_ptr<store::Client> retryStoreClient(const testing::Harness& h, const core::Context& ctx) {
  store::ClientOptions o;
  o.Timeout = 500ms;
  o.Ctx = ctx;
  return std::make_shared<store::Client>(h.qdrant->URL(), "vemo", std::move(o));
}

TEST(AttentionRepairRetry, TheStateEndsWhileServingOnceTheSearchIndexAnswersAgain) {
  testing::Harness h;
  const std::string data = h.dir.path();
  // An import cut short: its marker is what the start could not repair.
  ASSERT_OK(indexer::LoadManifest(data)->BeginCrossStoreTransaction("import or replace " +
                                                                    indexer::DocIDFor("/home/ana/cut.md")));
  const std::string marker = data + "/manifest.json.unhealthy";
  ASSERT_TRUE(platform::Lstat(marker).has_value());

  LibraryAttention start;
  start.reason = recoveryOutOfTimeReason("", true);
  h.srv->Attention = start;
  RepairRetry retry;
  std::atomic<int> unanswered{0};
  retry.probe = [&h, &unanswered](const core::Context& ctx) {
    core::Error err = retryStoreClient(h, ctx)->EnsureCollection(4);
    if (err) ++unanswered;
    return err;
  };
  retry.inputs = [&h, data](const core::Context& ctx) {
    RecoveryInputs in;
    in.stateRoot = data;
    in.dataDir = data;
    in.store = retryStoreClient(h, ctx);
    return in;
  };
  retry.firstWait = 10ms;
  retry.maxWait = 80ms;
  retry.idlePoll = 10ms;
  // Only a state that came from a search index that did not answer.
  EXPECT_EQ(h.srv->retryRepairWhenIndexAnswers(retry), nullptr);
  start.indexDidNotAnswer = true;
  h.srv->Attention = start;

  std::atomic<int> restarts{0};
  h.srv->Restart = [&] { ++restarts; };
  std::mutex saidMu;
  std::string said;
  h.srv->announce = [&](std::string_view line) {
    std::lock_guard l(saidMu);
    said += line;
  };
  // The index accepts connections and does not answer.
  const char* routes[] = {demo::QdrantStandIn::kGetCollection, demo::QdrantStandIn::kCreateCollection,
                          demo::QdrantStandIn::kScroll,        demo::QdrantStandIn::kCount,
                          demo::QdrantStandIn::kGetPoints,     demo::QdrantStandIn::kDeletePoints};
  for (const char* route : routes) h.qdrant->SetFault(route, {.Stall = true});

  auto job = h.srv->retryRepairWhenIndexAnswers(retry);
  ASSERT_NE(job, nullptr);
  // Checked again and again, and nothing is repaired meanwhile.
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return unanswered.load() >= 3; }, 60s))
      << h.srv->jobSnapshot(*job).Status;
  EXPECT_TRUE(platform::Lstat(marker).has_value());
  EXPECT_EQ(retryAttentionReason(h), recoveryOutOfTimeReason("", true));
  EXPECT_EQ(restarts.load(), 0);
  EXPECT_EQ(h.srv->jobSnapshot(*job).Status, "running");

  // The index answers again: repaired, the state ends, VE MO restarts.
  for (const char* route : routes) h.qdrant->ClearFaults(route);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return restarts.load() == 1; }, 60s))
      << h.srv->jobSnapshot(*job).Status;
  EXPECT_FALSE(platform::Lstat(marker).has_value());
  EXPECT_EQ(retryAttentionReason(h), "<absent>");
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return h.srv->jobSnapshot(*job).Status != "running"; }, 60s));
  EXPECT_EQ(h.srv->jobSnapshot(*job).Status, "done");
  std::lock_guard l(saidMu);
  EXPECT_TRUE(core::Contains(said, "The search index answers again and the library was repaired")) << said;
  EXPECT_TRUE(core::Contains(said, "VE MO restarts to load the repaired library.")) << said;
}

}  // namespace
}  // namespace vemo::server
