// Replies about one capability entry, the open and ask cards, citations,
// controls held by a heading control, current settings and live sentences.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/core/json.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_lang.h"
#include "tests/server/guide/fixture.h"

namespace vemo::server {
namespace {

using testing::failedList;
using testing::guideList;

// An unknown id is recorded as a non-fatal failure naming it, and the test goes on with a blank
// Entry. A mistyped id therefore shows up here and never dereferences an empty optional.
appmanifest::Entry entry(const appmanifest::Loaded& l, std::string_view id) {
  auto e = l.List.Find(id);
  EXPECT_TRUE(e.has_value()) << id;
  return e.value_or(appmanifest::Entry{});
}

TEST(ZUCards, OpenCards) {
  auto l = guideList();
  ZUCandidate kb = zuOpenIn(l, "en", "screen/kb");
  EXPECT_EQ(kb.Kind, "open");
  EXPECT_EQ(kb.Label, "Open Knowledge base");
  EXPECT_EQ(kb.Screen, "kb");
  EXPECT_EQ(kb.Target, "#kb");
  EXPECT_TRUE(kb.Section.empty());
  // A screen keeps its navigation label, section included.
  EXPECT_EQ(zuOpenIn(l, "en", "screen/settings").Label, "Open Settings → Main navigation");
  EXPECT_EQ(kb.Confirm, zuT("en", "nav.confirm"));
  EXPECT_EQ(kb.Effect, "Opens Knowledge base. Nothing in your library, your notes or your settings changes.");

  // The label follows the language: English lowers the first letter of the step's title inside the
  // sentence, while the Macedonian verb is put before the title unchanged.
  EXPECT_EQ(zuOpenIn(l, "en", "tour_step/learning/your-review-inbox").Label, "Open your review inbox");
  EXPECT_EQ(zuOpenIn(l, "mk", "tour_step/learning/your-review-inbox").Label, "Отвори Your review inbox");
  EXPECT_EQ(zuOpen(l, "quick_action/add-instruction").Label, "Open Add instruction");

  // Unknown ids, entries without a screen and a failed list give the empty card.
  for (const ZUCandidate& empty :
       {zuOpenIn(l, "en", "screen/none"), zuOpenIn(l, "en", "setting/gen-model"),
        zuOpenIn(l, "en", "route/get-api-status"), zuOpenIn(failedList(), "en", "screen/kb")}) {
    // Comparing with a default ZUCandidate checks every field that takes part in equality, so a
    // half-filled card fails. The lines below then check that Propose drops such a card, which
    // lets callers pass on a lookup result without testing it first.
    EXPECT_EQ(empty, ZUCandidate{});
    ZUReply r;
    r.Propose(empty);
    EXPECT_TRUE(r.Candidates.empty());
  }

  // Navigation of an entry with a section names it after the arrow.
  ZUCandidate theme = zuNavigationIn("en", entry(l, "control/appearance-1"));
  EXPECT_EQ(theme.Label, "Open Settings → Appearance");
  EXPECT_EQ(theme.Target, "#appearance-1");
}

TEST(ZUCards, AskCards) {
  auto l = guideList();
  // The padding is deliberate: the topic is trimmed before it goes into the question template, so
  // "  tides " gives "about tides?" with no stray spaces, and Topic holds the trimmed form too.
  ZUCandidate tides = zuAskIn(l, "en", "  tides ");
  EXPECT_EQ(tides.Kind, "ask");
  EXPECT_EQ(tides.Question, "What do my sources say about tides?");
  EXPECT_EQ(tides.Topic, "tides");
  EXPECT_EQ(tides.Screen, "chat");
  EXPECT_EQ(tides.ScreenLabel, "Work");
  EXPECT_EQ(tides.Target, "#vemo-question");
  EXPECT_EQ(tides.Label, "Ask this in Work");
  EXPECT_TRUE(tides.Section.empty());
  EXPECT_TRUE(tides.Offerable());

  // The verbatim form puts the user's words in no template. It trims spaces, tabs and newlines
  // around the question but keeps the topic exactly as given, hence the padded " topic " two lines
  // below.
  ZUCandidate verbatim = zuAskVerbatimIn(l, "mk", "\n  што е ова? \t", " topic ");
  EXPECT_EQ(verbatim.Question, "што е ова?");
  EXPECT_EQ(verbatim.Topic, " topic ");
  EXPECT_EQ(verbatim.Label, "Прашај го ова во Work");

  // Input that is blank after trimming gives the empty card, so a question with no topic in it is
  // never offered.
  EXPECT_EQ(zuAskIn(l, "en", "   "), ZUCandidate{});
  EXPECT_EQ(zuAskVerbatimIn(l, "en", "", "x"), ZUCandidate{});
  EXPECT_EQ(zuAsk(failedList(), "tides"), ZUCandidate{});
  // The ask card depends on the question box being in the capability list. With that single entry
  // erased and the rest intact, there is no card, just as with a failed list.
  std::vector<appmanifest::Entry> noBox = testing::guideEntries();
  std::erase_if(noBox, [](const appmanifest::Entry& e) { return e.ID == "control/vemo-question"; });
  EXPECT_EQ(zuAsk(guideList(noBox), "tides"), ZUCandidate{});
}

// The table pins whole sentences, so punctuation, quotation marks and the order of the clauses all
// count. Labels stay in the list's own language; only the words around them change with the reply
// language.
TEST(ZUEntryReply, Shapes) {
  auto l = guideList();
  struct Case {
    const char* lang;
    const char* id;
    const char* answer;
  } cases[] = {
      // A screen gets a full stop right after its kind phrase.
      {"en", "screen/kb", "\"Knowledge base\" is a screen in the menu."},
      {"mk", "screen/kb", "„Knowledge base“ е екран во менито."},
      {"en", "control/appearance-1", "\"Theme\" is a control on the Settings screen, under \"Appearance\"."},
      {"mk", "control/appearance-1", "„Theme“ е контрола на екранот Settings, под „Appearance“."},
      {"en", "control/vemo-question", "\"Ask a question about your sources\" is a control on the Work screen."},
      {"en", "setting/gen-model",
       "\"Answer-writing model\" is a setting. It is not on a screen: it lives in the settings file (config.json). "
       "Its settings key is \"gen_model\"."},
      {"en", "model_role/nowhere", "\"Unplaced role\" is a model role."},
      {"en", "control/appearance",
       "\"Appearance\" is a control on the Settings screen. It holds 6 controls: \"Theme\", \"Interface size\", "
       "\"Contrast\", \"Font\", \"Motion\", \"Density\"."},
      {"mk", "control/appearance",
       "„Appearance“ е контрола на екранот Settings. Содржи 6 контроли: „Theme“, „Interface size“, „Contrast“, "
       "„Font“, „Motion“, „Density“."},
  };
  // Empty facts keep live values out of the replies, so the answer depends only on the entry, the
  // list and the language.
  for (const Case& c : cases) {
    ZUReply r = zuEntryReplyIn(l, c.lang, entry(l, c.id), zuFacts{});
    EXPECT_EQ(r.Answer, c.answer) << c.id;
    EXPECT_EQ(r.Language, c.lang);
    EXPECT_EQ(r.Basis, "cited");
    EXPECT_EQ(r.Stage, "app and base knowledge");
  }

  ZUReply heading = zuEntryReplyIn(l, "en", entry(l, "control/appearance"), zuFacts{});
  // The citation repeats the held labels in the same order as the answer. Both come from the list,
  // so reordering its entries changes both texts.
  EXPECT_EQ(heading.Citation,
            "from the app's own capability list, version 1 — Settings → Appearance; holding Theme, Interface size, "
            "Contrast, Font, Motion, Density");
  // Stop here if the count is wrong, since the next line indexes the first card.
  ASSERT_EQ(heading.Candidates.size(), 1u);
  EXPECT_EQ(heading.Candidates[0].Label, "Open Settings");
  EXPECT_EQ(heading.Reading, "you want to know where \"Appearance\" is and what it does.");
  EXPECT_EQ(heading.Detail, "How the app looks.");

  // A setting without a screen: no card, and the running value when read.
  zuFacts running;
  // The value and the flag saying it was read are separate facts; set both, or the reply has no
  // grounds to claim a running value.
  running.currentSetting = "qwen2.5:7b";
  running.currentRead = true;
  ZUReply gen = zuEntryReplyIn(l, "en", entry(l, "setting/gen-model"), running);
  EXPECT_EQ(gen.Current, "this computer is running with: qwen2.5:7b");
  EXPECT_EQ(gen.Default, "qwen2.5:3b");
  EXPECT_TRUE(gen.Candidates.empty());
  EXPECT_EQ(gen.Citation,
            "from the app's own capability list, version 1 — settings file (config.json) → Answer-writing model");

  ZUReply policy = zuEntryReplyIn(l, "en", entry(l, "policy_setting/evidence-mode"), zuFacts{});
  // Nothing was read here, so the reply says where the saved value is shown and admits it was not
  // looked up, instead of passing off a default as the current value.
  EXPECT_EQ(policy.Current, "your saved value is shown on the Teach VE MO screen; I did not read it for this answer");
  EXPECT_EQ(policy.Values, (std::vector<std::string>{"guided", "open"}));
}

TEST(ZUEntryReply, WithinSkipsRoutesStepsAndNonHeadings) {
  auto l = guideList();
  std::vector<appmanifest::Entry> within = zuWithin(l, entry(l, "control/appearance"));
  // The six are Theme, Interface size, Contrast, Font, Motion and Density, the same ones the
  // Shapes test spells out in the answer.
  ASSERT_EQ(within.size(), 6u);
  for (const auto& e : within) {
    EXPECT_NE(e.Kind, "route");
    EXPECT_NE(e.Kind, "tour_step");
  }
  EXPECT_TRUE(zuWithin(l, entry(l, "control/appearance-1")).empty()) << "a control under a section heads nothing";
  EXPECT_TRUE(zuWithin(l, entry(l, "screen/settings")).empty());
  EXPECT_TRUE(zuWithin(failedList(), entry(l, "control/appearance")).empty());
  // Holding nothing gives an empty string, so a caller can append the result without a special
  // case.
  EXPECT_EQ(zuCitationWithin({}), "");
}

// The result is a pair: the value as text, and whether it may be claimed as read. Callers must
// look at the second part before showing the first.
TEST(ZUEntryReply, CurrentSetting) {
  auto l = guideList();
  config::Config cfg = config::Default();
  cfg.GenModel = "qwen2.5:7b";
  cfg.ImportPaceFactor = 0.35;
  EXPECT_EQ(zuCurrentSetting(cfg, entry(l, "setting/gen-model")), std::make_pair(std::string("qwen2.5:7b"), true));
  EXPECT_EQ(zuCurrentSetting(cfg, entry(l, "setting/import-pace")), std::make_pair(std::string("0.35"), true));
  // Large values are written out in full, without an exponent: 1e21 becomes a 1 followed by 21
  // zeros. That is beyond the range of a 64-bit integer, so formatting by way of an integer cast
  // would break this.
  cfg.ImportPaceFactor = 1e21;
  EXPECT_EQ(zuCurrentSetting(cfg, entry(l, "setting/import-pace")).first, "1000000000000000000000");
  cfg.GenModel = "   ";
  EXPECT_FALSE(zuCurrentSetting(cfg, entry(l, "setting/gen-model")).second) << "a blank value is not claimed";

  // A hand-made entry lets the key and the kind vary one at a time, without depending on what the
  // fixture list contains.
  appmanifest::Entry e{.ID = "setting/x", .Kind = "setting", .SettingKey = "crawl_max_pages"};
  cfg.CrawlMaxPages = 500;
  EXPECT_EQ(zuCurrentSetting(cfg, e).first, "500");
  e.SettingKey = "no_such_key";
  EXPECT_FALSE(zuCurrentSetting(cfg, e).second);
  // The valid key is put back first, so the refusal below can come only from the kind.
  e.SettingKey = "crawl_max_pages";
  e.Kind = "control";
  EXPECT_FALSE(zuCurrentSetting(cfg, e).second) << "only settings and model roles";
  e.Kind = "model_role";
  EXPECT_TRUE(zuCurrentSetting(cfg, e).second);
}

TEST(ZUEntryReply, LiveSentences) {
  // "other" matches no live fact and adds nothing to any sentence below; unknown names are passed
  // over silently.
  appmanifest::Entry both{.Live = {"library", "local_ai", "other"}};
  zuFacts f;
  EXPECT_EQ(zuLiveSentence(both, f), "") << "nothing read, nothing said";
  f.libraryRead = true;
  f.librarySources = 1;
  f.libraryPassages = 12;
  // localAIUp is still false, so this means "looked and found it down", which gets its own
  // sentence. Leaving localAIRead false would mean "did not look" and say nothing.
  f.localAIRead = true;
  EXPECT_EQ(zuLiveSentence(both, f),
            "Your library holds 1 sources and 12 indexed passages. Right now VE MO cannot reach the local AI on this "
            "computer.");
  f.localAIUp = true;
  EXPECT_EQ(zuLiveSentence(both, f),
            "Your library holds 1 sources and 12 indexed passages. Right now the local AI is running, with no model "
            "held in memory.");
  f.loadedModels = {"bge-m3:latest", "qwen2.5:3b"};
  // The counts 1 and 12 are still set, yet the library sentence disappears: the read flag decides,
  // not the numbers.
  f.libraryRead = false;
  EXPECT_EQ(zuLiveSentence(both, f), "Right now the local AI is running, holding bge-m3:latest, qwen2.5:3b in memory.");
}

TEST(ZUEntryReply, BaseMiss) {
  ZUReply r = zuBaseMissReply(guideList());
  // Only the start and the end are pinned, so the list of readable things in between can grow
  // without breaking this test.
  EXPECT_TRUE(r.Answer.starts_with("I can't see that yet.\n\nWhat I can read from your base is: "));
  EXPECT_TRUE(r.Answer.ends_with("so I would be making that up."));
  EXPECT_EQ(r.Citation, "read from your own base on this computer — no reading covers that");
  EXPECT_EQ(r.Basis, "reading");
  EXPECT_TRUE(r.Language.empty());
  EXPECT_TRUE(r.Nudge.empty());
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[0].Label, "Open Knowledge base");
  EXPECT_EQ(r.Candidates[1].Label, "Open your review inbox");
  // With a failed list both open cards come back empty and are dropped, leaving the answer without
  // buttons.
  EXPECT_TRUE(zuBaseMissReply(failedList()).Candidates.empty());
}

TEST(ZUReplyJSON, KeyOrderAndOmission) {
  ZUReply r;
  r.Answer = "a";
  r.Route = "r";
  r.Stage = "s";
  // Pushed straight into DidYouMean, this card shows which keys are written even when empty: kind,
  // screen and screen_label appear, while its other unset fields are left out.
  ZUCandidate nameOnly;
  nameOnly.Label = "Theme (Settings)";
  nameOnly.Confirm = "c";
  r.DidYouMean.push_back(nameOnly);
  // A fact needs both a text that is not blank and a source, so the first two calls add nothing.
  // The third is stored untrimmed, as the spaces around "3 sources" in the expected JSON show.
  r.Fact("  ", "source");
  r.Fact("text", "");
  r.Fact(" 3 sources ", "from your library");
  auto js = core::json::Marshal(r);
  ASSERT_TRUE(js.has_value());
  EXPECT_EQ(*js,
            "{\"answer\":\"a\",\"facts\":[{\"text\":\" 3 sources \",\"source\":\"from your library\"}],"
            "\"route\":\"r\",\"stage\":\"s\",\"did_you_mean\":[{\"kind\":\"\",\"label\":\"Theme (Settings)\","
            "\"screen\":\"\",\"screen_label\":\"\",\"confirm\":\"c\"}]}");
  ZUReply empty;
  // answer, route and stage are present even when empty, so a reader of the JSON can rely on them;
  // the remaining keys appear only when filled.
  EXPECT_EQ(core::json::Marshal(empty).value_or(""), "{\"answer\":\"\",\"route\":\"\",\"stage\":\"\"}");
}

TEST(ZUReplyJSON, ProposeAndProposeFirst) {
  ZUReply r;
  ZUCandidate a{.Label = "a", .Confirm = "ca"};
  ZUCandidate b{.Label = "b", .Confirm = "cb"};
  ZUCandidate noConfirm{.Label = "x"};
  ZUCandidate noLabel{.Confirm = "y"};
  // A card needs both a label and a confirm text. Step by step the list goes [a], still [a] after
  // noConfirm, [b, a] after ProposeFirst, and still [b, a] after noLabel.
  r.Propose(a);
  r.Propose(noConfirm);
  r.ProposeFirst(b);
  r.ProposeFirst(noLabel);
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[0].Label, "b");
  EXPECT_EQ(r.Candidates[1].Label, "a");
}

}  // namespace
}  // namespace vemo::server
