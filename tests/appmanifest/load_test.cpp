// Loading the capability list, the embedded document's shape, hostile
// questions, concurrent first use and the generator.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/appmanifest/appmanifest.h"
#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "tests/support/assertions.h"
#include "tests/support/temp_dir.h"

namespace vemo::appmanifest {
namespace {

using Strings = std::vector<std::string>;

// Pointer comparisons are the point here: equal contents would not show that the document was
// parsed once and indexed once.
TEST(Load, TwoCallsShareStorageAndError) {
  Loaded a = Load();
  Loaded b = Load();
  ASSERT_OK(a.Err);
  EXPECT_TRUE(a.Err == b.Err);
  EXPECT_EQ(a.List.Entries.get(), b.List.Entries.get());
  EXPECT_EQ(a.List.Count(), 316u);
  EXPECT_TRUE(sharedIndexBuilt());
  EXPECT_EQ(indexFor(a.List).get(), indexFor(b.List).get()) << "the loaded list uses the shared index";
  // An equal copy in other storage gets a fresh index.
  Manifest copy = a.List;
  // Copying the Manifest alone still shares the Entries pointer, so the vector itself is cloned to
  // get storage that the shared index doesn't belong to.
  copy.Entries = std::make_shared<const std::vector<Entry>>(*a.List.Entries);
  EXPECT_NE(indexFor(copy).get(), indexFor(a.List).get());
  // The answer must not depend on which index served it, so the clone resolves to the same entry
  // as the loaded list does elsewhere.
  EXPECT_EQ(copy.Resolve("how do I back up now").Entry->ID, "control/backupnow");
}

// Ids are compared exactly: a different case, a trailing space or an empty id finds nothing. A
// manifest whose Entries pointer is null is a valid input too and behaves like an empty list.
TEST(Load, FindByExactID) {
  Loaded l = Load();
  ASSERT_OK(l.Err);
  auto kb = l.List.Find("screen/kb");
  ASSERT_TRUE(kb.has_value());
  EXPECT_EQ(kb->Name, "Knowledge base");
  EXPECT_FALSE(l.List.Find("screen/KB").has_value());
  EXPECT_FALSE(l.List.Find("screen/kb ").has_value());
  EXPECT_FALSE(l.List.Find("").has_value());
  Manifest empty;
  empty.Entries = nullptr;
  EXPECT_FALSE(empty.Find("screen/kb").has_value());
}

TEST(Load, BadDocuments) {
  // Version 2: the version error, no index, and Resolve still answers.
  std::string doc = std::string(embeddedDocument());
  // The replaced text is 19 characters long, digit included, and the ASSERT keeps replace from
  // being called with npos if the spacing of the document changes.
  const size_t at = doc.find("\"schema_version\": 1");
  ASSERT_NE(at, std::string::npos);
  doc.replace(at, 19, "\"schema_version\": 2");
  // Receives the index that loadFrom builds. It stays null for the two failing documents and is
  // set for the good one, so the cases must run in this order for the null checks to mean
  // anything.
  std::shared_ptr<const index> built;
  Loaded v2 = loadFrom(doc, &built);
  ASSERT_ERR(v2.Err);
  EXPECT_EQ(v2.Err.message(), "the generated app capability list is version 2, this build expects 1");
  EXPECT_EQ(built, nullptr);
  // A version mismatch is reported but the entries are kept, so lookups and intents go on working
  // with no ready-made index.
  EXPECT_EQ(v2.List.Count(), 316u);
  EXPECT_EQ(v2.List.Resolve("how do I back up now").Entry->ID, "control/backupnow");
  EXPECT_EQ(v2.List.MatchIntent("how do I add knowledge")->Intent.ID, "add-knowledge");

  // Not JSON: the parser's message after the colon, kept as the cause.
  Manifest scratch;
  // Parses the same text directly to learn the parser's own message, so the test can check that
  // loadFrom ends with it without spelling out the wording.
  core::Error parse = core::json::Unmarshal("{not json", scratch.SchemaVersion);
  Loaded bad = loadFrom("{not json", &built);
  ASSERT_ERR(bad.Err);
  EXPECT_TRUE(bad.Err.message().starts_with("the generated app capability list is unreadable: "));
  // The error must still carry the typed syntax error, not just its text, so that callers can tell
  // a parse failure from a version mismatch.
  EXPECT_NE(bad.Err.As<core::json::SyntaxError>(), nullptr) << bad.Err.message();
  EXPECT_TRUE(bad.Err.message().ends_with(parse.message())) << bad.Err.message();
  EXPECT_EQ(built, nullptr);

  // Missing keys read as empty; an entry without kind is indexed.
  Loaded bare = loadFrom(R"({"schema_version":1,"entries":[{"id":"x/a","name":"Zebra crossing"}]})", &built);
  ASSERT_OK(bare.Err);
  ASSERT_NE(built, nullptr);
  ASSERT_EQ(bare.List.Count(), 1u);
  EXPECT_TRUE(bare.List.Entries->front().Kind.empty());
  // The "app" below is the kind of the resolution, not of the entry, whose own Kind is empty.
  Resolution r = bare.List.Resolve("zebra crossing");
  EXPECT_EQ(r.Kind, "app");
  EXPECT_EQ(r.Entry->ID, "x/a");
}

// --- the document ------------------------------------------------------------

const std::vector<Entry>& entries() { return *Load().List.Entries; }

// The pointers refer into the vector that Load shares between its callers, so they rely on that
// storage outliving each Loaded. With a repeated id emplace would keep the first entry and drop
// the later one; the ordering test is what rules repeats out.
std::map<std::string, const Entry*> byID() {
  std::map<std::string, const Entry*> out;
  for (const Entry& e : entries()) out.emplace(e.ID, &e);
  return out;
}

TEST(Document, IdsCountsAndOrder) {
  Loaded l = Load();
  ASSERT_OK(l.Err);
  EXPECT_EQ(l.List.SchemaVersion, 1);
  EXPECT_EQ(l.List.GeneratedFrom,
            (Strings{"internal/server/ui/index.html", "internal/config/config.h", "internal/learning/policy.h",
                     "internal/server/models.cpp", "internal/server/server.cpp", "internal/server/library/obsidian.cpp"}));
  std::map<std::string, int> counts;
  for (const Entry& e : entries()) ++counts[e.Kind];
  // The figures add up to 316, the total expected from Load. Comparing whole maps also catches a
  // kind that is new or gone, so adding an entry to the document means changing both numbers.
  EXPECT_EQ(counts, (std::map<std::string, int>{{"control", 131}, {"route", 76}, {"tour_step", 30}, {"setting", 20},
                                                 {"mode", 15}, {"policy_setting", 13}, {"quick_action", 6},
                                                 {"screen", 5}, {"import_profile", 3}, {"model_role", 3},
                                                 {"status_line", 14}}));
  // Strictly less, so two equal neighbours fail as well as a wrong order. Starting at 1 keeps i -
  // 1 from wrapping below zero.
  for (size_t i = 1; i < entries().size(); ++i)
    EXPECT_LT(entries()[i - 1].ID, entries()[i].ID) << "sorted, unique";

  // A sample of the ids of every kind (the whole list is compared below).
  std::map<std::string, const Entry*> ids = byID();
  for (const char* id :
       {"control/answerconnected", "control/zusuggested", "control/settings-about", "route/get",
        "route/post-api-docs-id-connections-plan", "route/put-api-settings",
        "tour_step/chat/private-on-this-computer-or-connected-ai-one-question-at-a-time",
        "setting/import-pace-factor", "mode/data-wk-mode/local", "policy_setting/use-llm-router",
        "quick_action/propose-answer-rule", "screen/settings", "import_profile/data-import-profile/thorough",
        "model_role/helper"})
    EXPECT_TRUE(ids.contains(id)) << id;
}

// The id of each entry follows its kind's scheme.
TEST(Document, IdSchemes) {
  // Lowercases letters and digits and turns each run of other characters into one hyphen. The
  // hyphen is only noted when the run is met and is written before the next letter or digit, so
  // none appears at either end: "POST /api/chat" gives "post-api-chat". The casts to unsigned char
  // are needed because the ctype functions are undefined for negative values, which bytes outside
  // ASCII can be.
  auto slug = [](std::string_view s) {
    std::string out;
    bool hyphen = false;
    for (char c : s) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::isalnum(static_cast<unsigned char>(c))) {
        if (hyphen && !out.empty()) out += '-';
        hyphen = false;
        out += c;
      } else {
        hyphen = true;
      }
    }
    return out;
  };
  for (const Entry& e : entries()) {
    std::string want;
    if (e.Kind == "control") {
      // Drops the leading "#" and lowercases the rest without slugging it, so existing hyphens
      // stay: "#vemo-question" becomes "control/vemo-question".
      std::string id = e.Selector.substr(1);
      for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      want = "control/" + id;
    } else if (e.Kind == "route") {
      // Braces are removed before slugging, so a parameter such as {id} adds its bare name; they
      // join text and do not separate it, and "a{b}" would give "ab", not "a-b".
      std::string text;
      for (char c : e.Name)
        if (c != '{' && c != '}') text += c;
      want = "route/" + slug(text);
    } else if (e.Kind == "tour_step") {
      want = "tour_step/" + e.Screen + "/" + slug(e.Name);
    } else if (e.Kind == "quick_action") {
      want = "quick_action/" + slug(e.Name);
    } else if (e.Kind == "setting" || e.Kind == "policy_setting") {
      // Only underscores change here: "ollama_url" becomes "setting/ollama-url", while SettingKey
      // itself keeps the underscore.
      std::string key = e.SettingKey;
      for (char& c : key)
        if (c == '_') c = '-';
      want = e.Kind + "/" + key;
    } else if (e.Kind == "screen") {
      want = "screen/" + e.Screen;
    } else {
      // Modes, import profiles, model roles and status lines are not checked by this test.
      continue;
    }
    EXPECT_EQ(e.ID, want);
  }
}

