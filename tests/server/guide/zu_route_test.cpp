// POST /api/zu/chat over loopback: bad bodies, the two frames and their
// order, nothing written before the reply is built, no final frame for a
// client that left, the protective layers; zuAnswer end to end with the
// embedded list; and the live facts of an entry against a model-server
// stand-in.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/core/json_value.h"
#include "internal/core/strings.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_entry.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_lang.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/guide/zu_understand.h"
#include "tests/server/guide/fixture.h"
#include "tests/server/harness.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server::testing {
namespace {

using core::json::Value;
using demo::Reply;
using demo::ScriptedServer;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; i++) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

std::vector<Value> framesOf(const std::string& body) {
  std::vector<Value> out;
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t end = rest.find("\n\n");
    EXPECT_NE(end, std::string_view::npos) << "unterminated frame: " << rest;
    if (end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, end);
    EXPECT_TRUE(line.starts_with("data: ")) << line;
    Value v;
    EXPECT_OK(core::json::Unmarshal(line.substr(6), v));
    out.push_back(std::move(v));
    rest.remove_prefix(end + 2);
  }
  return out;
}

HarnessOptions quiet() { return HarnessOptions{.standins = false}; }

TEST(ZUChatRoute, BadBodies) {
  Harness h(quiet());
  h.srv->zuCapabilities = [] { return guideList(); };
  struct Case {
    const char* name;
    std::string body;
    int status;
  } cases[] = {
      {"empty object", "{}", 400},
      {"blank message", R"({"message":"   \t\n"})", 400},
      {"null message", R"({"message":null})", 400},
      {"number message", R"({"message":7})", 400},
      {"list message", R"({"message":["a"]})", 400},
      {"not an object", R"(["message"])", 400},
      {"not JSON", "message=hi", 400},
      {"extra keys", R"({"message":"where is the theme","history":[1,2],"x":{}})", 200},
      {"trailing text after the value", R"({"message":"theme"} garbage)", 200},
      {"invalid UTF-8",
       "{\"message\":\"th\xff\xfe"
       "eme\"}",
       200},
      {"NUL characters", R"({"message":"a\u0000b\u0000 theme"})", 200},
      {"mixed scripts", R"({"message":"каде е theme ΑΒΓ 主题"})", 200},
  };
  for (const Case& c : cases) {
    auto r = h.send("POST", "/api/zu/chat", c.body);
    ASSERT_OK(r) << c.name;
    EXPECT_EQ(r->Status, c.status) << c.name << ": " << r->Body;
    if (c.status == 400) {
      EXPECT_EQ(r->Body, "message required\n") << c.name;
    } else {
      EXPECT_EQ(framesOf(r->Body).size(), 2u) << c.name;
    }
  }

  // A message of almost the whole limit is answered.
  std::string big(maxJSONRequestBytes - 64, 'a');
  for (size_t i = 0; i < big.size(); i += 50) big[i] = ' ';
  auto r = h.send("POST", "/api/zu/chat", R"({"message":")" + big + "\"}");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);

  // A declared body over the limit is refused before the handler runs.
  std::string over(maxJSONRequestBytes + 1, ' ');
  r = h.send("POST", "/api/zu/chat", over);
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 413);
  EXPECT_EQ(r->Body, "request is too large\n");
}

