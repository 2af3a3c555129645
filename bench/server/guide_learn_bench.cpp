// Noticing and what reads it back: the learned view, the habit shaping of a
// chat reply with cards and a whole reply with cards while 1,000, 10,000
// and 50,000 lines are noticed (with the time per line); the suggestion
// list over 10,000 and 50,000 documents with 2,000 notes and 100
// instructions scoped to a book; and one notice while noticing is on, over a
// ledger of 1,000 lines on tmpfs. The vector store is the Qdrant stand-in in
// a child process; the time spent inside the clients' calls (their
// OnCallTime hooks) is reported apart as "calls_ms", the rest as "own_ms".
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/child_qdrant.h"
#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/llm/llm.h"
#include "internal/server/guide/zu.h"
#include "internal/server/guide/zu_learn.h"
#include "internal/server/guide/zu_recall.h"
#include "internal/server/guide/zu_record.h"
#include "internal/server/guide/zu_suggest.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

constexpr size_t kDim = 16;

std::string scratch(const std::string& name) {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/vemo-guide-learn-bench-" + std::to_string(::getpid()) + "-" + name;
  // The process id in the name keeps parallel runs apart, and clearing first means files left
  // under the same name cannot leak into this run.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

appmanifest::Loaded smallList() {
  appmanifest::Loaded l;
  l.List.SchemaVersion = 1;
  l.List.Entries = std::make_shared<const std::vector<appmanifest::Entry>>(std::vector<appmanifest::Entry>{
      {.ID = "screen/kb", .Kind = "screen", .Name = "Knowledge base", .Screen = "kb", .ScreenLabel = "Knowledge base"},
      {.ID = "screen/add", .Kind = "screen", .Name = "Add sources", .Screen = "add", .ScreenLabel = "Add sources"},
      {.ID = "screen/learning", .Kind = "screen", .Name = "Teach VE MO", .Screen = "learning", .ScreenLabel = "Teach VE MO"},
      {.ID = "control/vemo-question", .Kind = "control", .Name = "Ask", .Screen = "chat", .ScreenLabel = "Work"}});
  return l;
}

// lines noticed lines, half questions and half filing, seeded straight
// into the child's collection.
bool seedLines(demo::QdrantStandIn& q, int64_t lines) {
  // An error tests true here, so the function returns false at the first call that fails and true
  // once every batch is in.
  if (q.CreateCollection("vemo", kDim)) return false;
  store::Client c(q.URL(), "vemo");
  std::vector<store::Point> batch;
  for (int64_t i = 0; i < lines; ++i) {
    server::ZUEvent e;
    e.At = core::Unix(1'780'000'000 - i * 60, 0);
    e.Kind = i % 2 == 0 ? "question" : "filing";
    // Only odd numbers are filings, and i % 5 still gives all five names: 1, 3, 5, 7 and 9 become
    // collections 1, 3, 0, 2 and 4.
    e.What = i % 2 == 0 ? "Question number " + std::to_string(i) : "Collection " + std::to_string(i % 5);
    e.Detail = i % 2 == 0 ? "guided, answered on this computer" : "1 source, filed on the Knowledge base screen";
    // The ID is worked out from the event, so the other fields have to be filled in first.
    e.ID = server::zuEventPointID(e);
    batch.push_back({e.ID, std::vector<float>(kDim, 0.25f), server::zuEventPayload(e)});
    // Sends at 1,000 points or at the last line, so a remainder is not lost: 2,500 lines go out as
    // 1,000, 1,000 and 500.
    if (batch.size() == 1000 || i + 1 == lines) {
      if (c.Upsert(batch)) return false;
      batch.clear();
    }
  }
  return true;
}

// The model stand-in every case talks to; null, and the case skipped, when
// it does not start.
std::unique_ptr<demo::OllamaStandIn> startModels(benchmark::State& state) {
  demo::OllamaStandIn::Options oo;
  oo.Installed = demo::OllamaStandIn::DefaultModels(kDim);
  auto ollama = demo::OllamaStandIn::Start(oo);
  if (!ollama) {
    // SkipWithError marks the case as failed but does not leave the function, so callers must
    // return on the null pointer.
    state.SkipWithError("the model stand-in did not start");
    return nullptr;
  }
  return std::move(*ollama);
}

// What one case needs while it runs. callNanos is shared with the clients' hooks, so it lives as
// long as any of them, and it is atomic so that calls ending on different threads can add to it.
// Nothing here removes dir on destruction; each case does that itself.
struct guideServer {
  std::string dir;
  std::unique_ptr<server::Server> srv;
  std::shared_ptr<agent::Agent> engine;
  std::shared_ptr<std::atomic<int64_t>> callNanos = std::make_shared<std::atomic<int64_t>>(0);
};

guideServer makeServer(const std::string& name, const std::string& qdrantURL, const std::string& ollamaURL,
                       std::shared_ptr<indexer::Indexer> ix = nullptr) {
  guideServer g;
  g.dir = scratch(name);
  config::Config cfg = config::Default();
  cfg.DataDir = g.dir;
  g.srv = server::Server::New(nullptr, ix, cfg);
  // The hook captures this copy of the pointer and not g, a local that is handed back to the
  // caller.
  auto nanos = g.callNanos;
  core::CallTimeHook hook = [nanos](core::CallClock::time_point b, core::CallClock::time_point e) {
    *nanos += std::chrono::duration_cast<std::chrono::nanoseconds>(e - b).count();
  };
  g.engine = std::make_shared<agent::Agent>();
  g.engine->LLM = std::make_shared<llm::Client>(ollamaURL, "bge-m3:latest", "qwen2.5:3b", "", 0, 0,
                                                llm::ClientOptions{.Warmup = false, .OnCallTime = hook});
  // The model client and the store client get the same hook, so calls_ms is the sum of both.
  g.engine->Store = std::make_shared<store::Client>(qdrantURL, "vemo", store::ClientOptions{.OnCallTime = hook});
  g.srv->Agent = g.engine;
  g.srv->zuCapabilities = [] { return smallList(); };
  return g;
}

// Call it straight after the loop: the clock is read here, and other work done before that would
// count as own time. With 500 ms in total, 300 ms of it in calls, and 10 passes, own_ms is 20 and
// calls_ms is 30.
void report(benchmark::State& state, Clock::time_point start, const guideServer& g, int64_t iterations) {
  const double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const double calls = static_cast<double>(g.callNanos->load()) / 1e6;
  // At least 1, so a case without a finished pass does not divide by zero.
  const double n = static_cast<double>(std::max<int64_t>(iterations, 1));
  state.counters["own_ms"] = (total - calls) / n;
  state.counters["calls_ms"] = calls / n;
}

// The time per noticed line, to show the cost grows with the lines and no
// faster.
void perLine(benchmark::State& state, int64_t lines) {
  state.counters["lines"] = static_cast<double>(lines);
  // Needs the averages report has stored: 20 ms over 10,000 lines is 2 microseconds a line, and 30
  // ms of calls on top make all_us_per_line 5.
  state.counters["own_us_per_line"] = state.counters["own_ms"] * 1000.0 / static_cast<double>(lines);
  state.counters["all_us_per_line"] =
      (state.counters["own_ms"] + state.counters["calls_ms"]) * 1000.0 / static_cast<double>(lines);
}

// Switches recording on and merges totals that match what seedLines writes. Questions have the
// even numbers, so they get the odd line out: 1,001 lines count as 501 and 500. The later of the
// two times is that of the newest seeded line.
void countLines(server::Server& s, int64_t lines) {
  (void)s.zuRecords()->SetRecording(true);
  (void)s.zuRecords()->Merge({},
                             {server::zuLearnedCount{"question", (lines + 1) / 2, core::Unix(1'700'000'000, 0),
                                                     core::Unix(1'780'000'000, 0)},
                              server::zuLearnedCount{"filing", lines / 2, core::Unix(1'700'000'000, 0),
                                                     core::Unix(1'780'000'000, 0)}},
                             {});
}

void BM_ZULearnedView(benchmark::State& state) {
  const int64_t lines = state.range(0);
  bench::ChildQdrant q({}, [lines](demo::QdrantStandIn& s) { return seedLines(s, lines); });
  auto ollama = startModels(state);
  if (!ollama) return;
  guideServer g = makeServer("view", q.URL(), ollama->URL());
  countLines(*g.srv, lines);
  int64_t iterations = 0;
  *g.callNanos = 0;
  // Started right after the counter is cleared, so both cover the same stretch and calls made
  // during setup are left out.
  auto start = Clock::now();
  for (auto _ : state) {
    server::ZULearnedView v = g.srv->zuLearned();
    if (!v.Unusable.empty()) state.SkipWithError(v.Unusable.c_str());
    benchmark::DoNotOptimize(v);
    ++iterations;
  }
  report(state, start, g, iterations);
  perLine(state, lines);
  std::filesystem::remove_all(g.dir);
}
// At least a few passes at 50,000 lines: the first pass alone also pays for
// the heap growing.
BENCHMARK(BM_ZULearnedView)->Arg(1000)->Arg(10000)->Arg(50000)->MinTime(2)->Unit(benchmark::kMillisecond);

// The step that noticing adds to a chat reply with cards: the habits read
// from the learned view and put on the cards.
void BM_ZUChatReplyShaping(benchmark::State& state) {
  const int64_t lines = state.range(0);
  bench::ChildQdrant q({}, [lines](demo::QdrantStandIn& s) { return seedLines(s, lines); });
  auto ollama = startModels(state);
  if (!ollama) return;
  guideServer g = makeServer("shape", q.URL(), ollama->URL());
  countLines(*g.srv, lines);
  // Sets the guide's clock 100 seconds after the newest seeded line, so the lines' ages do not
  // depend on the day of the run.
  g.srv->zuClock = [] { return core::Unix(1'780'000'100, 0); };
  int64_t iterations = 0;
  *g.callNanos = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    // A new reply for each pass, because the shaping works on it through a pointer and a reused
    // one could reach the next pass already shaped. Building it is part of the measured time.
    server::ZUReply reply;
    reply.Candidates = {{.Kind = "ask", .Label = "Ask", .Confirm = "c", .Why = "w"},
                        {.Kind = "open", .Label = "Open", .Confirm = "c"},
                        {.Kind = "file", .Label = "File", .Confirm = "c", .Collection = "collection 1"}};
    g.srv->zuShapeByPattern(&reply);
    benchmark::DoNotOptimize(reply);
    ++iterations;
  }
  report(state, start, g, iterations);
  perLine(state, lines);
  std::filesystem::remove_all(g.dir);
}
BENCHMARK(BM_ZUChatReplyShaping)->Arg(1000)->Arg(10000)->Arg(50000)->MinTime(2)->Unit(benchmark::kMillisecond);

// A whole guide reply with cards (understanding the question, the entry's
// cards, the offers, and the habit shaping last) while the lines are
// noticed.
void BM_ZUChatReplyWithCards(benchmark::State& state) {
  const int64_t lines = state.range(0);
  bench::ChildQdrant q({}, [lines](demo::QdrantStandIn& s) { return seedLines(s, lines); });
  auto ollama = startModels(state);
  if (!ollama) return;
  guideServer g = makeServer("reply", q.URL(), ollama->URL());
  countLines(*g.srv, lines);
  g.srv->zuClock = [] { return core::Unix(1'780'000'100, 0); };
  int64_t iterations = 0;
  *g.callNanos = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    // The question names the "Knowledge base" entry of smallList. A reply without cards is
    // reported as an error, since it would not contain the work this case is about.
    server::ZUReply reply = g.srv->zuReplyForServer("where is the knowledge base");
    if (reply.Candidates.empty()) state.SkipWithError("the reply carried no cards");
    benchmark::DoNotOptimize(reply);
    ++iterations;
  }
  report(state, start, g, iterations);
  perLine(state, lines);
  std::filesystem::remove_all(g.dir);
}
BENCHMARK(BM_ZUChatReplyWithCards)->Arg(1000)->Arg(10000)->Arg(50000)->MinTime(2)->Unit(benchmark::kMillisecond);

void BM_ZUSuggestions(benchmark::State& state) {
  const int64_t docs = state.range(0);
  // CreateCollection returns an error, so the negation turns success into true. No points are
  // seeded for this case.
  bench::ChildQdrant q({}, [](demo::QdrantStandIn& s) { return !s.CreateCollection("vemo", kDim); });
  auto ollama = startModels(state);
  if (!ollama) return;
  const std::string dir = scratch("suggest-" + std::to_string(docs));
  std::string learning = R"({"schema_version":2,"lessons":[)";
  for (int i = 0; i < 100; ++i) {
    if (i) learning += ",";
    // The scopes run over Document 0, 7, 14 and on to 693, and each of them is the title of a
    // document made below.
    learning += R"({"id":"l)" + std::to_string(i) + R"(","text":"Quote the clause.","scope":"book:Document )" +
                std::to_string(i * 7) + R"(","created":"2026-01-01T00:00:00Z"})";
  }
  learning += R"(],"patterns":[)";
  for (int64_t i = 0; i < 2000; ++i) {
    if (i) learning += ",";
    // The statuses take turns, so each of the four gets 500 notes.
    const char* status = i % 4 == 0 ? "candidate" : i % 4 == 1 ? "validated" : i % 4 == 2 ? "paused" : "stale";
    // With 2,000 documents or more, i % docs is i itself, so each note points to a document of its
    // own.
    learning += R"({"id":"p)" + std::to_string(i) + R"(","topic":"Topic )" + std::to_string(i) +
                R"(","text":"t","systems":null,"doc_ids":["d)" + std::to_string(i % docs) + R"("],"status":")" +
                status + R"(","created":"2026-01-01T00:00:00Z"})";
  }
  learning += R"(],"proposals":{}})";
  FILE* fp = std::fopen((dir + "/learning.json").c_str(), "w");
  std::fwrite(learning.data(), 1, learning.size(), fp);
  // Closing flushes the buffered bytes, which has to happen before LoadLearning reads the file.
  std::fclose(fp);
  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(dir);
  ix->DataDir = dir;
  std::vector<indexer::DocRecord> records;
  for (int64_t i = 0; i < docs; ++i) {
    indexer::DocRecord r;
    r.DocID = "d" + std::to_string(i);
    // The last ten documents take the titles of the first ten: of 10,000, number 9,990 is
    // "Document 0" again. docs has to stay above ten, as the modulus would be zero at ten.
    r.Title = "Document " + std::to_string(i % (docs - 10));  // a few shared titles
    r.Origin = "/home/me/Folder " + std::to_string(i % 30) + "/" + r.DocID + ".md";
    r.Hash = "h" + std::to_string(i);
    r.Collection = i % 3 == 0 ? "" : "Folder " + std::to_string(i % 40);
    // Every 500th document has no chunks, 20 of them among 10,000; the others have 1 to 9.
    r.Chunks = i % 500 == 0 ? 0 : 1 + i % 9;
    if (i % 2) r.Tags = {"tag"};
    // The remainder is taken before the sum, so the times fall within 100,000 seconds: document
    // 3,000 gives 111,000 and lands 11,000 seconds in. 37 shares no factor with 100,000, so up to
    // that many documents have different times.
    r.IndexedAt = core::Unix(1'700'000'000 + i * 37 % 100'000, 0);
    records.push_back(std::move(r));
  }
  (void)ix->Manifest->RecordMany(std::move(records));
  guideServer g = makeServer("suggest-srv-" + std::to_string(docs), q.URL(), ollama->URL(), ix);
  // The engine exists only once makeServer has returned, so the notes are attached here, still
  // ahead of the clock.
  g.engine->Learning = learning::LoadLearning(dir, nullptr, nullptr);
  int64_t iterations = 0;
  *g.callNanos = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    server::ZUSuggestions s = g.srv->zuSuggestions();
    benchmark::DoNotOptimize(s);
    ++iterations;
  }
  report(state, start, g, iterations);
  state.counters["docs"] = static_cast<double>(docs);
  std::filesystem::remove_all(dir);
  std::filesystem::remove_all(g.dir);
}
BENCHMARK(BM_ZUSuggestions)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The guide's own part of the view: 10,000 payloads read back into lines.
void BM_ZUEventsFromPayloads(benchmark::State& state) {
  // Needs no server or child process: the payloads are built once, and every pass reads the same
  // ones.
  std::vector<store::PayloadMap> payloads;
  for (int64_t i = 0; i < state.range(0); ++i) {
    server::ZUEvent e;
    e.At = core::Unix(1'780'000'000 - i * 60, 123'000'000);
    e.Kind = i % 2 == 0 ? "question" : "filing";
    e.What = "Line " + std::to_string(i);
    e.Detail = "guided, answered on this computer";
    e.ID = server::zuEventPointID(e);
    payloads.push_back(server::zuEventPayload(e));
  }
  for (auto _ : state) {
    auto lines = server::zuEventsFromPayloads(payloads, "");
    benchmark::DoNotOptimize(lines);
  }
}
BENCHMARK(BM_ZUEventsFromPayloads)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ZUNotice(benchmark::State& state) {
  bench::ChildQdrant q({}, [](demo::QdrantStandIn& s) { return !s.CreateCollection("vemo", kDim); });
  auto ollama = startModels(state);
  if (!ollama) return;
  guideServer g = makeServer("notice", q.URL(), ollama->URL());
  auto ledger = g.srv->zuRecords();
  (void)ledger->SetRecording(true);
  std::vector<server::ZURecord> lines;
  for (int i = 0; i < 1000; ++i) {
    server::ZURecord r;
    r.At = core::Unix(1'700'000'000 + i, 0);
    r.Action = "open";
    r.What = "Screen " + std::to_string(i);
    r.Why = "Because the person asked where the setting is.";
    r.Decision = "confirmed";
    r.Outcome = "Opened the screen.";
    lines.push_back(std::move(r));
  }
  (void)ledger->Merge(std::move(lines), {}, {});
  int64_t iterations = 0;
  *g.callNanos = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    // The pass number changes the question's text, so no pass of a run repeats an earlier line.
    core::Error err = g.srv->zuNoticeLine(core::Context::Background(), "question",
                                          "Where is question " + std::to_string(iterations) + "?",
                                          "guided, answered on this computer");
    if (err) state.SkipWithError(err.message().c_str());
    ++iterations;
  }
  report(state, start, g, iterations);
  std::filesystem::remove_all(g.dir);
}
BENCHMARK(BM_ZUNotice)->Unit(benchmark::kMillisecond);

}  // namespace
