// The vemo-standins program started as a child process, under the names the
// launcher uses ("qdrant", "ollama"), answering over HTTP.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "internal/core/context.h"
#include "internal/platform/env.h"
#include "internal/platform/process.h"
#include "tests/demo/http.h"
#include "internal/demo/standin.h"
#include "tests/support/assertions.h"
#include "tests/support/listener.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vemo::demo {
namespace {

namespace fs = std::filesystem;

// A port nothing listens on, reserved among the test processes and below
// the ephemeral range, so no other test takes it before the stand-in binds.
uint16_t freePort() { return testsupport::FreeLoopbackPort(); }

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(tmp_.Err());
    for (const char* name : {"qdrant", "ollama"}) fs::create_symlink(VEMO_STANDINS_BIN, dir_ / name);
  }

  platform::Command command(const std::string& name, std::vector<std::string> args,
                            std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    platform::Command c;
    c.Path = (dir_ / name).string();
    c.Args = {c.Path};
    c.Args.insert(c.Args.end(), args.begin(), args.end());
    env.emplace_back("HTTP_PROXY", std::nullopt);
    env.emplace_back("http_proxy", std::nullopt);
    c.Env = platform::ChildEnv(env);
    c.Dir = dir_.string();
    return c;
  }

  // Polls url until it answers 200 (at most a minute: a loaded machine may
  // start the program slowly).
  httpclient::Response waitUp(const std::string& url) {
    httpclient::Request req;
    req.URL = url;
    for (int i = 0; i < 1200; ++i) {
      auto res = testClient().Do(core::Context::Background(), req);
      if (res && res->StatusCode == 200) return *res;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << url << " did not come up";
    return {};
  }

  // Polls url until anything answers it, whatever the status: for a server
  // with no route that answers 200 to a plain look.
  void waitListening(const std::string& url) {
    httpclient::Request req;
    req.URL = url;
    for (int i = 0; i < 1200; ++i) {
      if (testClient().Do(core::Context::Background(), req)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << url << " never answered";
  }

  vemo::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST_F(ProgramTest, RunsAsQdrant) {
  auto version = platform::Run(core::Context::Background(), command("qdrant", {"--version"}, {}));
  EXPECT_OK(version.Err);
  EXPECT_EQ(version.Stdout, "qdrant 1.18.2\n");

  uint16_t port = freePort();
  std::string snaps = (dir_ / "snaps").string();
  auto proc = platform::Process::Start(core::Context::Background(),
                                       command("qdrant", {},
                                               {{"QDRANT__SERVICE__HOST", "127.0.0.1"},
                                                {"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
                                                {"QDRANT__STORAGE__STORAGE_PATH", (dir_ / "storage").string()},
                                                {"QDRANT__STORAGE__SNAPSHOTS_PATH", snaps}}));
  ASSERT_OK(proc);
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto root = waitUp(base + "/");
  EXPECT_EQ(at(parse(root.Body), "version").String(), "1.18.2");

  EXPECT_EQ(call("PUT", base + "/collections/vemo", R"({"vectors": {"size": 3, "distance": "Cosine"}})").StatusCode,
            200);
  EXPECT_EQ(call("PUT", base + "/collections/vemo/points?wait=true", R"({"points": [{"id": 1, "vector": [1, 2, 3]}]})")
                .StatusCode,
            200);
  EXPECT_EQ(at(parse(call("GET", base + "/collections/vemo").Body), "result.points_count").Uint64(), 1u);
  auto snap = call("POST", base + "/collections/vemo/snapshots?wait=true");
  ASSERT_EQ(snap.StatusCode, 200);
  EXPECT_TRUE(fs::exists(fs::path(snaps) / "vemo" / at(parse(snap.Body), "result.name").String()));

  ASSERT_EQ(kill((*proc)->Pid(), SIGTERM), 0);
  auto res = (*proc)->Wait();
  EXPECT_OK(res.Err) << res.Stderr;
  EXPECT_EQ(res.ExitCode, 0);
  EXPECT_NE(res.Stdout.find("points in memory"), std::string::npos) << res.Stdout;

  // A second start over the same storage has the collection and its point.
  auto again = platform::Process::Start(core::Context::Background(),
                                        command("qdrant", {},
                                                {{"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
                                                 {"QDRANT__STORAGE__STORAGE_PATH", (dir_ / "storage").string()},
                                                 {"QDRANT__STORAGE__SNAPSHOTS_PATH", snaps}}));
  ASSERT_OK(again);
  waitUp(base + "/");
  auto kept = parse(call("GET", base + "/collections/vemo").Body);
  EXPECT_EQ(at(kept, "result.points_count").Uint64(), 1u);
  EXPECT_EQ(at(kept, "result.config.params.vectors.size").Uint64(), 3u);
  // A collection deleted before an orderly stop is gone after the next start.
  EXPECT_EQ(call("DELETE", base + "/collections/vemo").StatusCode, 200);
  ASSERT_EQ(kill((*again)->Pid(), SIGINT), 0);
  EXPECT_EQ((*again)->Wait().ExitCode, 0);
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "storage"))
    EXPECT_NE(e.path().extension(), ".snapshot") << "a deleted collection is still kept: " << e.path();

  auto help = platform::Run(core::Context::Background(), command("qdrant", {"--help"}, {}));
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_NE(help.Stderr.find("loaded from that folder at start and written back at an orderly"), std::string::npos)
      << help.Stderr;
}

// The qdrant program keeps every point it answered for: through an orderly
// stop, and through a kill (a launcher's stop whose grace ran out, a crash)
// at any moment after the answer.
TEST_F(ProgramTest, QdrantKeepsEveryAnsweredPointThroughAStopOrAKill) {
  constexpr int kPoints = 10000, kBatch = 500;
  struct Case {
    const char* what;
    int signal;
  };
  for (const Case& c : {Case{"stopped with SIGTERM", SIGTERM}, Case{"killed after the last answer", SIGKILL}}) {
    SCOPED_TRACE(c.what);
    const std::string storage = (dir_ / (std::string("storage-") + std::to_string(c.signal))).string();
    const uint16_t port = freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto start = [&] {
      return platform::Process::Start(core::Context::Background(),
                                      command("qdrant", {},
                                              {{"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
                                               {"QDRANT__STORAGE__STORAGE_PATH", storage},
                                               {"QDRANT__STORAGE__SNAPSHOTS_PATH", (dir_ / "snaps").string()}}));
    };
    auto proc = start();
    ASSERT_OK(proc);
    waitUp(base + "/");
    ASSERT_EQ(call("PUT", base + "/collections/vemo", R"({"vectors": {"size": 4, "distance": "Cosine"}})").StatusCode,
              200);
    for (int first = 0; first < kPoints; first += kBatch) {
      std::string body = R"({"points":[)";
      for (int id = first; id < first + kBatch; ++id) {
        if (id > first) body += ',';
        body += fmt::format(R"({{"id":{},"vector":[1,{},0.5,0.25],"payload":{{"doc_id":"doc-{}"}}}})", id + 1, id, id);
      }
      body += "]}";
      ASSERT_EQ(call("PUT", base + "/collections/vemo/points?wait=true", body).StatusCode, 200);
    }
    // A payload change and a removal are kept as well as the writes.
    ASSERT_EQ(call("POST", base + "/collections/vemo/points/payload?wait=true",
                   R"({"payload":{"level":"leaf"},"points":[7]})")
                  .StatusCode,
              200);
    ASSERT_EQ(call("POST", base + "/collections/vemo/points/delete?wait=true", R"({"points":[8]})").StatusCode, 200);

    // A second program on the same folder is refused while this one runs.
    auto [bounded, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(60));
    core::CancelScope scope(cancel);
    auto second = platform::Run(bounded,
                                command("qdrant", {},
                                        {{"QDRANT__SERVICE__HTTP_PORT", std::to_string(freePort())},
                                         {"QDRANT__STORAGE__STORAGE_PATH", storage}}));
    EXPECT_EQ(second.ExitCode, 1);
    EXPECT_NE(second.Stderr.find("in use by another qdrant"), std::string::npos) << second.Stderr;

    ASSERT_EQ(kill((*proc)->Pid(), c.signal), 0);
    (void)(*proc)->Wait();

    auto again = start();
    ASSERT_OK(again);
    waitUp(base + "/");
    auto count = parse(call("POST", base + "/collections/vemo/points/count", R"({"exact":true})").Body);
    EXPECT_EQ(at(count, "result.count").Uint64(), static_cast<uint64_t>(kPoints - 1));
    auto seven = parse(call("GET", base + "/collections/vemo/points/7").Body);
    EXPECT_EQ(at(seven, "result.payload.level").String(), "leaf");
    EXPECT_EQ(at(seven, "result.payload.doc_id").String(), "doc-6");
    EXPECT_EQ(call("GET", base + "/collections/vemo/points/8").StatusCode, 404);
    ASSERT_EQ(kill((*again)->Pid(), SIGTERM), 0);
    EXPECT_EQ((*again)->Wait().ExitCode, 0);
  }
}

// What a qdrant program killed in the middle of its work leaves in its
// storage (a checkpoint being written, an upload being received, an earlier
// version's staged save) is gone once the next one has started.
TEST_F(ProgramTest, QdrantClearsWhatAKilledRunLeftInItsStorage) {
  const fs::path storage = dir_ / "storage";
  const std::vector<fs::path> leftovers{storage / "gen-3.tmp" / "vemo.snapshot", storage / ".staged-vemo.snapshot",
                                        storage / "snapshots" / ".upload-Xy12" / "upload.snapshot"};
  for (const auto& p : leftovers) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "partial";
  }
  const uint16_t port = freePort();
  auto proc = platform::Process::Start(core::Context::Background(),
                                       command("qdrant", {},
                                               {{"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
                                                {"QDRANT__STORAGE__STORAGE_PATH", storage.string()},
                                                {"QDRANT__STORAGE__SNAPSHOTS_PATH", (storage / "snapshots").string()}}));
  ASSERT_OK(proc);
  waitUp("http://127.0.0.1:" + std::to_string(port) + "/");
  for (const auto& p : leftovers) EXPECT_FALSE(fs::exists(p.parent_path() == storage ? p : p.parent_path())) << p;
  ASSERT_EQ(kill((*proc)->Pid(), SIGTERM), 0);
  EXPECT_EQ((*proc)->Wait().ExitCode, 0);
}

// A snapshot the index was writing when it was killed (a backup asked for
// it) stays under its temporary name; the next start removes it, and only
// it: finished snapshots and files of other names in the folder stay.
TEST_F(ProgramTest, QdrantRemovesItsSnapshotCutShortAtStart) {
  const fs::path storage = dir_ / "storage";
  const fs::path snapshots = storage / "snapshots";
  const uint16_t port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto start = [&] {
    auto p = platform::Process::Start(core::Context::Background(),
                                      command("qdrant", {},
                                              {{"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
                                               {"QDRANT__STORAGE__STORAGE_PATH", storage.string()},
                                               {"QDRANT__STORAGE__SNAPSHOTS_PATH", snapshots.string()}}));
    if (p) waitUp(base + "/");
    return p;
  };
  auto proc = start();
  ASSERT_OK(proc);
  ASSERT_EQ(call("PUT", base + "/collections/vemo", R"({"vectors": {"size": 4, "distance": "Cosine"}})").StatusCode,
            200);
  ASSERT_EQ(call("PUT", base + "/collections/vemo/points?wait=true", R"({"points":[{"id":1,"vector":[1,0,0,1]}]})")
                .StatusCode,
            200);
  auto snap = call("POST", base + "/collections/vemo/snapshots?wait=true");
  ASSERT_EQ(snap.StatusCode, 200) << snap.Body;
  const fs::path finished = snapshots / "vemo" / at(parse(snap.Body), "result.name").String();
  ASSERT_TRUE(fs::is_regular_file(finished)) << finished;
  ASSERT_EQ(kill((*proc)->Pid(), SIGKILL), 0);
  (void)(*proc)->Wait();

  // What a kill during the next snapshot's write leaves: the first part of
  // the archive under the name it is written under before its rename.
  std::string whole;
  {
    std::ifstream in(finished, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  ASSERT_GT(whole.size(), 1024u);
  const std::string partialName = "vemo-5822734108417931-2031-05-06-07-08-09.snapshot.tmp";
  const fs::path partial = snapshots / "vemo" / partialName;
  std::ofstream(partial, std::ios::binary) << whole.substr(0, whole.size() / 2);
  const std::vector<fs::path> others{snapshots / "vemo" / "copied-by-hand.snapshot.tmp",
                                     snapshots / "vemo" / "vemo-notes.txt.tmp", snapshots / (partialName)};
  for (const auto& p : others) std::ofstream(p) << "not the index's";

  auto again = start();
  ASSERT_OK(again);
  EXPECT_FALSE(fs::exists(partial)) << "the snapshot cut short was left";
  EXPECT_TRUE(fs::is_regular_file(finished)) << "a finished snapshot was removed";
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p << " is not the index's own and was removed";
  auto list = parse(call("GET", base + "/collections/vemo/snapshots").Body);
  ASSERT_EQ(at(list, "result").Items().size(), 1u);
  EXPECT_EQ(at(list, "result.0.name").String(), finished.filename().string());
  ASSERT_EQ(kill((*again)->Pid(), SIGTERM), 0);
  EXPECT_EQ((*again)->Wait().ExitCode, 0);
}

// While its stored collections load, the index answers /readyz 503 and
// holds a request to a collection; once they are in, it answers ready and
// the held request sees the whole collection. The load is held by the
// hold-load fault until the test releases it.
TEST_F(ProgramTest, QdrantIsReadyOnlyOnceItsStoredCollectionsAreLoaded) {
  constexpr int kPoints = 2000;
  const fs::path storage = dir_ / "storage";
  const uint16_t port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const fs::path release = dir_ / "release-load", record = dir_ / "record";
  auto start = [&](std::vector<std::pair<std::string, std::optional<std::string>>> env) {
    env.emplace_back("QDRANT__SERVICE__HTTP_PORT", std::to_string(port));
    env.emplace_back("QDRANT__STORAGE__STORAGE_PATH", storage.string());
    env.emplace_back("QDRANT__STORAGE__SNAPSHOTS_PATH", (dir_ / "snaps").string());
    return platform::Process::Start(core::Context::Background(), command("qdrant", {}, env));
  };
  {
    auto proc = start({});
    ASSERT_OK(proc);
    waitUp(base + "/");
    ASSERT_EQ(call("PUT", base + "/collections/vemo", R"({"vectors": {"size": 4, "distance": "Cosine"}})").StatusCode,
              200);
    std::string body = R"({"points":[)";
    for (int id = 1; id <= kPoints; ++id)
      body += fmt::format(R"({}{{"id":{},"vector":[1,{},0.5,0.25]}})", id > 1 ? "," : "", id, id);
    ASSERT_EQ(call("PUT", base + "/collections/vemo/points?wait=true", body + "]}").StatusCode, 200);
    ASSERT_EQ(kill((*proc)->Pid(), SIGTERM), 0);
    ASSERT_EQ((*proc)->Wait().ExitCode, 0);
  }
  auto recorded = [&](std::string_view line) {
    std::ifstream in(record);
    for (std::string l; std::getline(in, l);)
      if (l.starts_with(line)) return true;
    return false;
  };
  auto proc = start({{"VEMO_STANDIN_FAULTS", "hold-load=" + release.string() + ",record=" + record.string()}});
  ASSERT_OK(proc);
  ASSERT_TRUE(vemo::testing::WaitUntil([&] { return recorded("holding-load"); }, std::chrono::seconds(60)))
      << "the load was never held";
  httpclient::Request ready;
  ready.URL = base + "/readyz";
  auto early = testClient().Do(core::Context::Background(), ready);
  ASSERT_OK(early);
  EXPECT_EQ(early->StatusCode, 503) << "ready before its collections were loaded: " << early->Body;

  // A count asked while the load is held waits for it.
  httpclient::Response counted;
  std::thread asking([&] { counted = call("POST", base + "/collections/vemo/points/count", R"({"exact":true})"); });
  const bool held = vemo::testing::WaitUntil([&] { return recorded("held-while-loading POST /collections/vemo/points/count"); },
                                             std::chrono::seconds(60));
  std::ofstream(release) << "";
  asking.join();
  EXPECT_TRUE(held) << "the request was answered during the load: " << counted.StatusCode << " " << counted.Body;
  ASSERT_EQ(counted.StatusCode, 200) << counted.Body;
  EXPECT_EQ(at(parse(counted.Body), "result.count").Uint64(), static_cast<uint64_t>(kPoints));
  auto late = testClient().Do(core::Context::Background(), ready);
  ASSERT_OK(late);
  EXPECT_EQ(late->StatusCode, 200) << late->Body;
  ASSERT_EQ(kill((*proc)->Pid(), SIGTERM), 0);
  EXPECT_EQ((*proc)->Wait().ExitCode, 0);
}

// A change the process was writing to its log when it died was never
// answered: the next start drops it and logs on after the last whole one,
// so that what it answers later is kept through the next kill.
TEST_F(ProgramTest, QdrantDropsAChangeCutOffAtTheEndOfItsLog) {
  const fs::path storage = dir_ / "storage";
  const uint16_t port = freePort();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto start = [&] {
    auto p = platform::Process::Start(core::Context::Background(),
                                      command("qdrant", {},
                                              {{"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
                                               {"QDRANT__STORAGE__STORAGE_PATH", storage.string()},
                                               {"QDRANT__STORAGE__SNAPSHOTS_PATH", (dir_ / "snaps").string()}}));
    if (p) waitUp(base + "/");
    return p;
  };
  auto upsert = [&](int id) {
    return call("PUT", base + "/collections/vemo/points?wait=true",
                fmt::format(R"({{"points":[{{"id":{},"vector":[1,0,0,{}]}}]}})", id, id))
        .StatusCode;
  };
  auto count = [&] {
    return at(parse(call("POST", base + "/collections/vemo/points/count", R"({"exact":true})").Body), "result.count")
        .Uint64();
  };
  auto proc = start();
  ASSERT_OK(proc);
  ASSERT_EQ(call("PUT", base + "/collections/vemo", R"({"vectors": {"size": 4, "distance": "Cosine"}})").StatusCode,
            200);
  ASSERT_EQ(upsert(1), 200);
  ASSERT_EQ(kill((*proc)->Pid(), SIGKILL), 0);
  (void)(*proc)->Wait();

  // The log ends in the head of a change and part of its body.
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(storage))
    if (e.path().filename().string().starts_with("journal-")) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  std::ofstream(logs[0], std::ios::app) << "R PUT /collections/vemo/points?wait=true 120\n{\"points\":[{\"id\":2,";

  auto again = start();
  ASSERT_OK(again);
  EXPECT_EQ(count(), 1u);
  ASSERT_EQ(upsert(3), 200);
  ASSERT_EQ(kill((*again)->Pid(), SIGKILL), 0);
  (void)(*again)->Wait();

  auto third = start();
  ASSERT_OK(third);
  EXPECT_EQ(count(), 2u);
  EXPECT_EQ(call("GET", base + "/collections/vemo/points/3").StatusCode, 200);
  ASSERT_EQ(kill((*third)->Pid(), SIGTERM), 0);
  EXPECT_EQ((*third)->Wait().ExitCode, 0);
}

// A checkpoint whose head line was damaged on disk never keeps the program
// from starting: with its point records whole the collection comes back
// from them, and with nothing readable the program starts without it and
// says on its standard error (the launcher's data/qdrant.log) what happened
// and what follows, in words.
TEST_F(ProgramTest, QdrantStartsOverACheckpointWhoseHeadIsDamaged) {
  struct Case {
    const char* what;
    std::function<void(std::string& file)> damage;
    int points;  // -1: the collection is left out
    std::vector<std::string> told;
  } cases[] = {
      {"a changed digit in the point count",
       [](std::string& file) {
         const size_t count = file.rfind(' ', file.find('\n') - 1) - 1;
         file[count] = file[count] == '9' ? '8' : '9';
       },
       3,
       {"its head line is damaged; 3 points were read"}},
      {"the head cut short",
       [](std::string& file) { file.resize(12); },
       -1,
       {"could not be read", "starts with that collection left out", "set-aside/vemo-gen-",
        "VE MO's start finds the passages the index no longer holds"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path storage = dir_ / fmt::format("storage-{}", c.points);
    const uint16_t port = freePort();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    auto start = [&] {
      auto p = platform::Process::Start(core::Context::Background(),
                                        command("qdrant", {},
                                                {{"QDRANT__SERVICE__HTTP_PORT", std::to_string(port)},
                                                 {"QDRANT__STORAGE__STORAGE_PATH", storage.string()},
                                                 {"QDRANT__STORAGE__SNAPSHOTS_PATH", (dir_ / "snaps").string()}}));
      if (p) waitUp(base + "/");
      return p;
    };
    auto proc = start();
    ASSERT_OK(proc);
    ASSERT_EQ(call("PUT", base + "/collections/vemo", R"({"vectors": {"size": 4, "distance": "Cosine"}})").StatusCode,
              200);
    ASSERT_EQ(
        call("PUT", base + "/collections/vemo/points?wait=true",
             R"({"points":[{"id":1,"vector":[1,0,0,1]},{"id":2,"vector":[1,0,0,2]},{"id":3,"vector":[1,0,0,3]}]})")
            .StatusCode,
        200);
    // An orderly stop writes the checkpoint.
    ASSERT_EQ(kill((*proc)->Pid(), SIGTERM), 0);
    ASSERT_EQ((*proc)->Wait().ExitCode, 0);
    fs::path checkpoint;
    for (const auto& e : fs::directory_iterator(storage))
      if (e.path().filename().string().starts_with("gen-")) checkpoint = e.path() / "vemo.points";
    ASSERT_TRUE(fs::exists(checkpoint));
    std::string file;
    {
      std::ifstream in(checkpoint, std::ios::binary);
      file.assign(std::istreambuf_iterator<char>(in), {});
    }
    c.damage(file);
    std::ofstream(checkpoint, std::ios::binary | std::ios::trunc) << file;

    auto again = start();
    ASSERT_OK(again);
    const auto collection = call("GET", base + "/collections/vemo");
    if (c.points < 0) {
      EXPECT_EQ(collection.StatusCode, 404);
    } else {
      auto count = parse(call("POST", base + "/collections/vemo/points/count", R"({"exact":true})").Body);
      EXPECT_EQ(at(count, "result.count").Uint64(), static_cast<uint64_t>(c.points));
    }
    ASSERT_EQ(kill((*again)->Pid(), SIGTERM), 0);
    const platform::RunResult done = (*again)->Wait();
    EXPECT_EQ(done.ExitCode, 0) << done.Stderr;
    for (const std::string& words : c.told)
      EXPECT_NE(done.Stderr.find(words), std::string::npos) << words << "\n" << done.Stderr;
  }
}

TEST_F(ProgramTest, RunsAsOllama) {
  auto version = platform::Run(core::Context::Background(), command("ollama", {"--version"}, {}));
  EXPECT_EQ(version.Stdout, "ollama version is 0.32.0\n");

  uint16_t port = freePort();
  std::string host = "127.0.0.1:" + std::to_string(port);
  auto proc =
      platform::Process::Start(core::Context::Background(), command("ollama", {"serve"}, {{"OLLAMA_HOST", host}}));
  ASSERT_OK(proc);
  EXPECT_EQ(waitUp("http://" + host + "/").Body, "Ollama is running");

  auto pulled = platform::Run(core::Context::Background(),
                              command("ollama", {"pull", "qwen2.5:7b"}, {{"OLLAMA_HOST", "http://" + host}}));
  EXPECT_EQ(pulled.ExitCode, 0) << pulled.Stderr;
  EXPECT_NE(pulled.Stdout.find("success"), std::string::npos) << pulled.Stdout;
  auto tags = parse(call("GET", "http://" + host + "/api/tags").Body);
  EXPECT_EQ(at(tags, "models.0.name").String(), "qwen2.5:7b");

  // A writer prompt with numbered passages is answered with the first
  // sentence of passage [1] and its marker; other prompts as before.
  const std::string writer =
      "Answer the question using ONLY the numbered passages.\n\nPassages:\n"
      "[1] (Notes — Tea (green) · original) Green tea is steeped at 80 degrees. Black tea wants boiling water.\n\n"
      "[2] (Other — A · original) Something else.\n\nQuestion: How hot for green tea?\nAnswer:";
  auto gen = call("POST", "http://" + host + "/api/generate",
                  R"({"model":"qwen2.5:3b","stream":false,"prompt":)" + EncodeJSON(core::json::Value(writer)) + "}");
  EXPECT_EQ(at(parse(gen.Body), "response").String(), "Green tea is steeped at 80 degrees [1].") << gen.Body;
  auto plain = call("POST", "http://" + host + "/api/generate",
                    R"({"model":"qwen2.5:3b","stream":false,"prompt":"Say OK"})");
  // A request of no known kind is not echoed back as if it were an answer.
  EXPECT_EQ(at(parse(plain.Body), "response").String(), "The stand-in model has no answer for this request.")
      << plain.Body;

  auto failed =
      platform::Run(core::Context::Background(), command("ollama", {"pull", "nope"}, {{"OLLAMA_HOST", host}}));
  EXPECT_EQ(failed.ExitCode, 1);
  EXPECT_EQ(failed.Stderr, "Error: pull model manifest: file does not exist\n");

  ASSERT_EQ(kill((*proc)->Pid(), SIGINT), 0);
  auto res = (*proc)->Wait();
  EXPECT_EQ(res.ExitCode, 0) << res.Stderr;
}

// Fault items a mode cannot use are said once each on standard error, under
// the mode's name, and the other items still apply.
TEST_F(ProgramTest, SaysOnceWhichFaultsItIgnores) {
  auto version = platform::Run(
      core::Context::Background(),
      command("qdrant", {"--version"}, {{"VEMO_STANDIN_FAULTS", "bogus,version-exit=x,ollama:nope,version-exit=3"}}));
  EXPECT_EQ(version.ExitCode, 3) << version.Stderr;
  EXPECT_EQ(version.Stdout, "qdrant 1.18.2\n");
  EXPECT_EQ(version.Stderr, "qdrant: ignoring unknown fault \"bogus\"\nqdrant: ignoring fault \"version-exit=x\"\n");

  // A pull that fails by its fault before it asks any server.
  const std::string state = (dir_ / "pulls").string();
  auto pulled = platform::Run(
      core::Context::Background(),
      command("ollama", {"pull", "qwen2.5:7b"},
              {{"VEMO_STANDIN_FAULTS", "ollama:nope,pull-fail=1,pull-state=" + state}, {"OLLAMA_HOST", "127.0.0.1:1"}}));
  EXPECT_EQ(pulled.ExitCode, 1);
  EXPECT_EQ(pulled.Stderr, "ollama: ignoring unknown fault \"nope\"\nError: pull model manifest: stand-in fault\n");
}

TEST_F(ProgramTest, RunsAllThreeOnGivenPorts) {
  uint16_t q = freePort(), o = freePort(), a = freePort();
  // Started under its own name: the flags choose the ports.
  platform::Command c = command("qdrant", {}, {});
  c.Path = VEMO_STANDINS_BIN;
  c.Args = {c.Path,         "-qdrant-port",    std::to_string(q), "-ollama-port",        std::to_string(o),
            "-openai-port", std::to_string(a), "-snapshots",      (dir_ / "s").string(), "-reply",
            "fixed words"};
  auto started = platform::Process::Start(core::Context::Background(), c);
  ASSERT_OK(started);
  waitUp("http://127.0.0.1:" + std::to_string(q) + "/");
  waitUp("http://127.0.0.1:" + std::to_string(o) + "/");
  // The three start one after another: the OpenAI one may bind last.
  waitListening("http://127.0.0.1:" + std::to_string(a) + "/");
  auto gen = call("POST", "http://127.0.0.1:" + std::to_string(o) + "/api/generate",
                  R"({"model": "qwen2.5:3b", "prompt": "x", "stream": false})");
  EXPECT_EQ(at(parse(gen.Body), "response").String(), "fixed words");
  auto resp = call("POST", "http://127.0.0.1:" + std::to_string(a) + "/v1/responses",
                   R"({"model": "gpt-4.1-mini", "input": "x"})", "Bearer sk-standin-0123456789abcdef");
  EXPECT_EQ(at(parse(resp.Body), "output.0.content.0.text").String(), "fixed words");
  kill((*started)->Pid(), SIGTERM);
  EXPECT_EQ((*started)->Wait().ExitCode, 0);

  auto bad = platform::Run(core::Context::Background(), [&] {
    platform::Command b = c;
    b.Args = {c.Path, "-no-such-flag"};
    return b;
  }());
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_NE(bad.Stderr.find("flag provided but not defined: -no-such-flag"), std::string::npos);
}

// The faults of ollama serve's API answers, read from VEMO_STANDIN_FAULTS
// (scoped "ollama:F" too), as a client that does not follow redirects sees
// them; exit-after ends the serving process by itself.
TEST_F(ProgramTest, OllamaServeFaultsChangeItsAnswers) {
  httpclient::Options o;
  o.Proxy = httpclient::ProxyMode::None;
  o.Timeout = std::chrono::seconds(10);
  o.CheckRedirect = [](const httpclient::RedirectRequest&, std::span<const httpclient::RedirectRequest>) {
    return httpclient::ErrUseLastResponse;
  };
  httpclient::Client client(o);
  const std::string versionJSON = R"({"version":"0.32.0"})";
  struct row {
    std::string faults;
    std::string path;
    int status;
    std::string body;
    std::string location;
  };
  const std::vector<row> rows = {
      {"version=0.31.9", "/api/version", 200, R"({"version":"0.31.9"})", ""},
      {"ollama:version=0.32.0-rc1,qdrant:version=9.9.9", "/api/version", 200, R"({"version":"0.32.0-rc1"})", ""},
      {"version=garbage", "/api/version", 200, R"({"version":"garbage"})", ""},
      {"version-size=65537", "/api/version", 200, versionJSON + std::string(65537 - versionJSON.size(), ' '), ""},
      {"version-twice", "/api/version", 200, versionJSON + versionJSON, ""},
      {"version-redirect", "/api/version", 302, "", "/"},
      {"models-null", "/api/tags", 200, R"({"models":null})", ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.faults);
    const std::string host = "127.0.0.1:" + std::to_string(freePort());
    auto proc = platform::Process::Start(core::Context::Background(),
                                         command("ollama", {"serve"}, {{"OLLAMA_HOST", host}, {"VEMO_STANDIN_FAULTS", r.faults}}));
    ASSERT_OK(proc);
    waitUp("http://" + host + "/");
    httpclient::Request req;
    req.URL = "http://" + host + r.path;
    auto res = client.Do(core::Context::Background(), req);
    ASSERT_OK(res);
    EXPECT_EQ(res->StatusCode, r.status);
    EXPECT_EQ(res->Body, r.body);
    EXPECT_EQ(res->Headers.Get("Location"), r.location);
    ASSERT_EQ(kill((*proc)->Pid(), SIGTERM), 0);
    auto done = (*proc)->Wait();
    EXPECT_EQ(done.ExitCode, 0) << done.Stderr;
    EXPECT_EQ(done.Stderr, "");  // every fault was understood
  }

  // The command line's version is not the API's.
  auto version = platform::Run(core::Context::Background(),
                               command("ollama", {"--version"}, {{"VEMO_STANDIN_FAULTS", "version=0.31.9"}}));
  EXPECT_EQ(version.Stdout, "ollama version is 0.32.0\n");

  // Serving for a while, then gone by itself with the status asked for (a
  // process still serving after 10 s is killed, and the status shows it).
  const std::string host = "127.0.0.1:" + std::to_string(freePort());
  const auto began = std::chrono::steady_clock::now();
  auto [bounded, cancel] = core::WithTimeout(core::Context::Background(), std::chrono::seconds(10));
  core::CancelScope scope(cancel);
  auto proc = platform::Process::Start(
      bounded,
      command("ollama", {"serve"}, {{"OLLAMA_HOST", host}, {"VEMO_STANDIN_FAULTS", "exit-after=500,exit-status=3"}}));
  ASSERT_OK(proc);
  EXPECT_EQ(waitUp("http://" + host + "/api/version").Body, versionJSON);
  auto ended = (*proc)->Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
  EXPECT_EQ(ended.ExitCode, 3);
  EXPECT_NE(ended.Stderr.find("exiting after 500 ms of serving"), std::string::npos) << ended.Stderr;
}

}  // namespace
}  // namespace vemo::demo