TEST(ZUChatRoute, ChunkedBodyPastTheLimitIsTooLarge) {
  Harness h(quiet());
  h.srv->zuCapabilities = [] { return guideList(); };
  auto c = testsupport::RawConn::Dial(h.port, 10s);
  ASSERT_OK(c);
  std::string head = "POST /api/zu/chat HTTP/1.1\r\nHost: " + h.host() + "\r\nOrigin: http://" + h.host() +
                     "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string body = "{\"message\":\"" + std::string(maxJSONRequestBytes + 10, 'a') + "\"}";
  std::string chunked;
  for (size_t i = 0; i < body.size(); i += 65536) {
    std::string piece = body.substr(i, 65536);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  ASSERT_OK(c->Send(head));
  (void)c->Send(chunked);  // the server may stop reading at the limit
  auto r = c->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 413);
  EXPECT_EQ(r->Body, "request is too large\n");
}

TEST(ZUChatRoute, TwoFramesOnlyAfterTheReplyIsBuilt) {
  Harness h(quiet());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> building{false};
  h.srv->zuCapabilities = [&] {
    building = true;
    released.wait();
    return guideList();
  };
  auto conn = testsupport::RawConn::Dial(h.port, 10s);
  ASSERT_OK(conn);
  const std::string body = R"({"message":"where is the theme"})";
  ASSERT_OK(conn->Send("POST /api/zu/chat HTTP/1.1\r\nHost: " + h.host() + "\r\nOrigin: http://" + h.host() +
                       "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(eventually([&] { return building.load(); }));
  conn->SetTimeout(150ms);
  EXPECT_ERR(conn->ReadHead()) << "a byte was written before the reply was built";
  release.set_value();
  conn->SetTimeout(10s);
  auto r = conn->ReadResponse();
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r->Headers.Get("Cache-Control"), "no-cache");
  EXPECT_TRUE(r->Body.starts_with("data: {\"text\":\"reading your question\",\"type\":\"status\"}\n\n")) << r->Body;
  std::vector<Value> frames = framesOf(r->Body);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].Find("type")->String(), "final");
  const Value* reply = frames[1].Find("reply");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->Find("answer")->String(), "\"Theme\" is a control on the Settings screen, under \"Appearance\".");
  EXPECT_EQ(reply->Find("basis")->String(), "cited");
  EXPECT_EQ(reply->Find("stage")->String(), "app and base knowledge");
  EXPECT_EQ(reply->Find("language")->String(), "en");
  // "reply" comes before "type" in the frame.
  size_t final = r->Body.find("data: {\"reply\":");
  EXPECT_NE(final, std::string::npos);
  EXPECT_NE(r->Body.find("\"type\":\"final\"}\n\n", final), std::string::npos);
}

TEST(ZUChatRoute, NoFinalFrameAfterTheClientLeft) {
  Harness h(quiet());
  // One question whose reply is held while the client hangs up; the reply
  // is let go once the server has had `grace` to see the client leave, and
  // what reached the client after its hang-up is given.
  struct held {
    std::atomic<bool> building{false};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
  };
  std::mutex mu;
  std::shared_ptr<held> now;
  h.srv->zuCapabilities = [&] {
    std::shared_ptr<held> round;
    {
      std::lock_guard lock(mu);
      round = now;
    }
    if (!round) return guideList();
    round->building = true;
    round->released.wait();
    return guideList();
  };
  auto leftover = [&](std::chrono::milliseconds grace) -> std::string {
    auto round = std::make_shared<held>();
    {
      std::lock_guard lock(mu);
      now = round;
    }
    auto conn = testsupport::RawConn::Dial(h.port, 10s);
    EXPECT_OK(conn);
    if (!conn) return "";
    const std::string body = R"({"message":"where is the theme"})";
    EXPECT_OK(conn->Send("POST /api/zu/chat HTTP/1.1\r\nHost: " + h.host() + "\r\nOrigin: http://" + h.host() +
                         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body));
    EXPECT_TRUE(eventually([&] { return round->building.load(); }));
    conn->ShutdownWrite();
    std::this_thread::sleep_for(grace);
    round->release.set_value();
    EXPECT_TRUE(conn->WaitClosed(10s));
    auto rest = conn->ReadResponse();
    return rest ? rest->Body : "";
  };
  // The server sees a hang-up on a watcher thread of its own, which a busy
  // machine can keep from running for a while: a reply let go before then is
  // rightly sent whole. So the hang-up is tried with a longer grace each
  // time; a server that never stops the reply for a client gone sends the
  // final frame in every try.
  std::string rest;
  for (auto grace : {100ms, 1000ms, 5000ms}) {
    rest = leftover(grace);
    if (!core::Contains(rest, "\"type\":\"final\"")) break;
  }
  EXPECT_FALSE(core::Contains(rest, "\"type\":\"final\"")) << rest;
}

