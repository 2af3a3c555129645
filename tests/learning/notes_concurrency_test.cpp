// Readers and writers of notes and proposals at the same time: ListPatterns
// and PendingProposals see the lists before or after a change's state step,
// never half of it and never a change that was rolled back; AddProposal
// racing Resolve loses no proposal and resolves none twice.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/learning/learning.h"
#include "internal/learning/patterns.h"
#include "internal/persist/persist_json.h"
#include "tests/learning/learning_fixture.h"
#include "tests/support/wait.h"

namespace vemo::learning {
namespace {

using testing::StandInsTest;
using namespace std::chrono_literals;

class NotesConcurrencyTest : public StandInsTest {
 protected:
  core::Context bg() const { return core::Context::Background(); }
  static Pattern noteOn(std::string topic, std::string doc) {
    Pattern p;
    p.Topic = topic;
    p.Text = "text of " + topic;
    p.DocIDs = std::vector<std::string>{doc};
    p.SourceRefs = {{doc, "", "", std::string(64, 'a'), "", ""}};
    return p;
  }
};

TEST_F(NotesConcurrencyTest, ReadersSeeWholeChangesOnly) {
  const std::string doomed = "doomed topic";
  learningHooks hooks;
  hooks.writeJSON = [&](const std::string& path, const learningDisk& doc, mode_t mode) -> core::Error {
    std::this_thread::sleep_for(2ms);
    for (const Pattern& p : doc.Patterns.value_or(std::vector<Pattern>{})) {
      if (p.Topic == doomed) return core::NewError("disk full");
    }
    return persist::WriteJSON(path, doc, mode);
  };
  auto l = load(hooks);
  // Six notes on d1 and six pattern proposals on d1: a stale marking changes
  // all twelve in one state step.
  for (int i = 0; i < 6; ++i) {
    ASSERT_OK(l->AddPattern(bg(), noteOn("note " + std::to_string(i), "d1")).err);
    Proposal p;
    p.Kind = "pattern";
    p.Summary = "Pattern from analysis: " + std::to_string(i);
    p.Pattern = noteOn("proposal " + std::to_string(i), "d1");
    ASSERT_OK(l->AddProposal(p).err);
  }

  std::atomic<bool> done{false};
  std::mutex problemsMu;
  std::vector<std::string> problems;
  auto report = [&](std::string p) {
    std::lock_guard lock(problemsMu);
    if (problems.size() < 10) problems.push_back(std::move(p));
  };
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      size_t lastCount = 0;
      while (!done.load()) {
        auto notes = l->ListPatterns();
        int stale = 0, onD1 = 0;
        for (const Pattern& p : notes) {
          if (p.Topic == doomed) report("saw the rolled-back note");
          if (p.Text != "text of " + p.Topic && p.Topic != "edited") report("note with a foreign text: " + p.Topic);
          if (p.Topic.starts_with("note ")) {
            ++onD1;
            if (p.Status == "stale") ++stale;
          }
        }
        if (stale != 0 && stale != onD1) report(fmt::format("{} of {} notes stale", stale, onD1));
        if (notes.size() < lastCount) report("the note list shrank");
        lastCount = notes.size();
        int staleProposals = 0;
        auto proposals = l->PendingProposals();
        for (const Proposal& p : proposals) {
          if (p.Pattern && p.Pattern->Status == "stale") ++staleProposals;
        }
        if (staleProposals != 0 && staleProposals != static_cast<int>(proposals.size())) {
          report(fmt::format("{} of {} proposals stale", staleProposals, proposals.size()));
        }
        ++reads;
      }
    });
  }
  // Writers: more notes on d2, the doomed note (rolled back, which leaves
  // the store unhealthy, so it comes last), the stale marking before it.
  for (int i = 0; i < 5; ++i) ASSERT_OK(l->AddPattern(bg(), noteOn("extra " + std::to_string(i), "d2")).err);
  ASSERT_OK(l->MarkPatternsStaleForDocs({"d1"}, "Changed."));
  EXPECT_ERR(l->AddPattern(bg(), noteOn(doomed, "d2")).err);
  // The readers go on until they have read a few times: on a busy machine
  // they may not have run beside the writes at all yet.
  EXPECT_TRUE(vemo::testing::WaitUntil([&] { return reads.load() > 10; }, std::chrono::seconds(60)));
  done = true;
  for (auto& t : readers) t.join();
  for (const std::string& p : problems) ADD_FAILURE() << p;
  for (const Pattern& p : l->ListPatterns()) {
    if (p.Topic.starts_with("note ")) {
      EXPECT_EQ(p.Status, "stale");
    }
  }
}

TEST_F(NotesConcurrencyTest, AddProposalRacesResolve) {
  auto l = load();
  constexpr int kPerAdder = 15;
  std::atomic<bool> addersDone{false};
  std::mutex mu;
  std::set<std::string> added, resolved;
  std::vector<std::string> problems;
  std::vector<std::thread> adders;
  for (int a = 0; a < 2; ++a) {
    adders.emplace_back([&, a] {
      for (int i = 0; i < kPerAdder; ++i) {
        Proposal p;
        p.Kind = i % 2 == 0 ? "lesson" : "policy";
        p.Summary = fmt::format("proposal {} of adder {}", i, a);
        if (p.Kind == "lesson") {
          p.Lesson = Lesson{"", fmt::format("lesson {} of adder {}", i, a), "", {}};
        } else {
          p.Policy = DefaultPolicy();
        }
        // Refused while an approval's transaction is armed: file it again.
        for (int attempt = 0; attempt < 1000; ++attempt) {
          auto r = l->AddProposal(p);
          if (r.err.ok()) {
            std::lock_guard lock(mu);
            added.insert(r.proposal.ID);
            break;
          }
          if (r.err.message().find("is still in progress") == std::string::npos) {
            std::lock_guard lock(mu);
            problems.push_back("add: " + r.err.message());
            break;
          }
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  }
  std::thread resolver([&] {
    while (true) {
      const bool finished = addersDone.load();
      auto pending = l->PendingProposals();
      if (pending.empty() && finished) break;
      for (const Proposal& p : pending) {
        auto r = l->Resolve(bg(), p.ID, p.Kind == "lesson");
        std::lock_guard lock(mu);
        if (!r.err.ok()) {
          problems.push_back("resolve: " + r.err.message());
        } else if (!resolved.insert(p.ID).second) {
          problems.push_back("resolved twice: " + p.ID);
        }
      }
    }
  });
  for (auto& t : adders) t.join();
  addersDone = true;
  resolver.join();
  for (const std::string& p : problems) ADD_FAILURE() << p;
  EXPECT_EQ(added.size(), 2u * kPerAdder);
  EXPECT_EQ(resolved, added);
  EXPECT_EQ(l->List().size(), static_cast<size_t>(kPerAdder + 1));  // the even ones of each adder
  EXPECT_OK(l->PersistenceError());
  auto reloaded = load();
  ASSERT_OK(reloaded->PersistenceError());
  EXPECT_TRUE(reloaded->PendingProposals().empty());
  EXPECT_EQ(reloaded->List().size(), l->List().size());
  EXPECT_EQ(Services::lessonIDs(reloaded->List()), pointLessonIDs());
}

}  // namespace
}  // namespace vemo::learning
