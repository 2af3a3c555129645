// The entry lookup, question resolution and intent matching over the
// embedded capability list.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/appmanifest/appmanifest.h"
#include "internal/appmanifest/index.h"
#include "tests/support/assertions.h"

namespace vemo::appmanifest {
namespace {

using Strings = std::vector<std::string>;

// The list is loaded once, on the first call, and the same instance then serves the tests that use
// it. The load error is checked with an EXPECT form because gtest's ASSERT macros return void and
// this lambda has to return a Manifest. A failed load is therefore reported against whichever test
// called first, and the later tests run on whatever Load gave back.
const Manifest& list() {
  static const Manifest m = [] {
    Loaded l = Load();
    EXPECT_OK(l.Err);
    return l.List;
  }();
  return m;
}

// The reference is used after the value returned by indexFor is gone, so it relies on the index
// for list() being kept alive elsewhere.
const index& idx() { return *indexFor(list()); }

TEST(Lookup, WorkedExamples) {
  struct Case {
    const char* question;
    const char* id;  // empty: not found
    double score;
    Strings matched;
  } cases[] = {
      {"how do I back up now", "control/backupnow", 9, {"back"}},
      {"where do I set top k", "policy_setting/lesson-top-k", 3, {"top"}},
      {"set the theme", "control/themechoice", 9, {"theme"}},
      {"what is the answer style", "control/answerstylebtn", 12, {"answer", "style"}},
      // A product word the entry does not carry neither helps nor hurts; one
      // it carries (menu, in #menuBtn) scores like any word.
      {"the theme menu", "control/themechoice", 9, {"theme"}},
      {"the theme control", "control/themechoice", 9, {"theme"}},
      {"screens menu", "control/menubtn", 6, {"screen", "menu"}},
  };
  for (const Case& c : cases) {
    lookupResult r = lookup(idx(), c.question);
    ASSERT_TRUE(r.Found) << c.question;
    // Fatal, because the lines below dereference the optional. It ends the whole test, so the
    // cases after a failing one are not run.
    ASSERT_TRUE(r.Match.Entry.has_value());
    EXPECT_EQ(r.Match.Entry->ID, c.id) << c.question;
    EXPECT_EQ(r.Match.Score, c.score) << c.question;
    EXPECT_EQ(r.Match.Matched, c.matched) << c.question;
    // A found entry leaves no word open. This holds for "the theme menu" too: menu is a product
    // word the theme entry lacks, and it is not reported as uncovered.
    EXPECT_TRUE(r.Match.Uncovered.empty());
    EXPECT_TRUE(r.Match.Unknown.empty());
  }
}

// Unknown holds the words no entry uses, Uncovered the words left without an answer. In "dark
// mode" each word is known to some entry but no single entry carries both, so both are uncovered
// and neither is unknown. Questions without subject words, such as "what can you do" or the empty
// one, leave both lists empty.
TEST(Lookup, NotFound) {
  struct Case {
    const char* question;
    Strings uncovered, unknown;
  } cases[] = {
      {"what can you do", {}, {}},
      {"", {}, {}},
      {"dark mode", {"dark", "mode"}, {}},
      {"zebras", {"zebra"}, {"zebra"}},
      {"theme zebras menu", {"theme", "zebra", "menu"}, {"zebra"}},
  };
  for (const Case& c : cases) {
    lookupResult r = lookup(idx(), c.question);
    EXPECT_FALSE(r.Found) << c.question;
    EXPECT_FALSE(r.Match.Entry.has_value());
    // Partial scores do not survive a miss. theme alone scores 9, yet "theme zebras menu" gives 0,
    // and theme and menu are listed as uncovered next to zebra.
    EXPECT_EQ(r.Match.Score, 0);
    EXPECT_EQ(r.Match.Uncovered, c.uncovered) << c.question;
    EXPECT_EQ(r.Match.Unknown, c.unknown) << c.question;
  }
}

// A small list shows the tie-breaks and that routes are never returned.
TEST(Lookup, TieBreaksAndRoutes) {
  // Manifest holds its entries through a shared pointer to a const vector, so they have to be
  // complete before they are handed over; copies of the manifest share the one vector.
  auto make = [](std::vector<Entry> entries) {
    Manifest m;
    m.SchemaVersion = 1;
    m.Entries = std::make_shared<const std::vector<Entry>>(std::move(entries));
    return m;
  };
  // The three entries named Zeta tie on score. zeta-b stands before zeta-a and the screen before
  // both, so taking the first entry in list order would give the wrong answer. The route is the
  // sole entry with both words in its name and would win "zeta gamma" if it were indexed.
  Manifest m = make({
      {.ID = "screen/zeta", .Kind = "screen", .Name = "Zeta"},
      {.ID = "control/zeta-b", .Kind = "control", .Name = "Zeta"},
      {.ID = "control/zeta-a", .Kind = "control", .Name = "Zeta"},
      {.ID = "route/get-zeta", .Kind = "route", .Name = "Zeta gamma"},
      {.ID = "x/nokind", .Name = "Gamma"},
  });
  auto idxm = newIndex(m);
  lookupResult r = lookup(*idxm, "zeta");
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Match.Entry->ID, "control/zeta-a") << "smaller id wins among controls";
  // Zeta and Gamma are each found on their own, but in different indexed entries. A match needs
  // one entry that covers all the words, so the halves do not add up.
  r = lookup(*idxm, "zeta gamma");
  EXPECT_FALSE(r.Found) << "the route is not indexed";
  r = lookup(*idxm, "gamma");
  ASSERT_TRUE(r.Found) << "an entry without kind is indexed";
  EXPECT_EQ(r.Match.Entry->ID, "x/nokind");

