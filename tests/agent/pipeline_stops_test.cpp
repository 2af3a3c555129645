// Stops of a whole answer: the caller leaves while each stage waits for a
// service, and the budget ends while each stage waits. A stage's service
// call stalls until the test lets it go.
#include <gtest/gtest.h>

#include <thread>

#include "tests/agent/pipeline_fixture.h"

namespace vemo::agent::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kPipelineStopsQuestion = "What time does the harbour tide turn?";

class PipelineStops : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    ASSERT_OK(qdrant_->CreateCollection("weak", kDim));
    strong_ = agent_.Store;
    weak_ = std::make_shared<store::Client>(qdrant_->URL(), "weak");
    passage("harbour", 1, "At the harbour the tide turns at noon.", 0.55, kPipelineStopsQuestion);
    put({pointAt("gulls", 1, "leaf", "Gulls gather on the pier every morning.", 0.55, kPipelineStopsQuestion)}, weak_.get());
    reply(modelRole::judge, [](const GenerateCall& c) {
      return GenerateReply::WithText(c.Prompt.find("noon") != std::string::npos ? R"({"sufficient": true})"
                                                                                : R"({"sufficient": false})");
    });
  }

  // One stage that waits: how to make it wait and how to see it waiting.
  struct Stage {
    const char* name;
    std::string question;
    std::vector<Turn> history;
    std::function<void()> arrange;
    std::function<bool()> waiting;
  };

  std::vector<Stage> stages() {
    auto model = [this](modelRole role) {
      return std::pair<std::function<void()>, std::function<bool()>>{[this, role] { stall(role); },
                                                                     [this] { return stall_.waitReached(); }};
    };
    auto [clean, cleanWaiting] = model(modelRole::cleanup);
    auto [rewrite, rewriteWaiting] = model(modelRole::rewrite);
    auto [route, routeWaiting] = model(modelRole::router);
    auto [judge, judgeWaiting] = model(modelRole::judge);
    auto [semantic, semanticWaiting] = model(modelRole::semantic);
    const std::vector<Turn> history = {{"user", "Tell me about the harbour."}, {"assistant", "It has a tide."}};
    return {
        {"question clean-up", std::string(kPipelineStopsQuestion), {}, clean, cleanWaiting},
        {"follow-up rewrite", "And the tide?", history, rewrite, rewriteWaiting},
        {"embedding",
         std::string(kPipelineStopsQuestion),
         {},
         [this] { ollama_->SetFault(OllamaStandIn::kEmbed, {.Stall = true}); },
         [this] { return eventually([this] { return ollama_->Calls(OllamaStandIn::kEmbed) > 0; }); }},
        {"routing", "Tell me about harbour tides", {}, route, routeWaiting},
        {"search",
         std::string(kPipelineStopsQuestion),
         {},
         [this] { qdrant_->SetFault(QdrantStandIn::kSearch, {.Delay = 1500ms}); },
         [this] { return eventually([this] { return qdrant_->Calls(QdrantStandIn::kSearch) > 0; }); }},
        {"retrieval judge", std::string(kPipelineStopsQuestion), {}, judge, judgeWaiting},
        {"semantic judge",
         std::string(kPipelineStopsQuestion),
         {},
         [this, semantic] {
           agent_.Store = weak_;
           semantic();
         },
         semanticWaiting},
    };
  }

  // Undoes a stage's arrangement once the run has ended.
  void settle() {
    stall_.release();
    agent_.WaitAnswerTasks();
    stalled_ = -100;
    stall_.reset();
    ollama_->ClearFaults(OllamaStandIn::kEmbed);
    qdrant_->ClearFaults(QdrantStandIn::kSearch);
    agent_.Store = strong_;
  }

  std::shared_ptr<store::Client> strong_, weak_;
};

