// The writer offer on chat replies against the model-server and OpenAI
// stand-ins: which replies get cards, the advice and its sentences read from
// /api/ps, the order write, connected, open; and the whole reply for an
// action question with the embedded capability list.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/indexer/ids.h"
#include "internal/indexer/summary.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_lang.h"
#include "tests/server/guide/act_fixture.h"

namespace vemo::server::testing {
namespace {

using Strings = std::vector<std::string>;

// Each test picks its fact count to land on one side of a limit: 1 gets no card, 3 gets a card
// without advice, 4 gets both, and 13 goes one past the cap on quoted lines.
ZUReply replyWith(int facts) {
  ZUReply r;
  r.Answer = "a";
  for (int i = 0; i < facts; ++i) r.Fact("Fact " + std::to_string(i), "from your library, which holds 9 sources");
  return r;
}

// Keeps the order of the cards, so one comparison checks which cards came, that no others did, and
// how they are sorted.
Strings kinds(const ZUReply& r) {
  Strings out;
  for (const ZUCandidate& c : r.Candidates) out.push_back(c.Kind);
  return out;
}

TEST(ZUOfferModel, CardsAndAdvice) {
  ActHarness a;
  // A precondition for the texts below: the advice takes "3B" out of this model name, so another
  // default model would change both the size sentence and the card labels.
  ASSERT_EQ(a.k.h.cfg.GenModel, "qwen2.5:3b") << "the writer's name says 3B: small";

  ZUReply three = replyWith(3);
  // The spaces around the question are deliberate: the write card must carry it trimmed.
  zuOfferModel(a.srv(), three, " how big is it ");
  // Only the write card comes here. The open card joins it once the reply is broad enough to get
  // advice, as the longer replies below show.
  EXPECT_EQ(kinds(three), Strings{"write"});
  EXPECT_EQ(three.Candidates[0].Question, "how big is it");
  EXPECT_TRUE(three.Advice.empty()) << "three lines are not broad";

  ZUReply one = replyWith(1);
  zuOfferModel(a.srv(), one, "q");
  EXPECT_TRUE(one.Candidates.empty()) << "one fact is not enough to write from";

  // Five facts would be enough for both cards and advice, so their absence further down can only
  // come from the ask-back.
  ZUReply asking = replyWith(5);
  ZUAskBack ask;
  ask.Question = "Which one?";
  ZUCandidate opt;
  opt.Label = "x";
  opt.Confirm = "y";
  ask.Options = {opt, opt};
  // The ask-back has to be on the reply before the offer runs, because zuOfferModel decides from
  // the reply as it stands when called.
  asking.Ask(ask);
  zuOfferModel(a.srv(), asking, "q");
  EXPECT_TRUE(asking.Candidates.empty());
  EXPECT_TRUE(asking.Advice.empty());

  // The model server answered and does not hold the writer: it would load.
  ZUReply broad = replyWith(13);
  // Thirteen facts is the smallest count that shows the cap: the card and the advice must both say
  // 12, not 13.
  zuOfferModel(a.srv(), broad, "q");
  EXPECT_EQ(kinds(broad), (Strings{"write", "open"}));
  EXPECT_NE(broad.Candidates[0].Effect.find("the 12 lines above"), std::string::npos)
      << "the lines are capped at twelve: " << broad.Candidates[0].Effect;
  // The second card leads to the place the last sentence of the advice names, since the guide
  // leaves the choice of writer to the person.
  EXPECT_EQ(broad.Candidates[1].Target, "#settings-models") << broad.Candidates[1].Label;
  // Compared whole to pin the order of the sentences: breadth, writer and size, memory,
  // suggestion, then where to switch. The later cases search only for the sentence they are about.
  EXPECT_EQ(broad.Advice,
            "This is a broad question: what I read for it runs to 12 lines. The writer on this computer is "
            "qwen2.5:3b; its own name says 3B, at the small end of what this app runs. It is not held in memory at "
            "the moment, so it would load first. A stronger local model would likely handle it better. I do not "
            "switch models: the Models card in Settings is where the writer is chosen.");

  // A Macedonian reply gets its cards and its advice in Macedonian; the
  // model's name stays as it is.
  ZUReply broadMk = replyWith(13);
  // Set before the call, because the card texts and the advice are written in the reply's language
  // while the offer is made.
  broadMk.Language = "mk";
  zuOfferModel(a.srv(), broadMk, "q");
  ASSERT_EQ(kinds(broadMk), (Strings{"write", "open"}));
  const ZUCandidate& writeMk = broadMk.Candidates[0];
  // The label, effect and advice carry filled-in values, so they are spelled out here; the fixed
  // phrases are compared with their zuT entries instead and can be reworded there without touching
  // this test.
  EXPECT_EQ(writeMk.Label, "Стави го ова во пасус (qwen2.5:3b, на овој компјутер)");
  EXPECT_EQ(writeMk.Confirm, zuT("mk", "write.confirm"));
  EXPECT_EQ(writeMk.Effect,
            "Ги дава твоето прашање и 12 редови погоре на qwen2.5:3b на овој компјутер и покажува што пишува. Ништо "
            "не го напушта овој компјутер, ништо не се зачувува и ништо во твојата библиотека, белешки или поставки не "
            "се менува.");
  EXPECT_EQ(writeMk.Why, zuT("mk", "write.why"));
  EXPECT_TRUE(broadMk.Candidates[1].Label.starts_with("Отвори ")) << broadMk.Candidates[1].Label;
  EXPECT_EQ(broadMk.Candidates[1].Confirm, zuT("mk", "nav.confirm"));
  EXPECT_EQ(broadMk.Advice,
            "Ова е широко прашање: она што го прочитав за него има 12 редови. Моделот за пишување на овој компјутер е "
            "qwen2.5:3b; неговото име кажува 3B, меѓу најмалите што ги извршува оваа апликација. Во моментов не е во "
            "меморија, па прво би се вчитал. Посилен локален модел веројатно би се снашол подобро. Јас не менувам "
            "модели: картичката „Models“ во „Settings“ е местото каде што се избира моделот за пишување.");

  // Unreadable model-server status: nothing is said about memory.
  demo::Fault broken;
  // A failed status read is not the same as a model that is not loaded. The first leaves the
  // memory sentence out; the second, tested above, says the writer would load first.
  broken.Status = 500;
  a.k.h.ollama->SetFault(demo::OllamaStandIn::kPs, broken);
  ZUReply unread = replyWith(4);
  zuOfferModel(a.srv(), unread, "q");
  // The searched words are also part of "It is not held in memory", so finding none rules out that
  // sentence too.
  EXPECT_EQ(unread.Advice.find("held in memory"), std::string::npos) << unread.Advice;
  // Cleared so that the replies below read the model server's status normally again.
  a.k.h.ollama->ClearFaults(demo::OllamaStandIn::kPs);

  // The speed benchmark of the data folder counts only for the writer.
  indexer::writeBenchmark(a.k.h.dir.path(), indexer::Benchmark{.Model = "llama3.1:8b", .TokS = 9, .At = {}});
  // The benchmark just written is for llama3.1:8b while the writer is qwen2.5:3b, so its 9 tokens
  // a second must not be quoted as the writer's speed.
  ZUReply otherModel = replyWith(4);
  zuOfferModel(a.srv(), otherModel, "q");
  EXPECT_EQ(otherModel.Advice.find("measured"), std::string::npos) << otherModel.Advice;
  // Takes the place of the other model's benchmark and stays in the data folder for the rest of
  // the test. At 12.5 tokens a second it is under the 25 that counts as fast.
  indexer::writeBenchmark(a.k.h.dir.path(), indexer::Benchmark{.Model = "qwen2.5:3b", .TokS = 12.5, .At = {}});
  ZUReply measured = replyWith(4);
  zuOfferModel(a.srv(), measured, "q");
  EXPECT_NE(measured.Advice.find("This app measured it here at 12.5 tokens a second, below the 25 a second it "
                                 "treats as fast. "),
            std::string::npos)
      << "a benchmark without a time has no day: " << measured.Advice;

  // With Connected AI set up: write, connected, open, and the advice names it.
  a.configureConnected();
  ZUReply withConnected = replyWith(4);
  zuOfferModel(a.srv(), withConnected, "q");
  // The connected card goes in between the other two, so open moves from index 1 to index 2.
  EXPECT_EQ(kinds(withConnected), (Strings{"write", "connected", "open"}));
  EXPECT_EQ(withConnected.Candidates[1].Label, "Show me what would go to OpenAI gpt-5.6-terra");
  EXPECT_NE(withConnected.Advice.find("A stronger local model, or OpenAI gpt-5.6-terra for this one request, would "
                                      "likely handle it better. "),
            std::string::npos);
  ZUReply withConnectedMk = replyWith(4);
  withConnectedMk.Language = "mk";
  zuOfferModel(a.srv(), withConnectedMk, "q");
  ASSERT_EQ(kinds(withConnectedMk), (Strings{"write", "connected", "open"}));
  EXPECT_EQ(withConnectedMk.Candidates[1].Label, "Покажи ми што би отишло до OpenAI gpt-5.6-terra");
  // The 4 lines are the reply's four facts. The text must also say that pressing the button sends
  // nothing, as it only shows the request.
  EXPECT_EQ(withConnectedMk.Candidates[1].Effect,
            "Го покажува точното барање: твоето прашање, 4 редови погоре и утврдената инструкција. Ова копче не "
            "испраќа ништо.");
  // The speed comes from the benchmark written earlier in this test, so this check depends on that
  // step having run.
  EXPECT_NE(withConnectedMk.Advice.find("Оваа апликација го измери тука на 12.5 токени во секунда, под 25 во секунда"),
            std::string::npos)
      << withConnectedMk.Advice;
  EXPECT_NE(withConnectedMk.Advice.find("Посилен локален модел, или OpenAI gpt-5.6-terra за ова едно барање"),
            std::string::npos)
      << withConnectedMk.Advice;

  // Without a local writer, nothing.
  a.srv().Agent = nullptr;
  // Six facts would bring cards and advice, and Connected AI is still set up. The missing local
  // writer alone therefore removes everything, the connected card included. The agent is not put
  // back, so a case that needs a writer belongs above this step.
  ZUReply noWriter = replyWith(6);
  zuOfferModel(a.srv(), noWriter, "q");
  EXPECT_TRUE(noWriter.Candidates.empty());
  EXPECT_TRUE(noWriter.Advice.empty());
}

TEST(ZUReplyForServer, CoverageAndActionQuestions) {
  ActHarness a;
  for (const char* n : {"a", "b", "c", "d"}) a.addRentDoc(n, std::string("Rent law ") + n);
  // Only a and b are filed, each in its own collection. That leaves c and d unfiled, which is
  // where the counts of two collections and two unfiled sources below come from.
  a.setCollection(indexer::DocIDFor("upload://a"), "Rent");
  a.setCollection(indexer::DocIDFor("upload://b"), "Tax");

  ZUReply cover = a.srv().zuReplyForServer(kRentQuestion);
  EXPECT_EQ(cover.Facts.size(), 4u);
  Strings k = kinds(cover);
  // Must stop the test on failure, because stepping back two from the end of a shorter list is
  // undefined. Asking for three also proves that at least one card of the reading comes before the
  // writer's two.
  ASSERT_GE(k.size(), 3u);
  EXPECT_EQ(Strings(k.end() - 2, k.end()), (Strings{"write", "open"})) << "after the reading's own cards";
  EXPECT_FALSE(cover.Advice.empty());

  // "file" resolves to the filing proposal: two unfiled sources, two
  // collections, none named: an ask-back, no writer cards.
  ZUReply file = a.srv().zuReplyForServer("file my sources");
  EXPECT_EQ(file.Route, zuAskBackRoute) << file.Answer;
  // Stops here when there is no ask-back, since the next line reads through the optional.
  ASSERT_TRUE(file.AskBack.has_value()) << file.Answer;
  EXPECT_EQ(file.AskBack->Options.size(), 2u);
  EXPECT_TRUE(file.Candidates.empty());
  EXPECT_EQ(file.Basis, "reading");
  EXPECT_EQ(file.Reading, zuT("en", "reading.askback"));
  EXPECT_EQ(file.Nudge, zuT("en", "nudge.askback"));

  // Naming the collection settles what the question above left open, so the same request becomes a
  // proposal. The lower-case "rent" still finds "Rent", and the answer shows the stored spelling.
  ZUReply named = a.srv().zuReplyForServer("file my sources into rent");
  EXPECT_EQ(named.Route, zuProposalRoute) << named.Answer;
  EXPECT_EQ(named.Answer, "I can propose putting 2 unfiled sources onto \"Rent\".");
  // A proposal gets its own card alone; the writer's cards stay away as they do for an ask-back.
  EXPECT_EQ(kinds(named), Strings{"file"});
  EXPECT_EQ(named.Reading, zuT("en", "reading.action"));
}

}  // namespace
}  // namespace vemo::server::testing