  Manifest screens = make({{.ID = "screen/a", .Kind = "screen", .Name = "Zeta"},
                           {.ID = "control/z", .Kind = "control", .Name = "Zeta"}});
  r = lookup(*newIndex(screens), "zeta");
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Match.Entry->ID, "control/z") << "a control beats a screen at equal score";

  // The phrase is a plain substring test of the stemmed question.
  Manifest phrase = make({{.ID = "control/p", .Kind = "control", .Name = "Pin", .Does = "pinning"},
                          {.ID = "control/q", .Kind = "control", .Name = "Quill", .Selector = "#pinBox"}});
  // The letters of both "pin" and "pinning" occur inside "spinning", so a substring test alone
  // would accept it. Coverage goes by whole words, which leaves spinning open and turns the result
  // into a miss.
  r = lookup(*newIndex(phrase), "spinning pin");
  EXPECT_FALSE(r.Found) << "spinning is uncovered everywhere";
  // Both entries carry pin, control/p in its name and control/q through the selector #pinBox. The
  // name has to outweigh the selector for control/p to win.
  r = lookup(*newIndex(phrase), "pin");
  ASSERT_TRUE(r.Found);
  EXPECT_EQ(r.Match.Entry->ID, "control/p");
  EXPECT_EQ(r.Match.Score, 9);
  r = lookup(*newIndex(phrase), "box");
  EXPECT_FALSE(r.Found) << "an id word alone scores 2, below 3";
}

// Asking with a route's own name gives that route its best chance of coming back. Another entry
// may rightly match the same words, so a found result is accepted as long as it is of another
// kind.
TEST(Lookup, RoutesNeverReturned) {
  for (const Entry& e : *list().Entries) {
    if (e.Kind != "route") continue;
    lookupResult r = lookup(idx(), e.Name);
    if (r.Found) {
      EXPECT_NE(r.Match.Entry->Kind, "route") << e.Name;
    }
  }
}

// Which fields are compared depends on the kind. The field what stands for the id of whichever of
// the four results is set and is empty for an app answer. The score is compared just where an
// entry is named, so the 0 in the other rows is a filler and not an expectation.
struct ResolveCase {
  const char* question;
  const char* kind;
  const char* subject;
  const char* what;  // refusal, task, action or reading id
  const char* entry;  // empty: none
  double score;
  Strings focus;
};