// Checks which keys each kind must, may or must not carry. The totals at the end pin how many
// entries use the optional keys, so a key lost from some entries is noticed even though each entry
// alone would still pass.
TEST(Document, KeysPerKind) {
  int controlsWithScreen = 0, stepsWithNote = 0, controlsWithValues = 0, settingsWithValues = 0;
  for (const Entry& e : entries()) {
    EXPECT_FALSE(e.Name.empty()) << e.ID;
    EXPECT_FALSE(e.Source.empty()) << e.ID;
    if (e.Kind == "route") {
      // Builds an entry with just the six allowed keys and compares it whole, so any other key
      // that is filled in on a route fails, including keys added to Entry later if its equality
      // covers them.
      Entry only{.ID = e.ID, .Kind = "route", .Name = e.Name, .Section = "API route", .Endpoint = e.Name,
                 .Source = e.Source};
      EXPECT_EQ(e, only) << e.ID << ": exactly id, kind, name, section, endpoint, source";
    } else if (e.Kind == "control") {
      EXPECT_TRUE(e.Selector.starts_with("#")) << e.ID;
      // The comparison yields a bool, which adds 1 or 0.
      controlsWithScreen += !e.Screen.empty();
      controlsWithValues += !e.Values.empty();
    } else if (e.Kind == "setting") {
      EXPECT_EQ(e.Endpoint, "PUT /api/settings") << e.ID;
      EXPECT_FALSE(e.SettingKey.empty()) << e.ID;
      settingsWithValues += !e.Values.empty();
    } else if (e.Kind == "policy_setting") {
      EXPECT_EQ(e.Endpoint, "PUT /api/policy") << e.ID;
      EXPECT_FALSE(e.SettingKey.empty()) << e.ID;
    } else if (e.Kind == "model_role") {
      EXPECT_EQ(e.Endpoint, "POST /api/models/role") << e.ID;
    } else if (e.Kind == "tour_step") {
      EXPECT_FALSE(e.Screen.empty()) << e.ID;
      EXPECT_EQ(e.Section, "Walkthrough") << e.ID;
      EXPECT_FALSE(e.Does.empty()) << e.ID;
      stepsWithNote += !e.Note.empty();
    }
    // Stands outside the chain so it covers the kinds that have no branch of their own.
    EXPECT_TRUE(e.Note.empty() || e.Kind == "tour_step") << e.ID;
  }
  EXPECT_EQ(controlsWithScreen, 93);
  EXPECT_EQ(stepsWithNote, 6);
  EXPECT_EQ(controlsWithValues, 15);
  EXPECT_EQ(settingsWithValues, 1);
}

