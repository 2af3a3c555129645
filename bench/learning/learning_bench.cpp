// The learning store's costs: loading and saving learning.json with 10,000
// lessons, 2,000 notes, 500 proposals and 1,000 tombstones (and twice that),
// the influence gate an answer passes through (alone and with 8 readers),
// the relevance search's own time beside the vector-store search it makes,
// AddLesson and AddPattern (with 10,000 tombstones) at the full size beside
// the three service calls each makes (a loopback server answers each route
// with a fixed reply), and how soon a reader waiting at the gate is admitted
// once a change ends.
//
//   build/bench/learning/bench_learning --benchmark_min_time=1
//
// Saving is measured without the flushes to disk (file and folder), which
// are the disk's cost, not the store's: the file is still written and
// renamed into place. AddLesson and AddPattern run both ways (flush:0 and
// flush:1); their own time is theirs minus BM_AddLessonServices.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/core/context.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/lessons.h"
#include "internal/learning/patterns.h"
#include "internal/learning/transaction.h"
#include "internal/llm/llm.h"
#include "internal/persist/persist_json.h"
#include "internal/store/store.h"

namespace {

using namespace vemo;
using namespace vemo::learning;

// The record mix of one size unit: 10,000 lessons, 2,000 notes, 500
// proposals, 1,000 tombstones.
learningDisk makeDisk(int units) {
  learningDisk d;
  d.SchemaVersion = 2;
  d.Lessons.emplace();
  d.Patterns.emplace();
  const core::Time t = core::Now();
  for (int i = 0; i < 10'000 * units; ++i) {
    d.Lessons->push_back({fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i),
                          fmt::format("Lesson {}: prefer metric units and cite the page of the source when quoting", i),
                          i % 3 == 0 ? "global" : fmt::format("book:Atlas {}", i % 97), t});
  }
  for (int i = 0; i < 2'000 * units; ++i) {
    Pattern p;
    p.ID = fmt::format("{:08x}-1111-4000-8000-{:012x}", i, i);
    p.Topic = fmt::format("Tariffs × quotas {}", i);
    p.Text = std::string(300, 'x') + fmt::format(" note {}", i);
    p.Systems = std::vector<std::string>{"law", "economics"};
    p.DocIDs = std::vector<std::string>{fmt::format("doc-{}", i), fmt::format("doc-{}", i + 1)};
    p.SourceRefs = {{fmt::format("doc-{}", i), "Atlas", "2 / 1", std::string(64, 'a'), "an excerpt of the passage",
                     "Original source"}};
    p.Origin = "local_model";
    p.Category = "comparison";
    p.OwnerConfidence = 60;
    p.Tags = {"law"};
    p.Status = i % 2 ? "validated" : "candidate";
    p.Created = t;
    d.Patterns->push_back(std::move(p));
  }
  for (int i = 0; i < 500 * units; ++i) {
    Proposal p;
    p.ID = fmt::format("{:08x}-2222-4000-8000-{:012x}", i, i);
    p.Kind = "lesson";
    p.Summary = fmt::format("Learn from correction: lesson {}", i);
    p.Lesson = Lesson{p.ID, fmt::format("lesson {}", i), "global", t};
    p.Created = t;
    d.Proposals.emplace(p.ID, std::move(p));
  }
  for (int i = 0; i < 1'000 * units; ++i) {
    d.Rejections.push_back(
        {fmt::format("tariffs quotas {}", i),
         {{fmt::format("doc-{}", i), std::string(64, 'b')}, {fmt::format("doc-{}", i + 1), std::string(64, 'c')}}});
  }
  return d;
}

std::string dataDir(int units) {
  std::string dir = bench::ScratchDir() / fmt::format("learning-{}", units);
  static std::set<int> written;
  if (written.insert(units).second) {
    if (core::Error err = persist::WriteJSON(dir + "/learning.json", makeDisk(units), 0644)) {
      std::fprintf(stderr, "write: %s\n", err.message().c_str());
      std::abort();
    }
  }
  return dir;
}

