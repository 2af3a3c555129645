// The guide's readings of the base: zuReadBase and the library reading over
// 1,000, 10,000 and 50,000 documents with 5,000 notes; the coverage reading
// of 60 hits and the gap log at 50 subjects, the time of the service calls
// (the clients' OnCallTime hooks) reported apart as "calls_ms"; and the
// meaning index over 500, 1,000 and 2,000 entries of 1,024 dimensions: one
// search besides the embedding call, and the cache written and read back.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/config/config.h"
#include "internal/core/crypto.h"
#include "internal/indexer/ids.h"
#include "internal/indexer/indexer.h"
#include "internal/indexer/manifest.h"
#include "internal/learning/learning.h"
#include "internal/llm/llm.h"
#include "internal/server/guide/zu_base.h"
#include "internal/server/guide/zu_gap.h"
#include "internal/server/guide/zu_meaning.h"
#include "internal/server/guide/zu_readings.h"
#include "internal/server/server.h"
#include "internal/store/store.h"
#include "tests/support/cosine.h"
#include "internal/demo/ollama_standin.h"
#include "internal/demo/qdrant_standin.h"

namespace {

using namespace vemo;
using Clock = std::chrono::steady_clock;

// The name starts differently from that of the other guide benchmarks, and the process id is part
// of it. Two benchmarks that ask for the same name share the path, which works because they run
// one after the other and each call starts from an empty folder.
std::string scratch(const std::string& name) {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  std::string dir = base + "/vemo-guide-base-bench-" + std::to_string(::getpid()) + "-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// Three entries made in memory, so the readings are timed without loading the application's own
// list. The entries sit behind a shared pointer to const, so copies of the pointer share one
// unchanging vector.
appmanifest::Loaded smallList() {
  appmanifest::Loaded l;
  l.List.SchemaVersion = 1;
  l.List.Entries = std::make_shared<const std::vector<appmanifest::Entry>>(std::vector<appmanifest::Entry>{
      {.ID = "screen/kb", .Kind = "screen", .Name = "Knowledge base", .Screen = "kb", .ScreenLabel = "Knowledge base"},
      {.ID = "screen/learning", .Kind = "screen", .Name = "Teach VE MO", .Screen = "learning", .ScreenLabel = "Teach VE MO"},
      {.ID = "control/vemo-question", .Kind = "control", .Name = "Ask", .Screen = "chat", .ScreenLabel = "Work"}});
  return l;
}

// The fixture does not delete its folder on destruction; each benchmark that calls makeBase
// removes dir itself.
struct baseFixture {
  std::string dir;
  std::unique_ptr<server::Server> srv;
};

// Builds the data folder first and the server on top of it. docs must be above zero, since the
// notes pick their documents with a remainder by docs.
baseFixture makeBase(int64_t docs, int64_t notes) {
  baseFixture f;
  f.dir = scratch("base-" + std::to_string(docs));
  std::string learning = R"({"schema_version":2,"lessons":[],"patterns":[)";
  for (int64_t i = 0; i < notes; ++i) {
    if (i) learning += ",";
    // The four states take turns, so 5,000 notes give 1,250 of each.
    const char* status = i % 4 == 0 ? "candidate" : i % 4 == 1 ? "validated" : i % 4 == 2 ? "paused" : "stale";
    // Each note names two documents by the ids the manifest gets below. With 1,000 documents note
    // 150 names d150 and d50 (1,050 % 1,000), while notes 0 and 500 name the same document twice.
    // With 50,000 documents many documents have no note at all.
    learning += R"({"id":"p)" + std::to_string(i) + R"(","topic":"Topic )" + std::to_string(i) +
                R"(","text":"t","systems":null,"doc_ids":["d)" + std::to_string(i % docs) + R"(","d)" +
                std::to_string((i * 7) % docs) + R"("],"status":")" + status + R"(","created":"2026-01-01T00:00:00Z"})";
  }
  learning += R"(],"proposals":{}})";
  // The file has to be complete and closed before LoadLearning reads the folder further down.
  FILE* fp = std::fopen((f.dir + "/learning.json").c_str(), "w");
  std::fwrite(learning.data(), 1, learning.size(), fp);
  std::fclose(fp);

  auto ix = std::make_shared<indexer::Indexer>();
  ix->Manifest = indexer::LoadManifest(f.dir);
  ix->DataDir = f.dir;
  std::vector<indexer::DocRecord> records;
  records.reserve(static_cast<size_t>(docs));
  for (int64_t i = 0; i < docs; ++i) {
    indexer::DocRecord r;
    r.DocID = "d" + std::to_string(i);
    r.Title = "Document " + std::to_string(i);
    r.Origin = "/docs/" + r.DocID;
    r.Hash = "h" + std::to_string(i);
    r.Collection = i % 3 == 0 ? "" : "Collection " + std::to_string(i % 40);
    // Seven views and 40 collection names turn at different rates, so the documents of one
    // collection are spread over several views.
    r.Perspective = "View " + std::to_string(i % 7);
    r.Chunks = 1 + i % 9;
    r.IndexedAt = core::Unix(1'700'000'000 + i * 37 % 100'000, 0);
    records.push_back(std::move(r));
  }
  (void)ix->Manifest->RecordMany(std::move(records));
  config::Config cfg = config::Default();
  cfg.DataDir = f.dir;
  f.srv = server::Server::New(nullptr, ix, cfg);
  // The engine is given its notes and nothing else: no model client and no store client are set,
  // so what is timed is the reading of local state.
  auto engine = std::make_shared<agent::Agent>();
  engine->Learning = learning::LoadLearning(f.dir, nullptr, nullptr);
  f.srv->Agent = engine;
  return f;
}