TEST(Document, TellingEntries) {
  std::map<std::string, const Entry*> ids = byID();
  const std::string page = "internal/server/ui/index.html";
  // Entries are compared whole, so a key left out of an initialiser is a claim that it is empty in
  // the document. The route, for example, must have no screen and no aliases.
  const Entry want[] = {
      {.ID = "control/vemo-question", .Kind = "control", .Name = "Ask a question about your sources",
       .Aliases = {"Ask a question about your sources"}, .Screen = "chat", .ScreenLabel = "Work",
       .Selector = "#vemo-question",
       .Does = "Write a question or command; press Enter to send or Shift+Enter for a new line.",
       .Live = {"library"}, .Source = page + " #vemo-question"},
      {.ID = "setting/ollama-url", .Kind = "setting", .Name = "Local AI (Ollama) address",
       .Aliases = {"ollama url", "ollama_url"}, .Screen = "settings", .ScreenLabel = "Settings",
       .Section = "Advanced \u2014 local AI and setup", .Selector = "#settings-setup",
       .Default = "http://127.0.0.1:11434", .SettingKey = "ollama_url", .Endpoint = "PUT /api/settings",
       .Live = {"local_ai"}, .Source = "internal/config/config.h Config.OllamaURL"},
      {.ID = "mode/evidence/strict", .Kind = "mode", .Name = "Sources only", .Aliases = {"strict"},
       .Screen = "learning", .ScreenLabel = "Teach VE MO", .Section = "How VE MO answers", .Selector = "#polForm",
       .Does = "Sources only: answer only when your original documents support it. Advanced name: strict evidence "
               "basis.",
       .SettingKey = "evidence_mode", .Live = {"library"}, .Source = page + " evidenceCopy.strict"},
      {.ID = "tour_step/learning/your-review-inbox", .Kind = "tour_step", .Name = "Your review inbox",
       .Screen = "learning", .ScreenLabel = "Teach VE MO", .Section = "Walkthrough", .Selector = "#reviewPatterns",
       .Does = "Every Working Knowledge candidate waits here for your decision. Open its sources, correct it, and "
               "approve, pause, or reject it.",
       .Source = page + " TOURS.learning"},
      {.ID = "route/post-api-chat", .Kind = "route", .Name = "POST /api/chat", .Section = "API route",
       .Endpoint = "POST /api/chat", .Source = "internal/server/server.cpp"},
  };
  for (const Entry& w : want) {
    // Must come before the lookup below: operator[] on a missing id would insert a null pointer,
    // which would then be dereferenced.
    ASSERT_TRUE(ids.contains(w.ID)) << w.ID;
    EXPECT_EQ(*ids[w.ID], w) << w.ID;
  }
  const Entry& writer = *ids["model_role/writer"];
  // Source is cleared here and checked by itself at the end. Does is copied from the entry under
  // test, so its wording is not pinned by this comparison.
  Entry head = writer;
  head.Source.clear();
  EXPECT_EQ(head, (Entry{.ID = "model_role/writer", .Kind = "model_role", .Name = "Answer writer",
                         .Aliases = {"gen model", "writer"}, .Screen = "settings", .ScreenLabel = "Settings",
                         .Section = "Your local AI models", .Selector = "#settings-models",
                         .Does = writer.Does, .Default = "qwen2.5:3b", .SettingKey = "gen_model",
                         .Endpoint = "POST /api/models/role", .Live = {"local_ai"}}));
  EXPECT_EQ(writer.Source, page + " MODEL_ROLE_LABEL.writer + internal/server/models.cpp modelRole");
}

