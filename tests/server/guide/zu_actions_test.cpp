// Refusals with their status, also when wrapped; the refusal of an action
// that could not be recorded first; the plain-text refusal writer; the
// outcome record; and the outcome of a line that could not be closed.
#include <string>

#include <gtest/gtest.h>

#include "internal/core/json.h"
#include "internal/server/guide/zu_actions.h"
#include "internal/server/guide/zu_record.h"
#include "tests/support/assertions.h"
#include "tests/support/rawclient.h"
#include "tests/support/temp_dir.h"
#include "internal/demo/scripted_server.h"

namespace vemo::server {
namespace {

using namespace std::chrono_literals;

TEST(ZURefusals, RecognisedAlsoWhenWrapped) {
  core::Error refused = zuRefuse(409, "the task %q is already running (%d steps)", "import \"site\"", 3);
  EXPECT_EQ(refused.message(), "the task \"import \\\"site\\\"\" is already running (3 steps)");
  const zuActError* a = refused.As<zuActError>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Status, 409);
  core::Error wrapped = core::Errorf("apply card: {}", refused);
  ASSERT_NE(wrapped.As<zuActError>(), nullptr);
  EXPECT_EQ(wrapped.As<zuActError>()->Text, refused.message());
  EXPECT_EQ(zuRefuse(400, "100% sure").message(), "100% sure") << "no arguments: the text as given";

  core::Error cannot = zuCannotRecord(core::NewError("write ZU's record: disk full"));
  ASSERT_NE(cannot.As<zuActError>(), nullptr);
  EXPECT_EQ(cannot.As<zuActError>()->Status, 503);
  EXPECT_EQ(cannot.message(),
            "I did not do it, because I could not write it into my own record first, and I will not do anything I "
            "cannot show you afterwards. write ZU's record: disk full");
}

TEST(ZURefusals, WrittenAsPlainText) {
  auto server = demo::ScriptedServer::Start();
  ASSERT_OK(server);
  struct Case {
    const char* path;
    core::Error err;
    int status;
    std::string body;
  } cases[] = {
      {"/refused", zuRefuse(409, "Not now."), 409, "Not now.\n"},
      {"/wrapped", core::Errorf("context: {}", zuRefuse(404, "No such card.")), 404, "No such card.\n"},
      {"/plain", core::NewError("something broke"), 500, "something broke\n"},
      {"/cannot", zuCannotRecord(core::NewError("x")), 503,
       "I did not do it, because I could not write it into my own record first, and I will not do anything I "
       "cannot show you afterwards. x\n"},
  };
  for (const Case& c : cases) {
    core::Error err = c.err;
    ASSERT_OK((*server)->Handle(std::string("GET ") + c.path, [err](httpserver::ResponseWriter& w,
                                                                    httpserver::Request&) { zuWriteRefusal(w, err); }));
  }
  for (const Case& c : cases) {
    auto conn = testsupport::RawConn::Dial((*server)->Port(), 10s);
    ASSERT_OK(conn);
    ASSERT_OK(conn->Send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    auto r = conn->ReadResponse();
    ASSERT_OK(r);
    EXPECT_EQ(r->Status, c.status) << c.path;
    EXPECT_EQ(r->Body, c.body) << c.path;
    EXPECT_EQ(r->Headers.Get("Content-Type"), "text/plain; charset=utf-8") << c.path;
    EXPECT_EQ(r->Headers.Get("X-Content-Type-Options"), "nosniff") << c.path;
  }
}

TEST(ZUOutcome, RecordAndCloseFailure) {
  ZUActOutcome o;
  o.Applied = true;
  o.Decision = "confirmed";
  o.Outcome = "Opened Settings.";
  o.Route = "r";
  o.RecordID = "zu-3";
  o.Screen = "settings";
  EXPECT_EQ(core::json::Marshal(o).value(),
            "{\"applied\":true,\"decision\":\"confirmed\",\"outcome\":\"Opened Settings.\",\"route\":\"r\","
            "\"record_id\":\"zu-3\",\"screen\":\"settings\"}");
  EXPECT_EQ(core::json::Marshal(ZUActOutcome{}).value(),
            "{\"applied\":false,\"decision\":\"\",\"outcome\":\"\",\"route\":\"\"}");

  vemo::testing::TempDir dir;
  auto ledger = zuLedger::load(dir.path(), zuLedgerFileOpsOver(persist::osFileOps()), nullptr);
  ZURecord line;
  line.Action = "open";
  line.What = "Settings";
  line.Decision = "confirmed";
  auto id = ledger->Open(line);
  ASSERT_OK(id);
  EXPECT_EQ(zuCloseWithOutcome(*ledger, *id, "Opened Settings."), "Opened Settings.");
  EXPECT_EQ(ledger->List()[0].Outcome, "Opened Settings.");
  EXPECT_EQ(zuCloseWithOutcome(*ledger, "zu-9", "Filed 2 sources."),
            "Filed 2 sources. (I could not add the outcome to my record: ZU's record has no line \"zu-9\")");
}

}  // namespace
}  // namespace vemo::server