// The fixture is built once, before the loop, and zuReadBase runs anew in each pass over the same
// server. The time therefore holds neither the writing of the notes nor the filling of the
// manifest.
void BM_ZUReadBase(benchmark::State& state) {
  baseFixture f = makeBase(state.range(0), 5000);
  for (auto _ : state) {
    server::ZUBase b = f.srv->zuReadBase();
    benchmark::DoNotOptimize(b);
  }
  state.counters["docs"] = static_cast<double>(state.range(0));
  std::filesystem::remove_all(f.dir);
}
BENCHMARK(BM_ZUReadBase)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ZULibraryReading(benchmark::State& state) {
  baseFixture f = makeBase(state.range(0), 5000);
  appmanifest::Loaded list = smallList();
  // The resolution is filled in by hand as the "library" reading, so working out what a question
  // means is not part of the time.
  appmanifest::Resolution res;
  res.Kind = "base";
  res.Reading.emplace();
  res.Reading->ID = "library";
  for (auto _ : state) {
    // zuReadBase runs inside the loop here, so the figure covers reading the base and writing the
    // reply. Set it against BM_ZUReadBase at the same number of documents to see the reply's
    // share.
    server::ZUReply r = f.srv->zuBaseReply(list, res, f.srv->zuReadBase(), nullptr);
    benchmark::DoNotOptimize(r);
  }
  std::filesystem::remove_all(f.dir);
}
BENCHMARK(BM_ZULibraryReading)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