void BM_LoadLearning(benchmark::State& state) {
  const std::string dir = dataDir(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto l = LoadLearning(dir, nullptr, nullptr);
    if (l->PersistenceError()) state.SkipWithError(l->PersistenceError().message().c_str());
    benchmark::DoNotOptimize(l);
  }
}
BENCHMARK(BM_LoadLearning)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// A file handle whose flush does nothing.
class noSyncHandle final : public persist::fileHandle {
 public:
  explicit noSyncHandle(persist::fileHandlePtr h) : h_(std::move(h)) {}
  core::Error Chmod(mode_t mode) override { return h_->Chmod(mode); }
  core::Error Close() override { return h_->Close(); }
  const std::string& Name() const override { return h_->Name(); }
  core::Error Sync() override { return {}; }
  core::Error Write(std::string_view data) override { return h_->Write(data); }

 private:
  persist::fileHandlePtr h_;
};

persist::fileOps noSyncOps() {
  persist::fileOps ops = persist::osFileOps();
  auto wrap = [](core::Result<persist::fileHandlePtr> h) -> core::Result<persist::fileHandlePtr> {
    if (!h) return h;
    return std::make_unique<noSyncHandle>(std::move(*h));
  };
  auto createTmp = ops.createTmp;
  ops.createTmp = [=](const std::string& folder, const std::string& pattern) {
    return wrap(createTmp(folder, pattern));
  };
  auto openDir = ops.openDir;
  ops.openDir = [=](const std::string& path) { return wrap(openDir(path)); };
  auto createExclusive = ops.createExclusive;
  ops.createExclusive = [=](const std::string& path, mode_t perm) { return wrap(createExclusive(path, perm)); };
  return ops;
}

void BM_Persist(benchmark::State& state) {
  const std::string dir = dataDir(static_cast<int>(state.range(0)));
  learningHooks hooks;
  hooks.ops = noSyncOps();
  auto l = LoadLearningWithHooks(dir, nullptr, nullptr, hooks);
  for (auto _ : state) {
    // The store is this thread's alone, as during loading.
    if (core::Error err = l->persistLocked()) state.SkipWithError(err.message().c_str());
  }
}
BENCHMARK(BM_Persist)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

std::shared_ptr<Learning> gateStore() {
  static std::shared_ptr<Learning> l = LoadLearning(bench::ScratchDir() / "gate", nullptr, nullptr);
  return l;
}

// Begin and release of one answer's influence read; with 8 threads, 8
// readers at once.
void BM_InfluenceGate(benchmark::State& state) {
  auto l = gateStore();
  const core::Context ctx = core::Context::Background();
  for (auto _ : state) {
    influenceRead read = l->beginInfluenceReadContext(ctx);
    benchmark::DoNotOptimize(read.granted());
    read.release();
  }
}
BENCHMARK(BM_InfluenceGate)->Threads(1)->Threads(8)->UseRealTime();

