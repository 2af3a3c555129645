// The page's own words, asked back: every header status line and card the
// page shows is found by what it says, in English and in Macedonian typed in
// Cyrillic or in Latin letters; a backup asked for without the words "back
// up" finds the Backup card; a restore cut short is answered with what the
// next start does with it; a crash question typed in Latin letters gets the
// crash answer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/strings.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_lang.h"
#include "tests/server/harness.h"
#include "tests/support/assertions.h"

namespace vemo::server::testing {
namespace {

// A server without stand-ins: every reply here comes from the list alone.
HarnessOptions pageWordsOptions() { return HarnessOptions{.standins = false}; }

appmanifest::Entry pageWordsEntry(std::string_view id) {
  std::optional<appmanifest::Entry> e = appmanifest::Load().List.Find(id);
  EXPECT_TRUE(e.has_value()) << id;
  return e.value_or(appmanifest::Entry{});
}

// The reply explains the entry: its name in the citation, its own words as
// the detail.
void expectExplains(const ZUReply& r, const appmanifest::Entry& e) {
  EXPECT_EQ(r.Basis, "cited") << r.Answer;
  EXPECT_TRUE(r.Citation.ends_with(e.Name)) << r.Citation << " (want " << e.ID << ")";
  EXPECT_EQ(r.Detail, e.Does);
}

// The three ways a person asks what a text on the page means.
std::vector<std::string> askedWhatItMeans(const std::string& shown) {
  return {"what does \"" + shown + "\" mean?", "што значи „" + shown + "“?", "shto znachi \"" + shown + "\"?"};
}

TEST(ZUPageWords, EveryLineAndCardIsExplainedByItsOwnWords) {
  Harness h(pageWordsOptions());
  ASSERT_OK(appmanifest::Load().Err);
  struct Case {
    const char* shown;  // as the page shows it
    const char* entry;
  } cases[] = {
      // The header's status line.
      {"Search index stopped — VE MO is starting it again", "status_line/search-index-stopped-ve-mo-is-starting-it-again"},
      {"Search index stopped — Restart VE MO", "status_line/search-index-stopped-ve-mo-is-starting-it-again"},
      {"Search index not answering", "status_line/search-index-not-answering"},
      {"Library needs attention", "control/library-attention"},
      {"Local AI not answering", "control/ollama-notice"},
      {"Getting ready", "control/first-run"},
      {"Working on 1 task", "status_line/working-on-1-task"},
      {"Status unavailable", "status_line/status-unavailable"},
      {"Restarting…", "status_line/restarting"},
      {"Checking…", "status_line/checking"},
      {"Answering", "status_line/answering"},
      {"Ready", "status_line/ready"},
      // The cards below the header and on the Knowledge base.
      {"VE MO does not start the search index again by itself", "control/index-restart-offer"},
      {"A restore was cut short", "control/restore-notice"},
      {"Dismiss the restore notice", "control/restorenoticedismiss"},
      {"The local AI is not answering", "control/ollama-notice"},
      {"VE MO is open, but local setup needs attention", "control/first-run"},
      {"Your library needs attention", "control/library-attention"},
      {"An import was cut short", "control/cut-imports"},
      {"Run the rest", "control/cut-imports"},
      {"Documents to import again", "control/kb-reimport-list"},
  };
  for (const Case& c : cases) {
    const appmanifest::Entry e = pageWordsEntry(c.entry);
    for (const std::string& q : askedWhatItMeans(c.shown)) {
      SCOPED_TRACE(q);
      expectExplains(h.srv->zuReplyForServer(q), e);
    }
  }
  // Whatever line the list names is found by its name, in each script.
  for (const appmanifest::Entry& e : *appmanifest::Load().List.Entries) {
    if (e.Kind != "status_line") continue;
    for (const std::string& q : askedWhatItMeans(e.Name)) {
      SCOPED_TRACE(q);
      expectExplains(h.srv->zuReplyForServer(q), e);
    }
  }
}

// What the lines and cards say is true to what VE MO does: each names what
// happened, what VE MO does by itself and what the person can do.
TEST(ZUPageWords, TheLinesSayWhatVEMODoesAndWhatHelps) {
  ASSERT_OK(appmanifest::Load().Err);
  struct Case {
    const char* entry;
    std::vector<const char*> says;
  } cases[] = {
      {"status_line/search-index-stopped-ve-mo-is-starting-it-again",
       {"starts it again by itself, up to 3 times in 10 minutes", "Run the rest", "Restart VE MO"}},
      {"control/index-restart-offer", {"no longer starts it by itself", "Restart VE MO"}},
      {"control/restore-notice",
       {"finishes the restore from the same archive", "puts back the library the restore replaced",
        "until you dismiss it", "backups/pre-restore-<time>/"}},
      {"control/ollama-notice", {"checks again every few seconds", "Start Ollama", "Check again", "Later"}},
      {"control/first-run", {"Try the setup again", "Open models"}},
      {"control/library-attention", {"Library needs attention", "Repair the library"}},
  };
  for (const Case& c : cases) {
    const appmanifest::Entry e = pageWordsEntry(c.entry);
    for (const char* s : c.says) EXPECT_TRUE(core::Contains(e.Does, s)) << c.entry << ": " << s;
  }
}

// Questions in a person's own words find the line or card they are about.
TEST(ZUPageWords, QuestionsInOwnWordsFindTheirEntry) {
  Harness h(pageWordsOptions());
  ASSERT_OK(appmanifest::Load().Err);
  struct Case {
    const char* question;
    const char* entry;
  } cases[] = {
      // Why the header says the search index stopped.
      {"why does the page say the search index stopped?", "status_line/search-index-stopped-ve-mo-is-starting-it-again"},
      {"зошто страницата пишува дека индексот за пребарување застанал?",
       "status_line/search-index-stopped-ve-mo-is-starting-it-again"},
      {"zoshto stranicata pishuva deka indeksot za prebaruvanje zastanal?",
       "status_line/search-index-stopped-ve-mo-is-starting-it-again"},
      {"zošto stranicata pišuva deka indeksot za prebaruvanje zastanal?",
       "status_line/search-index-stopped-ve-mo-is-starting-it-again"},
      // What to do about an import cut short: the card of that import.
      {"what do I do when an import was cut short?", "control/cut-imports"},
      {"што да правам кога увозот е прекинат?", "control/cut-imports"},
      {"shto da pravam koga uvozot e prekinat?", "control/cut-imports"},
      // A backup, worded without "back up".
      {"how do I save a copy of everything?", "control/settings-backup"},
      {"keep a copy of my library", "control/settings-backup"},
      {"save everything somewhere safe", "control/settings-backup"},
      {"како да зачувам копија од сè?", "control/settings-backup"},
      {"сакам да чувам копија од библиотеката", "control/settings-backup"},
      {"зачувај сè на сигурно место", "control/settings-backup"},
      {"kako da zachuvam kopija od se?", "control/settings-backup"},
      {"sakam da chuvam kopija od bibliotekata", "control/settings-backup"},
      {"začuvaj se na sigurno mesto", "control/settings-backup"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    ZUReply r = h.srv->zuReplyForServer(c.question);
    expectExplains(r, pageWordsEntry(c.entry));
  }
}

// A restore cut short, and a crash typed in Latin letters, get the answer
// of their theme in the reply's language and letters.
TEST(ZUPageWords, RestoreCutShortAndCrashInEveryScript) {
  Harness h(pageWordsOptions());
  ASSERT_OK(appmanifest::Load().Err);
  struct Case {
    const char* question;
    const char* language;  // "mk-Latn": the Macedonian answer in Latin letters
    const char* theme;
  } cases[] = {
      {"what happens if my computer shuts down during a restore?", "en", "cut-restore"},
      {"VE MO crashed while restoring a backup", "en", "cut-restore"},
      {"my restore was interrupted, what happens now?", "en", "cut-restore"},
      {"што ако компјутерот се исклучи за време на враќање на резервна копија?", "mk", "cut-restore"},
      {"shto ako kompjuterot se iskluchi za vreme na vrakjanje na rezervna kopija?", "mk-Latn", "cut-restore"},
      {"što ako kompjuterot se isključi za vreme na vraḱanje na rezervna kopija?", "mk-Latn", "cut-restore"},
      {"dali može da se izgubat dokumentite ako kompjuterot se isključi?", "mk-Latn", "crash"},
      {"dali moze da se izgubat dokumentite ako kompjuterot se iskljuci?", "mk-Latn", "crash"},
      {"dali moze da se izgubat dokumentite ako kompjuterot se iskluci?", "mk-Latn", "crash"},
      {"дали може да се изгубат документите ако компјутерот се исклучи?", "mk", "crash"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    ZUReply r = h.srv->zuReplyForServer(c.question);
    EXPECT_EQ(r.Language, c.language);
    const std::string lang = std::string(c.language) == "en" ? "en" : "mk";
    std::string plain = zuT(lang, std::string(c.theme) + ".plain");
    if (std::string(c.language) == "mk-Latn") plain = zuLatinFromCyrillic(plain, zuLatinLettersOf(c.question));
    EXPECT_EQ(r.Answer, plain);
    EXPECT_EQ(r.Basis, "reading");
  }
  // The restore's answer says what the start does, and the crash answer no
  // longer sends a restore cut short to a repair.
  const std::string restore = zuT("en", "cut-restore.plain");
  for (const char* says : {"finishes the restore from it", "puts back the library the restore replaced",
                           "until you dismiss it", "backups/pre-restore-<time>/", "vemo -restore <archive>"})
    EXPECT_TRUE(core::Contains(restore, says)) << says;
  EXPECT_TRUE(core::Contains(zuT("en", "crash.plain"), "finishes the restore from the same archive"));
  ZUReply cut = h.srv->zuReplyForServer("what if VE MO crashes during a restore?");
  ASSERT_FALSE(cut.Candidates.empty());
  EXPECT_EQ(cut.Candidates[0].Target, "#backup-restore");
}

}  // namespace
}  // namespace vemo::server::testing