// A refusal can still point to the entry it is about. "set the theme to dark" keeps "set the
// theme" as its subject and names control/themechoice with 9, the score lookup gives for "set the
// theme" alone. Subjects lose their trailing qualifiers: "in settings" and "as docx" are cut, and
// "docx" moves into Focus.
TEST(Resolve, WorkedExamples) {
  const ResolveCase cases[] = {
      {"set the theme to dark", "refuse", "set the theme", "setting", "control/themechoice", 9, {}},
      {"turn off the dark theme in settings", "refuse", "turn off the dark theme", "setting", "", 0, {}},
      {"switch to dark", "refuse", "switch", "setting", "", 0, {}},
      {"upload my files", "refuse", "upload my files", "outbound", "", 0, {}},
      {"approve the note", "refuse", "approve the note", "approval", "", 0, {}},
      {"import https://example.org/docs as a site", "task", "https://example.org/docs", "import_page", "", 0,
       {"site"}},
      {"import the folder /home/me/docs", "task", "/home/me/docs", "import_docs", "", 0, {}},
      {"import my notes", "task", "", "import_docs", "", 0, {}},
      {"ask the online model about taxes", "task", "taxes", "ask_model", "", 0, {"online"}},
      {"help me write a summary of the tax letters as docx", "task", "tax letters", "document_summary", "", 0,
       {"docx"}},
      {"write a summary", "task", "", "document_summary", "", 0, {}},
      {"write a comparison of contract A and contract B", "task", "contract A and contract B",
       "document_comparison", "", 0, {}},
      {"find my tax letters", "action", "tax letters", "retrieve", "", 0, {}},
      {"file this under Tax Letters", "action", "tax letters", "file", "", 0, {}},
      {"file this", "action", "", "file", "", 0, {}},
      {"fetch the page", "action", "", "fetch", "", 0, {}},
      {"what did I add recently", "base", "", "recent", "", 0, {"recent"}},
      {"which documents cover tax law", "base", "tax law", "coverage", "", 0, {"cover"}},
      {"what is the answer style", "app", "", "", "control/answerstylebtn", 12, {}},
      // theme names an entry, so this is no action; "Rebuild themes" says find.
      {"find the theme", "app", "", "", "control/conceptsbtn", 4, {}},
      // Macedonian reaches the same steps through Translate.
      {"Што е ЗУ?", "app", "", "", "", 0, {}},
  };
  for (const ResolveCase& c : cases) {
    Resolution r = list().Resolve(c.question);
    EXPECT_EQ(r.Kind, c.kind) << c.question;
    // The remaining fields depend on the kind, so after a wrong kind they would add failures that
    // say nothing new.
    if (r.Kind != c.kind) continue;
    EXPECT_EQ(r.Subject, c.subject) << c.question;
    EXPECT_EQ(r.Focus, c.focus) << c.question;
    // The ids of the four possible results are folded into one string. For an app row it has to
    // stay empty, so the comparison also fails if a refusal, task, action or reading is set beside
    // the app answer.
    std::string what;
    if (r.Refusal) what = r.Refusal->ID;
    if (r.Task) what = r.Task->ID;
    if (r.Action) what = r.Action->ID;
    if (r.Reading) what = r.Reading->ID;
    EXPECT_EQ(what, c.what) << c.question;
    // There are three outcomes: a row of another kind without an entry must resolve to none, a row
    // with an entry must resolve to that one, and an app row with an empty entry leaves it open
    // which entry, if any, comes back.
    if (std::string(c.entry).empty() && std::string(c.kind) != "app") {
      // gtest builds the message just when the check fails, which here means Entry holds a value,
      // so the dereference in it never meets an empty optional.
      EXPECT_FALSE(r.Entry.has_value()) << c.question << " -> " << r.Entry->ID;
    } else if (!std::string(c.entry).empty()) {
      ASSERT_TRUE(r.Entry.has_value()) << c.question;
      EXPECT_EQ(r.Entry->ID, c.entry) << c.question;
      EXPECT_EQ(r.Match.Score, c.score) << c.question;
    }
  }
}

// A miss still tells what was understood. Uncovered keeps the subject words in question order and
// Unknown just those no entry uses: in "what sources cover backups" backup is in the first list
// but not in the second. BaseShaped is independent of both; "tell me about zebras" has an unknown
// word and is not base shaped.
TEST(Resolve, Misses) {
  struct Case {
    const char* question;
    bool baseShaped;
    Strings unknown, uncovered;
  } cases[] = {
      {"", false, {}, {}},
      {"what can you do", false, {}, {}},
      {"what is a b c", false, {}, {}},
      {"tell me about zebras", false, {"zebra"}, {"zebra"}},
      // cover is a reading word that no entry uses.
      {"what sources cover", true, {"cover"}, {"source", "cover"}},
      {"what sources cover backups", true, {"cover"}, {"source", "cover", "backup"}},
  };
  for (const auto& c : cases) {
    Resolution r = list().Resolve(c.question);
    EXPECT_EQ(r.Kind, "miss") << c.question;
    EXPECT_EQ(r.BaseShaped, c.baseShaped) << c.question;
    EXPECT_EQ(r.Unknown, c.unknown) << c.question;
    EXPECT_EQ(r.Uncovered, c.uncovered) << c.question;
    EXPECT_FALSE(r.Entry || r.Reading || r.Task || r.Action || r.Refusal) << c.question;
  }
  Resolution empty = list().Resolve("");
  EXPECT_TRUE(empty.Subject.empty() && empty.Focus.empty());
}

TEST(Resolve, FocusedAndTieWithReading) {
  Resolution r = list().Resolve("import https://example.org as a site");
  EXPECT_TRUE(r.Focused("site"));
  EXPECT_FALSE(r.Focused("section"));
  // A web address never makes an import_docs task; a path never an
  // import_page one.
  EXPECT_EQ(list().Resolve("import /home/me https://example.org").Task->ID, "import_page");
}