// The document is written in the key order of the format, empty keys left
// out: encoding every entry again gives the committed bytes.
TEST(Document, KeyOrderAndOmissions) {
  // Works on the raw text, because parsing would lose the key order and could not tell an omitted
  // key from an empty one.
  const std::string_view text = embeddedDocument();
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": 1,\n  \"generated_from\": [\n"));
  size_t lastEntries = text.find("\n  \"entries\": [\n");
  EXPECT_NE(lastEntries, std::string_view::npos);
  // Every written key in order: walk each entry object's keys.
  const Strings order = {"id",      "kind",  "name",    "aliases",     "screen",   "screen_label",
                         "section", "selector", "does",  "note",        "values",   "default",
                         "setting_key", "endpoint", "live", "source"};
  size_t at = lastEntries;
  int objects = 0;
  // Finds objects by indentation: four spaces before an entry's braces and six before its keys.
  // Reformatting the document would break the scan, not just the order check.
  while ((at = text.find("\n    {\n", at)) != std::string_view::npos) {
    const size_t end = text.find("\n    }", at);
    std::string_view object = text.substr(at, end - at);
    size_t pos = 0, last = 0;
    // Needed because "id" has rank 0, which is not greater than the starting value of last.
    bool first = true;
    while ((pos = object.find("\n      \"", pos)) != std::string_view::npos) {
      // Skips the newline, six spaces and opening quote, eight characters, to land on the first
      // letter of the key.
      pos += 8;
      const std::string key(object.substr(pos, object.find('"', pos) - pos));
      auto it = std::find(order.begin(), order.end(), key);
      ASSERT_NE(it, order.end()) << key;
      const size_t rank = static_cast<size_t>(it - order.begin());
      // Ranks must strictly rise, so a key written twice fails too, while gaps are fine because
      // empty keys are omitted.
      EXPECT_TRUE(first || rank > last) << "key " << key << " out of order";
      EXPECT_EQ(object.find("\"" + key + "\": \"\""), std::string_view::npos) << "empty " << key << " written";
      EXPECT_EQ(object.find("\"" + key + "\": []"), std::string_view::npos) << "empty " << key << " written";
      last = rank;
      first = false;
    }
    ++objects;
    at = end;
  }
  // Guards the loop itself: if the layout no longer matched, no object would be visited and the
  // checks inside would pass unseen.
  EXPECT_EQ(objects, 316);
}

