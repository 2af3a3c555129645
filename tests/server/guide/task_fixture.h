// The served guide harness for tasks: the acting harness (stand-ins, a real
// manifest and learning store, the ledger in a temporary folder, the website
// stand-in) with helpers that plan, confirm, decline and follow task runs
// through the task routes, write completed task lines into the ledger, and
// make folder trees.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/config/config.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/llm/llm.h"
#include "internal/platform/file.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/guide/zu_tasks.h"
#include "internal/store/store.h"
#include "tests/server/guide/act_fixture.h"
#include "tests/support/wait.h"

namespace vemo::server::testing {

// A page with the Add sources screen's declarations as shipped.
inline constexpr std::string_view kShippedPage =
    "<script>const LARGE_IMPORT_MINUTES=12;\nconst IMPORT_FILES_PER_MINUTE={quick:30,balanced:2};</script>";

class TaskHarness : public ActHarness {
 public:
  explicit TaskHarness(std::function<void(config::Config&)> configure = nullptr)
      : ActHarness(std::move(configure)) {
    // The imports index through the server's engine: its model and store
    // clients over the same stand-ins the agent uses.
    indexer::Indexer& ix = *srv().Indexer;
    llm::ClientOptions lo;
    lo.Warmup = false;
    ix.LLM = std::make_shared<llm::Client>(k.h.ollama->URL(), "bge-m3:latest", k.h.cfg.GenModel, "", 0, 0, lo);
    ix.Store = std::make_shared<store::Client>(k.h.qdrant->URL(), "vemo");
    ix.ChunkTokens = 100;
    ix.ImportMode = "fast";
    srv().zuPage = [] { return kShippedPage; };
    srv().zuClock = [this] {
      std::lock_guard l(clockMu);
      return clock;
    };
  }

  void advance(core::Duration d) {
    {
      std::lock_guard l(clockMu);
      clock = clock.Add(d);
    }
    k.advanceClock(d);
  }

  // Writes n completed accepted task lines.
  void acceptTasks(int n) {
    for (int i = 0; i < n; ++i) {
      ZURecord r;
      r.Action = "task";
      r.What = "an earlier task";
      r.Decision = "confirmed";
      auto id = srv().zuRecords()->Open(r);
      ASSERT_OK(id);
      ASSERT_OK(srv().zuRecords()->Close(*id, "Completed: an earlier task. Every step ran and is in ZU's record above."));
    }
  }

  core::Result<testsupport::RawResponse> task(std::string_view request, std::string_view decision,
                                              std::string_view token = "") {
    zuTaskRequest in;
    in.Request = std::string(request);
    in.Decision = std::string(decision);
    in.ApprovalToken = std::string(token);
    return post("/api/zu/task", in);
  }
  // A new plan with its token (a failed test when the answer is not 200).
  ZUTask plan(std::string_view request) {
    auto r = task(request, "");
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_EQ(r->Status, 200) << r->Body;
    auto out = decode<zuTaskResponse>(*r);
    EXPECT_TRUE(out.Plan.has_value()) << r->Body;
    return out.Plan.value_or(ZUTask{});
  }
  // Confirms and returns the run's id ("" on failure).
  std::string confirm(std::string_view request, std::string_view token) {
    auto r = task(request, "confirmed", token);
    EXPECT_OK(r);
    if (!r) return {};
    EXPECT_EQ(r->Status, 200) << r->Body;
    auto out = decode<zuTaskResponse>(*r);
    EXPECT_TRUE(out.Run.has_value()) << r->Body;
    return out.Run ? out.Run->ID : std::string();
  }
  ZUTaskRun run(std::string_view id) {
    auto r = k.get("/api/zu/task/" + std::string(id));
    EXPECT_OK(r);
    if (!r || r->Status != 200) return {};
    return decode<zuTaskResponse>(*r).Run.value_or(ZUTaskRun{});
  }
  // Waits for the run to end and returns it.
  ZUTaskRun ended(std::string_view id, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    ZUTaskRun last;
    EXPECT_TRUE(vemo::testing::WaitUntil(
        [&] {
          last = run(id);
          return !last.State.empty() && last.State != "running";
        },
        timeout))
        << "run " << id << " still " << last.State;
    return last;
  }

  // Shuts the server down and serves a second one on the same data folder
  // and configuration, as the launcher does after a restart: a new indexer
  // over the manifest read again, the first server's engine and test seams.
  // Returns the first server, to be dropped after the test.
  std::unique_ptr<Server> reopen() {
    Harness& h = k.h;
    h.Stop();
    const config::Config cfg = h.srv->Cfg;
    const indexer::Indexer& was = *h.srv->Indexer;
    auto ix = std::make_shared<indexer::Indexer>();
    ix->Manifest = indexer::LoadManifest(h.dir.path());
    ix->DataDir = h.dir.path();
    ix->LLM = was.LLM;
    ix->Store = was.Store;
    ix->ChunkTokens = was.ChunkTokens;
    ix->ImportMode = was.ImportMode;
    std::unique_ptr<Server> next = Server::New(std::make_shared<store::Client>(cfg.QdrantURL, cfg.Collection), ix, cfg);
    next->DiskCfg = cfg;
    next->CfgPath = h.srv->CfgPath;
    next->Agent = h.srv->Agent;
    next->zuPage = h.srv->zuPage;
    next->zuClock = h.srv->zuClock;
    next->crawlNet = h.srv->crawlNet;
    next->announce = [](std::string_view) {};
    std::unique_ptr<Server> old = std::exchange(h.srv, std::move(next));
    h.Serve();
    return old;
  }

  static void writeFile(const std::string& path, std::string_view body = "some text about rent caps\n") {
    std::ofstream(path) << body;
  }

  std::mutex clockMu;
  core::Time clock = core::Now();
};

}  // namespace vemo::server::testing