// The coverage reading over the stand-ins: 60 passages of 12 documents; the
// time inside the two clients' calls is measured and reported apart, and the
// gap log is noted at 50 subjects.
void BM_ZUCoverage(benchmark::State& state) {
  constexpr size_t dim = 64;
  demo::OllamaStandIn::Options oo;
  oo.Installed = demo::OllamaStandIn::DefaultModels(dim);
  auto ollama = demo::OllamaStandIn::Start(oo);
  auto qdrant = demo::QdrantStandIn::Start();
  if (!ollama || !qdrant || (*qdrant)->CreateCollection("vemo", dim)) {
    state.SkipWithError("stand-ins did not start");
    return;
  }
  std::atomic<int64_t> callNanos{0};
  // The hook refers to the local counter directly. That holds because callNanos is declared before
  // the engine and the clients, and so is destroyed after them.
  core::CallTimeHook hook = [&](core::CallClock::time_point b, core::CallClock::time_point e) {
    callNanos += std::chrono::duration_cast<std::chrono::nanoseconds>(e - b).count();
  };
  auto engine = std::make_shared<agent::Agent>();
  engine->LLM = std::make_shared<llm::Client>((*ollama)->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0,
                                              llm::ClientOptions{.Warmup = false, .OnCallTime = hook});
  engine->Store = std::make_shared<store::Client>((*qdrant)->URL(), "vemo", store::ClientOptions{.OnCallTime = hook});
  const std::string subject = "rent control";
  std::vector<float> q = demo::HashEmbed(subject, dim);
  std::vector<store::Point> points;
  for (int i = 0; i < 60; ++i) {
    store::Point p;
    std::string doc = "d" + std::to_string(i % 12);
    // The position i goes into the id, so the five passages of one document remain five separate
    // points instead of overwriting one another.
    p.ID = indexer::pointID(core::SHA256Hex(doc), i);
    // Cosines run from 0.9 down to 0.605 in steps of 0.005. As the documents take turns, each one
    // has passages spread over that whole range: document d0 holds passages 0, 12, 24, 36 and 48.
    p.Vector = testsupport::VectorAtCosine(q, 0.9 - i * 0.005, static_cast<uint64_t>(i + 1));
    p.Payload["doc_id"] = core::json::Value(doc);
    p.Payload["title"] = core::json::Value("Title " + doc);
    p.Payload["level"] = core::json::Value("leaf");
    points.push_back(std::move(p));
  }
  (void)engine->Store->Upsert(points);
  server::zuAgentSearch search(engine);
  // Filled by hand to match the points: 12 sources for the 12 documents stored above.
  server::ZUBase base;
  base.LibraryRead = true;
  base.Sources = 12;
  appmanifest::Loaded list = smallList();
  server::zuSessionLog log;
  appmanifest::Resolution res;
  res.Kind = "base";
  res.Reading.emplace();
  res.Reading->ID = "coverage";
  // This fixed reply, with nothing matched, is what the log is given throughout. The subject in
  // the timed loop does have passages, so its real reply would not stand for a gap.
  server::ZUReply nothing;
  nothing.Outcome = server::zuCoverOutcome::nothingMatched;
  // Puts "subject 0" to "subject 49" in the log before the clock starts, so that the first timed
  // pass already meets a log of 50 subjects.
  for (int i = 0; i < 50; ++i) {
    res.Subject = "subject " + std::to_string(i);
    log.noteCoverage(res, nothing);
  }
  int64_t iterations = 0;
  // Set back to zero here because the upsert above went through the same hooked client and would
  // otherwise count as time of the questions.
  callNanos = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    server::ZUReply r;
    (void)server::zuAnswerCoverage(list, r, subject, &search, base, nullptr);
    // A new subject in each pass, from "subject 50" on, so that the log never gets one it was
    // given before. The own time per question includes this note.
    res.Subject = "subject " + std::to_string(50 + iterations);
    log.noteCoverage(res, nothing);
    benchmark::DoNotOptimize(r);
    ++iterations;
  }
  double total = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  double calls = static_cast<double>(callNanos.load()) / 1e6;
  // Own time is wall time less client time: 300 ms in all with 250 ms in calls over 100 passes
  // gives 0.5 ms. The divisor is at least 1, so a loop without passes cannot divide by zero.
  state.counters["own_ms_per_question"] = (total - calls) / static_cast<double>(std::max<int64_t>(iterations, 1));
  state.counters["calls_ms_per_question"] = calls / static_cast<double>(std::max<int64_t>(iterations, 1));
}
BENCHMARK(BM_ZUCoverage)->Unit(benchmark::kMillisecond);

// Grouping alone: 60 hits of 12 documents, no manifest, and noting a 51st
// subject into a full log.
void BM_ZUCoverageGroupingAndGapLog(benchmark::State& state) {
  // The hits are made directly, with just the document id and the title, so neither an embedding
  // nor a search is involved. Each document turns up five times and never twice in a row.
  std::vector<store::Hit> hits;
  for (int i = 0; i < 60; ++i) {
    store::Hit h;
    h.Payload["doc_id"] = core::json::Value("d" + std::to_string(i % 12));
    h.Payload["title"] = core::json::Value("Title " + std::to_string(i % 12));
    hits.push_back(std::move(h));
  }
  server::zuSessionLog log;
  appmanifest::Resolution res;
  res.Reading.emplace();
  res.Reading->ID = "coverage";
  server::ZUReply nothing;
  nothing.Outcome = server::zuCoverOutcome::nothingMatched;
  int64_t i = 0;
  for (auto _ : state) {
    auto docs = server::zuCoverage(hits, nullptr, server::zuCoverShown);
    // The number goes up with each pass, so the same subject is not noted twice. The log starts
    // out empty here, so the first passes also pay for filling it.
    res.Subject = "subject " + std::to_string(i++);
    log.noteCoverage(res, nothing);
    benchmark::DoNotOptimize(docs);
  }
}
BENCHMARK(BM_ZUCoverageGroupingAndGapLog)->Unit(benchmark::kMicrosecond);