// --- hostile questions ---------------------------------------------------------

TEST(BadInput, AlwaysAnswersInLinearTime) {
  // Binding a reference to the List of a Loaded returned by value extends the life of that whole
  // object to the end of the test.
  const Manifest& m = Load().List;
  std::string longWord(100000, 'a');
  std::string cyrillicWord;
  // The letter takes two bytes in UTF-8, so this word is 100000 bytes long, the same as the Latin
  // one.
  for (int i = 0; i < 50000; ++i) cyrillicWord += "ж";
  std::string mib;
  while (mib.size() < (1 << 20)) mib += "how do I back up now with my sources, please? ";
  std::string latinMib;
  while (latinMib.size() < (1 << 20)) latinMib += "kako da dodadam znaenje ";
  // The byte string with \xff holds bytes that never occur in UTF-8, an overlong form of NUL (c0
  // 80) and an encoded surrogate (ed a0 80), with a real word between them. No time is measured;
  // the megabyte cases would simply make a scan with quadratic cost very slow.
  const std::string cases[] = {
      "", "!!!?,.", std::string("back\0up", 7), "\xff\xfe\xc0\x80 backup \xed\xa0\x80", longWord, cyrillicWord,
      "што е како каде", mib, latinMib, std::string(1 << 20, ' '),
  };
  for (const std::string& q : cases) {
    Resolution r = m.Resolve(q);
    // Even an empty question must get a named kind of answer. The message shows at most 40 bytes,
    // so a megabyte question doesn't flood the log.
    EXPECT_FALSE(r.Kind.empty()) << q.substr(0, 40);
    (void)m.MatchIntent(q);
    (void)UnknownCyrillicWords(q);
  }
  // Four Macedonian words for "what", "is", "how" and "where" name nothing in the app, so the
  // answer is an explicit "miss" and there is no intent.
  EXPECT_EQ(m.Resolve("што е како каде").Kind, "miss");
  EXPECT_FALSE(m.MatchIntent("што е како каде").has_value());
  // The length 11 keeps the NUL and what follows it in the question; the words around it still
  // lead to an app answer.
  EXPECT_EQ(m.Resolve(std::string("back\0up now", 11)).Kind, "app");
}