// The person leaves while a stage waits: the call returns an empty reply
// without waiting for the stage, and the run, once the stage returns, starts
// no writer and consumes no approval.
TEST_F(PipelineStops, CallerLeavesAtEachStage) {
  for (const Stage& s : stages()) {
    SCOPED_TRACE(s.name);
    s.arrange();
    const size_t writers = calls(modelRole::writer).size() + calls(modelRole::general).size();
    approvals_ = 0;
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    Reply r;
    std::jthread caller([&] { r = ask(s.question, connected(true), s.history, ctx); });
    ASSERT_TRUE(s.waiting());
    cancel();
    caller.join();  // before the stage is let go
    // An empty reply, or the stop reply when the run stopped just as the
    // caller left: no answer either way.
    EXPECT_EQ(r.Answer, "");
    EXPECT_FALSE(r.AnswerTimeout.has_value());
    EXPECT_FALSE(r.answerComplete);
    settle();
    EXPECT_EQ(calls(modelRole::writer).size() + calls(modelRole::general).size(), writers);
    EXPECT_EQ(openai_->ResponsesCalls().size(), 0u);
    EXPECT_EQ(approvals_, 0);
  }
}

// The budget ends while a stage waits: the time-out reply, naming Connected
// AI only once its writer started; an approved request whose writer has not
// started names the local model with the Connected AI budget. The budgets
// are short (a reply states a budget in whole seconds, rounded up) and far
// apart (the local one of an approvable run is 30 s), so that the stated one
// tells which budget ended the run. A run that a busy machine kept from
// reaching the stage within its budget proves nothing either way: the case
// is asked again with budgets four times as long, up to twice.
TEST_F(PipelineStops, BudgetEndsAtEachStage) {
  struct Case {
    const char* stage;  // a stage of stages(), or a writer
    bool approvable;    // else a local run
    std::string mode;
  };
  auto options = [this](bool approvable, int scale) {
    AnswerOptions o = approvable ? connected(true) : AnswerOptions{};
    if (approvable) {
      o.LocalAnswerBudget = 30s;
      o.ConnectedAnswerBudget = 800ms * scale;
    } else {
      o.LocalAnswerBudget = 400ms * scale;
    }
    return o;
  };
  const std::vector<Case> cases = {
      {"question clean-up", false, "local"}, {"embedding", false, "local"},
      {"search", false, "local"},            {"retrieval judge", true, "local"},
      {"local writer", false, "local"},      {"connected writer", true, "connected"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string stage = c.stage;
    for (int attempt = 0, scale = 1;; ++attempt, scale *= 4) {
      if (stage == "local writer") {
        stall(modelRole::writer);
      } else if (stage == "connected writer") {
        stall(kConnectedWriter);
      } else {
        for (const Stage& s : stages()) {
          if (s.name == stage) s.arrange();
        }
      }
      // A search outlasts the budget; the run's searches cannot be cut
      // short, so settle() waits them out: no longer than needed.
      if (stage == "search") qdrant_->SetFault(QdrantStandIn::kSearch, {.Delay = 700ms * scale});
      const int searches = qdrant_->Calls(QdrantStandIn::kSearch), embeds = ollama_->Calls(OllamaStandIn::kEmbed);
      const AnswerOptions o = options(c.approvable, scale);
      Reply r = ask(kPipelineStopsQuestion, o);
      // The run reached the stage's wait: the budget did not end earlier.
      bool reached = false;
      if (stage == "search") {
        reached = qdrant_->Calls(QdrantStandIn::kSearch) > searches;
      } else if (stage == "embedding") {
        reached = ollama_->Calls(OllamaStandIn::kEmbed) > embeds;
      } else {
        reached = stall_.reached();
      }
      if (!reached && attempt < 2) {
        settle();
        continue;
      }
      EXPECT_TRUE(reached) << "the budget ended before the stage, at " << scale << " times the budgets";
      const auto budget = c.approvable ? o.ConnectedAnswerBudget : o.LocalAnswerBudget;
      const int64_t seconds = (budget + 1s - 1ns) / 1s;
      ASSERT_TRUE(r.AnswerTimeout.has_value()) << r.Answer;
      EXPECT_EQ(r.AnswerTimeout->Mode, c.mode);
      EXPECT_EQ(r.AnswerMode, c.mode);
      EXPECT_EQ(r.AnswerTimeout->BudgetSeconds, seconds);
      EXPECT_TRUE(r.Answer.starts_with(c.mode == "connected" ? "Connected AI did not finish"
                                                             : "The local model did not finish"))
          << r.Answer;
      EXPECT_FALSE(r.answerComplete);
      settle();
      break;
    }
  }
}

}  // namespace
}  // namespace vemo::agent::testing