TEST(ZUChatRoute, SingleReplyAndProtectiveLayers) {
  Harness h(quiet());
  h.srv->zuCapabilities = [] { return guideList(); };
  h.srv->chatSingleReply = true;
  auto r = h.send("POST", "/api/zu/chat", R"({"message":"каде е темата Theme"})");
  ASSERT_OK(r);
  EXPECT_EQ(r->Status, 200);
  EXPECT_EQ(r->Headers.Get("Content-Type"), "application/json");
  Value v;
  ASSERT_OK(core::json::Unmarshal(r->Body, v));
  EXPECT_EQ(v.Find("language")->String(), "mk");
  EXPECT_EQ(v.Find("answer")->String(), "„Theme“ е контрола на екранот Settings, под „Appearance“.");

  const std::string body = R"({"message":"theme"})";
  auto foreign = h.raw("POST", "/api/zu/chat", "example.com", "Content-Type: application/json\r\n", body);
  ASSERT_OK(foreign);
  EXPECT_EQ(foreign->Status, 403);
  auto crossSite = h.raw("POST", "/api/zu/chat", h.host(),
                         "Origin: http://evil.example\r\nContent-Type: application/json\r\n", body);
  ASSERT_OK(crossSite);
  EXPECT_EQ(crossSite->Status, 403);
  auto fetchSite =
      h.raw("POST", "/api/zu/chat", h.host(), "Sec-Fetch-Site: cross-site\r\nContent-Type: application/json\r\n", body);
  ASSERT_OK(fetchSite);
  EXPECT_EQ(fetchSite->Status, 403);
}

TEST(ZUAnswer, ListUnavailableAndFinishing) {
  Harness h(quiet());
  h.srv->zuCapabilities = [] { return failedList(); };
  ZUReply broken = h.srv->zuAnswer("where is the theme");
  EXPECT_EQ(core::json::Marshal(broken).value(),
            "{\"answer\":\"I cannot answer questions about this app right now: the app's own capability list did not "
            "load in this build.\",\"route\":\"answered on this computer by looking your question up in the app's "
            "own capability list and finding nothing; no model was used and nothing was read from your "
            "library\",\"stage\":\"app and base knowledge\"}");
  // Asked in Macedonian, it says so in Macedonian and names its language.
  ZUReply brokenMk = h.srv->zuAnswer("каде е темата");
  EXPECT_EQ(brokenMk.Answer, zuT("mk", "unavailable.answer"));
  EXPECT_EQ(brokenMk.Route, zuT("mk", "route.miss"));
  EXPECT_EQ(brokenMk.Language, "mk");

  h.srv->zuCapabilities = [] { return guideList(); };
  ZUReply miss = h.srv->zuAnswer("frobnicate the quux");
  EXPECT_EQ(miss.Basis, "reading");
  EXPECT_EQ(miss.Language, "en");
  EXPECT_EQ(miss.Nudge, zuT("en", "miss.nudge"));
  EXPECT_FALSE(miss.Reading.empty());

  // A citation saying nothing was read makes the reply a reading, in either
  // language.
  zuUnderstanding asked;
  asked.lang = "mk";
  asked.resolution.Kind = "action";
  for (const std::string& citation :
       {zuBaseCitationMk({}), zuBaseCitation({}), zuT("mk", "cite.list", 1) + zuT("mk", "cite.noEntry")}) {
    ZUReply nothing;
    nothing.Language = "mk";
    nothing.Citation = citation;
    zuFinish(nothing, asked);
    EXPECT_EQ(nothing.Basis, "reading") << citation;
  }
  ZUReply cited;
  cited.Language = "mk";
  cited.Citation = zuBaseCitationMk({ZUFact{"1", "од твојата библиотека, 1 извор"}});
  zuFinish(cited, asked);
  EXPECT_EQ(cited.Basis, "cited");
}