// --- concurrency -----------------------------------------------------------------

// Sixteen threads start together; under ctest each test runs in its own
// process, so this is the process's first Load.
TEST(Concurrency, SixteenThreadsFromColdStart) {
  // Each thread writes only to its own index, and the vectors are sized beforehand so they never
  // reallocate, which is why the results need no lock.
  constexpr int kThreads = 16;
  std::vector<Loaded> loaded(kThreads);
  std::vector<Resolution> resolved(kThreads);
  std::vector<std::optional<IntentMatch>> intents(kThreads);
  // A start gate: each thread adds one and then yields until all sixteen have arrived, so the Load
  // calls overlap as closely as possible.
  std::atomic<int> ready{0};
  {
    // The inner scope ends by destroying the jthreads, which joins them. The results may be read
    // only after that point.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kThreads) std::this_thread::yield();
        loaded[i] = Load();
        resolved[i] = loaded[i].List.Resolve("how do I back up now");
        intents[i] = loaded[i].List.MatchIntent("kako da dodadam znaenje");
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_OK(loaded[i].Err);
    EXPECT_EQ(loaded[i].List.Entries.get(), loaded[0].List.Entries.get()) << "one parse";
    EXPECT_TRUE(loaded[i].Err == loaded[0].Err);
    // Fatal, since the next line dereferences the optional.
    ASSERT_TRUE(resolved[i].Entry.has_value());
    EXPECT_EQ(resolved[i].Entry->ID, "control/backupnow");
    EXPECT_EQ(resolved[i].Match.Score, 9);
    ASSERT_TRUE(intents[i].has_value());
    EXPECT_EQ(intents[i]->Intent.ID, "add-knowledge");
  }
  EXPECT_TRUE(sharedIndexBuilt());
}

// --- the generator ---------------------------------------------------------------

TEST(CapabilityListGenerator, CommittedDocumentMatches) {
  // Runs an empty Python program to see whether the interpreter can be started, so a machine
  // without it skips the test and doesn't report a stale document.
  if (std::system("python3 -c pass >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  vemo::testing::TempDir dir;
  const std::string out = dir.path() + "/capabilities.json";
  // The output goes to the temporary directory, so the test never rewrites the committed document.
  const std::string cmd = std::string("python3 ") + VEMO_SOURCE_DIR + "/tools/appmanifest/gen_capabilities.py --root " +
                          VEMO_SOURCE_DIR + " --out " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "the generator failed";
  // Binary mode keeps line endings as written, which a byte comparison needs.
  std::ifstream in(out, std::ios::binary);
  std::ostringstream generated;
  generated << in.rdbuf();
  // A missing output file also leaves the stream empty, so this separates "nothing was generated"
  // from "the document differs".
  ASSERT_FALSE(generated.str().empty());
  // The comparison is with the document built into the program, so after regenerating the JSON the
  // test passes only once it has been rebuilt. EXPECT_TRUE keeps both documents out of the failure
  // message.
  EXPECT_TRUE(generated.str() == embeddedDocument())
      << "internal/appmanifest/capabilities.json is stale: run tools/appmanifest/gen_capabilities.py";
}

}  // namespace
}  // namespace vemo::appmanifest