// The material starts after an opener such as of or about, and leading articles are dropped as
// long as something is left. "summary of the the lease" loses both articles and gives lease, while
// "summary of the" keeps its last word and gives the. A trailing full stop is cut.
TEST(Resolve, DocumentMaterialAndSides) {
  struct Case {
    const char* in;
    const char* out;
  } material[] = {
      {"summary of the the lease", "lease"},
      {"summary of the", "the"},
      {"write a summary of the tax letters as docx", "tax letters"},
      {"of the lease", ""},  // the first field is never an opener
      {"summary about my notes.", "notes"},
      {"summary", ""},
  };
  for (const auto& c : material) EXPECT_EQ(documentMaterial(c.in), c.out) << c.in;

  // An "and" in either case separates sides when words stand before it; otherwise it belongs to
  // the side being collected. In "and A and and B and" the first stays with A, the second
  // separates, the third stays with B, and the last closes B without adding an empty side.
  // Punctuation is kept, so the sides of "A, and B." are "A," and "B.".
  struct SidesCase {
    const char* in;
    Strings out;
  } sides[] = {
      {"contract A and contract B", {"contract A", "contract B"}},
      {"and A and and B and", {"and A", "and B"}},
      {"A, and B.", {"A,", "B."}},
      {"", {}},
      {"A AND B", {"A", "B"}},
  };
  for (const auto& c : sides) EXPECT_EQ(DocumentSides(c.in), c.out) << c.in;

  // The scheme is recognised in either case, but the address comes back as typed, without the
  // brackets and the full stop around it.
  EXPECT_EQ(firstAddress("see (HTTPS://Example.org/x). now"), "HTTPS://Example.org/x");
  EXPECT_EQ(firstAddress("no address here"), "");
  // The quotes are removed from the path. A bare word such as docs is not taken for one, so the
  // result is empty.
  EXPECT_EQ(firstPath("import \"~/docs\""), "~/docs");
  EXPECT_EQ(firstPath("import docs"), "");
}