// The embedded list answers through the same path.
TEST(ZUAnswer, EmbeddedList) {
  Harness h(quiet());
  ASSERT_OK(appmanifest::Load().Err);
  ZUReply gen = h.srv->zuAnswer("gen_model");
  EXPECT_TRUE(core::Contains(gen.Citation, "— Settings → Advanced — local AI and setup → Answer-writing model"))
      << gen.Citation;
  EXPECT_FALSE(core::Contains(gen.Citation, "setting/gen-model")) << gen.Citation;
  EXPECT_EQ(gen.Basis, "cited");
  EXPECT_EQ(gen.Current, "this computer is running with: " + h.cfg.GenModel);
  EXPECT_EQ(gen.Live, "Right now VE MO cannot reach the local AI on this computer.");

  ZUReply mk = h.srv->zuAnswer("сакам апликацијата на македонски јазик");
  EXPECT_EQ(mk.Language, "mk");
  EXPECT_EQ(mk.Answer, zuT("mk", "language.plain"));
  ASSERT_FALSE(mk.Candidates.empty());
  EXPECT_EQ(mk.Candidates[0].Question, "!learn reply in Macedonian");

  // A base question is answered from a reading of the (empty) library,
  // with the fact's source as its citation.
  ASSERT_EQ(appmanifest::Load().List.Resolve("how many sources are in my library").Kind, "base");
  ZUReply base = h.srv->zuAnswer("how many sources are in my library");
  EXPECT_EQ(base.Answer, "Your library holds no sources yet, so there is nothing for me to count.");
  EXPECT_TRUE(core::Contains(base.Reading, "these are the counts")) << base.Reading;
  EXPECT_EQ(base.Nudge, zuT("en", "nudge.base"));
  EXPECT_EQ(base.Citation, "read from your own base on this computer — from your library, 0 sources");
  EXPECT_EQ(base.Basis, "cited");
}

// Lines of the page the capability list names with their own answers: the
// header's demo-services line, and restoring a backup (a command run with
// VE MO stopped, shown on the Backup card), in English and in Macedonian.
TEST(ZUAnswer, DemoServicesAndRestoreHaveTheirOwnAnswers) {
  Harness h(quiet());
  ASSERT_OK(appmanifest::Load().Err);
  for (const char* question : {"why does it say demo services?", "што значи demo services?"}) {
    SCOPED_TRACE(question);
    ZUReply demo = h.srv->zuAnswer(question);
    EXPECT_EQ(demo.Basis, "cited");
    EXPECT_TRUE(core::Contains(demo.Answer, "Demo services")) << demo.Answer;
    EXPECT_TRUE(core::Contains(demo.Citation, "Header → Demo services")) << demo.Citation;
    EXPECT_TRUE(core::Contains(demo.Detail, "stand-ins answer in their place")) << demo.Detail;
    EXPECT_TRUE(core::Contains(demo.Detail, "simulated")) << demo.Detail;
    EXPECT_TRUE(core::Contains(demo.Detail, "README")) << demo.Detail;
  }

  ZUReply restore = h.srv->zuAnswer("how do I restore a backup?");
  EXPECT_EQ(restore.Basis, "cited");
  EXPECT_TRUE(core::Contains(restore.Answer, "Restore a backup")) << restore.Answer;
  EXPECT_TRUE(core::Contains(restore.Detail, "close VE MO, then run vemo -restore <archive>")) << restore.Detail;
  EXPECT_TRUE(core::Contains(restore.Detail, "this line shows the exact command")) << restore.Detail;
  ASSERT_FALSE(restore.Candidates.empty());
  EXPECT_EQ(restore.Candidates[0].Label, "Open Settings → Backup");

  // In Macedonian the question reads as the restore intent, with its own answer.
  ZUReply mk = h.srv->zuAnswer("како да вратам резервна копија?");
  EXPECT_EQ(mk.Language, "mk");
  EXPECT_EQ(mk.Answer, zuT("mk", "restore.plain"));
  EXPECT_EQ(mk.Reading, zuT("mk", "intent.restore"));
  EXPECT_TRUE(core::Contains(mk.Answer, "vemo -restore <archive>")) << mk.Answer;
  ASSERT_FALSE(mk.Candidates.empty());
  EXPECT_EQ(mk.Candidates[0].Label, "Отвори Settings → Backup");
  EXPECT_EQ(mk.Candidates[0].Confirm, zuT("mk", "nav.confirm"));
}

