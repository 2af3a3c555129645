// What the tests of noticing, habits and suggestions share: a Server over
// the Qdrant and Ollama stand-ins whose answer engine holds the two clients
// (so the recall store keeps lines as points), a real ledger in the state
// folder whose file rename can be failed, the guide's clock under the
// test's control and the hand-made capability list; and small readers of
// what the stand-ins hold.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist.h"
#include "internal/server/guide/zu_learn.h"
#include "internal/server/guide/zu_record.h"
#include "internal/store/store.h"
#include "tests/server/guide/fixture.h"
#include "tests/server/harness.h"

namespace vemo::server::testing {

inline constexpr size_t kLearnDim = 8;

// Every guide notice goes to the guide's own entry (tests that built their
// server with a recorder in the slot put the guide back with this).
inline void useGuideNotice(Server& s) {
  s.zuNotice = [&s](const core::Context& ctx, std::string_view kind, std::string_view what,
                    std::string_view detail) { return s.zuNoticeLine(ctx, kind, what, detail); };
}

// The noticed lines the Qdrant stand-in holds, as payloads.
inline std::vector<core::json::Value> zuEventPoints(demo::QdrantStandIn& q, const std::string& collection) {
  std::vector<core::json::Value> out;
  auto points = q.Points(collection);
  if (!points) return out;
  for (const auto& p : *points) {
    const core::json::Value* level = p.Payload.Find("level");
    if (level && level->IsString() && level->String() == "zu_event") out.push_back(p.Payload);
  }
  return out;
}

// A clock that moves one millisecond per reading from a set time.
class SteppedClock {
 public:
  explicit SteppedClock(core::Time start) : now_(start) {}
  core::Time operator()() {
    std::lock_guard l(mu_);
    core::Time t = now_;
    now_ = now_.Add(core::Duration(1'000'000));
    return t;
  }
  void set(core::Time t) {
    std::lock_guard l(mu_);
    now_ = t;
  }

 private:
  std::mutex mu_;
  core::Time now_;
};

struct LearnOptions {
  bool agent = true;  // an answer engine holding both clients
  bool llm = true;    // the engine holds the model-server client
  bool serve = true;
};

class LearnHarness {
 public:
  explicit LearnHarness(LearnOptions o = {}) : h(options()) {
    if (o.agent) {
      agent = std::make_shared<agent::Agent>();
      llm::ClientOptions lo;
      lo.Warmup = false;
      if (o.llm) agent->LLM = std::make_shared<llm::Client>(h.ollama->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, lo);
      agent->Store = std::make_shared<store::Client>(h.qdrant->URL(), "vemo");
      h.srv->Agent = agent;
    }
    h.srv->zuClock = [c = clock] { return (*c)(); };
    h.srv->zuCapabilities = [] { return guideList(); };
    auto fail = failRename;
    h.srv->zuRecordFileOps.rename = [fail](const std::string& from, const std::string& to) -> core::Error {
      if (*fail) return core::NewError("rename: the disk is full");
      return persist::osFileOps().rename(from, to);
    };
    if (o.serve) h.Serve();
  }

  static HarnessOptions options() {
    HarnessOptions o;
    o.collection = false;
    o.serve = false;
    o.ollama.Installed = demo::OllamaStandIn::DefaultModels(static_cast<int64_t>(kLearnDim));
    o.configure = [](config::Config& c) { c.VectorDim = static_cast<int64_t>(kLearnDim); };
    return o;
  }

  Server& srv() { return *h.srv; }
  zuLedger& ledger() { return *h.srv->zuRecords(); }
  void recording(bool on) { ASSERT_OK(ledger().SetRecording(on)); }
  core::Error notice(std::string_view kind, std::string_view what, std::string_view detail = "") {
    return h.srv->zuNoticeLine(core::Context::Background(), kind, what, detail);
  }
  std::vector<core::json::Value> points() { return zuEventPoints(*h.qdrant, "vemo"); }
  int64_t counted(std::string_view kind) {
    for (const zuLearnedCount& c : ledger().Learning().Kinds) {
      if (c.Kind == kind) return c.Count;
    }
    return 0;
  }
  int embeds() { return h.ollama->Calls(demo::OllamaStandIn::kEmbed); }

  // Created before the harness's members use them.
  std::shared_ptr<SteppedClock> clock = std::make_shared<SteppedClock>(core::Unix(1'772'877'600, 0));
  std::shared_ptr<std::atomic<bool>> failRename = std::make_shared<std::atomic<bool>>(false);
  Harness h;
  std::shared_ptr<agent::Agent> agent;

 private:
  bool created_ = [this] {
    EXPECT_OK(h.qdrant->CreateCollection("vemo", kLearnDim));
    return true;
  }();
};

}  // namespace vemo::server::testing