// Cue names the stems that decided the theme, and they need not be in the question: "what can you
// do" consists of asking words and is given the cue zu. Leftover holds stems as well, so taxes
// appears as taxe.
TEST(Intent, WorkedExamples) {
  struct Case {
    const char* question;
    const char* intent;  // empty: not found
    Strings cue;
    bool clean;
    Strings unknown, leftover;
  } cases[] = {
      {"what can you do", "zu-itself", {"zu"}, true, {}, {}},
      {"who are you", "zu-itself", {"zu"}, true, {}, {}},
      {"help", "zu-itself", {"help"}, true, {}, {}},
      {"how do I add knowledge", "add-knowledge", {"add", "knowledge"}, true, {}, {}},
      {"add new knowledge from my notes", "add-knowledge", {"add", "knowledge"}, false, {}, {"note"}},
      {"show me the models and backup settings", "settings", {"setting"}, true, {}, {}},
      {"connect to chatgpt for my taxes", "connected", {"chatgpt"}, false, {"chatgpt"}, {"connect", "taxe"}},
      {"knowledge puts", "add-knowledge", {"knowledge", "put"}, true, {}, {}},
      {"what is vemo", "", {}, false, {}, {}},
      {"што правиш", "", {}, false, {}, {}},
      {"shto pravish", "zu-itself", {"zu"}, true, {}, {}},
      {"kako da dodadam znaenje", "add-knowledge", {"add", "knowledge"}, true, {}, {}},
      {"", "", {}, false, {}, {}},
      {"!!!", "", {}, false, {}, {}},
  };
  for (const auto& c : cases) {
    std::optional<IntentMatch> m = list().MatchIntent(c.question);
    if (std::string(c.intent).empty()) {
      EXPECT_FALSE(m.has_value()) << c.question << " -> " << m->Intent.ID;
      // The checks below dereference the match, so a row that expects none has to stop here.
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.question;
    EXPECT_EQ(m->Intent.ID, c.intent) << c.question;
    EXPECT_EQ(m->Cue, c.cue) << c.question;
    // In these rows Clean goes with both lists below being empty. In "add new knowledge from my
    // notes" the theme is found, but note is left over, so the match is not clean; chatgpt is a
    // cue and an unknown word at once, which also prevents it.
    EXPECT_EQ(m->Clean, c.clean) << c.question;
    EXPECT_EQ(m->Unknown, c.unknown) << c.question;
    EXPECT_EQ(m->Leftover, c.leftover) << c.question;
  }
}

// What VE MO does after a crash, asked the ways people ask it: English,
// Macedonian in Cyrillic, and in Latin letters with diacritics or digraphs.
// Each is the crash theme, clean, and no single entry answers it instead.
TEST(Intent, CrashQuestionsInEveryLanguage) {
  // One row writes š, ć and č as a plain letter followed by a combining mark. They are spelled as
  // escapes because on screen they look the same as the composed letters in the row before it.
  const char* questions[] = {
      "what happens if my computer loses power during an import?",
      "what if VE MO crashes?",
      "VE MO crashed, did I lose anything?",
      "what if my computer crashed in the middle of an import",
      "I killed VE MO while it was importing",
      "VE MO froze during an import",
      "what happens if the power goes out during an import",
      "can I run the rest of an interrupted import?",
      "што ќе се случи ако компјутерот остане без струја за време на увоз?",
      "што ако падне VE MO?",
      "дали ќе ги изгубам документите ако нестане струја?",
      "што ако се заглави VE MO?",
      "shto ke se sluchi ako kompjuterot ostane bez struja za vreme na uvoz?",
      "Što će se sluči ako kompjuterot ostane bez struja za vreme na uvoz?",
      "S\u030Cto c\u0301e se sluc\u030Ci ako kompjuterot ostane bez struja?",
      "Ḱe gi izgubam li dokumentite ako padne VE MO?",
      "shto ako padne VE MO dodeka uvezuvam?",
  };
  for (const char* q : questions) {
    std::optional<IntentMatch> m = list().MatchIntent(q);
    ASSERT_TRUE(m.has_value()) << q;
    EXPECT_EQ(m->Intent.ID, "crash") << q;
    EXPECT_TRUE(m->Clean) << q << ": unknown " << ::testing::PrintToString(m->Unknown) << ", leftover "
                          << ::testing::PrintToString(m->Leftover);
    Resolution r = list().Resolve(q);
    EXPECT_NE(r.Kind, "app") << q << " -> " << (r.Entry ? r.Entry->ID : "");
  }
}

// Macedonian Cyrillic typed in Latin letters, the way people type it: with
// digraphs (sh, ch, zh, kj, gj) or with diacritics (š, č, ž, ḱ, ǵ). The
// test's own table, so that the wordings are not the matcher's.
std::string typedInLatin(std::string_view cyrillic, bool diacritics) {
  // These letters are written the same way in both styles; the six that differ are in the two
  // tables below. The keys are lower case, so a Cyrillic capital would come out unchanged and the
  // phrases passed in should be lower case.
  static const std::vector<std::pair<std::string_view, std::string_view>> plain = {
      {"а", "a"}, {"б", "b"}, {"в", "v"}, {"г", "g"}, {"д", "d"}, {"е", "e"}, {"з", "z"}, {"ѕ", "dz"},
      {"и", "i"}, {"ј", "j"}, {"к", "k"}, {"л", "l"}, {"љ", "lj"}, {"м", "m"}, {"н", "n"}, {"њ", "nj"},
      {"о", "o"}, {"п", "p"}, {"р", "r"}, {"с", "s"}, {"т", "t"}, {"у", "u"}, {"ф", "f"}, {"х", "h"},
      {"ц", "c"}};
  static const std::vector<std::pair<std::string_view, std::string_view>> digraphs = {
      {"ж", "zh"}, {"ч", "ch"}, {"ш", "sh"}, {"ќ", "kj"}, {"ѓ", "gj"}, {"џ", "dzh"}};
  static const std::vector<std::pair<std::string_view, std::string_view>> marked = {
      {"ж", "ž"}, {"ч", "č"}, {"ш", "š"}, {"ќ", "ḱ"}, {"ѓ", "ǵ"}, {"џ", "dž"}};
  std::string out;
  // The index counts bytes, and each key is one Cyrillic letter of two bytes in UTF-8, so it
  // advances by the length of the key and not by one. "ќе" gives "kj" and moves to 2, then "e" and
  // moves to 4: "kje", or "ḱe" with diacritics. No key is the beginning of another, so the order
  // of the rows does not matter.
  for (size_t i = 0; i < cyrillic.size();) {
    bool done = false;
    for (const auto* table : {&plain, diacritics ? &marked : &digraphs}) {
      for (const auto& [from, to] : *table) {
        if (cyrillic.substr(i).starts_with(from)) {
          out += to;
          i += from.size();
          done = true;
          break;
        }
      }
      // The break in the row loop leaves just that loop. Without this one the second table would
      // be tried at the position after the letter just written.
      if (done) break;
    }
    // Spaces, punctuation and Latin text such as VE MO are in no table and are copied byte by
    // byte, which also keeps longer UTF-8 characters whole.
    if (!done) out += cyrillic[i++];
  }
  return out;
}

// A question about a crash is built from its parts, in each script: who or
// what (the computer, the laptop, VE MO, the power, the battery), what
// happened to it, in the present and in the past, and what it may have cut
// (documents, the library, an import). Every one names both and gets the
// crash theme, however the rest of it is worded; a question with only one
// of the two does not.
TEST(Intent, CrashQuestionsFromTheirParts) {
  // Each name is combined with each event of its group, so a name belongs here only if it reads
  // sensibly with all of them.
  struct Subject {
    std::vector<std::string> names;
    std::vector<std::string> present, past;
  };
  // Both languages below are initialised by position, and the fields after subjects share one
  // type. Reordering them would still compile but would put phrases into the wrong role.
  struct Language {
    std::vector<Subject> subjects;
    std::vector<std::string> kept;  // documents or the library
    std::vector<std::string> during;  // an import under way
    // Templates: %s is the subject and its event, %o the object.
    std::vector<std::string> presentKept, pastKept, presentDuring, pastDuring;
  };
  const Language english{
      {{{"my computer", "the computer", "my laptop", "the PC"},
        {"shuts down", "turns off", "crashes", "freezes", "dies", "loses power"},
        {"shut down", "turned off", "crashed", "froze", "died", "lost power"}},
       {{"VE MO", "the app"}, {"crashes", "freezes", "hangs", "is killed"}, {"crashed", "froze", "hung", "was killed"}},
       {{"the power", "the electricity"}, {"goes out", "is cut", "fails"}, {"went out", "was cut", "failed"}},
       {{"my battery", "the laptop battery"}, {"dies", "runs out"}, {"died", "ran out"}}},
      {"my documents", "my library", "the documents I imported", "my knowledge base"},
      {"an import", "the import of my folder", "importing files"},
      {"can I lose %o if %s?", "is %o safe when %s?"},
      {"did I lose %o when %s?", "%s, are %o still there?"},
      {"what happens if %s during %o?", "what if %s in the middle of %o"},
      {"%s during %o, is anything lost?", "%s while I was doing %o"},
  };
  const Language macedonian{
      {{{"компјутерот", "лаптопот", "мојот компјутер"},
        {"се исклучи", "падне", "се сруши", "се изгаси", "остане без струја"},
        {"се исклучил", "падна", "се срушил", "изгасна", "остана без струја"}},
       {{"VE MO", "програмата"}, {"падне", "се сруши", "заглави", "замрзне"}, {"падна", "се сруши", "заглави", "замрзна"}},
       {{"струјата"}, {"нестане", "исчезне", "се прекине"}, {"нестана", "исчезна", "падна"}},
       {{"батеријата"}, {"се испразни", "умре"}, {"се испразнила", "умре"}}},
      {"документите", "моите документи", "мојата библиотека", "базата на знаење"},
      {"увоз", "увозот на папката", "увезување датотеки"},
      {"дали може да се изгубат %o ако %s?", "што се случува со %o ако %s?"},
      {"дали ги изгубив %o кога %s?", "%s, дали %o се уште се тука?"},
      {"што ако %s за време на %o?", "што се случува ако %s среде %o"},
      {"%s за време на %o, дали нешто е изгубено?", "%s додека траеше %o"},
  };
  // Each placeholder is replaced once, wherever it stands, so a template may have the two in
  // either order but should not repeat one.
  auto fill = [](std::string t, const std::string& s, const std::string& o) {
    if (size_t at = t.find("%s"); at != std::string::npos) t.replace(at, 2, s);
    if (size_t at = t.find("%o"); at != std::string::npos) t.replace(at, 2, o);
    return t;
  };
  // The subject leads in English ("my laptop crashes"); in Macedonian the
  // event may lead as well ("падне VE MO").
  auto questions = [&](const Language& lang, bool eventFirst) {
    std::vector<std::string> out;
    for (const Subject& subj : lang.subjects) {
      for (const std::string& name : subj.names) {
        for (bool past : {false, true}) {
          const std::vector<std::string>& events = past ? subj.past : subj.present;
          for (size_t e = 0; e < events.size(); ++e) {
            // With eventFirst the events at odd positions lead: for VE MO the first event gives
            // "VE MO падне" and the second "се сруши VE MO". Adding or moving an event therefore
            // changes which word order the later ones are tested in.
            const std::string said = eventFirst && e % 2 == 1 ? events[e] + " " + name : name + " " + events[e];
            const auto& kept = past ? lang.pastKept : lang.presentKept;
            const auto& during = past ? lang.pastDuring : lang.presentDuring;
            // Every object with every event, the templates taken in turn.
            for (size_t o = 0; o < lang.kept.size(); ++o)
              out.push_back(fill(kept[(e + o) % kept.size()], said, lang.kept[o]));
            // Adding e shifts the starting template from one event to the next. With two templates
            // the three objects take 0, 1, 0 for the first event and 1, 0, 1 for the second, so an
            // object meets both templates across neighbouring events.
            for (size_t o = 0; o < lang.during.size(); ++o)
              out.push_back(fill(during[(e + o) % during.size()], said, lang.during[o]));
          }
        }
      }
    }
    return out;
  };
  std::vector<std::string> all = questions(english, false);
  // Each Macedonian question is asked in three spellings: as written, with digraphs and with
  // diacritics. исклучи, for example, becomes iskluchi and iskluči.
  for (const std::string& q : questions(macedonian, true)) {
    all.push_back(q);
    all.push_back(typedInLatin(q, false));
    all.push_back(typedInLatin(q, true));
  }
  // An empty table would let the loop below pass without checking anything. As they stand, the
  // tables give 588 English questions and 392 Macedonian ones in three spellings, 1764 in all.
  ASSERT_GT(all.size(), 500u);
  for (const std::string& q : all) {
    // The trace adds the question to each failure in this round, so the checks need no message of
    // their own.
    SCOPED_TRACE(q);
    EXPECT_TRUE(CrashQuestion(q));
    std::optional<IntentMatch> m = list().MatchIntent(q);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->Intent.ID, "crash");
    // Decisive is expected wherever CrashQuestion holds and must be off for the near misses below,
    // so the two have to be changed together.
    EXPECT_TRUE(m->Decisive);
  }

  // One of the two alone, or neither: not the crash theme's own question.
  const char* nearMisses[] = {
      "how do I shut down VE MO?",
      "how do I turn off VE MO",
      "import my documents",
      "how do I import my documents?",
      "where is my library",
      "how do I turn off my computer?",
      "how much power does an import use?",
      "does VE MO keep my documents on this computer?",
      "turn off summaries for my documents",
      "how do I shut down the computer",
      "како да го исклучам VE MO?",
      "како да ги увезам документите?",
      "колку струја троши увозот?",
      "прекини го увозот",
      "исклучи ги резимеата за документите",
      "kako da go isklucham VE MO?",
      "kako da gi uvezam dokumentite?",
      "kolku struja troshi uvozot?",
  };
  for (const char* q : nearMisses) {
    SCOPED_TRACE(q);
    EXPECT_FALSE(CrashQuestion(q));
    std::optional<IntentMatch> m = list().MatchIntent(q);
    // A near miss may still match some theme by its ordinary cues; what is ruled out is a decisive
    // match.
    if (m) {
      EXPECT_FALSE(m->Decisive);
    }
  }
}