// What VE MO does after a crash, a kill or a power cut is answered from the
// capability list's entries for it, in the language of the question: one
// answer naming the check at start, the documents to import again, the
// cut-import card, the repair and the terminal command. A question naming one
// of them gets that entry; questions about other things get neither.
TEST(ZUAnswer, CrashQuestionsAreAnsweredFromTheCrashEntries) {
  Harness h(quiet());
  ASSERT_OK(appmanifest::Load().Err);
  const std::string cited = "Your library needs attention; An import was cut short; Needs importing again; "
                            "Repair the library; Repair in a terminal";
  struct Case {
    const char* question;
    const char* language;  // of the reply; "mk-Latn" is the Macedonian answer in Latin letters
    // In Latin letters, "веќе" and "пишува" of the answer as the person
    // would type them, and as they would not.
    std::vector<std::string> spelled{}, notSpelled{};
  } cases[] = {
      {"what happens if my computer loses power during an import?", "en"},
      {"what if VE MO crashes?", "en"},
      {"VE MO froze during an import, did I lose anything?", "en"},
      {"I killed VE MO in the middle of an import", "en"},
      {"can I lose my documents if the computer shuts down?", "en"},
      {"what if my laptop battery dies during an import?", "en"},
      {"што ќе се случи ако компјутерот остане без струја за време на увоз?", "mk"},
      {"што ако падне VE MO?", "mk"},
      {"дали може да се изгубат документи ако компјутерот се исклучи?", "mk"},
      {"Što će se sluči ako kompjuterot ostane bez struja za vreme na uvoz?", "mk-Latn", {"veće", "pišuva"},
       {"vekje", "pishuva", "veḱe"}},
      {"Ḱe gi izgubam li dokumentite ako padne VE MO?", "mk-Latn", {"veḱe", "pišuva"}, {"vekje", "pishuva", "veće"}},
      {"shto ke se sluchi ako kompjuterot ostane bez struja za vreme na uvoz?", "mk-Latn", {"vekje", "pishuva"},
       {"veće", "pišuva", "veḱe"}},
      {"kako da go vratam uvozot po pad na strujata?", "mk-Latn", {"vekje", "pishuva"}, {"veće", "pišuva"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    ZUReply r = h.srv->zuReplyForServer(c.question);
    EXPECT_EQ(r.Language, c.language);
    const std::string lang = std::string(c.language) == "en" ? "en" : "mk";
    std::string plain = zuT(lang, "crash.plain");
    if (std::string(c.language) == "mk-Latn") plain = zuLatinFromCyrillic(plain, zuLatinLettersOf(c.question));
    EXPECT_EQ(r.Answer, plain);
    for (const std::string& w : c.spelled) EXPECT_TRUE(core::Contains(r.Answer, w)) << w;
    for (const std::string& w : c.notSpelled) EXPECT_FALSE(core::Contains(r.Answer, w)) << w;
    // In Latin letters the page is told which runs are English, and only those.
    if (std::string(c.language) == "mk-Latn") {
      for (const char* run : {"Run the rest", "Needs importing again", "Repair the library", "Documents to import again"})
        EXPECT_NE(std::find(r.English.begin(), r.English.end(), run), r.English.end()) << run;
      std::string shown = r.Answer + r.Citation + r.Nudge + r.Route + r.Reading;
      for (const ZUCandidate& card : r.Candidates) shown += card.Label + card.Confirm + card.Effect + card.Why;
      for (const std::string& run : r.English) {
        EXPECT_TRUE(core::Contains(shown, run)) << run;
        for (const char* mk : {"pishuva", "pišuva", "biblioteka", "ja "})
          EXPECT_FALSE(core::Contains(run, mk)) << run;
      }
    } else {
      EXPECT_TRUE(r.English.empty()) << ::testing::PrintToString(r.English);
    }
    // Where no repair can help, the page offers none: the answer says so and
    // names what helps instead, in the reply's own language and letters.
    std::string noRepair = lang == "en" ? "Where no repair can help" : "Каде што ниедна поправка не може да помогне";
    std::string helps = lang == "en" ? "start the version that wrote the marker, restart VE MO, or restore a backup"
                                     : "стартувај ја верзијата што го напишала маркерот";
    if (std::string(c.language) == "mk-Latn") {
      noRepair = zuLatinFromCyrillic(noRepair, zuLatinLettersOf(c.question));
      helps = zuLatinFromCyrillic(helps, zuLatinLettersOf(c.question));
    }
    EXPECT_TRUE(core::Contains(r.Answer, noRepair)) << r.Answer;
    EXPECT_TRUE(core::Contains(r.Answer, helps)) << r.Answer;
    EXPECT_TRUE(core::Contains(r.Answer, "vemo --repair-library")) << r.Answer;
    EXPECT_TRUE(core::Contains(r.Answer, "Run the rest")) << r.Answer;
    EXPECT_TRUE(core::Contains(r.Answer, "Needs importing again")) << r.Answer;
    EXPECT_TRUE(core::Contains(r.Citation, cited)) << r.Citation;
    EXPECT_EQ(r.Basis, "reading");
    ASSERT_FALSE(r.Candidates.empty());
    EXPECT_EQ(r.Candidates[0].Screen, "kb");
    EXPECT_EQ(r.Candidates[0].Target, "#kb-reimport-list");
  }
  EXPECT_EQ(h.srv->zuAnswer("what if VE MO crashes?").Candidates[0].Label,
            "Open Knowledge base → Documents to import again");

  // A question naming one part gets that part's own entry.
  ZUReply rest = h.srv->zuAnswer("what does Run the rest do?");
  EXPECT_TRUE(core::Contains(rest.Answer, "An import was cut short")) << rest.Answer;
  EXPECT_TRUE(core::Contains(rest.Detail, "files already imported are skipped")) << rest.Detail;
  ZUReply repair = h.srv->zuAnswer("how do I repair the library?");
  EXPECT_TRUE(core::Contains(repair.Answer, "Repair the library")) << repair.Answer;
  EXPECT_TRUE(core::Contains(repair.Detail, "vemo --repair-library")) << repair.Detail;

  for (const char* other : {"how do I import a folder?", "how do I remove a document", "how do I power off VE MO",
                            "what happens during an import?", "how do I restore a backup?", "repair my models",
                            "how do I shut down VE MO?", "import my documents", "how do I turn off my computer?",
                            "како да ги увезам документите?"}) {
    SCOPED_TRACE(other);
    ZUReply r = h.srv->zuAnswer(other);
    EXPECT_NE(r.Answer, zuT("en", "crash.plain"));
    EXPECT_FALSE(core::Contains(r.Citation, "An import was cut short")) << r.Citation;
    EXPECT_FALSE(core::Contains(r.Citation, "Your library needs attention")) << r.Citation;
  }
}

// A reply quotes the person's own words: a Macedonian word the app does not
// use is named as it was typed, never as the English it was read as.
TEST(ZUAnswer, QuotesOnlyWordsThePersonWrote) {
  Harness h(quiet());
  struct Case {
    const char* question;
    const char* quoted;   // the person's word, as the reply must name it
    const char* english;  // what it was read as, which the reply must not show
  } cases[] = {
      {"што е лаптоп?", "за лаптоп,", "laptop"},
      {"shto e laptopot?", "za laptopot,", "za laptop,"},
      {"Što e laptopot?", "za laptopot,", "za laptop,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.question);
    ZUReply r = h.srv->zuReplyForServer(c.question);
    EXPECT_TRUE(core::Contains(r.Reading, c.quoted)) << r.Reading;
    for (const std::string& text : {r.Answer, r.Reading, r.Nudge})
      EXPECT_FALSE(core::Contains(text, c.english)) << text;
  }
  // An English word is quoted as written, in an English or a Macedonian question.
  EXPECT_TRUE(core::Contains(h.srv->zuReplyForServer("what is a frobnicator?").Answer, "\"frobnicator\""));
  EXPECT_TRUE(core::Contains(h.srv->zuReplyForServer("што е frobnicator?").Answer, "„frobnicator“"));
}

// The live facts: the library of a real manifest and the model server's
// loaded models, whatever way it fails.
TEST(ZUFacts, LibraryAndLocalAI) {
  auto ollama = ScriptedServer::Start();
  ASSERT_OK(ollama);
  Harness h(HarnessOptions{.standins = false, .configure = [&](config::Config& c) { c.OllamaURL = (*ollama)->URL(); }});
  indexer::DocRecord a;
  a.DocID = "a";
  a.Title = "A";
  a.Chunks = 3;
  indexer::DocRecord b;
  b.DocID = "b";
  b.Title = "B";
  b.Chunks = -2;
  ASSERT_OK(h.manifest->Record(a));
  ASSERT_OK(h.manifest->Record(b));
  appmanifest::Entry live{.ID = "screen/kb", .Kind = "screen", .Live = {"library", "local_ai", "unknown"}};

  Reply slow = Reply::JSON(R"({"models":[{"name":"late"}]})");
  slow.Injected.Delay = 1500ms;
  struct Case {
    const char* name;
    Reply reply;
    bool up;
    std::vector<std::string> models;
  } cases[] = {
      {"loaded",
       Reply::JSON(R"({"models":[{"name":"qwen2.5:3b"},{"name":"bge-m3"}]})"),
       true,
       {"qwen2.5:3b", "bge-m3"}},
      {"none loaded", Reply::JSON(R"({"models":[]})"), true, {}},
      {"slower than a second", slow, false, {}},
      {"status 500", Reply::JSON(R"({"models":[]})", 500), false, {}},
      {"not JSON", Reply::Text("hello"), false, {}},
      {"models null", Reply::JSON(R"({"models":null})"), false, {}},
  };
  std::mutex mu;
  Reply current;
  ASSERT_OK((*ollama)->Route("GET /api/ps", [&](const demo::RecordedRequest&) {
    std::lock_guard lock(mu);
    return current;
  }));
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      current = c.reply;
    }
    zuFacts f = h.srv->zuFactsFor(live);
    EXPECT_TRUE(f.libraryRead) << c.name;
    EXPECT_EQ(f.librarySources, 2) << c.name;
    EXPECT_EQ(f.libraryPassages, 3) << c.name;
    EXPECT_TRUE(f.localAIRead) << c.name;
    EXPECT_EQ(f.localAIUp, c.up) << c.name;
    EXPECT_EQ(f.loadedModels, c.models) << c.name;
    EXPECT_FALSE(f.currentRead) << c.name;
  }
}

TEST(ZUFacts, NoModelServerAddressSaysNothing) {
  Harness h(HarnessOptions{.standins = false, .configure = [](config::Config& c) { c.OllamaURL = "  "; }});
  appmanifest::Entry live{
      .ID = "setting/gen-model", .Kind = "setting", .SettingKey = "gen_model", .Live = {"local_ai"}};
  zuFacts f = h.srv->zuFactsFor(live);
  EXPECT_FALSE(f.localAIRead);
  EXPECT_EQ(zuLiveSentence(live, f), "");
  EXPECT_TRUE(f.currentRead);
  EXPECT_EQ(f.currentSetting, h.cfg.GenModel);
}

}  // namespace
}  // namespace vemo::server::testing

namespace vemo::server::testing {
namespace {

TEST(ZURecords, OneLedgerPerServerInTheDataFolder) {
  Harness h(quiet());
  h.srv->zuClock = [] { return core::Unix(1'780'000'000, 0); };
  auto first = h.srv->zuRecords();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, h.srv->zuRecords());
  EXPECT_EQ(first->Path(), h.dir / "zu.json");
  ZURecord r;
  r.Action = "open";
  r.What = "Settings";
  r.Decision = "confirmed";
  auto id = first->Open(r);
  ASSERT_OK(id);
  EXPECT_EQ(*id, "zu-1");
  EXPECT_EQ(first->List()[0].At, core::Unix(1'780'000'000, 0)) << "the line is stamped by the server's clock";
}

}  // namespace
}  // namespace vemo::server::testing
