// The stand-in model's answers to each kind of request VE MO sends: taken
// from the material in the prompt, never the prompt's own instructions.
#include "internal/demo/model_answers.h"

#include <gtest/gtest.h>

#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/demo/standin.h"

namespace vemo::demo {
namespace {

using demo::OllamaStandIn;

// Calls modelAnswer directly, with no server in between. Only the system text, prompt and format
// are filled in, so those three must be enough to pick the kind of answer.
std::string answer(std::string_view system, std::string_view prompt, std::string_view format = "") {
  OllamaStandIn::GenerateCall call;
  call.System = std::string(system);
  call.Prompt = std::string(prompt);
  call.Format = std::string(format);
  return modelAnswer(call).Text;
}

// Requests the "json" format and parses the reply. It uses EXPECT rather than ASSERT because a
// fatal assertion can't return from a function with a result; after a parse failure the caller
// gets a default Value.
core::json::Value answerJSON(std::string_view system, std::string_view prompt) {
  auto v = demo::ParseJSONExact(answer(system, prompt, "json"));
  EXPECT_TRUE(v.has_value());
  return v ? *v : core::json::Value();
}

constexpr std::string_view kFollowUpSystem =
    "You rewrite follow-up questions to be standalone and searchable. Reply with only the rewritten question.";

TEST(StandInModel, AFollowUpComesBackAsWritten) {
  // Not the earlier question, not the conversation, not the instruction.
  const std::string prompt =
      "Conversation:\nUser: What is a UID?\nAssistant: A UID is a unique identifier [1].\n"
      "Follow-up: What do the letters XZ mean?\nStandalone version:";
  // The expected text is what stands between "Follow-up: " and the line "Standalone version:",
  // without the line break.
  EXPECT_EQ(answer(kFollowUpSystem, prompt), "What do the letters XZ mean?");
  // An earlier turn that itself holds "Follow-up: " does not mislead it.
  EXPECT_EQ(answer(kFollowUpSystem,
                   "Conversation:\nUser: Follow-up: UID?\nFollow-up: Where is tea grown?\nStandalone version:"),
            "Where is tea grown?");
}

TEST(StandInModel, TheRouteIsGlobalOnlyWhenTheQuestionAsksAcrossDocuments) {
  constexpr std::string_view system = "You classify questions for a retrieval system. Answer with exactly one word.";
  // Wraps each question in the same instruction, which itself speaks of themes and many documents.
  // Matching on the whole prompt would therefore make the chain question GLOBAL too; only the text
  // after "Question: " may count.
  auto ask = [&](std::string_view q) {
    return answer(system,
                  "Does this question ask about themes, comparisons or patterns ACROSS many documents (GLOBAL), or "
                  "about specific facts likely found in one place (LOCAL)?\nQuestion: " +
                      std::string(q) + "\nAnswer LOCAL or GLOBAL:");
  };
  // The instruction names both words; only the question decides.
  EXPECT_EQ(ask("How often is the chain oiled?"), "LOCAL");
  EXPECT_EQ(ask("Which themes recur across my notes?"), "GLOBAL");
}

TEST(StandInModel, SummariesAreTheMaterialsFirstSentences) {
  // The material mixes a heading, a run of spaces, a line break inside a sentence and a paragraph
  // break. The heading is dropped and the whitespace collapses to single spaces.
  const std::string material =
      "# README for the tool\n\nThe tool reads files. It writes   a report\nevery night! Nothing else happens? "
      "Then it sleeps.\n\nA sixth sentence. A seventh.";
  const std::string part = answer("You summarize document sections faithfully and concisely.",
                                  "Summarize the key ideas of this material in 5-8 sentences:\n\n" + material);
  // Without the heading there are six sentences and the answer stops after five, so "A seventh."
  // is left out. Question and exclamation marks end a sentence just as a full stop does.
  EXPECT_EQ(part,
            "The tool reads files. It writes a report every night! Nothing else happens? Then it sleeps. A sixth "
            "sentence.");

  // A merge takes the first sentence of each partial summary.
  const std::string merged = answer("You merge partial summaries into one faithful overview.",
                                    "Merge these partial summaries of \"Guide\" into one coherent overview (8-12 "
                                    "sentences):\n\nTea grows on hills. It likes rain.\n---\nCoffee grows lower.");
  // The "---" line separates the partial summaries. "It likes rain." is the second sentence of its
  // part and is dropped, and the quoted title and the instruction don't appear.
  EXPECT_EQ(merged, "Tea grows on hills. Coffee grows lower.");

  // An overview from excerpts leaves out their section labels.
  const std::string woven =
      answer("You weave representative excerpts into one faithful overview. Do not invent content.",
             "Representative excerpts from \"Guide\":\n\n- (Intro) Tea grows on hills. More.\n\n- (Care > Water) "
             "Water it weekly.\n\n\nWrite an 8-12 sentence overview of this document based only on these excerpts:");
  // Each "- (label) text" item gives its first sentence, so "More." is dropped. The closing
  // instruction follows the last excerpt after blank lines and must not be taken as part of it.
  EXPECT_EQ(woven, "Tea grows on hills. Water it weekly.");
  for (const std::string& s : {part, merged, woven}) {
    EXPECT_FALSE(core::Contains(s, "Summarize")) << s;
    EXPECT_FALSE(core::Contains(s, "Merge")) << s;
    EXPECT_FALSE(core::Contains(s, "Stand-in answer")) << s;
  }
}

// Pins the sentence splitter by itself. A heading yields nothing, a single line break becomes a
// space, and a blank line ends a sentence that has no closing mark. The dot inside 2.5 doesn't
// split, since no space follows it. The second argument caps the result: with 2, "One. Two.
// Three." loses its last sentence.
TEST(StandInModel, LeadingSentencesTable) {
  struct Case {
    std::string text;
    size_t max;
    std::vector<std::string> want;
  } cases[] = {
      {"", 3, {}},
      {"# Only a heading\n", 3, {}},
      {"No closing mark\nacross lines", 3, {"No closing mark across lines"}},
      {"Version 2.5 is out. Next.", 3, {"Version 2.5 is out.", "Next."}},
      {"A list item\n\n- another", 3, {"A list item", "- another"}},
      {"One. Two. Three.", 2, {"One.", "Two."}},
  };
  for (const Case& c : cases) EXPECT_EQ(leadingSentences(c.text, c.max), c.want) << c.text;
}

TEST(StandInModel, ACatalogueNoteAndATwoSourceComparisonQuoteTheSources) {
  const std::string note = answer(
      "You catalogue sources for a personal knowledge base. Be concrete and brief.",
      "User guideline: \nNew source \"tea\" (system: Notes). Its summary:\nGreen tea is steeped briefly. It is "
      "mild. It is green.\n\nRelated sources already in the base: none found yet\n\nWrite 3-5 sentences: what this "
      "source is, its key concepts, and how it relates to the existing material.");
  // The name comes from the quoted source in the prompt, followed by the first two sentences of
  // its summary. "It is green." is the third and is dropped, as are the related sources and the
  // closing request.
  EXPECT_EQ(note, "\"tea\" is a source in this library. Green tea is steeped briefly. It is mild.");

  const std::string compared =
      answer("You compare selected personal sources. Cite which source says what and never treat similarity as "
             "proof.",
             "Perspective A — Notes (source \"tea\"):\nGreen tea is steeped briefly. More.\n\nPerspective B — Web "
             "(source \"coffee\"):\nCoffee is brewed hot. More.\n\nIdentify meaningful links, agreements, "
             "differences, contradictions, and complementary uses.");
  // Each perspective header supplies the quoted source name, and the first sentence below it
  // supplies the claim. Both "More." sentences are dropped.
  EXPECT_EQ(compared,
            "Source \"tea\" says: Green tea is steeped briefly. Source \"coffee\" says: Coffee is brewed hot.");
  EXPECT_FALSE(core::Contains(compared, "Identify"));

  // The contradiction check finds none: it has no grounds to claim one.
  core::json::Value verdict = answerJSON(
      "You detect contradictions. Reply JSON only: {\"contradiction\":true/false,\"question\":\"<the one question to "
      "investigate>\"}",
      "Does this comparison reveal a genuine contradiction between the two systems?\n\n" + compared);
  // Find gives null for an absent key, so this must be fatal: the next line dereferences the
  // result.
  ASSERT_TRUE(verdict.Find("contradiction"));
  EXPECT_FALSE(verdict.Find("contradiction")->Bool());
}

TEST(StandInModel, APerspectiveComparisonAndADraftCiteTheirPassages) {
  // The instructions themselves hold numbered lines and a literal "[n]" ahead of "Passages:".
  // Neither may be mistaken for a passage, and the "Topic:" and "Analysis:" lines must not run
  // into the last one.
  const std::string prompt =
      "Different knowledge systems address the same topic in the numbered passages below.\nReturn no more than 220 "
      "words using exactly these short sections:\n1. Active conclusion\n2. Agreements\n3. Differences or superseded "
      "information\n4. Missing information\nCite each source-derived statement as [n].\n\nPassages:\n[1] (Brewing — "
      "tea) Tea wants water at eighty degrees. Then wait.\n\n[2] (Roasting — coffee) Coffee wants boiling water.\n\n"
      "Topic: water\nAnalysis:";
  const std::string compared =
      answer("You are VE MO, a careful analyst comparing knowledge systems from provided sources only.", prompt);
  // The four headings are repeated exactly as requested. Passage 1 fills the first section and
  // passage 2 the second, each with its first sentence and the citation placed before the full
  // stop. The last two sections hold fixed sentences that claim nothing about the sources.
  EXPECT_EQ(compared,
            "1. Active conclusion\nTea wants water at eighty degrees [1].\n2. Agreements\nCoffee wants boiling water "
            "[2].\n3. Differences or superseded information\nNone stated in the passages.\n4. Missing information\n"
            "Only what the passages above say is known here.");

  // Shared by the two draft requests below, which differ in whether their prompt carries passages.
  constexpr std::string_view draftSystem =
      "You help an owner prepare a short, careful draft for a private knowledge base. Never represent model "
      "knowledge as an original source.";
  const std::string draft = answer(
      draftSystem,
      "Write a careful draft. Topic: water\n\nOriginal passages from your sources (Original source) — the only "
      "material you may quote or cite:\n[1] tea — Brewing\nTea wants water at eighty degrees. Then wait.\n\n[2] "
      "coffee — Roasting\nCoffee wants boiling water.\n\n");
  // Here the label stands on the same line as the number and the text on the next, unlike the
  // parenthesised labels above. Both layouts must lose the label and keep the number as the
  // citation.
  EXPECT_EQ(draft, "Tea wants water at eighty degrees [1]. Coffee wants boiling water [2].");
  // Without a passage there is nothing to draft from, and it says so.
  EXPECT_EQ(answer(draftSystem, "Prepare a concise model draft about this topic.\n\nTopic: water"),
            "There is no original passage here to draft from about water.");
}

TEST(StandInModel, TheGuidesDraftsKeepToTheirPassagesAndLines) {
  const std::string doc = answer(
      "Below are numbered passages, word for word, from a private library on this computer. Write at most five short "
      "sentences saying what those passages say.",
      "Question: deadlines\n\nPassages:\n[1] survey — Dates\nThe survey is due on 14 March 2027. Late ones "
      "wait.\n\n[2] survey — Objections\nObjections are heard until 2027-04-30.\n\n");
  // Dates are copied as written: neither "14 March 2027" nor "2027-04-30" may be reformatted or
  // split. "Late ones wait." is a second sentence and is dropped.
  EXPECT_EQ(doc, "The survey is due on 14 March 2027 [1]. Objections are heard until 2027-04-30 [2].");
  // This prompt has list lines in place of passages, so nothing is cited. The leading "- " is
  // removed, the lines are joined with "; " and a full stop closes the sentence.
  EXPECT_EQ(answer("Use only the lines given below. They are titles, counts and states read from a private library.",
                   "Question: what do I have?\n\nLines read from the library on this computer:\n- tea — 3 passages\n- "
                   "bicycle — 2 passages\n"),
            "The lines read from your library say: tea — 3 passages; bicycle — 2 passages.");
}

// The correction quoted in the prompt must not be turned into a lesson; the agreed word for "no
// lesson" comes back alone.
TEST(StandInModel, ALessonDraftIsNone) {
  EXPECT_EQ(answer("You extract one reusable lesson from a user's correction. Reply with only the lesson sentence, "
                   "or NONE.",
                   "The user corrected the assistant with: \"no, that is wrong\"\nWrite ONE short general lesson the "
                   "assistant should remember for the future (or NONE if there is no reusable lesson):"),
            "NONE");
}

TEST(StandInModel, QuestionCleanUpAndABroaderQueryKeepTheQuestion) {
  core::json::Value cleaned =
      answerJSON("You clean up ONE search question before it is used to search a private document library.",
                 "Question: How hot is  the water?\nCleaned question as JSON:");
  ASSERT_TRUE(cleaned.Find("question"));
  // The double space after "is" survives. Cleaning hands the question back unchanged, whereas the
  // summaries above collapse their whitespace.
  EXPECT_EQ(cleaned.Find("question")->String(), "How hot is  the water?");
  // The broader query keeps just the subject: from "How hot is the water?" the words how, hot, is
  // and the fall away. The sentence around the question adds nothing to the query.
  EXPECT_EQ(answer("You improve search queries. Reply with only the improved query.",
                   "No passages were found for: How hot is the water?\nWrite a broader or differently-worded search "
                   "query:"),
            "water");
}

// Passage 1 shares bicycle, chain and oiled with the question and counts as an answer. Passage 3
// shares only bicycle, which is too little, and passage 2 shares none of these words.
TEST(StandInModel, ThePassageJudgeAnswersOnlyFromSharedWordsAndQuotesThePassage) {
  const std::string prompt =
      "Question: How often is the bicycle chain oiled?\n\nPassages:\n[1] Tyres are checked weekly. The bicycle "
      "chain is oiled every month.\n[2] Tea wants water at eighty degrees.\n[3] The bicycle is red.\n\nReply with "
      "the verdicts as JSON:";
  core::json::Value v = answerJSON("You decide whether each numbered passage from a private document library "
                                   "actually ANSWERS a question, using only the passage's own words.",
                                   prompt);
  ASSERT_TRUE(v.Find("verdicts"));
  // This refers to storage inside v, so v has to stay alive while the items are read. The size is
  // asserted next, before any indexing.
  const auto& items = v.Find("verdicts")->Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Find("verdict")->String(), "answers");
  // The quote is the whole sentence holding the shared words, not the start of the passage: the
  // sentence about tyres comes first and is skipped.
  EXPECT_EQ(items[0].Find("quote")->String(), "The bicycle chain is oiled every month.");
  EXPECT_EQ(items[1].Find("verdict")->String(), "no");
  EXPECT_EQ(items[2].Find("verdict")->String(), "no");
  // Verdicts come in passage order and carry the prompt's numbering, which starts at 1: index 0
  // reports passage 1.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(items[i].Find("passage")->Int64(), i + 1);
}

TEST(StandInModel, NamingClassifyingAndPolicyEditsStayWithinThePrompt) {
  core::json::Value named =
      answerJSON("You name and summarize a cluster of related passages. Reply JSON: {\"title\":\"<3-6 words>\","
                 "\"summary\":\"<4-6 sentences>\"}",
                 "Representative passages of one cluster:\n\n- Green tea is steeped at eighty degrees. Long.\n\n- "
                 "Black tea wants boiling water.\n\n");
  // The title is the first five words of the first passage, within the three to six requested. The
  // summary takes the first sentence of each passage, so "Long." is dropped.
  EXPECT_EQ(named.Find("title")->String(), "Green tea is steeped at");
  EXPECT_EQ(named.Find("summary")->String(), "Green tea is steeped at eighty degrees. Black tea wants boiling water.");

  constexpr std::string_view classify =
      "You classify documents into knowledge systems. Reply with JSON only: {\"system\":\"<name>\"}";
  // Only the list of known systems varies between calls, while the document stays the same. The
  // name is returned by value because the parsed reply it comes from is a temporary.
  auto system = [&](std::string_view known) {
    return answerJSON(classify, "Known systems: " + std::string(known) +
                                    "\nUser guideline: \nDocument \"t\" begins:\nNotes on brewing green tea.\n\n"
                                    "Which knowledge system does this document belong to? Prefer an existing system.")
        .Find("system")
        ->String();
  };
  // The document says "brewing green tea", so the match ignores case and word order. Coffee
  // roasting shares no word with it and is passed over, although it is listed first.
  EXPECT_EQ(system("Coffee roasting, Green tea brewing"), "Green tea brewing");
  // No known system fits: no invented name.
  EXPECT_EQ(system("Bicycles"), "");

  // The policy comes back character for character, spacing included. The requested edit isn't
  // applied, so a caller sees valid JSON with its values untouched.
  const std::string policy = R"({"min_score": 0.3, "top_k": 6})";
  EXPECT_EQ(answer("You edit a JSON policy for a retrieval agent. Reply with the FULL updated JSON only, no "
                   "commentary.",
                   "Current policy:\n" + policy + "\n\nApply this instruction to the policy: be stricter"),
            policy);
}

TEST(StandInModel, WriterAnswersStayCitedAndUnknownRequestsAreNotEchoed) {
  const std::string writer =
      "Question: How hot?\n\nPassages:\n[1] (tea — Brewing · passage) Green tea is steeped at 80 degrees. Then "
      "more.\n\nAnswer:";
  // The label in parentheses after "[1]" is dropped, and the citation goes before the full stop.
  // "Then more." is left out, as in the other cited answers.
  EXPECT_EQ(answer("You answer from the passages.", writer), "Green tea is steeped at 80 degrees [1].");
  // No rule covers this system text. The reply's wording is left open; what matters is that the
  // request's own words don't come back as if they were an answer.
  const std::string other = answer("You are a helpful guide.", "Summarize my whole day in a poem please");
  EXPECT_FALSE(core::Contains(other, "poem")) << other;
  EXPECT_FALSE(core::Contains(other, "Stand-in answer")) << other;
  // A JSON request of no known kind gets an empty object, not prose.
  EXPECT_EQ(answer("You are a helpful guide.", "Anything", "json"), "{}");
}

}  // namespace
}  // namespace vemo::demo
