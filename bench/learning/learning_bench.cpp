// The learning store's costs: loading and saving learning.json with 10,000
// lessons, 2,000 notes, 500 proposals and 1,000 tombstones (and twice that),
// the influence gate an answer passes through (alone and with 8 readers),
// and the relevance search's own time beside the vector-store search it
// makes (a loopback server answers the search with a fixed reply).
//
//   build/bench/learning/bench_learning --benchmark_min_time=1
//
// Saving is measured without the flushes to disk (file and folder), which
// are the disk's cost, not the store's: the file is still written and
// renamed into place.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/support/bench_util.h"
#include "internal/core/context.h"
#include "internal/learning/learning.h"
#include "internal/learning/learning_json.h"
#include "internal/learning/lessons.h"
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

// A loopback HTTP/1.1 server answering every request with one fixed reply,
// keeping connections open. Enough for the store client's search.
class fixedReplyServer {
 public:
  explicit fixedReplyServer(std::string body) {
    reply_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                         body.size(), body);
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
          buf.erase(0, head + 4 + length);
          if (::write(c, reply_.data(), reply_.size()) < 0) break;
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
  std::string reply_;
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

}  // namespace

BENCHMARK_MAIN();
