// The built-in word tables of the matcher: asking, product, linking and
// intent-verb words, the kind order, readings, refusals, tasks, actions, the
// document openers and articles, the intents, the Macedonian lexicon and the
// Latin-letter tables. Each is built on first use (function-local statics,
// thread-safe) and never changes.
#include <map>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appmanifest/appmanifest.h"
#include "internal/appmanifest/index.h"

namespace vemo::appmanifest {

// Some words here also carry weight in other tables: "turn", "set" and "change" trigger a refusal,
// "make" and "get" open tasks, and "put" and "more" stand in intent phrases. Code that drops
// asking words from a question must therefore keep the full word list for those tables. Forms are
// listed one by one, as with "do", "does", "doing" and "done", so membership does not depend on
// stemming. Before adding a word, check that no other table needs it.
const WordSet& askingWords() {
  static const WordSet set = {
      "a",       "about",  "again", "all",    "am",     "an",    "and",     "any",       "anything", "are",
      "as",      "at",     "be",    "been",   "adjust", "but",   "by",      "can",       "change",   "choose",
      "configure", "could", "current", "currently", "default", "did", "do", "does", "doing", "done",
      "edit",    "enter",  "for",   "from",   "get",    "give",  "go",      "has",       "have",     "how",
      "i",       "if",     "in",    "into",   "is",     "it",    "its",     "just",      "kept",     "let",
      "like",    "made",   "make",  "me",     "mean",   "means", "might",   "many",      "more",     "most",
      "much",    "must",   "my",    "need",   "now",    "of",    "on",      "off",       "one",      "or",
      "our",     "please", "put",   "right",  "same",   "say",   "see",     "shall",     "should",   "so",
      "set",     "some",   "something", "stored", "stuff", "tell", "than", "that",     "thing",    "things",
      "the",     "their",  "them",  "then",   "there",  "these", "they",    "this",      "those",    "to",
      "turn",    "up",     "us",    "use",    "using",  "very",  "want",    "was",       "way",      "we",
      "were",    "what",   "when",  "where",  "which",  "while", "who",     "why",       "will",     "with",
      "would",   "you",    "your",  "yours"};
  return set;
}

// The product's name can be typed joined or as two words, so "vemo", "ve" and "mo" all have
// entries. A few of these words are also triggers elsewhere: "setting" and "option" are phrases of
// the "settings" intent, and "section" belongs to the import_page task. Treating them as mere
// product words everywhere would hide those matches.
const WordSet& productWords() {
  static const WordSet set = {"app",    "application", "vemo",     "ve",   "mo",  "screen", "page",   "button",
                              "control", "option",     "setting",  "settings", "menu", "tab", "section"};
  return set;
}

// This set overlaps askingWords without being part of it: "onto" and "under" occur only here,
// while the other six are in both. The two sets can't stand in for each other, and a word taken
// out of one has to be judged separately for the other.
const WordSet& linkingWords() {
  static const WordSet set = {"into", "onto", "about", "on", "to", "in", "under", "as"};
  return set;
}

// Not all entries are verbs: "new", "own" and "first" are here too. "make", "use", "get", "put"
// and "see" are also asking words, so the order in which a caller tests the two sets decides how
// those five are treated.
const WordSet& intentVerbs() {
  static const WordSet set = {"add",  "create", "make", "use",  "open", "write", "start",      "get",
                              "find", "show",   "put",  "see",  "new",  "own",   "first",      "keep",
                              "save", "try",    "know", "understand", "explain", "work"};
  return set;
}

// Gives a rank for a kind of interface element, from 0 for "control" to 9 for "route". The kinds
// are the same words that stand before the first slash in the element ids of the tables below, so
// "tour_step/chat/open-the-evidence" has kind "tour_step" and rank 8. Pass only that first part: a
// whole id is not a key and would be taken as an unknown kind.
int kindOrder(std::string_view kind) {
  // The keys are views of string literals, which live as long as the program, so nothing dangles
  // and a lookup needs no string copy. A key built from a temporary string would break that.
  static const std::map<std::string_view, int> order = {
      {"control", 0},      {"setting", 1},    {"policy_setting", 2}, {"mode", 3},   {"import_profile", 4},
      {"model_role", 5},   {"quick_action", 6}, {"screen", 7},       {"tour_step", 8}, {"route", 9}};
  auto it = order.find(kind);
  // An unknown kind shares rank 0 with "control" and so sorts with the controls, not after
  // "route", when ranks ascend. A new kind therefore needs its own row above, since leaving it out
  // raises no error.
  return it == order.end() ? 0 : it->second;
}

// Each row ties a group of words to the ids of the elements that serve such a question. An id is a
// kind, a slash and a name, and the name may hold further slashes, as in
// "tour_step/learning/your-review-inbox", so only the first slash ends the kind. The ids are plain
// text: when an element is renamed, its id has to be changed here as well.
const std::vector<Reading>& readings() {
  // No trigger word appears in two readings, so a single word points to one row at most; keep that
  // when adding words. Some do occur in intents too: "memory" is in "status" here and in the
  // "models" intent, and "note" is in "attention" here and in the "notes" intent. Macedonian
  // questions reach these rows through the lexicon, where "неодамна" gives "recently" and so meets
  // the "recent" row.
  static const std::vector<Reading> table = {
      {"library",
       {"base", "library", "source", "document", "passage", "indexed", "collection", "perspective", "unfiled"},
       {"screen/kb", "control/docsearch", "control/doccollection", "control/docperspective"},
       false},
      {"recent", {"recently", "newest", "oldest", "added"}, {"screen/kb", "screen/add", "control/docsort"}, false},
      {"status",
       {"running", "memory", "loaded", "ollama", "job", "version"},
       {"control/settings-models", "control/settings-about", "control/jobstoggle", "setting/ollama-url", "screen/kb"},
       false},
      {"attention",
       {"review", "waiting", "inbox", "stale", "note", "paused", "approval"},
       {"screen/learning", "tour_step/learning/your-review-inbox"},
       false},
      {"citations", {"cite", "cited", "citation"}, {"tour_step/chat/open-the-evidence"}, false},
      {"coverage",
       {"cover"},
       {"screen/kb", "control/docsearch", "control/filepick", "control/vemo-question"},
       true},
  };
  return table;
}

// Pairs verbs that ask for something to be done with the elements where the user would do it.
// "turn", "set" and "change" are asking words as well, while "switch" is not, so a test made after
// asking words were removed would see only "switch" from the first row. The lexicon maps both
// "вклучи" and "исклучи" to "turn", so on and off arrive here as the same word.
const std::vector<Refusal>& refusals() {
  static const std::vector<Refusal> table = {
      {"setting", {"turn", "set", "change", "switch"}, {"screen/settings"}},
      {"approval", {"approve", "reject"}, {"tour_step/learning/your-review-inbox", "screen/learning"}},
      {"outbound",
       {"send", "upload", "share", "email"},
       {"control/answerconnected", "tour_step/settings/connected-ai-on-your-terms"}},
  };
  return table;
}

// The fields are filled by position, so the empty braces in the two import rows must stay: without
// them the next list would slide into the wrong field. Some verbs, such as "make" and "get", are
// also asking words and have to be looked for before those are dropped.
const std::vector<Task>& tasks() {
  // Rows that share a verb are told apart by their other lists. Both import tasks have "import",
  // but one goes with "section" and "site" and the other with "fast" and "balanced". The three
  // document tasks have the same verbs, the same "docx" and the same targets, and differ only in
  // "summary", "comparison" or "deadline". The table task hangs on "deadline"; the word "table" is
  // not a trigger. A new document task needs a word of its own, or it can't be distinguished from
  // these.
  static const std::vector<Task> table = {
      {"import_page", {"import"}, {}, {"section", "site"}, "address", {"control/seed", "control/choosewebsite"}},
      {"import_docs",
       {"import"},
       {},
       {"fast", "balanced"},
       "path",
       {"control/startimportfolder", "screen/add", "import_profile/data-import-profile/quick",
        "import_profile/data-import-profile/balanced"}},
      {"ask_model",
       {"ask", "get"},
       {"model"},
       {"connected", "online"},
       "topic",
       {"control/settings-models", "control/answerconnected"}},
      {"document_summary",
       {"make", "write"},
       {"summary"},
       {"docx"},
       "material",
       {"control/docsearch", "screen/kb", "control/settings-backup"}},
      {"document_comparison",
       {"make", "write"},
       {"comparison"},
       {"docx"},
       "material",
       {"control/docsearch", "screen/kb", "control/settings-backup"}},
      {"document_table",
       {"make", "write"},
       {"deadline"},
       {"docx"},
       "material",
       {"control/docsearch", "screen/kb", "control/settings-backup"}},
  };
  return table;
}

// The id and the trigger can differ: "retrieve" is reached by "find". The lexicon feeds these
// verbs, since "најди", "пронајди" and "барам" all become "find", and "подреди" becomes "file".
// The noun "датотека" also becomes "file", so that word alone doesn't prove that filing is meant.
// "file" and "draft" are intent phrases too, under "import" and "notes".
const std::vector<Action>& actions() {
  static const std::vector<Action> table = {
      {"retrieve", {"find"}, "subject", {"control/vemo-question", "control/docsearch"}},
      {"draft", {"draft"}, "subject", {"quick_action/build-working-knowledge", "control/wktopic"}},
      {"file", {"file"}, "collection", {"control/doccollection", "screen/kb"}},
      {"fetch", {"fetch"}, "address", {"control/seed", "control/choosewebsite"}},
  };
  return table;
}

// All five are asking words as well, so the opener must be looked for in the text before asking
// words are removed. Only "about" and "on" are also linking words, so linkingWords can't replace
// this list.
const std::vector<std::string>& documentOpeners() {
  static const std::vector<std::string> table = {"of", "for", "about", "on", "from"};
  return table;
}

// These four are asking words too, so like the openers they can only be recognised while the
// question still has all its words.
const std::vector<std::string>& documentArticles() {
  static const std::vector<std::string> table = {"the", "a", "an", "my"};
  return table;
}

// Each row has an id, a list of phrases, each a list of words, and the ids of the elements that
// answer it. Where a comment inside says one row comes before another, that order has to survive
// edits: "cut-restore" before "crash" before "import", and "cut-restore" before "restore" before
// "backup". The ids "crash" and "cut-restore" are also spelled out in intentCompanions, so
// renaming either here without changing it there would silently drop its companion words.
const std::vector<Intent>& intents() {
  // Phrases of different rows overlap, so compare a new one with the whole table. "short" alone
  // belongs to "shorter-answers", "cut" with "short" to "crash", and "restore" with "cut" and
  // "short" to "cut-restore". Likewise "interrupted" alone is "crash", but with "restore" it is
  // "cut-restore". "knowledge" is never a phrase by itself and needs a partner such as "add",
  // "new" or "working".
  static const std::vector<Intent> table = {
      {"add-knowledge",
       {{"add", "knowledge"}, {"teach"}, {"learn"}, {"knowledge", "put"}, {"fill", "base"}, {"fill", "library"},
        {"grow", "library"}, {"build", "knowledge"}, {"knowledge", "new"}, {"knowledge", "more"}, {"train"},
        {"feed"}},
       {"control/workingknowledgebuilder", "screen/add", "quick_action/add-instruction"},
       false},
      {"language",
       {{"macedonian"}, {"language"}, {"translate"}, {"cyrillic"}, {"english"}},
       {"control/thoughtglyph", "quick_action/add-instruction", "control/answerstylebtn"},
       true},
      {"shorter-answers",
       {{"shorter"}, {"short"}, {"brief"}, {"briefer"}, {"concise"}, {"length"}, {"longer"}, {"long"}, {"detailed"}},
       {"quick_action/add-instruction", "control/thoughtglyph", "control/answerstylebtn"},
       false},
      {"unverified",
       {{"unverified"}, {"verified"}, {"tentative"}, {"confidence"}},
       {"tour_step/learning/your-review-inbox", "screen/learning"},
       false},
      // Before "crash" and "restore": a restore cut short is about what the
      // next start does with it.
      {"cut-restore",
       {{"restore", "cut", "short"}, {"restore", "interrupted"}, {"restore", "crashed"}, {"restore", "crash"}},
       {"control/restore-notice", "control/backup-restore", "control/settings-backup"},
       true},
      // Before "import": an import cut short by a crash is about the crash.
      {"crash",
       {{"crash"}, {"crashes"}, {"crashed"}, {"kill"}, {"killed"}, {"frozen"}, {"froze"}, {"freeze"}, {"freezes"},
        {"hung"}, {"interrupted"}, {"outage"}, {"electricity"}, {"unplugged"}, {"lost"}, {"middle"},
        {"power", "cut"}, {"power", "lose"}, {"power", "failure"}, {"power", "out"}, {"repair", "library"},
        {"cut", "short"}},
       {"control/library-attention", "control/cut-imports", "control/kb-reimport-list", "control/libraryrepair",
        "control/library-attention-command"},
       true},
      {"import",
       {{"import"}, {"upload"}, {"file"}, {"pdf"}, {"folder"}, {"website"}, {"document"}, {"add", "source"}, {"bring"},
        {"vault"}, {"obsidian"}},
       {"screen/add", "control/choosefiles", "control/choosefolder", "control/choosewebsite", "control/ingestpath",
        "control/doctype"},
       false},
      {"tags", {{"tag"}, {"label"}}, {"control/bulkaddtag", "control/doctag", "control/wktags"}, false},
      {"instructions",
       {{"instruction"}, {"rule"}, {"behave"}, {"style"}},
       {"quick_action/add-instruction", "quick_action/review-instructions", "control/thoughtglyph"},
       false},
      {"connected",
       {{"connected"}, {"openai"}, {"chatgpt"}, {"gpt"}, {"online"}, {"internet"}, {"cloud"}},
       {"control/answerconnected", "tour_step/settings/connected-ai-on-your-terms", "control/settings-privacy"},
       false},
      {"zu-itself",
       {{"zu"}, {"assistant"}, {"yourself"}, {"help"}},
       {"tour_step/chat/zu-answers-questions-about-this-app", "control/zuquestion", "control/zusuggested"},
       false},
      {"notes",
       {{"note"}, {"working", "knowledge"}, {"candidate"}, {"draft"}},
       {"control/workingknowledgebuilder", "tour_step/learning/your-review-inbox", "screen/learning"},
       false},
      {"settings",
       {{"setting"}, {"preference"}, {"configuration"}, {"option"}},
       {"screen/settings", "control/settings-setup", "control/settings-appearance"},
       false},
      {"theme",
       {{"dark"}, {"light"}, {"theme"}, {"colour"}, {"color"}, {"appearance"}, {"look"}, {"size"}, {"font"},
        {"bigger"}, {"smaller"}},
       {"control/themechoice", "control/settings-appearance"},
       false},
      // Before "backup": a question naming both is about putting one back.
      {"restore",
       {{"restore"}, {"restore", "backup"}, {"restore", "copy"}},
       {"control/backup-restore", "control/settings-backup"},
       true},
      {"backup",
       {{"backup"}, {"back"}, {"export"}, {"copy"}},
       {"control/settings-backup", "control/settings-privacy"},
       false},
      {"models",
       {{"model"}, {"ollama"}, {"writer"}, {"slow"}, {"faster"}, {"speed"}, {"ram"}, {"memory"}},
       {"control/settings-models", "model_role/writer", "control/settings-setup"},
       false},
  };
  return table;
}

// Gives extra words that go with an intent but are too general to be phrases of their own:
// "computer" alone says nothing of a crash. The lexicon yields all five, for example "happen" from
// "случи" and "during" from "додека", so Macedonian questions can bring them as well.
const std::vector<std::string>& intentCompanions(std::string_view id) {
  // The function returns a reference, so the empty answer needs an object that outlives the call;
  // a local or temporary vector would leave the caller with a dangling reference.
  static const std::vector<std::string> none;
  static const std::vector<std::string> crash = {"happen", "computer", "laptop", "during", "lose"};
  // The two ids share one list because both deal with work that was broken off. Any other id,
  // known or not, gets the empty list, so a caller can loop over the result without a check.
  return id == "crash" || id == "cut-restore" ? crash : none;
}

// Scans the table from the top and returns a copy of the first row whose id matches exactly, case
// included. The caller owns the copy, so changing it leaves the table alone, but each hit copies
// all the phrases and targets. FindIntent("crash") stops at the sixth row.
std::optional<Intent> FindIntent(std::string_view id) {
  for (const Intent& in : intents())
    if (in.ID == id) return in;
  // An unknown or empty id ends here, so the caller must test the result before using it.
  return std::nullopt;
}

// There is no stemming of Macedonian here: each form needs its own row, as with "модел", "моделот"
// and "модели". Different forms, and even opposites, may share an English word: "има" and "нема"
// both give "has", so a negation is lost in translation. The English words are whole words, not
// stems, and should be ones the other tables react to. lexiconLookup keeps views and pointers into
// these rows, so the vector must stay constant once it is built.
const std::vector<LexiconRow>& lexicon() {
  // Every key is Cyrillic, except that "сè" is Cyrillic с with Latin è.
  static const std::vector<LexiconRow> table = {
      {"здраво", {"please"}},
      {"дали", {"do"}},
      {"ли", {"do"}},
      {"прави", {"do"}},
      {"правам", {"do"}},
      {"правиш", {"do"}},
      {"може", {"can"}},
      {"можам", {"can"}},
      {"можно", {"can"}},
      {"се", {"all"}},
      {"сè", {"all"}},
      {"да", {"to"}},
      {"биде", {"be"}},
      {"бидат", {"be"}},
      {"на", {"on"}},
      {"како", {"how"}},
      {"што", {"what"}},
      {"каде", {"where"}},
      {"кога", {"when"}},
      {"зошто", {"why"}},
      {"е", {"is"}},
      {"јас", {"i"}},
      {"ми", {"me"}},
      {"ме", {"me"}},
      {"мојот", {"my"}},
      {"мојата", {"my"}},
      {"моја", {"my"}},
      {"мои", {"my"}},
      {"моите", {"my"}},
      {"ги", {"them"}},
      {"го", {"it"}},
      {"ја", {"it"}},
      {"за", {"for"}},
      {"во", {"in"}},
      {"од", {"from"}},
      {"со", {"with"}},
      {"ова", {"this"}},
      {"оваа", {"this"}},
      {"тоа", {"that"}},
      {"таа", {"that"}},
      {"сакам", {"want"}},
      {"треба", {"need"}},
      {"би", {"would"}},
      {"и", {"and"}},
      {"или", {"or"}},
      {"кој", {"which"}},
      {"која", {"which"}},
      {"кои", {"which"}},
      {"нешто", {"anything"}},
      {"некое", {"some"}},
      {"некој", {"some"}},
      {"има", {"has"}},
      {"нема", {"has"}},
      {"имам", {"have"}},
      {"направам", {"make"}},
      {"направи", {"make"}},
      {"постави", {"set"}},
      {"постават", {"set"}},
      {"смени", {"change"}},
      {"сменам", {"change"}},
      {"промени", {"change"}},
      {"променам", {"change"}},
      {"вклучи", {"turn"}},
      {"исклучи", {"turn"}},
      {"вклучам", {"turn"}},
      {"исклучам", {"turn"}},
      {"кажи", {"tell"}},
      {"прикажи", {"show"}},
      {"покажи", {"show"}},
      {"види", {"see"}},
      {"најди", {"find"}},
      {"пронајди", {"find"}},
      {"барам", {"find"}},
      {"одобри", {"approve"}},
      {"одбиј", {"reject"}},
      {"испрати", {"send"}},
      {"прати", {"send"}},
      {"те", {"you"}},
      {"ти", {"you"}},
      {"вие", {"you"}},
      {"сте", {"are"}},
      {"си", {"are"}},
      {"сум", {"am"}},
      {"многу", {"very"}},
      {"повеќе", {"more"}},
      {"уште", {"more"}},
      {"помалку", {"shorter"}},
      {"пократко", {"shorter"}},
      {"само", {"only"}},
      {"знаење", {"knowledge"}},
      {"знаења", {"knowledge"}},
      {"знаењето", {"knowledge"}},
      {"додадам", {"add"}},
      {"додади", {"add"}},
      {"додадеш", {"add"}},
      {"додавање", {"add"}},
      {"додаде", {"add"}},
      {"додава", {"add"}},
      {"додадете", {"add"}},
      {"внесам", {"add"}},
      {"внеси", {"add"}},
      {"внесување", {"add"}},
      {"ставам", {"put"}},
      {"стави", {"put"}},
      {"користам", {"use"}},
      {"користи", {"use"}},
      {"користење", {"use"}},
      {"употребувам", {"use"}},
      {"употреба", {"use"}},
      {"работам", {"work"}},
      {"работи", {"work"}},
      {"македонски", {"macedonian"}},
      {"македонскиот", {"macedonian"}},
      {"македонија", {"macedonian"}},
      {"англиски", {"english"}},
      {"јазик", {"language"}},
      {"јазикот", {"language"}},
      {"јазици", {"language"}},
      {"преведи", {"translate"}},
      {"превод", {"translate"}},
      {"преведе", {"translate"}},
      {"кирилица", {"cyrillic"}},
      {"извор", {"source"}},
      {"изворот", {"source"}},
      {"извори", {"sources"}},
      {"изворите", {"sources"}},
      {"документ", {"document"}},
      {"документи", {"documents"}},
      {"документите", {"documents"}},
      {"датотека", {"file"}},
      {"фајл", {"file"}},
      {"подреди", {"file"}},
      {"датотеки", {"files"}},
      {"фајлови", {"files"}},
      {"папка", {"folder"}},
      {"фолдер", {"folder"}},
      {"папки", {"folders"}},
      {"веб", {"website"}},
      {"сајт", {"website"}},
      {"страница", {"website"}},
      {"линк", {"website"}},
      {"увоз", {"import"}},
      {"увезам", {"import"}},
      {"увези", {"import"}},
      {"увезувам", {"import"}},
      {"увезе", {"import"}},
      {"вчитам", {"import"}},
      {"вчитај", {"import"}},
      {"качам", {"upload"}},
      {"ознака", {"tag"}},
      {"таг", {"tag"}},
      {"етикета", {"tag"}},
      {"ознаки", {"tags"}},
      {"ознаките", {"tags"}},
      {"тагови", {"tags"}},
      {"етикети", {"tags"}},
      {"инструкција", {"instruction"}},
      {"упатство", {"instruction"}},
      {"инструкции", {"instructions"}},
      {"инструкциите", {"instructions"}},
      {"упатства", {"instructions"}},
      {"правило", {"rule"}},
      {"правила", {"rules"}},
      {"поставки", {"settings"}},
      {"поставките", {"settings"}},
      {"подесувања", {"settings"}},
      {"нагодувања", {"settings"}},
      {"опција", {"option"}},
      {"опции", {"options"}},
      {"белешка", {"note"}},
      {"нота", {"note"}},
      {"белешки", {"notes"}},
      {"белешките", {"notes"}},
      {"библиотека", {"library"}},
      {"библиотеката", {"library"}},
      {"база", {"base"}},
      {"базата", {"base"}},
      {"одговор", {"answer"}},
      {"одговара", {"answer"}},
      {"одговорот", {"answer"}},
      {"одговори", {"answers"}},
      {"одговорите", {"answers"}},
      {"прашање", {"question"}},
      {"прашања", {"questions"}},
      {"боја", {"colour"}},
      {"бои", {"colours"}},
      {"боите", {"colours"}},
      {"тема", {"theme"}},
      {"темата", {"theme"}},
      {"темна", {"dark"}},
      {"темен", {"dark"}},
      {"светла", {"light"}},
      {"изглед", {"appearance"}},
      {"големина", {"size"}},
      {"поголемо", {"bigger"}},
      {"помало", {"smaller"}},
      {"фонт", {"font"}},
      {"модел", {"model"}},
      {"моделот", {"model"}},
      {"модели", {"models"}},
      {"меморија", {"memory"}},
      {"пребарај", {"search"}},
      {"пребарување", {"search"}},
      {"пребарам", {"search"}},
      {"избриши", {"remove"}},
      {"отстрани", {"remove"}},
      {"избришам", {"remove"}},
      {"тргни", {"remove"}},
      {"резервна", {"backup"}},
      {"бекап", {"backup"}},
      {"копија", {"copy"}},
      {"врати", {"restore"}},
      {"вратам", {"restore"}},
      {"вратиш", {"restore"}},
      {"враќање", {"restore"}},
      {"преглед", {"review"}},
      {"прегледај", {"review"}},
      {"прегледам", {"review"}},
      {"ревизија", {"review"}},
      {"чека", {"waiting"}},
      {"чекаат", {"waiting"}},
      {"сандаче", {"inbox"}},
      {"поврзан", {"connected"}},
      {"поврзана", {"connected"}},
      {"конектиран", {"connected"}},
      {"онлајн", {"online"}},
      {"интернет", {"internet"}},
      {"клуч", {"key"}},
      {"клучот", {"key"}},
      {"зу", {"zu"}},
      {"асистент", {"assistant"}},
      {"помош", {"help"}},
      {"помогни", {"help"}},
      {"кратко", {"short"}},
      {"кратки", {"short"}},
      {"куси", {"short"}},
      {"подолго", {"longer"}},
      {"долго", {"long"}},
      {"детално", {"detailed"}},
      {"непроверено", {"unverified"}},
      {"непотврдено", {"unverified"}},
      {"проверено", {"verified"}},
      {"верзија", {"version"}},
      {"верзијата", {"version"}},
      {"научи", {"teach"}},
      {"научам", {"teach"}},
      {"учи", {"learn"}},
      {"тренирај", {"train"}},
      {"наполнам", {"fill"}},
      {"наполни", {"fill"}},
      {"пополнам", {"fill"}},
      {"збирка", {"collection"}},
      {"колекција", {"collection"}},
      {"збирки", {"collections"}},
      {"колекции", {"collections"}},
      {"перспектива", {"perspective"}},
      {"перспективи", {"perspectives"}},
      {"цитат", {"citation"}},
      {"цитати", {"citations"}},
      {"цитирано", {"cited"}},
      {"стоп", {"stop"}},
      {"запри", {"stop"}},
      {"прекини", {"stop"}},
      {"водич", {"guide"}},
      {"прошетка", {"walkthrough"}},
      {"тура", {"walkthrough"}},
      {"старт", {"start"}},
      {"почни", {"start"}},
      {"почеток", {"start"}},
      {"апликација", {"app"}},
      {"апликацијата", {"app"}},
      {"програма", {"app"}},
      {"програмата", {"app"}},
      {"екран", {"screen"}},
      {"екранот", {"screen"}},
      {"копче", {"button"}},
      {"копчето", {"button"}},
      {"мени", {"menu"}},
      {"приватност", {"privacy"}},
      {"обсидиан", {"obsidian"}},
      {"трезор", {"vault"}},
      {"стари", {"stale"}},
      {"застарени", {"stale"}},
      {"неподредени", {"unfiled"}},
      {"неодамна", {"recently"}},
      {"последно", {"newest"}},
      {"најново", {"newest"}},
      // What happened to the computer or to VE MO.
      {"ако", {"if"}},
      {"ќе", {"will"}},
      {"сега", {"now"}},
      {"случи", {"happen"}},
      {"случува", {"happen"}},
      {"случило", {"happen"}},
      {"компјутер", {"computer"}},
      {"компјутерот", {"computer"}},
      {"лаптоп", {"laptop"}},
      {"лаптопот", {"laptop"}},
      {"пад", {"crash"}},
      {"падот", {"crash"}},
      {"падне", {"crashes"}},
      {"падна", {"crashed"}},
      {"паднал", {"crashed"}},
      {"крах", {"crash"}},
      {"сруши", {"crashed"}},
      {"срушил", {"crashed"}},
      {"заглави", {"froze"}},
      {"заглавил", {"froze"}},
      {"заглавен", {"frozen"}},
      {"замрзна", {"froze"}},
      {"замрзнал", {"froze"}},
      {"закочи", {"froze"}},
      {"закочил", {"froze"}},
      {"блокира", {"hung"}},
      {"струја", {"electricity"}},
      {"струјата", {"electricity"}},
      {"нестане", {"lost"}},
      {"снема", {"lost"}},
      {"изгубам", {"lose"}},
      {"изгуби", {"lose"}},
      {"изгубив", {"lost"}},
      {"изгубен", {"lost"}},
      {"изгубена", {"lost"}},
      {"изгубени", {"lost"}},
      {"изгубено", {"lost"}},
      // Cut (short), as the page says it of an import: "interrupted" is
      // the word of the library's check.
      {"прекина", {"cut"}},
      {"прекинат", {"cut"}},
      {"прекинато", {"cut"}},
      {"прекинати", {"cut"}},
      {"убиен", {"killed"}},
      {"убие", {"kill"}},
      {"убијам", {"kill"}},
      {"поправи", {"repair"}},
      {"поправка", {"repair"}},
      {"поправам", {"repair"}},
      {"поправање", {"repair"}},
      {"додека", {"during"}},
      {"увозот", {"import"}},
      {"увезување", {"import"}},
      {"изгубат", {"lose"}},
      {"батерија", {"battery"}},
      {"батеријата", {"battery"}},
      // What a name on the page means, and its words.
      {"значи", {"mean"}},
      {"повторно", {"again"}},
      {"време", {"during"}},
      // What the page says, and of what.
      {"страницата", {"page"}},
      {"пишува", {"say"}},
      {"кажува", {"say"}},
      {"вели", {"say"}},
      {"дека", {"that"}},
      {"индекс", {"index"}},
      {"индексот", {"index"}},
      {"застана", {"stopped"}},
      {"застанал", {"stopped"}},
      {"застанало", {"stopped"}},
      {"запре", {"stopped"}},
      {"запрел", {"stopped"}},
      {"престана", {"stopped"}},
      {"престанал", {"stopped"}},
      {"сопре", {"stopped"}},
      {"сопрел", {"stopped"}},
      // Keeping a copy of everything somewhere safe.
      {"зачувам", {"save"}},
      {"зачувај", {"save"}},
      {"зачува", {"save"}},
      {"зачуваш", {"save"}},
      {"сочувам", {"save"}},
      {"сочувај", {"save"}},
      {"сочува", {"save"}},
      {"чувам", {"keep"}},
      {"чувај", {"keep"}},
      {"чува", {"keep"}},
      {"чуваш", {"keep"}},
      {"сигурно", {"safe"}},
      {"безбедно", {"safe"}},
      {"место", {"somewhere"}},
      {"местото", {"somewhere"}},
      {"цела", {"whole"}},
      {"целата", {"whole"}},
      {"целиот", {"whole"}},
      {"целото", {"whole"}},
      {"копии", {"copy"}},
      {"копијата", {"copy"}},
      {"враќањето", {"restore"}},
  };
  return table;
}

// Returns the English words for one Macedonian word, or null when there is no row, so check before
// dereferencing. The pointer leads into the lexicon itself and must not be freed; it stays valid
// while the program runs. Keys are compared byte by byte, so the caller has to lower the case
// first: "како" is found, "Како" is not.
const std::vector<std::string>* lexiconLookup(std::string_view key) {
  // Building the index calls lexicon(), so that table is finished before this one and is destroyed
  // after it. The views and pointers held here therefore never outlive the rows they refer to.
  static const std::unordered_map<std::string_view, const std::vector<std::string>*> byKey = [] {
    std::unordered_map<std::string_view, const std::vector<std::string>*> m;
    // The loop variable has to be a reference: with a copy of the row, the stored address would
    // point to an object that is gone after the pass. emplace keeps an existing entry, so if a
    // word were listed twice the earlier row would win and the later one would have no effect.
    for (const LexiconRow& row : lexicon()) m.emplace(row.Macedonian, &row.English);
    return m;
  }();
  auto it = byKey.find(key);
  return it == byKey.end() ? nullptr : it->second;
}

// Collects the stems of every English word the lexicon can produce. Because it is derived from the
// rows, a new translation is included without further work. Words must go through stems() before
// they are looked up here, since a whole word such as "documents" is entered only in the form
// stems() gives it.
const WordSet& lexiconTargets() {
  static const WordSet set = [] {
    WordSet s;
    // Many rows lead to the same English word, for example nine forms that all give "stopped", and
    // inserting into a set leaves one entry for each stem. Moving the string is fine because the
    // list that stems() returned is not used again.
    for (const LexiconRow& row : lexicon())
      for (const std::string& english : row.English)
        for (std::string& st : stems(english)) s.insert(std::move(st));
    return s;
  }();
  return set;
}

// These groups have to be tried before latinicaLetters, or "sh" would come out as "сх" instead of
// "ш". A match must advance by the length of the Latin key in bytes, which is not always its
// number of letters: "dž" takes three bytes in UTF-8.
const std::vector<LetterRow>& latinicaDigraphs() {
  // "dzh" stands before "dz" because a reader that takes the first fitting row would otherwise
  // turn it into "ѕ" and "х" instead of "џ". Keep longer keys ahead of their own beginnings when
  // adding rows. "sht" gives two Cyrillic letters, the same as "sh" followed by "t". For example,
  // "zoshto" becomes "з", "о", "шт", "о", which is the lexicon's "зошто", or "why".
  static const std::vector<LetterRow> table = {
      {"dzh", "џ"}, {"sht", "шт"}, {"sh", "ш"}, {"ch", "ч"}, {"zh", "ж"}, {"gj", "ѓ"},
      {"kj", "ќ"},  {"dz", "ѕ"},   {"lj", "љ"}, {"nj", "њ"}, {"dj", "џ"}, {"dž", "џ"}};
  return table;
}

// Covers a to z and seven accented letters, all in lower case, so capitals must be lowered first.
// The accented keys take more than one byte in UTF-8, so compare whole keys and not single chars.
const std::vector<LetterRow>& latinicaLetters() {
  // The mapping can't be reversed: "k", "q" and "x" all give "к", "v" and "w" give "в", and "j"
  // and "y" give "ј". Plain "c" is "ц", while "ч" needs "č" or the group "ch". With the groups
  // tried first, "kluch" becomes "клуч", which the lexicon translates as "key".
  static const std::vector<LetterRow> table = {
      {"a", "а"}, {"b", "б"}, {"c", "ц"}, {"d", "д"}, {"e", "е"}, {"f", "ф"}, {"g", "г"}, {"h", "х"},
      {"i", "и"}, {"j", "ј"}, {"k", "к"}, {"l", "л"}, {"m", "м"}, {"n", "н"}, {"o", "о"}, {"p", "п"},
      {"q", "к"}, {"r", "р"}, {"s", "с"}, {"t", "т"}, {"u", "у"}, {"v", "в"}, {"w", "в"}, {"x", "к"},
      {"y", "ј"}, {"z", "з"}, {"š", "ш"}, {"ž", "ж"}, {"č", "ч"}, {"ć", "ќ"}, {"đ", "џ"}, {"ǵ", "ѓ"},
      {"ḱ", "ќ"}};
  return table;
}

}  // namespace vemo::appmanifest