// A restore cut short is its own theme, asked before the crash: the event
// and a restore, in each script; a restore asked for plainly, or documents
// put back after a crash, are not it.
TEST(Intent, CutRestoreQuestions) {
  struct Case {
    const char* question;
    const char* intent;  // the theme, or "" for none decisive
  } cases[] = {
      {"what happens if my computer shuts down during a restore?", "cut-restore"},
      {"VE MO crashed while restoring a backup", "cut-restore"},
      {"the restore was cut short", "cut-restore"},
      {"I killed VE MO in the middle of vemo -restore", "cut-restore"},
      {"што ако компјутерот се исклучи за време на враќање на резервна копија?", "cut-restore"},
      {"што ако падне VE MO додека враќам резервна копија?", "cut-restore"},
      {"shto ako kompjuterot se iskluchi za vreme na vrakjanje na rezervna kopija?", "cut-restore"},
      {"što ako kompjuterot se isključi za vreme na vraćanje na rezervna kopija?", "cut-restore"},
      {"sto ako kompjuterot se iskluci za vreme na vracanje na rezervna kopija?", "cut-restore"},
      // A crash typed in Latin letters, with and without the marks, and "lj"
      // for л as the neighbouring languages write it.
      {"dali može da se izgubat dokumentite ako kompjuterot se isključi?", "crash"},
      {"dali moze da se izgubat dokumentite ako kompjuterot se iskljuci?", "crash"},
      {"dali moze da se izgubat dokumentite ako kompjuterot se iskluci?", "crash"},
      {"dali mozhe da se izgubat dokumentite ako kompjuterot se iskluchi?", "crash"},
      {"ќе ги вратам ли документите ако падне компјутерот?", "crash"},
      {"how do I restore a backup?", ""},
      {"како да вратам резервна копија?", ""},
      {"kako da vratam rezervna kopija?", ""},
      {"how do I shut down VE MO?", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    // The crash rows are checked here too and must give false. "ќе ги вратам ли документите ако
    // падне компјутерот?" has a verb of putting back and a crash, but it is about documents and
    // not a restore.
    EXPECT_EQ(CutRestoreQuestion(c.question), std::string(c.intent) == "cut-restore");
    std::optional<IntentMatch> m = list().MatchIntent(c.question);
    // This tests the first character, so the empty string takes the other branch, where a match is
    // allowed as long as it is not decisive.
    if (*c.intent) {
      ASSERT_TRUE(m.has_value());
      EXPECT_EQ(m->Intent.ID, c.intent);
      EXPECT_TRUE(m->Decisive);
    } else if (m) {
      EXPECT_FALSE(m->Decisive) << m->Intent.ID;
    }
  }
}

// The ids are read from the crash theme itself, so an entry added there is covered without a
// change here. If the theme were gone, value() would throw and fail the test instead of letting
// every id pass as unrelated. The vector is copied, so nothing hangs on the lifetime of the
// returned optional.
bool isCrashEntry(const std::string& id) {
  const std::vector<std::string> crash = FindIntent("crash").value().Entries;
  return std::find(crash.begin(), crash.end(), id) != crash.end();
}

// The crash entries are found by what the page calls them; questions about
// anything else (importing, removing, turning off, the models' repair) find
// neither them nor the crash theme.
TEST(Resolve, CrashEntriesByTheirNamesAndNothingElse) {
  struct Case {
    const char* question;
    const char* entry;
  } named[] = {
      {"what does Run the rest do?", "control/cut-imports"},
      {"an import was cut short", "control/cut-imports"},
      {"how do I repair the library?", "control/libraryrepair"},
      {"what is --repair-library", "control/libraryrepair"},
      {"поправи ја библиотеката", "control/libraryrepair"},
      {"how do I repair in a terminal", "control/library-attention-command"},
      {"what does Needs importing again mean?", "control/kb-reimport-list"},
      {"what does checking the library after an interrupted change mean", "control/library-attention"},
      {"your library needs attention", "control/library-attention"},
      // The title of the card, as the page shows it and put in Macedonian.
      {"what does Documents to import again mean?", "control/kb-reimport-list"},
      {"што значи Документи за повторно увезување?", "control/kb-reimport-list"},
      {"shto znachi Dokumenti za povtorno uvezuvanje?", "control/kb-reimport-list"},
  };
  for (const Case& c : named) {
    Resolution r = list().Resolve(c.question);
    // Fatal, because the next line reads the entry, which a result of another kind may lack.
    ASSERT_EQ(r.Kind, "app") << c.question;
    EXPECT_EQ(r.Entry->ID, c.entry) << c.question;
  }
  const char* unrelated[] = {
      "how do I import a folder?",
      "how do I import a document?",
      "how do I import files from the browser?",
      "how do I remove a document",
      "how do I remove the selected sources",
      "what happens during an import?",
      "what happens to my library during an import?",
      "what happens when I press send",
      "how do I power off VE MO",
      "how do I turn off VE MO",
      "repair my models",
      "what does dismiss do?",
      "how do I cancel an import?",
      "where is my library",
      "what is vemo",
      "how do I restore a backup?",
      "how do I back up now",
  };
  for (const char* q : unrelated) {
    Resolution r = list().Resolve(q);
    // The entry is checked whatever the kind, since a refusal can name one as well. A question
    // that resolves to no entry passes.
    if (r.Entry) {
      EXPECT_FALSE(isCrashEntry(r.Entry->ID)) << q << " -> " << r.Entry->ID;
    }
    std::optional<IntentMatch> m = list().MatchIntent(q);
    if (m) {
      // This is stricter than for the near misses above: the crash theme must not match at all,
      // decisive or not.
      EXPECT_NE(m->Intent.ID, "crash") << q;
    }
  }
}

// Every entry id the built-in tables name is in the embedded list.
TEST(Tables, NameListedEntries) {
  // Ids of all kinds are collected, routes included, so a table may name a route even though
  // lookup does not return one. Renaming an entry in the list without updating the tables fails
  // here.
  std::set<std::string> ids;
  for (const Entry& e : *list().Entries) ids.insert(e.ID);
  auto check = [&](const std::vector<std::string>& entries, const std::string& owner) {
    for (const std::string& id : entries) EXPECT_TRUE(ids.contains(id)) << owner << " names " << id;
  };
  // The owner's id goes into the message to show which row names the missing entry. A new built-in
  // table that holds entry ids needs its own line here, or its names go unchecked.
  for (const Reading& r : readings()) check(r.Entries, r.ID);
  for (const Refusal& r : refusals()) check(r.Entries, r.ID);
  for (const Task& t : tasks()) check(t.Entries, t.ID);
  for (const Action& a : actions()) check(a.Entries, a.ID);
  for (const Intent& in : intents()) check(in.Entries, in.ID);
}

}  // namespace
}  // namespace vemo::appmanifest