// The seed is fixed, so each run gets the same vectors for the same n. The steps depend on one
// another: the vectors are brought to unit length, the mean is taken from those, and centre()
// comes last, once Vectors, Dim and Mean are all set.
server::zuMeaningIndex meaningIndex(int64_t n, size_t dim) {
  std::mt19937 rng(42);
  std::normal_distribution<float> g;
  server::zuMeaningIndex ix;
  ix.Model = "bge-m3";
  ix.Method = std::string(server::zuMeaningMethod);
  ix.List = "0123456789abcdef01234567";
  for (int64_t i = 0; i < n; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = g(rng);
    ix.IDs.push_back("control/entry-" + std::to_string(i));
    ix.Vectors.push_back(server::zuUnit(std::move(v)));
  }
  ix.Dim = static_cast<int64_t>(dim);
  ix.Mean = server::zuMean(ix.Vectors, dim);
  ix.BuiltAt = core::Now().Local();
  ix.centre();
  return ix;
}

// The ids are spelled exactly as in meaningIndex, because the search gets both the index and the
// list and they have to speak of the same entries.
appmanifest::Manifest meaningList(int64_t n) {
  std::vector<appmanifest::Entry> entries;
  for (int64_t i = 0; i < n; ++i) {
    entries.push_back({.ID = "control/entry-" + std::to_string(i), .Kind = "control", .Name = "Entry"});
  }
  appmanifest::Manifest m;
  m.Entries = std::make_shared<const std::vector<appmanifest::Entry>>(std::move(entries));
  return m;
}

void BM_ZUMeaningSearch(benchmark::State& state) {
  server::zuMeaningIndex ix = meaningIndex(state.range(0), 1024);
  appmanifest::Manifest list = meaningList(state.range(0));
  // A question near entry 7, so that results pass the threshold.
  std::vector<float> q = ix.Vectors[7];
  // The question goes through the same preparation as the entries, unit length and then centring
  // on the index's own mean, so that both sides can be compared. It is done once before the loop,
  // which leaves nearest() alone in the timing. Entry 7 exists at every size, the smallest being
  // 500.
  q = server::zuCentred(server::zuUnit(std::move(q)), *ix.Mean);
  for (auto _ : state) {
    auto near = ix.nearest(list, q, server::zuMeaningShown);
    benchmark::DoNotOptimize(near);
  }
}
BENCHMARK(BM_ZUMeaningSearch)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

// Every pass writes to the same path, so from the second pass on the write replaces an existing
// file. The zu-cache folder is not created here; that is left to the writer.
void BM_ZUMeaningCacheWrite(benchmark::State& state) {
  server::zuMeaningIndex ix = meaningIndex(state.range(0), 1024);
  std::string dir = scratch("cache-w-" + std::to_string(state.range(0)));
  std::string path = dir + "/zu-cache/capability-index.json";
  for (auto _ : state) {
    core::Error err = server::zuMeaningWriteCache(path, ix);
    if (err) state.SkipWithError(err.message().c_str());
  }
  // Read after the loop, when the file exists. This form of file_size throws if it does not.
  state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(path));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZUMeaningCacheWrite)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_ZUMeaningCacheRead(benchmark::State& state) {
  server::zuMeaningIndex ix = meaningIndex(state.range(0), 1024);
  std::string dir = scratch("cache-r-" + std::to_string(state.range(0)));
  std::string path = dir + "/zu-cache/capability-index.json";
  (void)server::zuMeaningWriteCache(path, ix);
  for (auto _ : state) {
    // The reader is told which model, list and number of entries to expect. They come from the
    // very index that was written, so a refusal means that writing and reading disagree, and the
    // run is marked as failed.
    auto read = server::zuMeaningReadCache(path, ix.Model, ix.List, ix.IDs.size());
    if (!read) state.SkipWithError("the cache was not accepted");
    benchmark::DoNotOptimize(read);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ZUMeaningCacheRead)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace
