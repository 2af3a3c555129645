// A rebuild killed with SIGKILL in a child process at its Nth store request
// or its Nth file step, then start-up recovery in this process: it ends in
// the verified new layer, the verified old layer (with the stop message), or
// a refusal that leaves the layer in service intact; a further recovery
// changes nothing.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "tests/indexer/concepts_fixture.h"
#include "tests/support/kill_child.h"

namespace vemo::indexer {
namespace {

using testing::Library;
using testing::StepFiles;
using demo::Fault;

// In the child: one rebuild against the parent's stand-ins, killing itself
// before file step N (0: never; the parent kills it at a store request).
// arg: "<qdrant URL> <ollama URL> <data folder> <N>".
const bool kRebuildChild = testsupport::RegisterKillChild("concept-rebuild", [](std::string_view arg) {
  std::istringstream in{std::string(arg)};
  std::string qdrantURL, ollamaURL, dataDir;
  int killAt = 0;
  in >> qdrantURL >> ollamaURL >> dataDir >> killAt;
  Indexer ix;
  ix.Store = std::make_shared<store::Client>(qdrantURL, "vemo");
  ix.LLM = std::make_shared<llm::Client>(ollamaURL, "bge-m3:latest", "qwen2.5:3b", "", 0, 0,
                                         llm::ClientOptions{.Warmup = false});
  ix.DataDir = dataDir;
  StepFiles files;
  files.OnStep = [&](const std::string&) {
    if (files.Steps == killAt) ::kill(::getpid(), SIGKILL);
  };
  (void)rebuildConceptsWithOps(ix, core::Context::Background(), files.Ops());
});

pid_t startChild(const Library& lib, int killAtFileStep) {
  return testsupport::StartKillChild("concept-rebuild", fmt::format("{} {} {} {}", lib.qdrant->URL(), lib.ollama->URL(),
                                                                    lib.dir.path(), killAtFileStep));
}

// The kills at store requests and at file steps are two tests, so that each
// runs in its own process beside the other and neither holds the whole
// sequence's time.
TEST(ConceptKill, RecoveryAfterAKillAtEveryStoreRequest) {
  const auto seq = testing::rebuildSequence(nullptr);
  ASSERT_FALSE(seq.empty());
  std::map<std::string, int> outcomes;
  for (size_t g = 1; g <= seq.size(); ++g) {
    Library lib;
    ASSERT_OK(lib.Start());
    // Request g never gets its answer: the child is killed while it waits.
    int call = 0;
    for (size_t i = 0; i < g; ++i) call += seq[i] == seq[g - 1] ? 1 : 0;
    const int target = lib.qdrant->Calls(seq[g - 1]) + call;
    lib.qdrant->FailCall(seq[g - 1], target, Fault{.Stall = true});
    const pid_t pid = startChild(lib, 0);
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (lib.qdrant->Calls(seq[g - 1]) < target && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(testsupport::EndedBySIGKILL(pid)) << "store request " << g;
    ASSERT_EQ(lib.qdrant->Calls(seq[g - 1]), target) << "store request " << g << " was reached";
    lib.qdrant->ClearFaults(seq[g - 1]);
    outcomes[testing::recoverAndCheck(lib, fmt::format("killed at store request {} ({})", g, seq[g - 1]))]++;
  }
  EXPECT_GT(outcomes["no marker"], 0);
  EXPECT_GT(outcomes["completed"], 0);
  for (const auto& [k, v] : outcomes) RecordProperty(k, v);
}

TEST(ConceptKill, RecoveryAfterAKillAtEveryFileStep) {
  int steps = 0;
  ASSERT_FALSE(testing::rebuildSequence(&steps).empty());
  ASSERT_GT(steps, 0);
  std::map<std::string, int> outcomes;
  for (int n = 1; n <= steps; ++n) {
    Library lib;
    ASSERT_OK(lib.Start());
    const pid_t pid = startChild(lib, n);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(testsupport::EndedBySIGKILL(pid)) << "file step " << n;
    outcomes[testing::recoverAndCheck(lib, fmt::format("killed at file step {}", n))]++;
  }
  EXPECT_GT(outcomes["no marker"], 0);
  EXPECT_GT(outcomes["completed"], 0);
  for (const auto& [k, v] : outcomes) RecordProperty(k, v);
}

}  // namespace
}  // namespace vemo::indexer