// A loopback HTTP/1.1 server answering each request with a fixed reply chosen
// by its request line, keeping connections open. Enough for the store
// client's search, scroll and upsert and the model client's embedding.
class fixedReplyServer {
 public:
  // A request gets the reply of the first route whose text occurs in its
  // request line, or the first route's.
  struct route {
    std::string requestLine;
    std::string body;
  };
  explicit fixedReplyServer(std::string body) : fixedReplyServer(std::vector<route>{{"", std::move(body)}}) {}
  explicit fixedReplyServer(std::vector<route> routes) {
    for (route& r : routes) {
      r.body = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                           r.body.size(), r.body);
    }
    routes_ = std::move(routes);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("listen");
      std::abort();
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~fixedReplyServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.request_stop();
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  void serve(int c) {
    std::string buf;
    char chunk[65536];
    while (true) {
      size_t head = buf.find("\r\n\r\n");
      if (head != std::string::npos) {
        size_t length = 0;
        if (size_t at = buf.find("Content-Length: "); at != std::string::npos && at < head) {
          length = std::strtoul(buf.c_str() + at + 16, nullptr, 10);
        }
        if (buf.size() >= head + 4 + length) {
          const std::string_view line(buf.data(), buf.find("\r\n"));
          const std::string* reply = &routes_.front().body;
          for (const route& r : routes_) {
            if (line.find(r.requestLine) != std::string_view::npos) {
              reply = &r.body;
              break;
            }
          }
          const bool written = ::write(c, reply->data(), reply->size()) >= 0;
          buf.erase(0, head + 4 + length);
          if (!written) break;
          continue;
        }
      }
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
    }
    ::close(c);
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<route> routes_;
  std::vector<std::jthread> conns_;
  std::jthread acceptor_;
};

struct searchSetup {
  std::unique_ptr<fixedReplyServer> server;
  std::shared_ptr<store::Client> client;
  std::shared_ptr<Learning> learning;
  std::vector<float> query = std::vector<float>(1024, 0.03125f);
};

// 8 hits (topK 4 asks for 8): scoped and global lessons, the scoped ones
// half matching the question.
searchSetup& searchFixture() {
  static searchSetup s = [] {
    std::string hits;
    for (int i = 0; i < 8; ++i) {
      if (i) hits += ",";
      hits += fmt::format(
          R"({{"id":"{:08x}-0000-4000-8000-000000000000","version":3,"score":0.{},"payload":{{"level":"lesson","text":"Lesson {}: prefer metric units and cite the page","scope":"{}","lesson_id":"x","doc_id":"lesson-x","title":"lesson"}}}})",
          i, 9 - i, i, i % 2 ? "book:Atlas" : (i % 4 ? "topic:maps" : "global"));
    }
    searchSetup out;
    out.server = std::make_unique<fixedReplyServer>(R"({"result":[)" + hits + R"(],"status":"ok","time":0.0001})");
    out.client = std::make_shared<store::Client>(out.server->URL(), "vemo");
    std::string dir = bench::ScratchDir() / "search";
    learningDisk d;
    d.SchemaVersion = 2;
    d.Lessons = std::vector<Lesson>{{"00000000-0000-4000-8000-000000000000", "x", "global", core::Now()}};
    (void)persist::WriteJSON(dir + "/learning.json", d, 0644);
    out.learning = LoadLearning(dir, nullptr, out.client);
    return out;
  }();
  return s;
}

const std::string kQuestion =
    "What does the Atlas say about the units used for distances between the northern harbours, and which page "
    "gives the table of conversions that the chapter on maps refers to?";

void BM_Search(benchmark::State& state) {
  auto& s = searchFixture();
  const store::Filter filter = store::EqualsFilter({{"level", core::json::Value("lesson")}});
  for (auto _ : state) {
    auto hits = s.client->Search(s.query, filter, 8);
    if (!hits) state.SkipWithError(hits.error().message().c_str());
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond);

// The whole relevance search; its own time is this minus BM_Search.
void BM_RelevantLessonsContext(benchmark::State& state) {
  auto& s = searchFixture();
  const core::Context ctx = core::Context::Background();
  for (auto _ : state) {
    auto texts = s.learning->RelevantLessonsContext(ctx, s.query, kQuestion, 4);
    if (texts.size() != 4) state.SkipWithError("expected 4 lessons");
    benchmark::DoNotOptimize(texts);
  }
}
BENCHMARK(BM_RelevantLessonsContext)->Unit(benchmark::kMicrosecond);

// The services of AddLesson: the model server's embedding (1,024 numbers),
// the vector store's scroll (no points yet under the new doc id) and upsert.
struct addSetup {
  std::unique_ptr<fixedReplyServer> server;
  std::shared_ptr<llm::Client> llm;
  std::shared_ptr<store::Client> store;
};

addSetup& addFixture() {
  static addSetup s = [] {
    std::string vector;
    for (int i = 0; i < 1024; ++i) vector += fmt::format("{}{}", i ? "," : "", 0.03125 * ((i % 7) - 3));
    addSetup out;
    out.server = std::make_unique<fixedReplyServer>(std::vector<fixedReplyServer::route>{
        {"/api/embed", R"({"model":"bge-m3:latest","embeddings":[[)" + vector + "]]}"},
        {"/points/scroll", R"({"result":{"points":[],"next_page_offset":null},"status":"ok","time":0.0001})"},
        {"/points?wait=true", R"({"result":{"operation_id":7,"status":"completed"},"status":"ok","time":0.0001})"},
    });
    llm::ClientOptions opts;
    opts.Warmup = false;
    out.llm = std::make_shared<llm::Client>(out.server->URL(), "bge-m3:latest", "qwen2.5:3b", "", 0, 0, opts);
    out.store = std::make_shared<store::Client>(out.server->URL(), "vemo");
    return out;
  }();
  return s;
}

// A store holding one size unit, in a folder of its own: each run starts
// from 10,000 lessons and adds a few dozen more at most.
std::shared_ptr<Learning> fullStore(const addSetup& f, learningHooks hooks) {
  static const learningDisk disk = makeDisk(1);
  static int runs = 0;
  const std::string dir = bench::ScratchDir() / fmt::format("add-{}", runs++);
  if (core::Error err = persist::WriteJSON(dir + "/learning.json", disk, 0644)) {
    std::fprintf(stderr, "write: %s\n", err.message().c_str());
    std::abort();
  }
  return LoadLearningWithHooks(dir, f.llm, f.store, std::move(hooks));
}

// One AddLesson against the full store: embedding, snapshot, marker,
// upsert, the save of learning.json, the marker's removal. flush:0 leaves
// out the flushes of files and folders.
void BM_AddLesson(benchmark::State& state) {
  auto& f = addFixture();
  learningHooks hooks;
  if (state.range(0) == 0) hooks.ops = noSyncOps();
  auto l = fullStore(f, std::move(hooks));
  if (l->PersistenceError()) state.SkipWithError(l->PersistenceError().message().c_str());
  const core::Context ctx = core::Context::Background();
  int i = 0;
  for (auto _ : state) {
    LessonResult r = l->AddLesson(ctx, fmt::format("Lesson {}: give distances in kilometres", i++), "");
    if (r.err) {
      state.SkipWithError(r.err.message().c_str());
      break;
    }
  }
  state.counters["lessons"] = static_cast<double>(l->LessonCount());
}
BENCHMARK(BM_AddLesson)->ArgName("flush")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The service calls of one AddLesson alone, through the same clients.
void BM_AddLessonServices(benchmark::State& state) {
  auto& f = addFixture();
  const core::Context ctx = core::Context::Background();
  int i = 0;
  for (auto _ : state) {
    Lesson lesson{lessonID("services"), fmt::format("Lesson {}: give distances in kilometres", i++), "global",
                  core::Now()};
    auto vec = f.llm->Embed(ctx, lesson.Text);
    if (!vec) {
      state.SkipWithError(vec.error().message().c_str());
      break;
    }
    auto snapshot = f.store->DocPoints(lessonDocID(lesson.ID));
    if (!snapshot) {
      state.SkipWithError(snapshot.error().message().c_str());
      break;
    }
    store::Point point = lessonPoint(lesson, *vec);
    if (core::Error err = f.store->Upsert(std::span(&point, 1))) {
      state.SkipWithError(err.message().c_str());
      break;
    }
  }
}
BENCHMARK(BM_AddLessonServices)->Unit(benchmark::kMillisecond);

// One AddPattern of a source-derived candidate against the full store whose
// tombstones were raised to 10,000: the tombstone rule scans them all (the
// candidate matches none, so every one is kept), then embedding, snapshot,
// marker, upsert, the save and the marker's removal. Its service calls are
// those of BM_AddLessonServices; its own time is the difference.
void BM_AddPattern(benchmark::State& state) {
  auto& f = addFixture();
  static const learningDisk disk = [] {
    learningDisk d = makeDisk(1);
    d.Rejections.clear();
    for (int i = 0; i < 10'000; ++i) {
      d.Rejections.push_back(
          {fmt::format("tariffs × quotas {}", i),
           {{fmt::format("doc-{}", i), std::string(64, 'b')}, {fmt::format("doc-{}", i + 1), std::string(64, 'c')}}});
    }
    return d;
  }();
  static int runs = 0;
  const std::string dir = bench::ScratchDir() / fmt::format("add-pattern-{}", runs++);
  if (core::Error err = persist::WriteJSON(dir + "/learning.json", disk, 0644)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  learningHooks hooks;
  if (state.range(0) == 0) hooks.ops = noSyncOps();
  auto l = LoadLearningWithHooks(dir, f.llm, f.store, std::move(hooks));
  if (l->PersistenceError()) state.SkipWithError(l->PersistenceError().message().c_str());
  const core::Context ctx = core::Context::Background();
  int i = 0;
  for (auto _ : state) {
    Pattern p;
    p.Topic = fmt::format("Quotas {} × Tariffs", i++);
    p.Text = "Quotas cap the amount imported; tariffs tax each unit.";
    p.DocIDs = std::vector<std::string>{"doc-1", "doc-2"};
    p.SourceRefs = {{"doc-1", "", "", std::string(64, 'd'), "", ""}, {"doc-2", "", "", std::string(64, 'e'), "", ""}};
    PatternResult r = l->AddPattern(ctx, std::move(p));
    if (r.err) {
      state.SkipWithError(r.err.message().c_str());
      break;
    }
  }
  state.counters["tombstones"] = static_cast<double>(disk.Rejections.size());
}
BENCHMARK(BM_AddPattern)->ArgName("flush")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// How soon readers waiting at the influence gate are admitted once a change
// ends: a lesson change is held in its last step (the marker's removal)
// while the readers start waiting, then let go after a random pause, so the
// end falls anywhere in the readers' 10 ms retry period. One iteration is
// one change; its time is the mean delay of its readers, from AddLesson's
// return to each reader's admission. p50_ms, p99_ms and max_ms are over
// every reader of every iteration.
void BM_GateAdmission(benchmark::State& state) {
  const int readers = static_cast<int>(state.range(0));
  auto& f = addFixture();
  std::mutex holdMu;
  std::condition_variable holdCV;
  bool held = false;
  bool letGo = false;
  learningHooks hooks;
  hooks.ops = noSyncOps();
  hooks.clearUnsafe = [&, ops = hooks.ops](const std::string& path, const std::string& token) {
    std::unique_lock lock(holdMu);
    held = true;
    holdCV.notify_all();
    holdCV.wait(lock, [&] { return letGo; });
    return clearLearningUnsafeMarker(path, token, ops);
  };
  static int runs = 0;
  auto l = LoadLearningWithHooks(bench::ScratchDir() / fmt::format("gate-admission-{}", runs++), f.llm, f.store,
                                 std::move(hooks));
  const core::Context ctx = core::Context::Background();
  std::mt19937 rng(7);
  std::vector<double> delays;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    held = letGo = false;
    clock::time_point end;
    std::jthread change([&] {
      LessonResult r = l->AddLesson(ctx, "Give distances in kilometres", "");
      end = clock::now();
      if (r.err) std::fprintf(stderr, "add lesson: %s\n", r.err.message().c_str());
    });
    {
      std::unique_lock lock(holdMu);
      holdCV.wait(lock, [&] { return held; });
    }
    std::vector<clock::time_point> admitted(static_cast<size_t>(readers));
    std::vector<std::jthread> waiting;
    for (int r = 0; r < readers; ++r) {
      waiting.emplace_back([&, r] {
        influenceRead read = l->beginInfluenceReadContext(ctx);
        admitted[static_cast<size_t>(r)] = clock::now();
        if (!read.granted()) std::fprintf(stderr, "reader refused\n");
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(2'000 + rng() % 10'000));
    {
      std::lock_guard lock(holdMu);
      letGo = true;
    }
    holdCV.notify_all();
    change.join();
    waiting.clear();
    double sum = 0;
    for (const clock::time_point& at : admitted) {
      const double d = std::max(0.0, std::chrono::duration<double>(at - end).count());
      delays.push_back(d);
      sum += d;
    }
    state.SetIterationTime(sum / readers);
  }
  std::sort(delays.begin(), delays.end());
  auto at = [&](double q) { return delays[static_cast<size_t>(q * static_cast<double>(delays.size() - 1))] * 1e3; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = delays.back() * 1e3;
}
BENCHMARK(BM_GateAdmission)
    ->ArgName("readers")
    ->Arg(1)
    ->Arg(8)
    ->Iterations(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
